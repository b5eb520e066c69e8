#!/usr/bin/env bash
# The unit tests that need a real X display (they skip without one), on a virtual display.
# Usage: x11_unit.sh <lanecaster_tests>
set -euo pipefail
if ! command -v xvfb-run >/dev/null; then
  echo "skip: xvfb-run is not installed (scripts/setup.sh installs it)"
  exit 77
fi
xvfb-run -a -s "-screen 0 1280x800x24" timeout 120 "$1" --gtest_brief=1 --gtest_filter='X11Window.*'
