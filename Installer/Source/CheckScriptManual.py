#!/usr/bin/env python3
"""Compares the install script's manual with the script reader's tables.

    CheckScriptManual.py MANUAL SOURCE_FOLDER [SCRIPT...]

The reader's elements are its start-tag table (StartTags in
FileListParser.cpp); an element's attributes are the table its handler parses
them with: the attribute table of the operation class the element creates
(the table in the class's Create, or in the helper Create hands the list to),
or the reader's own table for the elements it handles itself. A class whose
Create refuses every attribute has none, and so does a handler that never
looks at them, which ignores them. The manual's elements are the backquoted
names of the "###" headings under "## The elements"; an element's attributes
are the first cells of the tables below its heading whose first column is
"Attribute" ("`name1` to `name9`" stands for the nine), or the line
"Attributes: none (any attribute is an error)." or "... is ignored).". Both
must name the same elements and the same attributes of each, and each name
the reader's end-tag table holds and the start-tag table lacks must appear
in the manual. Every element and attribute of each SCRIPT must be one the
manual names.

The values too: an attribute the reader reads as a flag (a BoolAttribute)
is "a flag" in the manual's Value column, and the other way round, its
Default the member's start value (0 or 1); an attribute whose setter looks
its value up in a keyword table lists in its Value column ("keyword: `a`,
`b`") exactly the table's keywords, and a Default of one keyword is one the
member's start value stands for. The keyword tables of "Conflicts and
uninstall types" are ConflictResolution's and UninstallInfo's, their
defaults the start values there. Prints each difference and exits 1 when
there is any.

Last, the check is run on copies of the manual with one mistake each (a
misspelt keyword, a keyword dropped, a default changed, a flag's default
changed, a flag called a number) and must find each.
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

REFUSED, IGNORED, NAMED = 'refused', 'ignored', 'named'


class Unreadable(Exception):
    pass


# ---- The reader's tables, from the sources ------------------------------------------------

LEXEMES = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)


def strip_comments(text):
    return LEXEMES.sub(lambda m: m.group(0) if m.group(0)[0] in '"\'' else ' ', text)


def read_sources(folder):
    sources = {}
    for top, _, names in os.walk(folder):
        for name in names:
            if name.endswith(('.cpp', '.h')) and not name.endswith(('Test.cpp', 'TestMain.cpp')):
                path = os.path.join(top, name)
                with open(path, encoding='utf-8') as f:
                    sources[os.path.relpath(path, folder)] = strip_comments(f.read())
    return sources


def block(text, at):
    """The text between the brace at `at` and its match."""
    depth = 0
    position = at
    while position < len(text):
        literal = LEXEMES.match(text, position)
        if literal:
            position = literal.end()
            continue
        if text[position] == '{':
            depth += 1
        elif text[position] == '}':
            depth -= 1
            if depth == 0:
                return text[at + 1:position]
        position += 1
    raise Unreadable('an unbalanced brace')


def top_level_items(text):
    """The text split at the commas outside braces, brackets and parentheses."""
    items, depth, start, position = [], 0, 0, 0
    while position < len(text):
        literal = LEXEMES.match(text, position)
        if literal:
            position = literal.end()
            continue
        c = text[position]
        if c in '{([':
            depth += 1
        elif c in '})]':
            depth -= 1
        elif c == ',' and depth == 0:
            items.append(text[start:position])
            start = position + 1
        position += 1
    items.append(text[start:])
    return [item.strip() for item in items if item.strip()]


class Sources:
    def __init__(self, folder):
        self.files = read_sources(folder)
        self.text = '\n'.join(self.files.values())

    def find_blocks(self, pattern, what):
        found = []
        for text in self.files.values():
            for match in re.finditer(pattern, text):
                found.append(block(text, match.end() - 1))
        if not found:
            raise Unreadable('no %s in the sources' % what)
        return found

    def one_block(self, pattern, what):
        found = self.find_blocks(pattern, what)
        if len(found) > 1:
            raise Unreadable('%d definitions of %s in the sources' % (len(found), what))
        return found[0]

    def macro(self, name):
        match = re.search(r'#define\s+%s\(\s*(\w+)[^)]*\)((?:[^\n]*\\\n)*[^\n]*)' % name, self.text)
        if not match:
            raise Unreadable('no definition of the macro %s' % name)
        return match.group(1), match.group(2)

    def table_names(self, content):
        """The names of a table's entries: each entry's first literal, or what
        a macro of entries makes of its literal."""
        names = []
        for item in top_level_items(content):
            entry = re.match(r'\{\s*"([^"]*)"', item)
            if entry:
                names.append(entry.group(1))
                continue
            call = re.match(r'(\w+)\s*\(\s*"([^"]*)"', item)
            if not call:
                raise Unreadable('a table entry that is neither {"name", ...} nor a macro: %s' % item[:60])
            parameter, body = self.macro(call.group(1))
            suffixes = re.findall(r'\{\s*%s\s*"([^"]*)"' % parameter, body)
            if not suffixes:
                raise Unreadable('the macro %s makes no entries' % call.group(1))
            names.extend(call.group(2) + suffix for suffix in suffixes)
        return names

    def tables_in(self, body):
        """The names of the attribute or keyword tables a body defines."""
        names = []
        for match in re.finditer(r'(?:AttributeParser<[^;{]*>|KeywordTable)\s+\w+\s*\{', body):
            names.extend(self.table_names(block(body, match.end() - 1)))
        return names

    def class_body(self, name):
        return self.one_block(r'\b(?:class|struct)\s+%s\b[^;{]*\{' % name, 'the class %s' % name)

    def create_body(self, name):
        body = self.class_body(name)
        inline = re.search(r'\bstatic\s+void\s+Create\s*\([^)]*\)\s*\{', body)
        if inline:
            return block(body, inline.end() - 1)
        return self.one_block(r'\bvoid\s+%s::Create\s*\([^)]*\)\s*\{' % name, '%s::Create' % name)

    def class_attributes(self, name, seen=()):
        """What the factory of the operation class does with the attributes."""
        return self.read_body(self.create_body(name), 'the Create of %s' % name, seen + (name,))

    def read_body(self, body, what, seen):
        names = self.tables_in(body)
        if names:
            return NAMED, names
        if 'CreateWithoutAttributes<' in body:
            return REFUSED, []
        if 'CreateIgnoringAttributes<' in body:
            return IGNORED, []
        helper = re.search(r'\b(\w+)<\w+>\s*\(\s*result\s*,\s*operation\s*,\s*attributes', body)
        if helper and helper.group(1) not in seen:
            inner = self.one_block(r'\bstatic\s+void\s+%s\s*\([^)]*\)\s*\{' % helper.group(1),
                                   'the helper %s' % helper.group(1))
            return self.read_body(inner, 'the helper %s' % helper.group(1), seen + (helper.group(1),))
        calls = re.findall(r'\bCreateOp\(\s*"(\w+)"\s*,\s*attributes\s*\)', body)
        if calls:
            results = [self.class_attributes(call, seen) for call in calls]
            kinds = {kind for kind, _ in results}
            if kinds == {REFUSED}:
                return REFUSED, []
            return NAMED, sorted({n for _, ns in results for n in ns})
        parsed = re.search(r'\b(\w+)\(\)\.ParseAll\(', body)
        if parsed:
            inner = self.one_block(r'\b\w+::%s\s*\(\s*\)\s*\{' % parsed.group(1), parsed.group(1))
            return self.read_body(inner, parsed.group(1), seen)
        if not re.search(r'\battributes\b', body):
            return IGNORED, []
        raise Unreadable('cannot tell what %s does with its attributes' % what)

    def method_body(self, name):
        """A handler of the reader: out of line, or inline in its class."""
        found = []
        for text in self.files.values():
            for match in re.finditer(r'\b(?:FileListParser|ComparisonParser)::%s\s*\([^)]*\)\s*\{' % name, text):
                found.append(block(text, match.end() - 1))
        for owner in ('FileListParser', 'ComparisonParser'):
            body = self.class_body(owner)
            inline = re.search(r'\b%s\s*\([^)]*\)\s*\{' % name, body)
            if inline:
                found.append(block(body, inline.end() - 1))
        if len(found) != 1:
            raise Unreadable('%d definitions of the handler %s' % (len(found), name))
        return found[0]

    def element_table(self, function):
        body = self.one_block(r'\bElementTable&\s*%s\(\)\s*\{' % function, function)
        table = re.search(r'\btable\s*\{', body)
        if not table:
            raise Unreadable('no table in %s' % function)
        entries = []
        for item in top_level_items(block(body, table.end() - 1)):
            entry = re.fullmatch(r'\{\s*"(\w+)"\s*,\s*(?:Op\(\s*"(\w+)"\s*\)|&P::(\w+)|(Nothing))\s*\}', item)
            if not entry:
                raise Unreadable('an entry of %s that is not read: %s' % (function, item[:60]))
            entries.append(entry.groups())
        return entries

    def reader_elements(self):
        """Each element of the start-tag table with what it does with its
        attributes, and the names only the end-tag table holds."""
        elements = {}
        for name, operation, method, _ in self.element_table('StartTags'):
            if name in elements:
                raise Unreadable('the start-tag table holds %s twice' % name)
            if operation:
                elements[name] = self.class_attributes(operation)
            else:
                elements[name] = self.read_body(self.method_body(method), 'the handler %s' % method, ())
        end_only = [name for name, *_ in self.element_table('EndTags') if name not in elements]
        return elements, end_only

    # ---- What the attributes' setters read -----------------------------------------------

    def method_of(self, owner, name):
        """The body of owner::name: inline in its class, or out of line."""
        body = self.class_body(owner)
        inline = re.search(r'\b%s\s*\([^)]*\)\s*(?:const\s*)?\{' % name, body)
        if inline:
            return block(body, inline.end() - 1)
        return self.one_block(r'\b%s::%s\s*\([^)]*\)\s*(?:const\s*)?\{' % (owner, name), '%s::%s' % (owner, name))

    def start_value(self, owner, member):
        """The text a member of the class starts with, or None."""
        found = re.search(r'[\w:>]\s+%s\s*=(?!=)\s*([^;{}]+);' % member, self.class_body(owner))
        return found.group(1).strip() if found else None

    def keywords_of(self, owner, method):
        """The keyword pairs (keyword, value) the method looks its value up
        in, and the member it fills; None when it reads no keyword table."""
        body = self.method_of(owner, method)
        table = re.search(r'KeywordTable\s+\w+\s*\{', body)
        text = block(body, table.end() - 1) if table else None
        if text is None:
            parsers = re.search(r'AttributeParser<\w+>\s+\w+\s*\{', body)
            if parsers:
                return [(name, None) for name in self.table_names(block(body, parsers.end() - 1))], None
            called = re.search(r'\b(\w+)\(\)\.Lookup\(', body)
            if not called:
                return None
            inner = self.one_block(r'\bKeywordTable&\s*%s\s*\(\s*\)\s*\{' % called.group(1), called.group(1))
            table = re.search(r'KeywordTable\s+\w+\s*\{', inner)
            if not table:
                return None
            text = block(inner, table.end() - 1)
        pairs = re.findall(r'\{\s*"(\w+)"\s*,\s*([\w:]+)\s*\}', text)
        member = re.search(r'\.Lookup\([^,]+,\s*&(\w+)\)', body)
        return pairs, member.group(1) if member else None

    def attribute_facts(self, element):
        """For each attribute of the element's own table: ('flag', start) or
        ('keywords', [keywords], default keyword or None, owner::method)."""
        elements = dict((name, operation) for name, operation, _, _ in self.element_table('StartTags'))
        operation = elements.get(element)
        if not operation:
            return {}
        body = self.create_body(operation)
        helper = re.search(r'\b(\w+)<\w+>\s*\(\s*result\s*,\s*operation\s*,\s*attributes', body)
        if not re.search(r'AttributeParser<\w+>\s+\w+\s*\{', body) and helper:
            body = self.one_block(r'\bstatic\s+void\s+%s\s*\([^)]*\)\s*\{' % helper.group(1), helper.group(1))
        facts = {}
        for match in re.finditer(r'AttributeParser<(\w+)>\s+\w+\s*\{', body):
            owner = match.group(1)
            for item in top_level_items(block(body, match.end() - 1)):
                entry = re.match(r'\{\s*"(\w+)"\s*,\s*(.*)\}$', item, re.S)
                if not entry:
                    continue
                name, setter = entry.group(1), entry.group(2).strip()
                flag = re.fullmatch(r'BoolAttribute(?:<\w+>)?\(&(\w+)::(\w+)\)', setter)
                method = re.fullmatch(r'&(\w+)::(\w+)', setter)
                parsed = re.fullmatch(r'ParsedAttribute\(&\w+::\w+,\s*&(\w+)::(\w+)\)', setter)
                if flag:
                    facts[name] = ('flag', self.start_value(flag.group(1), flag.group(2)))
                elif method or parsed:
                    holder, function = (method or parsed).groups()
                    read = self.keywords_of(holder, function)
                    if read is None:
                        continue
                    pairs, member = read
                    start = self.start_value(parsed.group(1) if parsed else owner, member) if member else None
                    default = [keyword for keyword, value in pairs if value is not None and start is not None and
                               value.split('::')[-1] == start.split('::')[-1]]
                    facts[name] = ('keywords', [keyword for keyword, _ in pairs], default,
                                   '%s::%s' % (holder, function))
        return facts


# ---- The manual ------------------------------------------------------------------------------

NONE_LINE = re.compile(r'^Attributes: none \(any attribute is (an error|ignored)\)\.')
RANGE = re.compile(r'`(\w*?)(\d+)` to `(\w*?)(\d+)`')


def cell_names(cell):
    names = []
    for first, low, second, high in RANGE.findall(cell):
        if first != second or int(low) > int(high):
            raise Unreadable('a range the manual cannot mean: %s' % cell)
        names.extend('%s%d' % (first, n) for n in range(int(low), int(high) + 1))
    names.extend(re.findall(r'`(\w+)`', RANGE.sub('', cell)))
    return names


def manual_elements(text):
    """Each element of the manual with its kind and attribute names, in order."""
    lines = text.splitlines()
    try:
        start = lines.index('## The elements') + 1
    except ValueError:
        raise Unreadable('the manual has no section "## The elements"')
    sections, current = [], None
    for line in lines[start:]:
        if line.startswith('## '):
            break
        if line.startswith('### '):
            current = {'names': re.findall(r'`(\w+)`', line), 'kinds': [], 'attributes': [], 'table': False,
                       'cells': {}}
            if not current['names']:
                raise Unreadable('a heading that names no element: %s' % line)
            sections.append(current)
            continue
        if current is None:
            continue
        none = NONE_LINE.match(line)
        if none:
            current['kinds'].append(REFUSED if none.group(1) == 'an error' else IGNORED)
        cells = [cell.strip() for cell in line.strip().strip('|').split('|')] if line.startswith('|') else None
        if not cells:
            current['table'] = False
        elif cells[0] == 'Attribute':
            current['table'] = True
            current['kinds'].append(NAMED)
        elif current['table'] and not re.fullmatch(r'-+', cells[0]):
            current['attributes'].extend(cell_names(cells[0]))
            for name in cell_names(cells[0]):
                current['cells'][name] = cells[1:3] if len(cells) >= 3 else ['', '']
    elements = []
    for section in sections:
        kinds = set(section['kinds'])
        if len(kinds) != 1:
            raise Unreadable('the section of %s says its attributes %s ways' %
                             (', '.join(section['names']), len(kinds) or 'no'))
        kind = kinds.pop()
        for name in section['names']:
            elements.append((name, kind, section['attributes'], section['cells']))
    return elements


def keyword_cell(cell):
    """The keywords a Value cell lists after "keyword:", or None."""
    if not cell.startswith('keyword:'):
        return None
    return re.findall(r'`(\w+)`', cell)


def section_text(text, heading):
    lines = text.splitlines()
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith('## ')), len(lines))
    return '\n'.join(lines[start:end])


def keyword_tables(section):
    """The first cells of the section's tables whose first column is
    "Keyword", table by table, each with the second column's heading."""
    tables, current = [], None
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip('|').split('|')] if line.startswith('|') else None
        if not cells:
            current = None
        elif cells[0] == 'Keyword':
            current = {'heading': cells[1] if len(cells) > 1 else '', 'rows': []}
            tables.append(current)
        elif current is not None and not re.fullmatch(r'-+', cells[0]):
            current['rows'].append(cells[0])
    return tables


