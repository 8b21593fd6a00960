#!/usr/bin/env bash
# Makes an installer as the maker ships one: a staged folder packed into a
# ZVK archive, signed with the strong key, and appended to the program.
#
#   PackInstaller.sh ZVK PROGRAM KEYS STAGE ARCHIVE INSTALLER [TEXT]
#
# ZVK and PROGRAM are the built zvk.exe and VardmoorUpdater.exe, KEYS the
# build tree's signing-keys folder. The installer is the program without its
# debug information (the build keeps it, and the archive scan reads every
# 512 bytes of what lies before the archive), padded with zeros to a multiple
# of 512 bytes, then the archive. TEXT is hashed after the archive in its
# signature: a game patch's script checks it with the text "ARCHIVE".
#
# Every start-up patches an installed game. A stage without a patch of its
# own gets the smallest game's patch, the installer's folder the game itself
# (MakeGame.sh), and the stage's install script lies beside the installer,
# where it wins over the script the generator writes.
#
# A STAGE of "-" takes ARCHIVE as packed already: it is signed anew (an
# earlier signature dropped) and appended, and nothing is put beside.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 keys=$3 stage=$4 archive=$5 installer=$6 text=${7:-}
win() { printf 'Z:%s' "${1//\//\\}"; }

# (A stage packed before holds the smallest patch already.)
own_patch=0
if [ "$stage" = - ]; then
  own_patch=1
elif [ -f "$stage/patch.cmd" ] && [ "$(cat "$stage/patch.cmd")" != "$(printf 'TargetVersion 2.0.0.0\r')" ]; then
  own_patch=1
else
  bash "$here/MakeGame.sh" --patch "$stage"
fi
[ "$stage" = - ] || "$top/tools/wine-run" "$zvk" pack "$(win "$archive")" "$(win "$stage")" >/dev/null
key=$(dirname "$archive")/strong
python3 "$top/core/Source/Packages/Zorvak/ArchiveSignatureKeys.py" raw "$keys/strong.pem" "$key"
python3 "$here/SignArchive.py" "$archive" "$key" ${text:+"$text"}
rm -f "$key-d.bin"

i686-w64-mingw32-strip --strip-debug -o "$installer" "$program"
size=$(stat -c %s "$installer")
truncate -s $(( (size + 511) / 512 * 512 )) "$installer"
cat "$archive" >>"$installer"
if [ "$own_patch" = 0 ]; then
  bash "$here/MakeGame.sh" "$zvk" "$(dirname "$installer")"
  script=$stage/InstallCD/InstallerFileList/InstallerFileList.xml
  if [ -f "$script" ]; then cp "$script" "$(dirname "$installer")/InstallerFileList.xml"; fi
fi
