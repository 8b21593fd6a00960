#!/usr/bin/env python3
"""The packer's check of a game patch: a table of stages, each a good one
with one mistake a patch maker makes, packed by PackInstaller.sh as the
README's section does, for a small game at data level 2 that MakeGame.sh
makes (Emh.exe, the enUS locale, a loose Docs\\Readme.txt):

    PatchCheckTest.py TOP ZVK PROGRAM KEYS STAMPED WORK

A refused stage must end the packing with exit code 1, print exactly the
case's findings, and leave its output folder empty; a stage with warnings
only, and the good one, pack as before, their warnings printed, and leave
the archive and the installer there and nothing else (no key's numbers).
"""
import os
import shutil
import subprocess
import sys

top, zvk, program, keys, stamped, work = sys.argv[1:]

GOOD = {
    'patch.cmd': 'FileVersionEqualTo $(InstallPath)\\Emh.exe 2.0.1.0 255.255.255.0\r\n'
                 'TargetVersion 2.0.2.0\r\nPatchVersion 2.0.2.1\r\n',
    'patch.lst': 'Emh.exe;Emh.exe.ptc;base\r\nDocs\\Readme.txt;Readme.txt.ptc;base\r\n'
                 'Interface\\Frame.lua;Frame.lua.ptc;enUS\r\nD:Art\\Old.art;base\r\n',
    'hdfiles.lst': 'Emh.exe;base\r\nDocs\\Readme.txt;base\r\n',
    'revert.lst': '\r\n',
    'delete.lst': 'old.txt\r\n',
    'optional.lst': 'Docs\\Readme.txt\r\n',
}
PATCH_FILES = ('Emh.exe.ptc', 'Readme.txt.ptc', 'Frame.lua.ptc')
PER_LOCALE = ', as the game keeps its data per locale (it has a Data\\common.ZVK).'
PATCH_SHAPE = ('does not fit the list: its lines are TARGET;PATCH;LOCALE, or D:TARGET;LOCALE to delete an '
               "archive's file (';' between the fields, none empty)")
CODES = 'base (every locale\'s) or one of enUS, koKR, enGB, frFR, deDE, esES, zhCN, zhTW, enSG, enHK, ruRU, esMX.'
NO_CONDITION = ('WARNING: patch.cmd: the patch has no version condition (FileVersionEqualTo PATH VERSION MASK, or '
                'another of the six), so nothing refuses a second run of it, which then fails on files it patched '
                'already: add one on a file the patch changes, such as $(InstallPath)\\Emh.exe.')


def replaced(name, old, new):
    return {name: GOOD[name].replace(old, new, 1)}