def compare_values(manual_text, sources, manual):
    """The values and defaults the manual states against the setters'."""
    problems = []
    policies = {'ConflictResolution::Parse': ('A file that is there', 'ConflictResolution', 'kind'),
                'UninstallInfo::SetUninstallType': ("The record's line", 'UninstallInfo', 'type')}
    section = section_text(manual_text, '## Conflicts and uninstall types')
    tables = {table['heading']: table['rows'] for table in keyword_tables(section)}
    for setter, (heading, owner, member) in policies.items():
        holder, method = setter.split('::')
        pairs, _ = sources.keywords_of(holder, method)
        rows = tables.get(heading)
        if rows is None:
            problems.append('"Conflicts and uninstall types" has no table of the keywords of %s' % setter)
            continue
        named = [name for row in rows for name in re.findall(r'`(\w+)`', row)[:1]]
        if sorted(named) != sorted(k for k, _ in pairs):
            problems.append('"Conflicts and uninstall types" names the keywords %s, %s reads %s' %
                            (', '.join(sorted(named)), setter, ', '.join(sorted(k for k, _ in pairs))))
        start = sources.start_value(owner, member)
        default = [k for k, v in pairs if v.split('::')[-1] == (start or '').split('::')[-1]]
        said = re.findall(r'`(\w+)` \(the default\)', '\n'.join(rows))
        said += re.findall(r'The\s+default\s+is\s+`(\w+)`', section) if owner == 'ConflictResolution' else []
        if not said or said[0] not in default:
            problems.append('"Conflicts and uninstall types" gives %s the default %s, %s starts as %s' %
                            (setter, said[0] if said else 'none', owner, ', '.join(default) or start))
    for name, kind, attributes, cells in manual:
        if kind != NAMED:
            continue
        try:
            facts = sources.attribute_facts(name)
        except Unreadable:
            continue
        for attribute, fact in sorted(facts.items()):
            if attribute not in cells:
                continue
            value, default = cells[attribute]
            if fact[0] == 'flag':
                start = {'true': '1', 'false': '0'}.get(fact[1] or 'false')
                if not value.startswith('a flag'):
                    problems.append('<%s %s>: the reader reads a flag, the manual says "%s"' % (name, attribute, value))
                elif default != start:
                    problems.append('<%s %s>: the manual gives the default %s, the flag starts as %s' %
                                    (name, attribute, default, start))
                continue
            _, keywords, starts, setter = fact
            listed = keyword_cell(value)
            if listed is None:
                if setter not in policies:
                    problems.append('<%s %s>: %s reads the keywords %s, the manual lists none' %
                                    (name, attribute, setter, ', '.join(keywords)))
                continue
            if sorted(listed) != sorted(keywords):
                problems.append('<%s %s>: the manual lists the keywords %s, %s reads %s' %
                                (name, attribute, ', '.join(listed), setter, ', '.join(keywords)))
            one = re.fullmatch(r'`(\w+)`', default)
            if one and starts and one.group(1) not in starts:
                problems.append('<%s %s>: the manual gives the default %s, the reader starts at %s' %
                                (name, attribute, one.group(1), ' or '.join(starts)))
        for attribute, (value, _) in sorted(cells.items()):
            if value.startswith('a flag') and attribute in facts and facts[attribute][0] != 'flag':
                problems.append('<%s %s>: the manual says a flag, the reader reads keywords' % (name, attribute))
    return problems


