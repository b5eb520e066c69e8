# shellcheck shell=bash
# Checks shared by the end-to-end test scripts (the namespace lab itself is lab.sh). Source it:
#
#   source tests/e2e/lib.sh
#   lc_expect_eq "what" "$want" "$got"   # compares texts, prints a diff, and goes on
#   lc_run CMD...                        # runs CMD; sets LC_OUT, LC_ERR and LC_STATUS
#   lc_finish                            # exits 0 when every check held, else 1
#
# Checks go on after a failure, so that one run shows every difference.

LC_FAILED=0

lc_expect_eq() {
  local what=$1 want=$2 got=$3
  if [[ "$want" == "$got" ]]; then
    echo "ok   $what"
    return 0
  fi
  echo "FAIL $what" >&2
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
  LC_FAILED=1
}

# shellcheck disable=SC2034  # LC_OUT, LC_ERR and LC_STATUS are for the caller
lc_run() {
  local err
  err=$(mktemp)
  LC_STATUS=0
  LC_OUT=$("$@" 2>"$err") || LC_STATUS=$?
  LC_ERR=$(cat "$err")
  rm -f "$err"
}

lc_finish() {
  if [[ $LC_FAILED -ne 0 ]]; then
    echo "FAILED" >&2
    exit 1
  fi
  echo "PASSED"
  exit 0
}
