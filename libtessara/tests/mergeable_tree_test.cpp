/*
 * Exercises a settings tree whose top-level nodes carry a source and a priority, which decide
 * whether an incoming node may replace a stored one. The tests build small XML documents, wrap
 * them in a MergedTree, edit them by merging, removing, replacing or setting the id, and compare
 * the serialized result. A recording listener shared with the tree shows which edits were
 * announced and in what order, starting with the attachment itself. The later tests read values
 * back, as text, numbers, localized text or through scoped resolvers, and the last merges two
 * large lists.
 */
#include "shared/Mergeable/MergedTree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_xml_writer.h"
#include "shared/Media/LocalizableText.h"

#include "preference_fuzz_seeds.h"

namespace {

using namespace Rurezizer::Mergeable;
using krel::xml::tree;

// Copies by pointer and length, so the view needs no terminating NUL and the result outlives the
// buffer it came from.
std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// EXPECT, not ASSERT, because ASSERT macros work only in functions returning void. A text that
// fails to parse marks the test as failed, yet the caller still gets a tree and carries on.
tree parse(const char* text) {
    tree t;
    EXPECT_TRUE(t.parse(text)) << text;
    return t;
}

std::string xml(const tree& t) {
    // The serialized text is a temporary that lives until the end of this statement, so it has to
    // be copied out here; returning its view would dangle.
    return str(krel::xml::to_string(t).view());
}

// Three ranks spaced so that each outranks the one before. Priority 0 is also what a missing or
// unreadable priority counts as, so a default node ties with such a node instead of beating it.
const Source fromDefault{"default", 0};
const Source fromProvisioning{"provisioning", 10};
const Source fromGui{"gui", 40};

// Separates the filter's verdict from the priority rule: with this filter even a write that would
// win on priority has to leave the tree alone.
class RefusesAll final : public Filter::Base {
public:
    // A copy must be of the same class; a clone of another filter type would give other verdicts
    // than the original.
    krel::auto_ptr<Filter::Base> clone() const override { return krel::auto_ptr<Filter::Base>(new RefusesAll()); }
    bool allows(const tree&) const override { return false; }
};

// Refuses nodes carrying locked="1".
class RefusesLocked final : public Filter::Base {
public:
    krel::auto_ptr<Filter::Base> clone() const override { return krel::auto_ptr<Filter::Base>(new RefusesLocked()); }
    // Only the exact value 1 refuses. A node without the attribute, or with another value, is
    // allowed.
    bool allows(const tree& node) const override { return !(node.attributes.value_of("locked") == "1"); }
};

// Turns each callback into one line of text, so a test can compare content and order in a single
// vector. Nodes are serialized during the call, which keeps the record unaffected by later edits
// to the tree.
class Recorder final : public ChangeListener {
public:
    void idChanged(const krel::optional<krel::stable_array<char>>& oldId, const krel::stable_array<char>& newId) override {
        calls.push_back("id " + str(oldId->view()) + "->" + str(newId.view()));
    }
    void rootAttributeChanged(const krel::stable_array<char>& name, const krel::optional<krel::stable_array<char>>& oldValue,
                              const krel::optional<krel::stable_array<char>>& newValue) override {
        calls.push_back("attr " + str(name.view()) + " " + str(oldValue->view()) + "->" + str(newValue->view()));
    }
    // Arrives while the MergedTree is being constructed, so this is calls[0] and the first edit is
    // calls[1]. The expected call counts below therefore include one for attaching.
    void attached(MergedTree&) override { calls.push_back("attached"); }
    void nodeAdded(const tree& node) override { calls.push_back("added " + xml(node)); }
    void nodeRemoved(const tree& node) override { calls.push_back("removed " + xml(node)); }
    void nodeChanged(const tree& before, const tree& after) override {
        calls.push_back("changed " + xml(before) + " => " + xml(after));
    }
    std::vector<std::string> calls;
};

// Passed where the priorities alone should decide the outcome.
const Filter::AllAllowed all;

// Stamping fills in only what a direct child lacks: user gets both attributes, while port keeps
// its priority 7 and gains just a source. The grandchild x is left bare, and the root's own text
// is dropped. The input document must come out unchanged, since the tree works on its own copy.
TEST(MergedTree, BuildingStampsTheChildrenNotTheDocument) {
    const tree document = parse("<account id=\"a1\">text<user>bob</user><port priority=\"7\">5060<x/></port></account>");
    auto recorder = krel::make_shared<Recorder>();
    MergedTree merged(document, fromProvisioning, recorder);
    EXPECT_EQ(xml(merged.root()), "<account id=\"a1\"><user source=\"provisioning\" priority=\"10\">bob</user>"
                                  "<port priority=\"7\" source=\"provisioning\">5060<x/></port></account>");
    EXPECT_EQ(xml(document), "<account id=\"a1\">text<user>bob</user><port priority=\"7\">5060<x/></port></account>");
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"attached"});
    EXPECT_EQ(str(nodeId(merged.root()).view()), "a1");
    // A node without an id attribute reads as an empty id.
    EXPECT_EQ(str(nodeId(merged.root().nodes[0]).view()), "");
    // An existing source is kept even though the stamp names another; only the absent priority is
    // filled in, and a negative one is written as it is.
    EXPECT_EQ(xml(stampNode(parse("<n source=\"x\"/>"), Source{"s", -3})), "<n source=\"x\" priority=\"-3\"/>");
}

