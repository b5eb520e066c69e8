#!/usr/bin/env bash
# The Windows program's control commands under Wine: status, on, off and quit against nothing, then
# against the fake routing process of the tests, which holds the Global\Lanecaster mutex of this
# Wine prefix, publishes status files and takes markers. Nothing routes.
# Usage: test_control.sh <path of lanecaster.exe> <path of lc_fake_router.exe>
#        (WINEPREFIX and WINEDEBUG come from the caller)
# shellcheck disable=SC2317  # cleanup runs from the trap
set -uo pipefail
# shellcheck source=SCRIPTDIR/lib/common.sh
source "$(dirname "$0")/lib/common.sh"
exe=$1
fake=${2:-}
failed=0
scratch=$(mktemp -d)
state="$scratch/state"
mkdir -p "$state"
fakepid=
cleanup() {
  [[ -n $fakepid ]] && kill "$fakepid" 2>/dev/null
  # The Windows process outlives the wine command that started it: found by its state folder.
  killMatching "lc_fake_router.exe -state-dir $state"
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# Output goes through files: an error box started by the error exit keeps a pipe open.
run() {  # run <command word>: sets out, err and status
  env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$exe" "$1" -state-dir "$state" >"$scratch/out" 2>"$scratch/err"
  status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

if [[ -z $fake || ! -f $fake ]]; then
  echo "skip: the fake routing process was not given" >&2
  exit 77
fi

run status
check "status, nothing running" "0 Lanecaster is OFF." "$status $out"
run off
check "off, nothing running" "0 Lanecaster is not running (already off)." "$status $out"
run quit
check "quit, nothing running" "0 Lanecaster is not running (already off)." "$status $out"
run on
check "on, nothing running" "1 error: Lanecaster is not running; start it with \`lanecaster tray\`" "$status $err"
check "on sent no marker" "" "$(ls "$state")"

env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$fake" -state-dir "$state" >"$scratch/fake.log" 2>&1 &
fakepid=$!
for ((i = 0; i < 400; i++)); do
  [[ -f "$state/fake-ready" ]] && break
  sleep 0.05
done
check "fake routing process ready" "yes" "$([[ -f "$state/fake-ready" ]] && echo yes)"

run off
check "off while already off" "0 Lanecaster is OFF." "$status $out"
run on
check "on" "0 Lanecaster is ON." "$status $out"
run status
check "status line" "0 yes" "$status $(grep -qE '^Lanecaster is ON \(system-wide, pid [0-9]+, up [0-9]+s\)$' <<<"$(head -n 1 <<<"$out")" && echo yes)"
check "status IPv6 line" "IPv6: off" "$(sed -n 2p <<<"$out")"
check "status adapter line" \
  "Wi-Fi          v4 up          v6 -           link down    0.0 up   0.0 Mbit/s  via Lanecaster    0.0  active   2  total     7  w 1.00/0.00  failed 0" \
  "$(sed -n 3p <<<"$out")"
run off
check "off" "0 Lanecaster is OFF." "$status $out"
run quit
check "quit" "0 Lanecaster has quit." "$status $out"
run off
check "off after quit" "0 Lanecaster is not running (already off)." "$status $out"

[[ $failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$failed"
