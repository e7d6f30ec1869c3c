#!/usr/bin/python3
"""Finds the GoogleTest cases that start an outside program as their peer.

A fast run leaves out the tests that talk to real servers (sipp, kamailio, dnsmasq, turnserver, nginx,
openssl s_server and s_client, Python servers), so CMake labels them. This script tells them apart by
reading the test sources: a TEST, TEST_F, TEST_P or TYPED_TEST is a peer test when its body, its fixture
or any helper it names (a function, a class or a method of a class it names, followed through the test
sources and the support headers they include, to any depth) starts a program that keeps running beside
the test:
  - code that calls fork() and then an exec function (a peer held for the test's length), or
  - a string naming a server or peer program: "openssl s_server", "s_client", sipp, kamailio, dnsmasq,
    turnserver or nginx (as a path, a program name or the start of a command).
Running a tool that answers and exits (openssl or python3 through popen to compute a reference value) is
not a peer; nor is a fork without exec (a copy of the test process).

Usage: peer_tests.py --output FILE SOURCE...   write the sources' peer tests for CMake
       peer_tests.py --list SOURCE...          print each peer test with the chain that makes it one
       peer_tests.py --self-test               check the scanner on made-up sources with known answers

The output sets PEER_TEST_FILTER to the peer tests as a GoogleTest filter ("Suite.Name:*/Suite.Param/*",
empty when there is none) and PEER_TEST_INPUTS to the files read. It is rewritten only when it changes.
"""

import bisect
import os
import re
import sys
import tempfile

TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
FORK = re.compile(r"\b(?:::)?(?:fork|vfork)\s*\(")
EXEC = re.compile(r"\b(?:::)?(?:execl|execlp|execle|execv|execvp|execve|execvpe|posix_spawnp?)\s*\(")
PEER_PROGRAM = r"(?:sipp|kamailio|dnsmasq|turnserver|nginx)"
PEER_STRINGS = [
    re.compile(r"\bopenssl\s+s_(?:server|client)\b"),
    re.compile(r"^\s*s_(?:server|client)(?:\s|$)"),
    re.compile(r"(?:^|/)" + PEER_PROGRAM + r"$"),
    re.compile(r"^\s*(?:exec\s+)?(?:\S*/)?" + PEER_PROGRAM + r"\s+-"),
]
HELD_LATER = re.compile(r"\b(?:unique_ptr|shared_ptr|weak_ptr|optional)\s*<[^;{}]*?>\s*\w+|\b\w+\s*[*&]\s*\w+\s*[;={]")
INIT_LIST = re.compile(r"\)\s*(?:const\s*)?(?:noexcept\s*)?:(?!:)[^;{}]*[\w>]\s*$|[\w>]\s*\{[^{};]*\}\s*,[^;{}]*[\w>]\s*$")
SETUP_METHODS = {"SetUp", "SetUpTestSuite", "SetUpTestCase", "TearDown", "TearDownTestSuite"}


SPECIAL = re.compile(r"//|/\*|\"|'")


def lex(text):
    """The text with comments blanked (code) and, in a second copy, string and character literals blanked
    too (skeleton); both keep every offset and line break. Also the literals: (start, end, contents)."""
    code, skeleton, literals = [], [], []
    blank = lambda part: re.sub(r"[^\n]", " ", part)
    i, n = 0, len(text)
    while i < n:
        m = SPECIAL.search(text, i)
        if not m:
            code.append(text[i:])
            skeleton.append(text[i:])
            break
        at = m.start()
        code.append(text[i:at])
        skeleton.append(text[i:at])
        token = m.group()
        if token == "//" or token == "/*":
            end = text.find("\n", at) if token == "//" else text.find("*/", at + 2)
            end = n if end < 0 else end + (0 if token == "//" else 2)
            code.append(blank(text[at:end]))
            skeleton.append(code[-1])
        elif token == '"' and at > 0 and text[at - 1] == "R" and (
                at < 2 or not (text[at - 2].isalnum() or text[at - 2] == "_") or text[at - 2] in "8LUu"):
            open_paren = text.find("(", at)
            delimiter = text[at + 1:open_paren]
            close = text.find(")" + delimiter + '"', open_paren)
            close = n if close < 0 else close
            end = min(n, close + len(delimiter) + 2)
            literals.append((at, end, text[open_paren + 1:close]))
            code.append(text[at:end])
            skeleton.append('"' + blank(text[at + 1:end - 1]) + '"')
        elif token == "'" and at > 0 and text[at - 1].isalnum() and at + 1 < n and text[at + 1].isalnum():
            code.append(token)  # a digit separator
            skeleton.append(token)
            end = at + 1
        else:
            k = at + 1
            while k < n and text[k] != token and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            end = min(k + 1, n)
            if token == '"':
                literals.append((at, end, text[at + 1:k]))
            code.append(text[at:end])
            skeleton.append(token + blank(text[at + 1:end - 1]) + (text[end - 1] if end - 1 > at else ""))
        i = end
    return "".join(code), "".join(skeleton), literals


