// What the headless SDK does with a call that is up, against baresip through kamailio: the digits of
// a DTMF program reach the far end by the method the account names, a call is handed on to a third
// phone (carol, another baresip at the same kamailio) blind or after we spoke to her, and two calls
// join one conference. Every request goes through the SDK's own services (the call handler, the
// redirection manager, the repository) as the application makes it. kamailio and both baresips are
// started by the test on 127.0.0.1 and stopped by their PIDs.

#include "sdk_call_baresip_test_support.h"

#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/DtmfProgram.h"
#include "shared/EventHistory/Event.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sdk_call_test;
using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;
using EventPointer = Call::Repository::EventPointer;

std::string str(krel::array_const_ref<char> s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// A baresip registered at the same kamailio under another user.
Sip::test::baresip_options peerAt(std::uint16_t proxyPort, const std::string& user) {
    Sip::test::baresip_options options;
    options.account = "<sip:" + user + "@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
                      std::to_string(proxyPort) + "\";regint=600;mediaenc=srtp-mand";
    options.modules = {"g711.so", "srtp.so"};
    return options;
}

// A baresip registered at the same kamailio under another user; null, with the failure reported,
// when it does not come up.
std::unique_ptr<Sip::test::baresip_process> registeredPeer(context_test::Sdk& sdk, std::uint16_t proxyPort,
                                                           const std::string& user) {
    auto peer = std::make_unique<Sip::test::baresip_process>(peerAt(proxyPort, user));
    const bool up = peer->running() && runUntil(sdk, [&] { return peer->registered(); });
    EXPECT_TRUE(up) << peer->log();
    return up ? std::move(peer) : nullptr;
}

// bob from the shared fixture and carol beside him at the same kamailio, both registered, then the
// body; nothing runs when carol does not come up (the failure is reported).
void withBobAndCarol(
    const std::function<void(context_test::Sdk&, Sip::test::baresip_process&, Sip::test::baresip_process&)>& body) {
    std::uint16_t proxyPort = 0;
    PeersOptions peers;
    peers.proxyPort = &proxyPort;
    withRegisteredPeers(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
            const auto carol = registeredPeer(sdk, proxyPort, "carol");
            if (carol)
                body(sdk, bob, *carol);
        },
        peers);
}

// Lets the phone hold two calls at once (one by default).
void allowTwoCalls() {
    using Keys = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
    const auto keys = SdkServiceHolder::get<Keys>().lock();
    ASSERT_TRUE(keys);
    keys->keys().maxNumberOfConcurrentCalls.overrideDefault(krel::string_ref("2"));
}

// How many events of the type baresip reported since its last forget.
std::size_t eventsOf(Sip::test::baresip_process& peer, const std::string& type) {
    (void)peer.control().saw(type);
    const std::string messages = peer.control().messages();
    const std::string key = "\"type\":\"" + type + "\"";
    std::size_t n = 0;
    for (std::size_t at = messages.find(key); at != std::string::npos; at = messages.find(key, at + 1))
        ++n;
    return n;
}

