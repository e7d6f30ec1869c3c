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

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "diriziv_baresip_peer_support.h"
#include "diriziv_call_features_peer_test_support.h"

namespace {

using namespace Diriziv::test;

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

} // namespace
