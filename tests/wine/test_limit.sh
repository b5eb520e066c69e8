#!/usr/bin/env bash
# The Windows program's `limit` command under Wine, on temporary rules files: the same checks as
# the Linux program's (tests/e2e/limit_cli.sh).
# Usage: test_limit.sh <path of lanecaster.exe>  (WINEPREFIX and WINEDEBUG come from the caller)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1

# A process without a display: the error box of the error exit cannot open and must not wait.
lc_limit_run() {  # <stdout file> <stderr file> words...
  local out=$1 err=$2
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$exe" "$@" >"$out" 2>"$err"
}

# shellcheck source=SCRIPTDIR/../e2e/limit_cli.sh
source "$here/../e2e/limit_cli.sh"
