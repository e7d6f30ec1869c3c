#!/usr/bin/python3
"""Checks the include boundaries between the layers.

Layers are listed in scripts/layers.conf from the lowest up. A layer may include its own headers,
private ones too, and the public headers of the layers below it. The check fails, naming the file
and line, when a file includes
  - a header of a layer above its own,
  - a private header of another layer: one under a detail/ or Posix/ folder, or named *_p.h, or
  - a header of a layer that declares its public headers in a list (a "public:" line of layers.conf)
    which that list does not name.
It also fails when such a list names a header that is not there or a private one, so that the list
stays the layer's face as it is.

It also fails when a file in a Posix/ folder of a layer named in POSIX_NAMESPACE_LAYERS declares
anything outside the layer's posix namespace. A namespace named posix or nested in one (krel::posix,
krel::posix::network) may hold anything; at file scope and in any other named namespace a source file
(.cpp) may hold only preprocessor lines, namespace aliases, using-declarations and namespaces, and an
anonymous namespace there is a fault. A header holds what it declares for every file that includes
it, so there the rule is stricter: outside the posix namespace it may hold only preprocessor lines,
namespaces and forward declarations of other namespaces' classes (struct x;), which belong in
headers; a using-declaration, an alias or a namespace alias there would put a platform name into
that namespace for every file that includes the header.

An include is matched against the including file's folder (a quoted one) and then each layer's
include roots (the folders its include paths start from), so only includes that name a header of
some layer are judged; system and library headers pass.

Usage: check_layers.py [--root DIR]   check the tree (default: the checkout this script is in)
       check_layers.py --self-test    check the checker on a made-up tree with known faults
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")
PRIVATE_FOLDERS = {"detail", "Posix"}
# The layers whose Posix/ sources are held to the posix namespace. libtessara's log sink keeps the
# namespace of the class it implements, whose header sits in its Posix/ folder too.
POSIX_NAMESPACE_LAYERS = {"krel"}


class Layer:
    def __init__(self, rank, name, include_roots, folders):
        self.rank = rank
        self.name = name
        self.include_roots = include_roots
        self.folders = folders
        # The declared public headers (absolute paths), or None when every header outside detail/,
        # Posix/ and *_p.h is public.
        self.public = None
        self.public_list = None


def read_layers(root, conf):
    """Lines "name include-roots folder..." in order from the lowest layer, the include roots joined
    by commas, and lines "public: name list-file" that give a layer's public headers; '#' starts a
    comment. A list file holds one header a line, as a path from the list's folder."""
    layers = []
    lists = []
    with open(conf, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] == "public:":
                if len(words) != 3:
                    raise SystemExit(f"{conf}: a public line needs a layer and a list file: {line.strip()}")
                lists.append((words[1], words[2]))
                continue
            if len(words) < 3:
                raise SystemExit(f"{conf}: a layer needs a name, an include root and its folders: {line.strip()}")
            name, include_roots, folders = words[0], words[1], words[2:]
            layers.append(Layer(len(layers), name, [os.path.join(root, r) for r in include_roots.split(",")],
                                [os.path.join(root, d) for d in folders]))
    by_name = {layer.name: layer for layer in layers}
    for name, listed in lists:
        if name not in by_name:
            raise SystemExit(f"{conf}: a public list for {name}, which is no layer")
        layer = by_name[name]
        layer.public_list = os.path.join(root, listed)
        layer.public = {path for path, _ in read_public_list(layer.public_list)}
    return layers


