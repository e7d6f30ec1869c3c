/*
 * Checks an INI reader and writer against expected bytes held in tables, and against two outside
 * implementations, Python's configparser and Qt 5's settings class. Table rows drive the first
 * tests: a value is set, the document's bytes are compared whole, and the value is looked up again
 * by name. The tests with outside programs put the bytes into a temporary folder, run a Python
 * script over them and compare what it prints, with names and texts passed as hex so that line
 * breaks and quotes survive the shell and the pipe. Many inputs are also recorded as fuzzing seeds
 * on the way. No test depends on another; they share only constant tables.
 */
#include "Desktop/Storage/IniDocument.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"

#include "fuzz_seed_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

namespace {

using Rurezizer::Storage::IniDocument;
using storage_test::str;

// Lets a literal carry NUL characters, written as "~": a std::string made from a plain literal
// would end at the first real one. It also avoids the octal trap, since "\01" in C++ is one
// character while nul("x~1") gives the three characters x, NUL, 1. A text that needs a real "~"
// cannot go through here.
std::string nul(std::string text) {
    for (char& c : text)
        if (c == '~')
            c = '\0';
    return text;
}

krel::string ks(const std::string& s) {
    return storage_test::kstring(s);
}

// Folds "no entry" and "entry with a text" into one comparable string. An entry that exists but is
// empty gives "", so the two cases stay apart, and a failed comparison prints which one it was.
std::string valueOf(const IniDocument& document, const std::string& name) {
    const krel::optional<krel::string> value = document.value(ks(name));
    return value ? str(*value) : std::string("<absent>");
}

// One setValue call and the single line it must produce. As an example of the escapes, U+1F600
// lies outside the 16-bit range and is written as its surrogate pair: 0x1F600 - 0x10000 = 0xF600,
// whose upper ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
struct Written {
    std::string name;
    std::string text;
    std::string line; // the entry as it stands in [General]
};

// What the desktop toolkit writes for each text and key, so that it reads our file as we meant it;
// every written line is ASCII.
const Written writtenForms[] = {
    {"isTranslationsModeEnabled", "1", "isTranslationsModeEnabled=1"},
    {"k", "", "k="},
    {"k", "a=b", "k=\"a=b\""},
    {"k", "a;b", "k=\"a;b\""},
    {"k", "a,b", "k=\"a,b\""},
    {"k", "say \"hi\"", "k=say \\\"hi\\\""},
    {"k", "back\\slash", "k=back\\\\slash"},
    {"k", "two\nlines\r\n", "k=two\\nlines\\r\\n"},
    {"k", "tab\there\a\b\f\v", "k=tab\\there\\a\\b\\f\\v"},
    {"k", " padded ", "k=\" padded \""},
    {"k", "\x01\x1f\x7f", "k=\\x1\\x1f\\x7f"},
    {"k", "caf\xc3\xa9", "k=caf\\xe9"},
    // A hex escape takes every hex digit that follows, so such a digit is escaped too.
    {"k",
     "\xe2\x82\xac"
     "5",
     "k=\\x20ac\\x35"},
    {"k",
     "\xc3\xa9"
     "ax",
     "k=\\xe9\\x61x"},
    {"k", "\xf0\x9f\x98\x80", "k=\\xd83d\\xde00"},
    {"k", nul("nul~7"), "k=@String(nul\\0\\x37)"},
    {"k", nul("@~"), "k=@String(@\\0)"},
    {"k", "@home", "k=@@home"},
    {"k", "@Invalid()", "k=@@Invalid()"},
    {"k", "50% ; off", "k=\"50% ; off\""},
    // A text that is not UTF-8 keeps what is, the bad byte turned into U+FFFD.
    {"k",
     "a\xff"
     "b",
     "k=a\\xfffd\\x62"},
    {"a b", "x", "a%20b=x"},
    {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "v", "%U043A%U043B%U044E%U0447=v"},
    {"\xc3\xa9:=;#[", "v", "%E9%3A%3D%3B%23%5B=v"},
    {"_-.Az09", "v", "_-.Az09=v"},
    {"@x", "v", "%40x=v"},
};

TEST(IniDocument, WritesWhatTheToolkitWritesAndReadsItBack) {
    // Each row gets a fresh document, so names such as "k" can repeat across rows and the whole
    // file is the section header plus one line.
    for (const Written& w : writtenForms) {
        SCOPED_TRACE(w.line);
        IniDocument document;
        document.setValue(ks(w.name), ks(w.text));
        EXPECT_EQ(str(document.bytes()), "[General]\n" + w.line + "\n");
        // The seed is the file, one NUL, then the text to set. The edit test below records the
        // same layout, while tests that only read record the file alone.
        record_fuzz_seed("ini_document_fuzz", str(document.bytes()) + std::string(1, '\0') + w.text);
        // Only the row with the stray byte 0xff reads back as something else: that byte has become
        // U+FFFD, which is ef bf bd in UTF-8. The literals are split before "b" because a C++ hex
        // escape would take the b as one more digit.
        const std::string expected = w.text == "a\xff"
                                               "b"
                                         ? "a\xef\xbf\xbd"
                                           "b"
                                         : w.text;
        // A second document is parsed from the bytes, so the lookup tests the reader and not what
        // the first document may still hold in memory.
        EXPECT_EQ(valueOf(IniDocument(document.bytes().view()), w.name), expected);
    }
}

// The first part of a name picks the section and the remaining parts are joined with a backslash,
// so "group/sub/key" becomes sub\key under [group]. A name without "/" goes to [General].
TEST(IniDocument, GroupsBecomeSections) {
    IniDocument document;
    document.setValue("top", "1");
    document.setValue("group/sub/key", "2");
    // A group that is really called General would collide with the section for ungrouped names, so
    // it is written as [%General]. The lookups below check both sides: "General/x" finds the entry
    // and plain "x" does not.
    document.setValue("General/x", "3");
    // Empty parts are dropped, so this is the same name as "group/other". Its section already
    // exists, so the line joins [group] instead of opening a second one at the end, although it is
    // set after "General/x".
    document.setValue("//group//other/", "4");
    EXPECT_EQ(str(document.bytes()), "[General]\ntop=1\n\n[group]\nsub\\key=2\nother=4\n\n[%General]\nx=3\n");
    const IniDocument read(document.bytes().view());
    EXPECT_EQ(valueOf(read, "top"), "1");
    EXPECT_EQ(valueOf(read, "group/sub/key"), "2");
    EXPECT_EQ(valueOf(read, "/group/other"), "4");
    EXPECT_EQ(valueOf(read, "General/x"), "3");
    EXPECT_EQ(valueOf(read, "x"), "<absent>");
    // Once the empty parts are dropped nothing is left to name the entry, so the write raises
    // instead of storing a nameless line.
    EXPECT_EQ(sdk_test::raised([&] { document.setValue("//", "v"); }), "Empty settings key");
}

// One file and one lookup in it. The table serves two tests: the reader is checked on every row,
// and Qt 5 on the rows that have no reason in the last field.
struct Foreign {
    const char* file;
    // The name as a caller asks for it, with "/" between parts, whatever the file uses: the file's
    // a\b is looked up as "a/b".
    const char* name;
    const char* text; // nullptr: no such entry
    // Where Qt 5's settings class reads otherwise, why we do not follow it.
    const char* notAsQt5 = nullptr;
};

// Files as the toolkit (of either major version) or a person writes them.
const Foreign foreignFiles[] = {
    {"[General]\nk=plain\n", "k", "plain"},
    {"k=before any section\n[other]\nj=1\n", "k", "before any section"},
    {"[general]\nk=lower\n", "k", "lower"},
    {"; comment\n[General]\nk=v ; trailing comment\n", "k", "v"},
    {"[General]\r\nk=crlf\r\nj=2\r\n", "k", "crlf"},
    {"[General]\n  k \t= spaced  \n", "k", "spaced"},
    {"[General]\nk=\"quoted ; = , \"\n", "k", "quoted ; = , "},
    {"[General]\nk=\"multi\nline\"\nj=1\n", "k", "multi\nline"},
    {"[General]\nk=con\\\ntinued\n", "k", "continued"},
    {"[General]\nk=a, b\n", "k", ""},
    {"[General]\nk=\"a, b\"\n", "k", "a, b"},
    {"[General]\nk=@Invalid()\n", "k", ""},
    {"[General]\nk=@Variant(\\0\\0\\0\\x7f)\n", "k", ""},
    // The toolkit escapes a byte array's bytes from 0x7F up; they read as UTF-8.
    {"[General]\nk=@ByteArray(caf\\xc3\\xa9)\n", "k", "caf\xc3\xa9"},
    {"[General]\nk=@@at\n", "k", "@at"},
    {"[General]\nk=@plain\n", "k", "@plain"},
    {"[General]\nk=\\101\\x42\\?\\'\\q\n", "k", "AB?'"},
    {"[General]\nk=raw caf\xc3\xa9\n", "k", "raw caf\xc3\xa9",
     "raw bytes are Latin-1 to Qt 5, UTF-8 to Qt 6"},
    {"[General]\nk=latin \xe9\n", "k", "latin \xc3\xa9"},
    {"\xef\xbb\xbf[General]\nk=bom\n", "k", "bom"},
    {"[General]\nk=first\nk=second\n", "k", "second"},
    {"[other]\nk=elsewhere\n", "k", nullptr},
    {"[other]\nk=elsewhere\n", "other/k", "elsewhere"},
    {"[ other ]\nk=trimmed\n", "other/k", "trimmed"},
    {"[General]\na\\b=slash\n", "a/b", "slash", "Qt parses [General] only for a name without \"/\""},
    {"[%General]\nk=group\n", "General/k", "group"},
    {"[%General]\nk=group\n", "k", nullptr},
    {"[General]\nk\n", "k", nullptr},
    {"[General]\n%6B=escaped\n", "k", "escaped"},
    {"[General]\n%U006B=escaped\n", "k", "escaped"},
    {"[General]\nk=\"unterminated\n", "k", "unterminated\n"},
    {"[General\nk=no bracket\n", "General/k", nullptr},
    {"", "k", nullptr},
};

TEST(IniDocument, ReadsFilesAsTheToolkitDoes) {
    for (const Foreign& f : foreignFiles) {
        SCOPED_TRACE(f.file);
        record_fuzz_seed("ini_document_fuzz", std::string(f.file));
        // A null text must become the absent marker before the comparison, so that a row expecting
        // "" still fails when the entry is missing. For instance, k=a, b is an unquoted list and
        // must give an existing but empty entry.
        EXPECT_EQ(valueOf(IniDocument(ks(f.file)), f.name), f.text ? f.text : "<absent>");
    }
}

// The same files through Qt 5's settings class: what it reads is what we read (an absent entry, an
// invalid value and one of another type all count as the empty text, as a key store gives them).
TEST(IniDocument, ReadsFilesAsTheToolkitsSettingsClassReadsThem) {
    storage_test::TempFolder folder;
    const std::string script = folder / "qt_read.py";
    storage_test::writeFile(script, R"PY(
import sys
from PyQt5.QtCore import QByteArray, QSettings
args = sys.argv[1:]
for path, name in zip(args[0::2], args[1::2]):
    value = QSettings(path, QSettings.IniFormat).value(bytes.fromhex(name).decode())
    if isinstance(value, list):
        value = value[0] if len(value) == 1 else ''
    if isinstance(value, QByteArray):
        value = bytes(value).decode('utf-8', 'replace')
    print((value if isinstance(value, str) else '').encode('utf-8', 'surrogatepass').hex())
)PY");
    // The shell arguments and the expected output grow in the same loop, one path and name pair
    // for one output line, so that a single Python process can answer for all the files.
    std::string arguments;
    std::string expected;
    int index = 0;
    for (const Foreign& f : foreignFiles) {
        // A skipped row adds neither an argument nor an expected line, which keeps the two in
        // step. The index counts only the files really written.
        if (f.notAsQt5)
            continue;
        const std::string path = folder / ("file" + std::to_string(index++) + ".ini");
        storage_test::writeFile(path, f.file);
        arguments += " " + krel_test::shell_quote(path) + " " + krel_test::hex_of(f.name);
        // An absent entry is expected as an empty line here, not as a marker, because the script
        // prints the empty text for whatever is not a string. This test therefore cannot tell
        // absent from empty; the one before it does.
        expected += krel_test::hex_of(f.text ? f.text : "") + "\n";
    }
    int status = 0;
    const std::string out =
        storage_test::run("/usr/bin/python3 " + krel_test::shell_quote(script) + arguments, status);
    // The status is asserted before the output is compared, so a script that could not run, for
    // example for want of PyQt5, shows its own message instead of a long text difference.
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected);
}

