#!/usr/bin/env bash
# The stamped programs read back with python3-pefile: each name's file
# version, and the product version the build gave it.
#   CheckStamped.sh FOLDER NAME=PRODUCTVERSION...
set -euo pipefail
folder=$1; shift
for pair in "$@"; do
  # Debian's own interpreter, which the package installs into.
  /usr/bin/python3 - "$folder/stamped-${pair%%=*}.exe" "${pair%%=*}" "${pair#*=}" <<'PY'
import sys, pefile
path, file_version, product_version = sys.argv[1:]
pe = pefile.PE(path)
fixed = pe.VS_FIXEDFILEINFO[0]
def text(ms, ls):
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
got = (text(fixed.FileVersionMS, fixed.FileVersionLS), text(fixed.ProductVersionMS, fixed.ProductVersionLS))
print(path.rsplit("/", 1)[-1], *got)
if got != (file_version, product_version):
    sys.exit("expected %s %s" % (file_version, product_version))
PY
done