// Contrasts the two factories. mergedTreeFromXml neither stamps nor drops the root's text, so its
// root equals the input, and it has no listener. createMergedTree behaves like the constructor
// with a source and a listener.
TEST(MergedTree, HeapFormsAndThePlainCopy) {
    const tree document = parse("<settings id=\"s\">own<a>1</a><b priority=\"5\"/></settings>");
    const auto plain = mergedTreeFromXml(document);
    EXPECT_TRUE(plain->root() == document);
    EXPECT_FALSE(plain->listener());
    auto recorder = krel::make_shared<Recorder>();
    const auto legacy = createMergedTree(document, Source{"legacy", 1}, recorder);
    EXPECT_EQ(xml(legacy->root()), "<settings id=\"s\"><a source=\"legacy\" priority=\"1\">1</a>"
                                   "<b priority=\"5\" source=\"legacy\"/></settings>");
    setNodeId(*legacy, "t");
    EXPECT_EQ(str(nodeId(legacy->root()).view()), "t");
    // Attaching plus one id change makes three, because an id change is announced twice: as an id
    // and as a root attribute.
    EXPECT_EQ(recorder->calls.size(), 3u);
}

// A higher incoming generation wins outright, and a missing one ranks below 0. Otherwise the
// priorities decide, and a tie goes to the incoming node. So generation 5 at priority 10 beats
// generation 3 at priority 40, yet generation 2 at priority 40 also beats generation 9 at priority
// 10. Unreadable numbers count as 0: priority 99999999999 does not fit and loses to 1.
TEST(MergedTree, PrioritiesAndGenerationsDecide) {
    // With subnode-union, children are matched by text, or by the attribute named in key, and the
    // stored child stays on a match. Stored x, y merged with y, z, z, x, w gives x, y, z, w: the
    // second z is a duplicate, and the incoming x matches although its element is named j. The
    // operation name is case-sensitive, so Subnode-Union replaces the children instead.
    struct {
        const char* name;
        const char* existing; // a top-level node, or "" for none
        // Parsed without stamping, so a node lacking source and priority reaches mergeNode that
        // way; when it wins, both are stored as empty texts.
        const char* incoming;
        bool changed;
        // A winning merge takes source, priority and content from the incoming node but keeps the
        // stored node's other attributes, such as id. The generation changes only when the
        // incoming one is higher. An appended node is stored whole, including operation and key.
        const char* after; // the stored node afterwards
    } cases[] = {
        {"new name appended whole", "", "<a source=\"gui\" priority=\"40\" operation=\"o\" key=\"k\">1</a>", true,
         "<a source=\"gui\" priority=\"40\" operation=\"o\" key=\"k\">1</a>"},
        {"higher priority wins", "<a source=\"p\" priority=\"10\">1</a>", "<a source=\"gui\" priority=\"40\">2</a>", true,
         "<a source=\"gui\" priority=\"40\">2</a>"},
        {"lower priority loses", "<a source=\"gui\" priority=\"40\">1</a>", "<a source=\"p\" priority=\"10\">2</a>", false,
         "<a source=\"gui\" priority=\"40\">1</a>"},
        {"a tie goes to the incoming node", "<a source=\"p\" priority=\"10\">1</a>", "<a source=\"q\" priority=\"10\">2</a>",
         true, "<a source=\"q\" priority=\"10\">2</a>"},
        {"generation beats priority", "<a source=\"gui\" priority=\"40\" generation=\"3\">1</a>",
         "<a source=\"p\" priority=\"10\" generation=\"5\">2</a>", true,
         "<a source=\"p\" priority=\"10\" generation=\"5\">2</a>"},
        {"generation against none", "<a source=\"gui\" priority=\"40\">1</a>",
         "<a source=\"p\" priority=\"10\" generation=\"1\">2</a>", true,
         "<a source=\"p\" priority=\"10\" generation=\"1\">2</a>"},
        {"equal generations fall back to priorities", "<a source=\"gui\" priority=\"40\" generation=\"3\">1</a>",
         "<a source=\"p\" priority=\"10\" generation=\"3\">2</a>", false,
         "<a source=\"gui\" priority=\"40\" generation=\"3\">1</a>"},
        {"a bad generation is 0 against 0", "<a source=\"gui\" priority=\"40\" generation=\"0\">1</a>",
         "<a source=\"p\" priority=\"10\" generation=\"x\">2</a>", false,
         "<a source=\"gui\" priority=\"40\" generation=\"0\">1</a>"},
        {"a bad generation against none wins", "<a source=\"gui\" priority=\"40\">1</a>",
         "<a source=\"p\" priority=\"10\" generation=\"x\">2</a>", true,
         "<a source=\"p\" priority=\"10\" generation=\"x\">2</a>"},
        {"priority by generation keeps the old generation", "<a source=\"p\" priority=\"10\" generation=\"9\">1</a>",
         "<a source=\"gui\" priority=\"40\" generation=\"2\">2</a>", true,
         "<a source=\"gui\" priority=\"40\" generation=\"9\">2</a>"},
        {"other attributes stay, incoming ones are not carried", "<a source=\"p\" priority=\"10\" id=\"i\" x=\"1\">1</a>",
         "<a source=\"gui\" priority=\"40\" id=\"j\" y=\"2\">2</a>", true,
         "<a source=\"gui\" priority=\"40\" id=\"i\" x=\"1\">2</a>"},
        {"missing source and priority become empty", "<a source=\"p\" priority=\"0\">1</a>", "<a>2</a>", true,
         "<a source=\"\" priority=\"\">2</a>"},
        {"an unreadable priority counts as 0", "<a source=\"p\" priority=\"1\">1</a>",
         "<a source=\"q\" priority=\"99999999999\">2</a>", false, "<a source=\"p\" priority=\"1\">1</a>"},
        {"children are replaced, also by none", "<a source=\"p\" priority=\"0\">t<b/><c/></a>",
         "<a source=\"p\" priority=\"0\"/>", true, "<a source=\"p\" priority=\"0\"/>"},
        {"union by text", "<a source=\"p\" priority=\"0\"><i>x</i><i>y</i></a>",
         "<a source=\"p\" priority=\"0\" operation=\"subnode-union\"><i>y</i><i>z</i><i>z</i><j>x</j><i>w</i></a>", true,
         "<a source=\"p\" priority=\"0\"><i>x</i><i>y</i><i>z</i><i>w</i></a>"},
        {"union by attribute", "<a source=\"p\" priority=\"0\"><i n=\"1\">old</i><i>none</i></a>",
         "<a source=\"p\" priority=\"0\" operation=\"subnode-union\" key=\"n\"><i n=\"1\">new</i><i>also none</i>"
         "<i n=\"2\">two</i></a>",
         true, "<a source=\"p\" priority=\"0\"><i n=\"1\">old</i><i>none</i><i n=\"2\">two</i></a>"},
        {"another operation replaces", "<a source=\"p\" priority=\"0\"><i>x</i></a>",
         "<a source=\"p\" priority=\"0\" operation=\"Subnode-Union\"><i>y</i></a>", true,
         "<a source=\"p\" priority=\"0\"><i>y</i></a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree document(krel::stable_array<char>("root"));
        // An empty string means the tree starts without this node; parsing it would fail the test.
        if (*c.existing)
            document.add_node(parse(c.existing));
        // An unrelated neighbour, which gives a node count of 2 in each case: either a was there
        // already, or it gets appended.
        document.add_node(parse("<other source=\"p\" priority=\"0\"/>"));
        // Each case also becomes two fuzzing seeds, one per selector: prefix, stored document, a
        // NUL byte, then the incoming node inside a doc element. The NUL is built as a
        // one-character string because a "\0" literal would append nothing.
        for (unsigned char selector : {prefs_fuzz::merge_children, prefs_fuzz::merge_replace})
            record_fuzz_seed("mergeable_fuzz", fuzz_prefix(selector),
                             xml(document) + std::string(1, '\0') + "<doc>" + c.incoming + "</doc>");
        auto recorder = krel::make_shared<Recorder>();
        // The stored nodes in the table already have a source and a priority, so stamping adds
        // nothing to them and the expected texts show the merge alone.
        MergedTree merged(document, fromDefault, recorder);
        EXPECT_EQ(mergeNode(merged, parse(c.incoming), all), c.changed);
        const tree& root = merged.root();
        const std::int32_t index = root.find_node_index("a");
        // Has to abort the case, since a negative index would be used to subscript the nodes just
        // below.
        ASSERT_GE(index, 0);
        EXPECT_EQ(xml(root.nodes[index]), c.after);
        EXPECT_EQ(root.nodes.size(), 2);
        // Only a change is heard of.
        EXPECT_EQ(recorder->calls.size(), c.changed ? 2u : 1u);
    }
}

TEST(MergedTree, FiltersAndTheListener) {
    auto recorder = krel::make_shared<Recorder>();
    MergedTree merged(parse("<r><a source=\"p\" priority=\"10\">1</a></r>"), fromDefault, recorder);
    // Both paths must ask the filter: b would be appended and a would be replaced, as 40 beats 10.
    // A refusal returns false and stays silent, leaving only the attachment recorded.
    EXPECT_FALSE(mergeXml(merged, "b", "2", fromGui, RefusesAll()));
    EXPECT_FALSE(mergeXml(merged, "a", "2", fromGui, RefusesAll()));
    EXPECT_EQ(recorder->calls.size(), 1u);

    EXPECT_TRUE(mergeXml(merged, "a", krel::stable_array<char>("2"), fromGui, all));
    EXPECT_TRUE(mergeXml(merged, "b", "3", fromProvisioning, all));
    EXPECT_EQ(recorder->calls[1], "changed <a source=\"p\" priority=\"10\">1</a> => <a source=\"gui\" priority=\"40\">2</a>");
    EXPECT_EQ(recorder->calls[2], "added <b source=\"provisioning\" priority=\"10\">3</b>");
    // A second write at the same priority replaces the first; a lower one does not.
    EXPECT_TRUE(mergeXml(merged, "a", "4", fromGui, all));
    EXPECT_FALSE(mergeXml(merged, "a", "5", fromProvisioning, all));
    // The 4 tied at 40 and replaced the 2; the 5 came at 10 and lost.
    EXPECT_EQ(str(valueWithSource(merged.root(), "a").first->view()), "4");
}

TEST(MergedTree, MergeChildrenLeavesUnmentionedSettings) {
    // The two root names differ, r and doc, and that has no effect: only the children are merged,
    // and the tree keeps its own root. Node a is absent from the incoming document and stays,
    // since absence does not mean removal.
    MergedTree merged(parse("<r><a>1</a><b>2</b></r>"), fromDefault);
    mergeChildren(merged, parse("<doc><b source=\"gui\" priority=\"40\">3</b><c source=\"gui\" priority=\"40\">4</c></doc>"),
                  all);
    EXPECT_EQ(xml(merged.root()), "<r><a source=\"default\" priority=\"0\">1</a><b source=\"gui\" priority=\"40\">3</b>"
                                  "<c source=\"gui\" priority=\"40\">4</c></r>");
}

TEST(MergedTree, RemovalByPriorityAndFilter) {
    auto recorder = krel::make_shared<Recorder>();
    MergedTree merged(parse("<r><a priority=\"0\">1</a><a priority=\"10\">2</a><b priority=\"0\"/><a priority=\"40\">3</a>"
                            "<a priority=\"5\" locked=\"1\">4</a><a priority=\"x\">5</a></r>"),
                      fromDefault, recorder);
    // Removes nodes of that name whose priority is not above the given 10 and which the filter
    // allows. Priorities 0 and 10 go, and so does x, which counts as 0. The one at 40 outranks the
    // request, the locked one is refused, and b has another name.
    removeNodes(merged, "a", fromProvisioning, RefusesLocked());
    EXPECT_EQ(xml(merged.root()), "<r><b priority=\"0\" source=\"default\"/><a priority=\"40\" source=\"default\">3</a>"
                                  "<a priority=\"5\" locked=\"1\" source=\"default\">4</a></r>");
    // Attaching plus one call for each of the three removed nodes.
    EXPECT_EQ(recorder->calls.size(), 4u);
    EXPECT_EQ(recorder->calls[1], "removed <a priority=\"0\" source=\"default\">1</a>");

    // A name read from the node that goes first (texts of their own, outside the shared-text cache,
    // held by nothing else) still names the nodes after it.
    MergedTree own(
        [] {
            tree document(krel::stable_array<char>("r"));
            document.add_node(krel::xml::value_text("setting"), krel::stable_array<char>("1"));
            document.add_node(krel::xml::value_text("setting"), krel::stable_array<char>("2"));
            return document;
        }(),
        fromDefault);
    // The name is a view into the tree being edited, so removeNodes must not rely on that memory
    // once the first match is gone. Both nodes have priority 0, below 40, so both must disappear.
    removeNodes(own, own.root().nodes[0].name.view(), fromGui, all);
    EXPECT_EQ(own.root().nodes.size(), 0);
}

// replaceNode takes no filter and compares no priorities: a source of priority 10 overwrites nodes
// stored at 40. What survives is the stored source, priority and generation, which override those
// of the new node.
TEST(MergedTree, ReplacementKeepsProvenance) {
    auto recorder = krel::make_shared<Recorder>();
    MergedTree merged(parse("<r><a source=\"gui\" priority=\"40\" generation=\"7\" x=\"1\">old<c/></a>"
                            "<b source=\"gui\" priority=\"40\">old</b><d>kept</d></r>"),
                      fromDefault, recorder);
    replaceNode(merged, parse("<a source=\"p\" priority=\"1\" generation=\"2\" y=\"2\"/>"), fromProvisioning);
    replaceNode(merged, parse("<b generation=\"3\">new<e/></b>"), fromProvisioning);
    replaceNode(merged, parse("<n>fresh</n>"), fromProvisioning);
    const tree& root = merged.root();
    // The reverse of a merge for ordinary attributes: the stored x is lost and the incoming y is
    // kept. The text and the child c go too, because the new node has neither.
    EXPECT_EQ(xml(root.nodes[0]), "<a source=\"gui\" priority=\"40\" generation=\"7\" y=\"2\"/>");
    // The stored node had no generation to preserve, so the incoming 3 remains.
    EXPECT_EQ(xml(root.nodes[1]), "<b generation=\"3\" source=\"gui\" priority=\"40\">new<e/></b>");
    // Nothing named n was stored, so the node is appended at index 3, behind the untouched d, and
    // stamped with the source passed in.
    EXPECT_EQ(xml(root.nodes[3]), "<n source=\"provisioning\" priority=\"10\">fresh</n>");
    ASSERT_EQ(recorder->calls.size(), 4u);
    EXPECT_EQ(recorder->calls[3], "added <n source=\"provisioning\" priority=\"10\">fresh</n>");

    // A node that had no provenance gets both attributes, empty.
    MergedTree bare(parse("<r/>"), fromDefault);
    replaceNode(bare, parse("<z>1</z>"), fromGui);
    EXPECT_EQ(xml(bare.root()), "<r><z source=\"gui\" priority=\"40\">1</z></r>");
}

TEST(MergedTree, IdentifierChangesAreAlwaysHeard) {
    auto recorder = krel::make_shared<Recorder>();
    MergedTree merged(parse("<r/>"), fromDefault, recorder);
    setId(merged, "x");
    // The same value again. It is announced like a real change, so listeners must cope with equal
    // old and new ids.
    setId(merged, "x");
    EXPECT_EQ(str(nodeId(merged.root()).view()), "x");
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"attached", "id ->x", "attr id ->x", "id x->x", "attr id x->x"}));
}

