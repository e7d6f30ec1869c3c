// The condition engine over a real call: alice's SDK with the program's GUI modules, registered with
// kamailio on 127.0.0.1; bob a baresip phone there. A callState belt on the call's screen follows
// bob's call from ringing through the answer to his hang-up; the caller conditions test bob's
// address; a call condition asked where no call screen is stays false.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "gui_sdk_peer_test_support.h"

#include "shared/Call/CallRepository.h"
// After the SDK's facade headers (see CallShortcutsManager.cpp).
#include "gui.softphone/shared/Call/CallControlService.h"
#include "gui.softphone/shared/Conditions/ConditionEngine.h"
#include "krel_json2_reader.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <string>
#include <vector>

namespace {

using namespace facade_peer;
using gui_peer_test::callIn;
using Rurezizer::Conditions::Condition;
using Rurezizer::Scopes::ResolvedScope;
using Rurezizer::Scopes::Scope;

Condition condition(const std::string& text) {
    krel::json2::dictionary object;
    EXPECT_TRUE(krel::json2::parse_dictionary(
        object, krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()))));
    return Condition(std::move(object));
}

TEST(ConditionEnginePeer, CallConditionsFollowARealCall) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    gui_peer_test::withAlice("conditions", proxy, "<config/>", aliceAccount(proxy.port()), [&](App& app) {
        const auto bob = registeredPhone(app, proxy.port(), "bob", [](Sip::test::baresip_options& options) {
            options.account = "\"Bob Builder\" " + options.account;
        });
        ASSERT_TRUE(bob);
        const auto engine = Rurezizer::SdkServiceHolder::get<Rurezizer::Conditions::ConditionEngine>().lock();
        const auto control = Rurezizer::SdkServiceHolder::get<Rurezizer::Call::CallControlService>().lock();
        const auto repository = Rurezizer::SdkServiceHolder::get<::Call::Repository>().lock();
        ASSERT_TRUE(engine && control && repository);

        bob->control().forget();
        bob->control().command("dial", "sip:alice@127.0.0.1:" + std::to_string(proxy.port()));
        CallEventPointer call;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
        const Rurezizer::EventHistory::CallObjectId id = Rurezizer::EventHistory::objectIdOf(*call);
        const krel::string group = repository->getGroupId(call).value_or(krel::string());
        const ResolvedScope ofGroup{Scope{Rurezizer::Scopes::Types::CallScreenScope{group, {}}, {}}, {}};
        const ResolvedScope ofCall{Scope{Rurezizer::Scopes::Types::CallScreenScope{group, id}, {}}, {}};
        const ResolvedScope keypad{Scope{Rurezizer::Scopes::Types::KeypadScope{}, {}}, {}};

        const Condition established = condition(R"({"@": "callState", "states": ["established"]})");
        std::vector<bool> byGroup, byCall;
        krel::handle2 groupHandle = engine->evaluateConditionOnBelt(established, ofGroup)
                                        .subscribe([&](const bool& v) { byGroup.push_back(v); });
        krel::handle2 callHandle = engine->evaluateConditionOnBelt(established, ofCall)
                                       .subscribe([&](const bool& v) { byCall.push_back(v); });
        // The call's own states come at once; the group's list of calls on the repository's next notice.
        EXPECT_EQ(byCall, std::vector<bool>{false});
        ASSERT_TRUE(runUntil(app.sdk, [&] { return !byGroup.empty(); }));
        EXPECT_EQ(byGroup, std::vector<bool>{false});
        EXPECT_FALSE(engine->evaluateCondition(established, ofGroup));
        EXPECT_TRUE(engine->evaluateCondition(condition(R"({"@": "callState", "states": ["incomingRinging"]})"), ofCall));
        EXPECT_FALSE(engine->evaluateCondition(established, keypad)) << "no call screen: false, not thrown";
        EXPECT_TRUE(engine->evaluateCondition(
            condition(R"({"@": "callerTransportUri", "matchType": "equal", "matchPattern": "bob"})"), ofGroup));
        EXPECT_FALSE(engine->evaluateCondition(
            condition(R"({"@": "callerTransportUri", "matchType": "startWith", "matchPattern": "sip:"})"), ofGroup));
        EXPECT_TRUE(engine->evaluateCondition(condition(R"({"@": "callDirection", "direction": "incoming"})"), ofCall));
        // The name bob's phone sends, as no contact names him.
        EXPECT_TRUE(engine->evaluateCondition(
            condition(R"({"@": "callerDisplayName", "matchType": "endWith", "matchPattern": "Builder"})"), ofGroup))
            << str(Rurezizer::EventHistory::getRemoteUser(*call).displayName.view());
        EXPECT_FALSE(engine->evaluateCondition(
            condition(R"({"@": "callerDisplayName", "matchType": "equal", "matchPattern": "bob"})"), ofGroup));

        ASSERT_TRUE(control->answer(id, 0));
        ASSERT_TRUE(runUntil(app.sdk, [&] { return byGroup.size() == 2 && byCall.size() == 2; }));
        EXPECT_EQ(byGroup, (std::vector<bool>{false, true}));
        EXPECT_EQ(byCall, (std::vector<bool>{false, true}));
        EXPECT_TRUE(engine->evaluateCondition(established, ofCall));

        bob->control().command("hangup");
        ASSERT_TRUE(runUntil(app.sdk, [&] { return byGroup.size() == 3 && byCall.size() == 3; }))
            << bob->control().messages();
        EXPECT_EQ(byGroup, (std::vector<bool>{false, true, false}));
        EXPECT_EQ(byCall, (std::vector<bool>{false, true, false}));
        groupHandle.reset();
        callHandle.reset();
        closeAll(app, {call});
    });
}

} // namespace
