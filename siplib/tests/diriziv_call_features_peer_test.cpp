// Call features of the glue layer against baresip on 127.0.0.1, with real audio (PCMU): each side
// plays its tone and the other's is measured (ours by our tone device, baresip's by its recording).
//  - Hold and resume by us: our re-INVITE offers sendonly and then sendrecv; baresip answers recvonly
//    and then sendrecv, and its tone stops reaching us while held and comes back (plain and SDES).
//  - Hold and resume by baresip ("hold"/"resume" over ctrl_tcp): our session sees the far end's hold,
//    our answers say recvonly and sendrecv, its tone comes back; holds of both sides overlapping pass
//    through inactive.
//  - RFC 4733 DTMF: our key presses (the device's DTMF entry of the audio hub) reach baresip as
//    CALL_DTMF_START/END with the right digits; baresip's "sndcode" events leave our decoding alone
//    (the speech decoder keeps playing its tone).
//  - Blind transfer through kamailio: baresip refers us to a second baresip and our call to it
//    carries audio; we refer baresip to the second one and baresip's call to it is set up.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "diriziv_baresip_peer_support.h"

namespace {

using namespace Diriziv::test;

constexpr double ourFrequency = 700;
constexpr double bobFrequency = 1000;
constexpr double aliceFrequency = 1400;

// A tone at half of full scale decoded from PCMU measures near 0.5; silence near 0.
constexpr double heardLevel = 0.2;
constexpr double silentLevel = 0.02;

class DirizivCallFeaturesPeer : public BaresipCallFixture {
protected:
    void SetUp() override {
        if (!have_program("baresip") || !have_program("sox"))
            GTEST_SKIP() << "baresip or sox is not installed";
    }

    // Our account calls a direct baresip; true once the call carries bob's tone to us.
    bool directCall(Security security) {
        const std::string params = security == Security::Sdes ? ";mediaenc=srtp-mand" : "";
        std::vector<std::string> modules = {"g711.so"};
        if (security == Security::Sdes)
            modules.push_back("srtp.so");
        bob = std::make_unique<TonePeer>("<sip:bob@127.0.0.1>;regint=0" + params, bobFrequency, modules);
        if (!bob->running()) {
            ADD_FAILURE() << "baresip did not start";
            return false;
        }
        us = &addAccount(ourFrequency, bob->process().sipPort(), security);
        if (!callAndAnswer(*us, *bob, "sip:bob@127.0.0.1:" + std::to_string(bob->process().sipPort())))
            return false;
        if (security == Security::Sdes && !runUntil(
                                              [&] {
                                                  return session().securityStatus().Audio.State ==
                                                         Rtp::Private::SecurityState::Encrypted;
                                              },
                                              5000)) {
            ADD_FAILURE() << "SRTP did not start";
            return false;
        }
        runFor(1000);
        const double heard = us->device.heard(bobFrequency, 400);
        EXPECT_GT(heard, heardLevel) << "bob's tone is missing";
        return heard > heardLevel;
    }

    // The SDP bodies bob's trace shows it received. Our side takes a new hold state from bob's offer,
    // before bob has traced our answer, so an answer's direction is read once this count has grown.
    std::size_t answersBobTraced() const { return bob->process().receivedSdp().size(); }

    // `peer`'s largest recording carries our tone.
    void expectOurToneRecordedBy(const TonePeer& peer) {
        const std::optional<std::filesystem::path> recording = peer.decodedRecording();
        ASSERT_TRUE(recording);
        const std::optional<::Sip::test::sox_stats> stat = ::Sip::test::sox_stat(*recording);
        ASSERT_TRUE(stat) << *recording;
        // Our tone's RMS is its level over the square root of two; silence is near zero.
        EXPECT_GT(stat->rms, us->device.level() * 0.5) << stat->text;
        EXPECT_NEAR(stat->frequency, ourFrequency, ourFrequency * 0.1) << stat->text;
    }

    Rtp::Session& session() { return *us->session(); }
    double heardBob() { return us->device.heard(bobFrequency, 400); }

