// Calls between the headless SDK and baresip through kamailio, driven as the application drives
// them: the account (from settings.sxml) registers at kamailio, baresip is another account at the
// same kamailio. Incoming: the registration agent hands the INVITE to the call model, the repository
// admits it and rings back, the call handler's incoming policy decides about it, and answering and
// hanging up go through the call handler to the SIP dialog. Outgoing: the call handler places a
// dialled name through the agent, baresip answers, the call is held and resumed and hung up. Both
// servers are started by the test on 127.0.0.1 and stopped by their PIDs.

#include "sdk_call_baresip_test_support.h"

#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallWithSecurity.h"
#include "shared/EventHistory/Event.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace sdk_call_test;
using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;

TEST(SdkCallBaresip, CallFromBaresipThroughKamailioIsRungAnsweredAndHungUp) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withRegisteredPeers([](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
        // Whoever registers for the agents' call events hears of the call once the policy decided.
        std::vector<std::uint32_t> announced;
        krel::handle2 subscription = Context::currentRegistratorAgents()->addAgentCallEventCallback(
            [&](std::uint32_t id) { announced.push_back(id); });

        const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
        ASSERT_TRUE(calls);

        // Under do-not-disturb the call is turned away before it rings, and the caller hears so.
        const auto dnd = SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
        ASSERT_TRUE(dnd);
        dnd->setImmediateDnd(true);
        bob.control().command("dial", "sip:alice@example.com");
        ASSERT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); }))
            << bob.control().messages() << bob.log();
        EXPECT_FALSE(bob.control().saw("CALL_ESTABLISHED"));
        ASSERT_TRUE(runUntil(sdk, [&] { return Call::isTerminalState(onlyCall().state); }))
            << static_cast<int>(onlyCall().state);
        OnlyCall refused = onlyCall();
        EXPECT_EQ(refused.state, Call::State::IncomingRejected);
        EXPECT_NE(bob.log().find("SIP/2.0 486"), std::string::npos) << bob.log();
        calls->removeCall(refused.event);
        ASSERT_TRUE(runUntil(sdk, [&] { return calls->listCalls().empty(); }));
        dnd->setImmediateDnd(false);
        bob.control().forget();
        announced.clear();

        // The caller hears it ring.
        OnlyCall ringing = ringFromBob(sdk, bob);
        ASSERT_TRUE(ringing.event);
        EXPECT_EQ(ringing.event->accountId, krel::string_ref("acc1"));
        const std::string caller(Rurezizer::EventHistory::getRemoteUser(*ringing.event).transportUri.view());
        EXPECT_NE(caller.find("bob"), std::string::npos) << caller;
        EXPECT_EQ(ringing.event->attribute("notifyUser").value, krel::string_ref("1"));
        EXPECT_EQ(announced.size(), 1u);
        // One call object carries the dialog.
        Call::Base* call = calls->getCall(ringing.event);
        ASSERT_NE(call, nullptr);
        ASSERT_NE(call->asSip(), nullptr);

        CallHandler* handler = Context::current().callHandler();
        ASSERT_NE(handler, nullptr);
        ASSERT_TRUE(handler->answerIncoming(ringing.event, answerWithAccountMedia));
        ASSERT_TRUE(runUntil(
            sdk, [&] { return onlyCall().state == Call::State::Established && bob.control().saw("CALL_ESTABLISHED"); }))
            << static_cast<int>(onlyCall().state) << " engine: " << engineStateOf(call) << "\n"
            << bob.control().messages() << bob.log();

        // The call's security record follows its media: encrypted, keyed by SDES.
        Call::CallWithSecurity* security = call->asCallWithSecurity();
        ASSERT_NE(security, nullptr);
        ASSERT_TRUE(runUntil(sdk, [&] {
            return security->securityInfo().first.State == Rtp::Private::SecurityState::Encrypted;
        })) << static_cast<int>(security->securityInfo().first.State);
        EXPECT_EQ(security->securityInfo().first.KeyExchange_, Rtp::Private::KeyExchange::Sdes);

        // Dismissed once over, as the application does with an ended call: it goes to the morgue and
        // is buried.
        hangUpAndBury(sdk, bob, ringing.event);
        // Recorded as answered: neither missed (2) nor rejected (4).
        const std::int32_t result =
            ringing.event->intAttribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::callResultKey));
        EXPECT_NE(result, 2);
        EXPECT_NE(result, 4);
        subscription = krel::handle2();
    });
}

// The media direction of the last SDP baresip received ("sendrecv" when it names none).
std::string lastDirectionTo(const Sip::test::baresip_process& bob) {
    const std::vector<std::string> bodies = bob.receivedSdp();
    if (bodies.empty())
        return "none";
    for (const char* direction : {"sendonly", "recvonly", "inactive", "sendrecv"})
        if (bodies.back().find(std::string("a=") + direction) != std::string::npos)
            return direction;
    return "sendrecv";
}

TEST(SdkCallBaresip, CallPlacedByTheHandlerReachesBaresipAndIsHeldResumedAndHungUp) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withRegisteredPeers([](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
        const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
        ASSERT_TRUE(calls);
        CallHandler* handler = Context::current().callHandler();
        ASSERT_NE(handler, nullptr);
        CallParameters parameters;
        parameters.set(krel::string(), Rurezizer::DialAction::id("voiceCall"));
        bob.control().forget();
        ASSERT_TRUE(handler->callNumber(krel::string_ref("bob"), std::move(parameters)));

        ASSERT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_INCOMING"); }))
            << static_cast<int>(onlyCall().state) << "\n" << bob.control().messages() << bob.log();
        OnlyCall placed = onlyCall();
        ASSERT_TRUE(placed.event);
        EXPECT_EQ(placed.event->accountId, krel::string_ref("acc1"));
        Call::Base* call = calls->getCall(placed.event);
        ASSERT_NE(call, nullptr);
        ASSERT_NE(call->asSip(), nullptr);
        // What was dialled is kept on the event as the agent rewrote it.
        EXPECT_NE(std::string(placed.event->attribute("rewrittenTransportUri").value.view()).find("bob"),
                  std::string::npos);
        // The offer carries audio: the handler's media flags reach the engine in their own order.
        ASSERT_FALSE(bob.receivedSdp().empty()) << bob.log();
        EXPECT_NE(bob.receivedSdp().front().find("m=audio "), std::string::npos) << bob.receivedSdp().front();

        bob.control().command("accept");
        ASSERT_TRUE(runUntil(
            sdk, [&] { return onlyCall().state == Call::State::Established && bob.control().saw("CALL_ESTABLISHED"); }))
            << static_cast<int>(onlyCall().state) << " engine: " << engineStateOf(call) << "\n"
            << bob.control().messages() << bob.log();

        handler->setHeld(placed.event, true);
        ASSERT_TRUE(runUntil(sdk, [&] { return lastDirectionTo(bob) == "sendonly"; })) << bob.log();
        handler->setHeld(placed.event, false);
        ASSERT_TRUE(runUntil(sdk, [&] { return lastDirectionTo(bob) == "sendrecv"; })) << bob.log();
        EXPECT_EQ(onlyCall().state, Call::State::Established);

        ASSERT_TRUE(handler->hangup(placed.event, krel::string("test")));
        ASSERT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); }))
            << bob.control().messages() << bob.log();
        EXPECT_TRUE(runUntil(sdk, [&] { return onlyCall().state == Call::State::Terminated; }))
            << static_cast<int>(onlyCall().state);
    });
}

} // namespace
