#!/usr/bin/env bash
# The wall clock stepped back by an hour (a time sync after boot) while `lanecaster socks` runs: the
# probe schedule keeps to the time that really passes, so an uplink found without internet is
# probed again within seconds and used once its provider is back. The step is made with
# libfaketime, which fakes only the wall clock (the steady clock is the kernel's).
# Usage: test_clock_step.sh <lanecaster> [labtool]   (labtool also from $LABTOOL)
# shellcheck disable=SC2119,SC2317  # lab_up takes no script args; functions run through lc_check
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1
export LABTOOL=${2:-${LABTOOL:-}}
# shellcheck source=SCRIPTDIR/lab.sh
source "$here/lab.sh"
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
lab_require
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
if [[ ! -e $faketime_lib ]]; then
  echo "skip: libfaketime is not installed (scripts/setup.sh installs it)" >&2
  exit 77
fi
lab_up
lab_serve --quiet

# The program under a wall clock that the test moves through the file's offset.
clock="$LAB_DIR/wall-offset"
echo "+0" >"$clock"
wrapper="$LAB_DIR/lanecaster-faketime"
cat >"$wrapper" <<WRAP
#!/bin/sh
export LD_PRELOAD=$faketime_lib FAKETIME_TIMESTAMP_FILE=$clock FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1
# A sanitizer build wants its runtime first among the loaded libraries; the preloaded clock comes
# before it here on purpose.
export ASAN_OPTIONS="\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}verify_asan_link_order=0"
exec "$lanecaster" "\$@"
WRAP
chmod +x "$wrapper"

lab_provider_down 2 drop
lc_socks_start "$wrapper" 1080 -include wan1,wan2 -stats 200ms
lc_check "wan2 found without internet" lc_wait_log "$LAB_DIR/socks-1080.log" '^wan2 +v4 no internet ' 15
echo "-1h" >"$clock"
lab_provider_up 2
# A "no internet" uplink is probed again every 4 s of real time, whatever the wall clock says.
lc_check "wan2 up again after the clock went back an hour" lc_wait_log "$LAB_DIR/socks-1080.log" '^wan2 +v4 up ' 15
lc_socks_stop

lc_finish
