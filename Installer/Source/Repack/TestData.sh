#!/bin/bash
# The repack engine's test data, made by tools the project did not write:
# bsdiff patches between file pairs (and bspatch's outputs of them), wrapped
# as PTC patches by the project's converter; Ogg Vorbis files from oggenc
# with oggdec's WAVE images of them.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
makeptc="python3 $here/../../Tools/MakePTC/make-ptc.py"
rm -rf "$out"; mkdir -p "$out"
cd "$out"

# File pairs: name.old, name.new.
python3 - <<'PY'
import random
r = random.Random(15)
def noise(n): return bytes(r.randrange(256) for _ in range(n))
text = b''.join(b'Emberhold record %d: the ember keeps its heat\n' % i for i in range(1000))
blob = noise(20000)
edited = bytearray(blob)
for at in (100, 7000, 7001, 15000, 19999):
    edited[at] ^= 0x5A
pairs = {
    'small_edits': (text, text.replace(b'heat', b'glow', 20).replace(b'record 17', b'RECORD 17')),
    'byte_edits': (blob, bytes(edited)),
    'insert_at_start': (text, b'A new first line\n' * 30 + text),
    'truncated': (blob, blob[:14321]),
    'empty_old': (b'', text[:5000]),
    'empty_new': (text[:5000], b''),
    'unrelated': (noise(6000), noise(7000)),
    'identical': (blob, blob),
}
for name, (old, new) in pairs.items():
    open(name + '.old', 'wb').write(old)
    open(name + '.new', 'wb').write(new)
open('pairs.txt', 'w').write(''.join(name + '\n' for name in pairs))
PY

# bsdiff cannot read an empty file (it maps it): those two patches are
# written in its format here, every new byte in the extra block.
write_plain_bsdiff() {
  python3 - "$1" "$2" <<'PY'
import bz2, struct, sys
new = open(sys.argv[1], 'rb').read()
num = lambda v: struct.pack('<Q', v)
ctrl = bz2.compress(num(0) + num(len(new)) + num(0) if new else b'')
diff = bz2.compress(b'')
open(sys.argv[2], 'wb').write(b'BSDIFF40' + num(len(ctrl)) + num(len(diff)) + num(len(new)) + ctrl + diff +
                              bz2.compress(new))
PY
}
while read -r name; do
  if [ -s "$name.old" ] && [ -s "$name.new" ]; then
    bsdiff "$name.old" "$name.new" "$name.bsdiff"
  else
    write_plain_bsdiff "$name.new" "$name.bsdiff"
  fi
  bspatch "$name.old" "$name.bspatch" "$name.bsdiff"
  cmp "$name.bspatch" "$name.new"
  $makeptc bsdiff "$name.old" "$name.bsdiff" "$name.ptc2"
  $makeptc bsdiff "$name.old" "$name.bsdiff" "$name.ptc4" --packed
done <pairs.txt
$makeptc stored small_edits.new stored.ptc

# Test signals below full scale: a mono and a stereo tone, and one of a
# few hundredths of a second.
python3 - <<'PY'
import math, struct, wave
def tone(name, rate, channels, seconds, freqs):
    frames = int(rate * seconds)
    w = wave.open(name, 'wb')
    w.setnchannels(channels); w.setsampwidth(2); w.setframerate(rate)
    data = bytearray()
    for i in range(frames):
        for c in range(channels):
            v = 0.45 * math.sin(2 * math.pi * freqs[c] * i / rate) + 0.1 * math.sin(2 * math.pi * 3 * freqs[c] * i / rate)
            data += struct.pack('<h', int(v * 32767))
    w.writeframes(bytes(data)); w.close()
tone('mono22050.wav', 22050, 1, 1.0, [440])
tone('stereo44100.wav', 44100, 2, 1.5, [330, 550])
tone('short.wav', 44100, 1, 0.03, [1000])
tone('mono44100.wav', 44100, 1, 0.5, [660])
tone('empty.wav', 32000, 2, 0, [0, 0])
PY
for s in mono22050 stereo44100 short mono44100 empty; do
  oggenc -Q -q 4 -o "$s.ogg" "$s.wav"
  oggdec -Q -o "$s.ref.wav" "$s.ogg"
done
# Two links of different rates: the installer refuses them.
cat mono22050.ogg mono44100.ogg >chained_rates.ogg
python3 -c "import random; r = random.Random(7); open('garbage.ogg', 'wb').write(bytes(r.randrange(256) for _ in range(5000)))"
$makeptc ogg stereo44100.ogg ogg.ptc
