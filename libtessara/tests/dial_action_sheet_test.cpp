// Dial-action sheets: the conditions of provisioned actions, their collection (named or all), the
// built-in actions an account and the network allow, and a built-in action a provisioned one
// overrides.

#include "call_handler_test_support.h"
#include "krel_message_pump.h"
#include "shared/Call/DialActionSheetRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace handler_test;
using Rurezizer::Network::Type;
namespace Sheets = Call::DialActionSheets;

// "id" or "id=label" of each action, in order.
std::string listed(const Rurezizer::DialActionSheet& sheet) {
    // A space goes in front of an action only once the text is non-empty, so an empty id still
    // shows up as a trailing separator: the ids "work", "" and "" give "work=Work line" followed
    // by two spaces.
    std::string out;
    for (const auto& action : sheet.actions) {
        out += out.empty() ? "" : " ";
        out += str(action.id);
        if (!action.displayName.view().empty())
            out += "=" + str(action.displayName);
    }
    return out;
}

// Pieces are split at commas and stripped of blanks, and each must hold. An unknown word holds, so
// "NET" passes without a network because words are matched by exact case. For "net,smart,!call" on
// a call sheet over Wi-Fi, "net" and "smart" hold but "!call" does not, so the whole condition
// fails.
TEST(DialActionConditions, EveryWordMustHoldAndOnlyTheFirstBangNegates) {
    const struct {
        const char* condition;
        // The kind of sheet being built, "call" or "msg". It decides the condition words of the
        // same names.
        const char* kind;
        Type network;
        bool smart;
        bool holds;
    } cases[] = {
        {"", "call", Type::None, false, true},
        {"   ", "msg", Type::None, false, true},
        {"net", "call", Type::Wifi, false, true},
        {"net", "call", Type::None, false, false},
        {"net, !gsm", "call", Type::Cellular, false, true},
        {"net,!gsm", "call", Type::None, false, false},
        {"!net", "call", Type::None, false, true},
        {"!net", "call", Type::Wifi, false, false},
        {"gsm", "call", Type::Wifi, false, false},
        {"smart", "call", Type::Wifi, true, true},
        {"smart", "call", Type::Wifi, false, false},
        {"!smart", "msg", Type::Wifi, false, true},
        {"call", "call", Type::None, false, true},
        {"call", "msg", Type::None, false, false},
        {"msg", "msg", Type::None, false, true},
        {" msg ", "call", Type::None, false, false},
        // "!" alone negates the empty word, which holds; of "!!net" one "!" goes and "!net" is an
        // unknown word.
        {"!", "call", Type::Wifi, false, false},
        {"net,!", "call", Type::Wifi, false, false},
        {"!!net", "call", Type::None, false, false},
        {"NET", "call", Type::None, false, true},
        {"unknown, net", "call", Type::Wifi, false, true},
        {"net,,smart", "call", Type::Wifi, true, true},
        {"net,smart,!call", "call", Type::Wifi, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.condition + "' " + c.kind);
        // The last input, whether the platform places cellular calls, stays false for the whole
        // table. That is why "net, !gsm" holds even on a cellular network: the network type does
        // not make "gsm" true.
        EXPECT_EQ(Sheets::evaluateCondition(c.condition, Sheets::ConditionInputs{c.kind, c.network, c.smart, false}),
                  c.holds);
    }
    // "gsm" holds where the platform places cellular calls.
    EXPECT_TRUE(Sheets::evaluateCondition("gsm", Sheets::ConditionInputs{"call", Type::None, false, true}));
}

// A storage over a file of the test's own with the definitions merged in order.
class StoredActions {
public:
    // Neither load() nor save() is called here, so the storage holds just what the definitions
    // bring, in the order given. Tests rely on that order when they compare listed sheets.
    explicit StoredActions(std::initializer_list<const char*> definitions)
        : storage(krel::filesystem2::path(krel::string_ref(std::string(::testing::TempDir()) + "/dial_action_sheet.xml"))) {
        for (const char* definition : definitions) {
            // The definitions come in at priority 10, under the source name "provisioning". The
            // pointer owns the tree, and merge() gets a reference to it that is good for this pass
            // of the loop.
            krel::auto_ptr<Rurezizer::Mergeable::MergedTree> tree = Rurezizer::DialAction::Storage::mergedTreeFor(
                xml(definition), Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10});
            // A refused definition would leave the storage short and make the later sheet
            // comparisons fail for the wrong reason, so the failure prints the definition itself.
            EXPECT_TRUE(storage.merge(*tree)) << definition;
        }
    }
    // Declared before the storage, so the pump exists when the storage is built and is destroyed
    // after it.
    krel::message_pump pump;
    Rurezizer::DialAction::Storage storage;
};

