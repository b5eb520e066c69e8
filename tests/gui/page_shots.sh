#!/usr/bin/env bash
# page-shots writes the window's pages (both themes, narrow, routing off, no programs) as PNG files
# of the window's size in pixels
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
pages = {"main-dark": 1120, "main-light": 1120, "main-narrow": 860, "main-off": 1120, "main-empty": 1120}
for scale in (1, 2):
    for page, width in pages.items():
        data = open(f"{sys.argv[1]}/x{scale}/{page}.png", "rb").read()
        assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{page} is not a PNG"
        size = struct.unpack(">II", data[16:24])
        assert size == (width * scale, 690 * scale), (page, scale, size)
print("ok: the five pictures at scale 1 and 2")
PY
"${run[@]}" --out "$tmp/again"
for page in main-dark main-light main-narrow main-off main-empty; do
  cmp "$tmp/x1/$page.png" "$tmp/again/$page.png" || { echo "$page.png differs from one run to the next"; exit 1; }
done
echo "ok: a second run gives the same pictures"
if "${run[@]}" --out "$tmp/x3" --scale 9 >/dev/null 2>"$tmp/err"; then echo "a bad scale was accepted"; exit 1; fi
grep -q -- '--scale: "9" is not a number from 0.5 to 4' "$tmp/err"
