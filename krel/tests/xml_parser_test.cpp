#include "krel_xml_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "krel_serializer.h"
#include "krel_xml_writer.h"
#include "xml_test_support.h"
#include "fuzz_seed_support.h"

using krel::xml::tree;
using xml_test::parsed;
using xml_test::str;
using xml_test::view;

namespace {

struct python_document {
    std::string name;
    std::string text;
    std::string expect;
};

// Records of make_python_documents.py.
std::vector<python_document> read_python_documents(std::istream& in) {
    return krel::test::read_fixture_records<python_document>(
        in, [](python_document& doc, const std::string& section, const std::string& line) {
            if (section == "text")
                doc.text = krel::test::from_hex(line);
            else if (section == "expect")
                doc.expect += line + "\n";
        });
}

// A source that hands out at most `step` bytes per read, and can fail after a number of reads.
class trickle : public krel::deserializer {
public:
    trickle(std::string bytes, std::int32_t step, int fail_after = -1)
        : _bytes(std::move(bytes)), _step(step), _fail_after(fail_after) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        if (_fail_after >= 0 && reads >= _fail_after)
            throw krel::io_exception("source failed");
        ++reads;
        const std::size_t n = std::min(
            {static_cast<std::size_t>(buffer.size()), static_cast<std::size_t>(_step), _bytes.size() - _at});
        std::memcpy(buffer.data(), _bytes.data() + _at, n);
        _at += n;
        return static_cast<std::int32_t>(n);
    }
    krel::optional<std::int64_t> remaining_size() override {
        return static_cast<std::int64_t>(_bytes.size() - _at);
    }
    int reads = 0;

private:
    std::string _bytes;
    std::int32_t _step;
    int _fail_after;
    std::size_t _at = 0;
};

std::string temp_path(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/krel_xml_parser_test_" + std::to_string(getpid()) +
           "_" + name;
}

} // namespace

TEST(XmlParser, SkipsTheProlog) {
    const tree t = parsed("<?xml version=\"1.0\"?>\n<!-- a comment -->\n<!DOCTYPE a>\n<a x='1'>t</a>");
    EXPECT_EQ(str(t.name), "a");
    EXPECT_EQ(str(t.data), "t");
    ASSERT_EQ(t.attributes.size(), 1);
    EXPECT_EQ(str(t.attributes.value_of("x")), "1");
}

TEST(XmlParser, ReportsTheBytesTakenUpToTheEndOfTheTopLevelElement) {
    tree t;
    std::int32_t consumed = -1;
    ASSERT_TRUE(t.parse("abc <a/> and more", &consumed));
    EXPECT_EQ(consumed, 8);
    ASSERT_TRUE(t.parse("<a></a><b/>", &consumed));
    EXPECT_EQ(consumed, 7);
    EXPECT_FALSE(t.parse("<a><b></a>", &consumed));
    EXPECT_EQ(consumed, 10);
}

