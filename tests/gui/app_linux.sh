#!/usr/bin/env bash
# The desktop application in demo mode on a virtual display, with a private session bus and a
# StatusNotifierWatcher standing for the desktop's panel: its window titled "Lanecaster" opens at
# 1120 x 690, its tray item registers with its menu, closing the window keeps the process, the
# "open" marker shows the window again and the "quit" marker ends the process. Then, with no session
# bus at all, a start in the tray opens the window instead and the log says why. (The demo holds no
# instance guard, so the `open` and `quit` commands do not reach it: the test drops their markers;
# the lab's test_app.sh drives a routing application with the commands themselves.)
# Usage: app_linux.sh <lanecaster> <lc_sni_watcher>
set -uo pipefail
lanecaster=$1
watcher=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
gui_under_xvfb "$@"

tmp=$(mktemp -d)
state="$tmp/state"
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
  gui_stop
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}
home_env=(env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_CACHE_HOME="$tmp/home/cache")
start_app() {  # start_app ARGS...: the demo in the background, its PID in app_pid
  "${home_env[@]}" "$lanecaster" app -demo -state-dir "$state" "$@" &
  app_pid=$!
}
alive() { kill -0 "$app_pid" 2>/dev/null; }
# Waits up to 5 s for the process to end and checks its status.
ended_ok() {
  local i
  for ((i = 0; i < 50; i++)); do
    if ! alive; then
      wait "$app_pid"
      local status=$?
      app_pid=
      [[ $status == 0 ]] || { echo "  exit status $status"; return 1; }
      return 0
    fi
    sleep 0.1
  done
  return 1
}

gui_bus "$watcher" || exit 1
start_app
win=$(gui_window 20) || win=
check "the window titled Lanecaster opens" test -n "$win"
geometry=$(xdotool getwindowgeometry "$win" 2>/dev/null | grep -o 'Geometry: .*')
check "it is 1120 x 690 ($geometry)" test "$geometry" = "Geometry: 1120x690"
item="org.kde.StatusNotifierItem-$app_pid-1"
check "the tray item registers with the watcher" gui_watcher_saw "^registered $item/StatusNotifierItem"
check "the item's title is Lanecaster" test "$(gui_item_text "$item" Title)" = "Lanecaster"
menu() {
  dbus-send --session --print-reply --dest="$item" /MenuBar com.canonical.dbusmenu.GetLayout int32:0 int32:-1 \
    array:string: | grep -o 'string "[^"]*"' | sed 's/string //' | tr '\n' ' '
}
has_menu() {
  local m
  m=$(menu)
  echo "  menu: $m"
  [[ $m == *'"Open Lanecaster"'*'routing"'*'"Quit Lanecaster"'* ]]
}
check "its menu has Open, the toggle and Quit" has_menu

# The user moves and sizes the window, then closes it.
xdotool windowmove "$win" 100 80 windowsize "$win" 900 600
sleep 0.5
gui_close "$win"
for _ in $(seq 50); do gui_no_window && break; sleep 0.1; done
check "closing the window removes it" gui_no_window
sleep 1
check "and keeps the process" alive
touch "$state/ctl/open"
win2=$(gui_window 5) || win2=
check "the open marker shows the window again" test -n "$win2"
placed() {
  local g
  sleep 0.5
  g=$(xdotool getwindowgeometry "$win2" | grep -oE '(Position|Geometry): [0-9,x]+' | tr '\n' ' ')
  echo "  $g"
  [[ $g == "Position: 100,80 Geometry: 900x600 " ]]
}
check "where it was, at the size it had" placed
check "the log file is in the state folder" test -f "$state/lanecaster.log"
touch "$state/ctl/quit"
check "the quit marker ends the process with status 0 within 5 s" ended_ok
check "the item leaves the bus with it" gui_watcher_saw "^unregistered $item/StatusNotifierItem"

# Without a session bus there is no tray: started in the tray, the window opens anyway.
DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus-here" start_app -minimized
check "with no tray, a start in the tray opens the window" gui_window 15
grep_log() { grep -q "note: no tray icon" "$state/lanecaster.log"; }
check "and the log says why" grep_log
touch "$state/ctl/quit"
check "quit ends it" ended_ok

exit $failed
