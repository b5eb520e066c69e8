#!/usr/bin/env bash
# The Windows network configuration under Wine, as far as Wine goes: opening the virtual adapter
# without wintun.dll beside the program fails with the reason, and `cleanup` runs to its end.
# Wine has no Wintun driver, and its netsh knows no advfirewall or interface commands, so the
# configuration itself is tested through its command lines in the unit tests.
# Usage: test_netcfg.sh <path of lanecaster.exe> [fake router]  (WINEPREFIX and WINEDEBUG from the caller)
set -uo pipefail
# shellcheck source=SCRIPTDIR/lib/common.sh
source "$(dirname "$0")/lib/common.sh"
exe=$1
tool=$(dirname "${2:-$exe}")/lc_netcfg_tool.exe
failed=0

if [[ ! -f $tool ]]; then
  echo "skip: $tool not built" >&2
  exit 77
fi
run() { env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$@"; }

# No wintun.dll next to the tool: the load fails, naming the file it looked for.
dir=$(run winepath -w "$(dirname "$tool")" 2>/dev/null | tr -d '\r')
err=$(run "$tool" open 2>&1 >/dev/null)
status=$?
check "open: status" 1 "$status"
check "open: message" "error: load ${dir}\\wintun.dll: " "$(grep -o '^error: load .*wintun\.dll: ' <<<"$err")"

# A wintun.dll that is not Wintun (one of Wine's own DLLs under that name): the first function
# missing is named.
dll=$(dirname "$tool")/wintun.dll
if [[ ! -e $dll && -f $WINEPREFIX/drive_c/windows/system32/version.dll ]]; then
  cp "$WINEPREFIX/drive_c/windows/system32/version.dll" "$dll"
  err=$(run "$tool" open 2>&1 >/dev/null)
  status=$?
  rm -f "$dll"
  check "unusable dll: status" 1 "$status"
  check "unusable dll: message" "error: wintun.dll: WintunCreateAdapter: procedure not found" "$(tr -d '\r' <<<"$err")"
fi

# cleanup with nothing left behind: Wine runs it elevated; the firewall removal fails quietly.
tmp=$(mktemp -d)
out=$(run "$exe" cleanup 2>"$tmp/err")
status=$?
check "cleanup: status" 0 "$status"
check "cleanup: output" "done." "$(tr -d '\r' <<<"$out")"
check "cleanup: nothing on standard error" "" "$(cat "$tmp/err")"
rm -rf "$tmp"
exit $failed
