# Helpers of the Wine test scripts, sourced by them (this folder is not a test of its own).
# shellcheck shell=bash

# check <what> <want> <got>: prints "ok: <what>", or "FAIL: <what>" with the difference and sets
# the caller's failed=1.
# shellcheck disable=SC2034  # failed is the sourcing script's
check() {
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1" >&2
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2
    failed=1
  else
    echo "ok: $1"
  fi
}

# killMatching <extended regular expression>: a Windows process outlives the wine command that
# started it; the test's own are found by the words of their command lines and ended.
killMatching() {
  local f pid
  for f in /proc/[0-9]*/cmdline; do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    if { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -qE "$1"; then kill "$pid" 2>/dev/null; fi
  done
}
