/*
 * Checks the XML writer's exact output and then whether readers agree with it. Small hand-built
 * trees pin down the compact and indented text byte for byte, while tree_maker supplies seeded
 * random trees that are written, then read back and compared, or handed to xmllint and Python.
 * memory_sink and a temporary folder receive what the trees write and save. Each test builds its
 * own trees and shares no state with the others, and those that need an outside program skip
 * themselves when it is absent.
 */
#include "krel_xml_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <sys/stat.h>

#include "krel_formatter.h"
#include "krel_serializer.h"
#include "xml_test_support.h"

using krel::stable_array;
using krel::xml::tree;
using xml_test::parsed;
using xml_test::str;
using xml_test::view;

namespace {

// With allow_empty an element without content closes itself, as in <a/>; without it the tag pair
// is written out, as in <a></a>.
std::string compact(const tree& t, bool allow_empty = true) {
    return str(krel::xml::to_string(t, allow_empty));
}

// The style is a plain name: "pretty" and "openxcap" indent by two, while "" or an unknown name
// gives the compact form.
std::string styled(const tree& t, const char* style) {
    krel::string out;
    krel::xml::to_string(out, t, style);
    return str(out);
}

// Random trees of texts that XML 1.0 can carry (no control characters other than tab and line feed),
// with data already trimmed the way the tree builder keeps it, so that writing and reading back is exact.
// For outside readers, `for_peers` leaves out what they treat differently by design: prefixed names
// (a namespace-aware reader wants them declared) and tabs or line feeds in attribute values (which XML
// readers normalise to spaces, while ours keeps them).
class tree_maker {
public:
    explicit tree_maker(std::uint32_t seed, bool for_peers = false) : _rng(seed), _for_peers(for_peers) {}

    // Calls itself for the children, and depth is what ends the recursion: elements at depth 4 get
    // none. With at most three children each, a tree has at most 1 + 3 + 9 + 27 + 81 = 121
    // elements.
    tree make(int depth = 0) {
        tree t(shared(name()));
        const int attributes = static_cast<int>(_rng() % 4);
        for (int i = 0; i < attributes; ++i)
            t.attributes.set(shared(name()), shared(text(false)));
        // About one tree in three keeps its data untouched, so elements without text turn up
        // regularly beside those with it.
        if (_rng() % 3 != 0)
            t.data = shared(text(true));
        if (depth < 4) {
            const int children = static_cast<int>(_rng() % 4);
            for (int i = 0; i < children; ++i)
                t.add_node(make(depth + 1));
        }
        return t;
    }

private:
    static stable_array<char> shared(const std::string& s) { return stable_array<char>(std::string_view(s)); }

    // The first piece must be able to begin an XML name; the tail may also hold '-', '.' and
    // digits, which may not. The tail has no colon, so replacing a prefixed start with "p" is
    // enough to keep names for outside readers free of prefixes.
    std::string name() {
        static const char* starts[] = {"a", "B", "_", "x:y", "\xC3\xA9", "\xE6\x97\xA5", "ns:item"};
        // The size of this array counts the closing NUL, hence the minus one where a character is
        // picked.
        static const char rest[] = "abc-._019";
        std::string n = starts[_rng() % 7];
        if (_for_peers && n.find(':') != std::string::npos)
            n = "p";
        const int k = static_cast<int>(_rng() % 6);
        for (int i = 0; i < k; ++i)
            n += rest[_rng() % (sizeof rest - 1)];
        return n;
    }