# ---- The comparison --------------------------------------------------------------------------

def compare(manual_text, reader, end_only):
    problems = []
    manual = manual_elements(manual_text)
    names = [name for name, _, _, _ in manual]
    for name in sorted(set(names)):
        if names.count(name) > 1:
            problems.append('the manual describes <%s> %d times' % (name, names.count(name)))
    for name in reader:
        if name not in names:
            problems.append('the manual does not describe <%s>' % name)
    described = {}
    for name, kind, attributes, _ in manual:
        described[name] = (kind, attributes)
        if name not in reader:
            problems.append('the manual describes <%s>, which the reader does not read' % name)
            continue
        code_kind, code_attributes = reader[name]
        if kind != code_kind:
            problems.append('<%s>: the manual says its attributes are %s, the reader has them %s' %
                            (name, kind, code_kind))
        for attribute in sorted(set(attributes)):
            if attributes.count(attribute) > 1:
                problems.append('<%s>: the manual names %s %d times' % (name, attribute, attributes.count(attribute)))
        for attribute in code_attributes:
            if attribute not in attributes:
                problems.append('<%s>: the manual does not describe the attribute %s' % (name, attribute))
        for attribute in sorted(set(attributes) - set(code_attributes)):
            problems.append('<%s>: the manual names the attribute %s, which the reader does not read' %
                            (name, attribute))
    for name in end_only:
        if '`%s`' % name not in manual_text:
            problems.append('the manual does not say that <%s>, which only the end-tag table holds, is refused' % name)
    return problems, described, manual


