#!/usr/bin/env bash
# The autostart task under Wine, whose Task Scheduler takes tasks through the same COM interface as
# Windows' and keeps each definition as a file under system32\Tasks. Wine runs programs elevated,
# so the command works in this process, and Wine keeps no access lists on files, so the program's
# folder counts as one an ordinary user could change: the warning about it is printed too.
# Usage: test_autostart.sh <path of lanecaster.exe>  (WINEPREFIX and WINEDEBUG from the caller)
set -uo pipefail
# shellcheck source=SCRIPTDIR/lib/common.sh
source "$(dirname "$0")/lib/common.sh"
exe=$1
failed=0

run() { env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$exe" "$@" 2>&1 | tr -d '\r'; }

# Wine names the folder in lower case.
task=$(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname tasks | head -n 1)/Lanecaster
# A task left by an earlier run of this test goes first.
run autostart off >/dev/null

check "status while off" "autostart is OFF." "$(run autostart status)"
check "off while off" "autostart is already OFF." "$(run autostart off)"

out=$(run autostart on)
check "on: last line" "autostart is ON: Lanecaster starts at sign-in without a UAC prompt." "$(tail -n 1 <<<"$out")"
check "on: the warning about the program's folder" 1 \
  "$(grep -c '^warning: the folder .* can be changed without administrator rights' <<<"$out")"
if [[ -f $task ]]; then
  # Wine's scheduler writes back what it read of the definition, and only the parts it implements
  # (no triggers, principals or command lines): the priority and the description are among them.
  xml=$(tr -d '\000' <"$task")
  check "task: normal priority" 1 "$(grep -c '<Priority>5</Priority>' <<<"$xml")"
  check "task: the description" 1 \
    "$(grep -c '<Description>Starts Lanecaster (per-app network routing) in the tray at sign-in.</Description>' <<<"$xml")"
else
  echo "FAIL: no task definition at $task" >&2
  failed=1
fi
# No definition file in the temporary folder on the way.
tmp=$(env -u DISPLAY LC_ALL=C.UTF-8 wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
tmpUnix=$(env LC_ALL=C.UTF-8 winepath -u "$tmp" 2>/dev/null)
check "no task file in the temporary folder" "" "$(ls "$tmpUnix"/lanecaster-task.xml 2>/dev/null)"

check "status while on" "autostart is ON (starts at sign-in, no UAC prompt)." "$(run autostart status)"
check "on again replaces it" "autostart is ON: Lanecaster starts at sign-in without a UAC prompt." \
  "$(run autostart on | tail -n 1)"
check "off" "autostart is OFF." "$(run autostart off)"
check "task gone" "" "$(ls "$task" 2>/dev/null)"
check "status after off" "autostart is OFF." "$(run autostart status)"

[[ $failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$failed"
