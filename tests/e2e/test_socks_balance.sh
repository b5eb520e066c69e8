#!/usr/bin/env bash
# `lanecaster socks -include wan1,wan2` in the lab's client: where its connections go, read from the
# providers' own counters. Many connections at once are spread over both uplinks; fixed weights
# shift the split; an uplink whose provider does not forward is found by the probes and avoided,
# and used again once its provider is back.
# Usage: test_socks_balance.sh <lanecaster> [labtool]   (labtool also from $LABTOOL)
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
lab_up
lab_serve --quiet

declare -A base
snapshot() { for n in 1 2; do base[$n]=$(lab_bytes "$n" up); done; }
moved() { echo $(($(lab_bytes "$1" up) - base[$1])); }
# share N LOW HIGH: provider N carried between LOW and HIGH percent of the upload since the snapshot.
share() {
  local a b mine
  a=$(moved 1) b=$(moved 2)
  if [[ $1 == 1 ]]; then mine=$a; else mine=$b; fi
  echo "  provider 1 carried $a bytes, provider 2 $b bytes"
  ((a + b > 0 && mine * 100 >= $2 * (a + b) && mine * 100 <= $3 * (a + b)))
}
# 40 connections, all open before any sends (labtool connects every stream first), 1 MiB each. A
# stream that does not get through within 5 s fails (a connect through a silent uplink would wait
# out the proxy's 8-second connect timeout first).
upload() {
  lab_exec client "$LABTOOL" bulk --socks "127.0.0.1:$1" --to "$LAB_SERVER:$LAB_SINK_PORT" --dir up \
    --streams 40 --bytes 40M --timeout 5 >"$LAB_DIR/bulk.out" 2>&1 || {
    cat "$LAB_DIR/bulk.out" >&2
    return 1
  }
}

# Automatic weights start equal: connections alternate by load.
lc_socks_start "$lanecaster" 1080 -include wan1,wan2 -stats 200ms
lc_check "both uplinks probed up" lc_wait_log "$LAB_DIR/socks-1080.log" '^wan2 +v4 up ' 10
snapshot
lc_check "40 connections through the proxy" upload 1080
lc_check "provider 1 carried about half" share 1 40 60
lc_check "provider 2 carried about half" share 2 40 60
lc_socks_stop

# A fixed weight turns automatic weights off: three connections on wan1 for each on wan2.
lc_socks_start "$lanecaster" 1081 -include wan1,wan2 -weight wan1=3 -stats 0
snapshot
lc_check "40 connections with wan1=3" upload 1081
lc_check "provider 1 carried about three quarters" share 1 68 82
lc_socks_stop

# Provider 2 drops everything: its probe times out and wan2 is "no internet". New connections then
# go to wan1 at once, rather than waiting out a connect timeout on wan2. (The proxy starts with the
# provider already down: an uplink that is "up" is probed again only every 15 s.)
lab_provider_down 2 drop
lc_socks_start "$lanecaster" 1082 -include wan1,wan2 -stats 200ms
lc_check "wan2 found without internet" lc_wait_log "$LAB_DIR/socks-1082.log" '^wan2 +v4 no internet ' 15
snapshot
lc_check "40 connections with provider 2 down, none waiting for wan2" upload 1082
lc_check "provider 1 carried everything" share 1 99 100
# Back up: the probe of a "no internet" uplink repeats every 4 s.
lab_provider_up 2
lc_check "wan2 up again" lc_wait_log "$LAB_DIR/socks-1082.log" '^wan2 +v4 up ' 15
snapshot
lc_check "40 connections with both providers up" upload 1082
lc_check "provider 2 carries connections again" share 2 30 70
lc_socks_stop

lc_finish