def check_script(path, described):
    problems = []
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        return ['%s: %s' % (path, error)]
    for element in root.iter():
        if element.tag not in described:
            problems.append('%s: <%s> is no element the manual describes' % (path, element.tag))
            continue
        kind, attributes = described[element.tag]
        for attribute in element.attrib:
            if kind == REFUSED or (kind == NAMED and attribute not in attributes):
                problems.append('%s: <%s %s=...> is no attribute the manual describes' %
                                (path, element.tag, attribute))
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding='utf-8') as f:
        manual_text = f.read()
    try:
        sources = Sources(argv[2])
        reader, end_only = sources.reader_elements()
        problems, described, manual = compare(manual_text, reader, end_only)
        problems.extend(compare_values(manual_text, sources, manual))
        missed = [what for what, old, new in MISTAKES if not mistake_found(manual_text, sources, reader, end_only, old, new)]
    except Unreadable as error:
        print('CheckScriptManual: %s' % error)
        return 1
    for script in argv[3:]:
        problems.extend(check_script(script, described))
    problems.extend('the check does not find %s in the manual' % what for what in missed)
    for problem in problems:
        print(problem)
    if not problems:
        print('%d elements and %d attributes, the same in the manual and the reader, with their keywords, flags '
              'and defaults; %d scripts use only them; %d mistakes made in the manual found' %
              (len(reader), sum(len(set(a)) for _, a in reader.values()), len(argv) - 3, len(MISTAKES)))
    return 1 if problems else 0


