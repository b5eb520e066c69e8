#!/usr/bin/env bash
# The Windows program's command line under Wine: exact version bytes, adapter listing, usage
# errors and the error exit. Wine reports the Linux interfaces of the namespace it runs in.
# Usage: test_cli.sh <path of lanecaster.exe>  (WINEPREFIX and WINEDEBUG come from the caller)
set -uo pipefail
# shellcheck source=SCRIPTDIR/lib/common.sh
source "$(dirname "$0")/lib/common.sh"
exe=$1
failed=0

# A process without a display: the error box of the error exit cannot open and must not wait.
# One UTF-8 locale for every run (scripts/test.sh sets the same): Wine converts the words with it,
# and updates its prefix, noisily, whenever the locale changes.
run() { env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$exe" "$@"; }

# Byte for byte: no carriage return before the line break.
check "version bytes" "$(printf 'Lanecaster 1.2.1\n' | od -An -c)" "$(run version | od -An -c)"

out=$(run list 2>/tmp/lc-wine-err.$$)
status=$?
err=$(cat /tmp/lc-wine-err.$$)
rm -f /tmp/lc-wine-err.$$
check "list status" 0 "$status"
check "list error output" "" "$err"
echo "$out"
lines=$(grep -c '' <<<"$out")
good=$(grep -cE '^(USE   .+  \((ethernet|wifi|tether|virtual)\)  \(index [0-9]+\)|skip  .+: .+|No usable adapters found\.)$' <<<"$out")
check "list lines well-formed" "$lines" "$good"
check "list output ends in a line break" "0a" "$(run list | tail -c 1 | od -An -tx1 | tr -d ' ')"

err=$(run bogus 2>&1 >/dev/null)
status=$?
check "unknown command status" 2 "$status"
check "unknown command usage first line" "Lanecaster: choose which network adapter each app uses." "$(head -n 1 <<<"$err")"
check "unknown command usage last line" \
  'Flags for run/socks: -include "WiFi,Ethernet 3"  -weight "Name=3"  -auto-weight=false  -stats 5s' \
  "$(tail -n 1 <<<"$err")"
check "usage line count" 19 "$(grep -c '' <<<"$err")"

err=$(run autostart ON 2>&1 >/dev/null)
check "autostart ON status" 2 "$?"
check "autostart ON message" "usage: lanecaster autostart on|off|status" "$err"

err=$(run install 2>&1 >/dev/null)
check "install status" 1 "$?"
check "install message" "error: install is only needed on macOS" "$err"

err=$(run list -bogus 2>&1 >/dev/null)
check "bad flag status" 2 "$?"
check "bad flag message" "flag provided but not defined: -bogus" "$(head -n 1 <<<"$err")"

# Words reach the program as UTF-8 from the UTF-16 command line and go out unchanged.
err=$(run list -weight 'Réseau' 2>&1 >/dev/null)
check "non-ASCII word" 'invalid value "Réseau" for flag -weight: want "Name=3", got "Réseau"' \
  "$(head -n 1 <<<"$err")"

# lanecaster.com beside it: the console program that waits for lanecaster.exe, passes its output on
# and ends with its exit status.
com="${exe%.exe}.com"
if [[ -f $com ]]; then
  runcom() { env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$com" "$@"; }
  check "launcher: version" "$(printf 'Lanecaster 1.2.1\n' | od -An -c)" "$(runcom version | od -An -c)"
  err=$(runcom autostart ON 2>&1 >/dev/null)
  check "launcher: exit status" 2 "$?"
  check "launcher: standard error" "usage: lanecaster autostart on|off|status" "$err"
  # The words arrive as they were typed, quoting included.
  err=$(runcom list -weight 'A "quoted" B=x' 2>&1 >/dev/null)
  check "launcher: words" 'invalid value "A \"quoted\" B=x" for flag -weight: weight must be > 0 in "A \"quoted\" B=x"' \
    "$(head -n 1 <<<"$err")"
else
  echo "FAIL: no $com beside $exe" >&2
  failed=1
fi

# The application manifest is in the program: per-monitor DPI, long paths, the current common
# controls, Windows 10 and 11.
for want in '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>' \
  '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' \
  '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'; do
  check "manifest: $want" 1 "$(grep -c -F "$want" "$exe")"
done

[[ $failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$failed"
