#!/usr/bin/env python3
"""The programs load on every Windows they support: none imports a call that
the sources look up by name at run time, since the sources look up exactly
the calls that older systems lack (each with a fallback).

    CheckImports.py PROGRAM... --sources FOLDER...

The imports are what `objdump -p` of the mingw binutils lists (python3-pefile
where objdump is missing). The names looked up are the string literals that
read as a call's name in every source that calls GetProcAddress: the call's
own argument, or a table of names handed to it. Exit code 1 when a program
imports one of them.
"""
import pathlib
import re
import shutil
import subprocess
import sys

LITERAL = re.compile(r'"([A-Za-z_][A-Za-z0-9_]{3,})"')


def imports(program):
    objdump = shutil.which("i686-w64-mingw32-objdump") or shutil.which("objdump")
    names = set()
    if objdump:
        listing = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
        dll = None
        for line in listing.splitlines():
            found = re.match(r"\s*DLL Name: (\S+)", line)
            if found:
                dll = found.group(1)
                continue
            entry = re.match(r"\t[0-9a-f]+\t +[0-9]+ +(\S+)$", line)
            if dll and entry:
                names.add(entry.group(1))
        return names
    import pefile  # python3-pefile

    image = pefile.PE(program)
    for module in getattr(image, "DIRECTORY_ENTRY_IMPORT", []):
        names.update(entry.name.decode() for entry in module.imports if entry.name)
    return names


def looked_up(folders):
    names = {}
    for folder in folders:
        for source in sorted(pathlib.Path(folder).rglob("*")):
            if source.suffix not in (".cpp", ".h"):
                continue
            text = source.read_text(encoding="utf-8", errors="replace")
            if "GetProcAddress" not in text:
                continue
            for name in LITERAL.findall(text):
                names.setdefault(name, source)
    return names


def main():
    arguments = sys.argv[1:]
    if "--sources" not in arguments:
        sys.exit(__doc__)
    cut = arguments.index("--sources")
    programs, folders = arguments[:cut], arguments[cut + 1:]
    names = looked_up(folders)
    failed = False
    for program in programs:
        imported = imports(program)
        if not imported:
            print(f"{program}: no imports listed")
            failed = True
        for name in sorted(imported & names.keys()):
            print(f"{program} imports {name}, which {names[name]} looks up at run time")
            failed = True
    if not failed:
        print(f"{len(programs)} program(s) import none of the {len(names)} names the sources look up")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
