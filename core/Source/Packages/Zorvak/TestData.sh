#!/bin/bash
# The archive library's test data: each TestData<Part>.sh beside this one
# writes its own sub-folder of the folder given.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
for part in "$here"/TestData?*.sh; do
  bash "$part" "$1"
done
