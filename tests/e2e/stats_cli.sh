# shellcheck shell=bash
# The `stats` command end to end on a temporary configuration folder: the three status texts, the
# file it writes, the ID kept across off and on, off-if-new, and the usage error. Sourced by
# tests/e2e/test_stats.sh (the Linux program) and tests/wine/test_stats.sh (the Windows program
# under Wine), which define lc_stats_run: the program with the words given, standard output to $1,
# standard error to $2. Nothing here sends anything: no report goes out from this command.

stats_failed=${stats_failed:-0}  # a caller may have failed a check of its own already
stats_scratch=$(mktemp -d)
trap 'rm -rf "$stats_scratch"' EXIT

stats_check() {  # stats_check <what> <want> <got>
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1" >&2
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2
    stats_failed=1
  else
    echo "ok: $1"
  fi
}

# stats_run ARGS...: sets OUT, ERR and STATUS.
stats_run() {
  STATUS=0
  LANECASTER_DIR="$stats_scratch/conf" lc_stats_run "$stats_scratch/out" "$stats_scratch/err" stats "$@" || STATUS=$?
  OUT=$(cat "$stats_scratch/out")
  ERR=$(cat "$stats_scratch/err")
}

file="$stats_scratch/conf/telemetry.json"
on='usage statistics are ON: an anonymous report goes out about once a day (see "Usage statistics" in the terms of use).'
off='usage statistics are OFF: nothing is sent.'

stats_run status
stats_check "new: status" 0 "$STATUS"
stats_check "new: text" "usage statistics: not asked yet. Nothing is sent until you agree." "$OUT"
stats_check "new: no file" "no" "$([[ -e $file ]] && echo yes || echo no)"

stats_run off-if-new
stats_check "off-if-new: text" "$off" "$OUT"
stats_check "off-if-new: file" '{
  "choice": "no",
  "last_sent": "0001-01-01T00:00:00Z"
}' "$(cat "$file")"
stats_check "no final line break" "7d" "$(tail -c 1 "$file" | od -An -tx1 | tr -d ' ')"

stats_run on
stats_check "on: status" 0 "$STATUS"
stats_check "on: text" "$on" "$OUT"
id=$(sed -nE 's/^  "id": "([0-9a-f]{32})",$/\1/p' "$file")
stats_check "on: a 32-digit ID" 32 "${#id}"

stats_run off-if-new
stats_check "off-if-new after on: unchanged" "$on" "$OUT"
stats_run off
stats_check "off: text" "$off" "$OUT"
stats_run on
stats_check "on again: same ID" "$id" "$(sed -nE 's/^  "id": "([0-9a-f]{32})",$/\1/p' "$file")"
stats_check "no temporary file left" "" "$(find "$stats_scratch/conf" -name '*.tmp')"

for args in "" "on off" "maybe"; do
  # shellcheck disable=SC2086
  stats_run $args
  stats_check "usage error ($args): status" 1 "$STATUS"
  stats_check "usage error ($args): text" "error: usage: lanecaster stats on|off|status" "$ERR"
done

[[ $stats_failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$stats_failed"
