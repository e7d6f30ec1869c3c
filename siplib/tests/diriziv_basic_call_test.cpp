// The signalling-neutral call over a real RTP session: a test call records what the signalling half is
// asked, the session's state is driven directly, and the notifications run from a real loop.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Diriziv_BasicCall.h"
#include "krel_message_pump.h"
#include "rtp_session_test_support.h"
#include "sip_log_capture.h"

namespace {

using Diriziv::Private::BasicCall;
using State = BasicCall::State;
using Reason = BasicCall::TerminationReason;
using RtpState = Rtp::Session::State;
using Rtp::test::inside;

std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::sdp::session_description description(const char* sessionName) {
    krel::sdp::session_description d;
    d.session_name = krel::string(sessionName);
    return d;
}

class TestCall final : public BasicCall {
public:
    explicit TestCall(Rtp::Direction direction)
        : BasicCall(Rtp::test::makeSession(Rtp::test::plainSettings(), direction),
                    krel::string("TestCall[1]")) {}

    using BasicCall::rtpStateChanged;
    using BasicCall::setError;
    using BasicCall::setRtpSession;
    using BasicCall::setState;
    using BasicCall::startOurOffer;
    using BasicCall::takeTheirAnswer;
    using BasicCall::takeTheirEarlyAnswer;
    using BasicCall::takeTheirOffer;
    using BasicCall::terminate;

    // What the signalling half was asked, in order.
    std::vector<std::string> calls;
    std::vector<Reason> terminations;
    bool acceptOffer = true;
    krel::error_stack signallingErrors;
    int addressQueries = 0;
    // When set, the channel query answers these addresses (later, from the loop).
    std::optional<Rtp::HintAddresses::SignallingChannel> channel;

private:
    struct Query {
        krel::message::source source;
    };

    krel::handle2
    doSignallingChannelAddresses(Diriziv::Private::SignallingChannelCompletion completion) override {
        ++addressQueries;
        if (!channel)
            return BasicCall::doSignallingChannelAddresses(std::move(completion));
        auto query = krel::make_shared<Query>();
        query->source.post(krel::make_message([completion, addresses = *channel] { completion(addresses); }));
        return krel::handle2(query);
    }
    void signallingStateName(krel::string& out) const override {
        out.append(krel::string_ref("TestSignalling"));
    }
    void collectSignallingErrors(krel::error_stack& out) const override {
        for (const auto& e : signallingErrors)
            out.push(e.error, e.where, e.note.view());
    }
    bool signallingMakeOffer(const krel::sdp::session_description& offer) override {
        calls.push_back("offer " + text(offer.session_name.view()));
        return acceptOffer;
    }
    void signallingEarlyAnswer(std::unique_ptr<krel::sdp::session_description> answer) override {
        calls.push_back(answer ? "early answer" : "early answer (none)");
    }
    void signallingAnswer(std::unique_ptr<krel::sdp::session_description> answer) override {
        calls.push_back(answer ? "answer" : "answer (none)");
    }
    void signallingTerminate(Reason reason) override {
        calls.push_back("terminate");
        terminations.push_back(reason);
    }
};

class DirizivBasicCall : public ::testing::Test {
public:
    std::unique_ptr<TestCall> outgoing() { return std::make_unique<TestCall>(Rtp::Direction::Outgoing); }
    std::unique_ptr<TestCall> incoming() { return std::make_unique<TestCall>(Rtp::Direction::Incoming); }

