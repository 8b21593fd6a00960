#!/usr/bin/env bash
# The installer's two looks, skinned and plain, shown by the real program
# and checked from outside (a display must be set):
#
#   SkinLooks.sh ZVK PROGRAM PROBE KEYS WINDOW-PROBE WORK [CAPTURES]
#
# PROGRAM is VardmoorUpdater.exe, PROBE the installer with the probe
# (VARDMOOR_PROBE_HOLD=STEP:N holds the Nth request of a step until a named
# event is set), WINDOW-PROBE the program that reads and presses the
# installer's windows. The sample skin (MakeSkin.sh) goes into WORK/skin;
# each program is packed twice with MakeSample.sh: with the skin staged
# ("skinned") and without, where the installer's own archive stands in for
# the skin and holds none of its images ("plain"). CAPTURES (WORK when not
# given) receives the PNGs, a "-plain" before the extension for the plain
# look: message-list.png, progress.png, progress-held.png.
#
# Each look installs with --conditions=ShowNotice, whose warning shows the
# list of warnings first (message-list): the caption "Emberhold Sample";
# then Install is pressed. The finished window at 100% (progress) reads
# "100% - Emberhold Sample" and the success, and its bar is filled to its
# end; OK is pressed with the window probe's click and the run must end
# with code 0. The probe's installer then runs held in its copy, at its last request but one
# (progress-held): its caption reads "P% - Emberhold Sample" and the bar's
# fill ends where P puts it; released, it finishes the same way.
# Every capture is the screen cropped to the window's rectangle, tesseract
# never reads "Static" there, and:
#  - skinned: the list is dialog 108 of 450 x 300, the progress window
#    dialog 107 of 530 x 420 whose 1022 is the "Static" the skinned bar is
#    drawn on; the fill (the skin's fill colour) ends at x = 25 + 479 P / 100
#    (within 3 px: the bar lies at x 13, its fill from 12 to 491 inside); no
#    pixel is the key colour #FF00FF; the cut top corners equal the screen
#    captured before the window showed, and the X window's shape leaves
#    them out; the button shows the skin's Install
#    (the list) or OK (finished) colour, or Cancel's while held;
#  - plain: the list is dialog 106, the progress window dialog 105 with 1022
#    a "msctls_progress32", whose fill (Wine's highlight) ends where P puts
#    it inside the control (within 3 px).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 probe=$3 keys=$4 windows=$5 work=$6 captures=${7:-$6}
win() { printf 'Z:%s' "${1//\//\\}"; }
# tesseract with one thread: its thread team spins for seconds against a busy machine
export OMP_THREAD_LIMIT=1
failures=0
fail() { echo "   FAILED: $*"; failures=$((failures + 1)); }
class="(Vardmoor Entertainment) Emberhold Sample Installer"
held='Local\Vardmoor Probe Held'
release='Local\Vardmoor Probe Release'
look() { "$top/tools/wine-run" "$windows" "$@" 2>&1 | tr -d '\r'; }
captures() { python3 "$here/Captures.py" "$@"; }

# What a run writes outside the destination.
key='HKCU\Software\Vardmoor Entertainment\Emberhold Sample'
entry='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Emberhold Sample'
forget() {
  "$top/tools/wine-run" reg delete "$key" /f >/dev/null 2>&1
  "$top/tools/wine-run" reg delete "$entry" /f >/dev/null 2>&1
  true
}

# What only the checks read, removed at the end.
scratch=$work/scratch
rm -rf "$work"; mkdir -p "$scratch" "$captures"
bash "$here/MakeSkin.sh" "$zvk" "$work/skin" || { echo "FAILED: the skin"; exit 1; }
colour() { sed -n "s/^$1 //p" "$work/skin/SkinColours.txt"; }
for look in skinned plain; do
  skin=(); [ "$look" = skinned ] && skin=(--skin "$work/skin/SkinUpdater.zvk")
  bash "$here/MakeSample.sh" "${skin[@]}" "$zvk" "$program" "$keys" "$work/$look" >/dev/null &&
    bash "$here/MakeSample.sh" "${skin[@]}" "$zvk" "$probe" "$keys" "$work/$look-probe" >/dev/null ||
    { echo "FAILED: the $look installers"; exit 1; }
