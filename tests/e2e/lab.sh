# shellcheck shell=bash
# The end-to-end lab: a client with two uplinks, each through its own provider, to one server, all
# in network namespaces that this library creates and removes. Source it; nothing here touches the
# machine's own namespace, and no packet leaves the lab.
#
#            10.1.1.2/24  wan1 ── cli 10.1.1.1  [prov1]  srv 10.8.1.2 ── prov1 10.8.1.1
#   [client]                                                                            [server]
#            10.2.1.2/24  wan2 ── cli 10.2.1.1  [prov2]  srv 10.8.2.2 ── prov2 10.8.2.1
#
#   server:  10.9.0.1 and 10.9.0.2 (on lo), reachable through either provider; it routes
#            10.1.0.0/16 back through prov1 and 10.2.0.0/16 through prov2.
#   client:  default via 10.1.1.1 dev wan1 metric 100, default via 10.2.1.1 dev wan2 metric 200;
#            "from 10.1.1.2 lookup 101" and "from 10.2.1.2 lookup 102", each table with its own
#            default route, so a socket bound to an uplink's address leaves through that uplink.
#   --ipv6:  wan1 only: client 2001:db8:1:1::2/64 (gw 2001:db8:1:1::1), server 2001:db8:9::1, prov1
#            forwards. Global unicast addresses (from the documentation prefix), as an uplink with
#            IPv6 internet has: programs pick the uplink's address as their source, and so does the
#            adapter discovery.
#   names:   in the client, server.lab, server2.lab (and server6.lab with --ipv6) resolve from its own
#            hosts file; every other name fails at once (its resolver points at 127.0.0.1, where
#            nothing answers), so no lookup ever leaves the lab. ip netns exec mounts these files
#            from /etc/netns/<namespace>/, which the lab creates and removes with the namespace.
#
# Usage (the test exits 77, "skipped", when the lab cannot be built here):
#   source tests/e2e/lab.sh
#   lab_require [labtool]            # root, ip netns and veth work (and $LABTOOL is built), else exit 77
#   lab_up [--ipv6]                  # builds it; removes it on EXIT, INT, TERM and HUP
#   lab_serve                        # labtool serve in the server ($LABTOOL), standard ports below;
#                                    # log $LAB_DIR/serve.log, PID $LAB_SERVE_PID
#   lab_exec client CMD...           # run in a namespace: client, prov1, prov2, server
#   lab_spawn client LOG CMD...      # background; PID in LAB_PID; stopped at teardown
#   lab_wait_port client 127.0.0.1 1080 [S]  # until a TCP listener accepts there (10 s)
#   lab_wait_file FILE [S]           # until a file exists (10 s)
#   lab_bytes 1 up|down              # bytes provider 1 carried toward / from the server
#   lab_packets 1 up|down            # the same in packets
#   lab_provider_down 2 [drop|reject] ; lab_provider_up 2     # provider stops / resumes forwarding
#   lab_uplink_down 1 ; lab_uplink_up 1                       # the client's wan1 loses / regains link
#   lab_shape 1 up|down|both QDISC ARGS... ; lab_unshape 1    # e.g. tbf rate 100mbit burst 64kb latency 50ms
#   lab_down                         # teardown (the traps call it; safe to call again)
#   lab_sweep                        # remove labs whose owner died (lab_up runs it)
#   $LAB_DIR                         # scratch folder of this lab, removed at teardown
# Put your own clean-up in lab_defer "command", not in a trap of your own (lab_up owns the traps).
#
# Names carry the PID of the shell that sourced this (LAB_PREFIX, default lclab<PID>), so runs never
# collide; lab_up first removes labs whose owner has died (see lab_sweep).

# Addresses, for tests to use.
LAB_WAN1_ADDR=10.1.1.2
LAB_WAN1_GW=10.1.1.1
LAB_WAN2_ADDR=10.2.1.2
LAB_WAN2_GW=10.2.1.1
LAB_SERVER=10.9.0.1
LAB_SERVER2=10.9.0.2
LAB_WAN1_ADDR6=2001:db8:1:1::2
LAB_WAN1_GW6=2001:db8:1:1::1
LAB_SERVER6=2001:db8:9::1
LAB_SERVER_NAME=server.lab
LAB_SERVER2_NAME=server2.lab
LAB_SERVER6_NAME=server6.lab
# The ports lab_serve listens on, on every server address.
LAB_ECHO_PORT=7      # TCP echo, and UDP echo on the same number
LAB_SINK_PORT=9      # reads until end of stream, answers the count
LAB_SOURCE_PORT=19   # sends the amount asked for
LAB_PROBE_PORT=443   # accepts and closes, for reachability probes
LAB_RESET_PORT=13    # sends 256 KiB, then resets (only when a test asks lab_serve for --reset)

