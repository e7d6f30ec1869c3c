/*
 * Tests krel::xml::tree and its attribute list, along with the tree_builder and node_pool that
 * produce trees. Trees come from three sources: calls on the tree itself, a parsed text, and
 * callbacks sent straight to a builder. Results are read back through names, indices and data, or
 * as one string from krel::xml::to_string. The later tests are about lifetime: texts, nodes and
 * lists share blocks of memory, so pieces are taken out, their tree, builder or pool is destroyed,
 * and the pieces are then read, changed or freed, at times on another thread. The wipe tests ask
 * by address what became of a freed text.
 */
#include "krel_xml_tree.h"

#include <gtest/gtest.h>

#include "free_observer_test_support.h"
#include "krel_string_cache.h"
#include "krel_xml_parser.h"
#include "krel_xml_writer.h"
#include "xml_test_support.h"

#include <optional>
#include <thread>

using krel::auto_ptr;
using krel::stable_array;
using krel::xml::tree;
using xml_test::parsed;
using xml_test::str;

namespace {

// A parent with children named by the letters of `names`.
tree with_children(const char* names) {
    tree t("p");
    // The view covers a single letter, since a pointer into `names` would otherwise run on to the
    // end of the string.
    for (const char* c = names; *c; ++c)
        t.add_node(stable_array<char>(std::string_view(c, 1)));
    return t;
}

// Looks only at direct children and puts nothing between the names, so the result is clear only
// while each name is one letter.
std::string child_names(const tree& t) {
    std::string out;
    for (const tree& child : t.nodes)
        out += str(child.name);
    return out;
}

} // namespace

TEST(XmlTree, ConstructionSharesTextsAndEmptyMeansAllFourPartsEmpty) {
    stable_array<char> name("presence");
    tree shared(name);
    // The same address, not just the same characters: building a node from a text adds a reference
    // to the block and copies nothing.
    EXPECT_EQ(shared.name.data(), name.data());
    EXPECT_EQ(str(name), "presence");

    stable_array<char> taken("entity");
    tree moved(std::move(taken), stable_array<char>("x"));
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(str(moved.name), "entity");
    EXPECT_EQ(str(moved.data), "x");

    tree t;
    EXPECT_TRUE(t.empty());
    // An attribute counts by being there, even when its value is empty.
    t.attributes.set("a", "");
    EXPECT_FALSE(t.empty());
    t.attributes.clear();
    t.add_node();
    EXPECT_FALSE(t.empty()) << "an empty child still makes the node non-empty";
}

TEST(XmlTree, CopyIsDeepButSharesTextsAndMoveLeavesTheSourceEmpty) {
    tree original = parsed("<a x='1'><b y='2'>t<c/></b></a>");
    tree copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.nodes[0].data.data(), original.nodes[0].data.data()) << "texts are shared";
    EXPECT_NE(&copy.nodes[0], &original.nodes[0]) << "nodes are not";
    // The attribute list belongs to the copy alone, so a change to it must not reach the original,
    // even though both started with the same text blocks.
    copy.nodes[0].attributes.set("y", "3");
    EXPECT_EQ(str(original.nodes[0].attributes[0].value), "2");

    tree moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.nodes.size(), 1);

    tree assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);
    // `assigned` still has the child b from the assignment before, so this also shows that
    // assignment replaces the old children instead of adding to them.
    assigned = tree("other");
    EXPECT_EQ(str(assigned.name), "other");
    EXPECT_TRUE(assigned.nodes.empty());
}

