#!/usr/bin/env bash
# The Windows program's icon under Wine: `_icon` writes the six-size tray icon, and the program
# carries exactly those images as its own icon resource (what Explorer and the taskbar show).
# Usage: test_icon.sh <path of lanecaster.exe>  (WINEPREFIX and WINEDEBUG come from the caller)
set -uo pipefail
exe=$1
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {  # check <what> <want> <got>
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1: want $2, got $3" >&2
    failed=1
  else
    echo "ok: $1"
  fi
}

run() { env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 wine "$exe" "$@"; }
u16() { od -An -tu2 -j "$2" -N2 --endian=little "$1" | tr -d ' '; }  # u16 <file> <offset>
u32() { od -An -tu4 -j "$2" -N4 --endian=little "$1" | tr -d ' '; }
u8() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
hex() { od -An -v -tx1 | tr -d '\n'; }  # every byte as " xx", on one line

out=$(run _icon 2>&1)
check "_icon without a path: status" 2 "$?"
check "_icon without a path: output" "" "$out"

ico=$work/lanecaster.ico
out=$(run _icon "$ico" 2>&1)
check "_icon status" 0 "$?"
check "_icon output" "" "$out"
[[ -s $ico ]] || { echo "FAIL: no icon written" >&2; exit 1; }

check "header" "0 1 6" "$(u16 "$ico" 0) $(u16 "$ico" 2) $(u16 "$ico" 4)"
widths="" next=$((6 + 16 * 6))
hex <"$exe" >"$work/exe.hex"
for k in 0 1 2 3 4 5; do
  at=$((6 + 16 * k))
  widths+="$(u8 "$ico" "$at") "
  size=$(u32 "$ico" $((at + 8)))
  offset=$(u32 "$ico" $((at + 12)))
  check "image $k follows the previous one" "$next" "$offset"
  next=$((offset + size))
  png=$(tail -c +$((offset + 1)) "$ico" | head -c "$size" | hex)
  check "image $k is a PNG" " 89 50 4e 47 0d 0a 1a 0a" "${png:0:24}"
  # The program's icon resource holds each image's PNG bytes unchanged.
  if grep -qF -- "$png" "$work/exe.hex"; then
    echo "ok: image $k is in the program's resources"
  else
    echo "FAIL: image $k is not in the program's resources" >&2
    failed=1
  fi
done
check "widths" "16 20 24 32 40 48 " "$widths"
check "the last image ends the file" "$next" "$(stat -c %s "$ico")"

[[ $failed -eq 0 ]] && echo PASSED || echo FAILED
exit "$failed"