done
forget
trap 'forget; rm -rf "$scratch"' EXIT

# The window of dialog ID (waiting MS at most): its listing in $facts, its
# rectangle in $x $y $w $h.
dialog() {
  facts=$(look dialog "$class" "$1" "$2") || { fail "no dialog $1: $facts"; return 1; }
  read -r _ x y w h <<<"$(head -1 <<<"$facts")"
}
# shot PNG: the screen cropped to the window's rectangle, once two
# captures in a row are the same (the window has drawn what it shows).
shot() {
  local previous=$scratch/previous.png
  rm -f "$previous"
  for _ in $(seq 1 40); do
    xwd -root -silent | convert xwd:- -crop "${w}x${h}+${x}+${y}" +repage "$1" 2>/dev/null
    [ -f "$previous" ] && [ "$(compare -metric AE "$1" "$previous" null: 2>&1)" = 0 ] && return 0
    cp "$1" "$previous"
    sleep 0.2
  done
  fail "$(basename "$1"): the window never stopped changing"
}
# read_words PNG: what tesseract reads in the caption strip (read apart:
# beside the rest, tesseract may take it for noise; as it is and as dark
# letters on white) and in the whole window, in $caption and $words.
read_words() {
  caption=$({ convert "$1" -crop x30+0+0 +repage -resize 400% png:- | tesseract - - 2>/dev/null
    convert "$1" -crop x30+0+0 +repage -resize 400% -colorspace Gray -threshold 70% -negate png:- |
      tesseract - - 2>/dev/null; } | tr -s ' \n' ' ')
  words=$(convert "$1" -resize 400% png:- | tesseract - - 2>/dev/null | tr -s ' \n' ' ')
}
# control ID FIELD: a field of the control's line in $facts (2 class,
# 3 visibility, 6 to 9 its rectangle in the window).
control() { awk -v id="$1" -v f="$2" '$1 == id { print $f; exit }' <<<"$facts"; }
# root_before: the screen where the windows will show, before they do.
# (Where a shaped window leaves the screen uncovered, Wine paints its
# desktop there, black as the display's own screen: a screen of another
# look would not show through.)
root_before() { xwd -root -silent | convert xwd:- "$scratch/root.png"; }
# x_window: the visible X window of the window's rectangle.
x_window() {
  local candidate
  for candidate in $(xdotool search --onlyvisible --name 'Emberhold Sample$' 2>/dev/null); do
    [ "$(xdotool getwindowgeometry --shell "$candidate" | grep -E '^(X|Y|WIDTH|HEIGHT)=' | cut -d= -f2 | tr '\n' ' ')" = \
      "$x $y $w $h " ] && echo "$candidate"
  done | tail -1
}

