#!/usr/bin/env bash
# The README's section "An installer of your own game patch" followed as it
# stands (tools/readme-section), from a repository top of its own, on a game
# made here from scratch: a folder of a few files, one of them changed in a
# copy, one the patch deletes, nothing of a game's data or program; then the
# same again with the section's PatchVersion line left out, which leaves
# the command file the smallest game's own and must change nothing else:
#
#   OwnGamePatchTest.sh TOP BUILD WORK
#
# The section's lines must end with exit code 0 and a message log that says
# the install completed; the packer must say what it packed and the check
# what it read, and leave the stage as the lines wrote it; the patched file
# must equal what bspatch makes of the original with the section's bsdiff
# patch (and the changed copy), "Emh.exe" be the new program, the deleted
# file be gone and the file the lists do not name be untouched; the log
# entry's title names both versions, and the game holds what the section
# says a run writes (the backup archive with a copy of each loose file
# written, the cache folder, the notes page). The section's second run must
# be refused by the version condition with exit code 2, the game as the
# first left it. A display must be set.
set -uo pipefail
top=$1 build=$2 all=$3
failures=0
fail() { echo "   FAILED: $*"; failures=$((failures + 1)); }

# follow NAME README: the section of README followed in a top of its own.
follow() {
work=$all/$1 readme=$2
echo "==== the section ${1//-/ }"
python3 "$top/tools/readme-section" top "$top" "$build" "$work" || exit 1
game=$work/build/my-game/game new=$work/build/my-game/new out=$work/build/my-game/out
mkdir -p "$game/Docs" "$new/Docs"
python3 - "$game" "$new" <<'PY'
import random, sys
game, new = sys.argv[1:]
r = random.Random(8)
text = ''.join('Readme line %d: the ember keeps its heat %d\r\n' % (i, r.randrange(10**6)) for i in range(300))
open(game + '/Docs/Readme.txt', 'w', newline='').write(text)
open(new + '/Docs/Readme.txt', 'w', newline='').write(text.replace('heat', 'glow', 40) + 'A last line.\r\n')
open(game + '/Docs/Kept.txt', 'wb').write(r.randbytes(5000))
open(game + '/old.txt', 'w').write('the patch removes this\n')
PY
cp "$game/Docs/Readme.txt" "$work/Readme.old"
cp "$game/Docs/Kept.txt" "$work/Kept.txt"

python3 "$top/tools/readme-section" run "$readme" "An installer of your own game patch" "$work" 2>&1 |
  tr -d '\r' | tee "$work/section.txt"
code=${PIPESTATUS[0]}
echo "== exit code $code"
[ "$code" = 0 ] || fail "the section's lines ended with $code"
stage=$work/build/my-game/stage
grep -q '^PackInstaller.sh: packed .*: its own game patch, checked against the game ' "$work/section.txt" ||
  fail "the packer did not say what it packed"
grep -Eq '^Checked as the installer reads them: patch.cmd and 4 lists, [0-9]+ lines, against the game ' \
  "$work/section.txt" || fail "the check did not say what it read"
listed=$(cd "$stage" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "./Emh.exe.ptc ./InstallCD/Unpack/Localization.xml ./InstallCD/Unpack/ProductData.xml ./Patch.html \
./Readme.txt.ptc ./delete.lst ./hdfiles.lst ./patch.cmd ./patch.lst ./revert.lst " ] ||
  fail "the stage holds other files than the section wrote: $listed"
command=$(grep -o "printf 'FileVersionEqualTo [^']*'" "$readme" | head -1)
cmp -s <(eval "${command}") "$stage/patch.cmd" || fail "the stage's patch.cmd is not the one the section wrote"
cmp -s <(printf 'Emh.exe;Emh.exe.ptc;base\r\nDocs\\Readme.txt;Readme.txt.ptc;base\r\n') "$stage/patch.lst" &&
  cmp -s <(printf 'Emh.exe;base\r\nDocs\\Readme.txt;base\r\n') "$stage/hdfiles.lst" &&
  cmp -s <(printf '\r\n') "$stage/revert.lst" && cmp -s <(printf 'old.txt\r\n') "$stage/delete.lst" ||
  fail "the stage's lists are not the ones the section wrote"
grep -qx 'MESSAGE: The installation completed successfully.' <(tr -d '\r' <"$out/patch.log" 2>/dev/null) ||
  fail "the message log does not say the install completed"
bspatch "$work/Readme.old" "$work/Readme.bspatch" "$out/Readme.txt.bsdiff" || fail "bspatch"
cmp "$work/Readme.bspatch" "$game/Docs/Readme.txt" && echo "   Docs\\Readme.txt: the same as bspatch's" ||
  fail "Docs\\Readme.txt differs from bspatch's"
cmp -s "$new/Docs/Readme.txt" "$game/Docs/Readme.txt" || fail "Docs\\Readme.txt is not the changed copy"
cmp -s "$build/stamped/stamped-2.0.2.510.exe" "$game/Emh.exe" || fail "Emh.exe is not the new program"
[ ! -e "$game/old.txt" ] || fail "old.txt is still there"
cmp -s "$work/Kept.txt" "$game/Docs/Kept.txt" || fail "Docs\\Kept.txt changed"
title=$(grep -o '<h2>.*</h2>' "$game/Emberhold Install Log.html" 2>/dev/null)
echo "   the log's entry: $title"
[ "$title" = '<h2>Emberhold (<span class="ver">2.0.1.0</span> - <span class="ver">2.0.2.0</span>)</h2>' ] ||
  fail "the log's entry title"
backup=$("$top/tools/wine-run" "$build/core/zvk.exe" list "Z:${game//\//\\}\\Data\\enUS\\backup-enUS.ZVK" | tr -d '\r')
echo "   the backup archive: $(awk '{ print $3 }' <<<"$backup" | tr '\n' ' ')"
[ "$(awk '{ print $3 }' <<<"$backup" | sort | tr '\n' ' ')" = 'Docs\Readme.txt Emh.exe ' ] ||
  fail "the backup archive does not hold the two loose files"
"$top/tools/wine-run" "$build/core/zvk.exe" extract "Z:${game//\//\\}\\Data\\enUS\\backup-enUS.ZVK" 'Docs\Readme.txt' \
  "Z:${work//\//\\}\\Readme.backup" >/dev/null && cmp -s "$new/Docs/Readme.txt" "$work/Readme.backup" ||
  fail "the backup archive's Docs\\Readme.txt is not the new one"
[ -d "$game/Cache/Store/enUS" ] || fail "no Cache\\Store\\enUS"
cmp -s "$work/build/my-game/stage/Patch.html" "$game/Patch.html" || fail "the notes page is not in the game folder"
grep -qx 'exit code 2' "$work/section.txt" || fail "the second run did not end with exit code 2"
grep -qxF '  ERROR: Emh.exe must be version 2.0.1.0, but you have the newer 2.0.2.0.' <(tr -d '\r' <"$out/second.log") ||
  fail "the second run was not refused by its version condition"
}

follow as-written "$top/README.md"
# The command file then holds exactly what the smallest game's patch does.
sed 's/\\r\\nPatchVersion 2\.0\.2\.1\\r\\n/\\r\\n/' "$top/README.md" >"$all/README-without-PatchVersion.md"
! cmp -s "$top/README.md" "$all/README-without-PatchVersion.md" || fail "the section's PatchVersion line was not found"
follow without-its-PatchVersion-line "$all/README-without-PatchVersion.md"
[ "$failures" = 0 ] && { echo "the README's own game patch: ok"; rm -rf "$all"; } || exit 1
