// The desktop call service over the real SDK and real calls: alice's SDK registered with kamailio on
// 127.0.0.1, bob a baresip phone there that answers by itself. A call started through the service
// reaches bob (INVITE with the voice dial action) and is held (sendonly), resumed (sendrecv), muted
// and ended (BYE); bob's calls to alice are rejected by reason and answered through it; without
// network the service posts nothing and bob hears of nothing.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"

#include "Services/Call/Impl/CallManagerServiceImpl.h"
#include "shared/Interface/Audio.h"
#include "shared/RTP/MicrophoneType.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace {

using namespace facade_peer;
using Rurezizer::Calls::CallManagerService;

// Asks the SDK for the state at the time of the search and returns the first match in any
// conference group, or an empty pointer. The tests call it again and again while the SDK runs, and
// close each call before the next, so a first match is the call they mean.
CallEventPointer callIn(Call::State::Type state) {
    Rurezizer::Instance::Calls& calls = *facade().calls;
    for (const krel::string& group : calls.conferences()->getGroups())
        for (const CallEventPointer& call : calls.conferences()->getGroupCalls(group))
            if (calls.getState(call) == state)
                return call;
    return {};
}

// The final responses the phone received to its INVITEs, by their status lines' codes.
std::vector<std::string> inviteAnswersTo(const Sip::test::baresip_process& phone) {
    const std::string text = phone.log();
    // Matches a message sent to the phone whose first line is a SIP status line; requests to the
    // phone do not have "SIP/2.0 " there.
    const std::string head = "-> 127.0.0.1:" + std::to_string(phone.sipPort()) + "\nSIP/2.0 ";
    std::vector<std::string> out;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::string code = text.substr(at + head.size(), 3);
        // The terminal colour reset closes a traced message in the log. Without this bound the
        // search for " INVITE" could find the word in a later message; if the mark is missing, the
        // rest of the log is taken.
        const std::size_t end = text.find("\x1b[;m", at);
        const std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Codes from 3 upwards are kept, so 180 and 200 are dropped and 486 stays. " INVITE"
        // occurs in the CSeq line of an answer to an INVITE, which keeps out answers to other
        // requests. A response that is sent twice is listed twice.
        if (code[0] >= '3' && message.find(" INVITE") != std::string::npos)
            out.push_back(code);
    }
    return out;
}

// The proxy and the home folder are made outside the callback and the QApplication, the call
// service and the SDK inside it, so the former outlive the latter. The phone is passed by
// reference and is valid only while the body runs.
void inSdk(const std::function<void(App&, Sip::test::baresip_process& bob, std::uint16_t port)>& body) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "call-manager";
        char* argv[] = {name};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        // Checked before bob's phone is started: without alice's registration a failed call would
        // say nothing about the service.
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        body(app, *bob, proxy.port());
    });
}

std::shared_ptr<CallManagerService> service() {
    const auto manager = Rurezizer::Calls::callManager();
    EXPECT_TRUE(manager);
    // Bridges the two kinds of shared pointer. The deleter frees nothing itself; it holds a copy
    // of the original pointer, so the manager stays alive until the last std::shared_ptr is gone.
    return std::shared_ptr<CallManagerService>(manager.get(), [manager](CallManagerService*) {});
}