# check_window PNG LOOK WANTED: the checks every capture of a look meets.
check_window() {
  local png=$1 look=$2 wanted=$3 name
  name=$(basename "$png")
  read_words "$png"
  echo "   $name (${w}x${h} at $x,$y): caption \"$caption\"; words: $words"
  # (Letters' case aside: tesseract reads a small capital S either way.)
  case "${caption,,}" in *"${wanted,,}"*) ;; *) fail "$name: the caption does not read \"$wanted\"" ;; esac
  case "$caption $words" in *Static*) fail "$name: a label reads \"Static\"" ;; esac
  [ "$look" = skinned ] || return 0
  [ "$(captures count "$png" ff00ff)" = 0 ] || fail "$name: pixels of the key colour #FF00FF"
  convert "$scratch/root.png" -crop "${w}x${h}+${x}+${y}" +repage "$scratch/root-crop.png"
  [ "$(captures corners "$png" "$scratch/root-crop.png")" = 0 ] || fail "$name: the cut corners differ from the screen before"
  local xid; xid=$(x_window)
  [ -n "$xid" ] && [ "$(captures shape "$xid")" = 0 ] || fail "$name: the X window's shape does not cut its corners"
}
# check_button PNG COLOUR...: the button 1004 shows one of these faces
# (a pixel of its face, left of its text).
check_button() {
  local png=$1 face; shift
  face=$(captures pixel "$png" $(($(control 1004 6) + 10)) $(($(control 1004 7) + 16)))
  case " $* " in *" $face "*) ;; *) fail "$(basename "$png"): the button's face is $face, not one of $*" ;; esac
}
# check_fill PNG LOOK: the bar's fill ends where the caption's percentage
# puts it.
check_fill() {
  local png=$1 look=$2 percent x0 x1 y0 y1 start end
  percent=$(grep -ioE '[0-9]+% - Emberhold' <<<"$caption" | head -1 | cut -d% -f1)
  [ -n "$percent" ] || { fail "$(basename "$png"): no percentage in the caption"; return; }
  if [ "$look" = skinned ]; then
    read -r x0 x1 y0 y1 < <(captures band "$png" "$(colour progressbar)")
    start=25 end=$((25 + 479 * percent / 100))
  else
    read -r x0 x1 y0 y1 < <(captures band "$png" 3096FA)
    local bx bw; bx=$(control 1022 6) bw=$(control 1022 8)
    start=$((bx + 1)) end=$((bx + 1 + (bw - 2) * percent / 100))
  fi
  echo "   the bar at $percent%: fill x $x0 to $x1, y $y0 to $y1 (wanted $start to $end)"
  if [ "$percent" = 0 ]; then
    [ "$x1" = 0 ] || fail "$(basename "$png"): a fill at 0%"
  elif [ $((x0 - start)) -gt 3 ] || [ $((start - x0)) -gt 3 ] || [ $((x1 - end)) -gt 3 ] || [ $((end - x1)) -gt 3 ] ||
    [ $((y1 - y0)) -lt 8 ]; then
    fail "$(basename "$png"): the fill does not end where $percent% puts it"
  fi
}
# check_listing LOOK: the progress window's controls as the probe reads them.
check_listing() {
  echo "   the probe's listing: ${w}x${h}, 1022 a $(control 1022 2) $(control 1022 3)"
  if [ "$1" = skinned ]; then
    [ "$w $h" = "530 420" ] || fail "the progress window is ${w}x${h}, not 530x420"
    [ "$(control 1022 2) $(control 1022 3)" = "Static visible" ] || fail "1022 is not a visible \"Static\""
  else
    [ "$(control 1022 2) $(control 1022 3)" = "msctls_progress32 visible" ] || fail "1022 is not a visible bar"
  fi
}
# ended PID NAME: the run's end (bounded), with code 0.
ended() {
  local pid=$1 name=$2 code=0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then fail "$name: the installer did not end"; kill "$pid" 2>/dev/null; fi
  wait "$pid" || code=$?
  [ "$code" = 0 ] || fail "$name: exit code $code ($(tr -d '\r' <"$work/$name.txt" | tail -3 | tr '\n' ' '))"
}
# list LOOK [PNG]: the list of warnings (captured and checked when PNG is
# given), then Install.
list() {
  local look=$1 png=${2:-} id=106
  [ "$look" = skinned ] && id=108
  dialog "$id" 60000 || return 1
  if [ -n "$png" ]; then
    xdotool mousemove 0 0
    shot "$png"
    check_window "$png" "$look" "Emberhold Sample"
    if [ "$look" = skinned ]; then
      [ "$w $h" = "450 300" ] || fail "the list is ${w}x${h}, not 450x300"
      check_button "$png" "$(colour btn_ok_normal)"
    fi
  fi
  look press "$class" "$id" 1004 >/dev/null || fail "Install in the list"
}
# finished LOOK PNG: the finished window, captured and checked; OK by the
# window probe's click.
finished() {
  local look=$1 png=$2 id=105
  [ "$look" = skinned ] && id=107
  for _ in $(seq 1 600); do
    [ -n "$(xdotool search --name '^100% - ' 2>/dev/null | head -1)" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  dialog "$id" 10000 || return 1
  # The pointer away from the button, which would show its hover image.
  xdotool mousemove 0 0
  shot "$png"
  check_window "$png" "$look" "100% - Emberhold Sample"
  case "$words" in *successfully*) ;; *) fail "$(basename "$png"): no success text" ;; esac
  check_fill "$png" "$look"
  check_listing "$look"
  [ "$look" = skinned ] && check_button "$png" "$(colour btn_ok_normal)"
  look click "$class" >/dev/null || fail "$(basename "$png"): OK by the click"
}

