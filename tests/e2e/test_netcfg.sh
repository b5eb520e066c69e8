#!/usr/bin/env bash
# The system configuration of routing, on its own, in the namespace lab's client: a persistent tun
# interface named Lanecaster gets an address that clashes with no other adapter, its MTU, the two
# half-default routes (and their IPv6 pair) and loose reverse-path filtering; removing the routes
# puts everything back; a run that ends without removing them (as a crash would) is undone by
# `lanecaster cleanup`. The machine's own routes are compared before and after.
# Usage: test_netcfg.sh <lanecaster> [labtool]   (the tool comes as LC_NETCFG_TOOL)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1
tool=${LC_NETCFG_TOOL:-}
# shellcheck source=SCRIPTDIR/lab.sh
source "$here/lab.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"

if [[ ! -x $tool ]]; then
  echo "skip: lc_netcfg_tool not built (pass it as LC_NETCFG_TOOL)" >&2
  exit 77
fi
# shellcheck disable=SC2119  # lab_require takes its own word, not the script's arguments
lab_require
if [[ ! -c /dev/net/tun ]]; then
  echo "skip: tun devices cannot be created here" >&2
  exit 77
fi
host_routes_before=$(ip -4 route show; ip -6 route show 2>/dev/null || true)
lab_up

client=$(lab_ns client)
cx() { ip netns exec "$client" "$@"; }
# Another adapter on the pool's first network: the adapter must take the next one.
cx ip link add taken type veth peer name taken-peer
cx ip addr add 198.18.0.5/24 dev taken
cx ip link set taken up
cx ip tuntap add dev Lanecaster mode tun
# Strict to begin with, so that both the change and putting it back show.
cx sh -c 'echo 1 >/proc/sys/net/ipv4/conf/Lanecaster/rp_filter'
rp_before=$(cx cat /proc/sys/net/ipv4/conf/Lanecaster/rp_filter)
ns_inode=$(cx stat -L -c %i /proc/self/ns/net)
record=/run/lanecaster/netcfg-$ns_inode.txt
index=$(cx cat /sys/class/net/Lanecaster/ifindex)

routes4() { cx ip -4 route show dev Lanecaster | sed 's/ *linkdown//; s/ *$//'; }
routes6() { cx ip -6 route show dev Lanecaster | grep -E '^(::/1|8000::/1) ' | sed 's/ *linkdown//; s/ pref medium//; s/ *$//'; }

lc_run cx "$tool" configure 9000
lc_expect_eq "configure: status" 0 "$LC_STATUS"
lc_expect_eq "configure: next free network, no warnings" "prefix 198.18.1.1/24
index $index" "$LC_OUT"
lc_expect_eq "configure: nothing on standard error" "" "$LC_ERR"
lc_expect_eq "address" "198.18.1.1/24" "$(cx ip -4 -o addr show dev Lanecaster | awk '{print $4}')"
lc_expect_eq "IPv6 address" "fd6e:6d65:7267::1/64" \
  "$(cx ip -6 -o addr show dev Lanecaster scope global | awk '{print $4}')"
lc_expect_eq "MTU" 9000 "$(cx cat /sys/class/net/Lanecaster/mtu)"
lc_check "link up" cx grep -q 'UP' <(cx ip -o link show dev Lanecaster)
lc_expect_eq "IPv4 routes" "0.0.0.0/1 scope link metric 1
128.0.0.0/1 scope link metric 1
198.18.1.0/24 proto kernel scope link src 198.18.1.1" "$(routes4)"
lc_expect_eq "IPv6 routes" "::/1 metric 1
8000::/1 metric 1" "$(routes6)"
lc_expect_eq "the server is reached through the adapter" "Lanecaster" \
  "$(cx ip -4 route get "$LAB_SERVER" | grep -o 'dev [^ ]*' | cut -d' ' -f2)"
lc_expect_eq "loose reverse-path filter" 2 "$(cx cat /proc/sys/net/ipv4/conf/Lanecaster/rp_filter)"
lc_expect_eq "record" "interface Lanecaster
address 198.18.1.1/24
rp_filter 1" "$(cat "$record")"

lc_run cx "$tool" delroutes "$index"
lc_expect_eq "delroutes: status" 0 "$LC_STATUS"
lc_expect_eq "delroutes: only the adapter's own network is left" \
  "198.18.1.0/24 proto kernel scope link src 198.18.1.1" "$(routes4)"
lc_expect_eq "delroutes: no IPv6 routes" "" "$(routes6)"
lc_expect_eq "delroutes: reverse-path filter back" "$rp_before" \
  "$(cx cat /proc/sys/net/ipv4/conf/Lanecaster/rp_filter)"
lc_check "delroutes: record removed" test ! -e "$record"
lc_expect_eq "delroutes: the server is reached through wan1 again" "wan1" \
  "$(cx ip -4 route get "$LAB_SERVER" | grep -o 'dev [^ ]*' | cut -d' ' -f2)"

# A run that ends without removing anything, its interface left behind: cleanup undoes it.
lc_run cx "$tool" configure 1500
lc_expect_eq "configure again: status" 0 "$LC_STATUS"
lc_run cx env HOME="$LAB_DIR" "$lanecaster" cleanup
lc_expect_eq "cleanup: status" 0 "$LC_STATUS"
lc_expect_eq "cleanup: output" "done." "$LC_OUT"
lc_expect_eq "cleanup: routes and address gone" "" "$(routes4)"
lc_expect_eq "cleanup: no IPv6 routes" "" "$(routes6)"
lc_expect_eq "cleanup: reverse-path filter back" "$rp_before" \
  "$(cx cat /proc/sys/net/ipv4/conf/Lanecaster/rp_filter)"
lc_check "cleanup: record removed" test ! -e "$record"
lc_run cx env HOME="$LAB_DIR" "$lanecaster" cleanup
lc_expect_eq "cleanup with nothing to do" "0 done." "$LC_STATUS $LC_OUT"

# Without the adapter: the wait gives up after about 5 seconds.
lc_run lab_exec server "$tool" configure 9000
lc_expect_eq "no adapter: status" 1 "$LC_STATUS"
lc_expect_eq "no adapter: message" 'error: adapter "Lanecaster" did not appear: no interface named "Lanecaster"' \
  "$LC_ERR"

lc_expect_eq "the machine's own routes are untouched" "$host_routes_before" \
  "$(ip -4 route show; ip -6 route show 2>/dev/null || true)"
lc_finish
