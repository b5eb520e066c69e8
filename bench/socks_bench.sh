#!/usr/bin/env bash
# Relay benchmark in the namespace lab (no shaping): bulk throughput up and down with 1 and 8
# streams, short connections per second, CPU seconds per gigabyte and peak memory, for the kernel's
# direct path, dante-server, microsocks, `lanecaster socks` and the routing mode `lanecaster run`
# (every program's traffic captured by the virtual adapter), each figure also as a ratio to the
# direct path. Figures to watch, never pass/fail.
#
# Usage: bench/socks_bench.sh [--lanecaster PATH] [--labtool PATH] [--seconds S] [--conn-seconds S]
#                             [--rounds N] [--no-run]
#   Without --labtool it builds the Release labtool; without --lanecaster it uses the Release build
#   (building it if needed) and skips that row with a note when it cannot be built or started.
#   Needs root. Installs dante-server and microsocks through bench/setup.sh.
#
# All relays run side by side for the whole run. The bulk runs go path by path; the short
# connections go in N rounds (default 3), each round through every path in turn, and each conn/s
# figure is the median of its rounds: a machine whose load changes during the run then weighs on
# every path alike. The routing mode captures every connection the client makes, so it comes last,
# once the other paths are measured: its bulk runs and its rounds of short connections then go
# straight to the server, as any program's would (--no-run leaves it out).
#
# What each figure is:
#   up/down xN   Gbit/s over N parallel streams for S seconds (default 3), through the relay on
#                127.0.0.1 in the client namespace to labtool's sink/source in the server namespace.
#   conn/s xN    connect + 32-byte echo round trip + close, N clients in parallel (1 and 8), for
#                --conn-seconds S (default 3) per round; the median of the rounds.
#   relay s/GB   CPU seconds (user + system, all its processes) of the relay per gigabyte moved in
#                the bulk runs; lab s/GB adds the client's and the server's CPU (so the direct path
#                has a figure to compare with: the kernel's own work, charged to the endpoints).
#   relay us/conn  CPU microseconds of the relay per short connection, over all its conn/s runs.
#   peak MiB     the relay's peak resident memory (VmHWM, summed over its processes).
#
# Then the connect outcomes, for the direct path and the routing mode: what a program's connect (or
# UDP exchange) ends with, and after how long, for a closed port, a blackholed and an unroutable
# address, UDP to a closed port, and both providers down by drop and by reject (the program gives
# up after 3 s).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

lanecaster="" labtool="" seconds=3 conn_seconds=3 rounds=3 with_run=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --lanecaster) lanecaster=$2 && shift ;;
    --labtool) labtool=$2 && shift ;;
    --seconds) seconds=$2 && shift ;;
    --conn-seconds) conn_seconds=$2 && shift ;;
    --rounds) rounds=$2 && shift ;;
    --no-run) with_run=0 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "socks_bench: unknown argument $1 (see --help)" >&2
      exit 2
      ;;
  esac
  shift
done

if [[ $(id -u) -ne 0 ]]; then
  echo "socks_bench: needs root (network namespaces)" >&2
  exit 1
fi
"$root/bench/setup.sh"

release_bin() { echo "$root/build/linux/$1/Release/$2"; }
if [[ -z $labtool ]]; then
  (cd "$root" && cmake --preset linux >/dev/null && cmake --build --preset linux-release -j2 --target labtool >/dev/null)
  labtool=$(release_bin tests/e2e/tools labtool)
fi
lanecaster_note=""
if [[ -z $lanecaster ]]; then
  lanecaster=$(release_bin src/app lanecaster)
  if ! (cd "$root" && cmake --build --preset linux-release -j2 --target lanecaster >/tmp/socks_bench_build.log 2>&1); then
    lanecaster_note="the Release lanecaster does not build (see /tmp/socks_bench_build.log)"
  fi
fi
export LABTOOL=$labtool

# shellcheck source=SCRIPTDIR/../tests/e2e/lab.sh
source "$root/tests/e2e/lab.sh"
# shellcheck source=SCRIPTDIR/../tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
lab_require labtool
# shellcheck disable=SC2119  # lab_up takes its own options, not the script's
lab_up
lab_serve --quiet