    // An outgoing call whose offer went to the signalling.
    std::unique_ptr<TestCall> offered() {
        auto call = outgoing();
        call->startOurOffer();
        call->rtpSession()->ourDescription().session_name = krel::string("ours");
        inside(*call->rtpSession()).setState(RtpState::OurOfferChanged);
        pump.run_until_idle();
        return call;
    }

protected:
    krel::message_pump pump;
};

// ---- names

TEST_F(DirizivBasicCall, NamesStatesAndReasonsAndFlagsTheFinalStates) {
    const struct {
        std::int32_t value;
        const char* state;
        bool final;
        const char* reason;
    } rows[] = {
        {0, "IncomingActive", false, "Terminated."},
        {1, "IncomingActiveStartingEarlySession", false, "Unauthorized."},
        {2, "IncomingActiveWithEarlySession", false, "Called party busy."},
        {3, "IncomingRejected", true, "Redirected to alternative service."},
        {4, "IncomingMissed", true, "Incoming call rejected."},
        {5, "IncomingIgnored", true, "Incoming call missed."},
        {6, "IncomingForwarded", true, "Incoming call ignored."},
        {7, "IncomingReplacedAnotherCall", true, "Incoming call forwarded."},
        {8, "Trying", false, "Incoming call replaced another call."},
        {9, "Ringing", false, "Replaced by another call."},
        {10, "Established", false, "Signaling error."},
        {11, "Terminated", true, "Logic error."},
        {12, "Unauthorized", true, "RTP error."},
        {13, "CalledPartyBusy", true, "Bad RTP state."},
        {14, "RedirectedToAlternativeService", true, "RTP start failed."},
        {15, "Error", true, "RTP update failed."},
        {16, "!!!", false, "!!!"},
        {-1, "!!!", false, "!!!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(BasicCall::stateName(static_cast<State>(row.value)), row.state);
        EXPECT_EQ(BasicCall::isFinal(static_cast<State>(row.value)), row.final);
        EXPECT_STREQ(BasicCall::terminationReasonText(static_cast<Reason>(row.value)), row.reason);
    }
}

// ---- termination

// Every reason: the state it leaves, the error entry it makes, and the same clean-up each time.
TEST_F(DirizivBasicCall, TerminationReasonsGiveTheirStateAndErrorStack) {
    const krel::error_value generic2 = krel::generic_error::make(2);
    const krel::error_value generic3 = krel::generic_error::make(3);
    const struct {
        std::int32_t reason;
        State state;
        bool hasError;
        krel::error_value error;
        const char* note;
    } rows[] = {
        {0, State::Terminated, false, {}, ""},
        {1, State::Unauthorized, false, {}, ""},
        {2, State::CalledPartyBusy, false, {}, ""},
        {3, State::RedirectedToAlternativeService, false, {}, ""},
        {4, State::IncomingRejected, false, {}, ""},
        {5, State::IncomingMissed, false, {}, ""},
        {6, State::IncomingIgnored, false, {}, ""},
        {7, State::IncomingForwarded, false, {}, ""},
        {8, State::IncomingReplacedAnotherCall, false, {}, ""},
        {9, State::Error, true, generic3, "Replaced by another call."},
        {10, State::Error, true, generic3, "Signaling error."},
        {11, State::Error, true, generic2, ""},
        {12, State::Error, true, generic3, "RTP error."},
        {13, State::Error, true, generic3, "Bad RTP state."},
        {14, State::Error, true, generic3, "RTP start failed."},
        {15, State::Error, true, generic3, "RTP update failed."},
        {77, State::Error, true, generic3, "!!!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        auto call = outgoing();
        call->terminate(static_cast<Reason>(row.reason));
        EXPECT_EQ(call->state(), row.state);
        ASSERT_EQ(call->errors().size(), row.hasError ? 1 : 0);
        if (row.hasError) {
            EXPECT_EQ(call->errors()[0].error, row.error);
            EXPECT_EQ(text(call->errors()[0].note.view()), row.note);
        }
        ASSERT_EQ(call->terminations.size(), 1u);
        EXPECT_EQ(static_cast<std::int32_t>(call->terminations[0]), row.reason);
        EXPECT_EQ(call->rtpSession(), nullptr);
        EXPECT_EQ(call->holdState(), 1u); // ours held, theirs active, once there is no session
    }
}

// The signalling's and the session's own entries stand in for the generic one when there are any.
TEST_F(DirizivBasicCall, SignallingAndRtpErrorsKeepTheirOwnEntries) {
    const krel::error_value rtpNoNetwork = Rtp::Session::Error::make(Rtp::Session::Error::NoNetwork);
    {
        auto call = outgoing();
        call->signallingErrors.push(krel::generic_error::make(5), KREL_LOCATION, "488 from peer");
        call->terminate(Reason::SignalingError);
        ASSERT_EQ(call->errors().size(), 1);
        EXPECT_EQ(call->errors()[0].error, krel::generic_error::make(5));
        EXPECT_EQ(text(call->errors()[0].note.view()), "488 from peer");
    }
    {
        auto call = outgoing();
        call->rtpSession()->errors().push(rtpNoNetwork, KREL_LOCATION, "no interface");
        call->terminate(Reason::RtpError);
        ASSERT_EQ(call->errors().size(), 1);
        EXPECT_EQ(call->errors()[0].error, rtpNoNetwork);
    }
    // A session that fails on its own ends the call the same way, from its notification.
    {
        auto call = offered();
        call->rtpSession()->errors().push(rtpNoNetwork, KREL_LOCATION, "no interface");
        inside(*call->rtpSession()).setState(RtpState::Error);
        EXPECT_EQ(call->state(), State::Trying) << "only later, from the loop";
        pump.run_until_idle();
        EXPECT_EQ(call->state(), State::Error);
        ASSERT_EQ(call->errors().size(), 1);
        EXPECT_EQ(call->errors()[0].error, rtpNoNetwork);
        EXPECT_EQ(call->terminations, std::vector<Reason>{Reason::RtpError});
    }
}

// A second termination runs again: the state follows a non-error reason, but an error reason keeps
// the first error; nothing is raised and no session is left.
TEST_F(DirizivBasicCall, FirstErrorIsKeptAndLaterTerminationsStillRun) {
    auto call = outgoing();
    call->terminate(Reason::LogicError);
    call->terminate(Reason::RtpStartFailed);
    call->setError(krel::generic_error::make(4), KREL_LOCATION, "late");
    ASSERT_EQ(call->errors().size(), 1);
    EXPECT_EQ(call->errors()[0].error, krel::generic_error::make(2));
    EXPECT_EQ(call->state(), State::Error);
    call->terminate(Reason::Terminated);
    EXPECT_EQ(call->state(), State::Terminated);
    EXPECT_EQ(call->terminations,
              (std::vector<Reason>{Reason::LogicError, Reason::RtpStartFailed, Reason::Terminated}));
    // Drivers on a call without session end it again as a logic error instead of touching a session.
    call->takeTheirAnswer(description("theirs"));
    EXPECT_EQ(call->terminations.back(), Reason::LogicError);
}

// ---- the combined state machine

// Each row: how the call is brought to its starting point, what happens, and where it ends.
TEST_F(DirizivBasicCall, CombinedStateTable) {
    using Setup = std::function<std::unique_ptr<TestCall>(DirizivBasicCall&)>;
    using Step = std::function<void(TestCall&, krel::message_pump&)>;
    const auto rtp = [](RtpState s) {
        return Step([s](TestCall& c, krel::message_pump& p) {
            inside(*c.rtpSession()).setState(s);
            p.run_until_idle();
        });
    };
    const Setup outgoingCall = [](DirizivBasicCall& f) { return f.outgoing(); };
    const Setup offeredCall = [](DirizivBasicCall& f) { return f.offered(); };
    const Setup incomingCall = [](DirizivBasicCall& f) { return f.incoming(); };
    const Setup earlySession = [](DirizivBasicCall& f) {
        auto c = f.incoming();
        c->setState(State::IncomingActiveWithEarlySession);
        inside(*c->rtpSession()).setState(RtpState::PreparingOurAnswer);
        // As the SIP call does once it has started the early answer: the call listens from now on.
        c->rtpStateChanged();
        return c;
    };
    const Setup established = [](DirizivBasicCall& f) {
        auto c = f.offered();
        c->takeTheirAnswer(description("theirs"));
        return c;
    };
    const struct {
        const char* name;
        Setup setup;
        Step step;
        State expected;
        std::vector<std::string> calls; // of the signalling, after the setup's
        std::int32_t errorCode;         // -1: no error entry
    } rows[] = {
        {"outgoing starts in Trying",
         outgoingCall,
         [](TestCall&, krel::message_pump&) {},
         State::Trying,
         {},
         -1},
        {"incoming starts in IncomingActive",
         incomingCall,
         [](TestCall&, krel::message_pump&) {},
         State::IncomingActive,
         {},
         -1},
        {"NotInitialized while Trying changes nothing",
         outgoingCall,
         [](TestCall& c, krel::message_pump&) { c.rtpStateChanged(); },
         State::Trying,
         {},
         -1},
        {"NotInitialized once established is a logic error",
         established,
         rtp(RtpState::NotInitialized),
         State::Error,
         {"terminate"},
         2},
        {"our offer goes to the signalling",
         outgoingCall,
         [](TestCall& c, krel::message_pump& p) {
             c.startOurOffer();
             c.rtpSession()->ourDescription().session_name = krel::string("first");
             inside(*c.rtpSession()).setState(RtpState::OurOfferChanged);
             p.run_until_idle();
         },
         State::Trying,
         {"offer first"},
         -1},
        {"an early answer rings",
         offeredCall,
         [](TestCall& c, krel::message_pump&) {
             const auto theirs = description("theirs");
             c.takeTheirEarlyAnswer(&theirs, false);
         },
         State::Ringing,
         {},
         -1},
        {"a provisional response without SDP rings",
         offeredCall,
         [](TestCall& c, krel::message_pump&) { c.takeTheirEarlyAnswer(nullptr, false); },
         State::Ringing,
         {},
         -1},
        {"their answer establishes",
         offeredCall,
         [](TestCall& c, krel::message_pump&) { c.takeTheirAnswer(description("theirs")); },
         State::Established,
         {},
         -1},
        {"an answer after a completing early answer establishes",
         offeredCall,
         [](TestCall& c, krel::message_pump&) {
             c.takeTheirEarlyAnswer(nullptr, true);
             inside(*c.rtpSession()).setState(RtpState::NotInTransaction);
             c.takeTheirAnswer(description("theirs"));
         },
         State::Established,
         {},
         -1},
        {"a session failing on their answer is an RTP start failure",
         offeredCall,
         [](TestCall& c, krel::message_pump& p) {
             inside(*c.rtpSession()).setState(RtpState::Error);
             c.takeTheirAnswer(description("theirs"));
             p.run_until_idle();
         },
         State::Error,
         {"terminate"},
         3},
        {"a session failing on their early answer is an RTP start failure",
         offeredCall,
         [](TestCall& c, krel::message_pump&) {
             inside(*c.rtpSession()).setState(RtpState::Error);
             const auto theirs = description("theirs");
             c.takeTheirEarlyAnswer(&theirs, false);
         },
         State::Error,
         {"terminate"},
         3},
        {"their answer while established is a logic error",
         established,
         [](TestCall& c, krel::message_pump&) { c.takeTheirAnswer(description("again")); },
         State::Error,
         {"terminate"},
         2},
        {"accepting: our answer establishes",
         incomingCall,
         [](TestCall& c, krel::message_pump& p) {
             c.setState(State::Trying);
             c.takeTheirOffer(description("theirs"));
             inside(*c.rtpSession()).setState(RtpState::OurAnswerReady);
             p.run_until_idle();
         },
         State::Established,
         {"answer (none)"},
         -1},
        {"our answer in an early session goes provisionally",
         earlySession,
         rtp(RtpState::OurAnswerReady),
         State::IncomingActiveWithEarlySession,
         {"early answer (none)"},
         -1},
        {"accepting an early session takes their offer",
         earlySession,
         [](TestCall& c, krel::message_pump&) { c.takeTheirOffer(description("theirs")); },
         State::Trying,
         {},
         -1},
        {"their offer in an early session not preparing an answer is a bad RTP state",
         earlySession,
         [](TestCall& c, krel::message_pump&) {
             inside(*c.rtpSession()).setState(RtpState::NotInTransaction);
             c.takeTheirOffer(description("theirs"));
         },
         State::Error,
         {"terminate"},
         3},
        {"their offer while ringing is a logic error",
         offeredCall,
         [](TestCall& c, krel::message_pump&) {
             c.takeTheirEarlyAnswer(nullptr, false);
             c.takeTheirOffer(description("theirs"));
         },
         State::Error,
         {"terminate"},
         2},
        {"their offer while Trying with a busy session is a logic error",
         offeredCall,
         [](TestCall& c, krel::message_pump&) { c.takeTheirOffer(description("theirs")); },
         State::Error,
         {"terminate"},
         2},
        {"our offer from an incoming call is a logic error",
         incomingCall,
         [](TestCall& c, krel::message_pump&) { c.startOurOffer(); },
         State::Error,
         {"terminate"},
         2},
        {"our offer twice is a bad RTP state",
         offeredCall,
         [](TestCall& c, krel::message_pump&) { c.startOurOffer(); },
         State::Error,
         {"terminate"},
         3},
        {"a session error ends even an early session",
         earlySession,
         rtp(RtpState::Error),
         State::Error,
         {"terminate"},
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto call = row.setup(*this);
        const std::size_t before = call->calls.size();
        row.step(*call, pump);
        pump.run_until_idle();
        EXPECT_EQ(call->state(), row.expected) << BasicCall::stateName(call->state());
        EXPECT_EQ(std::vector<std::string>(call->calls.begin() + static_cast<std::ptrdiff_t>(before),
                                           call->calls.end()),
                  row.calls);
        if (row.errorCode < 0) {
            EXPECT_TRUE(call->errors().empty());
        } else {
            ASSERT_EQ(call->errors().size(), 1);
            EXPECT_EQ(call->errors()[0].error, krel::generic_error::make(row.errorCode));
        }
    }
}

// An offer the signalling refuses goes back to the session, and the call keeps a fresh copy.
TEST_F(DirizivBasicCall, RefusedOfferIsKeptAsOurOffer) {
    auto call = outgoing();
    call->acceptOffer = false;
    call->startOurOffer();
    call->rtpSession()->ourDescription().session_name = krel::string("refused");
    inside(*call->rtpSession()).setState(RtpState::OurOfferChanged);
    pump.run_until_idle();
    EXPECT_EQ(call->calls, std::vector<std::string>{"offer refused"});
    ASSERT_NE(call->ourOffer(), nullptr);
    EXPECT_EQ(text(call->ourOffer()->session_name.view()), "refused");
    EXPECT_EQ(call->state(), State::Trying);
}

// ---- notifications

TEST_F(DirizivBasicCall, StateMessageIsDeliveredAtMostOnceAndOnlyLater) {
    auto call = outgoing();
    int delivered = 0;
    State seen = State::Trying;
    call->notifyStateChanged(krel::make_message([&] {
        ++delivered;
        seen = call->state();
    }));
    call->setState(State::Ringing);
    EXPECT_EQ(delivered, 0) << "never as a direct call";
    call->setState(State::Established);
    pump.run_until_idle();
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(seen, State::Established) << "the SDK reads the state when its message runs";

    // Without a message nothing is queued, and a message installed later is not posted for it.
    call->setState(State::Ringing);
    call->notifyStateChanged(krel::make_message([&] { ++delivered; }));
    pump.run_until_idle();
    EXPECT_EQ(delivered, 1);
    // The same state again posts nothing.
    call->setState(State::Ringing);
    pump.run_until_idle();
    EXPECT_EQ(delivered, 1);

    // A message replaced before it ran is withdrawn.
    call->setState(State::Established);
    call->notifyStateChanged(krel::make_message([&] { delivered += 100; }));
    pump.run_until_idle();
    EXPECT_EQ(delivered, 1);

    // Destroying the call withdraws what it posted.
    call->setState(State::Ringing);
    call.reset();
    pump.run_until_idle();
    EXPECT_EQ(delivered, 1);
}

TEST_F(DirizivBasicCall, HoldMessageRelaysTheSessionOnce) {
    auto call = outgoing();
    int delivered = 0;
    call->notifyHoldChanged(krel::make_message([&] { ++delivered; }));
    inside(*call->rtpSession()).postHoldStateChanged();
    inside(*call->rtpSession()).postHoldStateChanged();
    EXPECT_EQ(delivered, 0);
    pump.run_until_idle();
    EXPECT_EQ(delivered, 1);
    inside(*call->rtpSession()).postHoldStateChanged();
    pump.run_until_idle();
    EXPECT_EQ(delivered, 1) << "until the SDK installs a new message";
}

// ---- session replacement

TEST_F(DirizivBasicCall, ReplacedSessionTakesOverTheStateMachine) {
    auto call = offered();
    call->takeTheirAnswer(description("theirs"));
    ASSERT_EQ(call->state(), State::Established);
    int holds = 0;
    call->notifyHoldChanged(krel::make_message([&] { ++holds; }));
    // A change of the old session still queued must not reach the call once the session is gone.
    inside(*call->rtpSession()).setState(RtpState::Error);

    call->setIncomingAudioEnergyUpdatePeriod(0.75);
    call->setOutgoingAudioEnergyUpdatePeriod(1.5);

    auto fresh = Rtp::test::makeSession(Rtp::test::plainSettings());
    Rtp::Session* raw = fresh.get();
    call->setRtpSession(std::move(fresh), true);
    EXPECT_EQ(call->state(), State::Trying);
    EXPECT_EQ(call->rtpSession(), raw);
    // The new session reports energy at the periods asked of the call.
    EXPECT_EQ(inside(*raw).audioStream().incomingEnergyPeriod(), 0.75);
    EXPECT_EQ(inside(*raw).audioStream().outgoingEnergyPeriod(), 1.5);
    pump.run_until_idle();
    EXPECT_EQ(call->state(), State::Trying) << "the old session's error was withdrawn with it";
    EXPECT_EQ(holds, 1) << "the hold message is handed back, so the SDK listens on the new session";

    // The new session drives the call: its offer reaches the signalling.
    raw->ourDescription().session_name = krel::string("second");
    inside(*raw).setState(RtpState::OurOfferChanged);
    pump.run_until_idle();
    EXPECT_EQ(call->calls.back(), "offer second");

    // Without the negotiating flag the call waits as an incoming one.
    call->setRtpSession(Rtp::test::makeSession(Rtp::test::plainSettings(), Rtp::Direction::Incoming), false);
    EXPECT_EQ(call->state(), State::IncomingActive);
}

// ---- per-call settings and network changes

TEST_F(DirizivBasicCall, SettingsWithoutSessionUseTheirDefaults) {
    auto call = outgoing();
    EXPECT_EQ(call->incomingAudioEnergyUpdatePeriod(), 0.25);
    call->setOutgoingAudioEnergyUpdatePeriod(0.5);
    EXPECT_EQ(call->outgoingAudioEnergyUpdatePeriod(), 0.5);
    EXPECT_EQ(call->incomingAudioEnergyUpdatePeriod(), 0.25);
    // The session takes the period at once; the incoming one stays as it was.
    EXPECT_EQ(inside(*call->rtpSession()).audioStream().outgoingEnergyPeriod(), 0.5);
    EXPECT_EQ(inside(*call->rtpSession()).audioStream().incomingEnergyPeriod(), 0.25);
    // No audio has been measured: no hub session yet.
    EXPECT_EQ(call->incomingAudioEnergy(), 0);
    EXPECT_EQ(call->outgoingAudioEnergy(), 0);
    EXPECT_EQ(call->holdState(), 0u);
    EXPECT_FALSE(call->isMediaEncrypted(true)) << "every key exchange disabled";
    call->terminate(Reason::Terminated);
    EXPECT_EQ(call->holdState(), 1u);
    EXPECT_TRUE(call->isMediaEncrypted(true));
    call->setDesiredMedia(Rtp::Session::DesiredAudio | Rtp::Session::DesiredIncomingVideo);
    EXPECT_EQ(call->desiredMedia(), 3u);
    call->hold(); // no session: nothing to do, nothing raised
    const struct {
        double seconds;
        std::int32_t granularity;
    } rows[] = {{0.25, 125}, {0.0, 0}, {1.0, 500}, {0.0001, 0}, {0.02, 10}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(BasicCall::audioEnergyReportGranularity(row.seconds), row.granularity);
    }
}

// A burst of changes makes one query and one decision; the veto sees the session's hints.
TEST_F(DirizivBasicCall, NetworkChangeAsksTheVetoOnceForABurst) {
    auto call = outgoing();
    int vetoCalls = 0;
    call->setNetworkChangeVeto(Diriziv::Private::NetworkChangeVeto([&](const Rtp::HintAddresses&) {
        ++vetoCalls;
        return false;
    }));
    call->networkParametersChanged();
    call->networkParametersChanged();
    EXPECT_EQ(vetoCalls, 0);
    pump.run_until_idle();
    EXPECT_EQ(call->addressQueries, 1);
    EXPECT_EQ(vetoCalls, 1);
    // After termination the RTP layer is gone: the veto is not asked.
    call->terminate(Reason::Terminated);
    call->networkParametersChanged();
    pump.run_until_idle();
    EXPECT_EQ(vetoCalls, 1);
}

// The SDK sets its veto again each time it re-arms its notices: the last one set is the one asked.
TEST_F(DirizivBasicCall, ALaterNetworkChangeVetoReplacesTheEarlierOne) {
    auto call = outgoing();
    int firstCalls = 0;
    int secondCalls = 0;
    call->setNetworkChangeVeto(Diriziv::Private::NetworkChangeVeto([&](const Rtp::HintAddresses&) {
        ++firstCalls;
        return true;
    }));
    call->setNetworkChangeVeto(Diriziv::Private::NetworkChangeVeto([&](const Rtp::HintAddresses&) {
        ++secondCalls;
        return false;
    }));
    call->networkParametersChanged();
    pump.run_until_idle();
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(secondCalls, 1);
}

// The channel's addresses reach the session after a query, and a replacing session starts with them.
TEST_F(DirizivBasicCall, ChannelAddressesReachTheSessionAndItsReplacement) {
    auto call = outgoing();
    Rtp::HintAddresses::SignallingChannel addresses;
    addresses.Local = Rtp::test::address("192.0.2.7", 5060);
    addresses.Remote = Rtp::test::address("198.51.100.1", 5060);
    call->channel = addresses;
    std::optional<Rtp::HintAddresses> vetoSaw;
    call->setNetworkChangeVeto(Diriziv::Private::NetworkChangeVeto([&](const Rtp::HintAddresses& hints) {
        vetoSaw = hints;
        return true;
    }));
    call->networkParametersChanged();
    pump.run_until_idle();
    ASSERT_TRUE(vetoSaw);
    EXPECT_EQ(vetoSaw->SignallingChannel_, addresses);
    EXPECT_EQ(call->rtpSession()->interfaceHints().SignallingChannel_.Local, addresses.Local);
    EXPECT_EQ(call->rtpSession()->interfaceHints().SignallingChannel_.Remote, addresses.Remote);

    call->setRtpSession(Rtp::test::makeSession(Rtp::test::plainSettings()), true);
    EXPECT_EQ(call->rtpSession()->interfaceHints().SignallingChannel_.Local, addresses.Local);
    EXPECT_EQ(call->rtpSession()->interfaceHints().SignallingChannel_.Remote, addresses.Remote);

    // A query still running when the call ends never completes into it.
    call->networkParametersChanged();
    call->terminate(Reason::Terminated);
    vetoSaw.reset();
    pump.run_until_idle();
    EXPECT_FALSE(vetoSaw);
}

// ---- logging

TEST_F(DirizivBasicCall, LogStatementsCarryTheThreeStateFields) {
    Sip::test::kept_entries kept;
    auto call = outgoing();
    call->setState(State::Ringing);
    call->terminate(Reason::CalledPartyBusy);
    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<std::string> seen;
    for (const auto& e : kept.got) {
        const std::string message = text(e->message.view());
        // The signalling channel's own completion bookkeeping logs without the call's fields.
        if (message.rfind("Diriziv::Private::BasicCall::", 0) != 0 ||
            message.find("SignallingChannel") != std::string::npos)
            continue;
        seen.push_back(message);
        EXPECT_EQ(text(e->correlation.view()), "TestCall[1]");
        for (const char* key : {"State", "Rtp State", "Call State"})
            EXPECT_NE(e->find(krel::string_ref(key)), nullptr) << message << " lacks " << key;
        if (message == "Diriziv::Private::BasicCall::setState" &&
            text(e->find("Next State")->view()) == "Ringing") {
            EXPECT_EQ(text(e->find("State")->view()), "Trying");
            EXPECT_EQ(text(e->find("Rtp State")->view()), "NotInitialized");
            EXPECT_EQ(text(e->find("Call State")->view()), "TestSignalling");
        }

        if (message == "Diriziv::Private::BasicCall::terminate") {
            EXPECT_EQ(text(e->find("Terminated Reason")->view()), "Called party busy.");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Diriziv::Private::BasicCall::setState",
                                              "Diriziv::Private::BasicCall::terminate",
                                              "Diriziv::Private::BasicCall::setState"}));
}

} // namespace
