#!/usr/bin/env python3
"""The packer's check of a game patch against the program's own reading: a
table of stages, each a good one with one mistake a patch maker makes, for a
small game at data level 2 with the locales enUS and deDE (MakeGame.sh's,
with a loose Docs\\Readme.txt, a file the patch deletes, and an
Interface\\Frame.lua of each locale in its locale archive):

    PatchCheckTest.py TOP ZVK PROGRAM KEYS STAMPED WORK

Each stage is packed by PackInstaller.sh as the README's section does (with
--game= or without), which must print exactly the case's findings: a refused
stage ends with exit code 1, the count of its errors and an empty output
folder; a stage with warnings only, and the good one, pack, print what was
packed and what the check read, and leave the archive and the installer and
nothing else. The stage stays byte for byte as it was. Then the program
reads the same stage, packed without the check, on a fresh copy of the game:
it runs as meant when it completes and leaves the game as the good stage
does (or as the case says it means). The check must refuse exactly the
stages the program does not run as meant.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zlib

top, zvk, program, keys, stamped, work = sys.argv[1:]
wine = os.path.join(top, 'tools', 'wine-run')
make_ptc = os.path.join(top, 'Installer', 'Tools', 'MakePTC', 'make-ptc.py')
game = os.path.join(work, 'game')
new = os.path.join(work, 'new')
patches = os.path.join(work, 'patches')


def win(path):
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as out:
        out.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def zvk_pack(archive, folder):
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    subprocess.run([wine, zvk, 'pack', win(archive), win(folder)], check=True, stdout=subprocess.DEVNULL)


def ptc(old, new_file, out):
    raw = out + '.bsdiff'
    subprocess.run(['bsdiff', old, new_file, raw], check=True)
    subprocess.run(['python3', make_ptc, 'bsdiff', old, raw, out], check=True)
    return raw


LOCALES = ('enUS', 'deDE')
FRAME = {'enUS': '-- the frame, in English\r\nlocal width = 640\r\n',
         'deDE': '-- der Rahmen, auf Deutsch\r\nlocal width = 640\r\nlocal height = 480\r\n'}
README = ''.join('Readme line %d: the ember keeps its heat\r\n' % i for i in range(40))


def make_game():
    """The game, the new files and every patch the cases use."""
    for locale in LOCALES:
        folder = os.path.join(work, 'data', locale)
        write(os.path.join(folder, 'Interface', 'Frame.lua'), FRAME[locale])
        write(os.path.join(folder, 'locale.txt'), locale)
        zvk_pack(os.path.join(game, 'Data', locale, 'locale-%s.ZVK' % locale), folder)
        write(os.path.join(new, 'Frame-%s.lua' % locale), FRAME[locale].replace('640', '800'))
    speech = os.path.join(work, 'data', 'speech')
    write(os.path.join(speech, 'speech.txt'), 'speech')
    zvk_pack(os.path.join(game, 'Data', 'deDE', 'speech-deDE.ZVK'), speech)
    common = os.path.join(work, 'data', 'common')
    write(os.path.join(common, 'Art', 'Old.art'), 'old art')
    zvk_pack(os.path.join(game, 'Data', 'common.ZVK'), common)
    subprocess.run(['bash', os.path.join(top, 'Installer/Sample/MakeGame.sh'), zvk,
                    os.path.join(stamped, 'stamped-2.0.1.500.exe'), game], check=True)
    write(os.path.join(game, 'Docs', 'Readme.txt'), README)
    write(os.path.join(game, 'old.txt'), 'the patch deletes this\r\n')
    shutil.copy(os.path.join(stamped, 'stamped-2.0.2.510.exe'), os.path.join(new, 'Emh.exe'))
    write(os.path.join(new, 'Readme.txt'), README.replace('heat', 'glow') + 'A last line.\r\n')
    write(os.path.join(work, 'other', 'Readme.txt'), README + 'A line the game never had.\r\n')
    os.makedirs(patches)
    ptc(os.path.join(game, 'Emh.exe'), os.path.join(new, 'Emh.exe'), os.path.join(patches, 'Emh.exe.ptc'))
    raw = ptc(os.path.join(game, 'Docs', 'Readme.txt'), os.path.join(new, 'Readme.txt'),
              os.path.join(patches, 'Readme.txt.ptc'))
    shutil.copy(raw, os.path.join(patches, 'Readme.raw'))
    ptc(os.path.join(work, 'other', 'Readme.txt'), os.path.join(new, 'Readme.txt'),
        os.path.join(patches, 'Readme-other.ptc'))
    for locale in LOCALES:
        ptc(os.path.join(work, 'data', locale, 'Interface', 'Frame.lua'), os.path.join(new, 'Frame-%s.lua' % locale),
            os.path.join(patches, 'Frame-%s.ptc' % locale))


GOOD = {
    'patch.cmd': 'FileVersionEqualTo $(InstallPath)\\Emh.exe 2.0.1.0 255.255.255.0\r\n'
                 'TargetVersion 2.0.2.0\r\nPatchVersion 2.0.2.1\r\n',
    'patch.lst': 'Emh.exe;Emh.exe.ptc;base\r\nDocs\\Readme.txt;Readme.txt.ptc;base\r\n'
                 'Interface\\Frame.lua;Frame-enUS.ptc;enUS\r\nInterface\\Frame.lua;Frame-deDE.ptc;deDE\r\n'
                 'D:Art\\Old.art;base\r\n',
    'hdfiles.lst': 'Emh.exe;base\r\nDocs\\Readme.txt;base\r\n',
    'revert.lst': '\r\n',
    'delete.lst': 'old.txt\r\n',
    'optional.lst': 'Docs\\Readme.txt\r\n',
}
PATCH_FILES = ('Emh.exe.ptc', 'Readme.txt.ptc', 'Frame-enUS.ptc', 'Frame-deDE.ptc')
PER_LOCALE = ', as the game keeps its data per locale (it has a Data\\common.ZVK).'
PATCH_SHAPE = ('does not fit the list: its lines are TARGET;PATCH;LOCALE, or D:TARGET;LOCALE to delete an '
               "archive's file (';' between the fields, none empty)")
CODES = 'base (every locale\'s) or one of enUS, koKR, enGB, frFR, deDE, esES, zhCN, zhTW, enSG, enHK, ruRU, esMX.'
NO_CONDITION = ('WARNING: patch.cmd: the patch has no version condition (FileVersionEqualTo PATH VERSION MASK, or '
                'another of the six), so nothing refuses a second run of it, which then fails on files it patched '
                'already: add one on a file the patch changes, such as $(InstallPath)\\Emh.exe.')
REFUSES = 'the installer refuses to start with this stage: '
SUPPORT = 'Please contact support.'
LONG = 'Docs\\' + 'x' * 232 + '.txt'  # 241 characters


def replaced(name, old, replacement):
    assert old in GOOD[name], (name, old)
    return {name: GOOD[name].replace(old, replacement, 1)}


def with_patches(**files):
    return {name: read(os.path.join(patches, source)) for name, source in files.items()}


def apply_failure(patch, source, made_from):
    """PTCApply's words for a patch made from made_from, tried on source."""
    if len(source) != len(made_from):
        detail = '(Invalid source file size: expected %d, actual %d.)' % (len(made_from), len(source))
    else:
        detail = '(CRC mismatch: expected 0x%08x, actual 0x%08x.)' % (zlib.crc32(made_from), zlib.crc32(source))
    return 'Could not apply the patch %s. %s %s (VardmoorUpdate::PTCApply)' % (patch, detail, SUPPORT)


