#!/usr/bin/env bash
# `lanecaster limit` on temporary rules files; needs no namespace and no privileges.
# Usage: test_limit.sh <lanecaster> [labtool]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lanecaster=$1

lc_limit_run() {  # <stdout file> <stderr file> words...
  local out=$1 err=$2
  shift 2
  "$lanecaster" "$@" >"$out" 2>"$err"
}

# shellcheck source=SCRIPTDIR/limit_cli.sh
source "$here/limit_cli.sh"
