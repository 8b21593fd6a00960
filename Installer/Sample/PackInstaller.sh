#!/usr/bin/env bash
# Makes an installer as the maker ships one: a staged folder packed into a
# ZVK archive, signed with the strong key, and appended to the program.
#
#   PackInstaller.sh [--game=GAME] [--smallest-game] ZVK PROGRAM KEYS STAGE ARCHIVE INSTALLER [TEXT]
#
# ZVK and PROGRAM are the built zvk.exe and VardmoorUpdater.exe, KEYS the
# build tree's signing-keys folder. The installer is the program without its
# debug information (the build keeps it, and the archive scan reads every
# 512 bytes of what lies before the archive), padded with zeros to a multiple
# of 512 bytes, then the archive. TEXT is hashed after the archive in its
# signature, "ARCHIVE" unless given: every start-up writes a game patch
# script that checks the installer's own archive with the build's key and
# that text, so an installer signed so runs the patch its archive carries
# when no script lies beside it. "$(PublicKey)" in the stage's install
# script becomes that key and text ("MODULUS/EXPONENT/TEXT", as the
# generated script's PublicKey), so that a product's own script checks its
# archive the same way. (An empty TEXT signs for scripts that check with the
# built-in key alone, signature="", and never run without them.)
#
# What is packed is a copy of STAGE, which stays byte for byte as it was:
# the key goes into the copy's script, and so does the smallest game's patch.
# Relative paths are taken from the current folder. What was packed, and
# from what, is printed.
#
# Every start-up patches an installed game. A stage whose installer runs a
# script of its own, a product's, takes --smallest-game: its archive gets the
# smallest game's patch (MakeGame.sh --patch), the installer's folder the
# game itself (MakeGame.sh, its Emh.exe the build tree's stamped 2.0.1.500
# program in the "stamped" folder beside KEYS), and the stage's install
# script, key and all, lies beside the installer, where it wins over the
# script the generator writes. A stage that holds a game patch's command
# file or lists of its own is refused with it, and a stage that holds none
# without it (exit code 1): nothing replaces a maker's patch, and no
# installer is made that cannot start.
#
# A stage with a patch of its own is checked once packed, as the installer
# will read it (vardmoor-check-patch, built beside KEYS): what would fail a
# user's run, or quietly patch less, ends the packing with exit code 1 and
# its errors, each naming the list, the line and what to fix: ARCHIVE is
# removed and INSTALLER not written. Warnings are printed and the packing
# goes on. GAME, the folder of the game the patch is made for, lets the check
# read the stage against that game: its data level, locales and versions,
# its loose files, and each patch tried on the file it patches.
#
# A STAGE of "-" takes ARCHIVE as packed already: it is signed anew (an
# earlier signature dropped) and appended, and nothing is put beside.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
game= smallest=0
while :; do
  case ${1-} in
  --game=*) game=${1#--game=}; shift ;;
  --smallest-game) smallest=1; shift ;;
  *) break ;;
  esac
done
zvk=$1 program=$2 keys=$3 stage=$4 archive=$5 installer=$6 text=${7-ARCHIVE}
win() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
say() { echo "PackInstaller.sh: $*"; }
refuse() { echo "PackInstaller.sh: $*" >&2; exit 1; }