// One write into an existing file, with the complete file expected afterwards. When a name occurs
// twice, the last entry is the one that counts: with k=1, j=2, k=3 the write puts v in the third
// line and empties the first, leaving its line break behind.
struct Edit {
    const char* before;
    const char* name;
    const char* text;
    const char* after;
};

// A write changes its own entry and nothing else: comments, other sections, lines the reader skips
// and other programs' entries keep their bytes.
const Edit edits[] = {
    {"; kept\n[General]\nk=old ; note\nj=1\n\n[other]\nk=x\n", "k", "new",
     "; kept\n[General]\nk=new; note\nj=1\n\n[other]\nk=x\n"},
    {"[General]\nj=1\n\n[other]\nk=x\n", "k", "v", "[General]\nj=1\nk=v\n\n[other]\nk=x\n"},
    {"[other]\nk=x\n", "k", "v", "[General]\nk=v\n\n[other]\nk=x\n"},
    {"j=1\n[other]\nk=x\n", "k", "v", "j=1\nk=v\n[other]\nk=x\n"},
    {"[General]\nj=1", "k", "v", "[General]\nj=1\nk=v\n"},
    {"[General]", "k", "v", "[General]\nk=v\n"},
    {"[General]\nk=1\nj=2\nk=3\n", "k", "v", "[General]\n\nj=2\nk=v\n"},
    {"[General]\nk=\"two\nlines\"\nj=2\n", "k", "v", "[General]\nk=v\nj=2\n"},
    {"[other]\nk=x\n", "other/k", "y", "[other]\nk=y\n"},
    {"[General]\nother\\k=x\n", "other/k", "y", "[General]\nother\\k=y\n"},
    {"[General]\nk=x\n", "new/k", "y", "[General]\nk=x\n\n[new]\nk=y\n"},
    {"\xef\xbb\xbfk=x\n", "j", "y", "\xef\xbb\xbfk=x\nj=y\n"},
    {"garbage without equals\n", "k", "v", "[General]\nk=v\n\ngarbage without equals\n"},
    // A last line left open would take in what is added after it: it is closed first, reading as before.
    {"[a]\nx=\"open", "b/k", "v", "[a]\nx=\"open\"\n\n[b]\nk=v\n"},
    {"[General]\nx=abc\\", "k", "v", "[General]\nx=abc\\ \nk=v\n"},
    {"[General]\nx=\"abc\\", "k", "v", "[General]\nx=\"abc\\ \"\nk=v\n"},
    {"[General]\nx=abc\\\n", "k", "v", "[General]\nx=abc\\\n\nk=v\n"},
    {"[General]\nx=abc\\\r", "k", "v", "[General]\nx=abc\\\r\rk=v\n"},
};

