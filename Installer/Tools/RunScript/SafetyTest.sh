#!/bin/bash
# What keeps an install on the items it means, end to end through the script
# driver under Wine, checked from the Linux side:
# - a name the disk holds in other letters ("CAFÉ.TXT" for "café.txt", and a
#   Greek and a Cyrillic pair) is one item: a folder replaced and the file
#   written anew leave the new bytes there, under one name;
# - a folder of an installed tree swapped for a link to a folder outside
#   fails the run before its commit, naming the link: the folder outside and
#   the tree are as they were;
# - a script path that leaves its folder, a root path that is not full or
#   climbs, and a device name fail the run (exit code 1) with an ERROR
#   naming the element and the path, into a new and into an existing
#   destination, and nothing outside the destination changes (find -newer);
# - a script that does not read (an attribute no element has) ends the run
#   with its ERROR: no folder made, no registry value written;
# - inputs that would make the 32-bit program hold more than it can (a 4 MB
#   packed patch of 1 GiB, 13 minutes of silent Ogg, a 3 GiB source, a
#   script of 1,000 passes over 2,000 files) fail the run with an ERROR
#   naming the file: everything rolls back and no working name is left;
#   a patch at the bound applies.
set -euo pipefail
driver=$1
sample=$2  # the driver's sample, for its tables
# shellcheck source=Installer/Tools/RunScript/TestCommon.sh
. "$(dirname "$0")/TestCommon.sh"

status=0
out=
run() {  # script file, destination
  set +e
  out=$("$top/tools/wine-run" "$driver" \
    --externallocalizationxml="$(win "$sample/Localization.xml")" \
    --externalproductdataxml="$(win "$sample/ProductData.xml")" \
    --script="$(win "$1")" --destination="$(win "$2")" | tr -d '\r')
  status=$?
  set -e
}
said() { grep -qF -- "$1" <<<"$out"; }
# stamp FILE PATH...: FILE dated in the past and everything under the paths a
# day before it, so that whatever a run writes there is -newer FILE at once.
stamp() {
  local file=$1; shift
  find "$@" -exec touch -h -d '2000-01-01 00:00 UTC' {} +
  touch -d '2000-01-02 00:00 UTC' "$file"
}

# ---- One item whatever its letters --------------------------------------------------
dest=$work/keys/Emberhold
payload=$work/keys/payload
mkdir -p "$dest/Data" "$payload"
pairs=("CAFÉ.TXT café.txt" "ΑΡΧΕΙΟ.DAT αρχειο.dat" "ФАЙЛ.DAT файл.dat")
repacks=
for pair in "${pairs[@]}"; do
  read -r old new <<<"$pair"
  echo "the old $old" >"$dest/Data/$old"
  head -c 3000 /dev/urandom >"$payload/$new"
  repacks+="<repack input0=\"$(win "$payload/$new")\" to=\"Data\\$new\" size=\"3000\"/>"
done
cat >"$work/keys.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<install><target location="user">
  <create_folder path="Data" conflict="replace"/>
  <source location="root"><repack_into type="file" conflict="replace">$repacks</repack_into></source>
</target></install>
EOF
run "$work/keys.xml" "$dest"
[ "$status" = 0 ] || { echo "$out"; fail "the install over other letters: exit $status"; }
said "== commit: completed" || { echo "$out"; fail "no commit"; }
python3 - "$dest/Data" "$payload" "${pairs[@]}" <<'EOF' || fail "the new files"
import os, sys
data, payload, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
names = os.listdir(data)
assert len(names) == len(pairs), names
for pair in pairs:
    old, new = pair.split()
    found = [n for n in names if n.upper() == new.upper()]
    assert len(found) == 1, (new, names)
    with open(os.path.join(data, found[0]), "rb") as a, open(os.path.join(payload, new), "rb") as b:
        assert a.read() == b.read(), found[0]
EOF