def not_fitting(line, patch, target, failure):
    return ('ERROR: patch.lst, line %d: the patch "%s" does not fit the game\'s "%s", and the run fails on it: "%s" '
            'It was made from another file than the game holds (another version, or another locale\'s): make it '
            'again from the game\'s file.' % (line, patch, target, failure))


def cases():
    """(what the case is, the files changed (None: removed), with the game or
    not, the findings printed, and what the program leaves when it runs as
    the stage means, where that is not the good stage's)."""
    readme = read(os.path.join(game, 'Docs', 'Readme.txt'))
    other = read(os.path.join(work, 'other', 'Readme.txt'))
    frame = {locale: FRAME[locale].encode() for locale in LOCALES}
    return [
        ('the good stage', {}, True, []),
        ('the good stage, without the game', {}, False, []),
        ('a patch.lst line without its locale', replaced('patch.lst', 'Readme.txt.ptc;base', 'Readme.txt.ptc'),
         True, ['ERROR: patch.lst, line 2: "Docs\\Readme.txt;Readme.txt.ptc" ' + PATCH_SHAPE + PER_LOCALE]),
        ('the same without the game, its data level told by TargetVersion',
         replaced('patch.lst', 'Readme.txt.ptc;base', 'Readme.txt.ptc'), False,
         ['ERROR: patch.lst, line 2: "Docs\\Readme.txt;Readme.txt.ptc" ' + PATCH_SHAPE +
          ', as a game of data level 2 keeps its data per locale (TargetVersion 2.0.2.0).']),
        ('a TargetVersion that tells no data level, without the game',
         replaced('patch.cmd', 'TargetVersion 2', 'TargetVersion 0'), False,
         ['WARNING: patch.cmd: TargetVersion "0.0.2.0" names no data level (its first number 1, 2 or 3): the lists '
          'are checked as a game with per-locale data reads them.']),
        ('a TargetVersion of another data level', replaced('patch.cmd', 'TargetVersion 2', 'TargetVersion 3'), True,
         ['ERROR: patch.cmd, line 2: ' + REFUSES + '"Emberhold must be version 2.0.0.6150.": the game is of data '
          'level 2 (the archives under its Data tell), so TargetVersion\'s first number must be 2, or 0 for a game '
          'of any level.']),
        ('no TargetVersion, without the game', replaced('patch.cmd', 'TargetVersion 2.0.2.0\r\n', ''), False,
         ['ERROR: patch.cmd: ' + REFUSES + '"Emberhold must be version 2.0.0.6150.": the command file needs a '
          'TargetVersion whose first number is the game\'s data level.']),
        ('EmhPatchIndex 1', {'patch.cmd': GOOD['patch.cmd'] + 'EmhPatchIndex 1\r\n'}, False,
         ['ERROR: patch.cmd, line 4: ' + REFUSES + '"Invalid EmhPatchIndex "1". ' + SUPPORT + '": EmhPatchIndex N '
          'is 2 to 9, the patch then writing Data\\patch-N.ZVK; without the line it writes Data\\patch.ZVK.']),
        ('a version condition on a file without a version resource',
         replaced('patch.cmd', 'Emh.exe 2.0.1.0 255.255.255.0', 'Docs\\Readme.txt 1.0.0.0 255.255.255.255'), True,
         ['ERROR: patch.cmd, line 1: ' + REFUSES + '"There was an error reading {game}Docs\\Readme.txt. ' + SUPPORT +
          ' (CompareVersion)": "Docs\\Readme.txt" has no version resource, which the condition reads: name a file '
          'of the game that has one, such as $(InstallPath)\\Emh.exe.']),
        ('a version with bits outside its mask',
         replaced('patch.cmd', '2.0.1.0 255.255.255.0', '2.0.1.500 255.255.255.255'), True,
         ['ERROR: patch.cmd, line 1: no installed version can meet the condition "$(InstallPath)\\Emh.exe 2.0.1.500 '
          '255.255.255.255" (its part 500 has bits outside the mask\'s 255, so an installed 500 reads as 244 and '
          'never equals it: a mask part is up to 65535 (65535 compares the whole part, 0 leaves it out)), so the '
          'installer refuses to start on every game.']),
        ('commas for semicolons', replaced('patch.lst', 'Emh.exe;Emh.exe.ptc;base', 'Emh.exe,Emh.exe.ptc,base'),
         True, ['ERROR: patch.lst, line 1: "Emh.exe,Emh.exe.ptc,base" ' + PATCH_SHAPE + PER_LOCALE]),
        ('an empty patch field', replaced('patch.lst', 'Readme.txt;Readme.txt.ptc;base', 'Readme.txt;;base'), True,
         ['ERROR: patch.lst, line 2: "Docs\\Readme.txt;;base" ' + PATCH_SHAPE + PER_LOCALE]),
        ('a field too many', replaced('patch.lst', 'Emh.exe;Emh.exe.ptc;base', 'Emh.exe;Emh.exe.ptc;base;x'), True,
         ['WARNING: patch.lst, line 1: "Emh.exe;Emh.exe.ptc;base;x" has a field too many for the list '
          '(TARGET;PATCH;LOCALE, or D:TARGET;LOCALE to delete an archive\'s file), which the installer ignores: '
          'leave it out.']),
        ("a trailing ';' on patch.lst and hdfiles.lst lines",
         dict(replaced('patch.lst', 'Readme.txt.ptc;base', 'Readme.txt.ptc;base;'),
              **replaced('hdfiles.lst', 'Emh.exe;base', 'Emh.exe;base;')), True,
         ['WARNING: patch.lst, line 2: "Docs\\Readme.txt;Readme.txt.ptc;base;" ends with \';\', which the installer '
          'reads past: leave it out.',
          'WARNING: hdfiles.lst, line 1: "Emh.exe;base;" ends with \';\', which the installer reads past: leave it '
          'out.']),
        ('a deletion of another letter', replaced('patch.lst', 'D:Art', 'X:Art'), True,
         ['ERROR: patch.lst, line 5: "X:Art\\Old.art;base" ' + PATCH_SHAPE + PER_LOCALE]),
        ('a locale that is no code', replaced('patch.lst', 'Frame-deDE.ptc;deDE', 'Frame-deDE.ptc;de-DE'), True,
         ['ERROR: patch.lst, line 4: "de-DE" is not a locale code: write ' + CODES]),
        ('a code in other letters', replaced('hdfiles.lst', 'Emh.exe;base', 'Emh.exe;BASE'), True,
         ['ERROR: hdfiles.lst, line 1: "BASE" is not a locale code: write base, as the table of locale codes does.']),
        ('no line for an installed locale', replaced('patch.lst', 'Interface\\Frame.lua;Frame-deDE.ptc;deDE\r\n', ''),
         True,
         ['ERROR: patch.lst: ' + REFUSES + '"This patch holds no data for the installed language deDE. ' + SUPPORT +
          ' (SetLanguage)": the game has the locales base, enUS, deDE, and patch.lst needs a line for each of them, '
          'or base lines only: it has none for deDE.']),
        ('a Language that is no code, which a game with per-locale data passes over',
         {'patch.cmd': GOOD['patch.cmd'] + 'Language fr-FR\r\n'}, True,
         ['WARNING: patch.cmd, line 4: "fr-FR" is not a locale code: write ' + CODES + ' The installer reads it as '
          '"fr-F" and, as the game keeps its data per locale (it has a Data\\common.ZVK), passes over it.']),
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
         ['ERROR: delete.lst, line 1: "..\\old.txt" is not a target the installer takes: a path below the game '
          "folder, '\\' between its parts, with no ':', '{' or \"..\" part, no device name (CON, NUL, ...), no part "
          'ending in a dot or a blank, and under 260 characters with the game folder.']),
        ('a delete.lst target of 241 characters, without the game', replaced('delete.lst', 'old.txt', LONG), False,
         [re.compile(re.escape('ERROR: delete.lst, line 1: "%s" is 241 characters long, and with the game folder '
                               '(' % LONG) + r'\d+' + re.escape(' characters) it reaches 260, which the installer '
                                                                'refuses: shorten it.'))]),
        ('a loose file of the game that hdfiles.lst does not name',
         {'hdfiles.lst': 'Emh.exe;base\r\n', 'optional.lst': None}, True,
         ['ERROR: patch.lst, line 2: "Docs\\Readme.txt" is a loose file of the game, but hdfiles.lst does not name it, '
          'so the installer looks for it in the game\'s archives: add the line "Docs\\Readme.txt;base" to '
          'hdfiles.lst.']),
        ('a loose file named for another locale', replaced('hdfiles.lst', 'Readme.txt;base', 'Readme.txt;enUS'), False,
         ['ERROR: patch.lst, line 2: hdfiles.lst names "Docs\\Readme.txt" as a loose file for enUS only: add the line '
          '"Docs\\Readme.txt;base" to hdfiles.lst, or give this line a locale it names.']),
        ('an optional file that hdfiles.lst does not name, without the game', {'hdfiles.lst': 'Emh.exe;base\r\n'},
         False,
         ['ERROR: optional.lst, line 1: "Docs\\Readme.txt" is optional, which only a loose file can be, but '
          'hdfiles.lst does not name it: add the line "Docs\\Readme.txt;base" to hdfiles.lst.']),
        ('a loose file hdfiles.lst names that the game lacks',
         dict({'patch.lst': GOOD['patch.lst'] + 'Docs\\Missing.txt;Missing.txt.ptc;base\r\n',
               'hdfiles.lst': GOOD['hdfiles.lst'] + 'Docs\\Missing.txt;base\r\n'},
              **with_patches(**{'Missing.txt.ptc': 'Readme.txt.ptc'})), True,
         ['ERROR: patch.lst, line 6: "Docs\\Missing.txt" is a loose file hdfiles.lst names, which the game does not '
          'hold, and its patch needs it as the source: the patch is made for another game, or the target is an '
          'archive\'s entry.']),
        ("a target with '/' in one list and '\\' in another", replaced('hdfiles.lst', 'Docs\\', 'Docs/'), True,
         ['ERROR: hdfiles.lst, line 2: "Docs/Readme.txt" is spelled "Docs\\Readme.txt" in patch.lst, line 2: the '
          "installer takes the two for different files; write '\\' between the parts in both."]),
        ('a byte-order mark', {'patch.lst': '\ufeff' + GOOD['patch.lst']}, True,
         ['ERROR: patch.lst, line 1: the file starts with a byte-order mark (EF BB BF), which the installer takes for '
          'the start of "Emh.exe": save it as UTF-8 without one.']),
        ('bytes that are not text',
         {'hdfiles.lst': GOOD['hdfiles.lst'].encode() + b'Docs\\Lis\xe9z-moi.txt;base\r\n'}, True,
         ['ERROR: hdfiles.lst, line 3: the line holds bytes that are not text (a control character, or bytes that are '
          'not UTF-8): save hdfiles.lst as plain UTF-8 text.']),
        ('a version condition that does not read', replaced('patch.cmd', '2.0.1.0 255.255.255.0', '2.0.1.0'), True,
         ['ERROR: patch.cmd, line 1: the version condition "$(InstallPath)\\Emh.exe 2.0.1.0" does not read as PATH '
          "VERSION MASK (each version four numbers with '.' between), and the installer refuses to start with "
          '"Unrecognized version parameters".']),
        ('a launcher that is the game folder', {'patch.cmd': GOOD['patch.cmd'] + 'SetLauncher .\r\n'}, True,
         ['ERROR: patch.cmd, line 4: "." is not a program the installer starts: a file below the game folder, by a '
          "path the lists' targets could have, its last part the file's name."]),
        ('a patch version past its bound',
         replaced('patch.cmd', 'PatchVersion 2.0.2.1', 'PatchVersion ' + 'v' * 1025), True,
         ['ERROR: patch.cmd, line 3: the PatchVersion is longer than 1024 bytes, and the installer refuses to start '
          'with it: shorten it.']),
        ('a patch made from another old file', dict(with_patches(**{'Readme.txt.ptc': 'Readme-other.ptc'}),
                                                     **{'optional.lst': None}), True,
         [not_fitting(2, 'Readme.txt.ptc', 'Docs\\Readme.txt', apply_failure('Readme.txt.ptc', readme, other))]),
        ("two locales' patches swapped",
         with_patches(**{'Frame-enUS.ptc': 'Frame-deDE.ptc', 'Frame-deDE.ptc': 'Frame-enUS.ptc'}), True,
         [not_fitting(3, 'Frame-enUS.ptc', 'Interface\\Frame.lua',
                      apply_failure('Frame-enUS.ptc', frame['enUS'], frame['deDE'])),
          not_fitting(4, 'Frame-deDE.ptc', 'Interface\\Frame.lua',
                      apply_failure('Frame-deDE.ptc', frame['deDE'], frame['enUS']))]),
        ("bsdiff's own patch where a PTC patch belongs", with_patches(**{'Readme.txt.ptc': 'Readme.raw'}), False,
         ['ERROR: patch.lst, line 2: the patch file "Readme.txt.ptc" is bsdiff\'s own patch (it starts with '
          'BSDIFF40), which the installer cannot apply ("Could not apply the patch Readme.txt.ptc. (Invalid header: '
          'size 21314, version 68.) ' + SUPPORT + ' (VardmoorUpdate::PTCApply)"): wrap it with make-ptc.py bsdiff '
          'OLD BSDIFF_PATCH Readme.txt.ptc.']),
        # Warnings only: packed, and run as meant.
        ('an optional file its patch does not fit', with_patches(**{'Readme.txt.ptc': 'Readme-other.ptc'}), True,
         ['WARNING: patch.lst, line 2: the patch "Readme.txt.ptc" does not fit the game\'s "Docs\\Readme.txt" ("%s"), '
          'which optional.lst names, so the installer leaves the file as it is: if the game\'s is the file as '
          'shipped, make the patch again from it.' % apply_failure('Readme.txt.ptc', readme, other)],
         {'Docs/Readme.txt': digest(os.path.join(game, 'Docs', 'Readme.txt'))}),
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
          'or patch this one too.'], {'Emh.exe': digest(os.path.join(game, 'Emh.exe'))}),
    ]


