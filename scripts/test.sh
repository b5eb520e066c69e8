#!/usr/bin/env bash
# Builds both targets and runs every test: the layer check of the includes; on Linux one build with
# AddressSanitizer + UndefinedBehaviorSanitizer serves the unit tests, the window tests and the
# end-to-end tests in network namespaces, so every one of them also runs under the sanitizers; the
# Windows build's unit and smoke tests under Wine; the Linux unit tests again built with
# ThreadSanitizer. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
timings=()
stageName=""
stageStart=$SECONDS

# stage NAME: ends the stage that is running, if any, and starts the next one (none when empty).
stage() {
  if [[ -n "$stageName" ]]; then
    timings+=("$(printf '%5ds  %s' $((SECONDS - stageStart)) "$stageName")")
  fi
  stageName=$1
  stageStart=$SECONDS
  if [[ -n "$stageName" ]]; then echo "== $stageName"; fi
}

wineStarted=0
finish() {
  local status=$?
  if [[ $wineStarted == 1 ]]; then wineserver -k || true; fi
  if [[ $status != 0 && -n "$stageName" ]]; then timings+=("$(printf '%5ds  %s (failed)' $((SECONDS - stageStart)) "$stageName")"); fi
  echo "== Timings"
  printf '%s\n' "${timings[@]}"
  printf '%5ds  total\n' "$SECONDS"
}
trap finish EXIT

stage "Set-up"
scripts/setup.sh

stage "Layer check"
scripts/layers.sh .

stage "Linux build (AddressSanitizer and UndefinedBehaviorSanitizer)"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
stage "Linux tests under the sanitizers (unit, window and end-to-end)"
ctest --preset linux-asan -j 1

stage "Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
stage "Windows tests under Wine"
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
wineStarted=1
# Start Wine's background services now, on /dev/null: started by the first test instead, they
# would hold that test's output pipe open and ctest would wait for them forever.
wineboot </dev/null >/dev/null 2>&1
ctest --preset windows -j 1
wineserver -k || true
wineStarted=0

# The unit tests once more, under ThreadSanitizer; a finding fails the run.
stage "Linux unit tests with ThreadSanitizer: build"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs"
stage "Linux unit tests with ThreadSanitizer: run"
ctest --preset linux-tsan -j 1
stage ""
