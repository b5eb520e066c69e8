#!/usr/bin/env bash
# `lanecaster run -include wan1,wan2 -rules <file>` in the lab's client: every program's traffic is
# captured by the virtual adapter and leaves through the uplink its rule names, read from the
# providers' own counters. The programs are copies of labtool under different names.
# Usage: test_run.sh <lanecaster> [labtool]   (labtool also from $LABTOOL)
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
lab_serve --quiet
# A DNS server that only the redirect reaches: nothing answers on port 53 of the address asked.
lab_spawn server "$LAB_DIR/dns.log" "$LABTOOL" serve --udp-echo "$LAB_SERVER2:53" --quiet

bin="$LAB_DIR/bin"
mkdir -p "$bin"
for p in pin1 pin2 bal other backup merger dnsapp; do cp "$LABTOOL" "$bin/$p"; done
cp "$(command -v socat)" "$bin/holder"
rules="$LAB_DIR/rules.json"
cat >"$rules" <<JSON
{
  "rules": [
    {"exe": "pin1", "adapter": "wan1"},
    {"exe": "pin2", "adapter": "wan2"},
    {"exe": "bal", "balance": ["wan1", "wan2"]},
    {"exe": "backup", "adapter": "wan1", "failover": ["wan2"]},
    {"exe": "merger", "adapter": "wan1", "on_down": "merge"},
    {"exe": "holder", "adapter": "wan2", "cap_gb": 0.001, "cap_per": "day"},
    {"exe": "dnsapp", "adapter": "wan2", "dns": ["$LAB_SERVER2"]}
  ]
}
JSON

home="$LAB_DIR/home"
state="$home/state"
mkdir -p "$home"
env_run=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/xstate"
  LANECASTER_DIR="$home/config/lanecaster" LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT")
run_log="$LAB_DIR/run.log"
start_run() {
  lab_spawn client "$run_log" "${env_run[@]}" "$lanecaster" run -include wan1,wan2 -rules "$rules" \
    -state-dir "$state" -ipv6 auto "$@"
  RUN_PID=$LAB_PID
  lc_wait_log "$run_log" "Lanecaster is ON" 20
}
client() { lab_exec client "$@"; }
lc() { client "${env_run[@]}" "$lanecaster" "$@" -state-dir "$state"; }

M=$((1024 * 1024))
up() { client "$bin/$1" bulk --to "$LAB_SERVER:$LAB_SINK_PORT" --dir up --bytes "${2:-4M}" --streams "${3:-1}" \
  --timeout 10; }

start_run
status_on() {  # the status file is written every 500 ms
  for _ in 1 2 3 4 5 6; do
    if lc status | grep -q "Lanecaster is ON (system-wide"; then return 0; fi
    sleep 0.5
  done
  return 1
}
lc_check "status shows routing on" status_on

lc_check "a program pinned to wan1 uses only wan1" lc_through $((4 * M)) $((8 * M)) 0 $((M / 4)) -- up pin1
lc_check "a program pinned to wan2 uses only wan2" lc_through 0 $((M / 4)) $((4 * M)) $((8 * M)) -- up pin2
lc_check "a balanced program uses both" lc_through $((M / 2)) $((16 * M)) $((M / 2)) $((16 * M)) -- up bal 8M 16
lc_check "an unlisted program uses both" lc_through $((M / 2)) $((16 * M)) $((M / 2)) $((16 * M)) -- up other 8M 16

udp_echo() { client "$bin/other" udp --to "$LAB_SERVER:$LAB_ECHO_PORT" --timeout 5 | grep -q "echo ok"; }
lc_check "UDP works both ways" udp_echo
dns_redirect() {
  local out
  out=$(client "$bin/dnsapp" udp --to "$LAB_SERVER:53" --message query --timeout 5) || return 1
  echo "  $out"
  [[ $out == "udp: echo ok from $LAB_SERVER:53 via "* ]]
}
lc_check "a DNS query goes to the rule's server and the answer comes from the server asked" dns_redirect
ping_any() { client ping -c 1 -W 3 203.0.113.77 >/dev/null; }
lc_check "a ping to any IPv4 address is answered" ping_any
v6_refused() {
  local t0 t1 out
  t0=$(date +%s%N)
  out=$(client "$bin/other" connect --to "[$LAB_SERVER6]:$LAB_ECHO_PORT" --timeout 5 2>&1 || true)
  t1=$(date +%s%N)
  echo "  $out (after $(((t1 - t0) / 1000000)) ms)"
  [[ $out == *refused* ]] && ((t1 - t0 < 2000000000))
}
lc_check "with an uplink lacking IPv6, IPv6 connections are refused at once" v6_refused
v4_used() { client "$bin/other" connect --to "$LAB_SERVER:$LAB_ECHO_PORT" --timeout 5 | grep -q "198\.18\."; }
lc_check "and IPv4 is used" v4_used

