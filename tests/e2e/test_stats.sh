#!/usr/bin/env bash
# `lanecaster stats` on a temporary configuration folder; needs no namespace and no privileges.
# Usage: test_stats.sh <lanecaster> [labtool]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1

lc_stats_run() {  # <stdout file> <stderr file> words...
  local out=$1 err=$2
  shift 2
  "$lanecaster" "$@" >"$out" 2>"$err"
}

# shellcheck source=SCRIPTDIR/stats_cli.sh
source "$here/stats_cli.sh"
