// The dial-action storage: the stored file read and written back, provisioned definitions merged by
// priority (positions, removals, refusals), identifiers derived for definitions that bring none, the
// change notices after a save, and each action's own number rewriter.

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/DialAction/DialActionStorage.h"
#include "shared/Mergeable/NodePriority.h"
#include "shared/NumberRewriting/NumberRewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::DialAction::Storage;
using Rurezizer::Mergeable::MergedTree;
using storage_test::kstring;
using storage_test::str;
using storage_test::TempFolder;
using storage_test::writeFile;

namespace Sources = Rurezizer::DialAction::Sources;

// Throws on malformed XML, so a typing mistake in a test document ends the test at once and is not
// mistaken for a storage that refused or dropped something.
krel::xml::tree parsed(const std::string& text) {
    krel::xml::tree tree;
    if (!tree.parse(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()))))
        throw std::runtime_error("bad XML in test: " + text);
    return tree;
}

// Writes out the whole subtree, which lets a single string comparison cover ids, stamps, text and
// child order together.
std::string xml(const krel::xml::tree& tree) { return str(krel::xml::to_string(tree).view()); }

std::string attr(const krel::xml::tree& node, const char* name) { return str(node.attributes.value_of(name).view()); }

// A missing child gives the shared null tree, so callers can read an attribute or the text without
// checking first. Otherwise the reference points into the given node, which must outlive it.
const krel::xml::tree& child(const krel::xml::tree& node, const char* name) {
    const std::int32_t i = node.find_node_index(name);
    return i < 0 ? krel::xml::tree::null_tree() : node.nodes[i];
}

// The fuzz target's input: a stored file, a NUL byte, a provisioning "dialActions" element.
void recordSeed(const std::string& file, const std::string& provisioning) {
    // The separator is built as a one-character string because adding the literal "\0" would
    // append nothing. It is written even when one half is empty, so the two halves can still be
    // told apart.
    record_fuzz_seed("dial_actions_fuzz", file + std::string(1, '\0') + provisioning);
}

class DialActionStorageTest : public ::testing::Test {
protected:
    // Change notices wait here until a test calls run_until_idle(), which lets the tests look at
    // the state between a save and its notices. As the first member it is also destroyed last.
    krel::message_pump pump;
    TempFolder folder;
    // Initialised from the folder, so it has to stay declared after it.
    std::string file = folder / "dialActions.xml";

    std::unique_ptr<Storage> loaded(const std::string& content) {
        writeFile(file, content);
        recordSeed(content, "");
        return loadedAgain();
    }
    // Reads whatever is on disk now, which makes it the second half of a save and reload check.
    // The failed load is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    std::unique_ptr<Storage> loadedAgain() {
        auto storage = std::make_unique<Storage>(krel::filesystem2::path(kstring(file)));
        EXPECT_TRUE(storage->load());
        return storage;
    }
    // Merges each "dialAction" of a provisioning "dialActions" element as the context does.
    static std::vector<bool> provision(Storage& storage, const std::string& document,
                                       const Rurezizer::Mergeable::Source& source = Sources::provisioning()) {
        recordSeed("", document);
        std::vector<bool> results;
        // The loop names the member of the temporary tree directly, which keeps the whole tree
        // alive until the loop ends. Going through a function that returns a reference would not
        // guarantee that.
        for (const krel::xml::tree& element : parsed(document).nodes) {
            krel::auto_ptr<MergedTree> tree = Storage::mergedTreeFor(element, source);
            // One result per element in document order, refused ones included, so a test can tell
            // which element of a longer document was turned down.
            results.push_back(storage.merge(*tree));
        }
        return results;
    }
    static std::vector<std::string> ids(const Storage& storage) {
        std::vector<std::string> out;
        for (std::int32_t i = 0; i < storage.count(); ++i)
            out.push_back(str(Rurezizer::Mergeable::nodeId(storage.itemAt(i).root()).view()));
        return out;
    }
    // The items and the document's "items" children correspond one to one.
    static void expectInStep(Storage& storage) {
        const krel::xml::tree& items = storage.itemsNode();
        // Stops before the loop could index past the shorter list. The assertion leaves just this
        // helper; the calling test carries on.
        ASSERT_EQ(items.nodes.size(), storage.count());
        // Compares ids by position, so a wrong order is caught as well as a missing item.
        // Differences in the content of two elements with the same id are not seen here.
        for (std::int32_t i = 0; i < storage.count(); ++i)
            EXPECT_EQ(attr(items.nodes[i], "id"), attr(storage.itemAt(i).root(), "id")) << i;
    }
};

