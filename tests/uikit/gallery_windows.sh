#!/usr/bin/env bash
# The Windows gallery under Wine: headless it writes a PNG; in a real Win32 window (on a virtual X
# display, which Wine needs to show windows) it draws its frames and closes cleanly.
# Usage: gallery_windows.sh <uikit-gallery.exe>
set -euo pipefail
gallery=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

wine "$gallery" --png "$tmp/g.png" --width 640 --height 480 --scale 1
python3 - "$tmp/g.png" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
assert struct.unpack('>II', data[16:24]) == (640, 480)
PY

if ! command -v xvfb-run >/dev/null; then
  echo "skip: xvfb-run is not installed (scripts/setup.sh installs it)"
  exit 77
fi
# A desktop of its own: the test runner's persistent Wine server may already hold a default desktop
# started without a display, on which no window can be made.
out=$(xvfb-run -a -s "-screen 0 1280x800x24" timeout 120 wine explorer /desktop=uikit-gallery,1280x800 "$gallery" \
  --frames 20 | tr -d '\r')
echo "$out"
grep -q "window closed after 20 frames" <<<"$out"
