#!/usr/bin/env bash
# page-shots writes the window's pages (both themes, narrow, routing off, no programs, the rule
# editor, the settings, the usage page per period) as PNG files of their size in pixels
# at the asked scale, gives the same pictures on a second run (a fixed seed and clock), and refuses
# a bad scale. Usage: page_shots.sh <page-shots or page-shots.exe>
set -euo pipefail
shots=$1
# --one-scale: scale 1 only (the sanitizer build, where a frame costs many times more; the Windows
# build under Wine checks scale 2 as well).
scales=(1 2)
[[ ${2:-} == --one-scale ]] && scales=(1)
run=("$shots")
[[ $shots == *.exe ]] && run=(wine "$shots")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"${run[@]}" --out "$tmp/x1"
if [[ ${#scales[@]} == 2 ]]; then "${run[@]}" --out "$tmp/x2" --scale 2; fi
python3 - "$tmp" "${scales[@]}" <<'PY'
import struct, sys
pages = {"main-dark": (1120, 690), "main-light": (1120, 690), "main-narrow": (860, 690), "main-off": (1120, 690),
         "main-empty": (1120, 690), "editor-new-dark": (1120, 690), "editor-new-light": (1120, 690),
         "editor-dark": (1120, 1780), "editor-light": (1120, 1780), "settings-dark": (1120, 900),
         "settings-light": (1120, 900)}
for period in ("today", "7d", "30d", "month", "all"):
    for theme in ("dark", "light"):
        pages[f"usage-{period}-{theme}"] = (1120, 690)
scales = [int(x) for x in sys.argv[2:]]
for scale in scales:
    for page, (width, height) in pages.items():
        data = open(f"{sys.argv[1]}/x{scale}/{page}.png", "rb").read()
        assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{page} is not a PNG"
        size = struct.unpack(">II", data[16:24])
        assert size == (width * scale, height * scale), (page, scale, size)
print(f"ok: the {len(pages)} pictures at scale {' and '.join(map(str, scales))}")
PY
"${run[@]}" --out "$tmp/again"
for page in main-dark main-light main-narrow main-off main-empty editor-new-dark editor-dark settings-light usage-30d-dark; do
  cmp "$tmp/x1/$page.png" "$tmp/again/$page.png" || { echo "$page.png differs from one run to the next"; exit 1; }
done
echo "ok: a second run gives the same pictures"
if "${run[@]}" --out "$tmp/x3" --scale 9 >/dev/null 2>"$tmp/err"; then echo "a bad scale was accepted"; exit 1; fi
grep -q -- '--scale: "9" is not a number from 0.5 to 4' "$tmp/err"
