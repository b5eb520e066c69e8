# shellcheck shell=bash
# The `limit` command end to end on temporary rules files: the default path in the configuration
# folder (config.json preferred to rules.json), -rules, setting, listing, replacing by a name in
# another case, removing, and the mistakes with their exit status. Sourced by tests/e2e/test_limit.sh
# (the Linux program) and tests/wine/test_limit.sh (the Windows program under Wine), which define
# lc_limit_run: the program with the words given, standard output to $1, standard error to $2.
# Output goes to files: an error box that Wine opens may hold a pipe open long after the command.

limit_failed=0
limit_scratch=$(mktemp -d)
trap 'rm -rf "$limit_scratch"' EXIT

limit_check() {  # limit_check <what> <want> <got>
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1" >&2
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2
    limit_failed=1
  else
    echo "ok: $1"
  fi
}

# limit_run ARGS...: runs the command with the configuration folder in the scratch space; sets
# OUT, ERR and STATUS.
limit_run() {
  STATUS=0
  LANECASTER_DIR="$limit_scratch/conf" lc_limit_run "$limit_scratch/out" "$limit_scratch/err" limit "$@" || STATUS=$?
  OUT=$(cat "$limit_scratch/out")
  ERR=$(cat "$limit_scratch/err")
}

limit_run
limit_check "no caps: status" 0 "$STATUS"
limit_check "no caps: text" \
  "No adapter has a speed limit. Set one with: lanecaster limit <adapter> <down Mbit/s> [<up Mbit/s>]" "$OUT"
limit_check "no caps: no file written" "no" "$([[ -e $limit_scratch/conf ]] && echo yes || echo no)"

limit_run " Wi-Fi " 50
limit_check "set: status" 0 "$STATUS"
limit_check "set: text" "Wi-Fi: limited to 50 Mbit/s each way." "$OUT"
limit_check "set: the folder and the file are created" '{
  "rules": [],
  "adapter_limits_mbit": {
    "Wi-Fi": 50
  }
}' "$(cat "$limit_scratch/conf/rules.json")"
limit_check "set: the file ends in one line break" "0a" "$(tail -c 1 "$limit_scratch/conf/rules.json" | od -An -tx1 | tr -d ' ')"
limit_check "set: no temporary file left" "" "$(find "$limit_scratch/conf" -name '*.tmp')"

limit_run Ethernet 20 5
limit_check "down and up: text" "Ethernet: limited to ↓20 ↑5 Mbit/s." "$OUT"

limit_run
limit_check "list: sorted by name" "Ethernet             ↓20 ↑5 Mbit/s
Wi-Fi                50 Mbit/s each way" "$OUT"
limit_check "list: exact bytes, no carriage returns" \
  "$(printf 'Ethernet             \xe2\x86\x9320 \xe2\x86\x915 Mbit/s\nWi-Fi                50 Mbit/s each way\n' | od -An -tx1)" \
  "$(od -An -tx1 <"$limit_scratch/out")"

limit_run wi-fi 75
limit_check "another case: text" "wi-fi: limited to 75 Mbit/s each way." "$OUT"
limit_run
limit_check "another case: replaces the entry" "Ethernet             ↓20 ↑5 Mbit/s
wi-fi                75 Mbit/s each way" "$OUT"

before=$(cat "$limit_scratch/conf/rules.json")
limit_run Wi-Fi fast
limit_check "bad number: status" 1 "$STATUS"
limit_check "bad number: message" "error: enter a speed in Mbit/s, like 50 or 7.5 (0 for unlimited)" "$ERR"
limit_run Wi-Fi 10 -3
limit_check "negative upload: status" 1 "$STATUS"
limit_check "negative upload: message" "error: the speed must be between 0 and 1000000 Mbit/s" "$ERR"
limit_run Wi-Fi
limit_check "one word: status" 2 "$STATUS"
limit_check "one word: usage" "usage: lanecaster limit [-rules file] [<adapter> <down Mbit/s> [<up Mbit/s>]|off]" "$ERR"
limit_run -bogus
limit_check "bad option: status" 2 "$STATUS"
limit_check "bad option: message" "flag provided but not defined: -bogus" "$(head -n 1 <<<"$ERR")"
limit_check "mistakes write nothing" "$before" "$(cat "$limit_scratch/conf/rules.json")"

limit_run Wi-Fi off
limit_check "off: status" 0 "$STATUS"
limit_check "off: text" "Wi-Fi: no speed limit." "$OUT"
limit_run
limit_check "off: removed" "Ethernet             ↓20 ↑5 Mbit/s" "$OUT"

# A bad file is reported with its path and left alone.
printf '{"rules": [], "limits": {}}\n' >"$limit_scratch/bad.json"
limit_run -rules "$limit_scratch/bad.json" LTE 5
limit_check "bad file: status" 1 "$STATUS"
limit_check "bad file: message" "error: $limit_scratch/bad.json: line 1: unknown key \"limits\"" "$ERR"
limit_check "bad file: untouched" '{"rules": [], "limits": {}}' "$(cat "$limit_scratch/bad.json")"

# -rules names another file; config.json, once there, is the default.
limit_run -rules "$limit_scratch/other/rules.json" LTE 1
limit_check "-rules: text" "LTE: limited to 1 Mbit/s each way." "$OUT"
limit_check "-rules: written there" "yes" "$([[ -s $limit_scratch/other/rules.json ]] && echo yes || echo no)"
printf '{"default_adapter": "Wi-Fi", "rules": [{"exe": "app.exe", "adapter": "Wi-Fi"}]}\n' >"$limit_scratch/conf/config.json"
rules_before=$(cat "$limit_scratch/conf/rules.json")
limit_run Cellular 2.5
limit_check "config.json: text" "Cellular: limited to 2.5 Mbit/s each way." "$OUT"
limit_check "config.json: written, rules kept" '{
  "default_adapter": "Wi-Fi",
  "rules": [
    {
      "exe": "app.exe",
      "adapter": "Wi-Fi"
    }
  ],
  "adapter_limits_mbit": {
    "Cellular": 2.5
  }
}' "$(cat "$limit_scratch/conf/config.json")"
limit_check "config.json: rules.json untouched" "$rules_before" "$(cat "$limit_scratch/conf/rules.json")"

[[ $limit_failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$limit_failed"