clk_tck=$(getconf CLK_TCK)
sink="$LAB_SERVER:$LAB_SINK_PORT"
source_="$LAB_SERVER:$LAB_SOURCE_PORT"
echo_="$LAB_SERVER:$LAB_ECHO_PORT"

# A process and all its descendants (dante forks its workers).
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      keep[root] = 1; changed = 1
      while (changed) { changed = 0; for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } } }
      for (p in keep) print p
    }'
}

# CPU seconds of a process tree: utime + stime + the reaped children's cutime + cstime.
cpu_of() {
  local ticks=0 pid stat
  for pid in $(tree "$1"); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # fields after the command name, which may hold spaces
    read -r -a f <<<"$stat"
    ticks=$((ticks + f[11] + f[12] + f[13] + f[14]))
  done
  awk -v t="$ticks" -v hz="$clk_tck" 'BEGIN { printf "%.3f", t / hz }'
}

peak_mib() {
  local kb=0 pid v
  for pid in $(tree "$1"); do
    v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    kb=$((kb + ${v:-0}))
  done
  awk -v kb="$kb" 'BEGIN { printf "%.1f", kb / 1024 }'
}

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

stop_tree() {
  local pids
  pids=$(tree "$1" | tr '\n' ' ')
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 40); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

declare -A result  # result[path,figure]
declare -A relay   # relay[path]: the relay's PID
declare -A port    # port[path]: the relay's port
paths=()
notes=()

# bulk_path NAME: the bulk runs through a path, and the CPU they cost.
bulk_path() {
  local name=$1 via=() line bytes=0 lab_cpu=0 relay0=0 serve0 dir n pid=${relay[$1]:-}
  [[ -n ${port[$name]:-} ]] && via=(--socks "127.0.0.1:${port[$name]}")
  serve0=$(cpu_of "$LAB_SERVE_PID")
  [[ -n $pid ]] && relay0=$(cpu_of "$pid")
  for dir in up down; do
    for n in 1 8; do
      local to=$sink
      [[ $dir == down ]] && to=$source_
      line=$(lab_exec client "$LABTOOL" bulk --to "$to" --dir "$dir" --streams "$n" --seconds "$seconds" \
        "${via[@]}" 2>&1 | tail -n 1) || true
      echo "  $name: $line" >&2
      result[$name,$dir$n]=$(field gbps "$line")
      local b c
      b=$(field bytes "$line") c=$(field cpu "$line")
      bytes=$(calc "$bytes + ${b:-0}" 0)
      lab_cpu=$(calc "$lab_cpu + ${c:-0}" 3)
    done
  done
  local gb
  gb=$(calc "$bytes / 1e9" 3)
  lab_cpu=$(calc "$lab_cpu + $(cpu_of "$LAB_SERVE_PID") - $serve0" 3)
  if [[ -n $pid ]]; then
    local relay_cpu
    relay_cpu=$(calc "$(cpu_of "$pid") - $relay0" 3)
    lab_cpu=$(calc "$lab_cpu + $relay_cpu" 3)
    [[ $gb != 0.000 ]] && result[$name,relaycpu]=$(calc "$relay_cpu / $gb" 3)
  fi
  if [[ $gb != 0.000 ]]; then result[$name,labcpu]=$(calc "$lab_cpu / $gb" 3); fi
}

declare -A rates    # rates[path,N]: conn/s of each round with N clients, space-separated
declare -A conns    # conns[path]: short connections made, over all rounds
declare -A conncpu  # conncpu[path]: the relay's CPU seconds in its conn/s runs