def starts_peer(code, literals):
    """Why this piece of code starts a peer program by itself, or None."""
    if FORK.search(code) and EXEC.search(code):
        return "fork and exec"
    for literal in literals:
        for pattern in PEER_STRINGS:
            if pattern.search(literal):
                return f'runs "{literal.strip()[:60]}"'
    return None


class Entity:
    """A test, a function, a class or a method, with what it names and why it is a peer (if it is)."""

    def __init__(self, kind, name, path, line, code, skeleton, literals, owner=None):
        self.kind = kind          # "test", "function", "class", "method", "variable"
        self.name = name
        self.path = path
        self.line = line
        self.owner = owner        # the class of a method defined inside it
        self.owner_name = None    # the class of a method defined outside it ("foo::bar() {")
        self.bases = []           # a class's base classes, a test's fixture
        self.names = set(IDENTIFIER.findall(skeleton))
        self.literals = literals
        self.reason = starts_peer(code, self.literals)
        self.methods = {}         # a class's methods by name
        self.type_names = set()   # what a class's members and bases name, held or not
        self.scope = None         # the entities visible from its file, by name
        self.test_name = None     # a test's GoogleTest filter pattern


def brace_pairs(skeleton):
    """Each opening brace's offset to its closing one's (the end of the text when it has none)."""
    pairs, stack = {}, []
    for m in re.finditer(r"[{}]", skeleton):
        if m.group() == "{":
            stack.append(m.start())
        elif stack:
            pairs[stack.pop()] = m.start()
    for k in stack:
        pairs[k] = len(skeleton) - 1
    return pairs


def header_name(header):
    """The name a function or method header declares: the identifier before its parameter list."""
    depth = 0
    for k, ch in enumerate(header):
        if ch == "(" and depth == 0:
            before = header[:k].rstrip()
            m = re.search(r"(~?[A-Za-z_]\w*|operator\s*\S+)$", before)
            if not m:
                return None, None
            owner = re.search(r"([A-Za-z_]\w*)\s*(?:<[^<>]*>)?\s*::\s*~?[A-Za-z_]\w*$", before)
            return m.group(1), owner.group(1) if owner else None
        if ch in "<[":
            depth += 1
        elif ch in ">]":
            depth = max(0, depth - 1)
    return None, None


