#!/usr/bin/env python3
"""Finds every message key the installer can show in a localization file.

    CheckLocalization.py LOCALIZATION_XML SOURCE_FOLDER...

A key is a {Name} reference in a string literal of the program's sources
(tests and their support left out). References inside the arguments of a
Substitute call go to another table (the product's facts, the script's
symbols, the page texts) and are not keys; so are the start-up table's own
names and references that are only a format hole. Prints each key the file
lacks with the places that use it, and exits 1 when there is any.
"""
import os
import re
import sys

# Start-up substitutes its archive candidates through a table of its own;
# the supported versions are product facts, read through a variable.
# The generated game patch script names the script's own symbols.
OTHER_TABLES = {'BootstrapEXE', 'BootstrapPath', 'Bundle', 'Win9x_SupportedOS', 'WinNT_SupportedOS', 'InternalArchive',
                'PublicKey'}
REFERENCE = re.compile(r'\{([A-Za-z0-9_%.$]+)\}')
FORMAT_ONLY = re.compile(r'^(%[-+ #0-9.]*[a-zA-Z])*$')


def literals(text):
    """(literal, line, inside a Substitute call) for each string literal."""
    found = []
    i, line, n = 0, 1, len(text)
    depth = 0
    substitute_depths = []
    while i < n:
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
        elif text.startswith('//', i):
            i = text.find('\n', i)
            i = n if i < 0 else i
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            line += text.count('\n', i, end)
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            open_paren = text.index('(', i)
            delimiter = ')' + text[i + 2:open_paren] + '"'
            end = text.index(delimiter, open_paren)
            found.append((text[open_paren + 1:end], line, bool(substitute_depths)))
            line += text.count('\n', i, end)
            i = end + len(delimiter)
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            if c == '"':
                found.append((text[i + 1:j], line, bool(substitute_depths)))
            i = j + 1
        elif c == '(':
            depth += 1
            if re.search(r'Substitute\s*$', text[max(0, i - 40):i]):
                substitute_depths.append(depth)
            i += 1
        elif c == ')':
            if substitute_depths and substitute_depths[-1] == depth:
                substitute_depths.pop()
            depth -= 1
            i += 1
        else:
            i += 1
    return found


def program_sources(folders):
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if d != 'TestSupport']
            for name in sorted(files):
                if name.endswith(('.cpp', '.h')) and not name.endswith('Test.cpp') and 'TestSupport' not in name:
                    yield os.path.join(root, name)


def used_keys(folders):
    keys = {}
    for path in program_sources(folders):
        with open(path, encoding='utf-8') as source:
            text = source.read()
        for literal, line, substituted in literals(text):
            if substituted:
                continue
            for name in REFERENCE.findall(literal):
                if name in OTHER_TABLES or FORMAT_ONLY.match(name):
                    continue
                keys.setdefault(name, []).append('%s:%d' % (path, line))
    return keys


def table_keys(path):
    # The lines between the element's tags: a key, blanks, the text.
    with open(path, encoding='utf-8') as table:
        lines = table.read().splitlines()
    keys = set()
    for line in lines:
        fields = line.split(None, 1)
        if fields and not fields[0].startswith(('#', '<')):
            keys.add(fields[0])
    return keys


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    present = table_keys(argv[0])
    used = used_keys(argv[1:])
    missing = sorted(name for name in used if name not in present)
    for name in missing:
        print('%s: no text (used at %s)' % (name, ', '.join(used[name])))
    print('%d keys used, %d missing' % (len(used), len(missing)))
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