    // The flag also tells the two uses apart: element data is asked for trimmed, attribute values
    // are not, so attribute values may begin or end with blanks.
    std::string text(bool trimmed) {
        // The pieces favour what needs care in XML: markup characters, text that already looks
        // escaped, the end mark of a CDATA section and UTF-8 of two to four bytes. None holds a
        // '[', so random data never forms a CDATA section and is not written raw.
        static const char* pieces[] = {"a",
                                       "Z",
                                       "0",
                                       " ",
                                       "\t",
                                       "\n",
                                       "&",
                                       "<",
                                       ">",
                                       "\"",
                                       "'",
                                       "]]>",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80",
                                       "&amp;",
                                       "--",
                                       "?>"};
        std::string s;
        const int k = static_cast<int>(_rng() % 10);
        for (int i = 0; i < k; ++i) {
            // The divisor must match the number of pieces above; change both together.
            const std::string piece = pieces[_rng() % 18];
            if (_for_peers && !trimmed && (piece == "\t" || piece == "\n"))
                continue;
            s += piece;
        }
        if (trimmed) {
            const auto first = s.find_first_not_of(" \t\n");
            // Cuts from the first to the last non-blank character: " a b " has them at 1 and 3, so
            // 3 - 1 + 1 = 3 characters remain. Text made only of blanks has no first one and
            // becomes empty.
            s = first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
        }
        return s;
    }

    // Moves on with each draw, so repeated calls to make give different trees while a fixed seed
    // keeps the run repeatable.
    std::mt19937 _rng;
    bool _for_peers;
};

// A sink that takes at most `room` bytes and records what it got, or throws.
class memory_sink : public krel::serializer {
public:
    explicit memory_sink(std::int32_t room = 1 << 30, bool fail = false) : _room(room), _fail(fail) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        // Counted before the possible throw, so a failed attempt counts as well.
        ++calls;
        if (_fail)
            throw krel::io_exception("sink failed");
        // The limit applies to each call separately, since _room is not reduced. The caller learns
        // of a short write only from the returned count.
        const std::int32_t n = std::min(bytes.size(), _room);
        text.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(n));
        return n;
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    std::string text;
    int calls = 0;

private:
    std::int32_t _room;
    bool _fail;
};

// Returns the path of a newly made folder, or an empty string when it could not be made, which the
// caller has to check.
std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    // mkdtemp needs the six X at the end and overwrites them in place, so the name is built in a
    // writable string and that same string is returned. An empty TMPDIR counts as unset.
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/krel_xml_writer_XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names come in whatever order the system lists them, so comparing the whole list is sound
// only for a single entry; otherwise compare the size. A folder that cannot be opened looks empty.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace

// Bytes 9 to 13 pass through as they are, while the other control bytes tried, 127 among them,
// become decimal references. The lone \xFF is not valid UTF-8 and still comes out unchanged, so
// escaping does not validate its input.
TEST(XmlWriter, EscapesMarkupAndControlBytesButKeepsLineBreaksAndUtf8) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
        {"a\tb\nc\vd\fe\rf", "a\tb\nc\vd\fe\rf"},
        {std::string("\x00\x01\x08\x0E\x1F\x7F", 6), "&#0;&#1;&#8;&#14;&#31;&#127;"},
        {"\xC3\xA9\xE2\x82\xAC\xFF", "\xC3\xA9\xE2\x82\xAC\xFF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Shown as hex because some inputs hold bytes that would not print.
        SCOPED_TRACE(xml_test::hex(c.in));
        EXPECT_EQ(str(krel::xml::escape(view(c.in))), c.out);
    }
}

TEST(XmlWriter, CompactFormFollowsTheTree) {
    tree a("a");
    EXPECT_EQ(compact(a), "<a/>");
    EXPECT_EQ(compact(a, false), "<a></a>");
    a.data = " ";
    EXPECT_EQ(compact(a), "<a> </a>") << "data of one space is not empty";
    EXPECT_EQ(compact(tree()), "") << "a completely empty root writes nothing";

    tree t("r");
    t.attributes.set("v", "tab\there\nline\x1F");
    t.data = "d&";
    t.add_node("x", "1");
    // A child with no name, data or children leaves no trace in the expected text, just like the
    // empty root above.
    t.add_node();
    t.add_node("y").attributes.set("k", "<'>");
    EXPECT_EQ(compact(t), "<r v=\"tab\there\nline&#31;\">d&amp;<x>1</x><y k=\"&lt;&apos;&gt;\"/></r>");

    tree raw("c", "<![CDATA[x<y]]>");
    EXPECT_EQ(compact(raw), "<c><![CDATA[x<y]]></c>");
    tree not_raw("c", "<![CDATA");
    EXPECT_EQ(compact(not_raw), "<c>&lt;![CDATA</c>");
}