many_short() {
  local out
  out=$(client "$bin/other" connrate --to "$LAB_SERVER:$LAB_PROBE_PORT" --server-closes --count 12000 \
    --seconds 120 --timeout 5) || { echo "  $out"; return 1; }
  echo "  $out"
  [[ $out == *"conns=12000 failures=0"* ]]
}
lc_check "12,000 short connections in a row to one destination all succeed" many_short

# Data cap: the program goes over its cap on a connection it keeps open; that connection fails its
# next read, and a new one is refused.
( head -c 3M /dev/zero; sleep 5; echo after-cap ) | client "$bin/holder" -b 65536 - "TCP:$LAB_SERVER:$LAB_ECHO_PORT" \
  >"$LAB_DIR/holder.out" 2>&1 || true
echo "  the open connection echoed $(stat -c %s "$LAB_DIR/holder.out") bytes"
lc_check "its open connection fails its next read" bash -c "! grep -q after-cap $LAB_DIR/holder.out"
# Its connect fails as a refused one would (the dial is denied before the program's handshake ends).
capped_refused() {
  local out
  out=$(echo again | client timeout 5 "$bin/holder" - "TCP:$LAB_SERVER:$LAB_ECHO_PORT" 2>&1)
  echo "  $out"
  [[ $out == *"Connection refused"* ]]
}
lc_check "a program over its data cap is refused" capped_refused

# wan1's provider stops forwarding.
lab_provider_down 1
for _ in $(seq 1 40); do
  if lc status 2>/dev/null | grep -E '^wan1 ' | grep -q -v 'v4 up'; then break; fi
  sleep 0.5
done
lc_check "a pinned program with a backup moves to it" lc_through 0 $((M / 2)) $((2 * M)) $((8 * M)) -- up backup 2M
up backup 1M >/dev/null || true
notes=$(grep -c "failover: " "$run_log" || true)
lc_expect_eq "the failover note is printed once" 1 "$notes"
refused() { ! up pin1 1M >/dev/null 2>&1; }
lc_check "a pinned program without a backup is refused" refused
lc_check "a program with on_down merge goes to any adapter" lc_through 0 $((M / 2)) $((2 * M)) $((8 * M)) -- up merger 2M
lab_provider_up 1

# off: routing stops within about 300 ms (plus the clean-up), everything is put back.
t0=$(date +%s%N)
lc off >/dev/null
status=0
wait "$RUN_PID" || status=$?
t1=$(date +%s%N)
if [[ $status != 0 ]]; then grep -A 70 "ERROR: AddressSanitizer" "$run_log" || tail -n 40 "$run_log"; fi
echo "  stopped after $(((t1 - t0) / 1000000)) ms"
lc_expect_eq "off ends run with status 0" 0 "$status"
# Promptly: well before the 20 s that open streams would take to time out by themselves (the
# sanitizer build on a busy machine needs a few seconds for the clean-up alone).
lc_check "off stops routing promptly" test $((t1 - t0)) -lt 10000000000
lc_check "the log says OFF" grep -q "Lanecaster is OFF." "$run_log"
lc_check "routes and addresses are gone" bash -c "! ip -n $(lab_ns client) route show | grep -q Lanecaster && \
  ! ip -n $(lab_ns client) addr show | grep -q 198.18."
lc_check "the status file is removed" test ! -e "$state/status.json"
usage="$home/config/lanecaster/usage.json"
lc_check "usage.json holds the programs' bytes per adapter" bash -c "grep -q pin1 $usage && grep -q pin2 $usage \
  && grep -q wan1 $usage && grep -q wan2 $usage"

# quit does the same.
start_run
lc quit >/dev/null
status=0
wait "$RUN_PID" || status=$?
if [[ $status != 0 ]]; then grep -A 70 "ERROR: AddressSanitizer" "$run_log" || tail -n 40 "$run_log"; fi
lc_expect_eq "quit ends run with status 0" 0 "$status"

# A crash leaves no working capture behind, and cleanup finds nothing left to undo.
start_run -crash-after 2s
status=0
wait "$RUN_PID" || status=$?
lc_expect_eq "crash-after ends with status 3" 3 "$status"
cleanup_runs() { client "${env_run[@]}" "$lanecaster" cleanup | grep -q "done\."; }
lc_check "cleanup runs" cleanup_runs
lc_check "no route through the adapter is left" bash -c "! ip -n $(lab_ns client) route show | grep -q Lanecaster"
direct_again() { client "$LABTOOL" connect --to "$LAB_SERVER:$LAB_ECHO_PORT" --timeout 5 | grep -q -v "198\.18\."; }
lc_check "the programs reach the server directly again" direct_again

lc_finish
