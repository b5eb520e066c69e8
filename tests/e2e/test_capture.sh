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

# ---- Connections fail as they would directly: the table of outcomes through the capture equals the
# direct path's, and the failures come as fast.

# Both providers drop what goes to this address, and neither has a route to the other network.
BLACKHOLE=10.9.0.99
UNROUTABLE=10.77.0.1
for n in 1 2; do ip -n "$(lab_ns "prov$n")" route add blackhole "$BLACKHOLE/32"; done

# outcome tcp|udp HOST:PORT: how one attempt ends, in the program's words, and how long it took.
outcome() {
  local kind=$1 to=$2 out t0 t1 what
  t0=$(date +%s%N)
  if [[ $kind == tcp ]]; then
    out=$(client "$bin/other" connect --to "$to" --timeout 3 2>&1 || true)
  else
    out=$(client "$bin/other" udp --to "$to" --timeout 3 2>&1 || true)
  fi
  t1=$(date +%s%N)
  case $out in
    connected*) what=connected ;;
    *"echo ok"*) what="echo ok" ;;
    *) what=${out##*: } ;;
  esac
  echo "$what|$(((t1 - t0) / 1000000))"
}
# outcomes FILE: every case, one line each: "case: outcome", and their times into FILE.times.
outcomes() {
  local file=$1 name kind to pre r
  : >"$file"
  : >"$file.times"
  while IFS='|' read -r name kind to pre; do
    [[ -n $pre ]] && eval "$pre"
    r=$(outcome "$kind" "$to")
    echo "$name: ${r%|*}" >>"$file"
    echo "$name: ${r##*|} ms" >>"$file.times"
  done <<CASES
closed port|tcp|$LAB_SERVER:81|
blackholed address|tcp|$BLACKHOLE:$LAB_ECHO_PORT|
unroutable address|tcp|$UNROUTABLE:$LAB_ECHO_PORT|
UDP to a closed port|udp|$LAB_SERVER:5999|
both providers down by drop|tcp|$LAB_SERVER:$LAB_ECHO_PORT|lab_provider_down 1 drop; lab_provider_down 2 drop
both providers down by reject|tcp|$LAB_SERVER:$LAB_ECHO_PORT|lab_provider_down 1 reject; lab_provider_down 2 reject
CASES
  lab_provider_up 1
  lab_provider_up 2
}
# Waits until the run's status shows both uplinks up (probed) for IPv4.
uplinks_up() {
  for _ in $(seq 1 60); do
    [[ $(lc status 2>/dev/null | grep -cE '^wan[12] .*v4 up') == 2 ]] && return 0
    sleep 0.25
  done
  return 1
}
outcomes "$LAB_DIR/direct.outcomes"
start_run
uplinks_up || true
outcomes "$LAB_DIR/run.outcomes"
stop_run
echo "  direct:"
sed 's/^/    /' "$LAB_DIR/direct.outcomes.times"
echo "  through the capture:"
sed 's/^/    /' "$LAB_DIR/run.outcomes.times"
lc_expect_eq "every attempt ends through the capture as it ends directly" "$(cat "$LAB_DIR/direct.outcomes")" \
  "$(cat "$LAB_DIR/run.outcomes")"
fast_failures() {
  local slow
  slow=$(grep -E '^(closed port|unroutable address|UDP to a closed port|both providers down by reject):' \
    "$LAB_DIR/run.outcomes.times" | awk '$(NF-1) > 2000')
  [[ -z $slow ]] || { echo "  slow: $slow"; return 1; }
}
lc_check "refusals and unreachable answers come at once" fast_failures

# ---- No program stalls another: a burst of datagrams whose senders are gone at once (their owners
# can never be found), or a port scan whose SYNs are never answered, leaves every other program's
# new connections working.

