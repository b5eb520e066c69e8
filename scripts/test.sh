#!/usr/bin/env bash
# Builds both targets and runs every test: the Linux unit tests, the end-to-end tests in network
# namespaces, and the Windows build's unit and smoke tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

echo "== Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
echo "== Linux tests (unit and end-to-end)"
ctest --preset linux -j 1

echo "== Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "== Windows tests under Wine"
# One UTF-8 locale for the prefix and every Windows test: Wine converts command-line words with it
# and rewrites its prefix whenever it changes.
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all LC_ALL=C.UTF-8
# Create the prefix first: a persistent server started before its prefix exists serves no one.
if [[ ! -d "$WINEPREFIX/drive_c" ]]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# One persistent wine server for all Windows test processes; start-up costs a tenth as much.
wineserver -p
# Start Wine's background services now, on /dev/null: started by the first test instead, they
# would hold that test's output pipe open and ctest would wait for them forever.
wineboot </dev/null >/dev/null 2>&1
trap 'wineserver -k || true' EXIT
ctest --preset windows -j 1
