#!/usr/bin/env bash
# Renders the application icons from icon.svg. The outputs are committed, so the
# build never needs these tools; run this again after changing the picture.
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --format png --output "$2" icon.svg; }

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png

for size in 16 32 48 128 256 512; do render "$size" "$tmp/$size.png"; done
png2icns icon.icns "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" icon.ico