# conn_round NAME: one round of short connections through a path, with 1 and 8 clients.
conn_round() {
  local name=$1 via=() line n c cpu0=0 failures pid=${relay[$1]:-}
  [[ -n ${port[$name]:-} ]] && via=(--socks "127.0.0.1:${port[$name]}")
  for n in 1 8; do
    [[ -n $pid ]] && cpu0=$(cpu_of "$pid")
    line=$(lab_exec client "$LABTOOL" connrate --to "$echo_" --seconds "$conn_seconds" --parallel "$n" "${via[@]}" 2>&1 |
      tail -n 1) || true
    [[ -n $pid ]] && conncpu[$name]=$(calc "${conncpu[$name]:-0} + $(cpu_of "$pid") - $cpu0" 3)
    echo "  $name: $line" >&2
    rates[$name,$n]+="$(field per_second "$line") "
    c=$(field conns "$line")
    conns[$name]=$((${conns[$name]:-0} + ${c:-0}))
    failures=$(field failures "$line")
    if [[ -n $failures && $failures != 0 ]]; then
      notes+=("$name: $failures short connections failed with $n clients")
    fi
  done
}

# The median of numbers separated by spaces (empty for none).
median() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)) }'
}

# start_relay NAME PORT CMD...: starts it in the client namespace and waits for its port; a relay
# that listens joins the run.
start_relay() {
  local name=$1 p=$2
  shift 2
  lab_spawn client "$LAB_DIR/$name.log" "$@"
  if ! lab_wait_port client 127.0.0.1 "$p" 10; then
    local why="did not listen on 127.0.0.1:$p within 10 s"
    if ! kill -0 "$LAB_PID" 2>/dev/null; then
      local rc=0
      wait "$LAB_PID" 2>/dev/null || rc=$?
      why="exited with status $rc"
    fi
    notes+=("$name: $why; its output: $(head -c 300 "$LAB_DIR/$name.log" | tr '\n' ' ')")
    stop_tree "$LAB_PID"
    return 1
  fi
  relay[$name]=$LAB_PID
  port[$name]=$p
  paths+=("$name")
}

paths+=(direct)

echo "starting the relays" >&2
cat >"$LAB_DIR/danted.conf" <<EOF
logoutput: stderr
internal: 127.0.0.1 port = 1081
external: wan1
external: wan2
external.rotation: route
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
EOF
start_relay dante 1081 danted -f "$LAB_DIR/danted.conf" -p "$LAB_DIR/danted.pid" || true
start_relay microsocks 1082 microsocks -i 127.0.0.1 -p 1082 || true
if [[ -n $lanecaster_note ]]; then
  notes+=("lanecaster: skipped: $lanecaster_note")
elif [[ ! -x $lanecaster ]]; then
  notes+=("lanecaster: skipped: no program at $lanecaster")
else
  # Its own folders in the lab's scratch space; probes go to the server's probe listeners.
  mkdir -p "$LAB_DIR/home"
  if ! start_relay lanecaster 1083 env HOME="$LAB_DIR/home" XDG_CONFIG_HOME="$LAB_DIR/home/.config" \
    XDG_DATA_HOME="$LAB_DIR/home/.local/share" XDG_STATE_HOME="$LAB_DIR/home/.local/state" \
    LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT,$LAB_SERVER2:$LAB_PROBE_PORT" \
    "$lanecaster" socks -include wan1,wan2 -listen 127.0.0.1:1083; then
    notes[-1]="lanecaster: skipped: ${notes[-1]#lanecaster: }"
  fi
fi

lc_outcomes_prepare
echo "direct: connect outcomes" >&2
lc_outcomes "$LAB_DIR/direct.outcomes"
for p in "${paths[@]}"; do
  echo "$p: bulk" >&2
  bulk_path "$p"
done
for ((r = 1; r <= rounds; r++)); do
  for p in "${paths[@]}"; do
    echo "$p: short connections, round $r of $rounds" >&2
    conn_round "$p"
  done
