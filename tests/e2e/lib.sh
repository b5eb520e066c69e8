# shellcheck shell=bash
# Checks shared by the end-to-end test scripts (the namespace lab itself is lab.sh). Source it:
#
#   source tests/e2e/lib.sh
#   lc_expect_eq "what" "$want" "$got"   # compares texts, prints a diff, and goes on
#   lc_run CMD...                        # runs CMD; sets LC_OUT, LC_ERR and LC_STATUS
#   lc_finish                            # exits 0 when every check held, else 1
#   lc_check "what" CMD...               # runs CMD as a check: ok or FAIL, and goes on
#   lc_wait_log FILE PATTERN [S]         # until FILE has a line matching PATTERN (grep -E; 20 s)
#
# With the namespace lab (lab.sh) up:
#   lc_socks_start LANECASTER PORT [ARGS...]  # `lanecaster socks` in the client on 127.0.0.1:PORT (on
#                                             # $LC_SOCKS_HOST:PORT when set), its folders in the lab's
#                                             # scratch space, probes aimed at the server's probe
#                                             # listeners; waits for the port.
#                                             # Log $LAB_DIR/socks-PORT.log, PID LC_SOCKS_PID.
#   lc_socks_stop                             # stops the last one started
#   lc_outcomes_prepare                       # the providers drop $LC_BLACKHOLE (once per lab)
#   lc_outcome tcp|udp HOST:PORT [PROGRAM]    # how one attempt ends: "what|milliseconds"
#   lc_outcomes FILE [PROGRAM]                # the table of connect outcomes (closed port, blackholed
#                                             # and unroutable addresses, UDP to a closed port, both
#                                             # providers down by drop and by reject) into FILE, one
#                                             # "case: outcome" line each, and their times into
#                                             # FILE.times; the providers are up again after it.
#                                             # PROGRAM defaults to $LABTOOL.
#   lc_through MIN1 MAX1 MIN2 MAX2 -- CMD...  # runs CMD (output dropped); true when providers 1 and 2
#                                             # carried bytes toward the server within these ranges
#
# Checks go on after a failure, so that one run shows every difference.

LC_FAILED=0

lc_expect_eq() {
  local what=$1 want=$2 got=$3
  if [[ "$want" == "$got" ]]; then
    echo "ok   $what"
    return 0
  fi
  echo "FAIL $what" >&2
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
  LC_FAILED=1
}

# shellcheck disable=SC2034  # LC_OUT, LC_ERR and LC_STATUS are for the caller
lc_run() {
  local err
  err=$(mktemp)
  LC_STATUS=0
  LC_OUT=$("$@" 2>"$err") || LC_STATUS=$?
  LC_ERR=$(cat "$err")
  rm -f "$err"
}

lc_check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what" >&2
    LC_FAILED=1
  fi
}

lc_wait_log() {
  local file=$1 pattern=$2 limit=${3:-20} i
  for ((i = 0; i < limit * 20; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "  $file has no line matching: $pattern" >&2
  return 1
}

# shellcheck disable=SC2034  # LC_SOCKS_PID is for the caller
lc_socks_start() {
  local program=$1 port=$2 host=${LC_SOCKS_HOST:-127.0.0.1} home
  shift 2
  home="$LAB_DIR/home-$port"
  mkdir -p "$home"
  lab_spawn client "$LAB_DIR/socks-$port.log" env HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" LANECASTER_DIR="$home/config/lanecaster" \
    LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT" \
    "$program" socks -listen "$host:$port" "$@"
  LC_SOCKS_PID=$LAB_PID
  if ! lab_wait_port client "$host" "$port" 10; then
    echo "lanecaster socks did not listen on $host:$port; its output:" >&2
    cat "$LAB_DIR/socks-$port.log" >&2
    return 1
  fi
}

lc_socks_stop() {
  kill -TERM "$LC_SOCKS_PID" 2>/dev/null || true
  wait "$LC_SOCKS_PID" 2>/dev/null || true
}

# An address both providers drop, and one neither has a route to.
LC_BLACKHOLE=10.9.0.99
LC_UNROUTABLE=10.77.0.1

lc_outcomes_prepare() {
  local n
  for n in 1 2; do ip -n "$(lab_ns "prov$n")" route replace blackhole "$LC_BLACKHOLE/32"; done
}

lc_outcome() {
  local kind=$1 to=$2 program=${3:-$LABTOOL} out t0 t1 what
  t0=$(date +%s%N)
  if [[ $kind == tcp ]]; then
    out=$(lab_exec client "$program" connect --to "$to" --timeout 3 2>&1 || true)
  else
    out=$(lab_exec client "$program" udp --to "$to" --timeout 3 2>&1 || true)
  fi
  t1=$(date +%s%N)
  case $out in
    connected*) what=connected ;;
    *"echo ok"*) what="echo ok" ;;
    *) what=${out##*: } ;;
  esac
  echo "$what|$(((t1 - t0) / 1000000))"
}

lc_outcomes() {
  local file=$1 program=${2:-$LABTOOL} name kind to pre r
  : >"$file"
  : >"$file.times"
  while IFS='|' read -r name kind to pre; do
    [[ -n $pre ]] && eval "$pre"
    r=$(lc_outcome "$kind" "$to" "$program")
    echo "$name: ${r%|*}" >>"$file"
    echo "$name: ${r##*|} ms" >>"$file.times"
  done <<CASES
closed port|tcp|$LAB_SERVER:81|
blackholed address|tcp|$LC_BLACKHOLE:$LAB_ECHO_PORT|
unroutable address|tcp|$LC_UNROUTABLE:$LAB_ECHO_PORT|
UDP to a closed port|udp|$LAB_SERVER:5999|
both providers down by drop|tcp|$LAB_SERVER:$LAB_ECHO_PORT|lab_provider_down 1 drop; lab_provider_down 2 drop
both providers down by reject|tcp|$LAB_SERVER:$LAB_ECHO_PORT|lab_provider_down 1 reject; lab_provider_down 2 reject
CASES
  lab_provider_up 1
  lab_provider_up 2
}

lc_finish() {
  if [[ $LC_FAILED -ne 0 ]]; then
    echo "FAILED" >&2
    exit 1
  fi
  echo "PASSED"
  exit 0
}

# The bytes each provider carried toward the server while CMD ran, checked against the ranges.
declare -A _lc_base
lc_through() {
  local min1=$1 max1=$2 min2=$3 max2=$4 a b n
  shift 5
  for n in 1 2; do _lc_base[$n]=$(lab_bytes "$n" up); done
  "$@" >/dev/null || return 1
  a=$(($(lab_bytes 1 up) - _lc_base[1])) b=$(($(lab_bytes 2 up) - _lc_base[2]))
  echo "  provider 1 carried $a bytes, provider 2 $b bytes"
  ((a >= min1 && a <= max1 && b >= min2 && b <= max2))
}