# ---- A link swapped in between two runs ----------------------------------------------
dest=$work/links/Emberhold
victim=$work/links/victim
mkdir -p "$dest/Data/Maps" "$victim"
echo own >"$dest/Data/a.txt"
echo own >"$dest/Data/b.txt"
echo "new a" >"$work/links/a.txt"
echo victim >"$victim/a.txt"
echo victim >"$victim/b.txt"
cp -a "$dest" "$work/links/before"
rm -r "$dest/Data"
ln -s "$victim" "$dest/Data"
cp -a "$dest" "$work/links/before-run"
cp -a "$victim" "$work/links/victim-before"
cat >"$work/links.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<install><target location="user">
  <source location="root"><repack_into type="file" conflict="replace">
    <repack input0="$(win "$work/links/a.txt")" to="Data\\a.txt" size="6"/>
  </repack_into></source>
  <delete path="Data\\b.txt"/>
</target></install>
EOF
stamp "$work/links/stamp" "$victim" "$work/links/before"
run "$work/links.xml" "$dest"
[ "$status" = 1 ] || { echo "$out"; fail "the install through a link: exit $status"; }
said "lies behind the link \"$(win "$dest/Data")\", which the installer does not follow." ||
  { echo "$out"; fail "no link message"; }
said "== commit:" && { echo "$out"; fail "the run reached its commit"; }
[ -z "$(find "$victim" "$work/links/before" -newer "$work/links/stamp")" ] || fail "the folder outside changed"
diff -r "$work/links/victim-before" "$victim" || fail "the folder outside changed"
diff -r --no-dereference "$work/links/before-run" "$dest" || fail "the tree changed"

# ---- Script paths that leave their folder -----------------------------------------------
# Each element form, into a new and into an existing destination; the
# folder that holds the destinations holds a victim file and folder too.
paths=$work/paths
mkdir -p "$paths"
echo victim >"$paths/victim.txt"
mkdir -p "$paths/victimdir"
echo victim >"$paths/victimdir/v.txt"
up14=$(printf '..\\%.0s' $(seq 14))
forms=(
  "create_folder|<create_folder path=\"..\\outside\"/>|..\\outside|leaves the folder"
  "create_folder|<create_folder path=\"\\..\" conflict=\"replace\"/>|\\..|leaves the folder"
  "create_folder|<create_folder path=\"${up14}x\"/>|${up14}x|leaves the folder"
  "delete|<delete path=\"..\\victim.txt\"/>|..\\victim.txt|leaves the folder"
  "delete|<delete type=\"recursive_folder\" path=\"..\\victimdir\"/>|..\\victimdir|leaves the folder"
  "repack|<repack_into type=\"file\"><repack type=\"emptyfile\" to=\"..\\x.txt\" size=\"0\"/></repack_into>|..\\x.txt|leaves the folder"
  "repack|<repack_into type=\"file\"><repack type=\"emptyfile\" to=\"NUL.txt\" size=\"0\"/></repack_into>|NUL.txt|names a device"
  "repack|<repack_into type=\"file\"><repack type=\"emptyfile\" to=\"CON\" size=\"0\"/></repack_into>|CON|names a device"
  "repack_into|<repack_into type=\"zvk\" container=\"..\\c.zvk\"><repack type=\"emptyfile\" to=\"x\" size=\"0\"/></repack_into>|..\\c.zvk|leaves the folder"
  "create_shortcut|<create_shortcut origin=\"user\" path=\"Data\" shortcut_name=\"..\\s\"/>|..\\s.lnk|leaves the folder"
  "create_shortcut|<create_shortcut origin=\"user\" path=\"..\\victim.txt\" shortcut_name=\"s\"/>|..\\victim.txt|leaves the folder"
  "create_uninstall_data|<create_uninstall_data path=\"..\\u.xml\"/>|..\\u.xml|leaves the folder"
  "registry_key|<registry_key where=\"user\" key_name=\"Emberhold Safety\" value_name=\"P\" target_path=\"..\\p\"/>|..\\p|leaves the folder"
  "add_remove_programs|<add_remove_programs product=\"Emberhold Safety\" icon_path=\"..\\i.ico\" uninstaller_path=\"u.exe\"/>|..\\i.ico|leaves the folder"
  "launch_on_shutdown|<launch_on_shutdown path=\"..\\run.exe\"/>|..\\run.exe|leaves the folder"
  "must_exist|<must_exist type=\"file\" path=\"..\\victim.txt\"/>|..\\victim.txt|leaves the folder"
  "archive|<archive origin=\"target\" path=\"..\\victim.zvk\"></archive>|..\\victim.zvk|leaves the folder"
  "disc|<disc name=\"Disc 1\" with_file=\"..\\victim.txt\"></disc>|..\\victim.txt|leaves the folder"
  "create_folder|</target><target location=\"root\"><create_folder path=\"Data\\new\"/>|Data\\new|is not a full path"
  "create_folder|</target><target location=\"root\"><create_folder path=\"$(win "$paths")\\new\\..\\..\\x\"/>|$(win "$paths")\\new\\..\\..\\x|is not a full path without"
)
n=0
for existing in no yes; do
  for form in "${forms[@]}"; do
    IFS='|' read -r element body path why <<<"$form"
    n=$((n + 1))
    dest=$paths/dest$n
    if [ $existing = yes ]; then
      mkdir -p "$dest/Data"
      echo installed >"$dest/Data/file.txt"
    fi
    cat >"$work/path$n.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<install><target location="user"><create_folder path="Data" conflict="overlay_folders"/>$body</target></install>