TEST(DialActionPriority, OnlyAWholeSigned32BitNumberCounts) {
    // Anything that is not entirely a number in range falls back to 0 and is neither cut short nor
    // clamped: 2147483648 is one above the maximum and gives 0, and "12a" does not give 12. The
    // minimum is written as a subtraction because 2147483648 does not fit a 32-bit int literal.
    const struct {
        const char* element;
        std::int32_t priority;
    } cases[] = {
        {"<dialAction priority='12'/>", 12},
        {"<dialAction priority='-5'/>", -5},
        {"<dialAction priority='2147483647'/>", 2147483647},
        {"<dialAction priority='-2147483648'/>", -2147483647 - 1},
        {"<dialAction priority='2147483648'/>", 0},
        {"<dialAction priority='12a'/>", 0},
        {"<dialAction priority=' 12'/>", 0},
        {"<dialAction priority=''/>", 0},
        {"<dialAction/>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(Rurezizer::Mergeable::nodePriority(parsed(c.element)), c.priority);
    }
}

// An action without stamps gets the source "legacy" and priority 1, the lowest used by the sources
// in these tests, so a later provisioning at 10 can replace it. Source and priority are filled in
// separately, as the condition with its own source shows.
TEST_F(DialActionStorageTest, StoredActionsLoadAsLegacyWithEveryChildStamped) {
    auto storage = loaded("<dialActions><items>"
                          "<dialAction id='a'><displayName>A</displayName><condition source='x'>c</condition></dialAction>"
                          "<dialAction id='b' priority='30' source='extProv'><displayName>B</displayName></dialAction>"
                          "</items></dialActions>");
    ASSERT_EQ(ids(*storage), (std::vector<std::string>{"a", "b"}));
    expectInStep(*storage);

    const krel::xml::tree& a = storage->itemAt(0).root();
    EXPECT_EQ(attr(a, "source"), "legacy");
    EXPECT_EQ(Rurezizer::Mergeable::nodePriority(a), 1);
    EXPECT_EQ(attr(child(a, "displayName"), "source"), "legacy");
    EXPECT_EQ(attr(child(a, "displayName"), "priority"), "1");
    // A stamp already there is kept; only the missing one is added.
    EXPECT_EQ(attr(child(a, "condition"), "source"), "x");
    EXPECT_EQ(attr(child(a, "condition"), "priority"), "1");

    const krel::xml::tree& b = storage->itemAt(1).root();
    EXPECT_EQ(attr(b, "source"), "extProv");
    EXPECT_EQ(Rurezizer::Mergeable::nodePriority(b), 30);

    // Compares addresses: find() gives the stored item itself, not a copy. Ids are matched by
    // exact case, and an empty id finds nothing.
    EXPECT_EQ(storage->find("b"), &storage->itemAt(1));
    EXPECT_EQ(storage->find("B"), nullptr);
    EXPECT_EQ(storage->indexOf("a"), 0);
    EXPECT_EQ(storage->indexOf(""), -1);
}

TEST_F(DialActionStorageTest, NoFileOrNoItemsGivesAnEmptyStorageWithAnItemsElement) {
    {
        Storage storage{krel::filesystem2::path(kstring(file))};
        // A file that does not exist is a normal first start, so load() succeeds; a file that
        // exists but cannot be parsed makes it fail.
        ASSERT_TRUE(storage.load());
        EXPECT_EQ(storage.count(), 0);
        EXPECT_EQ(xml(storage.document()), "<dialActions><items/></dialActions>");
    }
    auto storage = loaded("<dialActions><other/></dialActions>");
    EXPECT_EQ(storage->count(), 0);
    // The unknown element is kept and the missing items element is added behind it, so loading
    // does not discard content it does not understand.
    EXPECT_EQ(xml(storage->document()), "<dialActions><other/><items/></dialActions>");
}

TEST_F(DialActionStorageTest, AFileThatDoesNotParseIsNeverWrittenOver) {
    const std::string damaged = "<dialActions><items><dialAction id='a'>";
    writeFile(file, damaged);
    Storage storage{krel::filesystem2::path(kstring(file))};
    EXPECT_FALSE(storage.load());
    EXPECT_EQ(storage.count(), 0);

    // Provisioning still reaches memory, but the file keeps what the user had.
    EXPECT_EQ(provision(storage, "<dialActions><dialAction id='p'/></dialActions>"), (std::vector<bool>{true}));
    // After the failed load the storage refuses to save, even though the merge above succeeded.
    // Without that, a file holding just the provisioned action would replace the damaged one and
    // whatever could still be recovered from it.
    EXPECT_FALSE(storage.save());
    EXPECT_EQ(krel_test::read_file(file), damaged);
}

// The incoming elements have no priority of their own and take the 10 of their source. That beats
// the 1 given to "low" on loading, so its children are replaced, but it is below the 30 of "high",
// so that element is refused as a whole.
TEST_F(DialActionStorageTest, AProvisionedDefinitionMergesByPriority) {
    auto storage = loaded("<dialActions><items>"
                          "<dialAction id='low'><displayName>Old</displayName></dialAction>"
                          "<dialAction id='high' priority='30'><displayName>Kept</displayName></dialAction>"
                          "</items></dialActions>");
    EXPECT_EQ(provision(*storage, "<dialActions>"
                                  "<dialAction id='low'><displayName>New</displayName><condition>c</condition></dialAction>"
                                  "<dialAction id='high'><displayName>Lost</displayName></dialAction>"
                                  "</dialActions>"),
              (std::vector<bool>{true, false}));
    expectInStep(*storage);

    const krel::xml::tree& low = storage->itemAt(0).root();
    // The element keeps the priority it was first stored with; its merged children carry the new one.
    EXPECT_EQ(attr(low, "priority"), "1");
    EXPECT_EQ(attr(low, "source"), "legacy");
    EXPECT_EQ(str(child(low, "displayName").data.view()), "New");
    EXPECT_EQ(attr(child(low, "displayName"), "source"), "provisioning");
    EXPECT_EQ(attr(child(low, "displayName"), "priority"), "10");
    // The stored action had no condition before: a merge adds children that are new as well as
    // replacing those that exist.
    EXPECT_EQ(str(child(low, "condition").data.view()), "c");
    // The document's child follows at once (syncItemNode).
    EXPECT_EQ(xml(storage->itemsNode().nodes[0]), xml(low));

    EXPECT_EQ(str(child(storage->itemAt(1).root(), "displayName").data.view()), "Kept");

    // External provisioning (20) is still below the stored 30.
    EXPECT_EQ(provision(*storage, "<dialActions><dialAction id='high'><displayName>X</displayName></dialAction></dialActions>",
                        Sources::extProv()),
              (std::vector<bool>{false}));
}

// Element names and the value "remove" are matched by exact case, and any other action value
// refuses the element instead of being treated as a plain update. In the last row the element's
// own priority 9 counts in place of the source's 10, and 9 is below the stored 10.
TEST_F(DialActionStorageTest, RefusedElementsAndActionsChangeNothing) {
    // Stored at 10, the same as the provisioning source. An equal priority is enough to change an
    // action, so the rows without a priority are refused for their name, action or id.
    const std::string stored = "<dialActions><items><dialAction id='a' priority='10'><displayName>A</displayName>"
                               "</dialAction></items></dialActions>";
    const struct {
        const char* document;
    } cases[] = {
        {"<dialActions><dialActions id='a'/></dialActions>"},
        {"<dialActions><DialAction id='a'><displayName>B</displayName></DialAction></dialActions>"},
        {"<dialActions><dialAction id='a' action='update'><displayName>B</displayName></dialAction></dialActions>"},
        {"<dialActions><dialAction id='a' action='Remove'/></dialActions>"},
        // Removing what is not stored is no dial action.
        {"<dialActions><dialAction id='unknown' action='remove'><displayName>U</displayName></dialAction></dialActions>"},
        // A removal from a lower priority than the stored one.
        {"<dialActions><dialAction id='a' action='remove' priority='9'/></dialActions>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto storage = loaded(stored);
        // Taken after loading, because loading itself adds stamps to the elements. Comparing with
        // the file's text would report those as changes.
        const std::string before = xml(storage->document());
        EXPECT_EQ(provision(*storage, c.document), (std::vector<bool>{false}));
        EXPECT_EQ(ids(*storage), (std::vector<std::string>{"a"}));
        EXPECT_EQ(xml(storage->document()), before);
        EXPECT_EQ(str(child(storage->itemAt(0).root(), "displayName").data.view()), "A");
    }
}

// The source's 10 is above the 1 given to "a" and equal to the 10 of "b", so both go. Removing "b"
// before "a" also checks that the items and the document stay matched when positions shift.
TEST_F(DialActionStorageTest, ARemovalNotLowerThanTheStoredPriorityDeletesTheAction) {
    auto storage = loaded("<dialActions><items><dialAction id='a'/><dialAction id='b' priority='10'/>"
                          "<dialAction id='c'/></items></dialActions>");
    EXPECT_EQ(provision(*storage, "<dialActions><dialAction id='b' action='remove'/><dialAction id='a' action='remove'/>"
                                  "</dialActions>"),
              (std::vector<bool>{true, true}));
    EXPECT_EQ(ids(*storage), (std::vector<std::string>{"c"}));
    expectInStep(*storage);
    EXPECT_EQ(attr(storage->itemsNode().nodes[0], "id"), "c");
}

// Other values, including "Front" and an empty element, put the new action at the end. The
// position is used when an action is first added.
TEST_F(DialActionStorageTest, ANewActionGoesFirstOnlyForPosFront) {
    const struct {
        const char* pos;
        bool first;
    } cases[] = {
        {"<pos>front</pos>", true},
        {"<pos>Front</pos>", false},
        {"<pos>back</pos>", false},
        {"<pos/>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        auto storage = loaded("<dialActions><items><dialAction id='a'/><dialAction id='b'/></items></dialActions>");
        EXPECT_EQ(provision(*storage, std::string("<dialActions><dialAction id='n'>") + c.pos + "</dialAction></dialActions>"),
                  (std::vector<bool>{true}));
        EXPECT_EQ(ids(*storage), c.first ? (std::vector<std::string>{"n", "a", "b"})
                                         : (std::vector<std::string>{"a", "b", "n"}));
        // An insertion at the front has to happen in both the item list and the document; doing it
        // in one alone would shift every pair by one.
        expectInStep(*storage);
    }
}

// The id is computed from the definition's content, and an empty id attribute counts as none.
// Since the same content gives the same id each time, a repeated delivery finds the action it
// created earlier and does not add a duplicate.
TEST_F(DialActionStorageTest, ADefinitionWithoutIdKeepsOneDerivedIdAcrossPassesAndSources) {
    const std::string document = "<dialActions>"
                                 "<dialAction><displayName>Work</displayName><rewriting/></dialAction>"
                                 "<dialAction id=''><displayName>Home</displayName></dialAction>"
                                 "</dialActions>";
    auto storage = loaded("<dialActions><items/></dialActions>");
    EXPECT_EQ(provision(*storage, document), (std::vector<bool>{true, true}));
    const std::vector<std::string> first = ids(*storage);
    // Both ids are indexed below, so the test must stop here if a definition was lost.
    ASSERT_EQ(first.size(), 2u);
    for (const std::string& id : first) {
        EXPECT_EQ(id.size(), 16u) << id;
        // Just lower-case hexadecimal digits are allowed, sixteen of them by the size check above.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(first[0], first[1]);
    // What the stored action does not keep (the element's own text, who delivered it) does not count.
    EXPECT_EQ(str(Storage::derivedId(parsed("<dialAction source='extProv' priority='20'>text<displayName "
                                            "source='extProv'>Work</displayName><rewriting/></dialAction>"))
                      .view()),
              first[0]);

    // The same document again, and from external provisioning: the same two actions, updated.
    EXPECT_EQ(provision(*storage, document), (std::vector<bool>{true, true}));
    // A different source with a higher priority still arrives at the same two ids, so it updates
    // the actions delivered by ordinary provisioning.
    EXPECT_EQ(provision(*storage, document, Sources::extProv()), (std::vector<bool>{true, true}));
    EXPECT_EQ(ids(*storage), first);
    expectInStep(*storage);

    // And in another storage, after the file was written and read again.
    ASSERT_TRUE(storage->save());
    // The new storage has nothing but the file to go by, so the match below needs the derived ids
    // both to have been written and to be computed the same way again.
    auto reread = loadedAgain();
    EXPECT_EQ(provision(*reread, document), (std::vector<bool>{true, true}));
    EXPECT_EQ(ids(*reread), first);
}

TEST_F(DialActionStorageTest, SavedActionsReadBackAsTheyWereInMemory) {
    auto storage = loaded("<dialActions><items><dialAction id='a'><displayName>A &amp; B</displayName></dialAction>"
                          "</items></dialActions>");
    // Changes the stored text in two ways, with an escaped character in a new child and with an
    // action put in front, so the comparison after reloading covers escaping and order.
    provision(*storage, "<dialActions><dialAction id='a'><condition>x &lt; 1</condition></dialAction>"
                        "<dialAction id='n'><pos>front</pos><rewriting><rule/></rewriting></dialAction></dialActions>");
    ASSERT_TRUE(storage->save());

    auto reread = loadedAgain();
    ASSERT_EQ(reread->count(), storage->count());
    // Compares each item as a whole, so the source and priority stamps must survive the file too.
    // If reloading stamped the children anew as "legacy", this would fail.
    for (std::int32_t i = 0; i < storage->count(); ++i)
        EXPECT_EQ(xml(reread->itemAt(i).root()), xml(storage->itemAt(i).root())) << i;
    expectInStep(*reread);
}

TEST_F(DialActionStorageTest, ObserversHearOfASaveOnceEachAfterItReturned) {
    auto storage = loaded("<dialActions><items/></dialActions>");
    // The addresses serve as the observers' keys. Elements of one array have rising addresses, and
    // the expected order 0, 1, 2 follows them and not the order of registration, in which owner 2
    // comes first.
    int owners[3] = {};
    std::vector<int> calls;
    storage->addObserver(&owners[2], [&] { calls.push_back(2); });
    storage->addObserver(&owners[0], [&] { calls.push_back(-1); });
    // A second registration replaces the first.
    storage->addObserver(&owners[0], [&] { calls.push_back(0); });
    storage->addObserver(&owners[1], [&] { calls.push_back(1); });

    ASSERT_TRUE(storage->save());
    // The save only queues the notices. An observer therefore never runs inside save(), and
    // nothing is recorded until the pump runs.
    EXPECT_TRUE(calls.empty());
    pump.run_until_idle();
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));

    // Removed and emptied observers are not called.
    calls.clear();
    storage->removeObserver(&owners[1]);
    // Registering an empty callback under a known key replaces the old one, so it has the same
    // effect as removing the observer.
    storage->addObserver(&owners[2], krel::callback<void()>());
    ASSERT_TRUE(storage->save());
    pump.run_until_idle();
    EXPECT_EQ(calls, (std::vector<int>{0}));
}

TEST_F(DialActionStorageTest, NoNoticeForAFailedSaveOrADestroyedStorage) {
    int calls = 0;
    {
        // The inner scope destroys the storage after a successful save but before the pump runs.
        // The queued notice must then do nothing, since both the storage and its observers are
        // gone.
        auto storage = loaded("<dialActions><items/></dialActions>");
        storage->addObserver(this, [&] { ++calls; });
        ASSERT_TRUE(storage->save());
        // Destroyed with the notice still queued.
    }
    pump.run_until_idle();
    EXPECT_EQ(calls, 0);

    // A folder where the file should be: the write fails.
    Storage storage{krel::filesystem2::path(kstring(folder / "missing/dialActions.xml"))};
    // Loading succeeds because a missing file counts as an empty storage, so the save below gets
    // as far as the write and fails there.
    ASSERT_TRUE(storage.load());
    storage.addObserver(this, [&] { ++calls; });
    EXPECT_FALSE(storage.save());
    pump.run_until_idle();
    EXPECT_EQ(calls, 0);
}

// Both observers are registered when the save queues its notice, so whether the second is still
// wanted has to be checked as its turn comes. Working from a list copied beforehand without that
// check would call an owner that has already withdrawn.
TEST_F(DialActionStorageTest, AnObserverRemovedByAnEarlierOneIsNotCalled) {
    auto storage = loaded("<dialActions><items/></dialActions>");
    int owners[2] = {};
    std::vector<int> calls;
    storage->addObserver(&owners[0], [&] {
        calls.push_back(0);
        storage->removeObserver(&owners[1]);
    });
    storage->addObserver(&owners[1], [&] { calls.push_back(1); });
    ASSERT_TRUE(storage->save());
    pump.run_until_idle();
    EXPECT_EQ(calls, (std::vector<int>{0}));
}

// The number of rules and the override are separate matters: "declined" has a rule, but its
// parameter "none" does not count as overriding the location policy. An action without a rewriting
// element still gets a rewriter, one with no rules.
TEST_F(DialActionStorageTest, EachActionRewritesWithItsOwnRules) {
    auto storage = loaded(
        "<dialActions><items>"
        "<dialAction id='located'><rewriting><rule><conditions/><actions>"
        "<action type='overrideLocationPolicy' param='always'/></actions></rule></rewriting></dialAction>"
        "<dialAction id='declined'><rewriting><rule><conditions/><actions>"
        "<action type='overrideLocationPolicy' param='none'/></actions></rule></rewriting></dialAction>"
        "<dialAction id='plain'><displayName>P</displayName></dialAction>"
        "</items></dialActions>");
    const struct {
        const char* id;
        std::int32_t rules;
        bool overrides;
    } cases[] = {{"located", 1, true}, {"declined", 1, false}, {"plain", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const MergedTree* item = storage->find(c.id);
        // The item is dereferenced on the next line, so an id that is not found has to end the
        // test here.
        ASSERT_NE(item, nullptr);
        const auto rewriter = Rurezizer::DialAction::itemRewriter(*item);
        EXPECT_EQ(rewriter->rules().size(), c.rules);
        EXPECT_EQ(rewriter->overridesLocationPolicy(), c.overrides);
    }
}

} // namespace