LAB_PREFIX=${LAB_PREFIX:-lclab$$}
LAB_IPV6=0
LAB_DIR=""          # scratch folder, removed at teardown
LAB_PID=""          # the last lab_spawn
_lab_pids=()        # every lab_spawn, stopped at teardown
_lab_deferred=()    # lab_defer commands, run first at teardown
_lab_roles=(client prov1 prov2 server)

_lab_say() { echo "lab: $*" >&2; }

# Runs a set-up step; on failure names it.
_lab() {
  "$@" || {
    _lab_say "failed: $*"
    return 1
  }
}

# The namespace name of a role.
lab_ns() {
  case "$1" in
    client | prov1 | prov2 | server) echo "$LAB_PREFIX-$1" ;;
    *)
      _lab_say "unknown role '$1' (client, prov1, prov2, server)"
      return 2
      ;;
  esac
}

# lab_exec ROLE CMD...: runs a command in the role's namespace.
lab_exec() {
  local ns
  ns=$(lab_ns "$1") || return 2
  shift
  ip netns exec "$ns" "$@"
}

# lab_spawn ROLE LOGFILE CMD...: starts a command in the background in the role's namespace, output
# to LOGFILE. Sets LAB_PID (the command's own PID: ip netns exec execs it). Stopped at teardown.
lab_spawn() {
  local ns log=$2
  ns=$(lab_ns "$1") || return 2
  shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  LAB_PID=$!
  _lab_pids+=("$LAB_PID")
}

# lab_defer COMMAND: run (with eval) at teardown, before the namespaces are removed; last in, first run.
lab_defer() { _lab_deferred+=("$1"); }

# Exits 77 (skipped) with a reason unless this can build the lab; with the word labtool, also
# unless $LABTOOL is an executable.
lab_require() {
  if [[ ${1:-} == labtool && ! -x ${LABTOOL:-} ]]; then
    echo "skip: labtool not built (pass it as \$2 or LABTOOL)" >&2
    exit 77
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "skip: the namespace lab needs root" >&2
    exit 77
  fi
  if ! command -v ip >/dev/null; then
    echo "skip: the namespace lab needs ip (iproute2)" >&2
    exit 77
  fi
  local probe="$LAB_PREFIX-check"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "skip: ip netns does not work here (no permission to create network namespaces)" >&2
    exit 77
  fi
  if ! ip -n "$probe" link add name veth0 type veth peer name veth1 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null || true
    echo "skip: veth pairs cannot be created here" >&2
    exit 77
  fi
  ip netns del "$probe"
}

# Removes labs left behind by owners that died without cleaning up (SIGKILL, a crash, a lost
# machine session). Only names of the form lclab<PID>-<role> whose PID is gone are touched.
lab_sweep() {
  local ns pid
  while read -r ns _; do
    [[ $ns =~ ^lclab([0-9]+)-(client|prov1|prov2|server|check)$ ]] || continue
    pid=${BASH_REMATCH[1]}
    [[ -d /proc/$pid ]] && continue
    _lab_say "removing $ns, left behind by process $pid"
    _lab_remove_ns "$ns"
  done < <(ip netns list 2>/dev/null)
}