EOF
    stamp "$work/stamp" "$paths"
    run "$work/path$n.xml" "$dest"
    [ "$status" = 1 ] || { echo "$out"; fail "$body (existing: $existing): exit $status"; }
    said "The path \"$path\" of <$element> $why" || { echo "$out"; fail "$body: no message naming <$element> and $path"; }
    said "== commit:" && { echo "$out"; fail "$body: the run reached its commit"; }
    # (the folder holding them changes where a new destination is made and taken back)
    changed=$(find "$paths" -mindepth 1 -newer "$work/stamp" -not -path "$dest" -not -path "$dest/*")
    [ -z "$changed" ] || fail "$body (existing: $existing) changed $changed"
    [ "$(cat "$paths/victim.txt")" = victim ] && [ -f "$paths/victimdir/v.txt" ] || fail "$body: the victim changed"
    if [ $existing = yes ]; then
      [ "$(cat "$dest/Data/file.txt")" = installed ] || fail "$body: the installed file changed"
    fi
  done
done
# ---- A script that does not read --------------------------------------------------------
# Read to its end, each error told, and nothing after: no value, no folder.
dest=$work/unread
mkdir -p "$dest"
cat >"$work/unread.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<install><target location="user">
  <create_folder path="Made"/>
  <registry_key where="user" key_name="Emberhold Safety" value_name="Unread" string="written"/>
  <create_folder path="Other" colour="red"/>
</target></install>
EOF
run "$work/unread.xml" "$dest"
[ "$status" = 1 ] || { echo "$out"; fail "a script that does not read: exit $status"; }
said 'Unrecognized attribute "colour"' || { echo "$out"; fail "a script that does not read: no ERROR"; }
said "== Validate" && { echo "$out"; fail "a script that does not read: validated"; }
[ -z "$(ls -A "$dest")" ] || fail "a script that does not read: left $(ls -A "$dest")"
key='HKCU\Software\Vardmoor Entertainment\Emberhold Safety'
if "$top/tools/wine-run" reg query "$key" /v Unread >/dev/null 2>&1; then
  "$top/tools/wine-run" reg delete "$key" /f >/dev/null 2>&1 || true
  fail "a script that does not read: its registry value was written"
fi