def parse(path, text):
    """The file's top-level entities (tests, functions, classes with their methods, variables)."""
    code, skeleton, spans = lex(text)
    span_starts = [a for a, _, _ in spans]
    pairs = brace_pairs(skeleton)
    entities = []

    def lits(a, b):
        return [t for _, _, t in spans[bisect.bisect_left(span_starts, a):bisect.bisect_left(span_starts, b)]]

    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]

    def line_of(at):
        while at < len(skeleton) and skeleton[at].isspace():
            at += 1
        return bisect.bisect_right(line_starts, at)

    def scan(start, end, cls):
        statement = start
        k = start
        parens = 0
        while k < end:
            ch = skeleton[k]
            if ch == "(":
                parens += 1
            elif ch == ")":
                parens = max(0, parens - 1)
            elif ch == "{" and (parens > 0 or INIT_LIST.search(skeleton[statement:k])):
                # A default argument or a member's initialiser, not a block of its own.
                k = pairs[k] + 1
                continue
            if ch == ";":
                declaration(statement, k, cls)
                statement = k + 1
            elif ch == "}":
                statement = k + 1
            elif ch == "{":
                close = pairs[k]
                header = skeleton[statement:k]
                # A preprocessor line before the header belongs to no one.
                header_start = statement
                for m in re.finditer(r"^[ \t]*#.*$", header, re.M):
                    header_start = statement + m.end()
                header = skeleton[header_start:k].strip()
                block(header, header_start, k, close, cls)
                # An initialiser or a class ends at its own semicolon.
                after = skeleton[close + 1:close + 200].lstrip()
                if re.match(r"(?:[A-Za-z_]\w*\s*)?[;,]", after) and not re.match(r"(?:namespace|extern)\b", header):
                    k = skeleton.index(";", close + 1) if ";" in skeleton[close + 1:end] else close
                statement = k + 1 if skeleton[k] == ";" else close + 1
                k = max(k, close)
            k += 1

    def declaration(start, end, cls):
        text_part = skeleton[start:end]
        m = re.search(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*(?:=|\{|$)", text_part.split("=")[0].strip() + "=")
        if cls is not None:
            cls_code.setdefault(cls, []).append((start, end))
            return
        if "=" in text_part and m and not re.match(r"\s*(?:using|typedef|namespace)\b", text_part):
            entities.append(Entity("variable", m.group(1), path, line_of(start), code[start:end],
                                   skeleton[start:end], lits(start, end)))

    cls_code = {}

    def block(header, start, open_at, close, cls):
        body_code = code[start:close + 1]
        body_skeleton = skeleton[start:close + 1]
        if re.match(r"(?:inline\s+)?namespace\b|extern\b", header) and cls is None:
            scan(open_at + 1, close, None)
            return
        m = re.match(r"(" + "|".join(sorted(TEST_MACROS, key=len, reverse=True)) + r")\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)$",
                     header)
        if m and cls is None:
            macro, suite, name = m.groups()
            test = Entity("test", f"{suite}.{name}", path, line_of(start), body_code, body_skeleton,
                          lits(start, close))
            if macro == "TEST_P":
                test.test_name = f"*/{suite}.{name}/*"
            elif macro in ("TYPED_TEST", "TYPED_TEST_P"):
                test.test_name = f"*{suite}/*.{name}"
            else:
                test.test_name = f"{suite}.{name}"
            if macro != "TEST":
                test.bases = [suite]
            entities.append(test)
            return
        c = re.search(r"\b(class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)(?:\s+final)?\s*(?::(.*))?$",
                      header, re.S)
        if c and not re.search(r"\)\s*$", header):
            entity = Entity("class", c.group(2), path, line_of(start), "", "", [])
            entity.bases = IDENTIFIER.findall(c.group(3) or "")
            entities.append(entity)
            inner_start = len(entities)
            cls_code[entity] = [(start, open_at + 1)]
            scan(open_at + 1, close, entity)
            # Whatever the class holds outside its methods (members, bases, initialisers) is the class.
            own = "".join(code[a:b] for a, b in cls_code[entity])
            own_skeleton = "".join(skeleton[a:b] for a, b in cls_code[entity])
            # A member that only may hold something (a pointer, an optional) does not start it.
            entity.type_names = set(IDENTIFIER.findall(own_skeleton))
            own_skeleton = HELD_LATER.sub(" ", own_skeleton)
            whole = Entity("class", entity.name, path, entity.line, own, own_skeleton,
                           [t for a, b in cls_code[entity] for t in lits(a, b)])
            entity.names, entity.literals, entity.reason = whole.names, whole.literals, whole.reason
            for inner in entities[inner_start:]:
                if inner.kind == "method" and inner.owner is entity:
                    entity.methods.setdefault(inner.name, []).append(inner)
            return
        if re.match(r"(?:enum|union)\b", header) or header.endswith("=") or header == "" or "(" not in header:
            if cls is not None:
                cls_code.setdefault(cls, []).append((start, close + 1))
            elif header.endswith("=") or re.search(r"[A-Za-z_]\w*\s*(?:\[[^\]]*\])?$", header):
                m = re.search(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*=?$", header)
                if m:
                    entities.append(Entity("variable", m.group(1), path, line_of(start), body_code, body_skeleton,
                                           lits(start, close)))
            return
        assigned = re.match(r"[^()]*?([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*=[^=]", header)
        if assigned and cls is None:
            entities.append(Entity("variable", assigned.group(1), path, line_of(start), body_code, body_skeleton,
                                   lits(start, close)))
            return
        name, owner_name = header_name(header)
        if name is None:
            return
        if cls is not None:
            entities.append(Entity("method", name, path, line_of(start), body_code, body_skeleton,
                                   lits(start, close), owner=cls))
        else:
            entity = Entity("method" if owner_name else "function", name, path, line_of(start), body_code,
                            body_skeleton, lits(start, close))
            entity.owner_name = owner_name
            entities.append(entity)

    scan(0, len(skeleton), None)
    return entities, INCLUDE.findall(code)


class Tree:
    """The parsed files, each once, and what each file sees (itself and what it includes, to any depth;
    a header's source of the same name comes with it)."""

    def __init__(self):
        self.files = {}

    def load(self, path):
        path = os.path.normpath(path)
        if path not in self.files:
            with open(path, encoding="utf-8", errors="replace") as f:
                self.files[path] = parse(path, f.read())
        return self.files[path]

    def visible(self, path):
        seen, order = set(), [os.path.normpath(path)]
        while order:
            p = order.pop()
            if p in seen or not os.path.isfile(p):
                continue
            seen.add(p)
            _, includes = self.load(p)
            for header in includes:
                candidate = os.path.normpath(os.path.join(os.path.dirname(p), header))
                order.append(candidate)
                stem, ext = os.path.splitext(candidate)
                if ext == ".h":
                    order.append(stem + ".cpp")
        return seen


def classify(sources, tree=None):
    """Every test of the sources and the chain that makes it a peer test (None for a unit test)."""
    tree = tree or Tree()
    tests = []
    every = []
    for source in sources:
        files = tree.visible(source)
        scope = {}
        for p in files:
            for e in tree.load(p)[0]:
                scope.setdefault(e.name, []).append(e)
        classes = {}
        for items in scope.values():
            for e in items:
                if e.kind == "class":
                    classes.setdefault(e.name, []).append(e)
        for items in scope.values():
            for e in items:
                if e.kind == "method" and e.owner is None and e.owner_name:
                    for c in classes.get(e.owner_name, []):
                        if e not in c.methods.get(e.name, []):
                            c.methods.setdefault(e.name, []).append(e)
        for e in tree.load(source)[0]:
            if e.kind == "test":
                tests.append(e)
        for p in files:
            for e in tree.load(p)[0]:
                if e.scope is None:
                    e.scope = scope
                    every.append(e)
    # Fixed point: a peer is what starts a program or uses something that does.
    cause = {id(e): (e.reason, None) for e in every if e.reason}
    changed = True
    while changed:
        changed = False
        for e in every:
            if id(e) in cause:
                continue
            hit = first_peer_use(e, cause)
            if hit is not None:
                cause[id(e)] = (None, hit)
                changed = True
    result = []
    for t in tests:
        result.append((t, chain(t, cause) if id(t) in cause else None))
    return result


def classes_of(e, names):
    """The classes the entity names, with their bases, and its own class or fixture."""
    if getattr(e, "classes", None) is None:
        e.classes = find_classes(e, names)
    return e.classes


def find_classes(e, names):
    found, order = [], []
    for n in names:
        order.extend(c for c in e.scope.get(n, []) if c.kind == "class")
    # Its own class or fixture, and the classes of their members (whose methods it calls by name).
    own = [e.owner] if e.owner is not None else []
    for b in e.bases:
        own.extend(c for c in e.scope.get(b, []) if c.kind == "class")
    k = 0
    while k < len(own):
        for b in own[k].bases:
            own.extend(c for c in e.scope.get(b, []) if c.kind == "class" and c not in own)
        k += 1
    for c in own:
        order.append(c)
        for n in c.type_names:
            order.extend(x for x in e.scope.get(n, []) if x.kind == "class")
    while order:
        c = order.pop()
        if c in found:
            continue
        found.append(c)
        for b in c.bases:
            order.extend(x for x in e.scope.get(b, []) if x.kind == "class")
    return found


def first_peer_use(e, cause):
    names = e.names - {e.name} if e.kind != "class" else e.names
    # A class is a peer when it holds one (a member, a base) or sets one up when made.
    if e.kind == "class":
        for c in classes_of(e, names):
            if c is not e and id(c) in cause and (c.name in names or c.name in e.bases):
                return c
        for m in [m for ms in e.methods.values() for m in ms]:
            if id(m) in cause and (m.name in (e.name, "~" + e.name) or m.name in SETUP_METHODS):
                return m
    for n in sorted(names):
        for d in e.scope.get(n, []):
            if d is e or d.kind == "method":
                continue
            if id(d) in cause:
                return d
    for c in classes_of(e, names):
        if c is not e and id(c) in cause and e.kind in ("test", "method"):
            if c is e.owner or c.name in e.bases or c.name in names:
                return c
        for n in sorted(names):
            for m in c.methods.get(n, []):
                if m is not e and id(m) in cause:
                    return m
    return None


def chain(e, cause):
    steps = []
    while e is not None and len(steps) < 20:
        reason, via = cause[id(e)]
        where = f"{os.path.basename(e.path)}:{e.line}"
        label = e.name if e.kind != "method" or e.owner is None else f"{e.owner.name}::{e.name}"
        steps.append(f"{label} ({where})" + (f" {reason}" if reason else ""))
        e = via
    return " <- ".join(steps)


def peer_filter(sources, tree=None):
    """The peer tests as a GoogleTest filter; a suite whose tests all are peers is named as a whole."""
    found = classify(sources, tree)
    suites = {}
    for test, why in found:
        if test.test_name == test.name:
            suites.setdefault(test.name.split(".")[0], set()).add(why is not None)
    patterns = []
    for test, why in found:
        suite = test.name.split(".")[0]
        pattern = suite + ".*" if test.test_name == test.name and suites[suite] == {True} else test.test_name
        if why and pattern not in patterns:
            patterns.append(pattern)
    return ":".join(patterns)


def cmake_text(sources):
    """What CMake includes: the filter, and every file it was read from (CMake configures again when
    one of them changes)."""
    tree = Tree()
    found = peer_filter(sources, tree)
    read = sorted(os.path.abspath(p) for p in tree.files)
    return (f'set(PEER_TEST_FILTER "{found}")\n'
            f'set(PEER_TEST_INPUTS\n  ' + "\n  ".join(f'"{p}"' for p in read) + ")\n")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    files = {
        "child_support.h": """
            #pragma once
            namespace krel_test {
            // Held for the test's length.
            class child_process {
            public:
                explicit child_process(const char* const* args) : _pid(::fork()) {
                    if (_pid == 0) { ::execv(args[0], args); ::_exit(127); }
                }
                ~child_process() { ::kill(_pid, SIGTERM); }
            private:
                int _pid;
            };
            inline std::string run_command(const std::string& c) { FILE* p = popen(c.c_str(), "r"); return {}; }
            }
        """,
        "peers.h": """
            #pragma once
            #include "child_support.h"
            #include <vector>
            struct dns_server {
                dns_server() : process(args) {}
                krel_test::child_process process;
            };
            class resolver_fixture : public ::testing::Test {
            protected:
                void start_server() { server = std::make_unique<dns_server>(); }
                int port() const { return 53; }
                std::unique_ptr<dns_server> server;
            };
            std::string openssl_digest(const std::string& in);
            // Started only when asked: making one starts nothing.
            class registrar {
            public:
                const std::string& folder() const { return _folder; }
                void start(const char* const* args) { _process = std::make_unique<krel_test::child_process>(args); }
            private:
                std::string _folder;
                std::unique_ptr<krel_test::child_process> _process;
            };
            // Braces in default arguments and member initialisers are no blocks of their own.
            class relay_peer {
            public:
                explicit relay_peer(const std::string& certificate = {}) : _fd{-1}, _pid{0} {
                    _pid = ::fork();
                    if (_pid == 0) ::execl("/usr/bin/python3", "python3", "-c", "print(1)", nullptr);
                }
            private:
                int _fd;
                int _pid;
            };
        """,
        "peers.cpp": """
            #include "peers.h"
            std::string openssl_digest(const std::string& in) {
                return krel_test::run_command("openssl dgst -sha256 " + in); // not a peer: it exits
            }
        """,
        "a_test.cpp": r'''
            #include "peers.h"
            namespace {
            // Starts "sipp" only in words: comments do not count, nor do strings that merely name it.
            const char* agent = "User-Agent: kamailio 5.6";
            std::vector<std::string> sipp_arguments(int port) {
                return {"/usr/bin/sipp", "-sn", "uas", "-p", std::to_string(port)};
            }
            constexpr const char* relay = R"PY(
            import socket  # a brace { that is no block
            )PY";
            void launch(const char* script) {
                if (::fork() == 0) ::execl("/usr/bin/python3", "python3", "-c", script, nullptr);
            }
            void copy_of_self() { if (::fork() == 0) _exit(0); }
            } // namespace

            TEST(Sip, ParsesAgent) { EXPECT_TRUE(parse(agent)); }
            TEST(Sip, TalksToSipp) { peer p(sipp_arguments(5060)); }
            TEST(Sip, RelaysThroughPython) { launch(relay); }
            TEST(Sip, ForksACopy) { copy_of_self(); }
            TEST(Tls, DigestMatchesOpenSsl) { EXPECT_EQ(openssl_digest("x"), "y"); }
            TEST(Tls, HandshakeWithSServer) {
                run_command("exec timeout 60 openssl s_server -accept 127.0.0.1:0");
            }
            TEST(Registrar, FolderIsPrivate) { registrar r; EXPECT_FALSE(r.folder().empty()); }
            TEST(Registrar, Starts) { registrar r; r.start(nullptr); }
            TEST(Relay, OverTls) { relay_peer relay("relay.pem"); }
            TEST_F(resolver_fixture, PortIsFixed) { EXPECT_EQ(port(), 53); }
            TEST_F(resolver_fixture, AsksTheServer) { start_server(); }
            class held_fixture : public resolver_fixture {
            protected:
                void SetUp() override { start_server(); }
            };
            TEST_F(held_fixture, Anything) { EXPECT_TRUE(true); }
            class Codec : public ::testing::TestWithParam<int> {};
            TEST_P(Codec, RoundTrip) { EXPECT_EQ(GetParam(), 1); }
            class Live : public ::testing::TestWithParam<int> {};
            TEST_P(Live, AgainstNginx) { krel_test::child_process nginx({"/usr/sbin/nginx", "-c", "x"}); }
            template <class T> class Hashes : public ::testing::Test {};
            TYPED_TEST(Hashes, Empty) { EXPECT_TRUE(true); }
        ''',
    }
    expected = {
        "Sip.ParsesAgent": False,
        "Sip.TalksToSipp": True,
        "Sip.RelaysThroughPython": True,
        "Sip.ForksACopy": False,
        "Tls.DigestMatchesOpenSsl": False,
        "Tls.HandshakeWithSServer": True,
        "Registrar.FolderIsPrivate": False,
        "Registrar.Starts": True,
        "Relay.OverTls": True,
        "resolver_fixture.PortIsFixed": False,
        "resolver_fixture.AsksTheServer": True,
        "held_fixture.Anything": True,
        "Codec.RoundTrip": False,
        "Live.AgainstNginx": True,
        "Hashes.Empty": False,
    }
    expected_filter = ("Sip.TalksToSipp:Sip.RelaysThroughPython:Tls.HandshakeWithSServer:Registrar.Starts:"
                       "Relay.*:resolver_fixture.AsksTheServer:held_fixture.*:*/Live.AgainstNginx/*")
    faults = []
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        sources = [os.path.join(root, "a_test.cpp")]
        found = {t.name: why is not None for t, why in classify(sources)}
        for name, peer in expected.items():
            if found.get(name) != peer:
                faults.append(f"{name}: expected {'peer' if peer else 'unit'}, found "
                              f"{'absent' if name not in found else 'peer' if found[name] else 'unit'}")
        for name in found:
            if name not in expected:
                faults.append(f"{name}: not expected")
        got_filter = peer_filter(sources)
        if got_filter != expected_filter:
            faults.append(f"filter: expected {expected_filter}\n    found    {got_filter}")
    if faults:
        print("peer test scan self-test failed", file=sys.stderr)
        print("  " + "\n  ".join(faults), file=sys.stderr)
        return 1
    print("peer test scan self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) >= 3 and argv[1] == "--list":
        for test, why in classify(argv[2:]):
            if why:
                print(f"{test.test_name}: {why}")
        return 0
    if len(argv) >= 3 and argv[1] == "--output":
        write_if_changed(argv[2], cmake_text(argv[3:]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
