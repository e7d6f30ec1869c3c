#include "krel_xml_namespaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "krel_xml_writer.h"
#include "xml_test_support.h"

using krel::xml::namespace_map;
using krel::xml::tree;
using xml_test::parsed;
using xml_test::str;
using xml_test::view;

namespace {

std::string renamed(const std::string& text, const namespace_map& prefixes) {
    tree t = parsed(text);
    t.rename_prefixes(prefixes);
    return str(krel::xml::to_string(t));
}

std::string normalized(const std::string& text) {
    tree t = parsed(text);
    t.normalize_namespaces();
    return str(krel::xml::to_string(t));
}

struct namespace_document {
    std::string name;
    std::string text;
    std::vector<std::string> uris;
    std::string expect;
};

std::vector<namespace_document> read_documents(std::istream& in) {
    return krel::test::read_fixture_records<namespace_document>(
        in, [](namespace_document& doc, const std::string& section, const std::string& line) {
            if (section == "text")
                doc.text = krel::test::from_hex(line);
            else if (section == "uris")
                doc.uris.push_back(krel::test::from_hex(line));
            else if (section == "expect")
                doc.expect += line + "\n";
        });
}

// The map that gives the k-th namespace the prefix "nk".
namespace_map numbered_prefixes(const std::vector<std::string>& uris) {
    namespace_map m;
    for (std::size_t k = 0; k < uris.size(); ++k)
        m.set(view(uris[k]), view("n" + std::to_string(k)));
    return m;
}

// Names in xml.etree's expanded form, after the tree was renamed with numbered_prefixes: "nk:local"
// becomes "{uri}local"; declarations are left out; attribute names sorted.
std::string expand(const std::string& name, const std::vector<std::string>& uris) {
    const auto colon = name.find(':');
    if (colon == std::string::npos || name[0] != 'n')
        return name;
    const std::size_t k = std::stoul(name.substr(1, colon - 1));
    return "{" + uris.at(k) + "}" + name.substr(colon + 1);
}

void describe_expanded(const tree& node, int depth, const std::vector<std::string>& uris, std::string& out) {
    out += std::to_string(depth) + " " + xml_test::hex(expand(str(node.name), uris));
    std::vector<std::string> names;
    for (const auto& a : node.attributes) {
        krel::array_const_ref<char> prefix;
        if (!krel::xml::hidden::declared_prefix(a.name.view(), prefix))
            names.push_back(expand(str(a.name), uris));
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        out += " " + xml_test::hex(n);
    out += "\n";
    for (const auto& child : node.nodes)
        describe_expanded(child, depth + 1, uris, out);
}

// Every element's name and sorted attribute names in expanded form, as xml.etree reads the document.
const char* python_expanded_program() {
    return R"PY(
import sys, xml.etree.ElementTree as ET
def walk(e, depth, out):
    out.append(f"{depth} {e.tag.encode().hex()}" + "".join(f" {k.encode().hex()}" for k in sorted(e.attrib)))
    for c in e: walk(c, depth + 1, out)
out = []
walk(ET.parse(sys.argv[1]).getroot(), 0, out)
sys.stdout.write("\n".join(out) + "\n")
)PY";
}

} // namespace