// Has no condition, so it is offered on call and message sheets alike, with or without a network.
// Its rule names voiceCall, which is the built-in action that then disappears from the call sheet.
const char* const overrideVoice =
    "<dialAction id='viaPbx'><displayName>Via PBX</displayName><rewriting><rule><actions>"
    "<action type='overrideDialAction' param='voiceCall'/></actions></rule></rewriting></dialAction>";

// With "work , off,pbx" on Wi-Fi, the stored "work" passes its "net" condition, "off" is dropped
// without being counted, and "pbx" has no stored definition, so it is kept as a bare id and makes
// the unlisted count 1. An empty piece is treated like "pbx", which is why "work,," counts 2.
TEST(DialActionCollection, NamedOrStoredActionsUnderTheirConditions) {
    // The videoCall entry has no condition, yet no row expects it: collecting leaves it out
    // whether the sheet takes all the stored actions or names it in its options.
    StoredActions stored{
        "<dialAction id='work'><displayName>Work line</displayName><condition>net</condition></dialAction>",
        "<dialAction id='smsOnly'><displayName>SMS</displayName><condition>msg</condition></dialAction>",
        "<dialAction id='videoCall'><displayName>Video</displayName></dialAction>",
        "<dialAction id='offline'><displayName>Offline</displayName><condition>!net</condition></dialAction>",
    };
    const struct {
        const char* what;
        const char* description;
        const char* kind;
        Type network;
        const char* actions;
        // What collect() returns: the number of actions kept in the sheet although the storage has
        // no definition for them. An action dropped for its condition is not counted, so
        // "smsOnly,work" without a network gives 0.
        int unlisted;
        const char* message;
    } cases[] = {
        {"every stored one, in storage order", "<d/>", "call", Type::Wifi, "work=Work line", 0, ""},
        {"a message sheet", "<d/>", "msg", Type::Wifi, "work=Work line smsOnly=SMS", 0, ""},
        {"without a network", "<d/>", "call", Type::None, "offline=Offline", 0, ""},
        {"named: stored, off dropped, unknown kept", "<d><options> work , off,pbx </options></d>", "call", Type::Wifi,
         "work=Work line pbx", 1, ""},
        {"named: a condition still applies", "<d><options>smsOnly,work</options></d>", "call", Type::None, "", 0, ""},
        {"named: empty pieces are ids", "<d><options>work,,</options></d>", "call", Type::Wifi, "work=Work line  ", 2,
         ""},
        {"named: videoCall never", "<d><options>videoCall,voiceCall</options></d>", "call", Type::Wifi, "voiceCall", 1,
         ""},
        {"an empty options text names nothing", "<d><options/><message>Pick one</message></d>", "call", Type::Wifi,
         "work=Work line", 0, "Pick one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sheet for each row, so actions and message left by one description cannot reach
        // the next comparison.
        Rurezizer::DialActionSheet sheet;
        const int unlisted = Sheets::collect(sheet, xml(c.description), &stored.storage,
                                             Sheets::ConditionInputs{c.kind, c.network, false, false});
        EXPECT_EQ(listed(sheet), c.actions);
        EXPECT_EQ(unlisted, c.unlisted);
        EXPECT_EQ(str(sheet.message), c.message);
    }
    // Being stored is not enough to override: none of these four actions has a rewriting rule. A
    // null storage is accepted and overrides nothing.
    EXPECT_FALSE(Sheets::isOverridden(&stored.storage, "voiceCall"));
    EXPECT_FALSE(Sheets::isOverridden(nullptr, "voiceCall"));
    StoredActions overriding{overrideVoice};
    EXPECT_TRUE(Sheets::isOverridden(&overriding.storage, "voiceCall"));
    // The id must match in case and in full, and overriding voiceCall leaves videoCall alone.
    EXPECT_FALSE(Sheets::isOverridden(&overriding.storage, "VoiceCall"));
    EXPECT_FALSE(Sheets::isOverridden(&overriding.storage, "videoCall"));
}

// A handler over an account "acc" of the agents, on Wi-Fi.
class SheetRig : public HandlerFakes {
public:
    // The account is set up twice under the same id, as a document in the account store and as a
    // registrator account in the environment. The tests change the second one to switch single
    // actions on.
    SheetRig() {
        accounts->documents["acc"] = "<account id='acc' type='sip'/>";
        accounts->defaultId = "acc";
        DefaultCallHandler::Services services = handlerServices();
        auto owned = std::make_unique<FakeEnvironment>(calls, engine);
        // The plain pointer is taken before ownership moves into the handler. It stays usable for
        // as long as the handler lives, and the tests use it to change the environment afterwards.
        environment = owned.get();
        environment->accounts.insert_or_assign("acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        handler = std::make_unique<DefaultCallHandler>(&app, std::move(services), std::move(owned));
    }
    Rurezizer::DialActionSheet sheetFor(const char* account, bool gsmOptions = false, bool smart = false) {
        return handler->getDialActions(krel::string(krel::string_ref(account)), Rurezizer::EventHistory::RemoteUser(),
                                       gsmOptions, smart);
    }

    FakeEnvironment* environment = nullptr;
    std::unique_ptr<DefaultCallHandler> handler;
};

// The default action is chosen apart from the list and need not be in it. With everything offered
// it is videoCall, which is never listed, and without a network it is still voiceCall although
// that action has gone.
TEST(DialActionSheet, TheBuiltInActionsFollowTheAccountTheNetworkAndTheFlags) {
    using Setup = void (*)(SheetRig&);
    const struct {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the rig passed to them.
        Setup setup;
        bool gsmOptions;
        bool smart;
        const char* actions;
        const char* defaultAction;
    } cases[] = {
        {"a plain account", [](SheetRig&) {}, false, false, "autoCall voiceCall copyNumber", "voiceCall"},
        {"everything offered",
         [](SheetRig& t) {
             t.environment->accounts.at("acc").customActionUrl = krel::string(krel::string_ref("https://x/%{n}"));
             t.environment->webCallback = true;
             t.environment->callThrough = true;
             t.environment->messaging = true;
             t.environment->sendVideo = true;
         },
         false, true, "autoCall voiceCall forceOffnet openUrl webCallback callThrough text copyNumber", "videoCall"},
        {"no network",
         [](SheetRig& t) {
             // Without a network, voiceCall, webCallback and text drop out even though their
             // settings are on. The callThrough action stays because callThroughOffline is set as
             // well, and openUrl stays too.
             t.network->type = Type::None;
             t.environment->accounts.at("acc").customActionUrl = krel::string(krel::string_ref("https://x"));
             t.environment->webCallback = true;
             t.environment->callThrough = true;
             t.environment->callThroughOffline = true;
             t.environment->messaging = true;
         },
         false, true, "autoCall forceOffnet openUrl callThrough copyNumber", "voiceCall"},
        {"the cellular options sheet has neither voice nor text",
         [](SheetRig& t) { t.environment->messaging = true; }, true, false, "autoCall copyNumber",
         "voiceCall"},
        {"communication not allowed",
         [](SheetRig& t) {
             // Takes away voiceCall but not text, so the two actions do not depend on the same
             // permission.
             t.environment->communicationAllowed = false;
             t.environment->messaging = true;
         },
         false, false, "autoCall text copyNumber", "voiceCall"},
        {"the GSM option needs a platform that places cellular calls",
         [](SheetRig& t) { t.keys->keys().showGsmCallOption.setStringValue(krel::string_ref("1")); }, false,
         false, "autoCall voiceCall copyNumber", "voiceCall"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SheetRig t;
        // Runs after the handler was built, so the expected lists also show that the handler reads
        // these settings when a sheet is requested and not once in its constructor.
        c.setup(t);
        const Rurezizer::DialActionSheet sheet = t.sheetFor("acc", c.gsmOptions, c.smart);
        EXPECT_EQ(listed(sheet), c.actions);
        EXPECT_EQ(str(sheet.defaultActionId), c.defaultAction);
        EXPECT_EQ(str(sheet.accountId), "acc");
        // This sheet was requested for an account and not by a call, so it carries no event; a
        // sheet opened from call() does.
        EXPECT_FALSE(sheet.event);
        EXPECT_FALSE(sheet.hasUnlistedActions);
    }
}

// The smart call sheet is traced like this: voiceCall is hidden by viaPbx, forceOffnet appears
// because of the flag, smartCall passes "call,smart", and chat fails on "msg". The message sheet
// takes chat and refuses smartCall for the mirrored reason.
TEST(DialActionSheet, ProvisionedActionsFollowTheBuiltInOnesAndHideWhatTheyOverride) {
    SheetRig rig;
    StoredActions stored{
        overrideVoice,
        "<dialAction id='chat'><displayName>Chat</displayName><condition>msg, smart</condition></dialAction>",
        "<dialAction id='smartCall'><displayName>Smart</displayName><condition>call,smart</condition></dialAction>",
    };
    // Only the address is handed over, so the stored actions must stay alive while sheets are
    // requested from the rig.
    rig.environment->storage = &stored.storage;
    const struct {
        bool smart;
        const char* call;
        const char* message;
    } cases[] = {
        {false, "autoCall copyNumber viaPbx=Via PBX", "text viaPbx=Via PBX"},
        {true, "autoCall forceOffnet copyNumber viaPbx=Via PBX smartCall=Smart", "text viaPbx=Via PBX chat=Chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smart);
        EXPECT_EQ(listed(rig.sheetFor("acc", false, c.smart)), c.call);
        const auto message = rig.handler->getMessageDialActions(krel::string(krel::string_ref("acc")), c.smart);
        EXPECT_EQ(listed(message), c.message);
        EXPECT_EQ(str(message.defaultActionId), "text");
        EXPECT_FALSE(message.hasUnlistedActions);
    }
}

// Calling with the action "custom" runs its rule, whose customOptions element is then read as a
// sheet description. If at least one option remains, the app is asked to present a sheet; if none
// does and there is a message, the message is shown as an alert.
TEST(DialActionSheet, AStoredActionOfCustomOptionsOffersWhatItsRuleNames) {
    const struct {
        const char* what;
        const char* element; // the overriding action's children
        strings app;
        const char* actions;
        bool unlisted;
    } cases[] = {
        {"named actions", "<options>work, off, pbx</options><message>Choose</message>",
         {"presentDialActionSheet acc"}, "work=Work line pbx", true},
        {"only stored ones", "<options>work</options>", {"presentDialActionSheet acc"}, "work=Work line", false},
        {"none whose condition holds: the message instead", "<options>offline</options><message>Nothing now</message>",
         {"showCustomAlert Nothing now"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SheetRig rig;
        // The joined string is a temporary that lives until this declaration is complete, so the
        // pointer from c_str() is still good while the constructor parses and merges it. Keeping
        // that pointer for later use would not work.
        StoredActions stored{
            "<dialAction id='work'><displayName>Work line</displayName><condition>net</condition></dialAction>",
            "<dialAction id='offline'><displayName>Offline</displayName><condition>!net</condition></dialAction>",
            (std::string("<dialAction id='custom'><rewriting><rule><actions><action type='overrideDialAction' "
                         "param='customOptions'>") +
             c.element + "</action></actions></rule></rewriting></dialAction>")
                .c_str(),
        };
        rig.environment->storage = &stored.storage;
        auto event = outgoingEvent("555");
        // The call counts as handled in each row, also when the user just gets the alert, and the
        // empty call list below shows that no call was started.
        EXPECT_TRUE(rig.handler->call(event, krel::string_ref("acc"), Rurezizer::DialAction::id("custom")));
        EXPECT_EQ(rig.app.trace, c.app);
        EXPECT_TRUE(rig.calls.empty());
        // The alert row presents no sheet, so its expected actions and unlisted flag are not
        // compared; the trace above is what checks that row.
        if (!rig.app.sheets.empty()) {
            const auto& sheet = rig.app.sheets[0];
            EXPECT_EQ(listed(sheet), c.actions);
            EXPECT_EQ(sheet.hasUnlistedActions, c.unlisted);
            // Compares the pointers: the sheet must refer to the very event of this call, not to
            // an equal one.
            EXPECT_EQ(sheet.event.get(), event.get());
        }
    }
}

TEST(DialActionSheet, AnUnknownAccountGetsAnEmptySheet) {
    SheetRig rig;
    StoredActions stored{overrideVoice};
    // With an unconditional action in the storage, the empty sheets below must come from the
    // missing account and not from a lack of stored actions.
    rig.environment->storage = &stored.storage;
    for (const auto& sheet : {rig.sheetFor("ghost"), rig.sheetFor(""),
                              rig.handler->getMessageDialActions(krel::string(krel::string_ref("ghost")), true)}) {
        EXPECT_EQ(listed(sheet), "");
        // The requested id is not echoed back: a sheet for "ghost" has an empty account id, the
        // same as one requested with an empty id.
        EXPECT_EQ(str(sheet.accountId), "");
        EXPECT_EQ(str(sheet.defaultActionId), "");
        EXPECT_EQ(str(sheet.message), "");
        EXPECT_FALSE(sheet.hasUnlistedActions);
    }
}

} // namespace
