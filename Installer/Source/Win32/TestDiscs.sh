#!/bin/bash
# Installation discs for the disc tests, each on a drive letter of its own:
# a folder under the first argument with its volume label in
# ".windows-label" (where Wine reads it), mapped by a link in the prefix's
# dosdevices (the second argument). Wine's mount manager reads the drives
# and their labels once, when it starts, so tools/test runs this before it
# starts the server that the whole run keeps.
#   M: "Emberhold_Disc1" with Data\check.txt (tests may write more onto it)
#   N: no label, with windows\win.ini and Data\unlabelled.txt
#   O: "Emberhold_Title", empty
# With --remove (and the prefix) the links go again.
set -euo pipefail
letters=(m n o)
if [ "${1:-}" = --remove ]; then
  for letter in "${letters[@]}"; do rm -f "$2/dosdevices/$letter:"; done
  exit 0
fi
discs=$1
prefix=$2
mkdir -p "$discs" "$prefix/dosdevices"
discs=$(cd "$discs" && pwd)

disc() {  # letter label [file...]
  local letter=$1 label=$2 dir="$discs/$1"
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -n "$label" ]; then printf '%s\n' "$label" >"$dir/.windows-label"; fi
  local f
  for f in "$@"; do
    mkdir -p "$dir/$(dirname "$f")"
    printf 'disc %s: %s\n' "$letter" "$f" >"$dir/$f"
  done
  ln -sfn "$dir" "$prefix/dosdevices/$letter:"
}
disc m Emberhold_Disc1 Data/check.txt
disc n "" windows/win.ini Data/unlabelled.txt
disc o Emberhold_Title