TEST(IniDocument, AWriteKeepsEveryOtherByte) {
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.before);
        record_fuzz_seed("ini_document_fuzz", std::string(e.before) + std::string(1, '\0') + e.text);
        IniDocument document{krel::string_ref(e.before)};
        // Taken before the write, so an entry that the write loses or swallows is still in the
        // list to be checked.
        const krel::array<IniDocument::Entry> others = document.entries();
        document.setValue(krel::string_ref(e.name), krel::string_ref(e.text));
        EXPECT_EQ(str(document.bytes()), e.after);
        EXPECT_EQ(valueOf(document, e.name), e.text);
        // Every other entry reads as before.
        for (const IniDocument::Entry& entry : others) {
            // The written name is left out because its text is meant to change. The others are
            // compared with a fresh parse of the original file, which the write cannot have
            // touched.
            if (str(entry.name) != e.name) {
                EXPECT_EQ(valueOf(document, str(entry.name)),
                          valueOf(IniDocument{krel::string_ref(e.before)}, str(entry.name)));
            }
        }
    }
}

// Python's configparser reads our file as a plain INI file, and undoing the escapes the toolkit
// documents gives back every text exactly.
TEST(IniDocument, PythonReadsEveryTextBack) {
    storage_test::TempFolder folder;
    // A vector of pairs rather than a map, because the script prints the entries in file order and
    // the output is compared as one string. No name holds a "/", so everything lands in [General],
    // the one section the script reads.
    std::vector<std::pair<std::string, std::string>> values = {
        {"isTranslationsModeEnabled", "1"},
        {"equals", "a=b=c"},
        {"semicolon", "x; y ;"},
        {"quotes", "\"quoted\" and 'single'"},
        {"nonAscii", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
        {"newlines", "one\ntwo\r\nthree\n"},
        {"spaces", "  both ends  "},
        {"escapes", "back\\slash \\x41 \t tab"},
        {"at", "@ByteArray(x)"},
        {"nul", nul("a~1~b")},
        {"empty", ""},
        {"key with spaces = and : and ; and [", "v"},
        {"\xc3\xa9t\xc3\xa9", "summer"},
    };
    IniDocument document;
    std::string expected;
    for (const auto& [name, text] : values) {
        document.setValue(ks(name), ks(text));
        // The line has the form of Python's print with two arguments, joined by one space. An
        // empty text therefore leaves the name followed by a trailing space, and both sides agree
        // on that.
        expected += krel_test::hex_of(name) + " " + krel_test::hex_of(text) + "\n";
    }
    const std::string ini = folder / "persistentStorage.ini";
    storage_test::writeFile(ini, str(document.bytes()));
    const std::string script = folder / "read.py";
    // The parser is set up to be strict: decoding as ASCII fails on any raw byte above 0x7f,
    // strict mode rejects a repeated key, and replacing optionxform stops it from lower-casing
    // names. The UTF-16 round trip in untext joins surrogate pairs back into one character.
    storage_test::writeFile(script, R"PY(
import configparser, re, sys

def unkey(k):
    out, i = [], 0
    while i < len(k):
        c = k[i]
        if c == '\\':
            out.append('/'); i += 1
        elif c == '%' and k[i + 1] == 'U':
            out.append(chr(int(k[i + 2:i + 6], 16))); i += 6
        elif c == '%':
            out.append(chr(int(k[i + 1:i + 3], 16))); i += 3
        else:
            out.append(c); i += 1
    return ''.join(out)

simple = {'a': '\a', 'b': '\b', 'f': '\f', 'n': '\n', 'r': '\r', 't': '\t', 'v': '\v', '"': '"', '\\': '\\', '0': '\0'}

def untext(v):
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        v = v[1:-1]
    out, i = [], 0
    while i < len(v):
        if v[i] != '\\':
            out.append(v[i]); i += 1
            continue
        e = v[i + 1]; i += 2
        if e == 'x':
            digits = re.match(r'[0-9a-fA-F]+', v[i:]).group(0)
            out.append(chr(int(digits, 16))); i += len(digits)
        else:
            out.append(simple[e])
    s = ''.join(out).encode('utf-16-le', 'surrogatepass').decode('utf-16-le')
    if s.startswith('@String(') and s.endswith(')'):
        return s[8:-1]
    return s[1:] if s.startswith('@@') else s

parser = configparser.RawConfigParser(interpolation=None, strict=True)
parser.optionxform = str
parser.read(sys.argv[1], encoding='ascii')
for key, raw in parser['General'].items():
    print(unkey(key).encode().hex(), untext(raw).encode().hex())
)PY");
    int status = 0;
    const std::string out = storage_test::run(
        "/usr/bin/python3 " + krel_test::shell_quote(script) + " " + krel_test::shell_quote(ini), status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected);
}

// A file Python's configparser writes (spaces around "=", its own section) reads as written.
TEST(IniDocument, ReadsWhatPythonWrites) {
    storage_test::TempFolder folder;
    const std::string ini = folder / "written.ini";
    const std::string script = folder / "write.py";
    // The doubled backslashes sit inside a Python literal, so the file holds the characters
    // caf\xe9\n with real backslashes. configparser copies them as they are, and our reader must
    // take them as escapes.
    storage_test::writeFile(script, R"PY(
import configparser, sys
parser = configparser.RawConfigParser(interpolation=None)
parser.optionxform = str
parser['General'] = {'isTranslationsModeEnabled': '1', 'quoted': '"a = b; c"', 'escaped': 'caf\\xe9\\n'}
parser['window'] = {'width': '640'}
with open(sys.argv[1], 'w') as f:
    parser.write(f)
)PY");
    int status = 0;
    const std::string out = storage_test::run(
        "/usr/bin/python3 " + krel_test::shell_quote(script) + " " + krel_test::shell_quote(ini), status);
    ASSERT_EQ(status, 0) << out;
    const std::string bytes = krel_test::read_file(ini);
    record_fuzz_seed("ini_document_fuzz", bytes);
    IniDocument document(ks(bytes));
    EXPECT_EQ(valueOf(document, "isTranslationsModeEnabled"), "1");
    // The quotes go, and inside them "=" and ";" are plain text: neither a second separator nor
    // the start of a comment.
    EXPECT_EQ(valueOf(document, "quoted"), "a = b; c");
    EXPECT_EQ(valueOf(document, "escaped"), "caf\xc3\xa9\n");
    EXPECT_EQ(valueOf(document, "window/width"), "640");
}

// The desktop toolkit's own settings class (Qt 5 through PyQt5) reads every text we write as we meant
// it, and we read what it writes.
TEST(IniDocument, TheToolkitsSettingsClassAgrees) {
    storage_test::TempFolder folder;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"isTranslationsModeEnabled", "1"},
        {"equals and more", "a=b; \"c\", d\\e"},
        {"nonAscii", "caf\xc3\xa9 \xe2\x82\xac"
                     "5 \xf0\x9f\x98\x80 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
        {"newlines", "one\ntwo\r\n\tthree\n"},
        {"spaces", "  both ends  "},
        {"at", "@ByteArray(x)"},
        {"nul", nul("a~1~b")},
        {"empty", ""},
        {"group/sub/key", "grouped"},
        {"General/x", "general group"},
        {"\xc3\xa9t\xc3\xa9 key;=", "summer"},
    };
    IniDocument document;
    std::string expected;
    std::string names;
    for (const auto& [name, text] : values) {
        document.setValue(ks(name), ks(text));
        expected += krel_test::hex_of(name) + " " + krel_test::hex_of(text) + "\n";
        // The script is told which names to look up, in the order they were set, because its
        // output is compared line by line with the expected text. Hex also spares the names with
        // spaces and semicolons any shell quoting.
        names += " " + krel_test::hex_of(name);
    }
    const std::string ours = folder / "ours.ini";
    storage_test::writeFile(ours, str(document.bytes()));
    const std::string script = folder / "qt.py";
    // One script for both directions, chosen by its first argument. In read mode a value that is
    // not a string is printed in Python's own notation, so a text mistaken for a list or a byte
    // array shows up as a mismatch. In write mode sync puts the file on disk before the process
    // ends.
    storage_test::writeFile(script, R"PY(
import sys
from PyQt5.QtCore import QSettings
mode, path = sys.argv[1], sys.argv[2]
names = [bytes.fromhex(n).decode() for n in sys.argv[3:]]
settings = QSettings(path, QSettings.IniFormat)
if mode == 'read':
    for name in names:
        value = settings.value(name)
        print(name.encode().hex(), value.encode().hex() if isinstance(value, str) else repr(value))
else:
    settings.setValue('plain', 'text')
    settings.setValue('tricky', 'a=b; "c", \\ \n\t\u00e9\u20ac5\U0001F600 ')
    settings.setValue('at', '@home')
    settings.setValue('nul', 'x\x001')
    settings.setValue('empty', '')
    settings.setValue('group/key', 'in a group')
    settings.setValue('General/key', 'in General')
    settings.setValue('key with spaces/and:colons', 'v')
    settings.sync()
)PY");
    int status = 0;
    std::string out = storage_test::run("/usr/bin/python3 " + krel_test::shell_quote(script) + " read " +
                                            krel_test::shell_quote(ours) + names,
                                        status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected);

    const std::string theirs = folder / "theirs.ini";
    out = storage_test::run("/usr/bin/python3 " + krel_test::shell_quote(script) + " write " +
                                krel_test::shell_quote(theirs),
                            status);
    ASSERT_EQ(status, 0) << out;
    const std::string bytes = krel_test::read_file(theirs);
    record_fuzz_seed("ini_document_fuzz", bytes);
    // Stays unchanged to the end of the test: it is checked against the texts the script set, then
    // serves as the reference for the edited copy.
    const IniDocument written(ks(bytes));
    EXPECT_EQ(valueOf(written, "plain"), "text");
    EXPECT_EQ(valueOf(written, "tricky"), "a=b; \"c\", \\ \n\t\xc3\xa9\xe2\x82\xac"
                                          "5\xf0\x9f\x98\x80 ");
    EXPECT_EQ(valueOf(written, "at"), "@home");
    EXPECT_EQ(valueOf(written, "nul"), nul("x~1"));
    EXPECT_EQ(valueOf(written, "empty"), "");
    EXPECT_EQ(valueOf(written, "group/key"), "in a group");
    EXPECT_EQ(valueOf(written, "General/key"), "in General");
    EXPECT_EQ(valueOf(written, "key with spaces/and:colons"), "v");
    // And a file of theirs that we edit reads, in their reader, with every other entry as it was.
    IniDocument edited(ks(bytes));
    // The edit is made on a separate document parsed from the same bytes and saved over their
    // file, so their reader sees their own lines around our changed one.
    edited.setValue("plain", "changed");
    storage_test::writeFile(theirs, str(edited.bytes()));
    const std::vector<std::string> theirNames = {"plain", "tricky", "at", "group/key", "General/key"};
    std::string theirHex;
    for (const std::string& name : theirNames)
        theirHex += " " + krel_test::hex_of(name);
    out = storage_test::run("/usr/bin/python3 " + krel_test::shell_quote(script) + " read " +
                                krel_test::shell_quote(theirs) + theirHex,
                            status);
    ASSERT_EQ(status, 0) << out;
    std::string expectedTheirs;
    for (const std::string& name : theirNames)
        expectedTheirs +=
            krel_test::hex_of(name) + " " +
            krel_test::hex_of(name == "plain" ? std::string("changed") : valueOf(written, name)) + "\n";
    EXPECT_EQ(out, expectedTheirs);
}