TEST(XmlTree, AddInsertMoveAndRemoveKeepTheOrderTheyState) {
    tree t = with_children("abc");
    t.insert_node(0, stable_array<char>("x"));
    t.insert_node(4, stable_array<char>("y"));
    EXPECT_EQ(child_names(t), "xabcy");

    // The moves build on each other, each starting from the order the last one left. The target
    // index counts after the node has been taken out: moving 1 to 2 in "xabcy" takes out "a",
    // leaving "xbcy", and puts it back at index 2, giving "xbacy".
    struct {
        std::int32_t to, from;
        const char* expect;
    } moves[] = {{0, 0, "xabcy"}, {4, 0, "abcyx"}, {0, 4, "xabcy"}, {2, 1, "xbacy"}, {1, 3, "xcbay"}};
    for (const auto& m : moves) {
        SCOPED_TRACE(testing::Message() << "move " << m.from << " to " << m.to);
        t.move_node(m.to, m.from);
        EXPECT_EQ(child_names(t), m.expect);
    }

    // The removed node now belongs to the caller, and the positions after it close up. Passing the
    // pointer back with std::move returns the ownership to the tree.
    auto_ptr<tree> removed = t.remove_node(1);
    EXPECT_EQ(str(removed->name), "c");
    EXPECT_EQ(child_names(t), "xbay");
    t.add_node(std::move(removed));
    t.insert_node(0, krel::make_auto<tree>(stable_array<char>("z")));
    EXPECT_EQ(child_names(t), "zxbayc");

    tree source("s");
    source.add_node("inner");
    tree& moved_in = t.add_node(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(moved_in.nodes.size(), 1);
    // The argument is itself a child of `t`, whose list grows during the call. The reference is
    // used again afterwards, so nodes must keep their addresses while the list grows.
    const tree& copied_in = t.add_node(moved_in);
    EXPECT_EQ(copied_in, moved_in);
}

TEST(XmlTree, RemoveNodesDeletesEveryMatchAndKeepsTheRestInOrder) {
    // The matches stand first, last, next to each other and nowhere. In "abacada" they are at 0,
    // 2, 4 and 6, so a removal that lost its place as the list closed up would leave one behind.
    struct {
        const char* children;
        const char* name;
        std::int32_t removed;
        const char* left;
    } cases[] = {
        {"abacada", "a", 4, "bcd"},
        {"abc", "z", 0, "abc"},
        {"aaa", "a", 3, ""},
        {"", "a", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.children);
        tree t = with_children(c.children);
        EXPECT_EQ(t.remove_nodes(c.name), c.removed);
        EXPECT_EQ(child_names(t), c.left);
    }
    tree t = with_children("abc");
    t.nodes.clear();
    EXPECT_TRUE(t.nodes.empty());
}

// The second argument is the index to search after, not the one to start at. A loop can begin with
// -1 and pass each hit back in: for "a" in "abab" that gives 0, then 2, then -1.
TEST(XmlTree, FindNodeIndexEnumeratesChildrenOfOneName) {
    const tree t = with_children("abab");
    EXPECT_EQ(t.find_node_index("a"), 0);
    EXPECT_EQ(t.find_node_index("a", 0), 2);
    EXPECT_EQ(t.find_node_index("a", 2), -1);
    EXPECT_EQ(t.find_node_index("b", -1), 1);
    EXPECT_EQ(t.find_node_index("b", 3), -1) << "after the last index";
    EXPECT_EQ(t.find_node_index("b", 99), -1) << "beyond the last index";
    EXPECT_EQ(t.find_node_index("ab"), -1) << "names compare whole";
    EXPECT_EQ(t.find_node_index(""), -1);
}

TEST(XmlTree, FindNodeByAttributeLooksAtTheFirstAttributeOfThatName) {
    tree t = parsed("<list><e id='1'/><e id='2' x='y'/><f id='2'/><e id='3'/></list>");
    const tree* hit = t.find_node_with_attribute("e", "id", "2");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit, &t.nodes[1]);
    EXPECT_EQ(t.find_node_with_attribute("e", "id", "4"), nullptr);
    EXPECT_EQ(t.find_node_with_attribute("f", "x", "y"), nullptr);
    // An empty value is compared like any other and does not match every node that has the
    // attribute.
    EXPECT_EQ(t.find_node_with_attribute("e", "id", ""), nullptr);
    // A duplicate attribute can only come from code; the first of the name decides.
    tree& e = t.nodes[0];
    // append adds without looking for the name, unlike set, so the node now holds two "id"
    // attributes, "1" and then "later".
    e.attributes.append({"id", "later"});
    EXPECT_EQ(t.find_node_with_attribute("e", "id", "later"), nullptr);
}