    Account* us = nullptr;
    std::unique_ptr<TonePeer> bob;
};

class DirizivCallHoldPeer : public DirizivCallFeaturesPeer, public testing::WithParamInterface<Security> {};

TEST_P(DirizivCallHoldPeer, WeHoldAndResume) {
    ASSERT_TRUE(directCall(GetParam()));
    const std::size_t answersBefore = bob->process().sentSdp().size();

    us->call()->hold();
    ASSERT_TRUE(runUntil(
        [&] {
            return session().holdState().Ours == Rtp::HoldState::Held &&
                   session().state() == Rtp::Session::State::NotInTransaction;
        },
        5000))
        << Rtp::Session::stateName(session().state());
    std::vector<std::string> sent = bob->process().sentSdp();
    ASSERT_GT(sent.size(), answersBefore);
    EXPECT_EQ(audioDirection(sent.back()), "recvonly") << sent.back();
    EXPECT_EQ(audioDirection(bob->process().receivedSdp().back()), "sendonly");
    runFor(600);
    EXPECT_LT(heardBob(), silentLevel) << "bob still sends while held";
    EXPECT_EQ(us->state(), State::Established);

    us->call()->unhold();
    ASSERT_TRUE(runUntil(
        [&] {
            return session().holdState().Ours == Rtp::HoldState::Active &&
                   session().state() == Rtp::Session::State::NotInTransaction;
        },
        5000));
    sent = bob->process().sentSdp();
    EXPECT_EQ(audioDirection(sent.back()), "sendrecv") << sent.back();
    runFor(1000);
    EXPECT_GT(heardBob(), heardLevel) << "bob's tone did not come back";
    if (GetParam() == Security::Sdes) {
        EXPECT_EQ(session().securityStatus().Audio.State, Rtp::Private::SecurityState::Encrypted);
    }

    hangUp(*us, *us->call(), *bob);
}

INSTANTIATE_TEST_SUITE_P(Security, DirizivCallHoldPeer, testing::Values(Security::Plain, Security::Sdes),
                         [](const testing::TestParamInfo<Security>& info) {
                             return std::string(info.param == Security::Plain ? "Plain" : "Sdes");
                         });

TEST_F(DirizivCallFeaturesPeer, BaresipHoldsAndResumesUs) {
    ASSERT_TRUE(directCall(Security::Plain));

    std::size_t answers = answersBobTraced();
    bob->control().command("hold");
    ASSERT_TRUE(runUntil(
        [&] { return session().holdState().Theirs == Rtp::HoldState::Held && answersBobTraced() > answers; },
        5000))
        << bob->control().messages();
    EXPECT_EQ(audioDirection(bob->process().sentSdp().back()), "sendonly");
    EXPECT_EQ(audioDirection(bob->process().receivedSdp().back()), "recvonly")
        << bob->process().receivedSdp().back();
    runFor(600);
    EXPECT_LT(heardBob(), silentLevel) << "bob's audio goes on while it holds us";
    EXPECT_EQ(us->state(), State::Established);

    answers = answersBobTraced();
    bob->control().command("resume");
    ASSERT_TRUE(runUntil(
        [&] {
            return session().holdState().Theirs == Rtp::HoldState::Active && answersBobTraced() > answers;
        },
        5000))
        << bob->control().messages();
    EXPECT_EQ(audioDirection(bob->process().receivedSdp().back()), "sendrecv")
        << bob->process().receivedSdp().back();
    runFor(1000);
    EXPECT_GT(heardBob(), heardLevel) << "bob's tone did not come back";

    hangUp(*us, *us->call(), *bob);
    // Bob's recording (of its stream before the re-INVITEs) carries our tone.
    ASSERT_NO_FATAL_FAILURE(expectOurToneRecordedBy(*bob));
}

// Both sides hold in turn and resume in the same order: the directions pass through inactive.
TEST_F(DirizivCallFeaturesPeer, HoldsOnBothSidesOverlap) {
    ASSERT_TRUE(directCall(Security::Plain));
    const auto settled = [&](Rtp::HoldState ours, Rtp::HoldState theirs) {
        return runUntil(
            [&] {
                return session().holdState().Ours == ours && session().holdState().Theirs == theirs &&
                       session().state() == Rtp::Session::State::NotInTransaction;
            },
            5000);
    };
    using H = Rtp::HoldState;

    us->call()->hold();
    ASSERT_TRUE(settled(H::Held, H::Active));
    EXPECT_EQ(audioDirection(bob->process().sentSdp().back()), "recvonly");

    std::size_t answers = answersBobTraced();
    bob->control().command("hold");
    ASSERT_TRUE(settled(H::Held, H::Held)) << bob->control().messages();
    ASSERT_TRUE(runUntil([&] { return answersBobTraced() > answers; }, 5000));
    EXPECT_EQ(audioDirection(bob->process().receivedSdp().back()), "inactive")
        << bob->process().receivedSdp().back();

    // Our offer asks for both directions again; bob, still holding, answers sendonly.
    us->call()->unhold();
    ASSERT_TRUE(settled(H::Active, H::Held));
    EXPECT_EQ(audioDirection(bob->process().sentSdp().back()), "sendonly") << bob->process().sentSdp().back();
    runFor(600);
    EXPECT_LT(heardBob(), silentLevel) << "bob still holds us";

    answers = answersBobTraced();
    bob->control().command("resume");
    ASSERT_TRUE(settled(H::Active, H::Active)) << bob->control().messages();
    ASSERT_TRUE(runUntil([&] { return answersBobTraced() > answers; }, 5000));
    EXPECT_EQ(audioDirection(bob->process().receivedSdp().back()), "sendrecv")
        << bob->process().receivedSdp().back();
    runFor(1000);
    EXPECT_GT(heardBob(), heardLevel) << "bob's tone did not come back";
    EXPECT_EQ(us->state(), State::Established);
    hangUp(*us, *us->call(), *bob);
}

TEST_F(DirizivCallFeaturesPeer, DtmfBothWays) {
    ASSERT_TRUE(directCall(Security::Plain));
    // Both sides offered telephone-event: our key presses go as RFC 4733 events.
    EXPECT_NE(bob->process().sentSdp().front().find("telephone-event/8000"), std::string::npos);

    struct Key {
        char digit;
        std::int8_t code;
    };
    for (const Key key : {Key{'5', 5}, Key{'#', 11}, Key{'0', 0}}) {
        SCOPED_TRACE(std::string(1, key.digit));
        bob->control().forget();
        // 120 ms of key press in place of the captured audio, then the release and the microphone again.
        int frames = 0;
        step = [&] {
            deviceTakenOver = frames < 6;
            if (frames < 6)
                us->hub.audioDataSinkWriteDTMF(8000, key.code, false, 160);
            else if (frames == 6)
                us->hub.audioDataSinkWriteDTMF(8000, key.code, true, 0);
            ++frames;
        };
        EXPECT_TRUE(runUntil([&] { return bob->control().saw("CALL_DTMF_END"); }, 3000))
            << bob->control().messages();
        step = nullptr;
        const std::string events = bob->control().messages();
        EXPECT_NE(events.find("\"type\":\"CALL_DTMF_START\""), std::string::npos) << events;
        EXPECT_NE(events.find("\"param\":\"" + std::string(1, key.digit) + "\""), std::string::npos)
            << events;
        runFor(200);
    }

    // Baresip's events come between its audio packets, in the same numbering (RFC 4733 section 2.1):
    // the decoder plays every audio frame on, without concealing the numbers the events took (which
    // would halve what we hear for a second after a few digits).
    const double before = heardBob();
    for (const char* digit : {"1", "9", "*"}) {
        bob->control().command("sndcode", digit);
        runFor(300);
    }
    runFor(600);
    EXPECT_GT(heardBob(), before * 0.8) << "bob's DTMF disturbed its audio on our side";
    EXPECT_EQ(us->state(), State::Established);
    hangUp(*us, *us->call(), *bob);
}

// Blind transfers, through kamailio: baresip "bob" and "alice" register there, our account calls bob.
class DirizivCallTransferPeer : public DirizivCallFeaturesPeer {
protected:
    void SetUp() override {
        DirizivCallFeaturesPeer::SetUp();
        if (IsSkipped())
            return;
        if (!have_program("kamailio"))
            GTEST_SKIP() << "kamailio is not installed";
        proxy = std::make_unique<::Sip::test::kamailio_proxy>();
        ASSERT_TRUE(proxy->running());
        const std::string outbound =
            ";auth_pass=secret;outbound=\"sip:127.0.0.1:" + std::to_string(proxy->port()) + "\";regint=600";
        bob = std::make_unique<TonePeer>("<sip:bob@example.com>" + outbound, bobFrequency);
        alice = std::make_unique<TonePeer>("<sip:alice@example.com>" + outbound, aliceFrequency);
        ASSERT_TRUE(bob->running() && alice->running());
        ASSERT_TRUE(
            runUntil([&] { return bob->process().registered() && alice->process().registered(); }, 5000));
        us = &addAccount(ourFrequency, proxy->port());
        ASSERT_TRUE(callAndAnswer(*us, *bob, "sip:bob@example.com"));
    }

