#!/usr/bin/env bash
# The Windows program's command line under Wine: exact version bytes, adapter listing, usage
# errors and the error exit. Wine reports the Linux interfaces of the namespace it runs in.
# Usage: test_cli.sh <path of lanecaster.exe>  (WINEPREFIX and WINEDEBUG come from the caller)
set -uo pipefail
exe=$1
failed=0

check() {  # check <what> <want> <got>
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1" >&2
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2
    failed=1
  else
    echo "ok: $1"
  fi
}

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

[[ $failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$failed"
