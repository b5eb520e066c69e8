#!/usr/bin/env bash
# The Windows program's SOCKS5 mode under Wine: `lanecaster.exe socks` on a loopback port, balanced
# over the first adapter Wine reports, relays a CONNECT to an echo listener on this machine and
# refuses what it must, a -listen address open to other machines included. Everything stays on this
# machine: the probes and the connections go to local listeners.
# Usage: test_socks.sh <path of lanecaster.exe>  (WINEPREFIX and WINEDEBUG come from the caller)
# shellcheck disable=SC2317  # cleanup runs from the trap
set -uo pipefail
# shellcheck source=SCRIPTDIR/lib/common.sh
source "$(dirname "$0")/lib/common.sh"
exe=$1
failed=0
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # The Windows process outlives the wine command that started it: found by its own listen port.
  killMatching "lanecaster.exe socks .*-listen 127.0.0.1:${proxy_port:-none} "
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

run() { env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$exe" "$@"; }

if ! command -v socat >/dev/null; then
  echo "skip: socat is missing (scripts/setup.sh installs it)" >&2
  exit 77
fi
adapter=$(run list 2>/dev/null | sed -n 's/^USE   \(.*\)  v4 .*/\1/p' | head -n 1)
if [[ -z $adapter ]]; then
  echo "skip: Wine reports no usable IPv4 adapter here" >&2
  exit 77
fi

# Three neighbouring ports at a random place, so that parallel runs do not meet.
base=$((20000 + RANDOM % 20000))
echo_port=$base probe_port=$((base + 1)) proxy_port=$((base + 2))

# The proxy asks for no password: every address is refused unless -allow-lan is given. Checked
# before the proxy below starts, and read from a file: the error box of the error exit starts
# Wine's desktop process, which inherits the output and lives as long as another program's window
# can need it, so a pipe would not end.
run socks -listen "0.0.0.0:$proxy_port" -stats 0 -state-dir "$scratch/state" >/dev/null 2>"$scratch/refused"
check "every address: status" 1 "$?"
check "every address: refused" "error: -listen 0.0.0.0:$proxy_port is not a loopback address: any machine that \
can reach it could use the proxy without a password (give -allow-lan to allow that)" "$(cat "$scratch/refused")"
socat TCP-LISTEN:"$echo_port",bind=127.0.0.1,reuseaddr,fork EXEC:cat &
pids+=($!)
socat TCP-LISTEN:"$probe_port",bind=127.0.0.1,reuseaddr,fork EXEC:true &
pids+=($!)

LANECASTER_PROBE_TARGETS="127.0.0.1:$probe_port" run socks -include "$adapter" -listen "127.0.0.1:$proxy_port" \
  -stats 0 -state-dir "$scratch/state" >"$scratch/socks.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 200; i++)); do
  grep -q "Lanecaster SOCKS5 listening on 127.0.0.1:$proxy_port" "$scratch/socks.log" && break
  sleep 0.05
done
check "listening line" "Lanecaster SOCKS5 listening on 127.0.0.1:$proxy_port" \
  "$(grep -m1 'Lanecaster SOCKS5 listening' "$scratch/socks.log")"

# exchange HEX...: sends the bytes, half-closes, prints what came back (within 3 s) as hex.
exchange() {
  local hex
  hex=$(printf '%s' "$@" | sed 's/../\\x&/g')
  printf '%b' "$hex" | socat -t 3 - "TCP:127.0.0.1:$proxy_port" | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}
port_hex=$(printf '%04x' "$echo_port")
check "CONNECT and echo" "05 00 05 00 00 01 00 00 00 00 00 00 68 65 6c 6c 6f" \
  "$(exchange 050100 050100017f000001 "$port_hex" 68656c6c6f)"
check "BIND refused" "05 00 05 07 00 01 00 00 00 00 00 00" "$(exchange 050100 050200017f000001 "$port_hex")"
check "only username/password" "05 ff" "$(exchange 050102)"

[[ $failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$failed"
