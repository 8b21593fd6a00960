#!/usr/bin/env bash
# Draws the sample skin with ImageMagick and packs it into a ZVK archive:
#
#   MakeSkin.sh ZVK OUT
#
# ZVK is the built zvk.exe. OUT receives skin/ (the images) and
# SkinUpdater.zvk, which MakeSample.sh --skin stages as
# "InstallCD\Unpack\SkinUpdater.zvk". The backgrounds, whose pictures carry
# the product's name, lie under "enUS\"; everything else is a bare name,
# which every locale falls back to:
#  - main_backgnd.jpg, main_backgnd_patchnote.jpg (530 x 420, the progress
#    window without and with the notes view, whose frame is at (20, 52)
#    490 x 308) and pref_backgnd.jpg (450 x 300, the message list): JPEG of
#    gradients with a little seeded noise. A window draws its background
#    with the colour of the picture's top-left pixel as key, as it draws
#    every piece of it under its controls: that pixel's colour is found
#    nowhere else, and the noise keeps any one colour from filling a row,
#    where the key would leave a line undrawn;
#  - btn_ok_*, btn_cancel_*, btn_repair_* (normal, over, down, disabled;
#    111 x 33, one face colour a state): BMP data under the ".jpg" names,
#    since the picture reader goes by the data, so that the #FF00FF outside
#    the cut corners is exact, which is the buttons' key;
#  - progressbar.bmp (the fill) and progressbar_empty.bmp (the trough),
#    503 x 26, keyed by their top-left pixel (#FF00FF around the rounded
#    ends); the fill is drawn from x 12 to 491 of the bar, so both ends are
#    the trough's;
#  - btn_window_close_* and btn_window_minimum_* (normal, over, down): 21 x 19
#    BMP, placed 27 and 50 pixels left of the right edge, 4 below the top.
# The colours the looks are checked by go to OUT/SkinColours.txt, one
# "NAME RRGGBB" a line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 out=$2
win() { printf 'Z:%s' "${1//\//\\}"; }

skin=$out/skin
rm -rf "$skin"; mkdir -p "$skin/enUS"
font=DejaVu-Sans-Bold
# BMP3 without an alpha channel: the 24-bit form every picture reader takes.
bmp() { convert "${@:1:$#-1}" -alpha off -type TrueColor "BMP3:${*: -1}"; }
# The 17-point frame polygon cuts the top corners; the caption band is the
# top 27 rows, the caption's text white from (30, 5).
background() {
  local out=$1 w=$2 h=$3
  convert -size "${w}x${h}" gradient:'#4a2314-#170a06' \
    \( -size "${w}x27" gradient:'#2a0f08-#3a170b' \) -geometry +0+0 -composite \
    -fill '#c8641e' -draw "rectangle 0,27 $((w - 1)),28" \
    -seed 27 -attenuate 0.6 +noise Uniform \
    "${art[@]}" \
    -fill '#00ff00' -draw 'point 0,0' \
    -sampling-factor 1x1 -quality 100 "$out"
  # The key must be that one pixel, outside the frame's cut corner.
  local key
  key=$(convert "$out" -format '%[hex:p{0,0}]' info:)
  [ "$(convert "$out" -fill black +opaque "#$key" -fill white -opaque "#$key" -format '%[fx:round(mean*w*h)]' info:)" = 1 ] ||
    { echo "MakeSkin.sh: the key colour of $out repeats" >&2; return 1; }
}
art=(-fill '#9a4a1c' -font "$font" -pointsize 54 -gravity center -annotate +0-40 'EMBERHOLD'
  -fill '#6e3418' -pointsize 18 -annotate +0+20 'S A M P L E' -gravity northwest)
background "$skin/enUS/main_backgnd.jpg" 530 420
# The notes view's frame, a rim around the view.
art=(-fill none -stroke '#8a4a22' -draw 'rectangle 18,50 511,361')
background "$skin/enUS/main_backgnd_patchnote.jpg" 530 420
art=(-fill none -stroke '#8a4a22' -draw 'rectangle 18,50 431,221')
background "$skin/enUS/pref_backgnd.jpg" 450 300

# button NAME NORMAL OVER DOWN DISABLED: the four state images, each with
# the drawing in $label. The shapes are drawn without antialiasing, which
# would blend the key into their edges; the label with it, over the face.
# The OK images serve Install too: their label is a tick.
button() {
  local name=$1 state colour ink
  shift
  for state in normal over down disabled; do
    colour=$1; shift
    ink=white; [ "$state" = disabled ] && ink='#9a9a9a'
    bmp -size 111x33 xc:'#ff00ff' +antialias -fill "$colour" -stroke '#e0a060' \
      -draw 'polygon 0,5 5,0 105,0 110,5 110,27 105,32 5,32 0,27' -antialias -fill "$ink" -stroke "$ink" \
      "${label[@]}" "$skin/btn_${name}_$state.jpg"
    echo "btn_${name}_$state ${colour#\#}" >>"$out/SkinColours.txt"
  done
}
: >"$out/SkinColours.txt"
label=(-stroke none -draw 'polygon 43,17 47,13 52,18 63,7 67,11 52,26')
button ok '#2f6e2a' '#3f8e38' '#1f4e1c' '#4a4a4a'
label=(-stroke none -font "$font" -pointsize 14 -gravity center -annotate +0+0 Cancel)
button cancel '#7a2a1e' '#9a3a2a' '#5a1a12' '#4a4a4a'
label=(-stroke none -font "$font" -pointsize 14 -gravity center -annotate +0+0 Repair)
button repair '#2a4a7a' '#3a5e9a' '#1a3256' '#4a4a4a'

# The bar: a rounded trough, and the fill of the same shape.
bar() {
  local out=$1 face=$2
  bmp -size 503x26 xc:'#ff00ff' +antialias -fill '#20100a' -stroke '#a0602c' -draw 'roundrectangle 0,0 502,25 11,11' \
    -stroke none -fill "$face" -draw 'rectangle 4,4 498,21' "$out"
}
bar "$skin/progressbar_empty.bmp" '#2a140c'
bar "$skin/progressbar.bmp" '#f08a24'
echo "progressbar f08a24" >>"$out/SkinColours.txt"

# caption NAME GLYPH: the caption button's three states.
caption() {
  local name=$1 glyph=$2 state colour
  for state in normal:'#3a170b' over:'#7a3416' down:'#1a0804'; do
    colour=${state#*:}
    bmp -size 21x19 xc:"$colour" +antialias -fill none -stroke '#c8641e' -draw 'rectangle 0,0 20,18' \
      -stroke '#f0d0b0' -strokewidth 2 -draw "$glyph" "$skin/btn_window_${name}_${state%%:*}.bmp"
  done
}
caption close 'line 6,5 14,13 line 14,5 6,13'
caption minimum 'line 6,13 14,13'

rm -f "$out/SkinUpdater.zvk"
"$top/tools/wine-run" "$zvk" pack "$(win "$out/SkinUpdater.zvk")" "$(win "$skin")" >/dev/null
