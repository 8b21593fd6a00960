#!/bin/bash
# Reference results for the script layer's tests, computed by python3 from
# the rules themselves: the escaping of every byte value and the installer's
# pseudo-random sequence.
set -euo pipefail
out=$1
mkdir -p "$out"

python3 - "$out" <<'PY'
import sys
out = sys.argv[1]

# One line per byte value: the byte, then EscapeURL, EscapeURLComponent and
# EscapeXML of the one-byte text, each as hexadecimal of its bytes.
def url(b, extra):
    if b <= 0x20 or b >= 0x80 or chr(b) in '%<>{}"' + extra:
        return b'%%%02x' % b
    return bytes([b])
def xml(b):
    return {ord('"'): b'&quot;', ord('&'): b'&amp;', ord('<'): b'&lt;', ord('>'): b'&gt;'}.get(b, bytes([b]))
with open(out + "/escape.txt", "w") as f:
    for b in range(256):
        f.write("%02x %s %s %s\n" % (b, url(b, "").hex(), url(b, "&?#").hex(), xml(b).hex()))

# Seeds, each followed by the next five results and the seed after them.
def steps(seed):
    results = []
    for _ in range(5):
        first = (seed * 1103515245 + 12345) % 2**32
        second = (first * 1103515245 + 12345) % 2**32
        seed = second
        results.append((first & 0xFFFF0000) | (second >> 16))
    return results, seed
with open(out + "/random.txt", "w") as f:
    for seed in (0, 1, 0xFFFFFFFF, 3554416254, 123456789):
        results, last = steps(seed)
        f.write(" ".join(str(v) for v in [seed] + results + [last]) + "\n")
PY

# Archive signing keys, in signature/.
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../TestSupport/SigningKeys.sh" "$out"