def digest(path):
    return hashlib.sha256(read(path)).hexdigest() if os.path.exists(path) else None


def stage_files(changes):
    files = dict(GOOD, **with_patches(**{name: name for name in PATCH_FILES}))
    files.update(changes)
    return files


def make_stage(folder, files):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, 'InstallCD', 'Unpack'))
    for file, data in files.items():
        if data is not None:
            write(os.path.join(folder, file), data)
    for table in ('Installer/Sample/Localization.xml', 'Installer/Sample/GamePatch/ProductData.xml'):
        shutil.copy(os.path.join(top, table), os.path.join(folder, 'InstallCD', 'Unpack'))


def snapshot(folder):
    return {os.path.relpath(os.path.join(d, f), folder): digest(os.path.join(d, f))
            for d, _, names in os.walk(folder) for f in names}


def pack(stage, out, with_game):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    archive, installer = os.path.join(out, 'patch.zvk'), os.path.join(out, 'Patch.exe')
    command = ['bash', os.path.join(top, 'Installer/Sample/PackInstaller.sh')] + \
        (['--game=' + game] if with_game else []) + [zvk, program, keys, stage, archive, installer, 'ARCHIVE']
    return subprocess.run(command, capture_output=True, text=True)


def archive_listing(path):
    if not os.path.exists(path):
        return None
    listed = subprocess.run([wine, zvk, 'list', win(path)], capture_output=True, text=True).stdout
    return sorted(' '.join(line.split()[0:1] + line.split()[2:]) for line in listed.replace('\r', '').splitlines()
                  if line.strip())


