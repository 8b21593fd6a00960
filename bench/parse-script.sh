#!/bin/bash
# Reading an install script of 20,000 operations: the install layer's reader
# (inside the script driver's bench build, timed around ParseInstallScriptFile
# so Wine's start-up is not counted) against xmllint reading the same file.
# Best of five each; both times, the ratio and the peak memory of each. Run
# by hand after tools/test has built the tree; CI does not run it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VARDMOOR_BUILD:-$top/build}
cmake --build "$build/main" --target vardmoor-run-script-bench >/dev/null
export VARDMOOR_WINEPREFIX=$build/wineprefix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script=$work/InstallerFileList.xml

python3 - "$script" <<'PY'
import sys
out = []
w = out.append
w('<?xml version="1.0" encoding="UTF-8"?>\n<install>\n')
w('  <replace symbol="Data" with="Data\\"/>\n  <target location="user">\n')
count = 0
group = 0
while count < 20000:
    group += 1
    w('    <replace symbol="Group" with="group%d"/>\n' % group)
    w('    <if true_condition="Win32"><then>\n')
    w('      <repack_into type="file" conflict="replace" uninstall="normal">\n')
    for i in range(8):
        w('        <repack type="raw" input0="{Data}{Group}\\file%d.dat" to="{Data}{Group}\\file%d.dat" size="%d"/>\n'
          % (i, i, 1000 + i))
    w('      </repack_into>\n')
    w('    </then><else>\n      <flunk message="Unsupported: {Group}"/>\n    </else></if>\n')
    w('    <nonfatal><create_folder path="{Data}{Group}\\Saves" conflict="overlay_folders"/></nonfatal>\n')
    w('    <log message="Installed {Group}."/>\n')
    count += 2 + 8 + 3 + 1  # repack_into's two, the repacks, the nonfatal block, the log
w('  </target>\n</install>\n')
open(sys.argv[1], "w").write("".join(out))
PY
echo "script: $(stat -c %s "$script") bytes, $(grep -c '<repack ' "$script") repack elements"

win() { printf 'Z:%s' "${1//\//\\}"; }
driver=$("$top/tools/wine-run" "$build/main/Installer/Tools/RunScript/vardmoor-run-script-bench.exe" \
  --script="$(win "$script")" --bench=5 | tr -d '\r')
echo "$driver" | sed 's/^/  reader: /'
ours=$(awk '/^best/ {print $2}' <<<"$driver")
ourpeak=$(awk '/^peak/ {print $2}' <<<"$driver")

best=""
for _ in 1 2 3 4 5; do
  ms=$(xmllint --noout --timing "$script" 2>&1 | awk '/^Parsing took/ {print $3}')
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
peerpeak=$(/usr/bin/time -f %M xmllint --noout "$script" 2>&1 | tail -1)
python3 - "$ours" "$best" "$ourpeak" "$peerpeak" <<'PY'
import sys
ours, peer_ms, ourpeak, peerpeak = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
peer = peer_ms / 1000.0
print("install reader  %.3f s (best of 5), peak %s KiB (the whole driver under Wine)" % (ours, ourpeak))
print("xmllint --noout %.3f s (best of 5), peak %s KiB" % (peer, peerpeak))
print("ratio reader/xmllint: %.2f" % (ours / peer if peer > 0 else float("inf")))
PY
