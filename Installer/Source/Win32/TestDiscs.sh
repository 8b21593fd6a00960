#!/bin/bash
# Installation discs for the disc tests, each on a drive letter of its own:
# a folder under the first argument with its volume label in
# ".windows-label" (where Wine reads it), mapped by a link in the prefix's
# dosdevices (the second argument), with its drive type in the prefix's
# registry where it has one. Wine's mount manager reads the drives, their
# labels and types once, when it starts, so tools/test runs this before it
# starts the server that the whole run keeps; files on a mapped drive come
# and go at once.
#   M: "Emberhold_Disc1" with Data\check.txt (tests may write more onto it)
#   N: no label, with windows\win.ini and Data\unlabelled.txt
#   O: "Emberhold_Title", empty
#   P: linked to a folder that does not exist
#   Q: a hard disk (type hd) "Emberhold_HD" with Data\both.txt
#   R: a CD-ROM drive (type cdrom) "Emberhold_CD" with Data\both.txt
#   S: a folder under /dev/shm, whose volume has other free space
#   A:, B: with Data\floppy.txt, which no search may find
# With --remove (and the prefix) the links, the types and the /dev/shm
# folder go again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../../tools/wine-run
letters=(a b m n o p q r s)
typed=(q r)
if [ "${1:-}" = --remove ]; then
  prefix=$2
  shm=$(readlink "$prefix/dosdevices/s:" 2>/dev/null || true)
  case "$shm" in /dev/shm/vardmoor-discs-*) rm -rf "$(dirname "$shm")" ;; esac
  for letter in "${letters[@]}"; do rm -f "$prefix/dosdevices/$letter:"; done
  for letter in "${typed[@]}"; do
    VARDMOOR_WINEPREFIX=$prefix "$wine_run" reg delete 'HKLM\Software\Wine\Drives' /v "$letter:" /f >/dev/null 2>&1 || true
  done
  exit 0
fi
discs=$1
prefix=$2
mkdir -p "$discs" "$prefix/dosdevices"
discs=$(cd "$discs" && pwd)

map() {  # letter folder
  ln -sfn "$2" "$prefix/dosdevices/$1:"
}
disc() {  # letter label folder [file...]
  local letter=$1 label=$2 dir=$3
  shift 3
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -n "$label" ]; then printf '%s\n' "$label" >"$dir/.windows-label"; fi
  local f
  for f in "$@"; do
    mkdir -p "$dir/$(dirname "$f")"
    printf 'disc %s: %s\n' "$letter" "$f" >"$dir/$f"
  done
  map "$letter" "$dir"
}
disc m Emberhold_Disc1 "$discs/m" Data/check.txt
disc n "" "$discs/n" windows/win.ini Data/unlabelled.txt
disc o Emberhold_Title "$discs/o"
rm -rf "$discs/p"
map p "$discs/p"
disc q Emberhold_HD "$discs/q" Data/both.txt
disc r Emberhold_CD "$discs/r" Data/both.txt
# One folder per build tree, so that runs of other trees keep theirs.
disc s "" "/dev/shm/vardmoor-discs-$(printf '%s' "$discs" | md5sum | cut -c1-8)/s"
disc a "" "$discs/a" Data/floppy.txt
disc b "" "$discs/b" Data/floppy.txt
VARDMOOR_WINEPREFIX=$prefix "$wine_run" reg add 'HKLM\Software\Wine\Drives' /v q: /t REG_SZ /d hd /f >/dev/null
VARDMOOR_WINEPREFIX=$prefix "$wine_run" reg add 'HKLM\Software\Wine\Drives' /v r: /t REG_SZ /d cdrom /f >/dev/null