# Stops every process in the namespace, then removes it. A namespace with processes left in it
# would outlive its name, veth pairs and all.
_lab_remove_ns() {
  local ns=$1 pids i
  [[ -e /run/netns/$ns ]] || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ') || true
  if [[ -n ${pids// /} ]]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for ((i = 0; i < 40; i++)); do
      [[ -z $(ip netns pids "$ns" 2>/dev/null) ]] && break
      sleep 0.05
    done
    pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ') || true
    # shellcheck disable=SC2086
    [[ -z ${pids// /} ]] || kill -KILL $pids 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || _lab_say "could not remove namespace $ns"
  rm -rf "/etc/netns/$ns"
  rmdir /etc/netns 2>/dev/null || true  # only when no other namespace keeps files there
}

# Tears the lab down; works after a partial set-up and when called again.
lab_down() {
  local i pid role
  for ((i = ${#_lab_deferred[@]} - 1; i >= 0; i--)); do
    eval "${_lab_deferred[i]}" || true
  done
  _lab_deferred=()
  {
    for pid in "${_lab_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for role in "${_lab_roles[@]}"; do _lab_remove_ns "$LAB_PREFIX-$role"; done
    # Reap our own background jobs quietly (they are gone or going with their namespaces).
    for pid in "${_lab_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  } 2>/dev/null
  _lab_pids=()
  [[ -n $LAB_DIR && -d $LAB_DIR ]] && rm -rf "$LAB_DIR"
  LAB_DIR=""
  return 0
}

_lab_on_exit() {
  local rc=$?
  lab_down
  exit "$rc"
}

_lab_on_signal() {
  trap - EXIT
  lab_down
  exit "$1"
}

# Addresses, routes and source rules of client uplink N (1 or 2); idempotent, so it also serves to
# bring an uplink back after lab_uplink_down.
_lab_client_uplink() {
  local n=$1 c
  c=$(lab_ns client)
  local addr gw metric=$((n * 100)) table=$((100 + n))
  if [[ $n == 1 ]]; then addr=$LAB_WAN1_ADDR gw=$LAB_WAN1_GW; else addr=$LAB_WAN2_ADDR gw=$LAB_WAN2_GW; fi
  _lab ip -n "$c" link set "wan$n" up || return 1
  _lab ip -n "$c" addr replace "$addr/24" dev "wan$n" || return 1
  _lab ip -n "$c" route replace default via "$gw" dev "wan$n" metric "$metric" || return 1
  _lab ip -n "$c" route replace default via "$gw" dev "wan$n" table "$table" || return 1
  ip -n "$c" rule del priority $((1000 + n)) 2>/dev/null || true
  _lab ip -n "$c" rule add priority $((1000 + n)) from "$addr" lookup "$table" || return 1
  if [[ $n == 1 && $LAB_IPV6 == 1 ]]; then
    _lab ip -n "$c" addr replace "$LAB_WAN1_ADDR6/64" dev wan1 nodad || return 1
    _lab ip -n "$c" -6 route replace default via "$LAB_WAN1_GW6" dev wan1 metric "$metric" || return 1
    _lab ip -n "$c" -6 route replace default via "$LAB_WAN1_GW6" dev wan1 table "$table" || return 1
    ip -n "$c" -6 rule del priority 1001 2>/dev/null || true
    _lab ip -n "$c" -6 rule add priority 1001 from "$LAB_WAN1_ADDR6" lookup "$table" || return 1
  fi
}

_lab_build() {
  local c p1 p2 s role n p
  c=$(lab_ns client) p1=$(lab_ns prov1) p2=$(lab_ns prov2) s=$(lab_ns server)
  for role in "${_lab_roles[@]}"; do
    _lab ip netns add "$LAB_PREFIX-$role" || return 1
    _lab ip -n "$LAB_PREFIX-$role" link set lo up || return 1
    # No duplicate address detection: nothing else is on these links, and tentative addresses
    # would delay the first IPv6 packets.
    _lab ip netns exec "$LAB_PREFIX-$role" sysctl -q -w net.ipv6.conf.all.accept_dad=0 \
      net.ipv6.conf.default.accept_dad=0 || return 1
  done

  # The client's own name files (see the top of this file).
  _lab mkdir -p "/etc/netns/$c" || return 1
  {
    echo "127.0.0.1 localhost"
    echo "$LAB_SERVER $LAB_SERVER_NAME"
    echo "$LAB_SERVER2 $LAB_SERVER2_NAME"
    if [[ $LAB_IPV6 == 1 ]]; then echo "$LAB_SERVER6 $LAB_SERVER6_NAME"; fi
  } >"/etc/netns/$c/hosts" || return 1
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$c/resolv.conf" || return 1

  # Links: every veth is created inside the namespaces, never in the machine's own.
  _lab ip -n "$c" link add name wan1 type veth peer name cli netns "$p1" || return 1
  _lab ip -n "$c" link add name wan2 type veth peer name cli netns "$p2" || return 1
  _lab ip -n "$p1" link add name srv type veth peer name prov1 netns "$s" || return 1
  _lab ip -n "$p2" link add name srv type veth peer name prov2 netns "$s" || return 1

  # Server: its service addresses on lo, one link per provider, replies back the way they came.
  _lab ip -n "$s" addr add "$LAB_SERVER/32" dev lo || return 1
  _lab ip -n "$s" addr add "$LAB_SERVER2/32" dev lo || return 1
  for n in 1 2; do
    _lab ip -n "$s" link set "prov$n" up || return 1
    _lab ip -n "$s" addr add "10.8.$n.1/30" dev "prov$n" || return 1
    _lab ip -n "$s" route add "10.$n.0.0/16" via "10.8.$n.2" || return 1
  done

  # Providers: routers between their client link and the server.
  for n in 1 2; do
    p=$(lab_ns "prov$n")
    _lab ip netns exec "$p" sysctl -q -w net.ipv4.ip_forward=1 || return 1
    _lab ip -n "$p" link set cli up || return 1
    _lab ip -n "$p" link set srv up || return 1
    _lab ip -n "$p" addr add "10.$n.1.1/24" dev cli || return 1
    _lab ip -n "$p" addr add "10.8.$n.2/30" dev srv || return 1
    _lab ip -n "$p" route add 10.9.0.0/24 via "10.8.$n.1" || return 1
  done

  if [[ $LAB_IPV6 == 1 ]]; then
    _lab ip netns exec "$p1" sysctl -q -w net.ipv6.conf.all.forwarding=1 || return 1
    _lab ip -n "$p1" addr add "$LAB_WAN1_GW6/64" dev cli nodad || return 1
    _lab ip -n "$p1" addr add 2001:db8:8:1::2/64 dev srv nodad || return 1
    _lab ip -n "$p1" -6 route add 2001:db8:9::/64 via 2001:db8:8:1::1 || return 1
    _lab ip -n "$s" addr add "$LAB_SERVER6/128" dev lo || return 1
    _lab ip -n "$s" addr add 2001:db8:8:1::1/64 dev prov1 nodad || return 1
    _lab ip -n "$s" -6 route add 2001:db8:1::/48 via 2001:db8:8:1::2 || return 1
  fi

  # Client: loose reverse-path filtering as desktop systems have it; many short connections in a
  # row (the connection-rate benchmark) need TIME_WAIT ports reused and a wide port range.
  _lab ip netns exec "$c" sysctl -q -w net.ipv4.conf.all.rp_filter=2 net.ipv4.tcp_tw_reuse=1 \
    net.ipv4.ip_local_port_range="10000 65535" || return 1
  _lab_client_uplink 1 || return 1
  _lab_client_uplink 2 || return 1
}

# lab_up [--ipv6]: builds the lab and installs the clean-up traps.
lab_up() {
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --ipv6) LAB_IPV6=1 ;;
      *)
        _lab_say "lab_up: unknown option $1"
        return 2
        ;;
    esac
    shift
  done
  # Traps first, so that a set-up interrupted half-way is removed too.
  trap _lab_on_exit EXIT
  trap '_lab_on_signal 130' INT
  trap '_lab_on_signal 143' TERM
  trap '_lab_on_signal 129' HUP
  lab_sweep
  LAB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/$LAB_PREFIX.XXXXXX") || return 1
  if ! _lab_build; then
    lab_down
    return 1
  fi
}

# lab_serve [labtool serve options...]: labtool's echo, sink, source, probe and UDP echo listeners
# on every server address (LAB_*_PORT), started in the server and waited for. Log: $LAB_DIR/serve.log.
lab_serve() {
  local addrs=("$LAB_SERVER" "$LAB_SERVER2") a args=()
  [[ $LAB_IPV6 == 1 ]] && addrs+=("[$LAB_SERVER6]")
  if [[ ! -x ${LABTOOL:-} ]]; then
    _lab_say "lab_serve: LABTOOL is not set to the labtool program"
    return 1
  fi
  for a in "${addrs[@]}"; do
    args+=(--echo "$a:$LAB_ECHO_PORT" --sink "$a:$LAB_SINK_PORT" --source "$a:$LAB_SOURCE_PORT"
      --accept "$a:$LAB_PROBE_PORT" --udp-echo "$a:$LAB_ECHO_PORT")
  done
  rm -f "$LAB_DIR/serve.ready"
  lab_spawn server "$LAB_DIR/serve.log" "$LABTOOL" serve "${args[@]}" --ready "$LAB_DIR/serve.ready" "$@"
  # shellcheck disable=SC2034  # for the caller (the benchmark reads its CPU time)
  LAB_SERVE_PID=$LAB_PID
  lab_wait_file "$LAB_DIR/serve.ready" 10 || {
    _lab_say "labtool serve did not start:"
    cat "$LAB_DIR/serve.log" >&2
    return 1
  }
}

# lab_wait_file FILE [SECONDS]: waits for a file to appear (default 10 s).
lab_wait_file() {
  local file=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    [[ -e $file ]] && return 0
    sleep 0.05
  done
  return 1
}

# lab_wait_port ROLE ADDR PORT [SECONDS]: waits until a TCP listener accepts in that namespace.
lab_wait_port() {
  local role=$1 addr=$2 port=$3 limit=${4:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    lab_exec "$role" bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# lab_provider_down N [drop|reject]: provider N stops forwarding to the server. drop: packets
# vanish (connects time out, like a dead upstream); reject: the provider answers "host
# unreachable" (connects fail at once). lab_provider_up N restores it.
lab_provider_down() {
  local n=$1 mode=${2:-drop} p kind
  p=$(lab_ns "prov$n") || return 2
  case "$mode" in
    drop) kind=blackhole ;;
    reject) kind=unreachable ;;
    *)
      _lab_say "lab_provider_down: mode is drop or reject, not $mode"
      return 2
      ;;
  esac
  _lab ip -n "$p" route replace "$kind" 10.9.0.0/24 || return 1
  if [[ $n == 1 && $LAB_IPV6 == 1 ]]; then
    _lab ip -n "$p" -6 route replace "$kind" 2001:db8:9::/64 || return 1
  fi
}

lab_provider_up() {
  local n=$1 p
  p=$(lab_ns "prov$n") || return 2
  _lab ip -n "$p" route replace 10.9.0.0/24 via "10.8.$n.1" || return 1
  if [[ $n == 1 && $LAB_IPV6 == 1 ]]; then
    _lab ip -n "$p" -6 route replace 2001:db8:9::/64 via 2001:db8:8:1::1 || return 1
  fi
}

# lab_uplink_down N / lab_uplink_up N: the client's uplink loses / regains its link (routes, rules
# and addresses come back with it).
lab_uplink_down() { _lab ip -n "$(lab_ns client)" link set "wan$1" down; }
lab_uplink_up() { _lab_client_uplink "$1"; }

# lab_bytes N up|down, lab_packets N up|down: what provider N forwarded toward the server (up) or
# from it (down), read from its server-side link's counters (a few bytes of ARP/ND included).
lab_bytes() { _lab_stat "$1" "$2" bytes; }
lab_packets() { _lab_stat "$1" "$2" packets; }

_lab_stat() {
  local n=$1 dir=$2 what=$3 side
  case "$dir" in
    up) side=tx ;;
    down) side=rx ;;
    *)
      _lab_say "direction is up or down, not $dir"
      return 2
      ;;
  esac
  lab_exec "prov$n" cat "/sys/class/net/srv/statistics/${side}_$what"
}

# lab_shape N up|down|both QDISC [ARGS...]: a root qdisc on provider N's link toward the server (up)
# or toward the client (down), e.g. lab_shape 1 both tbf rate 100mbit burst 64kb latency 50ms.
# Off unless a test asks for it. (This kernel may lack netem; tbf is there.) lab_unshape N removes it.
lab_shape() {
  local n=$1 dir=$2 p dev
  p=$(lab_ns "prov$n") || return 2
  shift 2
  for dev in $(_lab_shape_devs "$dir"); do
    _lab tc -n "$p" qdisc replace dev "$dev" root "$@" || return 1
  done
}

lab_unshape() {
  local n=$1 p dev
  p=$(lab_ns "prov$n") || return 2
  for dev in cli srv; do tc -n "$p" qdisc del dev "$dev" root 2>/dev/null || true; done
  return 0
}

_lab_shape_devs() {
  case "$1" in
    up) echo srv ;;
    down) echo cli ;;
    both) echo srv cli ;;
    *) _lab_say "direction is up, down or both, not $1" ;;
  esac
}
