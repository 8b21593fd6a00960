#!/usr/bin/env bash
# Makes an installer as the maker ships one: a staged folder packed into a
# ZVK archive, signed with the strong key, and appended to the program.
#
#   PackInstaller.sh [--game=GAME] ZVK PROGRAM KEYS STAGE ARCHIVE INSTALLER [TEXT]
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
# Every start-up patches an installed game. A stage without a patch of its
# own gets the smallest game's patch, the installer's folder the game itself
# (MakeGame.sh, its Emh.exe the build tree's stamped 2.0.1.500 program in
# the "stamped" folder beside KEYS), and the stage's install script lies
# beside the installer, where it wins over the script the generator writes.
# Relative paths are taken from the current folder.
#
# A stage with a patch of its own is checked once packed, as the installer
# will read it (vardmoor-check-patch, built beside KEYS): what would fail a
# user's run, or quietly patch less, ends the packing with exit code 1 and
# its errors, each naming the list, the line and what to fix: ARCHIVE is
# removed and INSTALLER not written. Warnings are printed and the packing
# goes on. GAME, the folder of the game the patch is made for, lets the check
# tell the game's loose files and its data level.
#
# A STAGE of "-" takes ARCHIVE as packed already: it is signed anew (an
# earlier signature dropped) and appended, and nothing is put beside.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
game=
case ${1-} in --game=*) game=${1#--game=}; shift ;; esac
zvk=$1 program=$2 keys=$3 stage=$4 archive=$5 installer=$6 text=${7-ARCHIVE}
win() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

# (A stage packed before holds the smallest patch already.)
own_patch=0
if [ "$stage" = - ]; then
  own_patch=1
elif [ -f "$stage/patch.cmd" ] && ! bash "$here/MakeGame.sh" --is-patch "$stage"; then
  own_patch=1
else
  bash "$here/MakeGame.sh" --patch "$stage"
fi
# The key's numbers, the private one among them, stay out of the output
# folder, which holds only the installer and what ships with it.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
key=$scratch/strong
python3 "$top/core/Source/Packages/Zorvak/ArchiveSignatureKeys.py" raw "$keys/strong.pem" "$key"
script=$stage/InstallCD/InstallerFileList/InstallerFileList.xml
if [ "$stage" != - ] && [ -f "$script" ]; then
  python3 - "$script" "$key" "$text" <<'PY'
import sys
script, key, text = sys.argv[1:]
number = lambda suffix: open(key + suffix, "rb").read().hex().upper()
data = open(script, encoding="utf-8").read()
open(script, "w", encoding="utf-8").write(data.replace("$(PublicKey)", "%s/%s/%s" % (number("-n.bin"), number("-e.bin"), text)))
PY
fi
[ "$stage" = - ] || "$top/tools/wine-run" "$zvk" pack "$(win "$archive")" "$(win "$stage")" >/dev/null
if [ "$own_patch" = 1 ] && [ "$stage" != - ]; then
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
if [ "$own_patch" = 0 ]; then
  bash "$here/MakeGame.sh" "$zvk" "$(dirname "$keys")/stamped/stamped-2.0.1.500.exe" "$(dirname "$installer")"
  if [ -f "$script" ]; then cp "$script" "$(dirname "$installer")/InstallerFileList.xml"; fi
fi
