#!/usr/bin/env bash
# The smallest installed game start-up accepts, and its patch: every
# installer finds a game to patch at start-up, and a product installer's own
# script beside it wins over the generated one.
#
#   MakeGame.sh ZVK EMH FOLDER     the game: EMH copied as Emh.exe (a program
#                                  of file version 2.0.1.x: the build's
#                                  stamped/stamped-2.0.1.500.exe),
#                                  Data\common.ZVK and the enUS locale and
#                                  speech archives
#   MakeGame.sh --patch STAGE      its patch, into an installer's stage:
#                                  patch.cmd (Emh.exe at 2.0.1.x, to
#                                  2.0.2.0) and the four required lists,
#                                  deleting one file for "base" and for enUS
#   MakeGame.sh --is-patch STAGE   exit code 0 when STAGE holds that patch
#
# InstallerTest::WriteSmallestGame writes the same layout, with an Emh.exe of
# no version and a patch without the version condition.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
win() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }
# The log entry's title names both versions: "... (2.0.1.0 - 2.0.2.0)".
command=$'FileVersionEqualTo $(InstallPath)\\Emh.exe 2.0.1.0 255.255.255.0\r\nTargetVersion 2.0.2.0\r\n'

case $1 in
--patch)
  stage=$2
  printf '%s' "$command" >"$stage/patch.cmd"
  printf 'D:Gone.txt;base\r\nD:Gone.txt;enUS\r\n' >"$stage/patch.lst"
  for list in revert.lst hdfiles.lst delete.lst; do printf '\r\n' >"$stage/$list"; done
  exit 0 ;;
--is-patch)
  cmp -s "$2/patch.cmd" <(printf '%s' "$command")
  exit ;;
esac
zvk=$1 emh=$2 game=$3
mkdir -p "$game/Data/enUS"
cp "$emh" "$game/Emh.exe"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pack() { # pack ARCHIVE NAME TEXT
  mkdir -p "$tmp/$2"; printf '%s' "$3" >"$tmp/$2/$2.txt"
  "$top/tools/wine-run" "$zvk" pack "$(win "$game/$1")" "$(win "$tmp/$2")" >/dev/null
}
[ -f "$game/Data/common.ZVK" ] || pack Data/common.ZVK common common
[ -f "$game/Data/enUS/locale-enUS.ZVK" ] || pack Data/enUS/locale-enUS.ZVK locale locale
[ -f "$game/Data/enUS/speech-enUS.ZVK" ] || pack Data/enUS/speech-enUS.ZVK speech speech