# (what the case is, the files changed (None: removed), with the game or
# not, the findings printed; a refusal ends with its count).
CASES = [
    ('the good stage', {}, True, []),
    ('a patch.lst line without its locale', replaced('patch.lst', 'Readme.txt.ptc;base', 'Readme.txt.ptc'), True,
     ['ERROR: patch.lst, line 2: "Docs\\Readme.txt;Readme.txt.ptc" ' + PATCH_SHAPE + PER_LOCALE]),
    ('the same without the game, its data level told by TargetVersion',
     replaced('patch.lst', 'Readme.txt.ptc;base', 'Readme.txt.ptc'), False,
     ['ERROR: patch.lst, line 2: "Docs\\Readme.txt;Readme.txt.ptc" ' + PATCH_SHAPE +
      ', as a game of data level 2 keeps its data per locale (TargetVersion 2.0.2.0).']),
    ('a TargetVersion that tells no data level, without the game',
     replaced('patch.cmd', 'TargetVersion 2', 'TargetVersion 0'), False,
     ['WARNING: patch.cmd: TargetVersion "0.0.2.0" names no data level (its first number 1, 2 or 3): the lists are '
      'checked as a game with per-locale data reads them.']),
    ('commas for semicolons', replaced('patch.lst', 'Emh.exe;Emh.exe.ptc;base', 'Emh.exe,Emh.exe.ptc,base'), True,
     ['ERROR: patch.lst, line 1: "Emh.exe,Emh.exe.ptc,base" ' + PATCH_SHAPE + PER_LOCALE]),
    ('a field too many, and an empty one',
     replaced('patch.lst', 'Emh.exe;Emh.exe.ptc;base', 'Emh.exe;Emh.exe.ptc;base;x\r\nEmh.exe;;base'), True,
     ['ERROR: patch.lst, line 1: "Emh.exe;Emh.exe.ptc;base;x" ' + PATCH_SHAPE + PER_LOCALE,
      'ERROR: patch.lst, line 2: "Emh.exe;;base" ' + PATCH_SHAPE + PER_LOCALE]),
    ('a deletion of another letter', replaced('patch.lst', 'D:Art', 'X:Art'), True,
     ['ERROR: patch.lst, line 4: "X:Art\\Old.art;base" ' + PATCH_SHAPE + PER_LOCALE]),
    ('a locale that is no code', replaced('patch.lst', 'Frame.lua.ptc;enUS', 'Frame.lua.ptc;fr-FR'), True,
     ['ERROR: patch.lst, line 3: "fr-FR" is not a locale code: write ' + CODES]),
    ('a code in other letters', replaced('hdfiles.lst', 'Emh.exe;base', 'Emh.exe;BASE'), True,
     ['ERROR: hdfiles.lst, line 1: "BASE" is not a locale code: write base, as the table of locale codes does.']),
    ('a Language that is no code', {'patch.cmd': GOOD['patch.cmd'] + 'Language fr-FR\r\n'}, True,
     ['ERROR: patch.cmd, line 4: "fr-FR" is not a locale code: write ' + CODES]),
    ('a patch file not in the stage', {'Readme.txt.ptc': None}, True,
     ['ERROR: patch.lst, line 2: the patch file "Readme.txt.ptc" is not in the stage: put it there under that '
      "name, at the stage's top beside patch.lst."]),
    ('a required list missing', {'revert.lst': None}, True,
     ["ERROR: revert.lst: the list is not in the stage, and the installer needs it: put it at the stage's top (a "
      'list with no lines holds one line end).']),
    ('a target list line with a locale', replaced('delete.lst', 'old.txt', 'old.txt;base'), True,
     ['ERROR: delete.lst, line 1: "old.txt;base" does not fit the list: its lines are a TARGET alone, with no '
      "';'."]),
    ('a target leaving the game folder', replaced('delete.lst', 'old.txt', '..\\old.txt'), True,
     ['ERROR: delete.lst, line 1: "..\\old.txt" is not a target the installer takes: a path below the game folder, '
      "'\\' between its parts, with no ':', '{' or \"..\" part, no device name (CON, NUL, ...), no part ending "
      'in a dot or a blank, and under 260 characters with the game folder.']),
    ('a loose file of the game that hdfiles.lst does not name',
     {'hdfiles.lst': 'Emh.exe;base\r\n', 'optional.lst': None}, True,
     ['ERROR: patch.lst, line 2: "Docs\\Readme.txt" is a loose file of the game, but hdfiles.lst does not name it, '
      'so the installer looks for it in the game\'s archives: add the line "Docs\\Readme.txt;base" to hdfiles.lst.']),
    ('a loose file named for another locale', replaced('hdfiles.lst', 'Readme.txt;base', 'Readme.txt;enUS'), False,
     ['ERROR: patch.lst, line 2: hdfiles.lst names "Docs\\Readme.txt" as a loose file for enUS only: add the line '
      '"Docs\\Readme.txt;base" to hdfiles.lst, or give this line a locale it names.']),
    ('an optional file that hdfiles.lst does not name, without the game', {'hdfiles.lst': 'Emh.exe;base\r\n'}, False,
     ['ERROR: optional.lst, line 1: "Docs\\Readme.txt" is optional, which only a loose file can be, but '
      'hdfiles.lst does not name it: add the line "Docs\\Readme.txt;base" to hdfiles.lst.']),
    ("a target with '/' in one list and '\\' in another", replaced('hdfiles.lst', 'Docs\\', 'Docs/'), True,
     ['ERROR: hdfiles.lst, line 2: "Docs/Readme.txt" is spelled "Docs\\Readme.txt" in patch.lst, line 2: the '
      "installer takes the two for different files; write '\\' between the parts in both."]),
    ('a byte-order mark', {'patch.lst': '\ufeff' + GOOD['patch.lst']}, True,
     ['ERROR: patch.lst, line 1: the file starts with a byte-order mark (EF BB BF), which the installer takes for '
      'the start of "Emh.exe": save it as UTF-8 without one.']),
    ('bytes that are not text', {'hdfiles.lst': GOOD['hdfiles.lst'].encode() + b'Docs\\Lis\xe9z-moi.txt;base\r\n'},
     True,
     ['ERROR: hdfiles.lst, line 3: the line holds bytes that are not text (a control character, or bytes that are '
      'not UTF-8): save hdfiles.lst as plain UTF-8 text.']),
    ('a version condition that does not read',
     replaced('patch.cmd', '2.0.1.0 255.255.255.0', '2.0.1.0'), True,
     ['ERROR: patch.cmd, line 1: the version condition "$(InstallPath)\\Emh.exe 2.0.1.0" does not read as PATH '
      "VERSION MASK (each version four numbers with '.' between), and the installer refuses to start with "
      '"Unrecognized version parameters".']),
    ('a launcher that is the game folder', {'patch.cmd': GOOD['patch.cmd'] + 'SetLauncher .\r\n'}, True,
     ['ERROR: patch.cmd, line 4: "." is not a program the installer starts: a file below the game folder, by a '
      "path the lists' targets could have, its last part the file's name."]),
    ('a patch version past its bound', replaced('patch.cmd', 'PatchVersion 2.0.2.1', 'PatchVersion ' + 'v' * 1025),
     True,
     ['ERROR: patch.cmd, line 3: the PatchVersion is longer than 1024 bytes, and the installer refuses to start '
      'with it: shorten it.']),
    # Warnings only: packed.
    ('a keyword not in the table', replaced('patch.cmd', 'FileVersionEqualTo', 'FileVersionEquals'), True,
     ['WARNING: patch.cmd, line 1: "FileVersionEquals" is not a keyword of patch.cmd, so the installer ignores the '
      'line: did you mean FileVersionEqualTo?', NO_CONDITION]),
    ('a keyword like none', {'patch.cmd': 'Version 2.0.2.1\r\n' + GOOD['patch.cmd']}, True,
     ['WARNING: patch.cmd, line 1: "Version" is not a keyword of patch.cmd, so the installer ignores the line; the '
      'keywords are EmhPatchIndex, FileVersionLessThan, FileVersionEqualTo, FileVersionNotEqualTo, '
      'ProductVersionLessThan, ProductVersionEqualTo, ProductVersionNotEqualTo, SetLauncher, Language, EmhTest, '
      'Universal, TargetVersion, PatchVersion, ClosedBetaHack, IgnoreBackupZvk, FixFonts, ToolsPatch, Repairlist.']),
    ('a condition on a file the patch leaves alone',
     {'patch.lst': GOOD['patch.lst'].replace('Emh.exe;Emh.exe.ptc;base\r\n', ''),
      'hdfiles.lst': GOOD['hdfiles.lst'].replace('Emh.exe;base\r\n', '')}, True,
     ['WARNING: patch.cmd, line 1: the version condition names "Emh.exe", which the patch leaves alone, so it does '
      'not refuse a second run, which then fails on files the first one patched: name a file the patch changes, '
      'or patch this one too.']),
]


