// The SIP call object on its real engine (our account's user agent on UDP 127.0.0.1, real RTP
// sessions) against sipp, whose SDP names a socket of the test's as the far end's media: early
// sessions, the microphone while a hold is out, the energy of both directions and our ring-back
// tone to an early caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sip_call_peer_test_support.h"

namespace {

using namespace sip_call_peer_test;

TEST_F(SipCallPeer, EarlySessionOnlyWhereEngineAndAccountAllowIt) {
    auto sipp = startSipp("early", callUs() +
                                       recvResponse("183", expect("m=audio [0-9]+ RTP/AVP", "early", "body")) +
                                       recvResponse("486") + ackRefusal() + "<Reference variables=\"early\"/>\n");
    makeAccount(sipp->port());
    TestSipCall& call = incoming();
    // Neither the engine's nor the account's switch is on yet.
    EXPECT_FALSE(call.replacesCheck());
    ours->agent->core().engine().settings().Optional_.EnableEarlySessionForIncomingCalls = true;
    EXPECT_FALSE(call.replacesCheck()) << "the account's switch is off";
    account.allowEarlySessionForIncomingCalls = true;
    ASSERT_TRUE(call.replacesCheck());
    ASSERT_TRUE(call.startMediaWithSource(Call::DesiredMedia{}, nullptr));
    using EngineState = Diriziv::Private::BasicCall::State;
    ASSERT_TRUE(
        runUntil([&] { return call.engineCall()->state() == EngineState::IncomingActiveWithEarlySession; }, 8000));
    // The engine's state moves as it starts the 183 on its way; a refusal in the same turn would go
    // out first, and sipp waits for the 183.
    runFor(300);
    // Early media do not answer the call: it still rings and can be refused.
    EXPECT_EQ(call.state(), State::IncomingRinging);
    EXPECT_FALSE(call.replacesCheck()) << "started once";
    ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
    finish(*sipp);
    EXPECT_EQ(call.state(), State::IncomingRejected);
}

// Our hold closes the microphone when the hold offer goes out, not when the far end answers it, and a
// refused hold offer leaves the call held and silent (what it reports and what it sends agree); the
// resume then opens the microphone again.
TEST_F(SipCallPeer, HoldSilencesOurMicrophoneWhileItsOfferIsOutAndAfterItIsRefused) {
    RtpEar bob;
    constexpr double ourTone = 700; // our account's microphone
    auto sipp = startCalledSipp(
        "hold_refused",
        answerOurInvite("", bob.sdp()) + recvRequest("INVITE", expect("a=(sendonly|inactive)", "held", "body")) +
            send(reply("100 Trying")) + "<pause milliseconds=\"4000\"/>\n" +
            send(reply("488 Not Acceptable Here")) + recvRequest("ACK") +
            recvRequest("INVITE", expect("a=sendrecv", "resumed", "body")) + send(reply("200 OK", bob.sdp())) +
            recvRequest("ACK") + takeOurBye() + partiesUsed + "<Reference variables=\"held,resumed\"/>\n");
    makeAccount(sipp->port(), true);
    TestSipCall& call = outgoing(sipp->port());
    Rtp::Session* session = sessionOf(call);
    ASSERT_NE(session, nullptr);
    using RtpState = Rtp::Session::State;
    using H = Rtp::HoldState;
    struct Phase {
        const char* name;
        std::function<void()> enter;
        // What the call object and the session report of our side.
        std::int32_t reported;
        H session;
        bool heard;
        // The far end has not answered our offer yet when the listening ends.
        bool offerOut;
    };
    const Phase phases[] = {
        {"before the hold", [] {}, Call::HoldState::active, H::Active, true, false},
        {"while the hold offer is out",
         [&] {
             call.hold(nullptr);
             ASSERT_TRUE(runUntil([&] { return session->state() == RtpState::OurOfferChanged; }, 5000));
         },
         Call::HoldState::held, H::Held, false, true},
        {"after the far end refused it",
         [&] {
             ASSERT_TRUE(runUntil([&] { return session->state() == RtpState::NotInTransaction; }, 8000))
                 << Rtp::Session::stateName(session->state());
         },
         Call::HoldState::held, H::Held, false, false},
        {"after the resume",
         [&] {
             call.unhold();
             ASSERT_TRUE(runUntil([&] { return session->state() == RtpState::NotInTransaction; }, 8000));
         },
         Call::HoldState::active, H::Active, true, false},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        ASSERT_NO_FATAL_FAILURE(phase.enter());
        const RtpEar::Heard heard = listen(bob, 800);
        EXPECT_EQ(call.holdState().local, phase.reported);
        EXPECT_EQ(session->holdState().Ours, phase.session);
        if (phase.heard) {
            EXPECT_GT(heard.level(ourTone), 0.1) << heard.packets << " packets";
        } else {
            EXPECT_LT(heard.level(ourTone), 0.01) << heard.packets << " packets";
        }
        if (phase.offerOut) {
            // sipp answers 4 s after the offer came.
            EXPECT_EQ(session->state(), RtpState::OurOfferChanged);
        }
    }
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
}

// The call object reports the energy of what it hears and what it sends, at the periods it was given:
// the far end's tone and silence, our microphone's tone and silence, and a period too long to have
// passed, which resets the figure to 0 until it has.
TEST_F(SipCallPeer, AudioEnergyFollowsBothDirectionsAtTheGivenPeriods) {
    RtpEar bob;
    auto sipp = startCalledSipp("energy", answerOurInvite("", bob.sdp()) + takeOurBye() + partiesUsed);
    makeAccount(sipp->port(), true);
    TestSipCall& call = outgoing(sipp->port());
    Rtp::Session* session = sessionOf(call);
    ASSERT_NE(session, nullptr);
    ASSERT_NE(Rtp::test::inside(*session).audioStream().network(), nullptr);
    const std::uint16_t ourPort = Rtp::test::inside(*session).audioStream().network()->LocalRtp.port;
    const auto ticks = step;
    step = [&, ticks] {
        ticks();
        bob.speak(ourPort);
    };
    call.setIncomingEnergyPeriod(0.1);
    call.setOutgoingEnergyPeriod(0.1);
    EXPECT_EQ(call.incomingEnergyPeriod(), 0.1);

    // A sine of amplitude a (full scale 1) has the mean square a^2 / 2.
    const double theirs = std::pow(8000.0 / 32768, 2) / 2;
    const double mine = std::pow(ours->device.level(), 2) / 2;
    const auto near = [](double energy, double expected) {
        return expected == 0 ? energy < 1e-6 : std::abs(energy - expected) < 0.3 * expected;
    };
    struct Row {
        const char* name;
        bool theySpeak;
        bool weSpeak;
    };
    // Each row changes something the last one had, so each figure has to move to pass.
    const Row rows[] = {
        {"tone both ways", true, true},
        {"silence both ways", false, false},
        {"their tone, our silence", true, false},
        {"our tone, their silence", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bob.voice.amplitude = row.theySpeak ? 8000 : 0;
        ours->device.microphoneOn = row.weSpeak;
        const double in = row.theySpeak ? theirs : 0, out = row.weSpeak ? mine : 0;
        EXPECT_TRUE(runUntil(
            [&] { return near(call.incomingAudioEnergy(), in) && near(call.outgoingAudioEnergy(), out); }, 5000))
            << "incoming " << call.incomingAudioEnergy() << " (" << in << "), outgoing "
            << call.outgoingAudioEnergy() << " (" << out << ")";
    }

    // Tones both ways, then periods of a minute: nothing is reported until a minute has passed.
    bob.voice.amplitude = 8000;
    ours->device.microphoneOn = true;
    ASSERT_TRUE(runUntil([&] { return call.incomingAudioEnergy() > 0 && call.outgoingAudioEnergy() > 0; }, 5000));
    call.setIncomingEnergyPeriod(60);
    call.setOutgoingEnergyPeriod(60);
    runFor(600);
    EXPECT_EQ(call.incomingAudioEnergy(), 0);
    EXPECT_EQ(call.outgoingAudioEnergy(), 0);
    call.setIncomingEnergyPeriod(0.1);
    call.setOutgoingEnergyPeriod(0.1);
    EXPECT_TRUE(runUntil([&] { return near(call.incomingAudioEnergy(), theirs) && near(call.outgoingAudioEnergy(), mine); },
                         5000));

    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
    step = ticks;
    // Without its engine call the object reports no energy.
    EXPECT_EQ(call.incomingAudioEnergy(), 0);
}

// An incoming call answered with early media plays our ring-back tone to the caller (never our
// microphone) until it is accepted; one only rung (180 without SDP) sends the caller nothing.
TEST_F(SipCallPeer, EarlySessionPlaysOurRingBackToneToTheCaller) {
    constexpr double ringBack = 425, ourTone = 700;
    struct Row {
        const char* name;
        bool early;
        double ringBackLevel; // at least; 0: no packet at all
    };
    const Row rows[] = {
        {"183 with SDP and our ring-back tone", true, 0.1},
        {"180 without SDP", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RtpEar bob;
        // Rung only, the 180 must come (and carries no SDP: nothing else is sent before the 486).
        const std::string progress =
            row.early ? callUs(false, "", bob.sdp()) +
                            recvResponse("183", expect("m=audio [0-9]+ RTP/AVP", "early", "body"))
                      : callUs(true, "", bob.sdp());
        auto sipp = startSipp(row.early ? "early_ring_back" : "rung_only",
                              progress + recvResponse("486") + ackRefusal() + "<Reference variables=\"" +
                                  (row.early ? "early" : "ringing") + "\"/>\n");
        makeAccount(sipp->port(), true);
        TestSipCall& call = incoming();
        if (row.early) {
            ours->agent->core().engine().settings().Optional_.EnableEarlySessionForIncomingCalls = true;
            account.allowEarlySessionForIncomingCalls = true;
            ASSERT_TRUE(call.replacesCheck());
            ASSERT_TRUE(call.startMediaWithSource(Call::DesiredMedia{}, std::make_unique<RingBackTone>(ringBack)));
            ASSERT_TRUE(runUntil([&] { return bob.take().packets > 0; }, 8000)) << "no early media";
        } else {
            ASSERT_TRUE(call.sendRinging());
        }
        const RtpEar::Heard heard = listen(bob, 800);
        EXPECT_EQ(call.state(), State::IncomingRinging);
        if (row.ringBackLevel > 0)
            EXPECT_GT(heard.level(ringBack), row.ringBackLevel) << heard.packets << " packets";
        else
            EXPECT_EQ(heard.packets, 0);
        EXPECT_LT(heard.level(ourTone), 0.01);
        ASSERT_TRUE(call.rejectIncoming(Call::RejectReason(krel::string(), Call::RejectReason::Type::User())));
        finish(*sipp);
        calls.clear();
        notices.clear();
        ours.reset();
        account.allowEarlySessionForIncomingCalls = false;
    }
}

} // namespace
