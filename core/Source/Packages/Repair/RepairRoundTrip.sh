#!/usr/bin/env bash
# The repair service end to end with zvk, run from a copy in a scratch
# folder (its repair cache and log lie beside it): a packed sample archive,
# the repair tree made from its good copy and served by Debian's lighttpd on
# 127.0.0.1 (started by the repair tests' TestData.sh), a copy damaged in raw and compressed sectors (ten neighbours of
# one job among them); `zvk --repair` verifies and extracts the damaged copy
# byte for byte, logs its repairs, and a second run mends it from the cache
# with no request. A byte flipped in the cache's data file is caught and
# fetched again, and the run after it is right from the cache again.
set -euo pipefail
zvk=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
win() { printf 'Z:%s' "${1//\//\\}"; }
# Loopback requests must go direct: Wine's WinINet takes a proxy from these.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

rm -rf "$work"
mkdir -p "$work/in" "$work/good" "$work/out" "$work/prog"
cd "$work"
cp "$zvk" prog/zvk.exe
run() { "$top/tools/wine-run" "$work/prog/zvk.exe" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
fail() { echo "repair round trip: $*" >&2; exit 1; }

# Fresh bytes each run: MD5s never met before, on the server or in a cache.
head -c 327680 /dev/urandom >in/noise.bin  # 80 raw sectors
python3 - "$RANDOM" <<'PY' >in/story.txt
import random, sys
rng = random.Random(int(sys.argv[1]))
words = ["ember", "hold", "patch", "sector", "repair", "the", "of", "and", "a", "data", "\n"]
print(" ".join(rng.choice(words) for _ in range(60000)))
PY
run pack "$(win "$work/x.zvk")" "$(win "$work/in")" | grep -q '^2 file(s) packed, 0 failed$'

# The repair tree, from what the good copy gives: B = 1024.
args=()
for name in noise.bin story.txt; do
    run extract "$(win "$work/x.zvk")" "$name" "$(win "$work/good/$name")"
    cmp "in/$name" "good/$name"
    hex=$(md5sum "good/$name" | cut -c1-32)
    args+=("good/$name" $(($(run hash 0 "$hex") % 10000)))
done
VARDMOOR_NET_LIFETIME=${VARDMOOR_NET_LIFETIME:-300} bash "$here/TestData.sh" "$work/peers"
port() { grep "^$1 " peers/ports.txt | cut -d' ' -f2; }
get() {
    python3 -c "import urllib.request, urllib.error
try: urllib.request.build_opener(urllib.request.ProxyHandler({})).open('http://127.0.0.1:$1$2', timeout=5)
except urllib.error.HTTPError: pass"
}
trap 'get "$(port repairpeer)" /quit' EXIT
port=$(port lighttpd)
python3 "$here/RepairTree.py" peers/www 1024 "${args[@]}" >tree.txt

# Damage: sectors are found through their file's sector offset table
# (sectors + 2 ascending words from 4 x (sectors + 2)), so no table of the
# archive needs deciphering. One byte in the middle of each sector named.
cp x.zvk bad.zvk
python3 - bad.zvk <<'PY' >damaged.txt
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
def table_of(size):
    n = (size + 4095) // 4096
    first = struct.pack("<I", 4 * (n + 2))
    at = data.find(first)
    while at >= 0:
        t = struct.unpack_from("<%dI" % (n + 2), data, at)
        if all(t[i] < t[i + 1] for i in range(n)):
            return at, t
        at = data.find(first, at + 1)
    sys.exit("no sector table for a file of %d bytes" % size)
def damage(size, sectors):
    at, t = table_of(size)
    for i in sectors:
        data[at + (t[i] + t[i + 1]) // 2] ^= 0x5A
    print(size, " ".join(str(i) for i in sectors), "stored", " ".join(str(t[i + 1] - t[i]) for i in sectors))
damage(327680, list(range(0, 10)) + [40])       # raw: ten neighbours of the first job, and one more
damage(len(open("in/story.txt", "rb").read()), [1, 17])  # compressed, checksummed
open(path, "wb").write(data)
PY
run verify "$(win "$work/bad.zvk")" >plain-verify.txt 2>&1 && fail "the damaged copy verified without repair"

# lighttpd writes its access log when it likes: a marker request and its
# line show that every earlier line is in.
requests() {
    local marker
    marker=$(date +%s%N)
    get "$port" "/marker-$marker"
    for i in $(seq 100); do grep -q "marker-$marker " peers/access.log && break; sleep 0.1; done
    grep -v ' /marker-' peers/access.log || true
}
# The log's lines without their time of day.
log() { tr -d '\r' <prog/Logs/Repair.log | sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{4} //'; }

# First run: from the server.
run --repair "127.0.0.1:$port" verify "$(win "$work/bad.zvk")" >verify1.txt 2>&1 || { cat verify1.txt; log; fail "verify --repair failed"; }
grep -q '^2 file(s), 0 failed$' verify1.txt
for name in noise.bin story.txt; do
    run --repair "127.0.0.1:$port" extract "$(win "$work/bad.zvk")" "$name" "$(win "$work/out/$name")"
    cmp "good/$name" "out/$name"
done
log >log1.txt
requests >requests1.txt
for hex in $(cut -d' ' -f1 tree.txt); do
    grep -q "^Repair Start: md5=$hex$" log1.txt || fail "no start line for $hex"
    grep -q "^Repair Succeeded: md5=$hex$" log1.txt || fail "no success line for $hex"
    bucket=$(($(run hash 0 "$hex") % 10000))
    grep -q "^GET /repair/Packed/0/${hex:0:2}.IDX HTTP/1.1 bytes=$((bucket * 48))-$((bucket * 48 + 239))$" requests1.txt \
        || { cat requests1.txt; fail "no index request for $hex"; }
done
grep -q '^  Downloading index data: url=http://127.0.0.1:'"$port"'/repair/Packed/0/..\.IDX, offset=[0-9]*, length=240$' log1.txt
grep -q '^  Downloading repair data: url=http://127.0.0.1:'"$port"'/repair/Packed/[0-9a-f]*\.dat, offset=[0-9]*, length=[0-9]*$' log1.txt
[ "$(grep -c '^  Repaired from internet: ' log1.txt)" = 13 ] || { cat log1.txt; fail "not 13 ranges from the server"; }
grep -q '^Repair Failed' log1.txt && fail "a repair failed"
[ -s prog/Data/Repair.head ] && [ -s prog/Data/Repair.data ] || fail "no cache files"
[ $(( $(stat -c %s prog/Data/Repair.head) % 32 )) = 0 ] || fail "a partial head record"
before=$(wc -l <requests1.txt)

# Second run: from the cache, with no request at all.
: >prog/Logs/Repair.log
run --repair "127.0.0.1:$port" verify "$(win "$work/bad.zvk")" >verify2.txt 2>&1 || { cat verify2.txt; log; fail "verify from the cache failed"; }
log >log2.txt
[ "$(grep -c '^  Repaired from memory cache: ' log2.txt)" = 13 ] || { cat log2.txt; fail "not 13 ranges from the cache"; }
grep -q 'Downloading' log2.txt && fail "the second run asked the server"
[ "$(requests | wc -l)" = "$before" ] || fail "the second run made requests"

# A byte of a cached block flipped: the check catches it, the block comes
# from the server again, and the run after that is right from the cache.
python3 - prog/Data/Repair.head prog/Data/Repair.data <<'PY'
import struct, sys
head = open(sys.argv[1], "rb").read()
position, length = struct.unpack_from("<II", head, 24)
data = bytearray(open(sys.argv[2], "rb").read())
data[position + length // 2] ^= 0x01
open(sys.argv[2], "wb").write(data)
PY
cp prog/Data/Repair.data flipped.data
: >prog/Logs/Repair.log
run --repair "127.0.0.1:$port" verify "$(win "$work/bad.zvk")" >verify3.txt 2>&1 || { cat verify3.txt; log; fail "a flipped cache byte was not mended"; }
log >log3.txt
grep -q '^  Repaired from internet: ' log3.txt || { cat log3.txt; fail "the flipped block was not fetched again"; }
requests >requests3.txt
[ "$(wc -l <requests3.txt)" -gt "$before" ] || fail "no request for the flipped block"
cmp -n "$(stat -c %s flipped.data)" flipped.data prog/Data/Repair.data || fail "bytes a record names changed"
before=$(wc -l <requests3.txt)
: >prog/Logs/Repair.log
for name in noise.bin story.txt; do
    run --repair "127.0.0.1:$port" extract "$(win "$work/bad.zvk")" "$name" "$(win "$work/out/again-$name")"
    cmp "good/$name" "out/again-$name"
done
log >log4.txt
grep -q 'Downloading' log4.txt && { cat log4.txt; fail "the run after the flip asked the server"; }
[ "$(requests | wc -l)" = "$before" ] || fail "the run after the flip made requests"
# --repair without its server is a wrong command line.
set +e
run verify "$(win "$work/x.zvk")" --repair >/dev/null 2>&1
[ $? -eq 2 ] || fail "--repair without a server did not give 2"
set -e
echo "repair round trip: ok"
