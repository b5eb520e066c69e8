#!/usr/bin/env bash
# The desktop application routing in the lab: `lanecaster app -minimized -start` in the client, on a
# virtual display with a private session bus and a watcher standing for the desktop's panel. It
# starts in the tray with routing on and each program's traffic leaves through its rule's uplink; a
# second start (`lanecaster`, no word) shows the window; closing the window keeps routing; `off` and
# `on` switch it; `quit` ends the process and leaves no route, no adapter and no status file behind.
# Usage: test_app.sh <lanecaster> [labtool]   (labtool also from $LABTOOL; the watcher from
#        $LC_SNI_WATCHER)
# shellcheck disable=SC2119,SC2317  # lab_up takes no script args; functions run through lc_check
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1
export LABTOOL=${2:-${LABTOOL:-}}
watcher=${LC_SNI_WATCHER:-}
# shellcheck source=SCRIPTDIR/../gui/lib.sh
source "$here/../gui/lib.sh"
# shellcheck source=SCRIPTDIR/lab.sh
source "$here/lab.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
if [[ ! -x $watcher ]]; then
  echo "skip: the StatusNotifierWatcher tool is not built (LC_SNI_WATCHER)" >&2
  exit 77
fi
lab_require labtool
gui_under_xvfb "$@"
lab_up
lab_serve --quiet
tmp=$LAB_DIR
lab_defer gui_stop
gui_bus "$watcher"

bin="$LAB_DIR/bin"
mkdir -p "$bin"
for p in pin1 pin2; do cp "$LABTOOL" "$bin/$p"; done
rules="$LAB_DIR/rules.json"
cat >"$rules" <<JSON
{"rules": [{"exe": "pin1", "adapter": "wan1"}, {"exe": "pin2", "adapter": "wan2"}]}
JSON
home="$LAB_DIR/home"
# The default state folder, so that `lanecaster` with no word finds the running application.
state="$home/cache/lanecaster"
mkdir -p "$home"
env_app=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/xstate"
  LANECASTER_DIR="$home/config/lanecaster" LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT")
client() { lab_exec client "$@"; }
lc() { client "${env_app[@]}" "$lanecaster" "$@" -state-dir "$state"; }

M=$((1024 * 1024))
up() { client "$bin/$1" bulk --to "$LAB_SERVER:$LAB_SINK_PORT" --dir up --bytes 4M --timeout 10; }
status_is() {  # status_is ON|OFF: within about 5 s
  for _ in $(seq 10); do
    if lc status | grep -q "^Lanecaster is $1"; then return 0; fi
    sleep 0.5
  done
  return 1
}
no_capture() {
  ! ip -n "$(lab_ns client)" route show | grep -q Lanecaster && ! ip -n "$(lab_ns client)" link show Lanecaster \
    >/dev/null 2>&1
}

app_out="$LAB_DIR/app.out"
lab_spawn client "$app_out" "${env_app[@]}" "$lanecaster" app -minimized -start -include wan1,wan2 -rules "$rules" \
  -state-dir "$state"
APP_PID=$LAB_PID
item="org.kde.StatusNotifierItem-$APP_PID-1"
lc_check "it starts routing" status_is ON
lc_check "in the tray: its item registers with the panel's watcher" gui_watcher_saw "^registered $item/" 20
lc_check "and no window is open" gui_no_window
lc_check "a program pinned to wan1 uses only wan1" lc_through $((4 * M)) $((8 * M)) 0 $((M / 4)) -- up pin1
lc_check "a program pinned to wan2 uses only wan2" lc_through 0 $((M / 4)) $((4 * M)) $((8 * M)) -- up pin2

second() { client "${env_app[@]}" "$lanecaster" >/dev/null; }
lc_check "a second start (lanecaster with no word) hands over and ends" second
win=$(gui_window 10) || win=
lc_check "the running one shows its window" test -n "$win"
lc_check "only one process runs" test "$(pgrep -c -f "$lanecaster app")" = 1
gui_close "$win"
for _ in $(seq 50); do gui_no_window && break; sleep 0.1; done
lc_check "closing the window removes it" gui_no_window
lc_check "and keeps routing" status_is ON
lc_check "programs are still routed by their rules" lc_through 0 $((M / 4)) $((4 * M)) $((8 * M)) -- up pin2

off_cmd() { lc off | grep -q "Lanecaster is OFF."; }
lc_check "off switches routing off" off_cmd
lc_check "and takes the routes and the adapter away" no_capture
on_cmd() { lc on | grep -q "Lanecaster is ON."; }
lc_check "on switches it on again" on_cmd

t0=$(date +%s%N)
quit_cmd() { lc quit | grep -q "Lanecaster has quit."; }
lc_check "quit ends the application" quit_cmd
status=0
wait "$APP_PID" || status=$?
echo "  quit took $((($(date +%s%N) - t0) / 1000000)) ms"
lc_expect_eq "with status 0" 0 "$status"
lc_check "leaving no route and no adapter" no_capture
lc_check "and no status file" test ! -e "$state/status.json"
lc_check "its item leaves the panel" gui_watcher_saw "^unregistered $item/"
lc_check "the log says it quit" grep -q "Lanecaster has quit." "$state/lanecaster.log"

lc_finish
