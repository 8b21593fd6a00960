#!/usr/bin/env bash
# Makes an installer as the maker ships one: a staged folder packed into a
# ZVK archive, signed with the strong key, and appended to the program.
#
#   PackInstaller.sh ZVK PROGRAM KEYS STAGE ARCHIVE INSTALLER
#
# ZVK and PROGRAM are the built zvk.exe and VardmoorUpdater.exe, KEYS the
# build tree's signing-keys folder. The installer is the program without its
# debug information (the build keeps it, and the archive scan reads every
# 512 bytes of what lies before the archive), padded with zeros to a multiple
# of 512 bytes, then the archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 keys=$3 stage=$4 archive=$5 installer=$6
win() { printf 'Z:%s' "${1//\//\\}"; }

"$top/tools/wine-run" "$zvk" pack "$(win "$archive")" "$(win "$stage")" >/dev/null
key=$(dirname "$archive")/strong
python3 "$top/core/Source/Packages/Zorvak/ArchiveSignatureKeys.py" raw "$keys/strong.pem" "$key"
python3 "$here/SignArchive.py" "$archive" "$key"
rm -f "$key-d.bin"

i686-w64-mingw32-strip --strip-debug -o "$installer" "$program"
size=$(stat -c %s "$installer")
truncate -s $(( (size + 511) / 512 * 512 )) "$installer"
cat "$archive" >>"$installer"
