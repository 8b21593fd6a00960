#!/usr/bin/env bash
# Builds the sample product's update installer: the program with a signed
# archive appended that patches the installed sample.
#
#   MakeUpdate.sh ZVK PROGRAM KEYS SAMPLE OUT
#
# SAMPLE is the folder MakeSample.sh made (its stage holds the installed
# payload). OUT receives stage/ (the update script, the tables, and under
# Update\ a PTC patch made by bsdiff and make-ptc.py from the installed
# noise to a new one, an Ogg Vorbis theme made by oggenc, and the maps the
# container gets), expected/ (the new noise, and oggdec's WAVE of the
# theme), update.zvk and EmberholdUpdate.exe.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zvk=$1 program=$2 keys=$3 sample=$4 out=$5

rm -rf "$out"; mkdir -p "$out/stage/InstallCD/InstallerFileList" "$out/stage/InstallCD/Unpack" \
  "$out/stage/Update/Maps" "$out/expected"
cp "$here/Update/InstallerFileList.xml" "$out/stage/InstallCD/InstallerFileList/"
cp "$here/Localization.xml" "$here/PageLocalization.xml" "$here/Update/ProductData.xml" "$out/stage/InstallCD/Unpack/"
# The same bytes on every build: the new noise edits the old, a tone pair
# below full scale, text maps and incompressible "mp3" bytes.
python3 - "$sample/stage/Data/noise.bin" "$out" <<'PY'
import math, random, struct, sys, wave
old, out = open(sys.argv[1], "rb").read(), sys.argv[2]
new = bytearray(old)
for at in range(0, len(new), 4096):
    new[at] ^= 0x5A
new[1000:1000] = b"Emberhold update " * 64
del new[150000:152000]
open(out + "/expected/noise.bin", "wb").write(new)
with wave.open(out + "/theme.wav", "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<hh", int(12000 * math.sin(2 * math.pi * 440 * n / 44100)),
                                       int(9000 * math.sin(2 * math.pi * 660 * n / 44100))) for n in range(44100)))
maps = out + "/stage/Update/Maps/"
open(maps + "north.txt", "w").write("north map tile\n" * 2000)
open(maps + "west.txt", "w").write(("west map tile\n" * 1715)[:24000])
open(maps + "south.mp3", "wb").write(random.Random(15).randbytes(30000))
PY
bsdiff "$sample/stage/Data/noise.bin" "$out/expected/noise.bin" "$out/noise.bsdiff"
python3 "$top/Installer/Tools/MakePTC/make-ptc.py" bsdiff "$sample/stage/Data/noise.bin" "$out/noise.bsdiff" \
  "$out/stage/Update/noise.ptc" --packed
oggenc -Q --serial 15 -o "$out/stage/Update/theme.ogg" "$out/theme.wav"
oggdec -Q -o "$out/expected/theme.wav" "$out/stage/Update/theme.ogg"

bash "$here/PackInstaller.sh" --smallest-game "$zvk" "$program" "$keys" "$out/stage" "$out/update.zvk" "$out/EmberholdUpdate.exe"
