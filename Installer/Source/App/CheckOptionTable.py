#!/usr/bin/env python3
"""Compares the README's table of the installer's options with the program's.

    CheckOptionTable.py README COMMANDLINE_CPP

The program has no usage text: its options are the table the parser is built
from (OptionNames in CommandLine.cpp), and the path options are those
IsPathOption names. The README's rows are the table rows whose first cell is
`--name=`. Both must list the same names in the same order, and a row's value
says "full path" exactly when the parser refuses anything else. Prints each
difference and exits 1 when there is any.
"""
import re
import sys


def program_options(source):
    table = re.search(r'OptionNames\s*=\s*\{(.*?)\};', source, re.S)
    if not table:
        sys.exit('CheckOptionTable: no OptionNames table in the parser')
    names = re.findall(r'"([^"]+)"', table.group(1))
    paths = re.search(r'bool IsPathOption\(.*?\n\}', source, re.S)
    if not paths:
        sys.exit('CheckOptionTable: no IsPathOption in the parser')
    return names, set(re.findall(r'case CommandLineOption::(\w+):', paths.group(0)))


def readme_options(text):
    rows = []
    for line in text.splitlines():
        row = re.match(r'\|\s*`--([A-Za-z]+)=?`\s*\|([^|]*)\|', line)
        if row:
            rows.append((row.group(1), row.group(2).strip()))
    return rows


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    readme = open(argv[1], encoding='utf-8').read()
    names, paths = program_options(open(argv[2], encoding='utf-8').read())
    rows = readme_options(readme)
    shown = [name for name, _ in rows]
    problems = []
    for name in names:
        if name not in shown:
            problems.append('the README has no row for --%s=' % name)
    for name in sorted(set(shown)):
        if shown.count(name) > 1:
            problems.append('the README names --%s= %d times' % (name, shown.count(name)))
        if name not in names:
            problems.append('the README names --%s=, which the program does not read' % name)
    if not problems and shown != names:
        problems.append('the README lists the options in another order than the program: %s' % ', '.join(shown))
    for name, value in rows:
        if name in names and (name in paths) != ('full path' in value):
            problems.append('--%s=: the README says "%s", but the program %s' %
                            (name, value, 'takes only a full path' if name in paths else 'asks for no path'))
    for problem in problems:
        print(problem)
    if not problems:
        print('%d options, the same in the README and the program' % len(names))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
