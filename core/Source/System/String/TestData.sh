#!/bin/bash
# Expected results for the string tests, made by the machine's own tools:
# UTF-16LE forms of multilingual text by iconv, and printf renderings by
# coreutils for the conversions where glibc and msvcrt print alike.
set -euo pipefail
out=$1
mkdir -p "$out"

# Latin, Greek, Cyrillic, Hebrew, Arabic, CJK, private use, astral planes
# (U+1F600, U+10348, U+10FFFF), each script once, then the whole repeated so
# the text is longer than the 300 units a WideString keeps inline.
python3 - "$out/multilingual.utf8" <<'PY'
import sys
line = ("Grüße, Ωμέγα, Привет, שלום, مرحبا, 日本語のテキスト, 한국어, "
        "\ue000, \U0001F600 \U00010348 \U0010FFFF, ASCII ~\x7f, ß€\u07ff\u0800\uffee.\n")
open(sys.argv[1], "wb").write((line * 4).encode("utf-8"))
PY
iconv -f UTF-8 -t UTF-16LE "$out/multilingual.utf8" > "$out/multilingual.utf16le"

# Cases are kind;argument;format. One line of the output file per case:
# kind, argument, format, expected text, tab-separated.
# Kinds: i 32-bit integer, L 64-bit integer, f double, s text.
cases=(
  'i;0;%d'         'i;-42;%d'        'i;2147483647;%d'  'i;-2147483648;%i'
  'i;42;%5d'       'i;42;%-5d|'      'i;42;%05d'        'i;42;%+d'
  'i;42;% d'       'i;5;%.3d'        'i;0;%.0d|'        'i;3000000000;%u'
  'i;255;%x'       'i;255;%X'        'i;255;%#x'        'i;255;%#X'
  'i;8;%o'         'i;8;%#o'         'i;4294967295;%x'  'i;-7;%8.3d'
  'L;1234567890123;%lld' 'L;-1234567890123;%lld' 'L;9223372036854775807;%lld'
  'L;18446744073709551615;%llu' 'L;1099511627775;%llx' 'L;1099511627775;%I64X'
  'L;42;%20lld|'   'L;-5;%-8I64d|'
  'f;3.14159;%.2f' 'f;-0.5;%f'       'f;1234.5;%10.3f'  'f;1234.5;%-12.1f|'
  'f;0.0001234;%g' 'f;100;%g'        'f;2.5;%+.1f'      'f;0;%#.0f'
  's;hello;%s'     's;hello;%10s'    's;hello;%-10s|'   's;hello;%.3s'
  's;;[%s]'        's;abc;%5.1s'
)
: > "$out/printf.txt"
for c in "${cases[@]}"; do
  IFS=';' read -r kind arg fmt <<<"$c"
  # coreutils knows "ll" but not the Windows "I64".
  expected=$(printf "${fmt//I64/ll}" "$arg"; echo x)
  printf '%s\t%s\t%s\t%s\n' "$kind" "$arg" "$fmt" "${expected%x}" >> "$out/printf.txt"
done
