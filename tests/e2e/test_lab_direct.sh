#!/usr/bin/env bash
# The lab itself, proven on the kernel's own path before anything of ours runs in it: each uplink
# reaches the server from its own address, the provider counters attribute traffic to the uplink
# that carried it, a stopped provider stops exactly its path, and the lab leaves nothing behind,
# also when its owner fails half-way, is interrupted or is killed outright.
# Usage: test_lab_direct.sh [lanecaster] [labtool]   (labtool also from $LABTOOL; lanecaster unused)
# shellcheck disable=SC2016,SC2119,SC2317  # eval'd checks expand when they run; lab_serve takes no script
# args; functions run through lc_check
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export LABTOOL=${2:-${LABTOOL:-}}
# shellcheck source=SCRIPTDIR/lab.sh
source "$here/lab.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
lab_require labtool

# labtool in the client; stdout captured in $out.
client() { out=$(lab_exec client "$LABTOOL" "$@" 2>&1); }
client_fails() { ! client "$@"; }
says() { [[ $out == *"$1"* ]] || { echo "  got: $out" >&2; return 1; }; }

declare -A base
snapshot() {
  local n d
  for n in 1 2; do for d in up down; do base[$n$d]=$(lab_bytes "$n" "$d"); done; done
}
moved() { echo $(($(lab_bytes "$1" "$2") - base[$1$2])); }
at_least() { (($(moved "$1" "$2") >= $3)) || { echo "  provider $1 $2: $(moved "$1" "$2") bytes" >&2; return 1; }; }
at_most() { (($(moved "$1" "$2") <= $3)) || { echo "  provider $1 $2: $(moved "$1" "$2") bytes" >&2; return 1; }; }

lab_up --ipv6
lab_serve

# Each uplink, chosen by source address and by device, carries its own traffic and only that.
size=$((8 << 20))
quiet=$((512 << 10))
while read -r n other how_text; do
  read -r -a how <<<"$how_text"
  snapshot
  lc_check "uplink $n ($how_text): upload reaches the sink intact" client bulk --to "$LAB_SERVER:$LAB_SINK_PORT" \
    --dir up --bytes "$size" "${how[@]}"
  lc_check "uplink $n ($how_text): download from the source intact" client bulk --to "$LAB_SERVER:$LAB_SOURCE_PORT" \
    --dir down --bytes "$size" --streams 2 "${how[@]}"
  lc_check "uplink $n ($how_text): provider $n carried both directions" eval "at_least $n up $size && at_least $n down $size"
  lc_check "uplink $n ($how_text): provider $other carried neither" eval "at_most $other up $quiet && at_most $other down $quiet"
done <<EOF
1 2 --bind $LAB_WAN1_ADDR
2 1 --bind $LAB_WAN2_ADDR
2 1 --device wan2
EOF

lc_check "unbound connections take the lower-metric default route (wan1)" \
  eval 'client connect --to "$LAB_SERVER2:$LAB_PROBE_PORT" && says "connected $LAB_WAN1_ADDR:"'
lc_check "the second server address answers through wan2" \
  eval 'client connect --to "$LAB_SERVER2:$LAB_ECHO_PORT" --bind "$LAB_WAN2_ADDR" && says "-> $LAB_SERVER2:"'
lc_check "lab names resolve in the client" eval 'client connect --to "$LAB_SERVER_NAME:$LAB_ECHO_PORT" &&
  says "connected $LAB_WAN1_ADDR:"'
lc_check "other names fail at once without leaving the lab" eval '! lab_exec client getent ahosts nosuch.invalid'
lc_check "UDP echo through wan2" client udp --to "$LAB_SERVER:$LAB_ECHO_PORT" --bind "$LAB_WAN2_ADDR"
lc_check "short connections with an echo round trip" client connrate --to "$LAB_SERVER:$LAB_ECHO_PORT" --seconds 0.2
snapshot
lc_check "IPv6 reaches the server through wan1" client bulk --to "[$LAB_SERVER6]:$LAB_SINK_PORT" --dir up --bytes 1M
lc_check "IPv6 traffic went through provider 1" at_least 1 up $((1 << 20))
lc_check "wan2 has no IPv6 route" eval 'client_fails connect --to "[$LAB_SERVER6]:$LAB_ECHO_PORT" --device wan2 &&
  says "unreachable"'

# A stopped provider stops its own path and no other; restored, it carries traffic again.
lab_provider_down 1 reject
lc_check "provider 1 rejecting: wan1 fails at once" eval 'client_fails connect --to "$LAB_SERVER:$LAB_PROBE_PORT" \
  --bind "$LAB_WAN1_ADDR" && says "No route to host"'