TEST(CallManagerPeer, ACallStartedThroughTheServiceIsHeldResumedMutedAndEnded) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto manager = service();
        // Drops the phone's earlier messages, so that the ones awaited below belong to this call.
        bob.control().forget();
        manager->initiateCallWithDefaultAccount(QString::fromStdString("sip:bob@127.0.0.1:" + std::to_string(port)),
                                                CallUtils::CallSource::Keypad(),
                                                Rurezizer::DialAction::id(Rurezizer::DialAction::Ids::voiceCall), nullptr);
        CallEventPointer call;
        // The condition also stores the call for the steps below. It asks bob only once alice's
        // side is established, and holds when both sides are.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::Established)) && bob.control().saw("CALL_ESTABLISHED"); }))
            << bob.control().messages() << bob.log();
        EXPECT_EQ(requestsTo(bob, "INVITE").size(), 1u);
        EXPECT_EQ(manager->getLastCallSource(), CallUtils::CallSource::Keypad());

        // A count from before the hold. Comparing with it means the test need not know whether the
        // first INVITE carries this line; the resume must add exactly one.
        const std::size_t sendrecv = invitesWith(bob, "a=sendrecv");
        EXPECT_TRUE(manager->holdCall(call));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(bob, "a=sendonly") == 1 && manager->isCallHeld(call); }))
            << bob.log();
        // Held already: no second re-INVITE.
        EXPECT_TRUE(manager->holdCall(call));
        EXPECT_TRUE(manager->resumeCall(call));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(bob, "a=sendrecv") == sendrecv + 1 && !manager->isCallHeld(call); }))
            << bob.log();
        // The repeated hold is judged only here, after the resume has gone over the wire. An
        // unwanted second re-INVITE would have had time to arrive and would make this 2.
        EXPECT_EQ(invitesWith(bob, "a=sendonly"), 1u);

        // The starting state is read rather than assumed, and the second toggle brings it back.
        const bool muted = facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical);
        manager->toggleMicrophoneMute();
        EXPECT_EQ(facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical), !muted);
        manager->toggleMicrophoneMute();
        EXPECT_EQ(facade().audio->isMicrophoneMuted(Rurezizer::Microphone::Physical), muted);

        // Accepting an established call does nothing.
        EXPECT_FALSE(manager->acceptCall(call, "test"));
        EXPECT_TRUE(manager->endCall(call, "test"));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); })) << bob.control().messages();
        EXPECT_EQ(requestsTo(bob, "BYE").size(), 1u) << bob.log();
        closeAll(app, {call});
    });
}

TEST(CallManagerPeer, CallsRingingInAreRejectedByReasonOrAnswered) {
    inSdk([](App& app, Sip::test::baresip_process& bob, std::uint16_t port) {
        const auto manager = service();
        const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(port);
        std::vector<std::string> codes;
        for (const Call::RejectReason::Type& type : {Call::RejectReason::Type::User(), Call::RejectReason::Type::Dnd()}) {
            SCOPED_TRACE(type.to_string().data());
            bob.control().forget();
            bob.control().command("dial", alice);
            CallEventPointer call;
            ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
            EXPECT_TRUE(manager->rejectCall(call, Call::RejectReason(krel::string("not now"), type)));
            // The call must be over before the second rejection, since that one is refused because
            // the state is no longer a ringing one.
            ASSERT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); })) << bob.control().messages();
            // Ended: a second rejection is no rejection.
            EXPECT_FALSE(manager->rejectCall(call, Call::RejectReason(krel::string(), type)));
            // Otherwise the next round's search could meet the old call.
            closeAll(app, {call});
        }
        // Read once for both rounds, from the phone's whole log, so the codes come in the order of
        // the rejections: User first, then Dnd.
        codes = inviteAnswersTo(bob);
        ASSERT_EQ(codes.size(), 2u) << bob.log();
        EXPECT_EQ(codes[0], "486") << "the user's rejection is busy here";
        EXPECT_NE(codes[1], "200");

        bob.control().forget();
        bob.control().command("dial", alice);
        CallEventPointer call;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(call = callIn(Call::State::IncomingRinging)); }));
        EXPECT_TRUE(manager->ignoreCall(call));
        // Waits for the state itself, so that the acceptance below starts from an ignored call and
        // not from one still ringing.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return facade().calls->getState(call) == Call::State::IncomingIgnored; }));
        // An ignored call is still answered.
        EXPECT_TRUE(manager->acceptCall(call, "test"));
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return facade().calls->getState(call) == Call::State::Established && bob.control().saw("CALL_ESTABLISHED");
        })) << bob.control().messages();
        EXPECT_TRUE(manager->endCall(call, "test"));
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob.control().saw("CALL_CLOSED"); }));
        closeAll(app, {call});
    });
}

} // namespace