done
# The routing mode, last: from now on every connection of the client is captured.
if [[ $with_run == 1 && -z $lanecaster_note && -x $lanecaster ]]; then
  echo "starting lanecaster run" >&2
  mkdir -p "$LAB_DIR/runhome"
  lab_spawn client "$LAB_DIR/run.log" env HOME="$LAB_DIR/runhome" XDG_CONFIG_HOME="$LAB_DIR/runhome/.config" \
    XDG_CACHE_HOME="$LAB_DIR/runhome/.cache" LANECASTER_DIR="$LAB_DIR/runhome/.config/lanecaster" \
    LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT,$LAB_SERVER2:$LAB_PROBE_PORT" \
    "$lanecaster" run -include wan1,wan2 -state-dir "$LAB_DIR/runhome/state" -stats 0
  run_pid=$LAB_PID
  for _ in $(seq 200); do
    grep -q "Lanecaster is ON" "$LAB_DIR/run.log" 2>/dev/null && break
    sleep 0.1
  done
  if grep -q "Lanecaster is ON" "$LAB_DIR/run.log"; then
    relay[run]=$run_pid
    paths+=(run)
    echo "run: bulk" >&2
    bulk_path run
    for ((r = 1; r <= rounds; r++)); do
      echo "run: short connections, round $r of $rounds" >&2
      conn_round run
    done
    echo "run: connect outcomes" >&2
    lc_outcomes "$LAB_DIR/run.outcomes"
  else
    notes+=("run: skipped: routing did not come on; its output: $(head -c 300 "$LAB_DIR/run.log" | tr '\n' ' ')")
    stop_tree "$run_pid"
  fi
fi

for p in "${paths[@]}"; do
  for n in 1 8; do result[$p,conn$n]=$(median "${rates[$p,$n]:-}"); done
  if [[ -n ${relay[$p]:-} ]]; then
    if [[ ${conns[$p]:-0} -gt 0 ]]; then result[$p,connus]=$(calc "${conncpu[$p]:-0} * 1e6 / ${conns[$p]}" 0); fi
    result[$p,peak]=$(peak_mib "${relay[$p]}")
    stop_tree "${relay[$p]}"
  fi
done

# The table: each figure, then its ratio to the direct path.
cols=(up1 up8 down1 down8 conn1 conn8 labcpu relaycpu connus peak)
heads=("up x1" "up x8" "down x1" "down x8" "conn/s x1" "conn/s x8" "lab s/GB" "relay s/GB" "relay us/conn" "peak MiB")
cell() {
  local v=${result[$1,$2]:-} d=${result[direct,$2]:-}
  [[ -z $v ]] && { echo "-"; return; }
  if [[ -n $d && $1 != direct ]] && awk -v d="$d" 'BEGIN { exit !(d > 0) }'; then
    echo "$v ($(calc "$v / $d"))"
  else
    echo "$v"
  fi
}
echo
echo "Relays in the lab ($(nproc) CPUs; Gbit/s over ${seconds} s per run; conn/s the median of $rounds" \
  "rounds of ${conn_seconds} s; ratio to direct in brackets)"
printf '%-11s' "path"
for h in "${heads[@]}"; do printf ' %16s' "$h"; done
echo
for p in "${paths[@]}"; do
  printf '%-11s' "$p"
  for c in "${cols[@]}"; do printf ' %16s' "$(cell "$p" "$c")"; done
  echo
done
for n in "${notes[@]}"; do echo "note: $n"; done
# The connect outcomes, side by side: "outcome (milliseconds)".
if [[ -s $LAB_DIR/direct.outcomes ]]; then
  echo
  echo "Connect outcomes (what a program's connect or UDP exchange ends with; the program gives up after 3 s)"
  outcome_cell() {
    local file=$1 name=$2 what ms
    [[ -s $file ]] || { echo "-"; return; }
    what=$(sed -n "s/^$name: //p" "$file")
    ms=$(sed -n "s/^$name: \([0-9]*\) ms$/\1/p" "$file.times")
    echo "$what ($ms ms)"
  }
  printf '%-32s %-36s %-36s\n' "case" "direct" "lanecaster run"
  while IFS= read -r line; do
    name=${line%%: *}
    printf '%-32s %-36s %-36s\n' "$name" "$(outcome_cell "$LAB_DIR/direct.outcomes" "$name")" \
      "$(outcome_cell "$LAB_DIR/run.outcomes" "$name")"
  done <"$LAB_DIR/direct.outcomes"
fi
