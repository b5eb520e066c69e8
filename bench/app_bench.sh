#!/usr/bin/env bash
# The desktop application at rest: resident memory with the window closed (in the tray) and open,
# and CPU while idle in the tray, in demo mode on a virtual display with a private session bus and a
# watcher standing for the desktop's panel. With --lab (as root) also the routing application in the
# namespace lab, in the tray with routing off and on. Figures to watch, never pass/fail. Targets:
# under 20 MB resident with the window closed, under 60 MB with it open, under 0.5 % of one core.
#
# Usage: bench/app_bench.sh [--lanecaster PATH] [--watcher PATH] [--labtool PATH] [--seconds S] [--lab]
#   Without paths it uses (and builds) the Release build. S: the idle CPU window (default 30).
#
# What each figure is:
#   RSS MiB     VmRSS after the process settled (5 s after the change; the window's memory is given
#               back a second after it closes)
#   CPU %       (user + system) CPU time over the idle window, as a share of one core
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lanecaster="" watcher="" labtool="" seconds=30 lab=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --lanecaster) lanecaster=$2 && shift ;;
    --watcher) watcher=$2 && shift ;;
    --labtool) labtool=$2 && shift ;;
    --seconds) seconds=$2 && shift ;;
    --lab) lab=1 ;;
    *) echo "usage: $0 [--lanecaster PATH] [--watcher PATH] [--labtool PATH] [--seconds S] [--lab]" >&2 && exit 2 ;;
  esac
  shift
done
release="$root/build/linux"
if [[ -z ${LC_BENCH_ARGS:-} && (-z $lanecaster || -z $watcher || ($lab == 1 && -z $labtool)) ]]; then
  cmake --preset linux >/dev/null
  cmake --build --preset linux-release -j2 --target lanecaster lc_sni_watcher labtool >/dev/null
fi
lanecaster=${lanecaster:-$release/src/app/Release/lanecaster}
watcher=${watcher:-$release/tests/Release/lc_sni_watcher}
labtool=${labtool:-$release/tests/e2e/tools/Release/labtool}
export LC_BENCH_ARGS=${LC_BENCH_ARGS:-"$lanecaster $watcher $labtool $seconds $lab"}

# shellcheck source=SCRIPTDIR/../tests/gui/lib.sh
source "$root/tests/gui/lib.sh"
gui_under_xvfb "$@"
read -r lanecaster watcher labtool seconds lab <<<"$LC_BENCH_ARGS"

tmp=$(mktemp -d)
app=
cleanup() {
  [[ -n $app ]] && kill -KILL "$app" 2>/dev/null
  gui_stop
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
gui_bus "$watcher"

rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
idle_cpu() {  # idle_cpu PID: % of one core over $seconds
  local t0 t1 hz
  hz=$(getconf CLK_TCK)
  t0=$(cpu_ticks "$1")
  sleep "$seconds"
  t1=$(cpu_ticks "$1")
  awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", d / hz / s * 100 }'
}
row() { printf '%-44s %8s\n' "$1" "$2"; }

echo "lanecaster app at rest ($(basename "$lanecaster"), idle window ${seconds}s)"
row "" "figure"
state="$tmp/state"
env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_CACHE_HOME="$tmp/home/cache" \
  "$lanecaster" app -demo -minimized -state-dir "$state" &
app=$!
gui_watcher_saw "^registered " 20 || { echo "the tray item did not register" >&2; exit 1; }
sleep 5
row "demo, window closed: RSS MiB" "$(rss "$app")"
row "demo, idle in the tray: CPU %" "$(idle_cpu "$app")"
touch "$state/ctl/open"
win=$(gui_window 10)
sleep 5
row "demo, window open: RSS MiB" "$(rss "$app")"
row "demo, window open, idle: CPU %" "$(idle_cpu "$app")"
gui_close "$win"
sleep 5
row "demo, window closed again: RSS MiB" "$(rss "$app")"
touch "$state/ctl/quit"
wait "$app" || true
app=

if [[ $lab == 1 ]]; then
  # shellcheck source=SCRIPTDIR/../tests/e2e/lab.sh
  LABTOOL=$labtool source "$root/tests/e2e/lab.sh"
  lab_require
  lab_up
  lab_defer cleanup
  lab_serve --quiet
  home="$LAB_DIR/home"
  lab_spawn client "$LAB_DIR/app.out" env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT" "$lanecaster" app -minimized -include wan1,wan2
  app=$LAB_PID
  sleep 8
  row "routing app, off, window closed: RSS MiB" "$(rss "$app")"
  row "routing app, off, idle in the tray: CPU %" "$(idle_cpu "$app")"
  lab_exec client env HOME="$home" XDG_CACHE_HOME="$home/cache" "$lanecaster" on >/dev/null
  sleep 5
  row "routing app, on, window closed: RSS MiB" "$(rss "$app")"
  row "routing app, on, idle in the tray: CPU %" "$(idle_cpu "$app")"
  lab_exec client env HOME="$home" XDG_CACHE_HOME="$home/cache" "$lanecaster" quit >/dev/null
  app=
fi
