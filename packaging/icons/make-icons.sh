#!/usr/bin/env bash
# Writes the hicolor PNG icons from res/korvane.ico (ImageMagick). The PNGs are
# committed; run this again only when the icon changes, and trace the change
# into korvane.svg by hand. 16, 32 and 64 are the icon's own frames; 128 and
# 256 repeat each pixel (the icon is drawn on a pixel grid); 48 is scaled down.
set -euo pipefail
cd "$(dirname "$0")"
ico=../../res/korvane.ico
name=org.korvane.Korvane
png() {  # SIZE FRAME [OPTIONS...]: no time chunks, so the files stay the same on every run
    local size=$1 frame=$2
    shift 2
    mkdir -p "hicolor/${size}x${size}/apps"
    convert "$ico[$frame]" "$@" -strip -define png:exclude-chunks=date,time \
        "png32:hicolor/${size}x${size}/apps/$name.png"
}
png 16 2
png 32 1
png 48 0 -filter Box -resize 48x48
png 64 0
png 128 0 -scale 128x128
png 256 0 -scale 256x256
