#!/usr/bin/env bash
# The sample game patch: an installed game at data level 2 with enUS and
# deDE, and the installer of a patch for it, as the maker ships one.
#
#   MakeGamePatch.sh ZVK PROGRAM KEYS STAMPED OUT
#
# ZVK and PROGRAM are the built zvk.exe and VardmoorUpdater.exe, KEYS the
# build tree's signing-keys folder, STAMPED the folder of the stamped
# programs (Emh.exe 2.0.1.500 and 2.0.2.510). OUT receives:
#   game/      Data\common.ZVK; per locale locale-, speech- and backup-<l>.ZVK
#              (the backups hold copies of the loose files); an earlier
#              Data\patch.ZVK whose other files must survive; the loose
#              Emh.exe and a manual per locale; Uninstall\ with
#              "Uninstall.exe" and the game's "Uninstall.xml"; a left-over
#              "Cache\x.Temporary" and "stale.txt", named in delete.lst;
#              "Docs\Notes.txt", optional, which the user has changed since
#              the patch was made
#   stage/     the patch: patch.cmd, the lists, PTC patches (bsdiff and
#              make-ptc.py) for the changed files in archives and on disk,
#              new files stored whole, Patch.html, the tables
#   new/       what each patched file must become, and expected.txt listing
#              "file TARGET NEW" and "entry ARCHIVE NAME NEW" lines, and
#              "kept TARGET AS-LEFT" for the file the patch must not touch
#   patch/EmberholdPatch.exe   the installer, signed with the text "ARCHIVE"
# VARDMOOR_PRODUCT_DATA_LINES, when set, adds its lines to the product table
# (the main command names its servers there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
zvk=$1 program=$2 keys=$3 stamped=$4 out=$5
makeptc="python3 $top/Installer/Tools/MakePTC/make-ptc.py"
win() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$out"; mkdir -p "$out"
cp "$stamped/stamped-2.0.1.500.exe" "$out/Emh-old.exe"
cp "$stamped/stamped-2.0.2.510.exe" "$out/Emh-new.exe"
# The trees of every archive (trees/<archive>/...), the loose files, the new
# versions and the patch's lists, the same on every build.
python3 - "$out" <<'PY'
import os, random, sys
out = sys.argv[1]
r = random.Random(25)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, 'wb').write(data if isinstance(data, bytes) else data.encode())
def text(tag, n):
    return ''.join('%s line %d: the ember keeps its heat\r\n' % (tag, i) for i in range(n))
def tree(archive, name, data):
    write(os.path.join(out, 'trees', archive.replace('\\', '/'), name.replace('\\', '/')), data)
def loose(name, data):
    write(os.path.join(out, 'game', name.replace('\\', '/')), data)
expected = []
def changed(kind, where, name, old, new, patch, locale):
    """A file the patch changes: its old version in the game, the new one in new/."""
    (tree if kind == 'entry' else lambda a, n, d: loose(n, d))(where, name, old)
    newpath = os.path.join(out, 'new', where.replace('\\', '/') if kind == 'entry' else 'loose', name.replace('\\', '/'))
    write(newpath, new)
    write(os.path.join(out, 'pairs', patch + '.old'), old)
    write(os.path.join(out, 'pairs', patch + '.new'), new)
    expected.append('%s %s %s %s' % (kind, where, name, newpath) if kind == 'entry' else
                    'file %s %s' % (name, newpath))
    return '%s;%s;%s' % (name, patch, locale)

