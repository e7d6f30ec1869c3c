// Dial-action choices per kind of call: reading the tap settings, picking the entry for an account and
// turning the public interface's choice into a map.

#include <gtest/gtest.h>

#include <string>

#include "sdk_test_support.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared_keys_test_support.h"

namespace {

using namespace Rurezizer::DialAction;

// The length is taken from size(), so the copy does not depend on a terminating zero.
std::string str(const krel::string& t) {
    return std::string(t.view().data(), static_cast<std::size_t>(t.size()));
}

// Entries are written in the map's own iteration order, so an expected string fixes the order as
// well as the content: the empty key comes before "gsm", and "gsm" before "msg".
std::string listed(const IdMap& map) {
    std::string out;
    for (const auto& [key, action] : map)
        out += "[" + str(key) + "]=" + str(action.text) + ";";
    return out;
}

// Type 3 looks under "gsm" and types 0 to 2 under the empty key. The two keys do not stand in for
// each other: with only the empty key set, type 3 yields "gsmOptions".
TEST(DialActionType, TheEntryForAnAccountFallsBackToTheOptionsOfItsKind) {
    IdMap withBoth;
    withBoth.set(krel::string(), id(Ids::voiceCall));
    withBoth.set(krel::string("gsm"), id(Ids::gsmCall));
    IdMap emptyAction;
    // The entry exists but its text is empty. Type 1 therefore yields "", whereas a map with no
    // entry at all yields "options".
    emptyAction.set(krel::string(), Id{});
    struct Case {
        const IdMap* map;
        std::int32_t type;
        const char* action;
    } cases[] = {
        {&withBoth, 3, "gsmCall"}, {&withBoth, 0, "voiceCall"}, {&withBoth, 1, "voiceCall"}, {&withBoth, 2, "voiceCall"},
        {&emptyAction, 3, "gsmOptions"}, {&emptyAction, 1, ""}, // an empty identifier is a choice too
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(actionForKind(*c.map, c.type).text), c.action) << c.type;
    EXPECT_EQ(str(actionForKind(IdMap{}, 1).text), "options");
}

TEST(DialActionType, OnlyTheTwoTextActionsAreMessageActions) {
    EXPECT_TRUE(isMessageAction(id("text")));
    EXPECT_TRUE(isMessageAction(id("jaxterText")));
    // The comparison is case-sensitive.
    EXPECT_FALSE(isMessageAction(id("Text")));
    EXPECT_FALSE(isMessageAction(id("forceOffnetText")));
    EXPECT_FALSE(isMessageAction(Id{}));
}

TEST(DialActionType, ThePublicChoiceBecomesAMap) {
    EXPECT_EQ(listed(idMapFrom(Choice(id(Ids::videoCall)))), "[]=videoCall;");
    KindChoices pairs;
    // Pairs are applied in order, so the second "gsm" pair replaces the first, and a pair without
    // an identifier still makes an entry, with empty text.
    pairs.push_back({krel::string("gsm"), id(Ids::gsmCall)});
    pairs.push_back({krel::string(""), krel::optional<Id>()});
    pairs.push_back({krel::string("gsm"), id(Ids::gsmOptions)});
    EXPECT_EQ(listed(idMapFrom(Choice(pairs))), "[]=;[gsm]=gsmOptions;");
    EXPECT_EQ(listed(idMapFrom(Choice(NoChoice{}))), "[]=autoCall;");
    EXPECT_EQ(listed(idMapFrom(Choice(OtherChoice{}))), "[]=autoCall;");
}

TEST(DialActionType, TapActionsReadTheSharedKeys) {
    sdk_test::inFreshProcess([] {
        // Static, because the lambdas below capture nothing and can name only objects of static
        // storage.
        static krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys =
            krel::make_shared<shared_keys_test::MemoryKeySetService>();
        sdk_test::ScriptedModule<48>::slots = sdk_test::ScriptedSlots{.contextFree = [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<
                               shared_keys_test::MemoryKeySetService,
                               Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(
                [] { return krel::shared_ptr<krel::service_base>(keys); }));
        }};
        Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<48>>();

        keys->keys().dialActionOnTap.setStringValue("autoCall");
        keys->keys().gsmDialActionOnTap.setStringValue("gsmCall");
        keys->keys().messageActionOnTap.setStringValue("text");
        EXPECT_EQ(listed(tapActions()), "[]=autoCall;[gsm]=gsmCall;[msg]=text;");
        keys->keys().gsmDialActionOnTap.setStringValue("gsmOptions");
        // The argument replaces just the entry under the empty key. The other two are read from
        // the keys on each call, so the changed gsm value shows up at once.
        EXPECT_EQ(listed(tapActions(id(Ids::videoCall))), "[]=videoCall;[gsm]=gsmOptions;[msg]=text;");
        keys = {};
    });
}

} // namespace