// The requests of the method baresip received, in order, as its SIP trace shows them.
std::vector<std::string> requestsOf(const Sip::test::baresip_process& peer, const std::string& method) {
    const std::string text = peer.log();
    const std::string head = "-> 127.0.0.1:" + std::to_string(peer.sipPort()) + "\n" + method + " ";
    std::vector<std::string> out;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::size_t end = text.find("\x1b[;m", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

std::size_t requestsReceived(const Sip::test::baresip_process& peer, const std::string& method) {
    return requestsOf(peer, method).size();
}

// The first one; empty without one.
std::string firstRequest(const Sip::test::baresip_process& peer, const std::string& method) {
    const std::vector<std::string> requests = requestsOf(peer, method);
    return requests.empty() ? std::string() : requests.front();
}

TEST(SdkCallTransfer, ADtmfProgramReachesBaresipByEachMethodTheAccountNames) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    const struct {
        const char* order;
        bool encryptedMedia;
        // What bob hears, and whether the digits came as SIP INFO requests (else as RFC 4733 events).
        const char* heard;
        bool byInfo;
    } methods[] = {
        {"info", false, "159#", true},
        // The digits are as secret as the media they belong to: not in clear SIP beside SRTP.
        {"info", true, "", false},
        {"rfc2833", true, "159#", false},
        {"rfc2833,info", false, "159#", false},
    };
    for (const auto& method : methods) {
        SCOPED_TRACE(std::string(method.order) + (method.encryptedMedia ? " with SRTP" : " in the clear"));
        PeersOptions peers;
        peers.accountSettings = std::string("<dtmfOrder>") + method.order + "</dtmfOrder>";
        peers.encryptedMedia = method.encryptedMedia;
        withRegisteredPeers(
            [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
                const EventPointer call = callAndAnswer(sdk, bob, "bob");
                ASSERT_TRUE(call);
                const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
                const krel::optional<krel::string> group = calls->getGroupId(call);
                ASSERT_TRUE(group);
                // A pause and a stop in the plan: the digits after the stop wait for the continue.
                calls->setDtmfPlan(krel::string("1,5;9#"), *group);
                Call::Repository::DtmfProgram* program = calls->getDtmfProgram(*group);
                ASSERT_NE(program, nullptr);
                program->continueProgram(false);
                ASSERT_TRUE(runUntil(sdk, [&] { return program->waitingForContinue(); }));
                const std::string first = std::string(method.heard).substr(0, 2);
                EXPECT_TRUE(runUntil(sdk, [&] { return Sip::test::dtmf_keys_heard(bob) == first; }, 3000))
                    << Sip::test::dtmf_keys_heard(bob) << "\n" << bob.control().messages();
                program->continueProgram(false);
                ASSERT_TRUE(runUntil(sdk, [&] { return program->plan().empty(); }));
                EXPECT_TRUE(runUntil(sdk, [&] { return Sip::test::dtmf_keys_heard(bob) == method.heard; }, 3000))
                    << Sip::test::dtmf_keys_heard(bob) << "\n" << bob.control().messages() << bob.log();
                EXPECT_EQ(str(calls->getDtmfDigits(*group)), "159#");
                // Each digit went only the way the account chose.
                EXPECT_EQ(requestsReceived(bob, "INFO"), method.byInfo ? 4u : 0u);
                if (method.byInfo) {
                    EXPECT_NE(firstRequest(bob, "INFO").find("application/dtmf-relay"), std::string::npos)
                        << firstRequest(bob, "INFO");
                }
                EXPECT_TRUE(Context::current().callHandler()->hangup(call, krel::string("test")));
                EXPECT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); }));
            },
            peers);
    }
}

