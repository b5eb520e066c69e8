#!/usr/bin/env bash
# Builds the Linux program (Release) and shows the routing mode at work, live, inside the namespace
# lab: a client with two simulated uplinks (wan1, wan2) runs `lanecaster run` with a sample rules
# file, two sample programs send data, and each one's traffic leaves through the uplink its rule
# names, as the providers' own counters show. Everything happens in network namespaces that this
# script creates and removes; the machine's own routes are never touched. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then exec sudo "$0" "$@"; fi
  echo "run.sh: the demonstration builds network namespaces and needs root" >&2
  exit 1
fi
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target lanecaster labtool
lanecaster=$PWD/build/linux/src/app/Release/lanecaster
export LABTOOL=$PWD/build/linux/tests/e2e/tools/Release/labtool

# shellcheck source=../tests/e2e/lab.sh
source tests/e2e/lab.sh
lab_require labtool
echo "== Building the lab: a client with uplinks wan1 and wan2, each through its own provider"
lab_up
lab_serve --quiet

bin="$LAB_DIR/bin"
home="$LAB_DIR/home"
mkdir -p "$bin" "$home/config/lanecaster"
cp "$LABTOOL" "$bin/browser"
cp "$LABTOOL" "$bin/updater"
cp "$LABTOOL" "$bin/editor"
rules="$home/config/lanecaster/rules.json"
cat >"$rules" <<'JSON'
{
  "rules": [
    {"name": "Browser", "exe": "browser", "adapter": "wan1", "failover": ["wan2"]},
    {"name": "Updater", "exe": "updater", "adapter": "wan2", "limit_down_mbit": 200}
  ]
}
JSON
echo "== Rules ($rules):"
cat "$rules"

envs=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
  LANECASTER_DIR="$home/config/lanecaster" LANECASTER_PROBE_TARGETS="$LAB_SERVER:$LAB_PROBE_PORT")
echo "== lanecaster run -include wan1,wan2 (in the lab's client)"
lab_spawn client "$LAB_DIR/run.log" "${envs[@]}" "$lanecaster" run -include wan1,wan2 -state-dir "$home/state" -stats 0
for _ in $(seq 1 100); do
  grep -q "Lanecaster is ON" "$LAB_DIR/run.log" && break
  sleep 0.1
done
sleep 1
cat "$LAB_DIR/run.log"

send() {  # program [streams]: 16 MiB up and 16 MiB down, then where it went
  local p=$1 n=${2:-1} u1 u2 d1 d2
  u1=$(lab_bytes 1 up) u2=$(lab_bytes 2 up) d1=$(lab_bytes 1 down) d2=$(lab_bytes 2 down)
  lab_exec client "$bin/$p" bulk --to "$LAB_SERVER:$LAB_SINK_PORT" --dir up --bytes 16M --streams "$n" | sed 's/^/   /'
  lab_exec client "$bin/$p" bulk --to "$LAB_SERVER:$LAB_SOURCE_PORT" --dir down --bytes 16M --streams "$n" | sed 's/^/   /'
  printf '   -> %-8s wan1 carried %6d KiB, wan2 %6d KiB\n' "$p" \
    $((($(lab_bytes 1 up) - u1 + $(lab_bytes 1 down) - d1) / 1024)) \
    $((($(lab_bytes 2 up) - u2 + $(lab_bytes 2 down) - d2) / 1024))
}
echo "== browser (pinned to wan1), updater (pinned to wan2, 200 Mbit/s down), editor (no rule: its 8"
echo "   connections are balanced over both)"
send browser
send updater
send editor 8
echo "== lanecaster status"
lab_exec client "${envs[@]}" "$lanecaster" status -state-dir "$home/state"
echo "== lanecaster off"
lab_exec client "${envs[@]}" "$lanecaster" off -state-dir "$home/state"
sleep 1
tail -n 2 "$LAB_DIR/run.log"
echo "== The lab is removed; the machine's own network was never changed."