def outcome(folder):
    """What a run left of what the patch touches."""
    state = {name: digest(os.path.join(folder, name)) for name in ('Emh.exe', 'Docs/Readme.txt', 'old.txt')}
    for archive in ('Data/patch.ZVK', 'Data/enUS/patch-enUS.ZVK', 'Data/deDE/patch-deDE.ZVK'):
        state[archive] = archive_listing(os.path.join(folder, archive))
    return state


def run_program(stage, installer, name):
    """The program's reading of the stage, packed without the check, on a
    fresh copy of the game: 'as meant' with what it left, or why not."""
    run = os.path.join(work, 'run')
    shutil.rmtree(run, ignore_errors=True)
    copy = os.path.join(run, 'game')
    shutil.copytree(game, copy)
    if not os.path.exists(installer):
        archive, installer = os.path.join(run, 'patch.zvk'), os.path.join(run, 'Patch.exe')
        zvk_pack(archive, stage)
        subprocess.run(['bash', os.path.join(top, 'Installer/Sample/PackInstaller.sh'), zvk, program, keys, '-',
                        archive, installer, 'ARCHIVE'], check=True, stdout=subprocess.DEVNULL)
    shutil.copy(installer, copy)
    log = os.path.join(run, 'patch.log')
    code = subprocess.run([wine, os.path.join(copy, 'Patch.exe'), '--errors=' + win(log)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    said = open(log, encoding='utf-8', errors='replace').read().replace('\r', '') if os.path.exists(log) else ''
    errors = [line.strip() for line in said.splitlines() if line.strip().startswith('ERROR: ')]
    return code, (outcome(copy) if code == 0 else None), errors


def matches(expected, printed):
    if len(expected) != len(printed):
        return False
    return all(e.fullmatch(p) if isinstance(e, re.Pattern) else e == p for e, p in zip(expected, printed))


def main():
    shutil.rmtree(work, ignore_errors=True)
    make_game()
    stage, out = os.path.join(work, 'stage'), os.path.join(work, 'out')
    failures = 0
    meant = None
    for name, changes, with_game, expected, *differs in cases():
        make_stage(stage, stage_files(changes))
        before = snapshot(stage)
        done = pack(stage, out, with_game)
        printed = [line for line in done.stderr.splitlines() if line.startswith(('ERROR: ', 'WARNING: '))]
        expected = [e.replace('{game}', win(game) + '\\') if isinstance(e, str) else e for e in expected]
        refused = any(not isinstance(e, str) or e.startswith('ERROR: ') for e in expected)
        listing = sorted(os.listdir(out))
        problems = []
        if not matches(expected, printed):
            problems.append('printed:\n      ' + '\n      '.join(printed) + '\n    expected:\n      ' +
                            '\n      '.join(e if isinstance(e, str) else e.pattern for e in expected))
        if refused and (done.returncode != 1 or listing):
            problems.append('exit code %d, left %s: not refused whole' % (done.returncode, listing))
        if refused and 'The stage is refused: %d error' % len([e for e in expected if not isinstance(e, str) or
                                                              e.startswith('ERROR')]) not in done.stderr:
            problems.append('no count of the errors:\n' + done.stderr)
        if not refused:
            if done.returncode != 0 or listing != ['Patch.exe', 'patch.zvk']:
                problems.append('exit code %d, the output folder %s: not packed, or not alone\n%s' %
                                (done.returncode, listing, done.stdout + done.stderr))
            if 'PackInstaller.sh: packed ' not in done.stdout or 'Checked as the installer reads them: ' not in \
                    done.stderr:
                problems.append('no word of what was packed and checked:\n' + done.stdout + done.stderr)
        if snapshot(stage) != before:
            problems.append('the packing changed the stage')
        code, left, errors = run_program(stage, os.path.join(out, 'Patch.exe'), name)
        if meant is None:
            meant = left
            good = {'Emh.exe': digest(os.path.join(new, 'Emh.exe')),
                    'Docs/Readme.txt': digest(os.path.join(new, 'Readme.txt')), 'old.txt': None}
            if not left or any(left[k] != v for k, v in good.items()):
                problems.append('the good stage did not patch as meant (exit code %d): %s %s' % (code, left, errors))
        wanted = dict(meant or {}, **(differs[0] if differs else {}))
        as_meant = left is not None and left == wanted
        verdict = 'runs as meant' if as_meant else \
            'exit code %d%s' % (code, ': ' + errors[-1] if errors else ', leaving the game otherwise than meant')
        if as_meant == refused:
            problems.append('the check %s the stage, and the program %s' % ('refuses' if refused else 'passes',
                                                                             verdict))
        print('%s: %s (the check %s, the program %s)' % (name, 'ok' if not problems else 'FAILED',
                                                         'refuses' if refused else 'packs', verdict))
        for problem in problems:
            print('    ' + problem)
        failures += bool(problems)
    print('the packer\'s check: %s' % ('ok' if not failures else '%d cases failed' % failures))
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