TEST(XmlTree, FindNodeByNamesDescendsThroughFirstMatches) {
    const tree t = parsed("<r><h><v>1</v><v>2</v></h><h><w>3</w></h></r>");
    ASSERT_NE(t.find_node("h", "v"), nullptr);
    EXPECT_EQ(str(t.find_node("h", "v")->data), "1");
    // The second h does hold a w, but the search does not go back for it once the first h has
    // failed.
    EXPECT_EQ(t.find_node("h", "w"), nullptr) << "only the first h is searched";
    EXPECT_EQ(t.find_node("x", "v"), nullptr);
    const tree deep = parsed("<r><a><b><c>z</c></b></a></r>");
    ASSERT_NE(deep.find_node("a", "b", "c"), nullptr);
    EXPECT_EQ(str(deep.find_node("a", "b", "c")->data), "z");
    EXPECT_EQ(deep.find_node("a", "b", "d"), nullptr);
    EXPECT_EQ(deep.find_node("a", "x", "c"), nullptr);
}

// A new name goes to the end, while a known one is overwritten where it stands, so after a, b, a
// the list is a=3, b=2. Removing reports whether the name was there, and the rest moves up.
TEST(XmlTree, SettingAnAttributeTwiceKeepsItsPlaceAndTakesTheLastValue) {
    tree t("n");
    t.attributes.set("a", "1");
    t.attributes.set("b", "2");
    t.attributes.set("a", "3");
    ASSERT_EQ(t.attributes.size(), 2);
    EXPECT_EQ(str(t.attributes[0].name), "a");
    EXPECT_EQ(str(t.attributes[0].value), "3");
    EXPECT_EQ(str(t.attributes.value_of("b")), "2");
    // A missing name gives an empty text, the same as an attribute whose value is empty, so this
    // call cannot tell the two apart.
    EXPECT_TRUE(t.attributes.value_of("c").empty());
    EXPECT_EQ(str(t.attributes.get_or_add("c").value), "");
    EXPECT_EQ(t.attributes.size(), 3);
    EXPECT_TRUE(t.attributes.remove("a"));
    EXPECT_FALSE(t.attributes.remove("a"));
    EXPECT_EQ(str(t.attributes[0].name), "b");
}

// Children and attributes are compared position by position, so the same attributes in another
// order make two trees differ, as does an additional attribute with an empty value.
TEST(XmlTree, EqualityIsOrderSensitiveEverywhere) {
    struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"<a x='1' y='2'/>", "<a x='1' y='2'/>", true},
        {"<a x='1' y='2'/>", "<a y='2' x='1'/>", false},
        {"<a><b/><c/></a>", "<a><c/><b/></a>", false},
        {"<a><b>t</b></a>", "<a><b>u</b></a>", false},
        {"<a><b><c/></b></a>", "<a><b><c/></b></a>", true},
        {"<a><b><c/></b></a>", "<a><b><d/></b></a>", false},
        {"<a><b/></a>", "<a><b/><b/></a>", false},
        {"<a x='1'/>", "<a x='1' x2=''/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(parsed(c.a) == parsed(c.b), c.equal);
    }
}

