#!/bin/bash
# The skin images of the user-interface tests, drawn with ImageMagick into
# skin/ under the first argument. The tests pack them into a skin archive
# (under "enUS\" and bare names) themselves. Colours are #RRGGBB; the
# windows' tests find regions by them. The picture loader reads the format
# from the data, so every image whose key colour must be exact is BMP data,
# whatever its name says; the backgrounds are real JPEGs (colours within a few
# steps).
#
#   main_backgnd.jpg            530x420 JPEG: body #305080, caption band
#                               (y < 27) #182848, corner block (0,0)-(7,7) #000000
#   main_backgnd_patchnote.jpg  the same with the notes area (20,52) 490x308 #D8C8A0
#   pref_backgnd.jpg            450x300 JPEG: body #406830, caption band #203818,
#                               corner block #000000
#   btn_<set>_<state>.jpg       111x33 BMP data, one colour per state, the
#                               corners outside the cut-5 octagon exactly #FF00FF:
#       cancel  normal #C03030  over #F07070  down #701010  disabled #A08888
#       ok      normal #30C030  over #80F080  down #106010  disabled #88A088
#       repair  normal #3040D0  over #8090F8  down #101870  disabled #8888B0
#   progressbar.bmp             503x26 full bar #F0C000, 2x2 corner blocks #00FF00
#   progressbar_empty.bmp       503x26 empty bar #484848, 2x2 corner blocks #00FF00
#                               (both keyed by their top-left pixel)
#   btn_window_close_<state>.bmp     19x19 normal #B02020 over #FF6060 down #600808
#   btn_window_minimum_<state>.bmp   19x19 normal #2020B0 over #6060FF down #080860
#                               (state normal, over, down; (0,0)-(1,1) #FF00FF)
#   key_bands.jpg               30x10 BMP data: x 0-9 #FF0000, 10-19 #00FF00, 20-29 #0000FF
#   key_yellow.jpg              the same with x 10-19 #FFFF00 (COLORREF 0xFFFF)
#   one_pixel.bmp               1x1 #123456
#   progressive.jpg             530x420 progressive JPEG, a gradient #305080 to #D8C8A0
#                               with a #182848 band (ImageMagick: its ten scans)
#   restarts.jpg                the same drawing as a sequential JPEG with a restart
#                               marker after every block (cjpeg)
#   oversized.jpg               1600x1200 JPEG #305080, larger than the test
#                               display (tools/display)
#   png_data.jpg                16x16 #2060A0 as PNG data
#   alpha32.bmp                 100x50 #305080 at 32 bits with alpha (a
#                               version-5 header and bit fields)
#   rle8.bmp                    64x32 of 16 colours, run-length coded
#   corrupt.jpg                 a JPEG start followed by noise that decodes to nothing
#   empty.jpg                   no bytes
set -euo pipefail
out=$1/skin
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# 24-bit BMP without an alpha channel or colour profile: what the picture
# loader reads plainly, pixel for pixel.
bmp() {  # name convert-arguments...
  local name=$1
  shift
  convert "$@" -type TrueColor -compress none "bmp3:$name"
}

background() {  # name width height body band [notes-area colour]
  local draw=(-fill "$5" -draw "rectangle 0,0 $(($2 - 1)),26" -fill '#000000' -draw 'rectangle 0,0 7,7')
  [ -n "${6:-}" ] && draw+=(-fill "$6" -draw 'rectangle 20,52 509,359')
  convert -size "$2x$3" "xc:$4" "${draw[@]}" -quality 95 -sampling-factor 1x1 "jpeg:$1"
}
background main_backgnd.jpg 530 420 '#305080' '#182848'
background main_backgnd_patchnote.jpg 530 420 '#305080' '#182848' '#D8C8A0'
background pref_backgnd.jpg 450 300 '#406830' '#203818'

# The octagon with cut 5 over 111x33 keeps (0,5),(5,0),(106,0),(111,5),
# (111,27),(106,32),(5,32),(0,27): what lies outside is the key colour.
button() {  # name colour
  bmp "$1" -size 111x33 "xc:$2" +antialias -fill '#FF00FF' \
    -draw 'polygon 0,0 4,0 0,4' -draw 'polygon 106,0 110,0 110,4' \
    -draw 'polygon 0,28 0,32 4,32' -draw 'polygon 110,28 110,32 106,32'
}
states=(normal over down disabled)
buttons() {  # set colours...
  local set=$1 i=0
  shift
  for colour in "$@"; do button "btn_${set}_${states[$i]}.jpg" "$colour"; i=$((i + 1)); done
}
buttons cancel '#C03030' '#F07070' '#701010' '#A08888'
buttons ok '#30C030' '#80F080' '#106010' '#88A088'
buttons repair '#3040D0' '#8090F8' '#101870' '#8888B0'