// Only data that is one whole CDATA section is written raw; whatever merely begins like one is escaped,
// so the output always reads back, and reads back as the data that was stored.
TEST(XmlWriter, DataThatOnlyBeginsLikeCdataIsEscaped) {
    struct {
        const char* data;
        const char* written;
    } cases[] = {
        {"<![CDATA[x<y]]>", "<c><![CDATA[x<y]]></c>"},
        {"<![CDATA[]]>", "<c><![CDATA[]]></c>"},
        {"<![CDATA[x", "<c>&lt;![CDATA[x</c>"},
        {"<![CDATA[a]]>b<c/>", "<c>&lt;![CDATA[a]]&gt;b&lt;c/&gt;</c>"},
        {"<![CDATA[a]]>]]>", "<c>&lt;![CDATA[a]]&gt;]]&gt;</c>"},
        {"<![CDATA[]]", "<c>&lt;![CDATA[]]</c>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const tree t("c", c.data);
        const std::string written = compact(t);
        EXPECT_EQ(written, c.written);
        tree back;
        ASSERT_TRUE(back.parse(view(written)));
        // Only the escaped cases are compared with the stored data; for the two real sections it
        // is enough here that the output parses.
        if (written.find("&lt;![CDATA[") != std::string::npos) {
            EXPECT_EQ(std::string(back.data.data(), std::size_t(back.data.size())), c.data);
        }
    }
}

// The parser joins the text on both sides of <b/> into one data value, so its position among the
// children cannot be written back.
TEST(XmlWriter, DataComesBeforeChildrenWhereverItStood) {
    EXPECT_EQ(compact(parsed("<a>x<b/>y</a>")), "<a>xy<b/></a>");
}

TEST(XmlWriter, IndentedFormPutsEachElementOnItsOwnLine) {
    tree a("a");
    a.add_node("b", "x");
    a.add_node("c");
    EXPECT_EQ(styled(a, "pretty"), "<a>\n  <b>x</b>\n  <c/>\n</a>\n");
    EXPECT_EQ(styled(a, "openxcap"), "<a>\n  <b>x</b>\n  <c></c>\n</a>\n");
    EXPECT_EQ(styled(a, ""), "<a><b>x</b><c/></a>");
    EXPECT_EQ(styled(a, "anything"), "<a><b>x</b><c/></a>");

    EXPECT_EQ(styled(tree("a"), "pretty"), "<a/>\n");
    EXPECT_EQ(styled(tree("a"), "openxcap"), "<a></a>\n");

    tree d("d", "text");
    // Step 3 from indentation 2 puts <d> at column 2, its text and <e> at 5 and <f> at 8. Data
    // gets its own line only when there are children too; <f> keeps its text between its tags.
    d.add_node("e").add_node("f", "deep");
    EXPECT_EQ(str(krel::xml::to_string_indented(d, 3, 2)),
              "  <d>\n     text\n     <e>\n        <f>deep</f>\n     </e>\n  </d>\n");
}

TEST(XmlWriter, LongAttributeListsGoOnLinesOfTheirOwn) {
    // w = name + value + 2 per attribute; below 61 with the indentation they share the tag's line.
    tree fits("a");
    // 1 for the name + 57 + 2 = 60, just below the limit; the next tree's first attribute alone
    // reaches 61 and breaks the line.
    fits.attributes.set("n", stable_array<char>(std::string(57, 'v')));
    fits.add_node("c");
    EXPECT_EQ(styled(fits, "pretty"), "<a n=\"" + std::string(57, 'v') + "\">\n  <c/>\n</a>\n");

    tree wide("a");
    wide.attributes.set("n", stable_array<char>(std::string(58, 'v')));
    wide.attributes.set("m", "1");
    wide.add_node("c");
    EXPECT_EQ(styled(wide, "pretty"),
              "<a\n  n=\"" + std::string(58, 'v') + "\"\n  m=\"1\">\n    <c/>\n</a>\n");

    tree leaf("a");
    leaf.attributes.set("n", stable_array<char>(std::string(58, 'v')));
    EXPECT_EQ(styled(leaf, "pretty"), "<a\n  n=\"" + std::string(58, 'v') + "\"/>\n");

    // The indentation counts too.
    tree nested("r");
    // Two columns of indentation + 1 + 56 + 2 = 61, although the same attribute would fit on a
    // root element.
    nested.add_node("a").attributes.set("n", stable_array<char>(std::string(56, 'v')));
    EXPECT_EQ(styled(nested, "pretty"), "<r>\n  <a\n    n=\"" + std::string(56, 'v') + "\"/>\n</r>\n");
}

TEST(XmlWriter, IndentationPastTheStringsCapacityIsTheCapacityError) {
    // A chain 50,000 deep built by code. Each case overflows 32 bits on its first indented line, so the
    // check is seen without building gigabytes of spaces.
    tree root("r");
    // Each element receives a single child, so no later sibling is added to a list that last
    // points into.
    tree* last = &root;
    for (int i = 0; i < 50000; ++i)
        last = &last->add_node("n");
    last->attributes.set("wide", stable_array<char>(std::string(70, 'v')));
    // Attributes too wide for the tag's line are indented one step further, and children two.
    root.nodes[0].attributes.set("wide", stable_array<char>(std::string(70, 'v')));
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const struct {
        std::int32_t step;
        std::int32_t indentation;
    } cases[] = {
        {max, 0},
        {max - 5, 0},
        {2, max},
        {max, max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << ", indentation " << c.indentation);
        // Stays in place if nothing is thrown, so a missing exception fails the comparison with a
        // readable message.
        std::string message = "<no exception>";
        try {
            (void)krel::xml::to_string_indented(root, c.step, c.indentation);
        } catch (const krel::general_exception& e) {
            message = std::string(e.message_text());
        }
        EXPECT_EQ(message, "Requested capacity too large");
    }
}

TEST(XmlWriter, TheListFormWritesEachTreeInTurn) {
    tree r = parsed("<r><a/><b>1</b></r>");
    // The indentation of 4 applies to each tree of the list, not just the first, and false asks
    // for tag pairs on empty elements.
    EXPECT_EQ(str(krel::xml::to_string_indented(r.nodes, 2, 4, false)), "    <a></a>\n    <b>1</b>\n");
}

// The text between the braces is passed on as the style name, so empty braces give the compact
// form.
TEST(XmlWriter, TheFormatterUsesTheTreesHook) {
    tree a("a");
    a.add_node("b");
    EXPECT_EQ(str(krel::string::format("[%{}]", a)), "[<a><b/></a>]");
    EXPECT_EQ(str(krel::string::format("%{pretty}", a)), "<a>\n  <b/>\n</a>\n");
    EXPECT_EQ(str(krel::string::format("%{openxcap}", a)), "<a>\n  <b></b>\n</a>\n");
}

TEST(XmlWriter, WhatItWritesReadsBackAsTheSameTree) {
    tree_maker maker(99);
    for (int i = 0; i < 300; ++i) {
        const tree t = maker.make();
        SCOPED_TRACE(compact(t));
        // The indented styles put blanks around data that stands beside children. The comparison
        // still holds because reading trims them and the maker's data has no blanks at its ends to
        // lose.
        for (const char* style : {"", "pretty", "openxcap"}) {
            tree back;
            ASSERT_TRUE(back.parse(view(styled(t, style)))) << style;
            EXPECT_TRUE(back == t) << style << "\n" << xml_test::describe(back) << xml_test::describe(t);
        }
    }
}

TEST(XmlWriter, XmllintFindsTheOutputWellFormed) {
    if (!xml_test::have_xmllint())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    tree_maker maker(5, true);
    // A document may have only one root, so the trees are wrapped in one element, which lets a
    // single lint run cover all 200.
    std::string batch_compact = "<batch>";
    std::string batch_pretty = "<batch>\n";
    for (int i = 0; i < 200; ++i) {
        const tree t = maker.make();
        batch_compact += compact(t);
        batch_pretty += styled(t, "pretty");
    }
    batch_compact += "</batch>";
    batch_pretty += "</batch>\n";
    std::string why;
    EXPECT_TRUE(xml_test::xmllint_accepts(batch_compact, why)) << why;
    EXPECT_TRUE(xml_test::xmllint_accepts(batch_pretty, why)) << why;
    tree openxcap = maker.make();
    EXPECT_TRUE(xml_test::xmllint_accepts(styled(openxcap, "openxcap"), why)) << why;
    // The lint itself is not lenient: the comparison above means something.
    EXPECT_FALSE(xml_test::xmllint_accepts("<a><b></a>", why));
}

TEST(XmlWriter, PythonReadsWhatItWrites) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    tree_maker maker(1234, true);
    for (int i = 0; i < 30; ++i) {
        const tree t = maker.make();
        for (const char* style : {"", "openxcap"}) {
            SCOPED_TRACE(compact(t));
            bool ok = false;
            // On failure the returned text is the only clue to what went wrong, so it is shown
            // before any comparison.
            const std::string seen =
                xml_test::run_python(xml_test::python_describe_program(), styled(t, style), ok);
            ASSERT_TRUE(ok) << seen;
            EXPECT_EQ(seen, xml_test::describe(t)) << style;
        }
    }
}

