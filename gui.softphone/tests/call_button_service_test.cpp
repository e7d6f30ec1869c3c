// The call button service over a fake store and condition engine: the slot a button goes to, the
// first of two buttons whose condition holds, a new array of definitions, the check at a press, a
// button kept after the service, press handles dropped when the function reports, and the exported
// buttons with their refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functions_test_support.h"

namespace {

using namespace functions_test;
using Rurezizer::Functions::UI::Button;
using Rurezizer::Functions::UI::CallButtonServiceImpl;
using Rurezizer::Functions::UI::ScopedExportedButton;
using Slot = Rurezizer::Functions::UI::CallButtonService::CallScreenSlot;
using Interaction = Defs::Button::Interaction;

// Nothing is escaped here: interactions is a raw JSON object, and extra is raw JSON spliced in
// after the definition closes, so it must start with a comma and lands beside "id" and
// "definition", as ,"exported":true does. The id doubles as the normal label, which is what lets
// label() tell buttons apart.
std::string button(const std::string& id, const std::string& location, const std::string& slot,
                   const std::string& interactions, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","definition":{"location":{"@":")" + location + R"(","slot":")" + slot +
           R"("},"interactions":)" + interactions + R"(,"style":{"labels":{"normal":")" + id +
           R"("},"tooltip":")" + id + R"("}})" + extra + "}";
}

// The label of a shown button, "-" for none.
std::string label(const krel::optional<Button>& shown) {
    if (!shown)
        return "-";
    const auto* raw = std::get_if<Rurezizer::Translations::RawTranslationRequest>(&shown->style.labels.normal.request);
    return raw ? str(raw->raw.view()) : "?";
}

const std::string functions = R"("functions":[
  {"id":"mark","definition":{"@":"setVariable","name":"pressed","value":"yes"}}])";

class CallButtonServiceTest : public ::testing::Test {
protected:
    // Publishes a whole document, not an addition, so a button left out of the next call is gone.
    // An empty argument gives "buttons":[], and the function "mark" goes into each document so
    // that interactions can refer to it.
    void publish(const std::string& buttons) {
        services.store->publish(R"({"version":1,"buttons":[)" + buttons + "]," + functions + "}");
    }

    // Registers the group as a side effect, so calling it after groups.clear() would bring "g1"
    // back; a test that needs a missing group builds the scope by hand.
    Rurezizer::Scopes::Types::CallScreenScope screen() {
        services.calls->groups.insert("g1");
        return Rurezizer::Scopes::Types::CallScreenScope{krel::string("g1"), {}};
    }

    // Follows one slot of the call screen; `shown` is what it last showed, `seen` every value.
    struct Follow {
        std::vector<std::string> seen;
        krel::optional<Button> shown;
        // Declared last so that it is destroyed first: the subscription ends while the two fields
        // its callback writes to still exist.
        krel::handle2 subscription;
    };
    void follow(Follow& f, Slot slot) {
        auto slots = services.buttons->getCallScreenButtons(screen());
        // The callback keeps a reference to f, so f must stay where it is for as long as the
        // handle is held. The first value arrives inside this call, which is why tests can read
        // f.shown straight after it.
        f.subscription = slots.find(slot)->subscribe([&f](const krel::optional<Button>& b) {
            f.shown = b;
            f.seen.push_back(label(b));
        });
    }

    Services services;
};

TEST_F(CallButtonServiceTest, ASlotShowsTheFirstButtonWhoseConditionHolds) {
    // Two buttons compete for custom1 and the conditional one is listed first, so it wins whenever
    // its condition holds. The last two must not show up: "home" has the right slot name but
    // another location, and "no_interaction" has nothing to run.
    publish(button("guarded", "callScreen", "custom1", R"({"press":"mark"})", R"(,"condition":{"@":"switch"})") + "," +
            button("plain", "callScreen", "custom1", R"({"press":"mark"})") + "," +
            button("other_slot", "callScreen", "custom2", R"({"press":"mark"})") + "," +
            button("home", "homeBar", "custom1", R"({"press":"mark"})") + "," +
            button("no_interaction", "callScreen", "custom3", R"({})"));
    const auto slots = services.buttons->getCallScreenButtons(screen());
    ASSERT_EQ(slots.size(), 6);
    std::vector<std::string> firstValues;
    std::vector<krel::handle2> held;
    for (const auto& entry : slots)
        held.push_back(entry.second.subscribe([&](const krel::optional<Button>& b) { firstValues.push_back(label(b)); }));
    // Each belt gives one value at subscription, and slots without a button give an empty one. The
    // switch is not on yet, so custom1 falls through to "plain".
    EXPECT_EQ(firstValues, (std::vector<std::string>{"plain", "other_slot", "-", "-", "-", "-"}));

    Follow f;
    follow(f, Slot::custom1());
    services.conditions->switched.next(true); // answered
    services.conditions->switched.next(false); // hung up
    // The first "plain" comes from subscribing, "guarded" from the condition turning true, and the
    // second "plain" from it turning false, which hands the slot back to the next candidate.
    EXPECT_EQ(f.seen, (std::vector<std::string>{"plain", "guarded", "plain"}));

    // A new array of definitions rebuilds the slot.
    publish(button("plain", "callScreen", "custom1", R"({"longPress":"mark"})"));
    EXPECT_EQ(f.seen.back(), "plain");
    ASSERT_TRUE(f.shown);
    // The label is the same as before, so the callbacks prove that the new definition is in place.
    // An interaction that is not defined leaves its function empty, so it has to be tested before
    // it is called.
    EXPECT_FALSE(static_cast<bool>(f.shown->onPress));
    EXPECT_TRUE(static_cast<bool>(f.shown->onLongPress));
    publish("");
    EXPECT_EQ(f.seen.back(), "-");

    // The group ended: the next array finds the scope gone.
    publish(button("plain", "callScreen", "custom1", R"({"press":"mark"})"));
    EXPECT_EQ(f.seen.back(), "plain");
    services.calls->groups.clear();
    publish(button("plain", "callScreen", "custom1", R"({"press":"mark"})"));
    EXPECT_EQ(f.seen.back(), "-");
    // A group that is absent at the time of asking is an error, whereas one that ends later just
    // empties its slot.
    EXPECT_THROW(services.buttons->getCallScreenButtons(Rurezizer::Scopes::Types::CallScreenScope{krel::string("gone"), {}}),
                 krel::runtime_exception);
}