    std::unique_ptr<::Sip::test::kamailio_proxy> proxy;
    std::unique_ptr<TonePeer> alice;
};

TEST_F(DirizivCallTransferPeer, BaresipTransfersUsToAnotherPeer) {
    SipCall* first = us->call();
    bool offered = false;
    first->notifyTransferOffered(krel::make_message([&] { offered = true; }));
    alice->control().forget();

    bob->control().command("transfer", "sip:alice@example.com");
    ASSERT_TRUE(runUntil([&] { return offered; }, 5000)) << bob->control().messages() << bob->process().log();
    const std::optional<::Sip::Uri> target = first->transferOffer();
    ASSERT_TRUE(target);
    std::unique_ptr<SipCall> next =
        first->acceptTransferOffer(Rtp::HoldState::Active, Rtp::Session::DesiredAudio);
    ASSERT_NE(next, nullptr);
    us->calls.push_back(std::move(next));
    SipCall& transferred = *us->calls.back();

    ASSERT_TRUE(runUntil([&] { return alice->control().saw("CALL_INCOMING"); }, 5000))
        << Diriziv::Private::BasicCall::stateName(transferred.state()) << alice->control().messages();
    alice->control().command("accept");
    ASSERT_TRUE(runUntil([&] { return transferred.state() == State::Established; }, 5000))
        << Diriziv::Private::BasicCall::stateName(transferred.state()) << " "
        << errorsText(transferred.errors());
    // Bob heard the outcome in our NOTIFY and leaves.
    EXPECT_TRUE(runUntil([&] { return first->state() == State::Terminated; }, 5000))
        << Diriziv::Private::BasicCall::stateName(first->state()) << bob->control().messages();

    runFor(1200);
    EXPECT_GT(us->device.heard(aliceFrequency, 400), heardLevel) << "alice's tone is missing";
    EXPECT_LT(us->device.heard(bobFrequency, 400), silentLevel);
    hangUp(*us, transferred, *alice);
    ASSERT_NO_FATAL_FAILURE(expectOurToneRecordedBy(*alice));
}

TEST_F(DirizivCallTransferPeer, WeTransferBaresipToAnotherPeer) {
    std::unique_ptr<::Sip::Uri> target = us->agent->parseUri(krel::string("sip:alice@example.com"));
    ASSERT_NE(target, nullptr);
    std::optional<bool> outcome;
    alice->control().forget();
    us->call()->transferTo(*target, [&](bool ok) { outcome = ok; });

    ASSERT_TRUE(runUntil([&] { return alice->control().saw("CALL_INCOMING"); }, 5000))
        << bob->control().messages() << bob->process().log();
    alice->control().command("accept");
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, 5000)) << bob->control().messages();
    EXPECT_TRUE(*outcome);
    EXPECT_TRUE(runUntil([&] { return alice->control().saw("CALL_ESTABLISHED"); }, 5000))
        << alice->control().messages();
    bob->control().command("hangup");
}

} // namespace
