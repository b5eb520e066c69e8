#!/usr/bin/env bash
# page-shots writes the window's pages in both themes as PNG files of the window's size in pixels
# at the asked scale, gives the same pictures on a second run (a fixed seed and clock), and refuses
# a bad scale. Usage: page_shots.sh <page-shots or page-shots.exe>
set -euo pipefail
shots=$1
run=("$shots")
[[ $shots == *.exe ]] && run=(wine "$shots")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"${run[@]}" --out "$tmp/x1"
"${run[@]}" --out "$tmp/x2" --scale 2
python3 - "$tmp" <<'PY'
import struct, sys
for scale in (1, 2):
    for page in ("main-dark", "main-light"):
        data = open(f"{sys.argv[1]}/x{scale}/{page}.png", "rb").read()
        assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{page} is not a PNG"
        size = struct.unpack(">II", data[16:24])
        assert size == (1120 * scale, 690 * scale), (page, scale, size)
print("ok: main-dark.png and main-light.png at scale 1 and 2")
PY
"${run[@]}" --out "$tmp/again"
for page in main-dark main-light; do
  cmp "$tmp/x1/$page.png" "$tmp/again/$page.png" || { echo "$page.png differs from one run to the next"; exit 1; }
done
echo "ok: a second run gives the same pictures"
if "${run[@]}" --out "$tmp/x3" --scale 9 >/dev/null 2>"$tmp/err"; then echo "a bad scale was accepted"; exit 1; fi
grep -q -- '--scale: "9" is not a number from 0.5 to 4' "$tmp/err"
