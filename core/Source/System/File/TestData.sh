#!/bin/bash
# Data the file stack's tests compare against, made with the machine's own tools.
set -e
out=$1
mkdir -p "$out"
cd "$out"
# 25 MiB: a copy moves it in chunks of 10, 10 and 5 MiB.
[ -f big.bin ] && [ "$(stat -c %s big.bin)" = 26214400 ] || head -c 26214400 /dev/urandom > big.bin
md5sum big.bin | cut -d' ' -f1 > big.md5
# Byte i is i mod 251, 300000 bytes.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(300000)))' > pattern.bin
printf 'hello' > five.txt
: > empty.txt
printf 'dated' > dated.txt
touch -d @1234567890 dated.txt
