// The action-button list: items merged by id, priority and "remove" as provisioning and the portrait
// downloader hand them over, the settings document's proxy / actionButtons / items kept in step with
// the list after every operation, the list read back after a restart (a new settings object and a
// new storage over the same file), and the listeners told after a save, never inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "settings_file_test_support.h"
#include "shared/Account/AccountService.h"
#include "shared/ActionButtons/ActionButtonsStorage.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/Settings.h"
#include "storage_test_support.h"

namespace {

using Rurezizer::ActionButtons::Storage;
namespace Sources = Rurezizer::Account::Sources;

std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::xml::tree xml(const std::string& text) {
    krel::xml::tree tree;
    EXPECT_TRUE(tree.parse(krel::array_const_ref<char>(text))) << text;
    return tree;
}

std::string compact(const krel::xml::tree& tree) {
    return str(krel::xml::to_string(tree).view());
}

std::string attribute(const krel::xml::tree& tree, const char* name) {
    return str(tree.attributes.value_of(name).view());
}

std::string value(const krel::xml::tree& tree, const char* name) {
    const auto found = Rurezizer::Mergeable::valueWithSource(tree, krel::string_ref(name)).first;
    return found.has_value() ? str(found.get_if()->view()) : std::string();
}

class ActionButtonsStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        restart();
    }
    void TearDown() override {
        storage.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // A new settings object over the same file, loaded, and a new storage over it: what the next
    // start of the program sees.
    void restart(bool load = true) {
        storage.reset();
        settingsService = krel::make_shared<settings_test::FileSettingsService>();
        settingsService->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
            krel::filesystem2::path(storage_test::kstring(folder.text())));
        if (load) {
            ASSERT_TRUE(settingsService->file->load());
        }
        Storage::Dependencies dependencies;
        dependencies.settings = krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(settingsService);
        storage = std::make_unique<Storage>(std::move(dependencies));
    }

    bool apply(const std::string& item, const Rurezizer::Mergeable::Source& source) {
        return storage->applyItem(*Rurezizer::Mergeable::createProvisionedItem(xml(item), source));
    }

    // "id=displayName" of every item in order; fails the test when the settings side differs.
    std::vector<std::string> list() {
        std::vector<std::string> out;
        const krel::xml::tree* found = settingsService->file->document().find_node("proxy", "actionButtons", "items");
        const krel::xml::tree& items = found ? *found : krel::xml::tree::null_tree();
        EXPECT_EQ(items.nodes.size(), storage->itemCount());
        for (std::int32_t i = 0; i < storage->itemCount(); ++i) {
            const krel::xml::tree& item = storage->itemAt(i).root();
            if (i < items.nodes.size()) {
                EXPECT_EQ(compact(items.nodes[i]), compact(item)) << "settings child " << i;
            }
            out.push_back(attribute(item, "id") + "=" + value(item, "displayName"));
        }
        return out;
    }

    storage_test::TempFolder folder;
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    krel::shared_ptr<settings_test::FileSettingsService> settingsService;
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<Storage> storage;
};

