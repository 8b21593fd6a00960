#!/usr/bin/env bash
# The smallest installed game start-up accepts, and its patch: every
# installer finds a game to patch at start-up, and a product installer's own
# script beside it wins over the generated one.
#
#   MakeGame.sh ZVK FOLDER         the game: Emh.exe, Data\common.ZVK and the
#                                  enUS locale and speech archives
#   MakeGame.sh --patch STAGE      its patch, into an installer's stage:
#                                  patch.cmd (TargetVersion 2.0.0.0) and the
#                                  four required lists, deleting one file for
#                                  "base" and for enUS
#
# InstallerTest::WriteSmallestGame writes the same layout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
win() { printf 'Z:%s' "${1//\//\\}"; }

if [ "$1" = --patch ]; then
  stage=$2
  printf 'TargetVersion 2.0.0.0\r\n' >"$stage/patch.cmd"
  printf 'D:Gone.txt;base\r\nD:Gone.txt;enUS\r\n' >"$stage/patch.lst"
  for list in revert.lst hdfiles.lst delete.lst; do printf '\r\n' >"$stage/$list"; done
  exit 0
fi
zvk=$1 game=$2
mkdir -p "$game/Data/enUS"
printf 'MZ' >"$game/Emh.exe"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pack() { # pack ARCHIVE NAME TEXT
  mkdir -p "$tmp/$2"; printf '%s' "$3" >"$tmp/$2/$2.txt"
  "$top/tools/wine-run" "$zvk" pack "$(win "$game/$1")" "$(win "$tmp/$2")" >/dev/null
}
[ -f "$game/Data/common.ZVK" ] || pack Data/common.ZVK common common
[ -f "$game/Data/enUS/locale-enUS.ZVK" ] || pack Data/enUS/locale-enUS.ZVK locale locale
[ -f "$game/Data/enUS/speech-enUS.ZVK" ] || pack Data/enUS/speech-enUS.ZVK speech speech
