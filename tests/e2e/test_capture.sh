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
  LANECASTER_DIR="$home/config/lanecaster"
  LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT,[$LAB_SERVER6]:$LAB_PROBE_PORT")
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

lc_outcomes_prepare
# outcome_by PROGRAM HOST:PORT: how one TCP connect of this program ends.
outcome_by() {
  local r
  r=$(lc_outcome tcp "$2" "$bin/$1")
  echo "${r%|*}"
}
# Waits until the run's status shows both uplinks up (probed) for IPv4.
uplinks_up() {
  for _ in $(seq 1 60); do
    [[ $(lc status 2>/dev/null | grep -cE '^wan[12] .*v4 up') == 2 ]] && return 0
    sleep 0.25
  done
  return 1
}
lc_outcomes "$LAB_DIR/direct.outcomes" "$bin/other"
start_run
uplinks_up || true
lc_outcomes "$LAB_DIR/run.outcomes" "$bin/other"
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

# ---- One unreachable destination does not take an adapter away, and an uplink that silently drops
# everything is left within the same connection for the program's backup.

start_run
uplinks_up || true
# round_trip PROGRAM HOST:PORT [TIMEOUT]: a connection and an echo over it, the program giving up
# after TIMEOUT seconds (10).
round_trip() {
  client "$bin/$1" connrate --to "$2" --count 1 --seconds 15 --timeout "${3:-10}" 2>&1 | tail -n 1
}
# wan1's provider has no route to this one address: a remote "network unreachable".
ip -n "$(lab_ns prov1)" route add throw "$LAB_SERVER2/32"
out=$(outcome_by pin1 "$LAB_SERVER2:$LAB_ECHO_PORT")
echo "  pinned to wan1, to $LAB_SERVER2: $out"
out=$(round_trip pin1 "$LAB_SERVER:$LAB_ECHO_PORT")
echo "  and right after, to $LAB_SERVER: $out"
lc_check "a network-unreachable answer for one address leaves the adapter in use" \
  bash -c "[[ '$out' == *'conns=1 failures=0'* ]]"
ip -n "$(lab_ns prov1)" route del throw "$LAB_SERVER2/32"
lab_provider_down 1 drop
t0=$(date +%s%N)
# A program that gives up after 6 s, as many do: the backup must come well before that.
out=$(round_trip backup "$LAB_SERVER:$LAB_ECHO_PORT" 6)
t1=$(date +%s%N)
echo "  pinned to wan1 with wan2 as backup, wan1's provider dropping: $out ($(((t1 - t0) / 1000000)) ms)"
lc_check "a connection whose uplink drops everything reaches the backup within the same connection" \
  bash -c "[[ '$out' == *'conns=1 failures=0'* ]]"
lab_provider_up 1
stop_run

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
# The figure itself is printed (the benchmark tracks it, about 150-350 ms here); the bound only
# catches a stall, which took tens of seconds before, with room for a sanitizer build on a busy
# machine.
stall_ms=5000
out=$(client "$bin/other" udpflood --to "$LAB_SERVER:20000" --count 1000 --spread)
ms=$(round_trip_ms)
echo "  $out; a connection and an echo right after took $ms ms"
lc_check "after 1,000 datagrams from closed sockets a connection works without a stall" test "$ms" -lt "$stall_ms"
# Bare SYNs (a port scan) that no program answers, to an address that never answers either.
out=$(client "$bin/other" synscan --to "$LC_BLACKHOLE:1" --count 2048)
ms=$(round_trip_ms)
echo "  $out; a connection and an echo right after took $ms ms"
lc_check "after 2,048 unanswered SYNs a connection works without a stall" test "$ms" -lt "$stall_ms"
# The same with a program's own connects, which then give up.
out=$(client "$bin/other" open --to "$LC_BLACKHOLE:1" --count 2048 --spread --timeout 1)
ms=$(round_trip_ms)
echo "  $out; a connection and an echo right after took $ms ms"
lc_check "after 2,048 connects that found nothing a connection works without a stall" test "$ms" -lt "$stall_ms"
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
# Right after the flood the lanes are still setting up its sessions (1 to 4.5 s here): the figure is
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
if [[ -n ${ASAN_OPTIONS:-} ]]; then
  # The sanitizer's allocator holds freed memory in quarantine by design: the figure means nothing.
  echo "  (memory after the flood not checked: a sanitizer build)"
else
  lc_check "memory goes back down after the flood" settled
fi
stop_run

# ---- Descriptors: the soft limit is raised to the hard one; running out is said once.

start_run prlimit --nofile=256:320 --
soft=$(awk '/Max open files/ { print $4 }' "/proc/$RUN_PID/limits")
lc_expect_eq "the soft descriptor limit is raised to the hard one" 320 "$soft"
out=$(client "$bin/other" open --to "$LAB_SERVER:$LAB_ECHO_PORT" --count 400 --timeout 5 --hold 1)
echo "  $out"
lc_check "the run outlives running out of descriptors" kill -0 "$RUN_PID"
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
  # The server resets as soon as it has accepted: a slow machine may see the reset while the
  # program's own handshake is still being joined, and then its connect is reset. Either way it is
  # a reset, never a clean end.
  [[ $out == *"end=reset"* || $out == *"Connection reset by peer"* ]]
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

# ---- IPv6 end to end: with -ipv6 on, a program's IPv6 connection is captured and leaves through
# wan1 (the one uplink with IPv6), and its failures are the direct path's too.

v6_outcomes() {
  local file=$1 name kind to r
  : >"$file"
  while IFS='|' read -r name kind to; do
    r=$(lc_outcome "$kind" "$to" "$bin/other")
    echo "$name: ${r%|*}" >>"$file"
  done <<CASES
IPv6 connection|tcp|[$LAB_SERVER6]:$LAB_ECHO_PORT
IPv6 closed port|tcp|[$LAB_SERVER6]:81
IPv6 unroutable address|tcp|[2001:db8:77::1]:$LAB_ECHO_PORT
IPv6 UDP echo|udp|[$LAB_SERVER6]:$LAB_ECHO_PORT
IPv6 UDP to a closed port|udp|[$LAB_SERVER6]:5999
CASES
}
v6_outcomes "$LAB_DIR/direct6.outcomes"
start_run -- -ipv6 on
v6_up() {
  for _ in $(seq 1 60); do
    lc status 2>/dev/null | grep -E '^wan1 ' | grep -q 'v6 up' && return 0
    sleep 0.25
  done
  return 1
}
lc_check "wan1's IPv6 address is picked up and probed" v6_up
v6_captured() {
  local out
  out=$(client "$bin/other" connect --to "[$LAB_SERVER6]:$LAB_ECHO_PORT" --timeout 5 2>&1)
  echo "  $out"
  [[ $out == "connected [fd6e:6d65:7267::1]:"* ]]
}
lc_check "an IPv6 connection is captured" v6_captured
v6_leaves_through_wan1() {
  local before after
  before=$(lab_bytes 1 up)
  client "$bin/other" bulk --to "[$LAB_SERVER6]:$LAB_SINK_PORT" --dir up --bytes 1M --timeout 10 >/dev/null || return 1
  after=$(lab_bytes 1 up)
  echo "  provider 1 carried $((after - before)) bytes"
  ((after - before >= 1048576))
}
lc_check "and leaves through wan1" v6_leaves_through_wan1
v6_outcomes "$LAB_DIR/run6.outcomes"
stop_run
lc_expect_eq "IPv6 attempts end through the capture as they end directly" "$(cat "$LAB_DIR/direct6.outcomes")" \
  "$(cat "$LAB_DIR/run6.outcomes")"

lc_finish