TEST_F(CallButtonServiceTest, APressChecksTheConditionAgainAndRunsTheFunctionInTheGroupsScope) {
    publish(button("guarded", "callScreen", "custom1", R"({"press":"mark"})", R"(,"condition":{"@":"switch"})"));
    Follow f;
    follow(f, Slot::custom1());
    services.conditions->switched.next(true);
    ASSERT_TRUE(f.shown);
    auto& impl = dynamic_cast<CallButtonServiceImpl&>(*services.buttons);

    // pressAnswer and switched are separate inputs of the fake engine: the button stays on show
    // while the fresh check at the press says no, so no function starts and nothing is pending.
    services.conditions->pressAnswer = false;
    f.shown->onPress();
    EXPECT_EQ(impl.pendingPressCount(), 0);

    services.conditions->pressAnswer = true;
    f.shown->onPress();
    f.shown->onPress();
    // Presses are not merged: each holds its own handle until its function reports, and the
    // functions wait for the pump, so both are still counted here.
    EXPECT_EQ(impl.pendingPressCount(), 2);
    services.pump.run_until_idle();
    // Reported: nothing of the presses is kept.
    EXPECT_EQ(impl.pendingPressCount(), 0);
    const auto group = services.scopes->getCallScreenScopeForGroup("g1");
    ASSERT_TRUE(group);
    // Finding the variable under g1 shows that the function ran in the scope the button was shown
    // for, not in one of its own.
    const krel::optional<Rurezizer::Scopes::Text> pressed = group->get("pressed");
    ASSERT_TRUE(pressed);
    EXPECT_EQ(str(pressed->view()), "yes");
}

TEST(ScopesService, ACallGroupsVariablesLastAsLongAsTheGroupAndOtherScopesStartEmpty) {
    Services services;
    services.calls->groups.insert("g1");
    using namespace Rurezizer::Scopes;
    const Scope group{Scope::Data(Types::CallScreenScope{krel::string("g1"), {}}), {}};
    krel::optional<ResolvedScope> first = services.scopes->resolveScope(group);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->set("note", "kept"));
    // "scope[other]" names the scope's own bank outright, so the value lands next to the plain
    // names and is read back below as "other". A bank that does not exist makes set() return
    // false.
    EXPECT_TRUE(first->set("scope[other]", "too"));
    EXPECT_FALSE(first->set("unknownBank[x]", "refused"));
    // No global memory in this harness: the "global" bank refuses.
    EXPECT_FALSE(first->set("global[x]", "refused"));
    const auto text = [](const krel::optional<ResolvedScope>& scope, const char* name) {
        const krel::optional<Text> value = scope->get(name);
        return value ? str(value->view()) : std::string("(none)");
    };
    // A second resolve sees what was written through the first, so the variables belong to the
    // group and not to the resolved object.
    EXPECT_EQ(text(services.scopes->resolveScope(group), "note"), "kept");
    EXPECT_EQ(text(services.scopes->resolveScope(group), "other"), "too");
    EXPECT_EQ(text(services.scopes->resolveScope(Scope{Scope::Data(Types::KeypadScope{}), {}}), "note"), "(none)");
    // A copy (a parallel branch's) writes apart.
    ResolvedScope copy = first->copy();
    EXPECT_TRUE(copy.set("note", "changed"));
    EXPECT_EQ(text(first, "note"), "kept");

    // The resolved scope is still held here, yet it stops being valid: holding one does not keep
    // its group going.
    services.calls->groups.clear();
    EXPECT_FALSE(services.scopes->isScopeValid(*first));
    EXPECT_FALSE(services.scopes->resolveScope(group));
    services.calls->groups.insert("g1");
    EXPECT_EQ(text(services.scopes->resolveScope(group), "note"), "(none)") << "a new group of the same id starts empty";
}

