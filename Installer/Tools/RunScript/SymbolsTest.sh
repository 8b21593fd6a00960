#!/bin/bash
# What symbols may cost a run, end to end through the script driver under
# Wine, its peak memory read from the Linux side (GNU time's maximum
# resident size, against a run of a one-element script):
# - a table file with a document type of its own (an entity of 2 MiB used
#   four times), as the localization and as the product table, fails its
#   load at the declaration with the reader's error naming the file;
# - a table of 4 MiB of the shortest distinct lines loads, and one byte more
#   fails its load with an ERROR naming the file;
# - a script whose log elements would add 64 MiB in all stops expanding at
#   the script's budget, with an ERROR naming the element that overdraws
#   it;
# - a script that spends the budget to its last 100 bytes installs, its
#   texts whole in the install log;
# and none of them takes as much as 128 MiB above the small run.
set -euo pipefail
driver=$1
sample=$2  # the driver's sample, for its tables
# shellcheck source=Installer/Tools/RunScript/TestCommon.sh
. "$(dirname "$0")/TestCommon.sh"

status=0 out= peak=0
run() {  # localization table, product table, script, destination
  set +e
  /usr/bin/time -o "$work/peak" -f %M "$top/tools/wine-run" "$driver" \
    --externallocalizationxml="$(win "$1")" --externalproductdataxml="$(win "$2")" \
    --script="$(win "$3")" --destination="$(win "$4")" >"$work/out" 2>&1
  status=$?
  set -e
  out=$(tr -d '\r' <"$work/out")
  peak=$(tail -1 "$work/peak")
}
said() { grep -qF -- "$1" <<<"$out"; }
script() {  # file, body inside <install><target location="user">
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<install><target location="user">\n%s\n</target></install>\n' \
    "$2" >"$1"
}
localization=$sample/Localization.xml
product=$sample/ProductData.xml

script "$work/small.xml" '<log message="small"/>'
run "$localization" "$product" "$work/small.xml" "$work/small"
[ "$status" = 0 ] || { echo "$out"; fail "the small run: exit $status"; }
base=$peak
within() {  # what, bound in MiB above the small run
  local extra=$(((peak - base) / 1024))
  echo "$1: peak $((peak / 1024)) MiB, $extra MiB above the small run"
  [ "$extra" -lt "$2" ] || fail "$1 took $extra MiB above the small run"
}

# ---- Tables with entities of their own ------------------------------------------------
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
for name, element in (("Localization.xml", "localization"), ("ProductData.xml", "product_data")):
    with open("%s/%s" % (work, name), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE %s [<!ENTITY e "%s">]>\n<%s>\nA &e;&e;&e;&e;\n</%s>\n'
                % (element, "e" * (2 << 20), element, element))
EOF
for table in Localization ProductData; do
  if [ $table = Localization ]; then run "$work/$table.xml" "$product" "$work/small.xml" "$work/t$table"
  else run "$localization" "$work/$table.xml" "$work/small.xml" "$work/t$table"; fi
  [ "$status" = 1 ] || { echo "$out"; fail "the $table table: exit $status"; }
  said "$(win "$work/$table.xml"): 0 symbols, ERROR: Expat: document type declarations are not allowed at line 2 of \"$(win "$work/$table.xml")\"." ||
    { echo "$out"; fail "the $table table: no refusal naming it"; }
  within "the $table table" 32
done

# ---- A table's text at its bound and past it ------------------------------------------
# 4 MiB of the shortest lines that make distinct entries (a key of three or
# four characters alone), the costliest table the bound lets in; one byte
# more is refused as it is read.
python3 - "$work" <<'EOF'
import itertools, sys
work, bound = sys.argv[1], 4 << 20
chars = [chr(c) for c in range(0x21, 0x7F) if chr(c) not in "#&<]"]
lines = []
size = 0
for length in (3, 4):
    for key in itertools.product(chars, repeat=length):
        if size + length + 1 > bound - 16:
            break
        lines.append("".join(key))
        size += length + 1
text = "\n".join(lines) + "\n"
text += "Last " + "v" * (bound - len(text) - 5)
for name, size in (("bound", bound), ("past", bound + 1)):
    with open("%s/%s.xml" % (work, name), "w") as f:
        f.write("<localization>" + text + "v" * (size - bound) + "</localization>")
with open("%s/bound.count" % work, "w") as f:
    f.write("%d" % (len(lines) + 1))
EOF
run "$work/bound.xml" "$product" "$work/small.xml" "$work/bound"
said "$(win "$work/bound.xml"): $(cat "$work/bound.count") symbols, SUCCESS" || { echo "$out"; fail "the table at the bound"; }
within "the table at the bound" 256
run "$work/past.xml" "$product" "$work/small.xml" "$work/past"
[ "$status" = 1 ] || { echo "$out"; fail "the table past the bound: exit $status"; }
said "$(win "$work/past.xml"): 0 symbols, ERROR: The symbol table in \"$(win "$work/past.xml")\" is larger than 4194304 bytes." ||
  { echo "$out"; fail "the table past the bound: no ERROR naming it"; }

# ---- The script's budget ---------------------------------------------------------------
# {A} adds 10,997 bytes a use: 18 log elements of 339 uses would add just
# under 64 MiB, and the fifth, on line 8, overdraws the 16 MiB budget.
value=$(head -c 11000 /dev/zero | tr '\0' v)
uses=$(printf '{A}%.0s' $(seq 339))
body="<replace symbol=\"A\" with=\"$value\"/>"
for _ in $(seq 18); do body+=$'\n'"<log message=\"$uses\"/>"; done
script "$work/spend.xml" "$body"
run "$localization" "$product" "$work/spend.xml" "$work/spend"
said "line 8 <log>: ERROR: The symbols in <log> on line 8 expand past 4 MiB, or past 16 MiB in the whole script." ||
  { echo "$out"; fail "no ERROR naming the element that overdraws the budget"; }
said "line 7 <log>: ERROR" && { echo "$out"; fail "an element within the budget was refused"; }
within "the script of 64 MiB" 128

# Spent to its last 100 bytes: 1,525 uses of {A} and one of {F}.
fill=$(head -c $((16 * 1024 * 1024 - 100 - 1525 * 10997 + 3)) /dev/zero | tr '\0' f)
body="<replace symbol=\"A\" with=\"$value\"/><replace symbol=\"F\" with=\"$fill\"/><log message=\"{F}\"/>"
for n in 339 339 339 339 169; do body+=$'\n'"<log message=\"$(printf '{A}%.0s' $(seq $n))\"/>"; done
script "$work/spent.xml" "$body"
run "$localization" "$product" "$work/spent.xml" "$work/spent"
[ "$status" = 0 ] || { echo "$out"; fail "the spent budget: exit $status"; }
said "  read: SUCCESS" || { echo "$out"; fail "the spent budget: the read"; }
said "== commit: completed" || { echo "$out"; fail "the spent budget: no commit"; }
python3 - "$work/spent/Emberhold Install Log.html" <<'EOF' || fail "the install log does not hold the texts whole"
import re, sys
runs = sorted(len(r) for r in re.findall(r"v{11000,}", open(sys.argv[1], encoding="utf-8").read()))
assert runs == [169 * 11000] + [339 * 11000] * 4, runs
EOF
within "the spent budget" 128
echo "symbols: two tables refused, one at its bound and one past it, a budget overdrawn and one spent"