TEST(SdkCallTransfer, ABlindTransferHandsBobToCarolAndEndsOurCallAsTransferred) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withBobAndCarol(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob, Sip::test::baresip_process& carol) {

            const EventPointer toBob = callAndAnswer(sdk, bob, "bob");
            ASSERT_TRUE(toBob);
            const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
            Call::Base* call = calls->getCall(toBob);
            ASSERT_NE(call, nullptr);

            // The application's blind transfer: the call is its source, and the next number dialled
            // is where it goes.
            const auto redirection = SdkServiceHolder::get<Call::Redirection::Manager>().lock();
            ASSERT_TRUE(redirection);
            redirection->setBlindTransferSource(toBob);
            ASSERT_TRUE(redirection->isBlindTransferSource(toBob));
            CallParameters parameters;
            parameters.set(krel::string(), Rurezizer::DialAction::id("voiceCall"));
            carol.control().forget();
            EXPECT_TRUE(Context::current().callHandler()->callNumber(krel::string_ref("carol"), std::move(parameters)));

            ASSERT_TRUE(runUntil(sdk, [&] { return requestsReceived(bob, "REFER") > 0; })) << bob.log();
            const std::string refer = firstRequest(bob, "REFER");
            EXPECT_NE(refer.find("carol@"), std::string::npos) << refer;
            EXPECT_EQ(refer.find("Replaces"), std::string::npos) << refer;
            // Bob calls carol himself; we never do.
            ASSERT_TRUE(runUntil(sdk, [&] { return carol.control().saw("CALL_INCOMING"); }))
                << carol.control().messages() << bob.log();
            EXPECT_NE(carol.control().messages().find("bob@"), std::string::npos) << carol.control().messages();
            carol.control().command("accept");
            ASSERT_TRUE(runUntil(sdk, [&] { return carol.control().saw("CALL_ESTABLISHED"); }))
                << carol.control().messages() << carol.log();

            // Our call ends as transferred: the event names where it went and says it was transferred.
            ASSERT_TRUE(runUntil(sdk, [&] { return Call::isTerminalState(call->state()); }))
                << static_cast<int>(call->state()) << "\n" << bob.log();
            EXPECT_EQ(call->state(), Call::State::Terminated);
            EXPECT_NE(str(toBob->attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::xfrKey)).value.view())
                          .find("carol@"),
                      std::string::npos);
            EXPECT_NE(toBob->intAttribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::callResultKey)) & 2048,
                      0);
            EXPECT_FALSE(callWith("carol").event) << "the SDK placed no call to carol";
            // The flow is over and succeeded; it is forgotten once the application dismisses the call.
            EXPECT_TRUE(redirection->getState() == Call::Redirection::RedirectState::Succeeded());
            calls->removeCall(toBob);
            EXPECT_TRUE(runUntil(sdk, [&] { return !redirection->isRedirectParticipant(toBob); }));

            carol.control().command("hangup");
            EXPECT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); }));
        });
}

TEST(SdkCallTransfer, AnAttendedTransferJoinsBobAndCarolWithReplaces) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withBobAndCarol(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob, Sip::test::baresip_process& carol) {
            allowTwoCalls();

            const EventPointer toBob = callAndAnswer(sdk, bob, "bob");
            ASSERT_TRUE(toBob);
            const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
            const auto redirection = SdkServiceHolder::get<Call::Redirection::Manager>().lock();
            ASSERT_TRUE(redirection);
            redirection->setAttendedTransferSource(toBob);
            const EventPointer toCarol = callAndAnswer(sdk, carol, "carol");
            ASSERT_TRUE(toCarol);
            Call::Base* bobCall = calls->getCall(toBob);
            Call::Base* carolCall = calls->getCall(toCarol);
            ASSERT_TRUE(bobCall && carolCall);
            ASSERT_TRUE(calls->canTransferCall(toBob, toCarol));

            carol.control().forget();
            redirection->attendedTransfer(toBob, toCarol);
            ASSERT_TRUE(runUntil(sdk, [&] { return requestsReceived(bob, "REFER") > 0; })) << bob.log();
            // The Refer-To names carol and, escaped as a URI header, the dialog we hold with her, which
            // bob's call is to replace.
            const std::string refer = firstRequest(bob, "REFER");
            const std::string ourInvite = firstRequest(carol, "INVITE");
            const std::size_t idAt = ourInvite.find("\nCall-ID: ");
            ASSERT_NE(idAt, std::string::npos) << ourInvite;
            const std::string carolCallId =
                ourInvite.substr(idAt + 10, ourInvite.find('\r', idAt) - (idAt + 10));
            EXPECT_NE(refer.find("Refer-To: <sip:carol@"), std::string::npos) << refer;
            EXPECT_NE(refer.find("?Replaces=" + carolCallId + "%3Bto-tag%3D"), std::string::npos)
                << carolCallId << "\n" << refer;

            // baresip does not act on Replaces: carol rings with bob's call as a new one and takes it.
            ASSERT_TRUE(runUntil(sdk, [&] { return carol.control().saw("CALL_INCOMING"); }))
                << carol.control().messages() << bob.log();
            EXPECT_NE(carol.control().messages().find("bob@"), std::string::npos) << carol.control().messages();
            carol.control().command("accept");

            // Once bob reports his call to carol, our call to him ends as transferred and our call to
            // carol is let go.
            ASSERT_TRUE(runUntil(sdk, [&] {
                return Call::isTerminalState(bobCall->state()) && Call::isTerminalState(carolCall->state());
            })) << static_cast<int>(bobCall->state()) << " " << static_cast<int>(carolCall->state()) << "\n"
                << bob.log();
            EXPECT_EQ(bobCall->state(), Call::State::Terminated);
            EXPECT_NE(str(toBob->attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::xfrKey)).value.view())
                          .find("carol@"),
                      std::string::npos);
            EXPECT_NE(toBob->intAttribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::callResultKey)) & 2048,
                      0);
            EXPECT_TRUE(redirection->getState() == Call::Redirection::RedirectState::Succeeded());
            // Bob and carol talk on: each closed only the call with us.
            runUntil(sdk, [] { return false; }, 500);
            EXPECT_EQ(eventsOf(carol, "CALL_CLOSED"), 1u) << carol.control().messages();
            EXPECT_EQ(eventsOf(bob, "CALL_CLOSED"), 1u) << bob.control().messages();
            carol.control().command("hangup");
            EXPECT_TRUE(runUntil(sdk, [&] { return eventsOf(bob, "CALL_CLOSED") == 2; }));
        });
}

