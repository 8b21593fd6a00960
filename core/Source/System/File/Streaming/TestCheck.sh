#!/bin/bash
# After the tests: the servers are stopped, and lighttpd's access log shows
# that every read of streamed data asked for a byte range (manifests come
# whole).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$1"
out=$(pwd)
. "$here/../../../../TestSupport/Servers.sh"
stop_recorded
[ -s access.log ] || { echo "no access log: run the tests first" >&2; exit 1; }
if grep -E '"GET /(plain|blk|blkone|b100)/' access.log | grep -vE ' bytes=[0-9]+-[0-9]+$'; then
    echo "streamed data fetched without a range (above)" >&2
    exit 1
fi
echo "$(grep -cE ' bytes=' access.log) ranged requests"
