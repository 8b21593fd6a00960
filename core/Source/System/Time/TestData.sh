#!/bin/bash
# The calendar and FILETIME cases of the time tests, worked out by python3's
# datetime with plain integer arithmetic.
set -euo pipefail
out=$1
mkdir -p "$out"
python3 - >"$out/expected.txt" <<'PY'
from datetime import datetime, timedelta

EPOCH = datetime(2000, 1, 1)
FT_EPOCH = (EPOCH - datetime(1601, 1, 1)) // timedelta(microseconds=1) * 10
MIN, MAX = -2**63, 2**63 - 1

def library(dt, ns=0):
    return (dt - EPOCH) // timedelta(seconds=1) * 10**9 + ns

times = [0, -1, 1, 999999999, 10**9, -10**9, -10**9 - 1, MIN, MAX, MIN + 1, MAX - 1]
for y, m, d, H, M, S, ns in [
        (1999, 12, 31, 23, 59, 59, 999999999),
        (2000, 2, 28, 23, 59, 59, 999999999), (2000, 2, 29, 12, 0, 0, 0), (2000, 3, 1, 0, 0, 0, 0),
        (2000, 12, 31, 23, 59, 59, 0),
        (1900, 2, 28, 6, 30, 0, 1), (1900, 3, 1, 0, 0, 0, 0), (1900, 12, 31, 0, 0, 0, 0),
        (2100, 2, 28, 23, 0, 0, 0), (2100, 3, 1, 0, 0, 0, 0),
        (2004, 2, 29, 0, 0, 0, 0), (2004, 3, 1, 0, 0, 0, 0), (1708, 6, 15, 8, 9, 10, 11),
        (2292, 1, 1, 0, 0, 0, 0), (2038, 1, 19, 3, 14, 8, 0)]:
    times.append(library(datetime(y, m, d, H, M, S), ns))

for t in times:
    dt = EPOCH + timedelta(seconds=t // 10**9)
    yday = dt.timetuple().tm_yday - 1
    print("cal %d %d %d %d %d %d %d %d %d %d" % (t, dt.year, dt.month, dt.day, dt.hour, dt.minute,
          dt.second, t % 10**9, dt.isoweekday() % 7, yday))

for ft in [0, 1, 33677863631452241, 33677863631452242, FT_EPOCH - 1, FT_EPOCH, FT_EPOCH + 1,
           FT_EPOCH + 10**7 * 86400, 218145304368547758, 218145304368547759, 2**63 - 1, 2**64 - 1]:
    t = (ft - FT_EPOCH) * 100
    print("ft %d %d" % (ft, min(max(t, MIN), MAX)))
PY