start_run
uplinks_up || true
# round_trip_ms: a new connection and an echo over it; how long it took (999999 when it failed).
round_trip_ms() {
  local t0 t1 out
  t0=$(date +%s%N)
  out=$(client "$bin/other" connrate --to "$LAB_SERVER:$LAB_ECHO_PORT" --count 1 --seconds 10 --timeout 10 2>&1 || true)
  t1=$(date +%s%N)
  if [[ $out != *"conns=1 failures=0"* ]]; then
    echo "  the connection failed: $out" >&2
    echo 999999
    return
  fi
  echo $(((t1 - t0) / 1000000))
}
out=$(client "$bin/other" udpflood --to "$LAB_SERVER:20000" --count 1000 --spread)
ms=$(round_trip_ms)
echo "  $out; a connection and an echo right after took $ms ms"
lc_check "after 1,000 datagrams from closed sockets a connection works within 1 s" test "$ms" -lt 1000
# Bare SYNs (a port scan) that no program answers, to an address that never answers either.
out=$(client "$bin/other" synscan --to "$BLACKHOLE:1" --count 2048)
ms=$(round_trip_ms)
echo "  $out; a connection and an echo right after took $ms ms"
lc_check "after 2,048 unanswered SYNs a connection works at once" test "$ms" -lt 1000
# The same with a program's own connects, which then give up.
out=$(client "$bin/other" open --to "$BLACKHOLE:1" --count 2048 --spread --timeout 1)
ms=$(round_trip_ms)
echo "  $out; a connection and an echo right after took $ms ms"
lc_check "after 2,048 connects that found nothing a connection works at once" test "$ms" -lt 1000
stop_run

# ---- The UDP session table under a flood: bounded, the idlest sessions make room, what it drops is
# counted and logged, and the memory goes back down once the flood has passed.

start_run
uplinks_up || true
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$RUN_PID/status"; }
before=$(rss_kib)
out=$(client "$bin/other" udpflood --to "$LAB_SERVER:20000" --count 100000 --spread)
peak=$(rss_kib)
ms=$(round_trip_ms)
echo "  $out: $((before / 1024)) MiB before, $((peak / 1024)) MiB right after; a connection with an echo took $ms ms"
# Right after the flood the lanes are still setting up its sessions (1 to 2.5 s here): the figure is
# printed, and the connection must work.
lc_check "right after a flood of 100,000 datagrams a connection works" test "$ms" -lt 10000
lc_check "the full session table's shortage is logged" lc_wait_log "$run_log" "note: UDP sessions: [0-9]+ idle ones ended early to make room in the full table \\(16384 at most\\), [0-9]+ datagrams dropped" 10
# Sessions end 30 s after their last datagram; memory goes back within a few seconds after that.
settled() {
  local now
  for _ in $(seq 1 60); do
    now=$(rss_kib)
    ((now < before + 24 * 1024)) && { echo "  $((now / 1024)) MiB after the flood"; return 0; }
    sleep 1
  done
  echo "  still $((now / 1024)) MiB"
  return 1
}
lc_check "memory goes back down after the flood" settled
stop_run

# ---- Descriptors: the soft limit is raised to the hard one; running out is said once.

start_run prlimit --nofile=256:320 --
soft=$(awk '/Max open files/ { print $4 }' "/proc/$RUN_PID/limits")
lc_expect_eq "the soft descriptor limit is raised to the hard one" 320 "$soft"
out=$(client "$bin/other" open --to "$LAB_SERVER:$LAB_ECHO_PORT" --count 400 --timeout 5 --hold 1)
echo "  $out"
lc_expect_eq "running out of descriptors is said once" 1 "$(grep -c "out of file descriptors" "$run_log" || true)"
again() {
  local out
  for _ in 1 2 3 4 5; do
    out=$(client "$bin/other" connect --to "$LAB_SERVER:$LAB_ECHO_PORT" --timeout 2 2>&1)
    [[ $out == connected* ]] && return 0
    sleep 1
  done
  echo "  $out ($(ls "/proc/$RUN_PID/fd" | wc -l) descriptors open)"
  return 1
}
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