TEST(MergedTree, LookUps) {
    // A plain tree, not a MergedTree, so nothing is stamped and nodes can lack a source. That is
    // what lets nosrc show the fallback to "default", while an attribute that is present but empty
    // stays empty.
    tree settings = parse("<r><a source=\"gui\">text</a><empty source=\"gui\"/><nosrc>v</nosrc><blank source=\"\">v</blank>"
                                "<t1> 1 </t1><t0>0</t0><true>true</true><yes>yes</yes><two>2</two>"
                                "<n1>-7</n1><n2>+7</n2><n3>7a</n3><n4> 7</n4><n5>2147483648</n5><n6>-2147483648</n6></r>");
    // The reader trims character data; these keep their blanks.
    settings.nodes[settings.find_node_index("n4")].data = " 7";
    settings.nodes[settings.find_node_index("t1")].data = " 1\t";
    EXPECT_EQ(str(valueWithSource(settings, "a").first->view()), "text");
    EXPECT_EQ(str(valueWithSource(settings, "a").second.view()), "gui");
    // An element without text counts as having no value, and its source is then withheld as well,
    // even though the attribute says gui.
    EXPECT_FALSE(valueWithSource(settings, "empty").first.has_value());
    EXPECT_EQ(str(valueWithSource(settings, "empty").second.view()), "");
    EXPECT_FALSE(valueWithSource(settings, "missing").first.has_value());
    EXPECT_EQ(str(valueWithSource(settings, "nosrc").second.view()), "default");
    EXPECT_EQ(str(valueWithSource(settings, "blank").second.view()), "");

    // Only 0 and 1 are read as booleans, and surrounding blanks are tolerated; words such as true
    // and numbers such as 2 give no value.
    struct {
        const char* name;
        int boolean; // -1 none
    } bools[] = {{"t1", 1}, {"t0", 0}, {"true", -1}, {"yes", -1}, {"two", -1}, {"missing", -1}};
    for (const auto& c : bools) {
        SCOPED_TRACE(c.name);
        const auto got = boolWithSource(settings, c.name);
        EXPECT_EQ(got.first.has_value() ? int(*got.first.get_if()) : -1, c.boolean);
        // Follows the text lookup: no usable value means an empty source, while a value without a
        // source attribute reports "default".
        EXPECT_EQ(str(got.second.view()), c.boolean < 0 ? "" : "default");
    }
    // The whole text must be a number that fits 32 signed bits. A plus sign is accepted, but a
    // trailing letter or, unlike for booleans, a leading blank is not. 2147483648 is one too
    // large, while -2147483648 just fits; it is written as a subtraction because its positive half
    // does not fit an int.
    struct {
        const char* name;
        bool present;
        std::int32_t value;
    } ints[] = {{"n1", true, -7}, {"n2", true, 7}, {"n3", false, 0}, {"n4", false, 0}, {"n5", false, 0},
                {"n6", true, -2147483647 - 1}, {"empty", false, 0}};
    for (const auto& c : ints) {
        SCOPED_TRACE(c.name);
        const auto got = intWithSource(settings, c.name);
        // Stops before the dereference below if a value is unexpectedly missing.
        ASSERT_EQ(got.first.has_value(), c.present);
        if (c.present) {
            EXPECT_EQ(*got.first.get_if(), c.value);
        }
    }

    EXPECT_EQ(str(toXmlText(parse("<a><b>1</b></a>"), false).view()), "<a><b>1</b></a>");
    // The flag turns on indentation by two spaces and a final newline.
    EXPECT_EQ(str(toXmlText(parse("<a><b>1</b></a>"), true).view()), "<a>\n  <b>1</b>\n</a>\n");
}

