#!/usr/bin/env bash
# `lanecaster list` in a network namespace with known interfaces: two veth uplinks with IPv4 and
# IPv6 addresses and default routes, a third veth without carrier, and a tun device of a VPN.
# Usage: test_list.sh <path of the lanecaster binary>
source "$(dirname "$0")/lib.sh"
lanecaster=$1

lc_require_netns
command -v socat >/dev/null || { echo "skipped: socat is missing"; exit 77; }

up=$(lc_netns upstream)
ns=$(lc_netns client)

lc_veth "$ns" wan1 "$up" p1
lc_veth "$ns" wan2 "$up" p2
lc_veth "$ns" wan3 "$up" p3
ip -n "$up" link set p3 down  # wan3 is up but has no carrier

lc_in "$ns" ip addr add 10.11.0.2/24 dev wan1
lc_in "$ns" ip -6 addr add 2001:db8:11::2/64 dev wan1 nodad
# wan2 lists a link-local IPv4 address first and a unique-local IPv6 address beside the global one.
lc_in "$ns" ip addr add 169.254.7.7/16 dev wan2
lc_in "$ns" ip addr add 10.12.0.2/24 dev wan2
lc_in "$ns" ip -6 addr add 2001:db8:12::2/64 dev wan2 nodad
lc_in "$ns" ip -6 addr add fd00:12::2/64 dev wan2 nodad
lc_in "$ns" ip addr add 10.13.0.2/24 dev wan3
lc_in "$ns" ip route add default via 10.11.0.1 dev wan1
lc_in "$ns" ip route add default via 10.12.0.1 dev wan2 metric 200
lc_in "$ns" ip -6 route add default via 2001:db8:11::1 dev wan1

# A VPN's tun device, held open (and so with carrier) by socat.
lc_bg ip netns exec "$ns" socat -u OPEN:/dev/null,ignoreeof \
  TUN:10.14.0.2/24,tun-name=tun0,tun-type=tun,iff-up,iff-no-pi
lc_wait_for ip netns exec "$ns" grep -qxE 'up|unknown' /sys/class/net/tun0/operstate
lc_in "$ns" ip -6 addr add 2001:db8:14::2/64 dev tun0 nodad

wan1=$(lc_ifindex "$ns" wan1)
wan2=$(lc_ifindex "$ns" wan2)
tun0=$(lc_ifindex "$ns" tun0)

list() { lc_in "$ns" "$lanecaster" list "$@"; }

# Classified: veth links are set apart whatever their names, the VPN is kept for rules that name
# it with both families, the loopback and the link without carrier are left out silently.
lc_expect_eq "list classifies" \
"USE   tun0  v4 10.14.0.2  v6 2001:db8:14::2  [virtual/VPN: used only when a rule names it]  (virtual)  (index $tun0)
skip  wan1: not a network apps connect through (veth)
skip  wan2: not a network apps connect through (veth)" \
  "$(list)"

# Named uplinks are used as they are, matched ignoring case; the first usable address of each
# family; names that match nothing usable are left out.
lc_expect_eq "list -include" \
"USE   wan1  v4 10.11.0.2  v6 2001:db8:11::2  (ethernet)  (index $wan1)
USE   wan2  v4 10.12.0.2  v6 2001:db8:12::2  (ethernet)  (index $wan2)" \
  "$(list -include 'wan1, WAN2 ,wan3,nope')"
lc_expect_eq "list --include= with words after the flags" \
"USE   wan2  v4 10.12.0.2  v6 2001:db8:12::2  (ethernet)  (index $wan2)" \
  "$(list --include=wan2 extra words)"
lc_expect_eq "list with nothing usable" "No usable adapters found." "$(list -include nope)"

# Mistakes on the command line.
set +e
out=$(lc_in "$ns" "$lanecaster" list -bogus 2>&1 >/dev/null)
status=$?
set -e
lc_expect_eq "bad flag status" 2 "$status"
lc_expect_eq "bad flag message" "flag provided but not defined: -bogus" "$(head -n 1 <<<"$out")"
set +e
out=$("$lanecaster" lisT 2>&1 >/dev/null)
status=$?
set -e
lc_expect_eq "unknown command status" 2 "$status"
lc_expect_eq "unknown command usage" "Lanecaster: choose which network adapter each app uses." "$(head -n 1 <<<"$out")"
lc_expect_eq "version" "Lanecaster 1.2.1" "$("$lanecaster" version)"

lc_finish
