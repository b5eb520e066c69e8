#!/usr/bin/env bash
# `lanecaster socks` in the lab's client, byte by byte: the reply codes a SOCKS5 client gets for
# each kind of failure, the method refusal, half-closed relays in both directions, and the start-up
# checks of -pprof and -listen (loopback only, unless -allow-lan lets other machines in).
# Usage: test_socks_protocol.sh <lanecaster> [labtool]   (labtool also from $LABTOOL)
# shellcheck disable=SC2016,SC2119,SC2317  # eval'd checks expand later; lab_up, lab_serve take no script
# args; functions run through lc_check
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1
export LABTOOL=${2:-${LABTOOL:-}}
# shellcheck source=SCRIPTDIR/lab.sh
source "$here/lab.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
lab_require labtool
lab_up  # IPv4 only: neither uplink can carry IPv6
lab_serve

lc_socks_start "$lanecaster" 1080 -include wan1,wan2 -stats 0
lc_check "loopback: no warning" eval '! grep -q "^warning" "$LAB_DIR/socks-1080.log"'
# socks ARGS...: a raw exchange with the proxy; its output in $out, its exit status in $status.
# shellcheck disable=SC2034  # status is read by eval'd checks
socks() {
  status=0
  out=$(lab_exec client "$LABTOOL" socks --proxy 127.0.0.1:1080 --timeout 10 "$@" 2>&1) || status=$?
}
says() { [[ $out == *"$1"* ]] || { echo "  got: $out" >&2; return 1; }; }

reply() { echo "reply: 05 $1 00 01 00 00 00 00 00 00"; }
while read -r what want args; do
  # shellcheck disable=SC2086  # args are words
  socks $args
  lc_check "$what: $want" says "$(reply "$want")"
done <<EOF
CONNECT 00 --to $LAB_SERVER:$LAB_ECHO_PORT --echo hello
CONNECT-by-name 00 --to $LAB_SERVER_NAME:$LAB_ECHO_PORT --echo hello
refused-port 05 --to $LAB_SERVER:5
unresolvable-name 04 --to nosuch.invalid:$LAB_ECHO_PORT
IPv6-literal-without-IPv6-uplink 03 --to [fd00:9::1]:$LAB_ECHO_PORT
BIND 07 --to $LAB_SERVER:$LAB_ECHO_PORT --cmd 2
UDP-ASSOCIATE 07 --to $LAB_SERVER:$LAB_ECHO_PORT --cmd 3
address-type-2 08 --request 05:01:00:02:0a:09:00:01:00:07
EOF
socks --to "$LAB_SERVER:$LAB_ECHO_PORT" --echo hello
lc_check "CONNECT relays" says "echo: ok"
socks --methods 02 --to "$LAB_SERVER:$LAB_ECHO_PORT"
lc_check "username/password only: 05 FF" eval 'says "method: 05 FF" && [[ $status == 1 ]]'

# Half-closes: the client's direction ends first and the sink still answers; then the server's
# direction ends first and what the client sends afterwards still arrives.
socks --to "$LAB_SERVER:$LAB_SINK_PORT" --half-close 1M
lc_check "client half-close: the answer still comes back" says "half-close: ok"
socks --to "$LAB_SERVER:$LAB_SOURCE_PORT" --download 2M --send-after-eof 96K
lc_check "server half-close: the download ends" says "download: 2097152 bytes intact, then end of stream"
lc_check "server half-close: the client's later bytes arrive" \
  lc_wait_log "$LAB_DIR/serve.log" "source .* after_eof=98304( |$)" 5
lc_socks_stop

# Start-up checks: the profiling address must be a loopback IP, the listen address IPv4.
run_socks() {
  lc_run lab_exec client env HOME="$LAB_DIR" XDG_CACHE_HOME="$LAB_DIR/cache" "$lanecaster" socks \
    -include wan1,wan2 -stats 0 "$@"
}
run_socks -pprof localhost:6060 -listen 127.0.0.1:1090
lc_expect_eq "-pprof localhost refused" \
  'error: -pprof must be a loopback address like 127.0.0.1:6060, got "localhost:6060"' "$LC_ERR"
lc_expect_eq "-pprof localhost: status" 1 "$LC_STATUS"
run_socks -pprof 0.0.0.0:6060 -listen 127.0.0.1:1090
lc_expect_eq "-pprof 0.0.0.0 refused" \
  'error: -pprof must be a loopback address like 127.0.0.1:6060, got "0.0.0.0:6060"' "$LC_ERR"
run_socks -listen '[::1]:1090'
lc_expect_eq "-listen IPv6: status" 1 "$LC_STATUS"
lc_expect_eq "-listen IPv6 refused" 'error: listen on [::1]:1090: ::1 is not an IPv4 address' \
  "$(tail -n 1 <<<"$LC_ERR")"

# The proxy asks for no password: an address other machines can reach is refused before anything
# starts, unless -allow-lan is given.
for addr in 0.0.0.0:1090 :1090 "$LAB_WAN1_ADDR:1090"; do
  run_socks -listen "$addr"
  lc_expect_eq "-listen $addr refused" "error: -listen $addr is not a loopback address: any machine that can \
reach it could use the proxy without a password (give -allow-lan to allow that)" "$LC_ERR"
  lc_expect_eq "-listen $addr: status" 1 "$LC_STATUS"
  lc_expect_eq "-listen $addr: no adapter used" "" "$LC_OUT"
done
LC_SOCKS_HOST=$LAB_WAN1_ADDR lc_socks_start "$lanecaster" 1092 -include wan1,wan2 -stats 0 -allow-lan
lc_check "-allow-lan: the warning" lc_wait_log "$LAB_DIR/socks-1092.log" "^warning: -allow-lan: any machine \
that can reach ${LAB_WAN1_ADDR//./\\.}:1092 can use this proxy, without a password$" 5
# The first provider's router sits on wan1's network: it can use the proxy.
out=$(lab_exec prov1 "$LABTOOL" socks --proxy "$LAB_WAN1_ADDR:1092" --timeout 10 \
  --to "$LAB_SERVER:$LAB_ECHO_PORT" --echo hello 2>&1) || true
lc_check "-allow-lan: another machine uses the proxy" says "echo: ok"
lc_socks_stop

lc_socks_start "$lanecaster" 1091 -include wan1,wan2 -stats 0 -pprof 127.0.0.1:6060
lc_check "pprof: the address is printed" lc_wait_log "$LAB_DIR/socks-1091.log" \
  '^pprof on http://127\.0\.0\.1:6060/debug/pprof/$' 5
page() {
  lab_exec client bash -c 'exec 3<>/dev/tcp/127.0.0.1/6060 && printf "GET %s HTTP/1.0\r\n\r\n" "$1" >&3 && cat <&3' \
    _ "$1"
}
lc_check "pprof: the index lists the pages" eval 'page /debug/pprof/ | grep -q "^/debug/pprof/threads "'
lc_check "pprof: the slots page" eval 'page /debug/pprof/slots | grep -qE "^wan1 +v4 "'
lc_check "pprof: the flows page" eval 'page /debug/pprof/flows | grep -qE "^wan2 "'
lc_check "pprof: not on the uplink's address" eval '! lab_exec client bash -c "exec 3<>/dev/tcp/$LAB_WAN1_ADDR/6060" 2>/dev/null'
lc_socks_stop

lc_finish
