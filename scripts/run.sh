#!/usr/bin/env bash
# Builds the Linux program (Release) and runs it: shows the adapters Lanecaster would use.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target lanecaster
exec build/linux/src/app/Release/lanecaster list "$@"
