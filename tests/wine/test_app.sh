#!/usr/bin/env bash
# The Windows desktop application under Wine, in demo mode on a Wine desktop of its own (on a
# virtual X display): it starts, its window titled "Lanecaster" exists at its size, its tray icon is
# added to the taskbar's notification area, the "quit" marker ends it, and the icon goes with it.
# Wine's taskbar shows itself only while it holds notification icons, which is how the icon is
# seen here. It has no TrayNotifyWnd window (the notification area inside Shell_TrayWnd that the
# program waits for before adding its icon), so lc_wintool adds one first. (The demo holds no
# instance guard, so the `quit` command would not reach it: the test drops the marker itself.)
# Usage: test_app.sh <lanecaster.exe> <lc_fake_router.exe> <lc_wintool.exe>
#        (WINEPREFIX and WINEDEBUG come from the caller)
set -uo pipefail
exe=$1
tool=${3:-}
if [[ -z $tool || ! -f $tool ]]; then
  echo "skip: lc_wintool.exe was not given" >&2
  exit 77
fi
if [[ -z ${LC_UNDER_XVFB:-} ]]; then
  if ! command -v xvfb-run >/dev/null; then
    echo "skip: xvfb-run is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
  exec xvfb-run -a -s "-screen 0 1280x800x24" env LC_UNDER_XVFB=1 bash "$0" "$@"
fi
export LC_ALL=C.UTF-8
scratch=$(mktemp -d)
state="$scratch/state"
failed=0
# A desktop of its own: the test runner's persistent Wine server may already hold a default desktop
# started without a display, on which no window can be made.
desktop=(wine explorer /desktop=lanecaster-app-test,1280x800)
cleanup() {
  # The Windows processes outlive the wine commands that started them: find them by their words.
  local f pid
  for f in /proc/[0-9]*/cmdline; do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    if { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -q -e "lanecaster.exe app -demo -state-dir $state" -e "lc_wintool.exe notify-area"; then
      kill "$pid" 2>/dev/null
    fi
  done
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; failed=1; fi
}
windows() { "${desktop[@]}" "$tool" | tr -d '\r'; }
# Waits up to $2 seconds for a line of the desktop's listing that matches $1 (grep -E).
shows() {
  local i
  for ((i = 0; i < $2; i++)); do
    windows | grep -qE -- "$1" && return 0
    sleep 1
  done
  windows | grep -E 'Lanecaster|Shell_TrayWnd' | sed 's/^/  /'
  return 1
}

"${desktop[@]}" "$tool" notify-area >"$scratch/notify-area.log" 2>&1 &
check "the taskbar gets its notification area" bash -c "for i in \$(seq 100); do grep -q ready '$scratch/notify-area.log' && exit 0; sleep 0.2; done; exit 1"
check "no icon in the taskbar yet" shows '^window [0-9]+ 0 [0-9x]+ Shell_TrayWnd' 5

"${desktop[@]}" "$exe" app -demo -state-dir "$state" >"$scratch/app.log" 2>&1 &
check "the window titled Lanecaster exists" shows '^window [0-9]+ 1 [0-9x]+ LanecasterUikitWindow Lanecaster$' 60
size() {
  local line w h
  line=$(windows | grep -E ' LanecasterUikitWindow Lanecaster$')
  w=$(awk '{ split($4, s, "x"); print s[1] }' <<<"$line") h=$(awk '{ split($4, s, "x"); print s[2] }' <<<"$line")
  echo "  outer size ${w}x$h"
  ((w >= 1120 && w < 1160 && h >= 690 && h < 740))
}
check "at 1120 x 690 inside its frame" size
check "the tray's hidden window exists" shows '^window [0-9]+ 0 [0-9x]+ LanecasterTray Lanecaster$' 10
check "its icon is added: the taskbar shows itself" shows '^window [0-9]+ 1 [0-9x]+ Shell_TrayWnd' 20

mkdir -p "$state/ctl" && touch "$state/ctl/quit"
gone() {
  local i
  for ((i = 0; i < 15; i++)); do
    windows | grep -q 'LanecasterUikitWindow' || return 0
    sleep 1
  done
  return 1
}
check "the quit marker ends it" gone
check "and its icon goes with it" shows '^window [0-9]+ 0 [0-9x]+ Shell_TrayWnd' 10
check "it logged to the state folder" test -f "$state/lanecaster.log"
exit $failed
