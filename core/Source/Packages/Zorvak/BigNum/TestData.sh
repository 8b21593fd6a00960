#!/bin/bash
# Expected results for the big-number tests, from python3's own integers, and
# a raw RSA signature made by openssl with a key generated here (it stays in
# this build folder).
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

# cases.txt: one operation a line, numbers in big-endian hex, shifts in
# decimal:  mul a b r | sqr a r | sub a b r | shl a bits r | shr a bits r |
# divmod a b q r | pow base e m r
python3 - <<'PY'
import random
rng = random.Random(20240607)
ONES = 0xFFFFFFFF

def rand(bits):
    return rng.getrandbits(bits) | (1 << (bits - 1)) if bits else 0

def shapes(bits):
    # The words that trouble a division: all ones on top, the top bit alone,
    # long runs of zero or one words, and a plain random number.
    low = bits - 32
    return [
        rand(bits),
        (ONES << low) | rng.getrandbits(low),
        (1 << (bits - 1)) | rng.getrandbits(low),
        (1 << bits) - 1,
        (1 << (bits - 1)),
        (ONES << low) | ((1 << (low // 2)) - 1),
        (rand(32) << low) | rng.getrandbits(32),
        sum(rng.choice((0, ONES, rng.getrandbits(32))) << (32 * i) for i in range(bits // 32)) | (1 << (bits - 1)),
    ]

h = lambda x: "%x" % x
lines = []
numbers = [0, 1, ONES] + [x for bits in (32, 64, 96, 512, 1024, 2048) for x in shapes(bits)]
for a in numbers[::3]:
    for b in numbers[1::4]:
        lines.append("mul %s %s %s" % (h(a), h(b), h(a * b)))
for a in numbers:
    lines.append("sqr %s %s" % (h(a), h(a * a)))
    for bits in (0, 1, 31, 32, 33, 64, 100):
        lines.append("shl %s %d %s" % (h(a), bits, h(a << bits)))
        lines.append("shr %s %d %s" % (h(a), bits, h(a >> bits)))
    b = rng.randrange(a + 1)
    lines.append("sub %s %s %s" % (h(a), h(b), h(a - b)))

divisors = [1, 3, ONES, (1 << 32) + 1] + [x for bits in (64, 96, 160, 1024, 2048) for x in shapes(bits)]
for d in divisors:
    for a in ([0, d - 1, d, d + 1, d * ONES, d * (1 << 32) - 1, (1 << 4096) - 1]
              + [x for bits in (64, 2048, 2080, 4096) for x in shapes(bits)[:4]]):
        if a < 0:
            continue
        q, r = divmod(a, d)
        lines.append("divmod %s %s %s %s" % (h(a), h(d), h(q), h(r)))

moduli = [rand(2048) | 1 for _ in range(2)] + shapes(2048)[1:4] + [rand(2048) & ~1, 7, (1 << 32) + 15, rand(100)]
exponents = [0, 1, 2, 3, 65537, rand(32), ONES, rand(64)]
for m in moduli:
    for e in exponents:
        base = rng.randrange(m)
        lines.append("pow %s %s %s %s" % (h(base), h(e), h(m), h(pow(base, e, m))))
    for base in (0, 1, m - 1, m, m + 5, rand(2200)):
        e = rng.choice(exponents[3:])
        lines.append("pow %s %s %s %s" % (h(base), h(e), h(m), h(pow(base, e, m))))
for m in moduli[:2]:  # a full-size private-style exponent
    base, e = rng.randrange(m), rand(2048)
    lines.append("pow %s %s %s %s" % (h(base), h(e), h(m), h(pow(base, e, m))))
open("cases.txt", "w").write("\n".join(lines) + "\n")
PY

# The strong check's shape: the block is a SHA-1 digest, 0xBB bytes and a
# final 0x0B, little-endian; openssl signs its byte reversal with raw RSA.
# OpenSSL 3 refuses "pkeyutl -sign" on an input longer than a digest, so the
# raw private-key operation is asked for as a decryption without padding:
# the same s = m^d mod n.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:65537 \
    -out rsa-key.pem 2>/dev/null
openssl rsa -in rsa-key.pem -noout -modulus >rsa-modulus.txt
openssl rsa -in rsa-key.pem -noout -text >rsa-text.txt
python3 - <<'PY'
import hashlib, re
digest = hashlib.sha1(b"the archive's bytes").digest()
block = digest + b"\xbb" * (256 - 21) + b"\x0b"
open("rsa-block.bin", "wb").write(block)
open("rsa-block.be", "wb").write(block[::-1])
n = int(open("rsa-modulus.txt").read().strip().split("=")[1], 16)
e = int(re.search(r"publicExponent: (\d+)", open("rsa-text.txt").read()).group(1))
open("rsa-modulus.bin", "wb").write(n.to_bytes(256, "little"))
open("rsa-exponent.bin", "wb").write(e.to_bytes(4, "little"))
PY
openssl pkeyutl -decrypt -inkey rsa-key.pem -pkeyopt rsa_padding_mode:none -in rsa-block.be -out rsa-signature.be
python3 -c 'import sys; open("rsa-signature.bin", "wb").write(open("rsa-signature.be", "rb").read()[::-1])'