frame = text('frame', 400)
lines = [
    # In the earlier patch archive: patched from there.
    changed('entry', 'Data\\patch.ZVK', 'Interface\\Frame.lua', frame, frame.replace('heat', 'glow', 30), 'Frame.lua.ptc', 'base'),
    changed('entry', 'Data\\common.ZVK', 'Tables\\Items.tbl', text('item', 900), text('item', 950), 'Items.tbl.ptc', 'base'),
    'D:Art\\Old.art;base',
]
tree('Data\\common.ZVK', 'Interface\\Frame.lua', text('frame, first', 300))
tree('Data\\common.ZVK', 'Art\\Old.art', r.randbytes(3000))
tree('Data\\common.ZVK', 'Art\\Keep.art', r.randbytes(5000))
# Carried over from the earlier patch archive, which the new one replaces.
tree('Data\\patch.ZVK', 'Sound\\Kept.wav', r.randbytes(4000))
# A new file: stored whole, copied in by copypatch.
new_lua = text('new', 50)
write(os.path.join(out, 'new', 'Data/patch.ZVK', 'Interface/New.lua'), new_lua)
write(os.path.join(out, 'pairs', 'New.lua.ptc.new'), new_lua)
expected.append('entry Data\\patch.ZVK Interface\\New.lua %s' % os.path.join(out, 'new', 'Data/patch.ZVK', 'Interface/New.lua'))
lines.append('Interface\\New.lua;New.lua.ptc;base')
hd = ['Emh.exe;base', 'Uninstall.exe;base']
for locale in ('enUS', 'deDE'):
    folder = 'Data\\%s\\' % locale
    strings = text('strings ' + locale, 200)
    lines.append(changed('entry', folder + 'locale-%s.ZVK' % locale, 'Interface\\Strings.lua', strings,
                         strings + text('more ' + locale, 20), 'Strings-%s.ptc' % locale, locale))
    expected[-1] = expected[-1].replace(folder + 'locale-%s.ZVK' % locale, folder + 'patch-%s.ZVK' % locale, 1)
    tree(folder + 'speech-%s.ZVK' % locale, 'Speech\\Hello.wav', r.randbytes(2000))
    manual = text('manual ' + locale, 100)
    name = 'Docs\\Manual-%s.txt' % locale
    lines.append(changed('file', None, name, manual, manual.replace('ember', 'EMBER'), 'Manual-%s.ptc' % locale, locale))
    hd.append('%s;%s' % (name, locale))
    tree(folder + 'backup-%s.ZVK' % locale, name, manual)
    tree(folder + 'backup-%s.ZVK' % locale, 'Emh.exe', open(os.path.join(out, 'Emh-old.exe'), 'rb').read())
# The patched archive entries' new home is the new patch archive.
expected = [e.replace('entry Data\\common.ZVK ', 'entry Data\\patch.ZVK ', 1) for e in expected]
loose('Emh.exe', open(os.path.join(out, 'Emh-old.exe'), 'rb').read())
write(os.path.join(out, 'pairs', 'Emh.exe.ptc.old'), open(os.path.join(out, 'Emh-old.exe'), 'rb').read())
write(os.path.join(out, 'pairs', 'Emh.exe.ptc.new'), open(os.path.join(out, 'Emh-new.exe'), 'rb').read())
expected.append('file Emh.exe %s' % os.path.join(out, 'Emh-new.exe'))
lines.append('Emh.exe;Emh.exe.ptc;base')
uninstaller = b'MZ uninstaller 1 ' + r.randbytes(3000)
loose('Uninstall\\Uninstall.exe', uninstaller)
write(os.path.join(out, 'pairs', 'Uninstall.exe.ptc.old'), uninstaller)
write(os.path.join(out, 'pairs', 'Uninstall.exe.ptc.new'), uninstaller.replace(b'uninstaller 1', b'uninstaller 2'))
write(os.path.join(out, 'new', 'loose', 'Uninstall/Uninstall.exe'), uninstaller.replace(b'uninstaller 1', b'uninstaller 2'))
expected.append('file Uninstall\\Uninstall.exe %s' % os.path.join(out, 'new', 'loose', 'Uninstall/Uninstall.exe'))
lines.append('Uninstall.exe;Uninstall.exe.ptc;base')
loose('Uninstall\\Uninstall.xml', '<?xml version="1.0" encoding="UTF-8"?>\r\n<uninstall product="Emberhold">\r\n'
      '<uninstall_file path="Emh.exe" />\r\n</uninstall>\r\n')
