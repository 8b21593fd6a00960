#!/bin/bash
# Archive signing keys for a folder's tests, in OUT/signature/: the build's
# own key pairs as numbers (built-in-weak-*, built-in-strong-*), whose
# private halves sign the test archives that must pass the built-in keys
# (none when the build was given public keys only), and a strong key that
# openssl makes here (script-strong-*), which scripts hand over in their
# signature attribute.
#   SigningKeys.sh OUT      (VARDMOOR_SIGNING_KEY_DIR: the build's keys,
#                            VARDMOOR_OPENSSL: the openssl to use)
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
keys_tool=$here/../../core/Source/Packages/Zorvak/ArchiveSignatureKeys.py
openssl=${VARDMOOR_OPENSSL:-openssl}
keys=${VARDMOOR_SIGNING_KEY_DIR:-$out/../../signing-keys}
raw() { python3 "$keys_tool" raw --openssl "$openssl" "$1" "$2"; }
rm -rf "$out/signature"
mkdir -p "$out/signature"
cd "$out/signature"
for k in weak strong; do
  if [ -f "$keys/$k.pem" ]; then raw "$keys/$k.pem" "built-in-$k"; fi
done
"$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:65537 \
    -out script-strong.pem 2>/dev/null
raw script-strong.pem script-strong