bar() {  # name colour
  bmp "$1" -size 503x26 "xc:$2" -fill '#00FF00' -draw 'rectangle 0,0 1,1' -draw 'rectangle 501,0 502,1' \
    -draw 'rectangle 0,24 1,25' -draw 'rectangle 501,24 502,25'
}
bar progressbar.bmp '#F0C000'
bar progressbar_empty.bmp '#484848'

caption() {  # which normal over down
  local which=$1 i=0
  shift
  for colour in "$@"; do
    bmp "btn_window_${which}_${states[$i]}.bmp" -size 19x19 "xc:$colour" -fill '#FF00FF' -draw 'rectangle 0,0 1,1'
    i=$((i + 1))
  done
}
caption close '#B02020' '#FF6060' '#600808'
caption minimum '#2020B0' '#6060FF' '#080860'

bands() {  # name middle-colour
  bmp "$1" -size 30x10 xc:'#0000FF' -fill '#FF0000' -draw 'rectangle 0,0 9,9' -fill "$2" -draw 'rectangle 10,0 19,9'
}
bands key_bands.jpg '#00FF00'
bands key_yellow.jpg '#FFFF00'

bmp one_pixel.bmp -size 1x1 xc:'#123456'
drawing=(-size 530x420 gradient:'#305080-#D8C8A0' -fill '#182848' -draw 'rectangle 0,0 529,26')
convert "${drawing[@]}" -quality 90 -interlace JPEG jpeg:progressive.jpg
convert "${drawing[@]}" ppm:- | cjpeg -quality 90 -restart 1B >restarts.jpg
convert -size 1600x1200 xc:'#305080' -quality 95 jpeg:oversized.jpg
convert -size 16x16 xc:'#2060A0' png:png_data.jpg
convert -size 100x50 xc:'#305080' -alpha on -define bmp:format=bmp4 bmp:alpha32.bmp
convert -size 64x32 gradient:'#FF0000-#0000FF' -colors 16 -type Palette -compress RLE bmp3:rle8.bmp
# The start of a JPEG (SOI, an APP0 marker) and then bytes no decoder takes.
{ printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00'; head -c 400 /dev/zero | tr '\0' '\145'; } >corrupt.jpg
: >empty.jpg

# The drawing is what the tests assume: sizes and the exact key pixels.
check() {  # file expected-identify
  local got
  got=$(identify -format '%m %w %h' "$1")
  [ "$got" = "$2" ] || { echo "TestData.sh: $1 is '$got', not '$2'" >&2; exit 1; }
}
pixel() {  # file x y expected
  local got
  got=$(convert "$1" -format "%[hex:u.p{$2,$3}]" info:)
  [ "${got:0:6}" = "$4" ] || { echo "TestData.sh: $1 at ($2,$3) is $got, not $4" >&2; exit 1; }
}
check main_backgnd.jpg 'JPEG 530 420'
check main_backgnd_patchnote.jpg 'JPEG 530 420'
check pref_backgnd.jpg 'JPEG 450 300'
check btn_ok_normal.jpg 'BMP3 111 33'
check progressbar.bmp 'BMP3 503 26'
check btn_window_close_normal.bmp 'BMP3 19 19'
check png_data.jpg 'PNG 16 16'
check oversized.jpg 'JPEG 1600 1200'
check progressive.jpg 'JPEG 530 420'
check restarts.jpg 'JPEG 530 420'
[ "$(identify -format '%[interlace]' progressive.jpg)" = JPEG ] || { echo "TestData.sh: progressive.jpg is not progressive" >&2; exit 1; }
python3 -c 'import sys; sys.exit(open("restarts.jpg", "rb").read().count(b"\xff\xd7") < 10)' ||
  { echo "TestData.sh: restarts.jpg has no restart markers" >&2; exit 1; }
check alpha32.bmp 'BMP 100 50'
check rle8.bmp 'BMP3 64 32'
[ "$(od -An -tu2 -j28 -N2 alpha32.bmp | tr -d ' ')" = 32 ] || { echo "TestData.sh: alpha32.bmp is not 32-bit" >&2; exit 1; }
[ "$(od -An -tu4 -j30 -N4 rle8.bmp | tr -d ' ')" = 1 ] || { echo "TestData.sh: rle8.bmp is not run-length coded" >&2; exit 1; }
pixel btn_cancel_normal.jpg 0 0 FF00FF
pixel btn_cancel_normal.jpg 4 0 FF00FF
pixel btn_cancel_normal.jpg 5 0 C03030
pixel btn_cancel_normal.jpg 110 32 FF00FF
pixel btn_cancel_normal.jpg 55 16 C03030
pixel progressbar.bmp 0 0 00FF00
pixel progressbar.bmp 2 2 F0C000
pixel key_yellow.jpg 15 5 FFFF00