TEST_F(ActionButtonsStorageTest, MergesByIdPriorityAndAction) {
    const Rurezizer::Mergeable::Source provisioning = Sources::provisioning();
    const Rurezizer::Mergeable::Source extProv = Sources::extProv();
    const struct Step {
        const char* label;
        std::string item;
        Rurezizer::Mergeable::Source source;
        bool changed;
        std::vector<std::string> after;
    } steps[] = {
        {"a first item", "<item id=\"a\"><displayName>A</displayName></item>", provisioning, true, {"a=A"}},
        {"appended without pos", "<item id=\"b\"><displayName>B</displayName><pos>back</pos></item>", provisioning,
         true, {"a=A", "b=B"}},
        {"pos front goes first", "<item id=\"c\"><displayName>C</displayName><pos>front</pos></item>", extProv, true,
         {"c=C", "a=A", "b=B"}},
        {"only exactly front", "<item id=\"d\"><displayName>D</displayName><pos>Front</pos></item>", provisioning,
         true, {"c=C", "a=A", "b=B", "d=D"}},
        {"another root name", "<button id=\"e\"><displayName>E</displayName></button>", provisioning, false,
         {"c=C", "a=A", "b=B", "d=D"}},
        {"a lower priority is refused", "<item id=\"c\"><displayName>C2</displayName></item>", provisioning, false,
         {"c=C", "a=A", "b=B", "d=D"}},
        {"an equal priority merges", "<item id=\"c\"><displayName>C3</displayName></item>", extProv, true,
         {"c=C3", "a=A", "b=B", "d=D"}},
        {"a higher priority merges, in place", "<item id=\"a\"><displayName>A2</displayName><pos>front</pos></item>",
         extProv, true, {"c=C3", "a=A2", "b=B", "d=D"}},
        {"an unknown action", "<item id=\"b\" action=\"hide\"><displayName>B2</displayName></item>", provisioning,
         false, {"c=C3", "a=A2", "b=B", "d=D"}},
        {"a lower removal is refused", "<item id=\"c\" action=\"remove\"/>", provisioning, false,
         {"c=C3", "a=A2", "b=B", "d=D"}},
        {"removal", "<item id=\"c\" action=\"remove\"/>", extProv, true, {"a=A2", "b=B", "d=D"}},
        {"removal of an id not stored", "<item id=\"zz\" action=\"remove\"/>", extProv, false, {"a=A2", "b=B", "d=D"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        EXPECT_EQ(apply(step.item, step.source), step.changed);
        EXPECT_EQ(list(), step.after);
    }
    EXPECT_EQ(storage->indexOfId(krel::string_ref("d")), 2);
    EXPECT_EQ(storage->indexOfId(krel::string_ref("c")), -1);
}

TEST_F(ActionButtonsStorageTest, AnItemWithoutIdIsTheSameButtonWhenProvisionedAgain) {
    const std::string item = "<item><displayName>Help</displayName><uri>app:help</uri></item>";
    auto tree = Rurezizer::Mergeable::createProvisionedItem(xml(item), Sources::provisioning());
    ASSERT_TRUE(storage->applyItem(*tree));
    const std::string id = attribute(tree->root(), "id");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(attribute(storage->itemAt(0).root(), "id"), id);
    // The same tree again, now carrying its id, finds the stored item.
    EXPECT_TRUE(storage->applyItem(*tree));
    // The same document provisioned again, or by another source, names the same button.
    EXPECT_TRUE(apply(item, Sources::extProv()));
    EXPECT_EQ(list(), (std::vector<std::string>{id + "=Help"}));
    // Different content is another button.
    EXPECT_TRUE(apply("<item><displayName>Other</displayName></item>", Sources::provisioning()));
    EXPECT_EQ(storage->itemCount(), 2);
}

TEST_F(ActionButtonsStorageTest, TheListIsKeptAcrossARestart) {
    ASSERT_TRUE(apply("<item id=\"p\"><displayName>P</displayName></item>", Sources::extProv()));
    ASSERT_TRUE(apply("<item id=\"f\"><displayName>F</displayName><pos>front</pos></item>", Sources::provisioning()));
    ASSERT_TRUE(storage->save());
    // An item written by an older run without any stamps sits beside them in the file.
    {
        krel::xml::tree* items = settingsService->file->mutableDocument().find_node("proxy", "actionButtons", "items");
        ASSERT_NE(items, nullptr);
        items->add_node(xml("<item id=\"old\"><displayName>Old</displayName></item>"));
        ASSERT_TRUE(settingsService->file->save());
    }

    restart();
    EXPECT_EQ(list(), (std::vector<std::string>{"f=F", "p=P", "old=Old"}));
    // Stored items keep their own stamps; only the unstamped one is made "legacy" / 1.
    const krel::xml::tree& p = storage->itemAt(1).root();
    EXPECT_EQ(attribute(p, "source"), "extProv");
    EXPECT_EQ(attribute(p, "priority"), "20");
    const krel::xml::tree& old = storage->itemAt(2).root();
    EXPECT_EQ(attribute(old, "source"), "legacy");
    EXPECT_EQ(attribute(old, "priority"), "1");
    ASSERT_GE(old.find_node_index("displayName"), 0);
    EXPECT_EQ(attribute(old.nodes[old.find_node_index("displayName")], "priority"), "1");
    // What survived still follows the priorities it was stored with.
    EXPECT_FALSE(apply("<item id=\"p\" action=\"remove\"/>", Sources::provisioning()));
    EXPECT_TRUE(apply("<item id=\"old\" action=\"remove\"/>", Sources::provisioning()));
    ASSERT_TRUE(storage->save());

    restart();
    EXPECT_EQ(list(), (std::vector<std::string>{"f=F", "p=P"}));
}

TEST_F(ActionButtonsStorageTest, ListenersHearASaveAfterItInOrderAndNotAFailedOne) {
    std::vector<std::string> heard;
    int first = 0;
    int second = 0;
    storage->addListener(&first, [&] { heard.push_back("first"); });
    storage->addListener(&second, [&] { heard.push_back("second"); });
    ASSERT_TRUE(apply("<item id=\"a\"/>", Sources::provisioning()));
    ASSERT_TRUE(storage->save());
    EXPECT_TRUE(heard.empty());
    pump->run_until_idle();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));

    // A removed listener is not called; one that removes the other keeps it from its turn.
    heard.clear();
    storage->addListener(&first, [&] {
        heard.push_back("first");
        storage->removeListener(&second);
    });
    ASSERT_TRUE(storage->save());
    pump->run_until_idle();
    EXPECT_EQ(heard, (std::vector<std::string>{"first"}));

    // A settings file that could not be read refuses the save: nobody is told.
    restart(false);
    heard.clear();
    storage->addListener(&first, [&] { heard.push_back("first"); });
    ASSERT_TRUE(apply("<item id=\"b\"/>", Sources::provisioning()));
    EXPECT_FALSE(storage->save());
    pump->run_until_idle();
    EXPECT_TRUE(heard.empty());
}

TEST_F(ActionButtonsStorageTest, AStorageGoneCancelsItsNotice) {
    int calls = 0;
    storage->addListener(&calls, [&] { ++calls; });
    ASSERT_TRUE(storage->save());
    storage.reset();
    pump->run_until_idle();
    EXPECT_EQ(calls, 0);
}

} // namespace