# Optional and changed by the user, to the byte count: the patch no longer
# fits it, and it is left as the user left it.
notes = text('notes', 80)
left = notes.replace('heat', 'HEAT', 3)
loose('Docs\\Notes.txt', left)
write(os.path.join(out, 'pairs', 'Notes.txt.ptc.old'), notes)
write(os.path.join(out, 'pairs', 'Notes.txt.ptc.new'), notes.replace('ember', 'EMBER'))
write(os.path.join(out, 'new', 'kept', 'Docs/Notes.txt'), left)
expected.append('kept Docs\\Notes.txt %s' % os.path.join(out, 'new', 'kept', 'Docs/Notes.txt'))
lines.append('Docs\\Notes.txt;Notes.txt.ptc;base')
hd.append('Docs\\Notes.txt;base')
loose('Cache\\x.Temporary', 'left over')
loose('stale.txt', 'stale')
stage = os.path.join(out, 'stage')
write(os.path.join(stage, 'patch.cmd'),
      'FileVersionEqualTo $(InstallPath)\\Emh.exe 2.0.1.0 255.255.255.0\r\nTargetVersion 2.0.2.0\r\n'
      'PatchVersion 2.0.2.510\r\n')
write(os.path.join(stage, 'patch.lst'), ''.join(l + '\r\n' for l in lines))
write(os.path.join(stage, 'hdfiles.lst'), ''.join(l + '\r\n' for l in hd))
write(os.path.join(stage, 'revert.lst'), '\r\n')
write(os.path.join(stage, 'delete.lst'), 'stale.txt\r\n')
write(os.path.join(stage, 'optional.lst'), 'Docs\\Notes.txt\r\n')
write(os.path.join(stage, 'Patch.html'), '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Emberhold 2.0.2'
      '</title></head>\n<body><h1>Emberhold 2.0.2</h1><p>The second patch.</p></body></html>\n')
write(os.path.join(out, 'new', 'expected.txt'), ''.join(e + '\n' for e in expected))
PY

# The patches: bsdiff for every changed pair, new files stored whole.
for old in "$out"/pairs/*.old; do
  name=$(basename "$old" .old)
  bsdiff "$old" "$out/pairs/$name.new" "$out/pairs/$name.bsdiff"
  $makeptc bsdiff "$old" "$out/pairs/$name.bsdiff" "$out/stage/$name"
done
$makeptc stored "$out/pairs/New.lua.ptc.new" "$out/stage/New.lua.ptc"

# Every archive of the game.
(cd "$out/trees" && find . -mindepth 1 -maxdepth 3 -name '*.ZVK' -type d) | while read -r tree; do
  archive=${tree#./}
  mkdir -p "$(dirname "$out/game/$archive")"
  "$top/tools/wine-run" "$zvk" pack "$(win "$out/game/$archive")" "$(win "$out/trees/$archive")" >/dev/null
done

mkdir -p "$out/stage/InstallCD/Unpack"
cp "$here/ProductData.xml" "$top/Installer/Sample/PageLocalization.xml" "$out/stage/InstallCD/Unpack/"
if [ -n "${VARDMOOR_PRODUCT_DATA_LINES:-}" ]; then
  { sed '/^<\/product_data>/d' "$here/ProductData.xml"; printf '%s\n' "$VARDMOOR_PRODUCT_DATA_LINES" '</product_data>'; } \
    >"$out/stage/InstallCD/Unpack/ProductData.xml"
fi
# The sample's texts and the generator's (a key twice is a warning).
sed '/^<\/localization>/d' "$top/Installer/Sample/Localization.xml" >"$out/stage/InstallCD/Unpack/Localization.xml"
{ echo "# The game patch's texts."
  awk 'NR == FNR { seen[$1] = 1; next } !($1 in seen)' "$top/Installer/Sample/Localization.xml" \
    "$here/Localization-patch.txt"
  echo '</localization>'; } >>"$out/stage/InstallCD/Unpack/Localization.xml"
mkdir -p "$out/patch"
bash "$top/Installer/Sample/PackInstaller.sh" --game="$out/game" "$zvk" "$program" "$keys" "$out/stage" "$out/patch.zvk" \
  "$out/patch/EmberholdPatch.exe" ARCHIVE