// Attributes follow the set rule: in the fifth case z stays first, a is overwritten in its place
// and n is added at the end. In the last case the first source x sets y to 2 and adds w, and the
// second one goes into the same target x and sets y to 3.
TEST(XmlTree, MergeLaysTheSourceOverTheTarget) {
    struct {
        const char* target;
        const char* source;
        const char* expect;
    } cases[] = {
        // Two source children of one name both go into the target's first child of that name.
        {"<r><x a='1' b='1'/></r>", "<r><x a='2'/><x b='3' c='3'/></r>",
         "<r><x a=\"2\" b=\"3\" c=\"3\"/></r>"},
        {"<r><y/></r>", "<r><x a='2'/><x b='3'/></r>", "<r><y/><x a=\"2\" b=\"3\"/></r>"},
        // A leaf source gives its data even when empty; a source with children leaves the data alone.
        {"<r>old</r>", "<r/>", "<r/>"},
        {"<r>old<k/></r>", "<r><k>new</k></r>", "<r>old<k>new</k></r>"},
        {"<r z='1' a='1'/>", "<r a='2' n='3'/>", "<r z=\"1\" a=\"2\" n=\"3\"/>"},
        {"<r><x><y>1</y></x></r>", "<r><x><y>2</y><w/></x><x><y>3</y></x></r>", "<r><x><y>3</y><w/></x></r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " <- " + c.source);
        tree target = parsed(c.target);
        target.merge(parsed(c.source));
        EXPECT_EQ(str(krel::xml::to_string(target)), c.expect);
    }
    tree self = parsed("<r a='1'><x>1</x><x>2</x></r>");
    // Source and target are the same object here, so the merge reads children that it is changing.
    // The first x is merged with itself, and then the second x is laid over the first one too.
    self.merge(self);
    EXPECT_EQ(str(krel::xml::to_string(self)), "<r a=\"1\"><x>2</x><x>2</x></r>")
        << "merged into itself, the first x takes the last one's data";
}

TEST(XmlTree, NullTreeIsOneSharedEmptyNode) {
    const tree& a = tree::null_tree();
    const tree& b = tree::null_tree();
    // The addresses are compared because equal content would not show that it is one object. A
    // caller may therefore recognise the null tree by its address.
    EXPECT_EQ(&a, &b);
    EXPECT_TRUE(a.empty());
}

TEST(XmlTreeBuilder, KeepsDataTrimmedAndJoinsTextAroundChildren) {
    tree t;
    // The text arrives in two parts around b. The two spaces before x are dropped, the two after x
    // and the two before z are kept, and the closing ones are trimmed, which leaves x and z four
    // spaces apart.
    ASSERT_TRUE(t.parse("  <a>  x  <b> y </b>  z  </a>"));
    EXPECT_EQ(str(t.data), "x    z") << "white space stays once x was collected";
    ASSERT_EQ(t.nodes.size(), 1);
    EXPECT_EQ(str(t.nodes[0].data), "y");

    // The same tree is parsed into again, and the checks expect only the new document's data, with
    // nothing left from the one before.
    ASSERT_TRUE(t.parse("<a>a<b/>c</a>"));
    EXPECT_EQ(str(t.data), "ac");
    ASSERT_TRUE(t.parse("<a>\n  <b/>\n  <c/>\n</a>"));
    EXPECT_TRUE(t.data.empty()) << "white space between children is dropped";
    // No document may hold vertical tab or form feed, but text handed to the builder directly is
    // trimmed of them too.
    EXPECT_FALSE(t.parse("<a>\v\f t \v\f</a>"));
    // Going to the builder directly passes by the parser, which is what refuses these bytes in a
    // document.
    krel::xml::tree_builder b;
    ASSERT_TRUE(b.element_begin("a"));
    ASSERT_TRUE(b.characters("\v\f t \v\f"));
    ASSERT_TRUE(b.element_end());
    ASSERT_NE(b.root(), nullptr);
    EXPECT_EQ(str(b.root()->data), "t") << "the C library's white space, vertical tab and form feed included";
}

TEST(XmlTreeBuilder, RefusesWhatHasNoOpenElementOrDoesNotMatch) {
    krel::xml::tree_builder b;
    EXPECT_FALSE(b.attribute("x", "1"));
    EXPECT_FALSE(b.character('t'));
    EXPECT_FALSE(b.characters("t"));
    EXPECT_FALSE(b.element_end());
    EXPECT_FALSE(b.element_end_named("a"));
    ASSERT_TRUE(b.element_begin("a"));
    ASSERT_TRUE(b.element_begin("b"));
    // The refusal leaves b open, so the correct end tag is still accepted afterwards.
    EXPECT_FALSE(b.element_end_named("a")) << "</a> while b is innermost";
    EXPECT_TRUE(b.element_end_named("b"));
    EXPECT_TRUE(b.element_end_named("a"));
    ASSERT_NE(b.root(), nullptr);
    // A second top-level element may begin, and only its end is refused. A caller that checks
    // nothing but element_begin would miss the error.
    EXPECT_TRUE(b.element_begin("c"));
    EXPECT_FALSE(b.element_end()) << "a document has one top-level element";
    // Drops both the finished root and the element c that was still open, after which a new
    // document can be built.
    b.reset();
    EXPECT_EQ(b.root(), nullptr);
    EXPECT_EQ(b.open_count(), 0);
    EXPECT_TRUE(b.element_begin("d"));
    EXPECT_TRUE(b.element_end());
    ASSERT_NE(b.root(), nullptr);
    EXPECT_EQ(str(b.root()->name), "d");
}

TEST(XmlTreeBuilder, ARepeatedAttributeKeepsItsFirstPlaceAndLastValue) {
    const tree t = parsed("<a x='1' y='2' x='3'/>");
    ASSERT_EQ(t.attributes.size(), 2);
    EXPECT_EQ(str(t.attributes[0].name), "x");
    EXPECT_EQ(str(t.attributes[0].value), "3");
}

// Names share one block from their first appearance; a value or text from its second on (the first
// one of a kind keeps a block of its own, so that values met once cost the sharing nothing).
TEST(XmlTreeBuilder, RepeatedTextsOfOneDocumentShareOneBlock) {
    const std::string item = "<a k='v1' m='long value of the item, past sixteen bytes'>same</a>";
    const tree t = parsed("<r>" + item + item + item + "</r>");
    ASSERT_EQ(t.nodes.size(), 3);
    const tree& first = t.nodes[0];
    // Names are compared with the first child, while the value and text blocks further down are
    // compared only between the second and third.
    for (std::int32_t n = 1; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(first.name.data(), t.nodes[n].name.data());
        EXPECT_EQ(first.attributes[0].name.data(), t.nodes[n].attributes[0].name.data());
        EXPECT_TRUE(first == t.nodes[n]);
    }
    const tree& x = t.nodes[1];
    const tree& y = t.nodes[2];
    EXPECT_EQ(x.data.data(), y.data.data());
    for (std::int32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(x.attributes[i].value.data(), y.attributes[i].value.data());
    }
}

// Names are few and shared by the whole program, so they are interned process-wide like any other
// shared string; values and character data are not, so the cache never keeps a document's values
// (credentials in provisioning documents among them) alive after the tree is gone.
TEST(XmlTreeBuilder, NamesComeFromTheProcessWideCacheAndValuesNever) {
    const std::string secret = "s3cret-4d7f1e9a-value";
    const std::string words = "data-9c2b4e61-words";
    {
        // The tree has its own scope so that it is gone before the cache is searched. The name is
        // looked up inside, while the parsed block is still in use.
        const tree t = parsed("<zq-77a1 pw='" + secret + "'>" + words + "</zq-77a1>");
        const stable_array<char> name("zq-77a1");
        EXPECT_EQ(name.data(), t.name.data()) << "an equal name made elsewhere shares the parsed block";
    }
    for (const std::string& text : {secret, words}) {
        SCOPED_TRACE(text);
        for (const stable_array<char>& kept :
             krel::string_cache::bucket_entries(krel::string_cache::bucket_of(xml_test::view(text))))
            EXPECT_NE(str(kept), text);
    }
}

// Callers other than the parser may send attributes after text or after a child; they still land on the
// innermost open element by the find-or-add rule.
TEST(XmlTreeBuilder, AttributesAfterTextOrChildrenStillFollowFindOrAdd) {
    krel::xml::tree_builder b;
    ASSERT_TRUE(b.element_begin("a"));
    ASSERT_TRUE(b.attribute("k", "1"));
    ASSERT_TRUE(b.characters("x"));
    // Here a already has both an attribute and text. The second k then overwrites the first one in
    // its place, giving k=3 before j=2, and m goes to a and not to c, since c has ended by then.
    ASSERT_TRUE(b.attribute("j", "2"));
    ASSERT_TRUE(b.attribute("k", "3"));
    ASSERT_TRUE(b.element_begin("c"));
    ASSERT_TRUE(b.attribute("n", "4"));
    ASSERT_TRUE(b.element_end());
    ASSERT_TRUE(b.attribute("m", "5"));
    ASSERT_TRUE(b.element_begin("d"));
    ASSERT_TRUE(b.element_end());
    ASSERT_TRUE(b.element_end());
    ASSERT_NE(b.root(), nullptr);
    EXPECT_EQ(krel::xml::to_string(*b.root()), "<a k=\"3\" j=\"2\" m=\"5\">x<c n=\"4\"/><d/></a>");

    // Here the first attribute of a comes only after a child has ended, so its list is still empty
    // at that point. The second m has to find the first and replace its value.
    krel::xml::tree_builder late;
    ASSERT_TRUE(late.element_begin("a"));
    ASSERT_TRUE(late.element_begin("b"));
    ASSERT_TRUE(late.element_end());
    ASSERT_TRUE(late.attribute("m", "1"));
    ASSERT_TRUE(late.attribute("m", "2"));
    ASSERT_TRUE(late.element_end());
    EXPECT_EQ(krel::xml::to_string(*late.root()), "<a m=\"2\"><b/></a>");
}

// Parsed nodes share allocations; each must still live and die on its own: handed out of the tree,
// outliving it, deleted on another thread, or left behind by a builder that never finished.
TEST(XmlTreeBuilder, ParsedNodesLiveAndDieOnTheirOwn) {
    std::string doc = "<r>";
    for (int i = 0; i < 3000; ++i)
        doc += "<e n='" + std::to_string(i) + "'><f>" + std::to_string(i % 7) + "</f></e>";
    doc += "</r>";
    auto_ptr<tree> kept_first;
    auto_ptr<tree> kept_last;
    tree copy;
    {
        tree t = parsed(doc);
        ASSERT_EQ(t.nodes.size(), 3000);
        copy = t;
        // The last child is taken before the first, as removing index 0 would shift it to 2998.
        // Two removals from 3000 leave the 2998 that the next check counts.
        kept_last = t.remove_node(2999);
        kept_first = t.remove_node(0);
        EXPECT_EQ(t.remove_nodes("e"), 2998);
    }
    EXPECT_EQ(str(kept_first->attributes.value_of("n")), "0");
    // The text of f is the number modulo 7, and 2999 is 7 times 428 plus 3.
    EXPECT_EQ(str(kept_last->nodes[0].data), "3");
    EXPECT_TRUE(*kept_last == copy.nodes[2999]);
    // The lambda owns the node and is mutable so that it can reset it, which makes the deletion
    // happen on the new thread. Joining at once keeps the rest of the test in order.
    std::thread([node = std::move(kept_last)]() mutable { node.reset(); }).join();
    kept_first.reset();
    std::thread([&copy] { copy.nodes.clear(); }).join();

    // The cuts fall just after the "<" of the first e, halfway through, and inside the last
    // "</e>". In each case r is still open, so there is no root, and the builder is destroyed with
    // its elements unfinished.
    for (std::size_t cut : {std::size_t{4}, doc.size() / 2, doc.size() - 5}) {
        SCOPED_TRACE(cut);
        krel::xml::tree_builder b;
        krel::xml::parser p(b);
        ASSERT_TRUE(p.feed(xml_test::view(doc.substr(0, cut))));
        EXPECT_EQ(b.root(), nullptr);
    }
}

// Parsed lists and texts are carved from the reader's shared blocks too; each must still grow, shrink,
// be copied and taken over, and outlive the tree and its reader like a list or text of its own. The
// element with many attributes and the root's long child list are too large for the shared blocks.
TEST(XmlTreeBuilder, ParsedListsAndTextsLiveAndDieOnTheirOwn) {
    std::string doc = "<r><wide";
    for (int i = 0; i < 300; ++i)
        doc += " w" + std::to_string(i) + "='" + std::to_string(i) + "'";
    doc += "/>";
    for (int i = 0; i < 2000; ++i)
        doc += "<e a='" + std::to_string(i) + "' b='x" + std::to_string(i) + "'><f/><g>t" + std::to_string(i) +
               "</g></e>";
    doc += "</r>";
    stable_array<char> value;
    stable_array<char> data;
    tree taken;
    tree wide;
    krel::xml::attribute_list attributes;
    {
        tree t = parsed(doc);
        ASSERT_EQ(t.nodes.size(), 2001);
        // The wide element takes index 0, so child n is the e with number n - 1. Index 1000
        // therefore holds "x999" and index 2000 holds "t1999".
        value = t.nodes[1000].attributes[1].value;
        data = t.nodes[2000].nodes[1].data;
        EXPECT_EQ(value.use_count(), 2) << "the tree's reference and ours";
        attributes = t.nodes[7].attributes;
        // Moving out of a child leaves an empty node in its place, so the indices used below do
        // not shift.
        taken = std::move(t.nodes[3]);
        wide = std::move(t.nodes[0]);

        // Index 5 is the e with number 4, whose children are f and g. Adding h and putting "first"
        // in front gives first, f, g, h, so removing index 1 takes out f. Taking away a leaves b
        // and the new c.
        tree& changed = t.nodes[5];
        changed.attributes.set("c", "3");
        changed.add_node("h");
        changed.insert_node(0, stable_array<char>("first"));
        (void)changed.remove_node(1);
        EXPECT_TRUE(changed.attributes.remove("a"));
        EXPECT_EQ(krel::xml::to_string(changed), "<e b=\"x4\" c=\"3\"><first/><g>t4</g><h/></e>");
        t.nodes[6].nodes.clear();
        t.nodes[6].attributes.clear();
        t.nodes[6].add_node("k").attributes.set("v", "1");
        EXPECT_EQ(krel::xml::to_string(t.nodes[6]), "<e><k v=\"1\"/></e>");
        // Runs from the end so that no erase shifts an index still to come. It stops after erasing
        // 1000, which leaves the 1000 nodes from 0 to 999, and the insert below makes it 1001.
        for (std::int32_t i = t.nodes.size(); i-- > 1000;)
            t.nodes.erase(i);
        t.nodes.insert(1, krel::make_auto<tree>(stable_array<char>("again")));
        EXPECT_EQ(t.nodes.size(), 1001);
    }
    EXPECT_EQ(str(value), "x999");
    // The tree's reference has gone with the tree, which leaves only ours.
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_EQ(str(data), "t1999");
    EXPECT_EQ(krel::xml::to_string(taken), "<e a=\"2\" b=\"x2\"><f/><g>t2</g></e>");
    ASSERT_EQ(wide.attributes.size(), 300);
    EXPECT_EQ(str(wide.attributes.value_of("w299")), "299");
    // This list was copied from inside the tree and must still be able to grow by itself: a and b
    // from element 6, and now z.
    attributes.set("z", "1");
    ASSERT_EQ(attributes.size(), 3);
    EXPECT_EQ(str(attributes[0].value), "6");
    // The value goes into the thread with the lambda, while `taken` is used by reference, so the
    // join must come before the test function returns.
    std::thread([v = std::move(value), &taken]() mutable {
        v.release();
        taken = tree();
    }).join();
}

class XmlTreeWipe : public free_observer::fixture {};

// The reader's shared blocks must not weaken the wipe: a value's characters are zeroed when its last
// reference goes, whether the tree or a kept copy held it last.
TEST_F(XmlTreeWipe, ParsedTextsAreWipedWhenTheirLastReferenceGoes) {
    const void* value_at = nullptr;
    const void* data_at = nullptr;
    stable_array<char> kept;
    {
        const tree t = parsed("<a pw='s3cret-0123'><b>private words</b></a>");
        // Only the addresses are kept, as holding the texts themselves would add a reference and
        // put off the wipe that is being checked.
        value_at = t.attributes[0].value.data();
        data_at = t.nodes[0].data.data();
        kept = t.nodes[0].data;
    }
    EXPECT_TRUE(freed_wiped(value_at, std::string("s3cret-0123").size() + 1));
    EXPECT_FALSE(freed_wiped(data_at, std::string("private words").size() + 1)) << "still held";
    // The tree is already gone, so this is the last reference to the text, and the wipe has to
    // happen in this call.
    kept.release();
    EXPECT_TRUE(freed_wiped(data_at, std::string("private words").size() + 1));
}

// Trees built under a node pool's scope take their nodes, grown lists and value texts from the pool's
// shared blocks; every piece must still outlive the scope, the pool and the other pieces of its block,
// and die on any thread. Scopes nest and restore the outer pool.
TEST(XmlNodePool, PooledTreesLiveAndDieOnTheirOwn) {
    auto_ptr<tree> kept_node;
    stable_array<char> kept_value;
    tree copy;
    tree outside;
    {
        // Declared inside the block, unlike the kept pieces, so the pool is destroyed while those
        // pieces are still in use.
        krel::xml::node_pool pool;
        auto_ptr<tree> root;
        {
            const krel::xml::node_pool::scope in(pool);
            root = krel::make_auto<tree>(stable_array<char>("root"));
            for (int i = 0; i < 500; ++i) {
                tree& child =
                    root->add_node(stable_array<char>("c"), krel::xml::value_text(xml_test::view(std::to_string(i))));
                for (int k = 0; k < 5; ++k)
                    child.attributes.set(stable_array<char>(std::string("a") + char('0' + k)),
                                         krel::xml::value_text(xml_test::view("v" + std::to_string(i * 10 + k))));
            }
            {
                // The inner pool ends with this block, but the node added under it stays in root,
                // which lives longer.
                krel::xml::node_pool inner;
                const krel::xml::node_pool::scope nested(inner);
                root->add_node("from-inner");
            }
            root->add_node("after-inner");
        }
        // No scope is active at this point, so these pieces are made without a pool and serve as
        // the comparison.
        outside.add_node("plain").attributes.set("k", krel::xml::value_text("v"));
        // This is the 500 children c plus "from-inner" and "after-inner".
        ASSERT_EQ(root->nodes.size(), 502);
        EXPECT_EQ(str(root->nodes[501].name), "after-inner");
        copy = *root;
        // Values are ten times the child's number plus the attribute's, so child 250 has "v2503"
        // under a3, and child 499 has "v4994" under a4.
        kept_value = root->nodes[250].attributes.value_of("a3");
        kept_node = root->remove_node(499);
        root->nodes[0].attributes.set("late", "1");
        // One c was taken out above, which leaves 499. The copy was made before that and still has
        // all 502 children.
        EXPECT_EQ(root->remove_nodes("c"), 499);
    }
    EXPECT_EQ(str(kept_value), "v2503");
    EXPECT_EQ(str(kept_node->data), "499");
    EXPECT_EQ(str(kept_node->attributes.value_of("a4")), "v4994");
    EXPECT_EQ(copy.nodes.size(), 502);
    EXPECT_EQ(str(outside.nodes[0].attributes.value_of("k")), "v");
    std::thread([node = std::move(kept_node)]() mutable { node.reset(); }).join();
    std::thread([&copy] { copy = tree(); }).join();
    kept_value.release();
}

// Values read from outside must not linger in the process-wide cache after their last user, pooled or
// not, and their characters are wiped when that user lets go.
TEST_F(XmlTreeWipe, ValueTextsStayOutOfTheCacheAndAreWiped) {
    const std::string secret = "pw-7e11c0de-nocache";
    krel::xml::node_pool pool;
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled);
        // The optional lets one loop body run with and without a pool: the scope starts only when
        // it is emplaced, and reset ends it before the value is checked.
        std::optional<krel::xml::node_pool::scope> in;
        if (pooled)
            in.emplace(pool);
        stable_array<char> value = krel::xml::value_text(xml_test::view(secret));
        in.reset();
        EXPECT_EQ(str(value), secret);
        // A count of 1 means that nobody else holds the text, so the release below must free and
        // wipe it.
        EXPECT_EQ(value.use_count(), 1);
        for (const stable_array<char>& cached :
             krel::string_cache::bucket_entries(krel::string_cache::bucket_of(xml_test::view(secret))))
            EXPECT_NE(cached.data(), value.data());
        const void* at = value.data();
        value.release();
        EXPECT_TRUE(freed_wiped(at, secret.size() + 1));
    }
}