TEST(XmlNamespaces, RenamePrefixesFollowsTheMap) {
    const namespace_map to_p{{"urn:p", "p"}};
    const namespace_map to_default{{"urn:p", ""}};
    struct {
        const char* text;
        const namespace_map* map;
        const char* expect;
    } cases[] = {
        {"<a:doc xmlns:a='urn:p'/>", &to_p, "<p:doc xmlns:p=\"urn:p\"/>"},
        {"<a:doc xmlns:a='urn:p'/>", &to_default, "<doc xmlns=\"urn:p\"/>"},
        // An unmapped namespace becomes the prefix; its declaration goes without replacement.
        {"<x:item xmlns:x='urn:a'/>", &to_p, "<urn:a:item/>"},
        {"<item xmlns='urn:p'/>", &to_p, "<p:item xmlns:p=\"urn:p\"/>"},
        {"<item xmlns='urn:p'/>", &to_default, "<item xmlns=\"urn:p\"/>"},
        {"<item/>", &to_p, "<item/>"},
        {"<u:item/>", &to_p, "<u:item/>"},
        {"<:item xmlns='urn:p'/>", &to_p, "<:item xmlns:p=\"urn:p\"/>"},
        // A child that declares a prefix again resolves with its own declaration; its siblings do not.
        {"<a:r xmlns:a='urn:p'><a:c xmlns:a='urn:q'/><a:d/></a:r>", &to_p,
         "<p:r xmlns:p=\"urn:p\"><urn:q:c/><p:d/></p:r>"},
        // Prefixed attributes are renamed; unprefixed ones never take the default namespace.
        {"<r xmlns='urn:p' xmlns:z='urn:p' z:k='1' k='2' q:k='3'/>", &to_p,
         "<p:r p:k=\"1\" k=\"2\" q:k=\"3\" xmlns:p=\"urn:p\"/>"},
        // Two declarations that map to one name are noted once, with the first one's value.
        {"<r xmlns:a='urn:p' other='x' xmlns:b='urn:p'/>", &to_p, "<r other=\"x\" xmlns:p=\"urn:p\"/>"},
        // Only "xmlns" and "xmlns:..." declare anything.
        {"<a:r xmlnsfoo='urn:p' xmlns:a='urn:z'/>", &to_p, "<urn:z:r xmlnsfoo=\"urn:p\"/>"},
        // A second declaration of one prefix on an element replaces the first.
        {"<a:r xmlns:a='urn:z' xmlns:a='urn:p'/>", &to_p, "<p:r xmlns:p=\"urn:p\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(renamed(c.text, *c.map), c.expect);
    }
}

TEST(XmlNamespaces, ALaterDeclarationOfOnePrefixOnOneElementWins) {
    // Parsed documents never hold two attributes of one name; trees built by code may.
    tree t("a:r");
    t.attributes.append({"xmlns:a", "urn:z"});
    t.attributes.append({"xmlns:a", "urn:p"});
    t.add_node("a:c");
    t.rename_prefixes(namespace_map{{"urn:p", "p"}});
    EXPECT_EQ(str(krel::xml::to_string(t)), "<p:r xmlns:p=\"urn:p\"><p:c/></p:r>");
}

TEST(XmlNamespaces, NormalizeMovesElementsToTheDefaultNamespaceForm) {
    struct {
        const char* text;
        const char* expect;
    } cases[] = {
        {"<s:stream xmlns:s='urn:s'><s:features/></s:stream>",
         "<stream xmlns=\"urn:s\"><features/></stream>"},
        {"<u:item><a:x xmlns:a='urn:a'/></u:item>", "<u:item><x xmlns=\"urn:a\"/></u:item>"},
        {"<r xmlns='urn:r'><t:c xmlns:t='urn:t'><d/></t:c><e/></r>",
         "<r xmlns=\"urn:r\"><c xmlns=\"urn:t\"><d xmlns=\"urn:r\"/></c><e/></r>"},
        {"<x:r xmlns:x='urn:x' xmlns:y='urn:y' y:k='1' x:j='2' k='3'/>",
         "<r y:k=\"1\" x:j=\"2\" k=\"3\" xmlns=\"urn:x\" xmlns:y=\"urn:y\"/>"},
        // Declarations are written sorted by namespace name.
        {"<r xmlns='urn:z' xmlns:b='urn:b' xmlns:a='urn:a' a:k='1' b:k='2'/>",
         "<r a:k=\"1\" b:k=\"2\" xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" xmlns=\"urn:z\"/>"},
        {"<:r xmlns='urn:r'/>", "<:r xmlns=\"urn:r\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalized(c.text), c.expect);
    }
}

TEST(XmlNamespaces, RenamingAgreesWithPythonsExpandedNamesFromTheFixture) {
    std::ifstream in(std::string(KREL_TEST_DATA_DIR) + "/xml/python_namespace_documents.txt",
                     std::ios::binary);
    const auto docs = read_documents(in);
    ASSERT_GE(docs.size(), 50u);
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name + ": " + d.text);
        tree t = parsed(d.text);
        t.rename_prefixes(numbered_prefixes(d.uris));
        std::string seen;
        describe_expanded(t, 0, d.uris, seen);
        EXPECT_EQ(seen, d.expect);
    }
}

TEST(XmlNamespaces, RenamingAgreesWithPythonsExpandedNamesLive) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    bool ok = false;
    const std::string out = krel::test::run_command("/usr/bin/python3 " + std::string(KREL_TEST_DATA_DIR) +
                                                        "/xml/make_python_namespace_documents.py 77 40",
                                                    ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    const auto docs = read_documents(in);
    ASSERT_EQ(docs.size(), 40u);
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name + ": " + d.text);
        tree t = parsed(d.text);
        t.rename_prefixes(numbered_prefixes(d.uris));
        std::string seen;
        describe_expanded(t, 0, d.uris, seen);
        EXPECT_EQ(seen, d.expect);
    }
}

// Normalising keeps every element in its namespace: Python reads the rewritten document with the same
// expanded names as the original (for documents whose elements all have a namespace; an element in no
// namespace under a namespaced parent is left as written, and would then fall into the parent's).
TEST(XmlNamespaces, NormalizingKeepsWhatPythonReadsTheSame) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    std::ifstream in(std::string(KREL_TEST_DATA_DIR) + "/xml/python_namespace_documents.txt",
                     std::ios::binary);
    const auto docs = read_documents(in);
    int compared = 0;
    for (const auto& d : docs) {
        bool all_namespaced = true;
        std::istringstream lines(d.expect);
        for (std::string line; std::getline(lines, line);)
            all_namespaced = all_namespaced && line.substr(line.find(' ') + 1, 2) == "7b"; // "{"
        if (!all_namespaced)
            continue;
        SCOPED_TRACE(d.name + ": " + d.text);
        const std::string rewritten = normalized(d.text);
        bool ok = false;
        const std::string seen = xml_test::run_python(python_expanded_program(), rewritten, ok);
        ASSERT_TRUE(ok) << rewritten << "\n" << seen;
        EXPECT_EQ(seen, d.expect) << rewritten;
        ++compared;
    }
    EXPECT_GE(compared, 5);
}

TEST(XmlNamespaces, DeepTreesAreRewrittenWithoutRecursion) {
    tree root("a:n");
    root.attributes.set("xmlns:a", "urn:p");
    tree* at = &root;
    for (int i = 0; i < 200'000; ++i)
        at = &at->add_node("a:n");
    tree copy = root;
    root.rename_prefixes(namespace_map{{"urn:p", "p"}});
    EXPECT_EQ(str(at->name), "p:n");
    copy.normalize_namespaces();
    EXPECT_EQ(str(copy.name), "n");
    EXPECT_EQ(str(copy.attributes.value_of("xmlns")), "urn:p");
}
