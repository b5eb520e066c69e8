#!/usr/bin/env bash
# The capture path as programs see it: `lanecaster run -include wan1,wan2` in the lab's client, and
# what a program meets through it compared with what it meets on the direct path. Connections fail
# as they would directly, resets stay resets, no program stalls another, and the tables behind the
# adapter stay bounded.
# Usage: test_capture.sh <lanecaster> [labtool]   (labtool also from $LABTOOL)
# shellcheck disable=SC2119,SC2317  # lab_up takes no script args; functions run through lc_check
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1
export LABTOOL=${2:-${LABTOOL:-}}
# shellcheck source=SCRIPTDIR/lab.sh
source "$here/lab.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
lab_require labtool
lab_up --ipv6
# The server's services, and one that sends a little and then resets its connections.
lab_serve --reset "$LAB_SERVER:$LAB_RESET_PORT"

bin="$LAB_DIR/bin"
mkdir -p "$bin"
for p in pin1 backup other; do cp "$LABTOOL" "$bin/$p"; done
rules="$LAB_DIR/rules.json"
cat >"$rules" <<JSON
{
  "rules": [
    {"exe": "pin1", "adapter": "wan1"},
    {"exe": "backup", "adapter": "wan1", "failover": ["wan2"]}
  ]
}
JSON

home="$LAB_DIR/home"
state="$home/state"
mkdir -p "$home"
env_run=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/xstate"
  LANECASTER_DIR="$home/config/lanecaster" LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT")
run_log="$LAB_DIR/run.log"
RUN_PID=""
# start_run [PREFIX...] -- [ARGS...]: lanecaster run in the client, started through the prefix
# command (prlimit, say), with more run options after --.
start_run() {
  local prefix=()
  while [[ $# -gt 0 && $1 != -- ]]; do prefix+=("$1") && shift; done
  [[ ${1:-} == -- ]] && shift
  : >"$run_log"
  lab_spawn client "$run_log" "${prefix[@]}" "${env_run[@]}" "$lanecaster" run -include wan1,wan2 -rules "$rules" \
    -state-dir "$state" -stats 0 "$@"
  RUN_PID=$LAB_PID
  lc_wait_log "$run_log" "Lanecaster is ON" 20
}
stop_run() {
  [[ -n $RUN_PID ]] || return 0
  kill -TERM "$RUN_PID" 2>/dev/null || true
  wait "$RUN_PID" 2>/dev/null || true
  RUN_PID=""
}
client() { lab_exec client "$@"; }
lc() { client "${env_run[@]}" "$lanecaster" "$@" -state-dir "$state"; }

# ---- Descriptors: the soft limit is raised to the hard one; running out is said once.

start_run prlimit --nofile=256:320 --
soft=$(awk '/Max open files/ { print $4 }' "/proc/$RUN_PID/limits")
lc_expect_eq "the soft descriptor limit is raised to the hard one" 320 "$soft"
out=$(client "$bin/other" open --to "$LAB_SERVER:$LAB_ECHO_PORT" --count 400 --timeout 5 --hold 1)
echo "  $out"
lc_expect_eq "running out of descriptors is said once" 1 "$(grep -c "out of file descriptors" "$run_log" || true)"
again() { client "$bin/other" connect --to "$LAB_SERVER:$LAB_ECHO_PORT" --timeout 5 | grep -q connected; }
lc_check "connections work again once others have closed" again
stop_run

# ---- Resets stay resets, both ways, and off cuts every relayed connection.

start_run
ends_by_reset() {
  local out
  out=$(client "$bin/other" recv --to "$LAB_SERVER:$LAB_RESET_PORT" --timeout 10)
  echo "  $out"
  [[ $out == *"end=reset"* ]]
}
lc_check "a server's reset reaches the program as a reset" ends_by_reset
program_abort_reaches_server() {
  client "$bin/other" abort --to "$LAB_SERVER:$LAB_SINK_PORT" --timeout 10 >/dev/null || return 1
  sleep 0.5
  local line
  line=$(grep "^sink " "$LAB_DIR/serve.log" | tail -n 1)
  echo "  $line"
  [[ $line == *error=* ]]
}
lc_check "a program's reset reaches the server as a reset" program_abort_reaches_server

bulk_out="$LAB_DIR/bulk-off.out"
client "$bin/other" bulk --to "$LAB_SERVER:$LAB_SOURCE_PORT" --dir down --streams 8 --seconds 30 --timeout 20 \
  >"$bulk_out" 2>&1 &
bulk_pid=$!
sleep 2
t0=$(date +%s%N)
lc off >/dev/null
wait "$bulk_pid" || true
t1=$(date +%s%N)
wait "$RUN_PID" || true
RUN_PID=""
echo "  $(tail -n 1 "$bulk_out") ($(((t1 - t0) / 1000000)) ms after off)"
lc_check "off cuts 8 running streams at once" test $((t1 - t0)) -lt 5000000000
lc_check "and they see the cut as such" grep -q "errors=8" "$bulk_out"

lc_finish