// Trees far deeper than any stack could recurse through: copying, comparing, merging, writing and
// destroying must walk them without recursion (the sanitizer build runs with a small default stack).
TEST(XmlTree, TreesOfAnyDepthAreCopiedComparedWrittenAndDestroyedWithoutRecursion) {
    constexpr int depth = 1'000'000;
    // Each node is the only child of the one above, and `at` moves down with every added node.
    // Only the deepest node gets data, so two chains with different leaves are equal until the
    // very end.
    auto make_chain = [&](const char* leaf) {
        tree root("n");
        tree* at = &root;
        for (int i = 1; i < depth; ++i)
            at = &at->add_node("n");
        at->data = leaf;
        return root;
    };
    tree chain = make_chain("leaf");
    tree copy(chain);
    EXPECT_TRUE(copy == chain);
    tree other = make_chain("other");
    EXPECT_FALSE(other == chain);
    // Each level finds the one n below it. Nodes with children leave the data alone, so only the
    // leaf changes, from "other" to "leaf".
    other.merge(chain);
    EXPECT_TRUE(other == chain);

    const krel::string compact = krel::xml::to_string(chain);
    // Each node costs 7 characters, "<n>" and "</n>", and the word "leaf" adds 4.
    EXPECT_EQ(compact.size(), depth * 7 + 4);
    const krel::string indented = krel::xml::to_string_indented(chain, 0, 0);
    // To the 7 per node and the 4 of the leaf come the line breaks. Each outer node takes two
    // lines and the leaf one, so there are twice the depth minus 1 of them, which makes 9 per node
    // plus 3.
    EXPECT_EQ(indented.size(), depth * 9 + 3);

    // Takes everything below the root with it. The chain is then a single node, which is why the
    // remove_nodes call further down finds nothing.
    auto_ptr<tree> detached = chain.remove_node(0);
    detached.reset();
    EXPECT_EQ(chain.remove_nodes("n"), 0);
    copy.nodes.clear();
    EXPECT_TRUE(copy.nodes.empty());
}