def pack(name, changes, with_game, game):
    stage = os.path.join(work, 'stage')
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(os.path.join(stage, 'InstallCD', 'Unpack'))
    files = dict(GOOD, **{patch: b'not a real patch' for patch in PATCH_FILES})
    files.update(changes)
    for file, data in files.items():
        if data is not None:
            with open(os.path.join(stage, file), 'wb') as out:
                out.write(data if isinstance(data, bytes) else data.encode())
    for table in ('Installer/Sample/Localization.xml', 'Installer/Sample/GamePatch/ProductData.xml'):
        shutil.copy(os.path.join(top, table), os.path.join(stage, 'InstallCD', 'Unpack'))
    out = os.path.join(work, 'out')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    archive, installer = os.path.join(out, 'patch.zvk'), os.path.join(out, 'Patch.exe')
    command = ['bash', os.path.join(top, 'Installer/Sample/PackInstaller.sh')] + \
        (['--game=' + game] if with_game else []) + [zvk, program, keys, stage, archive, installer, 'ARCHIVE']
    done = subprocess.run(command, capture_output=True, text=True)
    printed = [line for line in done.stderr.splitlines() if line.startswith(('ERROR: ', 'WARNING: '))]
    return done.returncode, printed, sorted(os.listdir(out)), done.stderr


def main():
    shutil.rmtree(work, ignore_errors=True)
    game = os.path.join(work, 'game')
    subprocess.run(['bash', os.path.join(top, 'Installer/Sample/MakeGame.sh'), zvk,
                    os.path.join(stamped, 'stamped-2.0.1.500.exe'), game], check=True)
    os.makedirs(os.path.join(game, 'Docs'))
    with open(os.path.join(game, 'Docs', 'Readme.txt'), 'w') as out:
        out.write('read me\r\n')
    failures = 0
    for name, changes, with_game, expected in CASES:
        code, printed, listing, said = pack(name, changes, with_game, game)
        refused = any(line.startswith('ERROR: ') for line in expected)
        problems = []
        if printed != expected:
            problems.append('printed:\n      ' + '\n      '.join(printed) + '\n    expected:\n      ' +
                            '\n      '.join(expected))
        if refused and (code != 1 or listing):
            problems.append('exit code %d, left %s: not refused whole' % (code, listing))
        if not refused and (code != 0 or listing != ['Patch.exe', 'patch.zvk']):
            problems.append('exit code %d, the output folder %s: not packed, or not alone\n%s' % (code, listing, said))
        if refused and 'The stage is refused: %d error' % sum(l.startswith('ERROR') for l in expected) not in said:
            problems.append('no count of the errors:\n' + said)
        print('%s: %s' % (name, 'ok' if not problems else 'FAILED'))
        for problem in problems:
            print('    ' + problem)
        failures += bool(problems)
    print('the packer\'s check: %s' % ('ok' if not failures else '%d cases failed' % failures))
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
