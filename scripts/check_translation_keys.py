#!/usr/bin/env python3
"""Every literal translation key the desktop program asks for must be in a baseline file.

The program reaches translations through krel::qt::translate and through small per-file helpers
(a function taking `const char* key` that hands it on to krel::qt::translate); the helper of
Gui/Translation.h (`translated`) serves every file that includes it. A call of either with a string
literal as its first argument names a key. Keys are compared after the service's camelCase to
snake_case normalisation.

Usage: check_translation_keys.py [--list] [repository root]
Exit status 1 lists the keys missing from softphone_gui_posix/Bundle/translations/*.json.
"""
import json
import pathlib
import re
import sys

HELPER = re.compile(r'\b(?:QString|krel::stable_array<char>)\s+(\w+)\s*\(\s*const char\s*\*\s*key\b[^)]*\)\s*\{'
                    r'(?:(?!\n\}).)*?krel::qt::translate\(', re.S)
CALL = '(?<![\\w:.>])(?:Rurezizer::)?(?:{names})\\(\\s*"((?:[^"\\\\]|\\\\.)*)"'
DIRECT = re.compile(r'krel::qt::translate\(\s*"((?:[^"\\]|\\.)*)"')
LITERAL_KEY = re.compile(r'static constexpr char key\[\] = "([^"]+)";\s*\n[^\n]*krel::qt::translate\(key\)')


# Keys asked for on purpose without a baseline text: their text comes from elsewhere when the
# translations have none (the account bubble's text is provisioned; the key stands for "none").
EXEMPT = {'account_bubble_text'}


def snake(identifier):
    out, previous = [], '\0'
    for c in identifier:
        if c.islower() or c.isdigit() or c in '$_':
            out.append(c)
        elif 'A' <= c <= 'Z':
            if previous.islower() or previous.isdigit() or previous in '$_':
                out.append('_')
            out.append(c.lower())
        else:
            out.append('_' * len(c.encode()))
        previous = c
    return ''.join(out)


def asked_keys(root):
    source = root / 'softphone_gui_posix'
    keys = {}
    for path in sorted(source.rglob('*.cpp')):
        if 'tests' in path.relative_to(source).parts:
            continue
        text = path.read_text(encoding='utf-8')
        names = set(HELPER.findall(text))
        if '"Gui/Translation.h"' in text or path.name == 'Translation.cpp':
            names.add('translated')
        found = DIRECT.findall(text) + LITERAL_KEY.findall(text)
        if names:
            found += re.findall(CALL.format(names='|'.join(sorted(names))), text)
        for key in found:
            keys.setdefault(key, str(path.relative_to(root)))
    return keys


def baseline_keys(root):
    keys = set()
    for path in sorted((root / 'softphone_gui_posix' / 'Bundle' / 'translations').glob('*.json')):
        keys.update(json.loads(path.read_text(encoding='utf-8')).keys())
    return keys


def main(argv):
    listing = '--list' in argv
    rest = [a for a in argv if a != '--list']
    root = pathlib.Path(rest[0] if rest else pathlib.Path(__file__).resolve().parent.parent)
    asked = asked_keys(root)
    if listing:
        for key, where in sorted(asked.items()):
            print(f'{key}\t{where}')
        return 0
    known = baseline_keys(root)
    missing = sorted((key, where) for key, where in asked.items() if snake(key) not in known and key not in EXEMPT)
    for key, where in missing:
        print(f'{where}: translation key "{key}" is in no baseline file', file=sys.stderr)
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
