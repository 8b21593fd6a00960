#!/bin/bash
# What the log tests expect, worked out by date -u for the tests' fake
# clock: it starts at 1700000000.1234 s after 1970 and later jumps to a day
# and 5.5678 s after that. Lines end with CRLF, as text-mode streams write.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
start=1700000000
later=$((start + 86400 + 5))
sep="#$(printf -- '-%.0s' $(seq 59))"
date -u -d @$start +%y%m%d-%H%M%S > start-name.txt
date -u -d @$start +%y%m%d > start-day.txt
printf '\r\n%s\r\n# System started at %s.1234\r\n# system: @SYSTEM@\r\n%s\r\n' \
    "$sep" "$(date -u -d @$start '+%Y-%m-%d %H:%M:%S')" "$sep" > start-header.txt
printf '\r\n%s\r\n# %s\r\n# system: @SYSTEM@\r\n%s\r\n' "$sep" "$(date -u -d @$later +%Y-%m-%d)" "$sep" > later-header.txt
{
    cat start-header.txt
    printf '%s.1234 first line\r\n' "$(date -u -d @$start +%H:%M:%S)"
    printf '%s.5678 second line: 42 -7 0x1f "text"\r\n' "$(date -u -d @$later +%H:%M:%S)"
    printf '%s.5678 third line after reopening\r\n' "$(date -u -d @$later +%H:%M:%S)"
} > appended.log
{
    cat later-header.txt
    printf '%s.5678 fourth line in a new file\r\n' "$(date -u -d @$later +%H:%M:%S)"
} > recreated.log