// The toolkit's typed values are written and read as their bytes; a text that begins with "@" stays
// a text. Removing an entry takes its line and nothing else.
TEST(IniDocument, TypedValuesAndRemovals) {
    IniDocument document(ks("; mine\n[General]\nkeep=1\nold=2 ; note\nold=3\n\n[w]\ngeometry=x\n"));
    // The length is given because the second byte is NUL and would end the string. The ten bytes
    // include those that could break the written form: a closing bracket, a quote, a backslash and
    // a line break.
    const std::string binary("\x01\x00\xff\x7f)(\"\\\n5", 10);
    document.setTypedValue("w/geometry", "ByteArray", ks(binary));
    // This text looks exactly like a typed value. It must come back as text, and its line goes
    // into [General], ahead of the [w] section whose typed value is read next.
    document.setValue("at", "@ByteArray(a text)");
    const krel::optional<IniDocument::TypedValue> typed = document.typedValue("w/geometry");
    // Stops the test when there is no value, since the lines below dereference it.
    ASSERT_TRUE(typed);
    EXPECT_EQ(str(typed->type), "ByteArray");
    EXPECT_EQ(str(typed->bytes), binary);
    EXPECT_FALSE(document.typedValue("at")) << "a text written with a leading @ is no typed value";
    EXPECT_EQ(valueOf(document, "at"), "@ByteArray(a text)");
    EXPECT_FALSE(document.typedValue("keep"));
    EXPECT_FALSE(document.typedValue("absent"));
    // The type name stands in front of the bracket in the file, and a name with a space or an
    // empty one is refused with an exception.
    EXPECT_THROW(document.setTypedValue("k", "Byte Array", ks("x")), krel::runtime_exception);
    EXPECT_THROW(document.setTypedValue("k", "", ks("x")), krel::runtime_exception);

    // The file has two lines for "old", and one call takes both: otherwise the second call would
    // find the other line and return true. The note behind the first value goes with its line.
    EXPECT_TRUE(document.remove("old"));
    EXPECT_FALSE(document.remove("old"));
    EXPECT_EQ(valueOf(document, "old"), "<absent>");
    EXPECT_EQ(valueOf(document, "keep"), "1");
    const std::string bytes = str(document.bytes());
    // The first 24 characters are the comment line (7), the section header (10) and keep=1 (7),
    // each with its line break. They show that the lines before the removed ones kept their bytes.
    EXPECT_EQ(bytes.substr(0, 24), "; mine\n[General]\nkeep=1\n");
    // The value is read from a fresh parse, which shows that the ten bytes survive in the written
    // file and not just in the document that was given them.
    EXPECT_EQ(IniDocument(ks(bytes)).typedValue("w/geometry")->bytes.view(), ks(binary).view());
}

} // namespace