TEST(MergedTree, LocalizedValues) {
    const tree settings = parse("<r><plain>own</plain><label>own<value lang=\"de\">Hallo</value><value>Hello</value></label></r>");
    // The language list is state outside the settings tree that localizedValue consults, so it is
    // set before reading and emptied at the end to keep later tests independent.
    Rurezizer::setCurrentTextLanguages({});
    EXPECT_EQ(str(localizedValue(settings, "plain").view()), "own");
    // With no languages set, the value child without a lang attribute is chosen, ahead of the
    // label's own text. The plain node has no value children and falls back to its own text.
    EXPECT_EQ(str(localizedValue(settings, "label").view()), "Hello");
    EXPECT_EQ(str(localizedValue(settings, "missing").view()), "");
    Rurezizer::setCurrentTextLanguages({"de-CH", ""});
    // No entry is tagged de-CH, so the one for the base language de matches.
    EXPECT_EQ(str(localizedValue(settings, "label").view()), "Hallo");
    Rurezizer::setCurrentTextLanguages({});
}

TEST(MergedTree, ResolversPerScope) {
    // Held by pointer so that the tree can be destroyed below while a resolver is still in use.
    auto merged = std::make_unique<MergedTree>(parse("<r><user>bob</user><empty/></r>"), fromDefault);
    const auto account = resolverFor(*merged, krel::optional<krel::stable_array<char>>("account"));
    // Asking again for the same scope yields the same object while the first is held.
    EXPECT_EQ(resolverFor(*merged, krel::optional<krel::stable_array<char>>("account")).get(), account.get());
    const auto unscoped = resolverFor(*merged, krel::optional<krel::stable_array<char>>());
    EXPECT_NE(unscoped.get(), account.get());

    const krel::optional<krel::stable_array<char>> scope("account");
    EXPECT_EQ(str(account->resolve("user", scope)->view()), "bob");
    // An empty element resolves to an empty text, which differs from a missing one.
    // valueWithSource treats the same element as having no value.
    ASSERT_TRUE(account->resolve("empty", scope).has_value());
    EXPECT_EQ(account->resolve("empty", scope)->size(), 0);
    EXPECT_FALSE(account->resolve("missing", scope).has_value());
    // A resolver answers only for its own scope: the account one refuses both another scope and
    // none, and the unscoped one answers when no scope is given.
    EXPECT_FALSE(account->resolve("user", krel::optional<krel::stable_array<char>>("other")).has_value());
    EXPECT_FALSE(account->resolve("user", krel::optional<krel::stable_array<char>>()).has_value());
    EXPECT_TRUE(unscoped->resolve("user", krel::optional<krel::stable_array<char>>()).has_value());

    // A resolver kept past its tree answers nothing rather than reading freed memory.
    merged.reset();
    EXPECT_FALSE(account->resolve("user", scope).has_value());
}

TEST(MergedTree, LargeUnionStaysLinear) {
    tree existing(krel::stable_array<char>("r"));
    tree& list = existing.add_node(krel::stable_array<char>("list"));
    tree incoming(krel::stable_array<char>("list"));
    incoming.attributes.set("operation", "subnode-union");
    for (int i = 0; i < 50000; ++i) {
        list.add_node("i", krel::stable_array<char>(krel::string::format("%{d}", i)));
        incoming.add_node("i", krel::stable_array<char>(krel::string::format("%{d}", i + 25000)));
    }
    MergedTree merged(existing, fromDefault);
    // The incoming list has no priority and counts as 0, which ties with the stamped default 0, so
    // the merge goes ahead.
    EXPECT_TRUE(mergeNode(merged, incoming, all));
    EXPECT_EQ(merged.root().nodes[0].nodes.size(), 75000);
}

} // namespace