# requests LOOK: the copy's requests in that look's probe installer (each
# look's archive is its own, so is its count), run as the held run below
# runs. Its progress moves as each file is done: the held run stops at the
# last request but one, past the first file (about two thirds).
requests() {
  VARDMOOR_PROBE=1 "$top/tools/wine-run" "$work/$1-probe/EmberholdSetup.exe" --conditions=ShowNotice \
    --destination="$(win "$scratch/count-$1")" --errors="$(win "$scratch/count-$1.log")" 2>&1 | tr -d '\r' |
    sed -n 's/^probe: step Execute: \([0-9]*\) requests.*/\1/p' | head -1
}

for look in skinned plain; do
  suffix=; [ "$look" = plain ] && suffix=-plain
  echo "== the $look look"
  dest=$work/dest-$look
  root_before
  "$top/tools/wine-run" "$work/$look/EmberholdSetup.exe" --destination="$(win "$dest")" --conditions=ShowNotice \
    >"$work/$look.txt" 2>&1 &
  pid=$!
  list "$look" "$captures/message-list$suffix.png" && finished "$look" "$captures/progress$suffix.png"
  ended "$pid" "$look"
  diff -r "$work/$look/stage/Data" "$dest/Data" >/dev/null 2>&1 || fail "$look: Data differs from the archive's payload"

  execute=$(requests "$look")
  [ "${execute:-0}" -gt 2 ] || { fail "$look: the copy made ${execute:-no} requests"; continue; }
  hold=$((execute - 1))
  echo "== the $look look, held in the copy (Execute:$hold of $execute)"
  rm -rf "$dest"
  root_before
  VARDMOOR_PROBE=1 VARDMOOR_PROBE_HOLD=Execute:$hold "$top/tools/wine-run" "$work/$look-probe/EmberholdSetup.exe" \
    --destination="$(win "$dest")" --conditions=ShowNotice >"$work/$look-held.txt" 2>&1 &
  pid=$!
  if list "$look" && look wait-event "$held" 60000 >/dev/null; then
    id=105; [ "$look" = skinned ] && id=107
    if dialog "$id" 10000; then
      xdotool mousemove 0 0
      png=$captures/progress-held$suffix.png
      shot "$png"
      check_window "$png" "$look" "% - Emberhold Sample"
      check_fill "$png" "$look"
      check_listing "$look"
      [ "$look" = skinned ] && check_button "$png" "$(colour btn_cancel_normal)" "$(colour btn_cancel_disabled)"
    fi
    look set-event "$release" >/dev/null
    finished "$look" "$scratch/progress-released$suffix.png"
  else
    fail "$look: never held at Execute:$hold"
    look set-event "$release" >/dev/null
  fi
  ended "$pid" "$look-held"
done

[ "$failures" = 0 ] && echo "the looks: ok" || { echo "the looks: $failures failures"; exit 1; }