TEST(XmlWriter, WriteGivesTheIndentedFormToTheSinkInOneCall) {
    const tree t = parsed("<a><b>x</b></a>");
    memory_sink sink;
    EXPECT_TRUE(t.write(sink));
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.text, "<a>\n  <b>x</b>\n</a>\n");
    // The indented text is 20 bytes long, so a sink with room for 5 returns a short count.
    memory_sink full(5);
    EXPECT_FALSE(t.write(full)) << "a sink that takes fewer bytes is a failure";
    // The sink's io_exception must not escape from write; it is reported as false like a short
    // write.
    memory_sink broken(100, true);
    EXPECT_FALSE(t.write(broken));
}

TEST(XmlWriter, SaveReplacesTheFileAtomically) {
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/settings.xml";
    {
        // The inner scope closes the stream, so the old content is on disk before save replaces
        // it.
        std::ofstream old(path, std::ios::binary);
        old << std::string(10'000, 'o');
    }
    const tree t = parsed("<settings><k v='1'>x</k></settings>");
    ASSERT_TRUE(t.save(view(path)));
    EXPECT_EQ(slurp(path), "<settings>\n  <k v=\"1\">x</k>\n</settings>\n")
        << "the longer old file leaves no tail";
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"settings.xml"}) << "no temporary file stays behind";
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The saved file is readable and writable by its owner alone, whatever mode the old file had.
    // The mask drops the file type bits from the mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    tree back;
    ASSERT_TRUE(back.load(view(path)));
    EXPECT_TRUE(back == t);

    // A target that cannot be replaced (a folder) fails without touching anything.
    const std::string folder = dir + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(t.save(view(folder)));
    // The two entries are settings.xml and the folder itself, so the failed save left no temporary
    // file.
    EXPECT_EQ(list_dir(dir).size(), 2u);
    EXPECT_FALSE(t.save(view(dir + "/missing/x.xml")));
    EXPECT_FALSE(t.save(view(dir + "/")));
    EXPECT_FALSE(t.save(""));
    // Cut off at the NUL, this path would name a file "a" in the folder. The count below shows
    // that no such file was made.
    const std::string with_nul = dir + "/a" + std::string(1, '\0') + "b";
    EXPECT_FALSE(t.save(view(with_nul)));
    EXPECT_EQ(list_dir(dir).size(), 2u);
    EXPECT_EQ(slurp(path), "<settings>\n  <k v=\"1\">x</k>\n</settings>\n");

    // A name at the length limit still gets a temporary file of a legal length.
    const std::string long_path = dir + "/" + std::string(255, 'n');
    EXPECT_TRUE(t.save(view(long_path)));

    // rmdir removes only empty folders, so the files and the inner folder have to go first.
    unlink(long_path.c_str());
    unlink(path.c_str());
    rmdir(folder.c_str());
    rmdir(dir.c_str());
}
