#!/usr/bin/env bash
# Draws the page's own still background and splash cat with ImageMagick.
# Run by hand when the artwork changes; the outputs in public/ are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
IM=/usr/bin/convert
out=public
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Background: a dark sky, a faint nebula, stars, and the ring mark with the product word.
$IM -size 1920x1080 radial-gradient:'#15202b'-'#07080a' "$tmp/sky.png"
$IM -size 1920x1080 xc: -seed 7 +noise Random -channel G -separate +channel \
    -blur 0x90 -auto-level -level 55%,100% \
    \( -size 1920x1080 xc:'#0c3a28' \) -compose Multiply -composite "$tmp/nebula.png"
$IM -size 1920x1080 xc:black -seed 11 +noise Random -channel R -separate +channel \
    -threshold 99.7% -morphology Dilate Disk:0.6 -blur 0x0.7 "$tmp/stars.png"
# The ring mark, open to the right: a full ring with a wedge blacked out (screened on, black adds nothing).
$IM -size 1920x1080 xc:black -fill none -stroke '#36db85' -strokewidth 26 \
    -draw "circle 1350,470 1520,470" \
    -stroke none -fill black -draw "polygon 1350,470 1560,294 1560,646" "$tmp/ring.png"
$IM "$tmp/sky.png" "$tmp/nebula.png" -compose Screen -composite \
    "$tmp/stars.png" -compose Screen -composite \
    "$tmp/ring.png" -compose Screen -composite \
    -stroke none -fill '#e8eaed' -font DejaVu-Sans-Bold -pointsize 64 -kerning 14 \
    -gravity NorthWest -annotate +1140+690 'KELVANE' \
    -fill '#8a93a0' -font DejaVu-Sans -pointsize 26 -kerning 10 \
    -annotate +1190+780 'COMMUNITY' \
    -alpha off -depth 8 -type TrueColor "PNG24:$out/background.png"

# Splash cat: 215 x 220, five frames of 90 ms, looping for ever; the tail swings.
frames=()
for i in 0 1 2 3 4; do
  tail=$(( (i < 3 ? i : 4 - i) * 14 ))
  $IM -size 215x220 xc:none \
    -fill '#34d07f' -stroke none \
    -draw "ellipse 100,150 58,52 0,360" \
    -draw "circle 100,78 100,124" \
    -draw "polygon 62,52 70,8 96,38" \
    -draw "polygon 138,52 130,8 104,38" \
    -fill none -stroke '#34d07f' -strokewidth 14 \
    -draw "bezier 150,185 195,$((180 - tail)) 200,$((120 - tail)) $((180 + tail / 2)),$((80 - tail / 2))" \
    -stroke none -fill '#0d0f12' \
    -draw "ellipse 84,76 7,$(( i == 2 ? 1 : 9 )) 0,360" \
    -draw "ellipse 116,76 7,$(( i == 2 ? 1 : 9 )) 0,360" \
    -draw "polygon 94,96 106,96 100,103" \
    "$tmp/cat$i.png"
  frames+=("$tmp/cat$i.png")
done
$IM -dispose Background -delay 9 "${frames[@]}" -loop 0 -layers Optimize "$out/felvorin-cat.gif"