lc_check "provider 1 rejecting: wan2 still works" client connect --to "$LAB_SERVER:$LAB_PROBE_PORT" --bind "$LAB_WAN2_ADDR"
lc_check "provider 1 rejecting: IPv6 through it fails too" client_fails connect --to "[$LAB_SERVER6]:$LAB_PROBE_PORT"
lab_provider_down 1 drop
lc_check "provider 1 dropping: wan1 connects time out" eval 'client_fails connect --to "$LAB_SERVER:$LAB_PROBE_PORT" \
  --bind "$LAB_WAN1_ADDR" --timeout 0.5 && says "timed out"'
lab_provider_down 2 drop
lc_check "both providers dropping: wan2 connects time out" client_fails connect --to "$LAB_SERVER:$LAB_PROBE_PORT" \
  --bind "$LAB_WAN2_ADDR" --timeout 0.5
lab_provider_up 1
lab_provider_up 2
lc_check "providers restored: wan1 works again" client connect --to "$LAB_SERVER:$LAB_PROBE_PORT" --bind "$LAB_WAN1_ADDR"
lc_check "providers restored: wan2 works again" client connect --to "$LAB_SERVER:$LAB_PROBE_PORT" --bind "$LAB_WAN2_ADDR"

# An uplink losing its link: traffic falls back to the other default route, and returns.
lab_uplink_down 1
lc_check "wan1 down: unbound connections leave through wan2" \
  eval 'client connect --to "$LAB_SERVER:$LAB_PROBE_PORT" && says "connected $LAB_WAN2_ADDR:"'
lab_uplink_up 1
lc_check "wan1 up again: unbound connections use wan1" \
  eval 'client connect --to "$LAB_SERVER:$LAB_PROBE_PORT" && says "connected $LAB_WAN1_ADDR:"'
lc_check "wan1 up again: IPv6 is back" client connect --to "[$LAB_SERVER6]:$LAB_PROBE_PORT"

# Shaping: a token bucket on provider 2's downlink caps what it carries (timing is not asserted:
# only that the hook applies and comes off).
lc_check "shaping hook applies" lab_shape 2 down tbf rate 200mbit burst 256kb latency 50ms
lc_check "shaping hook removes" lab_unshape 2

lab_down
lc_check "teardown removed every namespace" eval '! ip netns list | grep -q "^$LAB_PREFIX-"'
lc_check "teardown removed the client's name files" eval '[[ ! -e /etc/netns/$LAB_PREFIX-client ]]'

# Clean-up when the owner does not finish normally. Each child is its own lab (own prefix).
leftovers() { ip netns list | grep -c "^$1-" || true; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A set-up that fails half-way (one namespace name taken) removes what it had created.
cat >"$scratch/partial.sh" <<EOF
set -e
source '$here/lab.sh'
lab_up
EOF
ip netns add "${LAB_PREFIX}f-server"
LAB_PREFIX=${LAB_PREFIX}f bash "$scratch/partial.sh" 2>"$scratch/partial.err" || true
lc_check "a failed set-up cleans up after itself" eval '[[ $(leftovers "${LAB_PREFIX}f") == 0 ]]'
lc_check "a failed set-up names the failing step" grep -q "failed: ip netns add ${LAB_PREFIX}f-server" "$scratch/partial.err"
ip netns del "${LAB_PREFIX}f-server" 2>/dev/null || true

# Interrupted (TERM) with a server running: namespaces and processes go. (wait, unlike a
# foreground command, lets the trap run at once.)
cat >"$scratch/interrupted.sh" <<EOF
set -e
source '$here/lab.sh'
lab_up
lab_serve
sleep 30 &
lab_defer "kill \$!"
touch '$scratch/up'
wait
EOF
bash "$scratch/interrupted.sh" &
child=$!
lab_wait_file "$scratch/up" 20 || true
kill -TERM "$child"
wait "$child" || true
lc_check "an interrupted lab cleans up" eval '[[ $(leftovers "lclab$child") == 0 ]]'

# Killed outright: nothing runs in the dying shell, so the next lab_up (lab_sweep) removes it and
# the server it left running.
rm -f "$scratch/up"
cat >"$scratch/killed.sh" <<EOF
set -e
source '$here/lab.sh'
lab_up
lab_serve
touch '$scratch/up'
exec sleep 30
EOF
bash "$scratch/killed.sh" &
child=$!
lab_wait_file "$scratch/up" 20 || true
kill -KILL "$child"
wait "$child" 2>/dev/null || true
lc_check "a killed lab is left behind (the case the sweep exists for)" eval '[[ $(leftovers "lclab$child") == 4 ]]'
lab_sweep 2>/dev/null
lc_check "lab_sweep removes a dead owner's lab" eval '[[ $(leftovers "lclab$child") == 0 ]]'

lc_finish
