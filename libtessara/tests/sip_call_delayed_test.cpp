// The SIP calls that wait for their dialog: a delayed outgoing call and a pushed incoming call.
// What they report while waiting (hold, state, video), how a pushed call is withdrawn and when that
// is announced, and the kind each answers to.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Diriziv_Call.h"
#include "Rtp_Audio.h"
#include "krel_message_pump.h"
#include "call_notices_test_support.h"
#include "message_loop_test_support.h"
#include "shared/Call/CallRepositoryNotifications.h"
#include "shared/Call/CallSipDelayed.h"
#include "shared/Call/CallSipPushed.h"

namespace {

using Rurezizer::EventHistory::CallEvent;
namespace State = Call::State;
using Call::HoldState;

// Copies by length, so the text need not end in a null character.
std::string stateName(State::Type s) {
    const auto t = State::toString(s);
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

using Notices = call_test::StateNoticeCounter;

// Music on hold that counts its own end.
class CountedMusic final : public Rtp::Bridge::IIndependentAudioDataSource {
public:
    // The counter is held by reference and has to outlive the music. The destructor is the only
    // thing that changes it, so it tells exactly when the call lets the music go.
    explicit CountedMusic(int& gone) : gone(gone) {}
    ~CountedMusic() override { ++gone; }
    // Delivers no samples: these tests care about who owns the source, not about what it plays.
    std::int32_t independentAudioDataSourceRead(std::int32_t, std::span<std::int16_t>, std::int32_t,
                                                std::uint64_t) override {
        return 0;
    }
    void independentAudioDataSourceReset() override {}
    void independentAudioDataSourceSetBandwidth(std::int32_t) override {}
    int& gone;
};

CallEvent::Pointer newEvent() { return CallEvent::Pointer(new CallEvent()); }

std::unique_ptr<Call::SipDelayed> delayed() {
    return std::make_unique<Call::SipDelayed>(newEvent(), nullptr, State::Trying, "agent-1", "account-1");
}

// The last argument stands for the media text that came with the push; only the test of the video
// offer varies it.
std::unique_ptr<Call::SipPushed> pushed(const char* media = "audio") {
    return std::make_unique<Call::SipPushed>(newEvent(), "agent-1", "account-1", media);
}

// The loop is declared before the pump and so outlives it. The calls are local to the test bodies
// and are gone before the fixture's notices.
class SipCallDelayed : public ::testing::Test {
protected:
    // Connects the notices after the announcement the constructor posted.
    void watch(Call::Base& call) {
        // Without this run the constructor's own announcement would be counted as a change made by
        // the test.
        pump.run_until_idle();
        notices.call = &call;
        call.connectNotifications(notices);
        // Lets one test watch several calls in turn: in the withdrawal test the second case would
        // otherwise start from the 1 left by the first.
        notices.states = 0;
    }

    sdk_test::HeldMessageLoop loop;
    krel::message_pump pump;
    Notices notices;
};

TEST_F(SipCallDelayed, HeldOnBothSidesUntilToldOtherwiseAndTheMusicIsLetGo) {
    for (auto& call : {std::unique_ptr<Call::SipDelayedBase>(delayed()), std::unique_ptr<Call::SipDelayedBase>(pushed())}) {
        EXPECT_EQ(call->holdState().local, HoldState::held);
        EXPECT_EQ(call->holdState().remote, HoldState::held);
        // Only the local side follows our own requests. The remote side stays held, as no peer has
        // said anything yet.
        call->unhold();
        EXPECT_EQ(call->holdState().local, HoldState::active);
        EXPECT_EQ(call->holdState().remote, HoldState::held);
        int gone = 0;
        // The call takes ownership of the music. The counter is already 1 when hold() returns, so
        // the source was destroyed at once; a call that stored it for later would leave 0.
        call->hold(std::make_unique<CountedMusic>(gone));
        EXPECT_EQ(gone, 1) << "nothing plays before the dialog exists";
        EXPECT_EQ(call->holdState().local, HoldState::held);
    }
}

TEST_F(SipCallDelayed, AnUnauthorizedAccountEndsTheDelayedCallWithOneAnnouncement) {
    auto call = delayed();
    watch(*call);
    EXPECT_EQ(call->state(), State::Trying);
    call->setDelayedState(State::Unauthorized);
    EXPECT_EQ(call->state(), State::Unauthorized);
    // The state changes within the call, but its notice is only posted. A 0 here and a 1 after the
    // pump has run tell the two apart.
    EXPECT_EQ(notices.states, 0) << "the repository's notice is a message";
    pump.run_until_idle();
    EXPECT_EQ(notices.states, 1);
}

TEST_F(SipCallDelayed, EachKindAnswersOnlyToItsOwnCast) {
    // The common base is tested as an object of its own, to show that it passes for neither of the
    // two kinds derived from it.
    Call::SipDelayedBase base(newEvent(), nullptr, State::Trying, false, "agent-1", "account-1");
    auto d = delayed();
    auto p = pushed();
    struct Case {
        const char* name;
        Call::Base* call;
        bool isDelayed;
        bool isPushed;
    };
    const Case cases[] = {{"base", &base, false, false}, {"delayed", d.get(), true, false}, {"pushed", p.get(), false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call->asSipDelayed() != nullptr, c.isDelayed);
        EXPECT_EQ(c.call->asSipPushed() != nullptr, c.isPushed);
        EXPECT_NE(c.call->asSip(), nullptr) << "all are SIP calls";
        // The const casts are separate overloads, so they are checked on their own.
        const Call::Base& constant = *c.call;
        EXPECT_EQ(constant.asSipDelayed() != nullptr, c.isDelayed);
        EXPECT_EQ(constant.asSipPushed() != nullptr, c.isPushed);
    }
}

TEST_F(SipCallDelayed, ThePushsMediaTellWhetherVideoIsOfferedWhileWaiting) {
    struct Case {
        const char* media;
        bool video;
    };
    // The rows ask for "video" in any letter case anywhere in the text: "audio+vIdEo" counts
    // although no comma sets it apart, while "vide" is too short and "v i d e o" is broken up by
    // spaces.
    const Case cases[] = {
        {"audio,VIDEO", true}, {"Video", true}, {"audio+vIdEo", true}, {"audio", false},
        {"vide", false},       {"", false},     {"v i d e o", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        auto call = pushed(c.media);
        EXPECT_EQ(call->isVideoOffered(Rurezizer::Network::Type::Wifi), c.video);
        EXPECT_EQ(call->isVideoOffered(Rurezizer::Network::Type::None), c.video) << "the network plays no part";
        EXPECT_EQ(call->hasVideo(), c.video);
    }
}

TEST_F(SipCallDelayed, APushedCallIsAnnouncedAfterItsConstructorReturned) {
    auto call = pushed();
    Notices first;
    first.call = call.get();
    // Connected straight after construction, with no pump run between. The notice can still be
    // counted only because the constructor posts it instead of sending it at once.
    call->connectNotifications(first);
    EXPECT_EQ(first.states, 0);
    EXPECT_EQ(call->state(), State::IncomingRinging);
    pump.run_until_idle();
    EXPECT_EQ(first.states, 1);
}

TEST_F(SipCallDelayed, WithdrawnOnceTheFirstReasonWinsAndTheAnnouncementComesLater) {
    struct Case {
        const char* name;
        bool missedFirst;
        State::Type result;
    };
    const Case cases[] = {{"missed, then elsewhere", true, State::IncomingMissed},
                          {"elsewhere, then missed", false, State::IncomingAnsweredElsewhere}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = pushed();
        watch(*call);
        // Each case makes both requests in opposite order. The first returns true and fixes the
        // state, the second returns false and changes nothing.
        ASSERT_TRUE(c.missedFirst ? call->cancelAsMissed() : call->cancelAsAnsweredElsewhere());
        EXPECT_FALSE(c.missedFirst ? call->cancelAsAnsweredElsewhere() : call->cancelAsMissed());
        EXPECT_EQ(call->state(), c.result) << stateName(call->state());
        // Both reasons come from outside, so the end does not count as the user's own. A hang-up,
        // tested further down, does.
        EXPECT_FALSE(call->endedLocally());
        EXPECT_EQ(notices.states, 0);
        pump.run_until_idle();
        // One notice for two requests: the refused one posts nothing.
        EXPECT_EQ(notices.states, 1);
    }
}

TEST_F(SipCallDelayed, AWithdrawalDropsWhatWasAskedAndNeverReachesADestroyedCall) {
    auto call = pushed();
    watch(*call);
    // The answer is still pending here, as no INVITE has been attached.
    ASSERT_TRUE(call->acceptIncoming(Call::DesiredMedia{}, nullptr));
    ASSERT_TRUE(call->cancelAsMissed());
    EXPECT_FALSE(call->isWaitingForEngineCall()) << "the answer asked for is not replayed";
    EXPECT_EQ(call->state(), State::IncomingMissed);
    // The pump has not run since the answer and the withdrawal, so their notices are still queued
    // when the call is destroyed. The count of 0 shows that a queued message does not touch a call
    // that is gone.
    call.reset();
    pump.run_until_idle();
    EXPECT_EQ(notices.states, 0);
}

TEST_F(SipCallDelayed, AConnectedOrEndedPushedCallIsNotWithdrawn) {
    // One connected state and two ended ones, set directly so that no dialog is needed. Both
    // withdrawals must be refused and leave the state as it was.
    for (State::Type s : {State::Established, State::Terminated, State::IncomingRejected}) {
        SCOPED_TRACE(stateName(s));
        auto call = pushed();
        call->setState(s);
        EXPECT_FALSE(call->cancelAsMissed());
        EXPECT_FALSE(call->cancelAsAnsweredElsewhere());
        EXPECT_EQ(call->state(), s);
    }
}

TEST_F(SipCallDelayed, HangingUpAWaitingPushedCallEndsItHere) {
    auto call = pushed();
    watch(*call);
    // No engine call exists to carry the hang-up, so the call ends itself: the state, the local
    // end and the reason are all set before the pump runs.
    call->hangup("user");
    EXPECT_EQ(call->state(), State::Terminated);
    EXPECT_TRUE(call->endedLocally());
    EXPECT_EQ(std::string(call->hangUpReason().view()), "user");
    // An ended call can't be withdrawn any more, so the state stays Terminated and the single
    // notice counted below belongs to the hang-up.
    EXPECT_FALSE(call->cancelAsMissed());
    pump.run_until_idle();
    EXPECT_EQ(notices.states, 1);
}

} // namespace
