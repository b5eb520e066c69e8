# shellcheck shell=bash
# Helpers for the desktop application's tests on Linux: a virtual display, a private session bus
# with a StatusNotifierWatcher standing for the desktop's panel, and finding the window by its title.
# Source it after setting $tmp (a scratch folder the caller removes).

gui_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Runs the calling script again under xvfb-run unless it already runs on a virtual display.
gui_under_xvfb() {
  if [[ -n ${LC_UNDER_XVFB:-} ]]; then return 0; fi
  if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then
    echo "skip: xvfb-run or xdotool is not installed (scripts/setup.sh installs them)"
    exit 77
  fi
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" env LC_UNDER_XVFB=1 bash "$0" "$@"
}

# gui_bus WATCHER [--no-host]: a session bus on a socket in $tmp (DBUS_SESSION_BUS_ADDRESS) and the
# watcher on it; its log is $tmp/watcher.log. Both stop when the caller's shell exits (gui_stop).
gui_bus() {
  local watcher=$1
  shift
  if ! command -v dbus-daemon >/dev/null; then
    echo "skip: dbus-daemon is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"
  dbus-daemon --session --nofork --nopidfile --syslog-only --address="$DBUS_SESSION_BUS_ADDRESS" &
  GUI_PIDS+=($!)
  for _ in $(seq 100); do [[ -S $tmp/bus ]] && break; sleep 0.05; done
  "$watcher" "$@" >"$tmp/watcher.log" 2>&1 &
  GUI_PIDS+=($!)
  for _ in $(seq 100); do grep -q '^ready' "$tmp/watcher.log" 2>/dev/null && return 0; sleep 0.05; done
  echo "the watcher did not start:" >&2
  cat "$tmp/watcher.log" >&2
  return 1
}
GUI_PIDS=()
gui_stop() { for p in "${GUI_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }

# The id of the shown window titled exactly "Lanecaster", waiting up to $1 seconds (default 15);
# fails when there is none.
gui_window() {
  local i n=$((${1:-15} * 10)) id
  for ((i = 0; i < n; i++)); do
    id=$(xdotool search --onlyvisible --name '^Lanecaster$' 2>/dev/null | head -n 1) || true
    if [[ -n $id ]]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# Whether no window titled "Lanecaster" is shown.
gui_no_window() { [[ -z $(xdotool search --onlyvisible --name '^Lanecaster$' 2>/dev/null) ]]; }
# Closes the window as its close button would.
gui_close() { python3 "$gui_here/xclose.py" "$1"; }
# Waits up to $2 seconds (default 10) for a line matching $1 in the watcher's log.
gui_watcher_saw() {
  local i n=$((${2:-10} * 10))
  for ((i = 0; i < n; i++)); do
    grep -q -- "$1" "$tmp/watcher.log" && return 0
    sleep 0.1
  done
  return 1
}
# The item's property (a text) as a panel reads it: gui_item_text BUSNAME PROPERTY.
gui_item_text() {
  dbus-send --session --print-reply=literal --dest="$1" /StatusNotifierItem org.freedesktop.DBus.Properties.Get \
    string:org.kde.StatusNotifierItem "string:$2" | sed -E 's/^ *variant *//'
}
