#!/bin/bash
# The signature tests' data, in signature/: test keys and signatures that
# openssl made over digests that python3 computed, for the library's checks
# and the tests' own signer to agree with; and the numbers of the build's
# key pairs, whose private halves sign the tests' archives (none when the
# build was given public keys only).
set -euo pipefail
top=$1
out=$top/signature
here=$(cd "$(dirname "$0")" && pwd)
openssl=${VARDMOOR_OPENSSL:-openssl}
keys=${VARDMOOR_SIGNING_KEY_DIR:-$top/../../signing-keys}
raw() { python3 "$here/ArchiveSignatureKeys.py" raw --openssl "$openssl" "$1" "$2"; }
reverse() { python3 -c 'import sys; open(sys.argv[2], "wb").write(open(sys.argv[1], "rb").read()[::-1])' "$1" "$2"; }
rm -rf "$out"
mkdir -p "$out"
cd "$out"

for k in weak strong; do
  if [ -f "$keys/$k-public.pem" ]; then raw "$keys/$k-public.pem" "built-in-$k-public"; fi
  if [ -f "$keys/$k.pem" ]; then raw "$keys/$k.pem" "built-in-$k"; fi
done

"$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:65537 \
    -out test-strong.pem 2>/dev/null
"$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -pkeyopt rsa_keygen_pubexp:65537 \
    -out test-weak.pem 2>/dev/null
raw test-strong.pem test-strong
raw test-weak.pem test-weak

# Bodies longer than one 64 KiB read piece. The strong block: SHA-1 of the
# body (then the text) at bytes 0-19, 0xBB, 0x0B last, little-endian; openssl
# takes its byte reversal. The weak digest: MD5 of the body with the window
# "(signature)" would occupy taken as zeros.
python3 - <<'PY'
import hashlib, random
rng = random.Random(2106)
body = bytes(rng.randrange(256) for _ in range(70000))
open("body.bin", "wb").write(body)
text = b"Vardmoor signing text"
open("text.txt", "wb").write(text)
for name, data in (("block", body), ("text-block", body + text)):
    block = hashlib.sha1(data).digest() + b"\xbb" * (256 - 21) + b"\x0b"
    open(name + ".be", "wb").write(block[::-1])
q, d = 65530, 72
open("window.txt", "w").write("%d %d\n" % (q, d))
open("weak-md5.bin", "wb").write(hashlib.md5(body[:q] + bytes(d) + body[q + d:]).digest())
PY
# OpenSSL 3 refuses "pkeyutl -sign" without padding on more than a digest;
# the raw private-key operation is the same as a decryption without padding.
for name in block text-block; do
  "$openssl" pkeyutl -decrypt -inkey test-strong.pem -pkeyopt rsa_padding_mode:none -in $name.be -out $name-signature.be
  reverse $name-signature.be $name-signature.bin
done
"$openssl" pkeyutl -sign -inkey test-weak.pem -pkeyopt digest:md5 -in weak-md5.bin -out weak-signature.be
reverse weak-signature.be weak-signature.bin