TEST(XmlParser, DecodesReferencesAndCdataIntoData) {
    struct {
        const char* text;
        const char* data;
    } cases[] = {
        {"<a>&lt;b&gt; &amp; &#65;&#x42;&nbsp;&foo; &bar</a>", "<b> & AB &foo; &bar"},
        {"<a>&#X41;</a>", "&#X41;"},
        {"<a><![CDATA[x]]]>y</a>", "x]y"},
        {"<a><![CDATA[  padded  ]]></a>", "padded"},
        {"<a>&nbsp;x&nbsp;</a>", "x"},
        {"<a><!-- c --->x-->y</a>", "y"},
        {"<a><?p ?" "?>x?>y</a>", "y"}, // split so "??>" is no trigraph
        {"<a><![IGNORE[ skipped ]]>z</a>", "z"},
        {"<a>x<![IGNORE[ a>b ]]>z</a>", "xb ]]>z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("xml_fuzz", fuzz_prefix(fuzz_seed::xml_document), c.text);
        EXPECT_EQ(str(parsed(c.text).data), c.data);
    }
}

// Documents that store values keep a leaf's text as it stands; other documents, and elements holding
// others, lose the white space at the ends as before.
TEST(XmlParser, KeepingLeafTextLeavesLeavesExactAndTrimsTheRest) {
    struct {
        const char* text;
        const char* trimmed;
        const char* kept;
    } cases[] = {
        {"<a> x </a>", "x", " x "},
        {"<a>\t\n</a>", "", "\t\n"},
        {"<a>&#32;x&#10;</a>", "x", " x\n"},
        {"<a><![CDATA[  padded  ]]></a>", "padded", "  padded  "},
        {"<a>\n  <b/>\n  y \n</a>", "y", "y"},
        {"<a> x <b/> y </a>", "x  y", "x  y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(str(parsed(c.text).data), c.trimmed);
        krel::xml::tree kept;
        ASSERT_TRUE(kept.parse_keeping_leaf_text(view(c.text)));
        EXPECT_EQ(str(kept.data), c.kept);
    }
    krel::xml::tree nested;
    ASSERT_TRUE(nested.parse_keeping_leaf_text(view("<a>\n <b> v </b>\n <c>\n  <d>w </d>\n </c>\n</a>")));
    EXPECT_EQ(str(nested.nodes[0].data), " v ");
    EXPECT_EQ(str(nested.nodes[1].data), "");
    EXPECT_EQ(str(nested.nodes[1].nodes[0].data), "w ");
    krel::xml::tree broken("kept");
    EXPECT_FALSE(broken.parse_keeping_leaf_text(view("<a> x")));
    EXPECT_EQ(str(broken.name), "kept") << "a failed parse leaves the tree as it was";
}

TEST(XmlParser, ABareAttributeNameRunsUpToWhiteSpaceOrEquals) {
    const tree t = parsed("<a x>y='1'/>");
    ASSERT_EQ(t.attributes.size(), 1);
    EXPECT_EQ(str(t.attributes[0].name), "x>y");
    EXPECT_EQ(str(t.attributes[0].value), "1");
    const tree u = parsed("<a x='1' x='2'/>");
    ASSERT_EQ(u.attributes.size(), 1);
    EXPECT_EQ(str(u.attributes[0].value), "2");
}

// Documents the reader refuses, and why; and documents that are merely incomplete.
TEST(XmlParser, MalformedDocumentsFailWithTheirExpectedState) {
    struct {
        const char* text;
        std::int32_t state; // the parser's state afterwards: 0 refused, anything else incomplete
        const char* why;
    } cases[] = {
        {"< a/>", 0, "white space after < before the top-level element"},
        {"<a></ a>", 0, "white space after </"},
        {"<a></a b>", 0, "something after an end-tag name and white space"},
        {"<a/ >", 0, "/ not followed by >"},
        {"<a x y='1'/>", 0, "attribute name, white space, then no ="},
        {"<a x=1/>", 0, "unquoted value"},
        {"<a x= >", 0, "value missing"},
        {"<a><b></a></b>", 0, "end tag a while b is open"},
        {"<a></b>", 0, "mismatched end tag"},
        {"<a><b/></A>", 0, "names compare case-sensitively"},
        {"", 1, "nothing"},
        {"just text", 1, "no element"},
        {"<!-- only a comment -->", 1, "no element"},
        {"<a>", 21, "unclosed top-level element"},
        {"<a><b>", 21, "unclosed child"},
        {"<a x='1", 19, "unclosed value"},
        {"<a><!-- open", 29, "unclosed comment"},
        {"<a><![CDATA[x", 37, "unclosed CDATA"},
        {"</a>", 21, "an end tag before anything reads as a start tag named /a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + ": " + c.why);
        record_fuzz_seed("xml_fuzz", fuzz_prefix(fuzz_seed::xml_document), c.text);
        tree t("unchanged");
        EXPECT_FALSE(t.parse(c.text));
        EXPECT_EQ(str(t.name), "unchanged") << "a failed parse leaves the node alone";
        krel::xml::tree_builder builder;
        krel::xml::parser p(builder);
        EXPECT_EQ(p.feed(c.text), c.state != 0);
        EXPECT_EQ(p.state(), c.state);
    }
}

TEST(XmlParser, RefusalsSayWhyAndAtWhichByte) {
    const struct {
        const char* text;
        const char* reason;
        std::int64_t offset;
    } cases[] = {
        {"< a/>", "white space after \"<\"", 1},
        {"<a>< b/></a>", "white space after \"<\"", 4},
        {"<a>x<\tb/></a>", "white space after \"<\"", 5},
        {"<a><b>\n<\nc/></b></a>", "white space after \"<\"", 8},
        {"<a></ a>", "white space after \"</\"", 5},
        {"<a></a b>", "text after the name of an end tag", 7},
        {"<a/ >", "\"/\" not followed by \">\" in a start tag", 3},
        {"<a x y='1'/>", "an attribute name not followed by \"=\"", 5},
        {"<a x=1/>", "an attribute value without quotes", 5},
        {"<a><b></a></b>", "the end tag does not match the open element", 9},
        {"<a>&#0;</a>", "a character reference to a value that is no XML character", 6},
        {"<a x='&#xD800;'/>", "a character reference to a value that is no XML character", 13},
        {"", "the input holds no element", 0},
        {"<!-- only a comment -->", "the input holds no element", 23},
        {"<a><b>", "the input ends inside the top-level element", 6},
        {"<a", "the input ends inside the top-level element", 2},
        // No control character may stand in a name, where it would otherwise be taken as a name byte: not
        // right after the opening "<" (still read as the prolog, which skips controls), and not DEL.
        {"<\x04/>", "a control character in a name", 2},
        {"<a\x01b></a\x01b>", "a control character that no XML document may hold", 2},
        {"<a><b\x7F/></a>", "a control character in a name", 6},
        {"<a x\x7F='1'/>", "a control character in a name", 8},
        {"<a x\x7F = '1'/>", "a control character in a name", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tree t("unchanged");
        krel::xml::parse_error why;
        EXPECT_FALSE(t.parse(c.text, why));
        EXPECT_STREQ(why.reason, c.reason);
        EXPECT_EQ(why.offset, c.offset);
        EXPECT_EQ(str(t.name), "unchanged");

        // Fed a byte at a time, the parser counts the same offset.
        krel::xml::tree_builder builder;
        krel::xml::parser p(builder);
        const std::string text = c.text;
        for (char b : text)
            (void)p.feed(krel::array_const_ref<char>(&b, 1));
        if (p.state() == 0) {
            EXPECT_STREQ(p.error().reason, c.reason);
            EXPECT_EQ(p.error().offset, c.offset);
        }
    }
    krel::xml::tree_builder builder;
    krel::xml::parser fine(builder);
    EXPECT_TRUE(fine.feed("<a/>"));
    EXPECT_EQ(fine.error().reason, nullptr);
    EXPECT_EQ(fine.error().offset, -1);
}

TEST(XmlParser, DeepDocumentsAreRefusedAtTheNestingLimit) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "<e>";
        s += "x";
        for (int i = 0; i < depth; ++i)
            s += "</e>";
        return s;
    };
    tree t;
    ASSERT_TRUE(t.parse(view(nested(krel::xml::max_nesting_depth))));
    EXPECT_EQ(str(t.find_node("e", "e", "e")->name), "e");
    EXPECT_FALSE(t.parse(view(nested(krel::xml::max_nesting_depth + 1))));
    EXPECT_FALSE(t.parse(view(nested(100'000))));
}

// Entities declared in a document type are skipped with the declaration, never expanded: the classic
// "billion laughs" and the quadratic blow-up come out as the few bytes they were written with.
TEST(XmlParser, DeclaredEntitiesAreNeverExpanded) {
    std::string laughs = "<?xml version='1.0'?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        laughs += " <!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        laughs += "\">\n";
    }
    laughs += "]>\n<lolz a='&lol9;'>&lol9;</lolz>";
    tree t;
    ASSERT_TRUE(t.parse(view(laughs)));
    EXPECT_EQ(str(t.data), "&lol9;");
    EXPECT_EQ(str(t.attributes.value_of("a")), "&lol9;");

    std::string quadratic = "<!DOCTYPE r [<!ENTITY big \"" + std::string(100'000, 'x') + "\">]><r>";
    for (int i = 0; i < 10'000; ++i)
        quadratic += "&big;";
    quadratic += "</r>";
    ASSERT_TRUE(t.parse(view(quadratic)));
    EXPECT_EQ(t.data.size(), 10'000 * 5);

    // An external entity is not fetched either.
    ASSERT_TRUE(t.parse("<!DOCTYPE r [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><r>&ext;</r>"));
    EXPECT_EQ(str(t.data), "&ext;");
}

TEST(XmlParser, ChunkedFeedingBuildsTheSameTreeAsOneFeed) {
    const std::string doc = "<?xml version='1.0'?><r a='&amp;1'><x>one &lt; two</x><![CDATA[c]]d]]>"
                            "<y b=\"2\"/>tail<!-- c --><z>&#x1F600;</z></r>";
    const tree whole = parsed(doc);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        krel::xml::tree_builder builder;
        krel::xml::parser p(builder);
        std::size_t at = 0;
        while (at < doc.size()) {
            const std::size_t n = std::min<std::size_t>(doc.size() - at, 1 + rng() % 9);
            ASSERT_TRUE(p.feed(krel::array_const_ref<char>(doc.data() + at, static_cast<std::int32_t>(n))));
            at += n;
        }
        ASSERT_EQ(p.state(), 40);
        ASSERT_NE(builder.root(), nullptr);
        EXPECT_TRUE(*builder.root() == whole);
    }
}

TEST(XmlParser, ReadsFromAByteSourceInChunks) {
    std::string doc = "<r>";
    for (int i = 0; i < 2000; ++i)
        doc += "<item n='" + std::to_string(i) + "'>value " + std::to_string(i) + "</item>";
    doc += "</r>";
    const std::string tail(10'000, ' ');
    trickle source(doc + tail, 4096);
    tree t;
    ASSERT_TRUE(t.read(source));
    EXPECT_EQ(t.nodes.size(), 2000);
    EXPECT_EQ(str(t.nodes[1999].data), "value 1999");
    EXPECT_EQ(*source.remaining_size(), 0) << "the input after the element is drained";

    trickle small(doc, 3);
    tree u;
    ASSERT_TRUE(u.read(small));
    EXPECT_TRUE(u == t);

    trickle broken("<r><a></b></r>", 4096);
    tree v("unchanged");
    EXPECT_FALSE(v.read(broken));
    EXPECT_EQ(str(v.name), "unchanged");

    trickle failing(doc, 100, 3);
    EXPECT_FALSE(v.read(failing)) << "an exception from the source gives false";
    EXPECT_EQ(str(v.name), "unchanged");

    trickle short_doc("<r>", 4096);
    EXPECT_FALSE(v.read(short_doc));

    // The same failures, telling why.
    krel::xml::parse_error why;
    trickle broken_again("<r><a></b></r>", 5);
    EXPECT_FALSE(v.read(broken_again, why));
    EXPECT_STREQ(why.reason, "the end tag does not match the open element");
    EXPECT_EQ(why.offset, 9);
    trickle failing_again(doc, 100, 3);
    EXPECT_FALSE(v.read(failing_again, why));
    EXPECT_STREQ(why.reason, "the source could not be read");
    EXPECT_EQ(why.offset, 300);
    trickle short_again("<r>", 4096);
    EXPECT_FALSE(v.read(short_again, why));
    EXPECT_STREQ(why.reason, "the input ends inside the top-level element");
    EXPECT_EQ(why.offset, 3);

    // Only the library's own exceptions are a failed read; anything else is a fault to pass on.
    struct foreign : trickle {
        foreign() : trickle("<r>", 1) {}
        std::int32_t read(krel::array_ref<unsigned char>) override { throw std::logic_error("bug"); }
    } bug;
    EXPECT_THROW((void)v.read(bug), std::logic_error);
    EXPECT_EQ(str(v.name), "unchanged");

    const std::string blob_text = "<b>blob</b>";
    krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>> blob(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(blob_text.data()),
                                             static_cast<std::int32_t>(blob_text.size())));
    ASSERT_TRUE(v.read(blob));
    EXPECT_EQ(str(v.data), "blob");
}

TEST(XmlParser, LoadsFromAFile) {
    const std::string path = temp_path("load.xml");
    {
        std::ofstream out(path, std::ios::binary);
        out << "<?xml version='1.0' encoding='UTF-8'?>\n<settings>\n  <k v='1'>x</k>\n</settings>\n";
    }
    tree t;
    ASSERT_TRUE(t.load(view(path)));
    EXPECT_EQ(str(t.name), "settings");
    ASSERT_EQ(t.nodes.size(), 1);
    EXPECT_EQ(str(t.nodes[0].data), "x");
    unlink(path.c_str());
    EXPECT_FALSE(t.load(view(path))) << "missing file";
    EXPECT_FALSE(t.load("")) << "empty path";
    const std::string with_nul = path + std::string(1, '\0') + "x";
    EXPECT_FALSE(t.load(view(with_nul))) << "a path holding a NUL byte is refused";
    krel::xml::parse_error why;
    EXPECT_FALSE(t.load(view(path), why));
    EXPECT_STREQ(why.reason, "the file could not be opened");
    EXPECT_EQ(why.offset, -1);
    {
        std::ofstream out(path, std::ios::binary);
        out << "<settings>\n  <k v='1'>&#xFFFE;</k>\n</settings>\n";
    }
    EXPECT_FALSE(t.load(view(path), why));
    EXPECT_STREQ(why.reason, "a character reference to a value that is no XML character");
    EXPECT_EQ(why.offset, 29);
    unlink(path.c_str());
    EXPECT_EQ(str(t.name), "settings") << "failed loads leave the node alone";
}

// Documents written by Python's xml.etree (names, attribute values and text with every kind of
// character, declarations, comments, processing instructions, indentation) read as xml.etree reads them.
TEST(XmlParser, ReadsWhatPythonWritesFromTheFixture) {
    std::ifstream in(std::string(KREL_TEST_DATA_DIR) + "/xml/python_documents.txt", std::ios::binary);
    const auto docs = read_python_documents(in);
    ASSERT_GE(docs.size(), 50u);
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name);
        tree t;
        ASSERT_TRUE(t.parse(view(d.text))) << d.text;
        EXPECT_EQ(xml_test::describe(t), d.expect) << d.text;
    }
}

TEST(XmlParser, ReadsWhatPythonWritesLive) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    bool ok = false;
    const std::string out = krel::test::run_command(
        "/usr/bin/python3 " + std::string(KREL_TEST_DATA_DIR) + "/xml/make_python_documents.py 4242 40", ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    const auto docs = read_python_documents(in);
    ASSERT_EQ(docs.size(), 40u);
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name);
        tree t;
        ASSERT_TRUE(t.parse(view(d.text))) << d.text;
        EXPECT_EQ(xml_test::describe(t), d.expect) << d.text;
    }
}
