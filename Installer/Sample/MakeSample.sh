#!/usr/bin/env bash
# Builds the sample product installer: the program with a signed archive
# appended, as the maker ships it.
#
#   MakeSample.sh [--skin SKIN] ZVK PROGRAM KEYS OUT
#
# ZVK and PROGRAM are the built zvk.exe and VardmoorUpdater.exe, KEYS the
# build tree's signing-keys folder. OUT receives stage/ (the archive's
# files: the install script under InstallCD\InstallerFileList\, the tables
# under InstallCD\Unpack\, a generated payload under Data\, the patch-notes
# page patch.html), sample.zvk (packed, then signed with the strong key) and
# EmberholdSetup.exe (the program padded with zeros to a multiple of 512
# bytes, then the archive). With --skin, SKIN (MakeSkin.sh's
# SkinUpdater.zvk) is staged as "InstallCD\Unpack\SkinUpdater.zvk" and the
# installer shows its skinned windows; without, start-up opens the
# installer's own archive as the skin, which holds none of its images, and
# the windows are plain.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
skin=
if [ "${1:-}" = --skin ]; then skin=$2; shift 2; fi
zvk=$1 program=$2 keys=$3 out=$4
win() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$out"; mkdir -p "$out/stage/InstallCD/InstallerFileList" "$out/stage/InstallCD/Unpack" "$out/stage/Data"
cp "$here/InstallerFileList.xml" "$out/stage/InstallCD/InstallerFileList/"
cp "$here/Localization.xml" "$here/ProductData.xml" "$here/PageLocalization.xml" "$out/stage/InstallCD/Unpack/"
[ -z "$skin" ] || cp "$skin" "$out/stage/InstallCD/Unpack/SkinUpdater.zvk"
# The payload: text, a compressible table and incompressible bytes, the
# same on every build.
python3 - "$out/stage/Data" <<'PY'
import random, sys, os
folder = sys.argv[1]
os.makedirs(os.path.join(folder, "Text"), exist_ok=True)
with open(os.path.join(folder, "Text", "records.txt"), "w") as f:
    f.writelines("Emberhold record %d\n" % i for i in range(1, 20001))
with open(os.path.join(folder, "noise.bin"), "wb") as f:
    f.write(random.Random(14).randbytes(200000))
open(os.path.join(folder, "empty.dat"), "wb").close()
PY
# A patch-notes page: with one, the finished progress window waits for OK
# (unless the run names a message log).
cat >"$out/stage/patch.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Emberhold Sample</title></head>
<body><h1>Emberhold Sample</h1><p>The first release of the sample.</p></body></html>
HTML

bash "$here/PackInstaller.sh" --smallest-game "$zvk" "$program" "$keys" "$out/stage" "$out/sample.zvk" "$out/EmberholdSetup.exe"
