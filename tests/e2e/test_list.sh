#!/usr/bin/env bash
# `lanecaster list` in the namespace lab's client, with more on it than the lab has: global IPv6
# addresses beside the lab's unique-local one, a link-local IPv4 address listed first, a third
# uplink without carrier, and a VPN's tun device.
# Usage: test_list.sh <lanecaster> [labtool]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1
# shellcheck source=SCRIPTDIR/lab.sh
source "$here/lab.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"

# shellcheck disable=SC2119  # lab_require takes its own word, not the script's arguments
lab_require  # no labtool needed: nothing is served
if ! command -v socat >/dev/null; then
  echo "skip: socat is missing (scripts/setup.sh installs it)" >&2
  exit 77
fi
lab_up --ipv6

client=$(lab_ns client)
# wan1 has IPv4 and IPv6 default routes, wan2 an IPv4 one only; both get a global IPv6 address.
lab_exec client ip -6 addr add 2001:db8:1::2/64 dev wan1 nodad
lab_exec client ip -6 addr add 2001:db8:2::2/64 dev wan2 nodad
# A link-local IPv4 address listed before wan2's own: re-add the lab's address (and its routes) after it.
lab_exec client ip -4 addr flush dev wan2
lab_exec client ip addr add 169.254.7.7/16 dev wan2
lab_uplink_up 2
# wan3 is up, but its peer is not: no carrier.
lab_exec client ip link add wan3 type veth peer name cli3 netns "$(lab_ns prov1)"
lab_exec client ip addr add 10.3.1.2/24 dev wan3
lab_exec client ip link set wan3 up
# A VPN's tun device, held open (and so with carrier) by socat.
lab_spawn client "$LAB_DIR/socat.log" socat -u OPEN:/dev/null,ignoreeof \
  TUN:10.14.0.2/24,tun-name=tun0,tun-type=tun,iff-up,iff-no-pi
for ((i = 0; i < 100; i++)); do
  lab_exec client grep -qxE 'up|unknown' /sys/class/net/tun0/operstate 2>/dev/null && break
  sleep 0.05
done
lab_exec client ip -6 addr add 2001:db8:14::2/64 dev tun0 nodad

index() { lab_exec client cat "/sys/class/net/$1/ifindex"; }
wan1=$(index wan1)
wan2=$(index wan2)
tun0=$(index tun0)
list() { ip netns exec "$client" "$lanecaster" list "$@"; }

# Classified: a veth is set apart as not a network whatever its name (its driver description is
# "veth"), the VPN is kept for rules that name it, with both families; the loopback and the link
# without carrier are left out silently.
lc_expect_eq "list classifies" \
  "USE   tun0  v4 10.14.0.2  v6 2001:db8:14::2  [virtual/VPN: used only when a rule names it]  (virtual)  (index $tun0)
skip  wan1: not a network apps connect through (veth)
skip  wan2: not a network apps connect through (veth)" \
  "$(list)"

# The lab's uplinks named with -include are used as they are, matched ignoring case, with the
# first usable address of each family (not link-local, not unique-local); names of nothing usable
# are left out.
lc_expect_eq "list -include" \
  "USE   wan1  v4 10.1.1.2  v6 2001:db8:1::2  (ethernet)  (index $wan1)
USE   wan2  v4 10.2.1.2  v6 2001:db8:2::2  (ethernet)  (index $wan2)" \
  "$(list -include 'wan1, WAN2 ,wan3,nope')"
lc_expect_eq "list --include= with words after the flags" \
  "USE   wan2  v4 10.2.1.2  v6 2001:db8:2::2  (ethernet)  (index $wan2)" \
  "$(list --include=wan2 more words)"
lc_expect_eq "list with nothing usable" "No usable adapters found." "$(list -include nope)"

# Mistakes on the command line.
lc_run list -bogus
lc_expect_eq "bad flag: status" 2 "$LC_STATUS"
lc_expect_eq "bad flag: message" "flag provided but not defined: -bogus" "$(head -n 1 <<<"$LC_ERR")"
lc_expect_eq "bad flag: nothing on standard output" "" "$LC_OUT"
lc_run "$lanecaster" lisT
lc_expect_eq "unknown command: status" 2 "$LC_STATUS"
lc_expect_eq "unknown command: usage" "Lanecaster: choose which network adapter each app uses." \
  "$(head -n 1 <<<"$LC_ERR")"
lc_run "$lanecaster" uninstall
lc_expect_eq "uninstall: status" 1 "$LC_STATUS"
lc_expect_eq "uninstall: message" "error: install is only needed on macOS" "$LC_ERR"
lc_expect_eq "version" "Lanecaster 1.2.1" "$("$lanecaster" version)"

lc_finish