def read_public_list(listed):
    """(absolute path, line number) of each header the list names."""
    entries = []
    base = os.path.dirname(listed)
    with open(listed, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            entry = line.split("#", 1)[0].strip()
            if entry:
                entries.append((os.path.normpath(os.path.join(base, entry)), number))
    return entries


def is_private(relative_path):
    parts = relative_path.replace("\\", "/").split("/")
    return any(p in PRIVATE_FOLDERS for p in parts[:-1]) or parts[-1].endswith("_p.h")


def owner(layers, path):
    """The layer whose folders hold the file (the most specific folder wins)."""
    best, best_length = None, -1
    for layer in layers:
        for folder in layer.folders:
            if path.startswith(folder + os.sep) and len(folder) > best_length:
                best, best_length = layer, len(folder)
    return best


def relative(layer, path):
    """The path from the layer's innermost include root that holds it (the first root otherwise)."""
    holding = [r for r in layer.include_roots if path.startswith(r + os.sep)]
    return os.path.relpath(path, max(holding, key=len) if holding else layer.include_roots[0])


def resolve(layers, including, header, folder=None):
    """The layer, path from its include root and full path of the header the include names: from
    `folder` (the including file's, for a quoted include) first, then the including file's layer.

    The header belongs to the layer whose folders hold it, which is not always the layer whose include
    root found it: an include root of "." (the checkout's root) also finds the files of every other
    layer, and those are judged as their own layer's, by the path from its include root."""
    ordered = [including] + [l for l in layers if l is not including]
    roots = ([(including, folder)] if folder else []) + [(l, r) for l in ordered for r in l.include_roots]
    for layer, base in roots:
        candidate = os.path.normpath(os.path.join(base, header))
        if os.path.isfile(candidate):
            holder = owner(layers, candidate) or layer
            return holder, relative(holder, candidate), candidate
    return None, None, None


def check(root, layers, posix_layers=POSIX_NAMESPACE_LAYERS):
    faults = []
    for layer in layers:
        if layer.public_list:
            faults.extend(check_public_list(root, layer))
    for layer in layers:
        for folder in layer.folders:
            for directory, subfolders, files in os.walk(folder):
                subfolders.sort()
                for name in sorted(files):
                    if not name.endswith(SOURCE_SUFFIXES):
                        continue
                    path = os.path.join(directory, name)
                    if owner(layers, path) is not layer:
                        continue
                    faults.extend(check_file(root, layers, layer, path, posix_layers))
    return faults


def check_file(root, layers, layer, path, posix_layers):
    faults = []
    shown = os.path.relpath(path, root)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if (layer.name in posix_layers and path.endswith((".cpp", ".h"))
            and "Posix" in os.path.relpath(path, root).split(os.sep)[:-1]):
        faults.extend(check_posix_namespace(shown, text, header=path.endswith(".h")))
    for number, line in enumerate(text.split("\n"), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        header = m.group(2)
        folder = os.path.dirname(path) if m.group(1) == '"' else None
        target, relative, full = resolve(layers, layer, header, folder)
        if target is None or target is layer:
            continue
        if target.rank > layer.rank:
            faults.append(f"{shown}:{number}: {layer.name} includes \"{header}\" of {target.name}, "
                          f"a layer above it")
        elif is_private(relative):
            faults.append(f"{shown}:{number}: {layer.name} includes \"{header}\", a private header "
                          f"of {target.name}")
        elif target.public is not None and full not in target.public:
            faults.append(f"{shown}:{number}: {layer.name} includes \"{header}\", which is not among "
                          f"the public headers of {target.name} "
                          f"({os.path.relpath(target.public_list, root)})")
    return faults


def check_public_list(root, layer):
    """Faults of a layer's list of public headers: a header that is not there, or a private one."""
    faults = []
    shown = os.path.relpath(layer.public_list, root)
    for path, number in read_public_list(layer.public_list):
        named = os.path.relpath(path, os.path.dirname(layer.public_list))
        if not os.path.isfile(path) or owner([layer], path) is not layer:
            faults.append(f"{shown}:{number}: \"{named}\" is no header of {layer.name}")
        elif is_private(relative(layer, path)):
            faults.append(f"{shown}:{number}: \"{named}\" is a private header of {layer.name}")
    return faults


# Comments, string and character literals (raw strings first), and preprocessor lines with their
# continuations: none of them opens or closes a scope.
NOISE = re.compile(r'R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                   r"'(?:\\.|[^'\\\n])*'|//[^\n]*|/\*.*?\*/|^[ \t]*#(?:\\\n|[^\n])*",
                   re.S | re.M)
TOKEN = re.compile(r"[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*|\S")


def blank(match):
    """The match with every character but line ends made a space, so that lines keep their numbers."""
    return re.sub(r"[^\n]", " ", match.group(0))


def tokens(text):
    """(token, line) pairs of the text without its noise."""
    text = NOISE.sub(blank, text)
    line, at = 1, 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", at, m.start())
        at = m.start()
        yield re.sub(r"\s+", "", m.group(0)), line


def check_posix_namespace(shown, text, header=False):
    """Faults of a Posix/ file that declares something outside the posix namespace."""
    faults = []
    items = list(tokens(text))
    # One entry per open brace: whether its body may hold anything (a posix namespace or any block in
    # one) and whether it is a namespace.
    stack = []
    i = 0

    def inside():
        return any(free for free, _ in stack)

    def skip_construct(start):
        """The index after the declaration that starts at `start`: after its ';' or its braced body."""
        depth = 0
        j = start
        while j < len(items):
            token = items[j][0]
            if token == "{":
                depth += 1
            elif token == "}":
                depth -= 1
                if depth == 0:
                    return j + 2 if j + 1 < len(items) and items[j + 1][0] == ";" else j + 1
                if depth < 0:
                    return j
            elif token == ";" and depth == 0:
                return j + 1
            j += 1
        return j

    def forward_declaration(start):
        """A class key followed by its name (and template head) up to a ';' with no body."""
        j = start
        while j < len(items) and items[j][0] not in (";", "{", "}"):
            j += 1
        return j < len(items) and items[j][0] == ";"

    while i < len(items):
        token, line = items[i]
        if inside():
            if token == "{":
                stack.append((True, False))
            elif token == "}":
                stack.pop()
            i += 1
            continue
        if token == "}" and stack:
            stack.pop()
            i += 1
        elif token == ";":
            i += 1
        elif token == "namespace":
            name = items[i + 1][0] if i + 1 < len(items) else ""
            if name == "{":
                faults.append(f"{shown}:{line}: an anonymous namespace outside the posix namespace")
                i = skip_construct(i)
            elif i + 2 < len(items) and items[i + 2][0] == "{":
                stack.append(("posix" in name.split("::"), True))
                i += 3
            else:
                if header:
                    faults.append(f"{shown}:{line}: a namespace alias outside the posix namespace")
                i = skip_construct(i) # a namespace alias
        elif token == "using":
            if header:
                faults.append(f"{shown}:{line}: \"using\" is declared outside the posix namespace")
            i = skip_construct(i)
        elif header and token in ("class", "struct", "union", "enum", "template") and forward_declaration(i):
            i = skip_construct(i)
        elif header:
            faults.append(f"{shown}:{line}: \"{token}\" is declared outside the posix namespace")
            i = skip_construct(i)
        else:
            faults.append(f"{shown}:{line}: \"{token}\" is defined outside the posix namespace")
            i = skip_construct(i)
    return faults


def run(root):
    conf = os.path.join(root, "scripts", "layers.conf")
    layers = read_layers(root, conf)
    faults = check(root, layers)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults)} fault(s): includes across a layer boundary or code outside "
              f"the posix namespace", file=sys.stderr)
        return 1
    return 0


def self_test():
    files = {
        "scripts/layers.conf": ("# lowest first\nbase base/src,base/tests base base_tools\nsdk sdk sdk\n"
                                "app app app\nui . ui ui.extra\npublic: base base/public.txt\n"),
        # base declares its public headers: the others, base_wire.h and its tests' fixture, are
        # its own, though findable from above. The list may name only headers of base that are there
        # and not private by their name or folder.
        "base/public.txt": ("# the face\nsrc/base_text.h\n\ntests/base_peer.h\nsrc/Posix/base_file_Posix.h\n"
                            "src/base_gone.h\n../sdk/shared/Logs/sdk_log.h\n"),
        "base/src/base_wire.h": "",
        "base/tests/base_peer.h": '#include "base_wire.h"\n',
        "base/tests/base_fixture.h": "",
        "sdk/tests/log_test.cpp": '#include "base_peer.h"\n#include "../../base/tests/base_fixture.h"\n',
        # A quoted include finds its own folder's header first, as the compiler does; an angled one
        # does not.
        "app/views/base_wire.h": "",
        "app/views/view.cpp": '#include "base_wire.h"\n#include <base_wire.h>\n',
        "base/src/base_text.h": '#include "detail/base_buffer.h"\n',
        "base/src/base_text.cpp": ('#include "base_text.h"\n#include "Posix/base_file_Posix.h"\n'
                                   '#include "ui/shared/ui_keys.h"\n'),
        # A layer whose include root is the checkout's: its includes name its own folders, and through
        # them it reaches the other layers' files, which stay judged as theirs.
        "ui/shared/ui_keys.h": ('#include "ui/shared/detail/ui_impl.h"\n#include "ui.extra/shared/more.h"\n'
                                '#include "shared/Logs/sdk_log.h"\n'
                                '#include "sdk/shared/Logs/Posix/sdk_sink_Posix.h"\n'
                                '#include "base/src/base_text.h"\n#include "base/src/base_wire.h"\n'),
        "ui/shared/detail/ui_impl.h": "",
        "ui.extra/shared/more.h": '#include "ui/shared/detail/ui_impl.h"\n',
        "base/src/detail/base_buffer.h": "",
        "base/src/Posix/base_file_Posix.h": '#include "shared/Logs/sdk_log.h"\n'
                                            'namespace base::text { struct buffer; }\n',
        "base/src/Posix/base_file_Posix.cpp": (
            '#include "Posix/base_file_Posix.h"\n'
            '// namespace fake { int commented_out(); }\n'
            '/* namespace other {\n'
            '   int in_a_comment(); } */\n'
            '#define OPEN_SCOPE(x) \\\n'
            '    namespace x {\n'
            'namespace ns = base::posix;\n'
            'using base::text::buffer;\n'
            'namespace base::posix {\n'
            'namespace {\n'
            'int helper() { return 1; }\n'
            '}\n'
            'const char* brace = "}";\n'
            "char quote = '{';\n"
            'const char* raw = R"x(})x";\n'
            'int open_file() { return helper(); }\n'
            '} // namespace base::posix\n'
            'namespace base {\n'
            'namespace posix {\n'
            'struct fine {};\n'
            '}\n'
            'int beside_the_layer() { return 0; }\n'
            '}\n'
            'namespace base::posix::net {\n'
            'void also_fine() {}\n'
            '}\n'
            'namespace {\n'
            'int hidden_outside() { return 2; }\n'
            '}\n'
            'namespace base::text {\n'
            'void format(int) {}\n'
            'struct buffer { int size; };\n'
            '}\n'
            'static int file_scope = 3;\n'),
        # A header: forward declarations of other namespaces pass, a name put into one does not.
        "base/src/Posix/base_link_Posix.h": (
            '#pragma once\n'
            'namespace base::text { class view; template <class T> struct list; enum class mode : int; }\n'
            'namespace base::posix::net {\n'
            'namespace text = base::text;\n'
            'class link { public: using handle = int; struct part; };\n'
            'inline int count() { return 1; }\n'
            '}\n'
            'namespace base::net {\n'
            'using link = base::posix::net::link;\n'
            'using base::posix::net::count;\n'
            'inline constexpr int limit = 4;\n'
            'struct seen {};\n'
            '}\n'
            'namespace bn = base::net;\n'),
        "base/tests/text_test.cpp": ('#include "detail/base_buffer.h"\n#include <vector>\n'
                                     '#include "base_wire.h"\n#include "base_fixture.h"\n'),
        "base_tools/bench.cpp": '#include "Posix/base_file_Posix.h"\n',
        "sdk/shared/Logs/sdk_log.h": '#include "base_text.h"\n#include <string>\n',
        "sdk/shared/Logs/sdk_log.cpp": '#include "shared/Logs/sdk_log.h"\n'
                                       '#  include "detail/base_buffer.h"\n'
                                       '#include "shared/Logs/Posix/sdk_sink_Posix.h"\n'
                                       '#include "base_wire.h"\n',
        "sdk/shared/Logs/Posix/sdk_sink_Posix.h": "",
        "sdk/shared/Logs/Posix/sdk_sink_Posix.cpp": "namespace sdk::logs { void sink() {} }\n",
        "sdk/shared/Logs/sdk_view_p.h": "",
        "app/main.cpp": '#include "shared/Logs/sdk_log.h"\n'
                        '#include <shared/Logs/Posix/sdk_sink_Posix.h>\n'
                        '#include "shared/Logs/sdk_view_p.h"\n'
                        '#include "base_text.h"\n',
    }
    expected = [
        'base/src/Posix/base_file_Posix.h:1: base includes "shared/Logs/sdk_log.h" of sdk, a layer above it',
        'sdk/shared/Logs/sdk_log.cpp:2: sdk includes "detail/base_buffer.h", a private header of base',
        'app/main.cpp:2: app includes "shared/Logs/Posix/sdk_sink_Posix.h", a private header of sdk',
        'app/main.cpp:3: app includes "shared/Logs/sdk_view_p.h", a private header of sdk',
        'base/src/base_text.cpp:3: base includes "ui/shared/ui_keys.h" of ui, a layer above it',
        'ui/shared/ui_keys.h:4: ui includes "sdk/shared/Logs/Posix/sdk_sink_Posix.h", a private header of sdk',
        'base/public.txt:5: "src/Posix/base_file_Posix.h" is a private header of base',
        'base/public.txt:6: "src/base_gone.h" is no header of base',
        'base/public.txt:7: "../sdk/shared/Logs/sdk_log.h" is no header of base',
        'sdk/shared/Logs/sdk_log.cpp:4: sdk includes "base_wire.h", which is not among the public headers '
        'of base (base/public.txt)',
        'sdk/tests/log_test.cpp:2: sdk includes "../../base/tests/base_fixture.h", which is not among the '
        'public headers of base (base/public.txt)',
        'ui/shared/ui_keys.h:6: ui includes "base/src/base_wire.h", which is not among the public headers '
        'of base (base/public.txt)',
        'app/views/view.cpp:2: app includes "base_wire.h", which is not among the public headers of base '
        '(base/public.txt)',
        'base/src/Posix/base_file_Posix.cpp:22: "int" is defined outside the posix namespace',
        'base/src/Posix/base_file_Posix.cpp:27: an anonymous namespace outside the posix namespace',
        'base/src/Posix/base_file_Posix.cpp:31: "void" is defined outside the posix namespace',
        'base/src/Posix/base_file_Posix.cpp:32: "struct" is defined outside the posix namespace',
        'base/src/Posix/base_file_Posix.cpp:34: "static" is defined outside the posix namespace',
        'base/src/Posix/base_link_Posix.h:9: "using" is declared outside the posix namespace',
        'base/src/Posix/base_link_Posix.h:10: "using" is declared outside the posix namespace',
        'base/src/Posix/base_link_Posix.h:11: "inline" is declared outside the posix namespace',
        'base/src/Posix/base_link_Posix.h:12: "struct" is declared outside the posix namespace',
        'base/src/Posix/base_link_Posix.h:14: a namespace alias outside the posix namespace',
    ]
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        layers = read_layers(root, os.path.join(root, "scripts", "layers.conf"))
        faults = check(root, layers, posix_layers={"base"})
    if sorted(faults) != sorted(expected):
        print("layer check self-test failed", file=sys.stderr)
        print("expected:\n  " + "\n  ".join(expected), file=sys.stderr)
        print("found:\n  " + "\n  ".join(faults), file=sys.stderr)
        return 1
    print("layer check self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(argv) == 3 and argv[1] == "--root":
        root = os.path.abspath(argv[2])
    elif len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    return run(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