patch_files=(patch.cmd patch.lst revert.lst hdfiles.lst delete.lst)
if [ "$stage" != - ]; then
  [ -d "$stage" ] || refuse "no stage folder $stage"
  own=()
  for file in "${patch_files[@]}"; do [ ! -e "$stage/$file" ] || own+=("$file"); done
  if [ "$smallest" = 1 ] && [ ${#own[@]} -gt 0 ]; then
    refuse "$stage holds a game patch of its own (${own[*]}), which --smallest-game would replace: leave the" \
      "option out to pack that patch, or take those files out of a product's stage"
  fi
  if [ "$smallest" = 0 ] && [ ! -e "$stage/patch.cmd" ]; then
    refuse "$stage holds no patch.cmd, which every start-up reads: give a game patch its command file and" \
      "lists, or a product's stage --smallest-game (the smallest game's patch, and that game beside the installer)"
  fi
fi
# The key's numbers, the private one among them, stay out of the output
# folder, which holds only the installer and what ships with it.
scratch=$(mktemp -d)
copy=
trap 'rm -rf "$scratch" ${copy:+"$copy"}' EXIT
key=$scratch/strong
python3 "$top/core/Source/Packages/Zorvak/ArchiveSignatureKeys.py" raw "$keys/strong.pem" "$key"
script=InstallCD/InstallerFileList/InstallerFileList.xml
if [ "$stage" != - ]; then
  # Hard links where the file system allows: whatever the copy gets is a
  # new file at its name, never a write through a link into the stage.
  copy=$(mktemp -d "$(dirname "$(realpath -m "$archive")")/.PackInstaller-XXXXXX")
  cp -al "$stage/." "$copy/" 2>/dev/null || { rm -rf "$copy" && mkdir "$copy" && cp -a "$stage/." "$copy/"; }
  files=$(find "$copy" -type f | wc -l)
  if [ -f "$copy/$script" ]; then
    python3 - "$copy/$script" "$key" "$text" <<'PY'
import os, sys
script, key, text = sys.argv[1:]
number = lambda suffix: open(key + suffix, "rb").read().hex().upper()
data = open(script, encoding="utf-8").read()
os.unlink(script)
signed = "%s/%s/%s" % (number("-n.bin"), number("-e.bin"), text)
open(script, "w", encoding="utf-8").write(data.replace("$(PublicKey)", signed))
PY
  fi
  [ "$smallest" = 0 ] || bash "$here/MakeGame.sh" --patch "$copy"
  "$top/tools/wine-run" "$zvk" pack "$(win "$archive")" "$(win "$copy")" >/dev/null
  if [ "$smallest" = 1 ]; then
    say "packed $stage ($files files) into $archive, and with them the smallest game's patch (MakeGame.sh --patch:" \
      "${patch_files[*]})"
  else
    say "packed $stage ($files files) into $archive: its own game patch, checked${game:+ against the game $game}"
  fi
fi
if [ "$smallest" = 0 ] && [ "$stage" != - ]; then
  checker=$(dirname "$keys")/Installer/Tools/CheckPatch/vardmoor-check-patch.exe
  status=0
  found=$("$top/tools/wine-run" "$checker" "$(win "$archive")" ${game:+"$(win "$game")"} 2>&1) || status=$?
  [ -z "$found" ] || printf '%s\n' "${found//$'\r'/}" >&2
  if [ "$status" != 0 ]; then
    rm -f "$archive"
    echo "PackInstaller.sh: the patch in $stage was not packed (the check ended with $status)" >&2
    exit 1
  fi
fi
python3 "$here/SignArchive.py" "$archive" "$key" ${text:+"$text"}

i686-w64-mingw32-strip --strip-debug -o "$installer" "$program"
size=$(stat -c %s "$installer")
truncate -s $(( (size + 511) / 512 * 512 )) "$installer"
cat "$archive" >>"$installer"
beside=
if [ "$smallest" = 1 ]; then
  bash "$here/MakeGame.sh" "$zvk" "$(dirname "$keys")/stamped/stamped-2.0.1.500.exe" "$(dirname "$installer")"
  beside=", and beside it the smallest game (MakeGame.sh: Emh.exe and its Data)"
  if [ -f "$copy/$script" ]; then
    cp "$copy/$script" "$(dirname "$installer")/InstallerFileList.xml"
    beside+=" and the stage's install script, InstallerFileList.xml"
  fi
fi
say "signed $archive${text:+ with the text \"$text\"} and appended it to the program: $installer$beside"