# ---- Inputs past what the program can hold ---------------------------------------------
bounds=$work/bounds
in=$bounds/in
mkdir -p "$in"
head -c 10584000 /dev/zero | oggenc -Q -r -R 44100 -C 2 -B 16 -q -1 -o "$bounds/minute.ogg" -
python3 "$(dirname "$0")/BoundsData.py" "$in" "$bounds/minute.ogg"
fits=$(cat "$in/fits.size")
# Sparse: no disk space is used.
truncate -s 3G "$in/huge.ogg"
truncate -s 16 "$in/small.dat"
truncate -s "$fits" "$in/fits.dat"
# Each repack comes after a new file, whose placeholder the rollback takes
# back: name|repack|the file the ERROR names|what it says.
bound_cases=(
  "patch|<repack type=\"patch\" input0=\"$(win "$in/small.dat")\" input1=\"$(win "$in/claims.ptc")\" to=\"Data\\game.dat\" size=\"16\"/>|$(win "$in/claims.ptc")|(The patch needs 1024 MiB to apply, more than 256 MiB.)"
  "ogg|<repack type=\"ogg\" input0=\"$(win "$in/long.ogg")\" to=\"Data\\long.wav\" size=\"1\"/>|$(win "$in/long.ogg")|Couldn't decompress Ogg data: over 134217728 bytes of samples."
  "source|<repack type=\"ogg\" input0=\"$(win "$in/huge.ogg")\" to=\"Data\\huge.wav\" size=\"1\"/>|$(win "$in/huge.ogg")|There is not enough memory for 3221225472 bytes of"
)
for form in "${bound_cases[@]}"; do
  IFS='|' read -r name body file says <<<"$form"
  dest=$bounds/$name
  mkdir -p "$dest/Data"
  echo installed >"$dest/Data/game.dat"
  cat >"$work/bound-$name.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<install><target location="user"><source location="root"><repack_into type="file" conflict="replace">
  <repack input0="$(win "$in/small.dat")" to="Data\\new.dat" size="16"/>
  $body
</repack_into></source></target></install>
EOF
  run "$work/bound-$name.xml" "$dest"
  [ "$status" = 1 ] || { echo "$out"; fail "$name: exit $status"; }
  grep -F -- "$says" <<<"$out" | grep -qF -- "$file" || { echo "$out"; fail "$name: no ERROR naming $file"; }
  said "== rollback: completed" || { echo "$out"; fail "$name: no rollback"; }
  said "== commit:" && { echo "$out"; fail "$name: the run reached its commit"; }
  [ "$(ls -A "$dest/Data")" = game.dat ] || fail "$name: left $(ls -A "$dest/Data")"
  [ "$(cat "$dest/Data/game.dat")" = installed ] || fail "$name: the installed file changed"
done
# 999 passes after the install's own, then 2,000 files in the last one.
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<install><target location="user">'
  for _ in $(seq 999); do echo '<pass/>'; done
  echo '<repack_into type="file">'
  for i in $(seq 2000); do echo "<repack type=\"emptyfile\" to=\"Data\\f$i\" size=\"0\"/>"; done
  echo '</repack_into></target></install>'
} >"$work/passes.xml"
dest=$bounds/passes
mkdir -p "$dest"
run "$work/passes.xml" "$dest"
[ "$status" = 1 ] || { echo "$out"; fail "1,000 passes: exit $status"; }
said "The installer file list plans more than 1000000 item passes" || { echo "$out"; fail "1,000 passes: no ERROR"; }
said "== ConflictCheck: stopped" || { echo "$out"; fail "1,000 passes: planning went on"; }
[ -z "$(ls -A "$dest")" ] || fail "1,000 passes: left $(ls -A "$dest")"
# At the bound the patch applies: its unpacked body beside its target, with
# the source loaded too.
dest=$bounds/fits
mkdir -p "$dest/Data"
cp --sparse=always "$in/fits.dat" "$dest/Data/game.dat"
cat >"$work/bound-fits.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<install><target location="user"><repack_into type="file" conflict="replace"><source location="root">
  <repack type="patch" input0="$(win "$dest/Data/game.dat")" input1="$(win "$in/fits.ptc")" to="Data\\game.dat" size="$fits"/>
</source></repack_into></target></install>
EOF
run "$work/bound-fits.xml" "$dest"
[ "$status" = 0 ] || { echo "$out"; fail "a patch at the bound: exit $status"; }
cmp -s "$in/fits.dat" "$dest/Data/game.dat" || fail "a patch at the bound: the output"
[ "$(ls -A "$dest/Data")" = game.dat ] || fail "a patch at the bound: left $(ls -A "$dest/Data")"

echo "safety: ${#pairs[@]} spellings, a link, $n refused paths, a script that does not read, ${#bound_cases[@]} inputs" \
  "and a script past the bounds, a patch at the bound"
