#!/usr/bin/env bash
# The gallery in a real X11 window on a virtual display: it opens, draws its frames and closes
# cleanly; and headless it writes a PNG of the asked size.
# Usage: gallery_linux.sh <uikit-gallery>
set -euo pipefail
gallery=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$gallery" --png "$tmp/g.png" --width 800 --height 600 --scale 2 --theme Light
python3 - "$tmp/g.png" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
w, h = struct.unpack('>II', data[16:24])
assert (w, h) == (1600, 1200), (w, h)
PY
if "$gallery" --scale 9 >/dev/null 2>"$tmp/err"; then echo "a bad scale was accepted"; exit 1; fi
grep -q -- '--scale: "9" is not a number from 0.5 to 4' "$tmp/err"

if ! command -v xvfb-run >/dev/null; then
  echo "skip: xvfb-run is not installed (scripts/setup.sh installs it)"
  exit 77
fi
out=$(xvfb-run -a -s "-screen 0 1280x800x24" timeout 60 "$gallery" --frames 30)
echo "$out"
grep -q "window closed after 30 frames" <<<"$out"