TEST(SdkCallTransfer, TwoCallsJoinOneConference) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withBobAndCarol(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob, Sip::test::baresip_process& carol) {
            allowTwoCalls();

            const EventPointer toBob = callAndAnswer(sdk, bob, "bob");
            const EventPointer toCarol = callAndAnswer(sdk, carol, "carol");
            ASSERT_TRUE(toBob && toCarol);
            const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
            const krel::optional<krel::string> bobGroup = calls->getGroupId(toBob);
            ASSERT_TRUE(bobGroup);

            std::vector<bool> told;
            EXPECT_TRUE(Context::current().callHandler()->moveToConference(
                toCarol, *bobGroup, CallHandler::Completion([&](bool ok) { told.push_back(ok); })));
            EXPECT_EQ(told, std::vector<bool>{true});
            const krel::optional<krel::string> bobNow = calls->getGroupId(toBob);
            const krel::optional<krel::string> carolNow = calls->getGroupId(toCarol);
            ASSERT_TRUE(bobNow && carolNow);
            EXPECT_EQ(str(bobNow->view()), str(carolNow->view()));
            EXPECT_NE(str(bobNow->view()).find("@confcall"), std::string::npos) << str(bobNow->view());
            const krel::optional<krel::string> active = calls->getActiveGroupId();
            ASSERT_TRUE(active);
            EXPECT_EQ(str(active->view()), str(bobNow->view()));
            // Neither party is left on hold.
            const auto heldLocally = [&](const EventPointer& event) {
                return calls->isCallHeld(event).local == Call::HoldState::held;
            };
            EXPECT_TRUE(runUntil(sdk, [&] { return !heldLocally(toBob) && !heldLocally(toCarol); }));

            Context::current().callHandler()->hangup(toBob, krel::string("test"));
            Context::current().callHandler()->hangup(toCarol, krel::string("test"));
            EXPECT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED") && carol.control().saw("CALL_CLOSED"); }));
        });
}

// An application may stop the SDK in the middle of a conversation: the calls still held go after the
// media bridge their sessions live in, and must not reach into it once it is gone (the sanitizer
// build reports it).
TEST(SdkCallTransfer, TheSdkStopsWithACallStillUp) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withRegisteredPeers([&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
        const EventPointer toBob = callAndAnswer(sdk, bob, "bob");
        ASSERT_TRUE(toBob);
        ASSERT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_RTPESTAB"); })) << bob.control().messages();
    });
}

} // namespace