# A mistake each: (what, a line of the manual, the line with the mistake).
MISTAKES = [
    ('a misspelt converter type', '| `type` | keyword: `raw`, `emptyfile`,', '| `type` | keyword: `raw`, `empty_file`,'),
    ('a keyword dropped', 'keyword: `file`, `folder` (must be empty', 'keyword: `folder` (must be empty'),
    ('a default changed', "`source` (the source folder), `user` (the destination), `uninstall` (the uninstall "
     "folder) | `source` |", "`source` (the source folder), `user` (the destination), `uninstall` (the uninstall "
     "folder) | `user` |"),
    ("a flag's default changed", '| `all_users` | a flag | 1 |', '| `all_users` | a flag | 0 |'),
    ('a flag called a number', '| `is_desktop_shortcut` | a flag |', '| `is_desktop_shortcut` | a number |'),
    ('a conflict keyword dropped', '| `overlay_folders` |', '| `overlay_folder` |'),
    ('the conflict default changed', 'The\ndefault is `warn`.', 'The\ndefault is `replace`.'),
]


def mistake_found(manual_text, sources, reader, end_only, old, new):
    if old not in manual_text:
        raise Unreadable('the manual no longer holds "%s", which its self-check changes' % old)
    changed = manual_text.replace(old, new, 1)
    problems, _, manual = compare(changed, reader, end_only)
    return bool(problems + compare_values(changed, sources, manual))


if __name__ == '__main__':
    sys.exit(main(sys.argv))