TEST(CallButtonServiceLifetime, AButtonKeptAfterTheServicePressesNothing) {
    krel::optional<Button> kept;
    {
        Services services;
        services.calls->groups.insert("g1");
        services.store->publish(R"({"version":1,"buttons":[)" +
                                button("plain", "callScreen", "custom1", R"({"press":"mark"})") + "]," + functions + "}");
        auto slots = services.buttons->getCallScreenButtons(Rurezizer::Scopes::Types::CallScreenScope{krel::string("g1"), {}});
        krel::handle2 h = slots.find(Slot::custom1())->subscribe([&](const krel::optional<Button>& b) { kept = b; });
        ASSERT_TRUE(kept);
        // A press whose function has not run yet when the service goes.
        kept->onPress();
    }
    // Opened after the services are gone, so that the earlier press and the teardown are not
    // counted; the late press must add exactly one error.
    LogEntries log;
    kept->onPress();
    EXPECT_EQ(log.messages(errorLevel), std::vector<std::string>{"Required services not available"});
}

TEST_F(CallButtonServiceTest, ExportedButtonsFollowTheirConditionsAndRefusePressesThatDoNotQualify) {
    publish(button("exp_switch", "keypad", "call", R"({"press":"mark"})", R"(,"exported":true,"condition":{"@":"switch"})") +
            "," + button("exp", "keypad", "voiceMail", R"({"press":"mark"})", R"(,"exported":true)") + "," +
            button("not_exp", "keypad", "call", R"({"press":"mark"})") + "," +
            button("other_place", "homeBar", "custom1", R"({"press":"mark"})", R"(,"exported":true)"));
    Defs::Button::LocationSet locations;
    locations.keypad = true;
    std::vector<std::vector<std::string>> lists;
    std::vector<ScopedExportedButton> last;
    krel::handle2 h = services.buttons->getExportedButtons(locations).subscribe(
        [&](const krel::array<ScopedExportedButton>& list) {
            std::vector<std::string> ids;
            for (const auto& b : list)
                ids.push_back(str(b.button.id.view()));
            lists.push_back(ids);
            last.assign(list.begin(), list.end());
        });
    services.conditions->switched.next(true);
    // Only "not_exp" differs from the first document, its press becoming a long press. The
    // exported list comes out the same and must not be delivered again, hence two lists below and
    // not three.
    publish(button("exp_switch", "keypad", "call", R"({"press":"mark"})", R"(,"exported":true,"condition":{"@":"switch"})") +
            "," + button("exp", "keypad", "voiceMail", R"({"press":"mark"})", R"(,"exported":true)") + "," +
            button("not_exp", "keypad", "call", R"({"longPress":"mark"})"));
    using Lists = std::vector<std::vector<std::string>>;
    EXPECT_EQ(lists, (Lists{{"exp"}, {"exp_switch", "exp"}}));

    ASSERT_FALSE(last.empty());
    const Rurezizer::Scopes::ResolvedScope scope = last[0].scope;
    struct Case {
        const char* id;
        Interaction interaction;
        const char* refusal; // empty: the press runs
    };
    // By now "not_exp" has a long press and no press function, and its refusal is still the
    // missing export, so that is checked before the interaction.
    const Case cases[] = {{"exp", Interaction::press(), ""},
                          {"exp", Interaction::longPress(), "Button interaction has no function request"},
                          {"missing", Interaction::press(), "Button not found"},
                          {"not_exp", Interaction::press(), "Button is not exported"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        LogEntries log;
        krel::handle2 pressed = services.buttons->pressExportedButton(c.id, c.interaction, scope);
        EXPECT_EQ(static_cast<bool>(pressed), std::string(c.refusal).empty());
        std::vector<std::string> refusals;
        // A press that runs may log other things, so refusals are picked out by level and by
        // starting with "Button".
        for (const auto& e : log.take())
            if (e.level >= infoLevel && e.message.find("Button") == 0)
                refusals.push_back(e.message);
        EXPECT_EQ(refusals, std::string(c.refusal).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.refusal});
    }
    // "exp_switch" is in the last list because its condition held then; the press asks the engine
    // again and goes by the new answer.
    services.conditions->pressAnswer = false;
    LogEntries log;
    EXPECT_FALSE(services.buttons->pressExportedButton("exp_switch", Interaction::press(), scope));
    EXPECT_EQ(log.messages(infoLevel), std::vector<std::string>{"Button condition failed"});

    // No location asked for, or one whose scope has gone: one empty list.
    for (bool callScreen : {false, true}) {
        Defs::Button::LocationSet none;
        if (callScreen)
            none.callScreen = Defs::Button::LocationSet::CallScreen{krel::string("no-such-group"), {}};
        std::vector<std::size_t> sizes;
        krel::handle2 empty = services.buttons->getExportedButtons(none).subscribe(
            [&](const krel::array<ScopedExportedButton>& list) { sizes.push_back(static_cast<std::size_t>(list.size())); });
        // The belt says "nothing" with one empty list instead of staying silent or throwing,
        // unlike getCallScreenButtons for an unknown group.
        EXPECT_EQ(sizes, std::vector<std::size_t>{0u});
    }
}

} // namespace
