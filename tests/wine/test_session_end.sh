#!/usr/bin/env bash
# The end of the session under Wine: the unit test of the watch's hidden window, on a virtual X
# display (Wine makes no window without one), in a desktop of its own (the test runner's persistent
# Wine server may hold a default desktop started without a display).
# Usage: test_session_end.sh <path of lanecaster.exe> <path of lc_fake_router.exe>
#        (the unit tests are built beside the fake routing process; WINEPREFIX from the caller)
set -uo pipefail
tests=$(dirname "${2:-$1}")/lanecaster_tests.exe
if [[ ! -f $tests ]]; then
  echo "skip: $tests not built" >&2
  exit 77
fi
if ! command -v xvfb-run >/dev/null; then
  echo "skip: xvfb-run is not installed (scripts/setup.sh installs it)" >&2
  exit 77
fi
out=$(xvfb-run -a -s "-screen 0 800x600x24" timeout 120 wine explorer /desktop=lc-session-end,800x600 "$tests" \
  --gtest_filter='SessionEndWindows.*' 2>&1 | tr -d '\r')
echo "$out"
if grep -q '^\[  PASSED  \] 1 test' <<<"$out" && ! grep -q 'SKIPPED' <<<"$out"; then
  echo PASSED
  exit 0
fi
echo FAILED
exit 1
