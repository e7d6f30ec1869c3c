// The session's negotiation states: every entry point from every state as a table, the first error
// kept, repeated offers, provisional answers, network changes during our offer, the desired media
// waiting for the exchange to end, and the offers it completes (read back by the SDP parser, as the
// peer reads them), with their payload numbers and session versions.
//
// The networks are built on sockets in memory whose gathering never ends, so that the preparing
// states stay until a test leaves them the way the network check would, by completing the offer or
// the answer directly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtp_HintAddresses.h"
#include "krel_net_nat64_detector.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "rtp_network_test_support.h"
#include "rtp_session_test_support.h"

namespace Rtp {
namespace {

using State = Session::State;
using test::negotiationOf;
using test::text;

// A failed parse is reported with the SDP text but does not stop the test: EXPECT is used because
// the fatal ASSERT macros need a function returning void. The caller then goes on with whatever
// the parser left in the description.
krel::sdp::session_description parsed(const char* sdp) {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, krel::string_ref(sdp))) << sdp;
    return d;
}

// The offer that brings a session into its answering states. Tests that need a repeated offer send
// this text again.
const char* const offerA = "v=0\r\n"
                           "o=- 1 1 IN IP4 198.51.100.7\r\n"
                           "s=-\r\n"
                           "c=IN IP4 198.51.100.7\r\n"
                           "t=0 0\r\n"
                           "m=audio 30000 RTP/AVP 0\r\n"
                           "a=rtpmap:0 PCMU/8000\r\n";
const char* const offerB = "v=0\r\n"
                           "o=- 1 2 IN IP4 198.51.100.8\r\n"
                           "s=-\r\n"
                           "c=IN IP4 198.51.100.8\r\n"
                           "t=0 0\r\n"
                           "m=audio 30002 RTP/AVP 0\r\n"
                           "a=rtpmap:0 PCMU/8000\r\n";
const char* const answerA = "v=0\r\n"
                            "o=- 1 1 IN IP4 198.51.100.9\r\n"
                            "s=-\r\n"
                            "c=IN IP4 198.51.100.9\r\n"
                            "t=0 0\r\n"
                            "m=audio 30004 RTP/AVP 0\r\n"
                            "a=rtpmap:0 PCMU/8000\r\n";

// A session with the state-changed notification counted; the handler installs the next one, as an
// owner does.
struct Harness {
    // Members are destroyed in reverse order, so the session goes before the socket factory it
    // holds a pointer to, and before the pump.
    krel::message_pump pump;
    test::MemorySocketFactory sockets{1};
    std::unique_ptr<Session> session;
    int stateNotifications = 0;

    // The environment must be in place before the first offer or answer, because preparing one
    // starts the networks. The notification is installed last, so nothing done during construction
    // is counted.
    explicit Harness(Settings settings = test::plainSettings())
        : session(test::makeSession(std::move(settings))) {
        Session::NetworkEnvironment env;
        // With gathering held open no network finishes by itself, and a preparing state lasts
        // until the test calls finishOurOffer or finishOurAnswer.
        sockets.holdGathering = true;
        env.Sockets = &sockets;
        session->setNetworkEnvironment(std::move(env));
        listen();
    }
    // An installed message serves one notification, so the handler counts it and installs itself
    // again. The count moves when the pump runs the message, not at the state change, so tests
    // drain the pump before reading it. The lambda keeps this, so a harness must stay where it was
    // built.
    void listen() {
        session->notifyStateChanged(krel::make_message([this] {
            ++stateNotifications;
            listen();
        }));
    }

    // Drives a fresh session into `state` the way the owner and the network check would.
    void reach(State state) {
        // Expects a session still in NotInitialized, since the steps of each case start from
        // there. The states that wait for a network are left by calling the negotiation directly.
        Session& s = *session;
        switch (state) {
        case State::NotInitialized:
            break;
        case State::PreparingOurOffer:
            s.prepareOurOffer();
            break;
        case State::PreparingOurAnswer:
            s.processTheirOffer(parsed(offerA));
            break;
        case State::OurOfferChanged:
            s.prepareOurOffer();
            negotiationOf(s).finishOurOffer();
            break;
        case State::OurAnswerReady:
            s.processTheirOffer(parsed(offerA));
            negotiationOf(s).finishOurAnswer();
            break;
        case State::NotInTransaction:
            // Idle is reached through an offer that failed, so no answer has been applied and the
            // session has no remote description from this route.
            s.prepareOurOffer();
            negotiationOf(s).finishOurOffer();
            s.ourOfferFailed(s.ourDescription());
            break;
        case State::Error:
            // Error is entered through the missing network, which is why the table's rows starting
            // from Error expect the NoNetwork record, even for events that would record something
            // else.
            negotiationOf(s).noNetworkTimeout();
            break;
        }
        // A failure here leaves this function but not the test that called it, so a caller that
        // must not go on has to ask HasFatalFailure itself.
        ASSERT_EQ(s.state(), state);
        // Delivers the notifications of the setup steps now, so that a count read after this call
        // covers what the test itself does.
        pump.run_until_idle();
    }
};

// What can happen to a session, as values, so that the table can pair an event with a state. The
// fire function turns each one into calls.
enum class Event {
    PrepareOurOffer,
    ForceOurOffer,
    TheirOffer,       // a different offer from the one that reached the state
    TheirAnswer,      // final
    TheirEarlyAnswer, // provisional: neither concluded nor finished
    OurOfferFailed,
    TakeConcludedAnswer,
    TakeEarlyAnswer,
    NetworkChanged,
    NoNetworkTimeout,
};

// Names for the trace of a failing row. The two kinds of answer and the two ways of taking ours
// share a method, so the text in brackets tells them apart.
const char* eventName(Event e) {
    switch (e) {
    case Event::PrepareOurOffer:
        return "prepareOurOffer";
    case Event::ForceOurOffer:
        return "forceOurOffer";
    case Event::TheirOffer:
        return "processTheirOffer";
    case Event::TheirAnswer:
        return "processTheirAnswer";
    case Event::TheirEarlyAnswer:
        return "processTheirAnswer (early)";
    case Event::OurOfferFailed:
        return "ourOfferFailed";
    case Event::TakeConcludedAnswer:
        return "takeOurAnswer (concluded)";
    case Event::TakeEarlyAnswer:
        return "takeOurAnswer (early)";
    case Event::NetworkChanged:
        return "networkParametersChanged";
    case Event::NoNetworkTimeout:
        return "noNetworkTimeout";
    }
    // Reached by a value outside the enumerators; it gives the function a result on that path too.
    return "?";
}

// Answers and failures are handed the session's own current description as the offer they refer
// to, so they count as replies to the latest offer and not to an outdated one.
void fire(Session& s, Event e) {
    switch (e) {
    case Event::PrepareOurOffer:
        s.prepareOurOffer();
        break;
    case Event::ForceOurOffer:
        s.forceOurOffer();
        break;
    case Event::TheirOffer:
        // The answering states were reached with offerB's counterpart, offerA, so this is a
        // changed offer and restarts the answer instead of being ignored as a repeat.
        s.processTheirOffer(parsed(offerB));
        break;
    case Event::TheirAnswer:
        s.processTheirAnswer(s.ourDescription(), parsed(answerA));
        break;
    case Event::TheirEarlyAnswer:
        // The first flag says whether the early session is concluded, the second whether the
        // answer is final. Leaving both out, as in the case above, means a final answer.
        s.processTheirAnswer(s.ourDescription(), parsed(answerA), false, false);
        break;
    case Event::OurOfferFailed:
        s.ourOfferFailed(s.ourDescription());
        break;
    case Event::TakeConcludedAnswer:
        // Concluding has to come first: taking the answer while the early session is open lends it
        // and leaves the state as it was.
        s.concludeEarlySession(true);
        (void)s.takeOurAnswer();
        break;
    case Event::TakeEarlyAnswer:
        (void)s.takeOurAnswer();
        break;
    case Event::NetworkChanged:
        s.networkParametersChanged();
        break;
    case Event::NoNetworkTimeout:
        negotiationOf(s).noNetworkTimeout();
        break;
    }
}

// What an error record must say: none, the generic "Unexpected state." or the RTP NoNetwork code.
enum class Recorded { Nothing, Unexpected, NoNetwork };

// A row is played on its own session: reach the starting state, fire the event, drain the pump,
// then compare state, notifications and error record. For example, OurAnswerReady with
// NetworkChanged first takes offerA and finishes the answer; the change then sends the session
// back to PreparingOurAnswer, with a notification and no error.
TEST(RtpSessionNegotiation, TransitionTable) {
    // The error column is what the session holds after the event, not what the event adds. Rows
    // from Error therefore list the record that the setup left there.
    const struct {
        State from;
        Event event;
        State to;
        Recorded error;
    } cases[] = {
        {State::NotInitialized, Event::PrepareOurOffer, State::PreparingOurOffer, Recorded::Nothing},
        {State::NotInitialized, Event::ForceOurOffer, State::PreparingOurOffer, Recorded::Nothing},
        {State::NotInitialized, Event::TheirOffer, State::PreparingOurAnswer, Recorded::Nothing},
        {State::NotInitialized, Event::TheirAnswer, State::Error, Recorded::Unexpected},
        {State::NotInitialized, Event::OurOfferFailed, State::NotInTransaction, Recorded::Nothing},
        {State::NotInitialized, Event::NetworkChanged, State::NotInitialized, Recorded::Nothing},
        {State::NotInitialized, Event::NoNetworkTimeout, State::Error, Recorded::NoNetwork},

        {State::PreparingOurOffer, Event::PrepareOurOffer, State::PreparingOurOffer, Recorded::Nothing},
        {State::PreparingOurOffer, Event::ForceOurOffer, State::PreparingOurOffer, Recorded::Nothing},
        {State::PreparingOurOffer, Event::TheirOffer, State::Error, Recorded::Unexpected},
        {State::PreparingOurOffer, Event::TheirAnswer, State::Error, Recorded::Unexpected},
        {State::PreparingOurOffer, Event::OurOfferFailed, State::NotInTransaction, Recorded::Nothing},
        {State::PreparingOurOffer, Event::NetworkChanged, State::PreparingOurOffer, Recorded::Nothing},
        {State::PreparingOurOffer, Event::NoNetworkTimeout, State::Error, Recorded::NoNetwork},

        {State::PreparingOurAnswer, Event::PrepareOurOffer, State::PreparingOurAnswer, Recorded::Nothing},
        {State::PreparingOurAnswer, Event::ForceOurOffer, State::PreparingOurAnswer, Recorded::Nothing},
        {State::PreparingOurAnswer, Event::TheirOffer, State::PreparingOurAnswer, Recorded::Nothing},
        {State::PreparingOurAnswer, Event::TheirAnswer, State::Error, Recorded::Unexpected},
        {State::PreparingOurAnswer, Event::NetworkChanged, State::PreparingOurAnswer, Recorded::Nothing},
        {State::PreparingOurAnswer, Event::TakeEarlyAnswer, State::PreparingOurAnswer, Recorded::Nothing},
        // The answer is not finished: concluding the early session does not end the exchange.
        {State::PreparingOurAnswer, Event::TakeConcludedAnswer, State::PreparingOurAnswer, Recorded::Nothing},

        {State::OurOfferChanged, Event::PrepareOurOffer, State::OurOfferChanged, Recorded::Nothing},
        {State::OurOfferChanged, Event::ForceOurOffer, State::OurOfferChanged, Recorded::Nothing},
        {State::OurOfferChanged, Event::TheirOffer, State::Error, Recorded::Unexpected},
        {State::OurOfferChanged, Event::TheirAnswer, State::NotInTransaction, Recorded::Nothing},
        {State::OurOfferChanged, Event::TheirEarlyAnswer, State::OurOfferChanged, Recorded::Nothing},
        {State::OurOfferChanged, Event::OurOfferFailed, State::NotInTransaction, Recorded::Nothing},
        {State::OurOfferChanged, Event::NetworkChanged, State::OurOfferChanged, Recorded::Nothing},
        {State::OurOfferChanged, Event::NoNetworkTimeout, State::Error, Recorded::NoNetwork},

        {State::OurAnswerReady, Event::PrepareOurOffer, State::OurAnswerReady, Recorded::Nothing},
        {State::OurAnswerReady, Event::ForceOurOffer, State::OurAnswerReady, Recorded::Nothing},
        {State::OurAnswerReady, Event::TheirOffer, State::PreparingOurAnswer, Recorded::Nothing},
        {State::OurAnswerReady, Event::TheirAnswer, State::Error, Recorded::Unexpected},
        {State::OurAnswerReady, Event::TakeEarlyAnswer, State::OurAnswerReady, Recorded::Nothing},
        {State::OurAnswerReady, Event::TakeConcludedAnswer, State::NotInTransaction, Recorded::Nothing},
        {State::OurAnswerReady, Event::NetworkChanged, State::PreparingOurAnswer, Recorded::Nothing},

        {State::NotInTransaction, Event::PrepareOurOffer, State::PreparingOurOffer, Recorded::Nothing},
        {State::NotInTransaction, Event::ForceOurOffer, State::PreparingOurOffer, Recorded::Nothing},
        {State::NotInTransaction, Event::TheirOffer, State::PreparingOurAnswer, Recorded::Nothing},
        {State::NotInTransaction, Event::TheirAnswer, State::Error, Recorded::Unexpected},
        {State::NotInTransaction, Event::NetworkChanged, State::PreparingOurOffer, Recorded::Nothing},
        {State::NotInTransaction, Event::NoNetworkTimeout, State::Error, Recorded::NoNetwork},

        // Error is terminal: later failures keep the first record (checked below) and nothing
        // brings the session back.
        {State::Error, Event::PrepareOurOffer, State::Error, Recorded::NoNetwork},
        {State::Error, Event::ForceOurOffer, State::Error, Recorded::NoNetwork},
        {State::Error, Event::TheirOffer, State::Error, Recorded::NoNetwork},
        {State::Error, Event::TheirAnswer, State::Error, Recorded::NoNetwork},
        {State::Error, Event::NetworkChanged, State::Error, Recorded::NoNetwork},
        {State::Error, Event::NoNetworkTimeout, State::Error, Recorded::NoNetwork},
        {State::Error, Event::OurOfferFailed, State::Error, Recorded::NoNetwork},
    };
    // The harness is made inside the loop, so no pending flag, error or notification passes from
    // one row to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Session::stateName(c.from)) + " / " + eventName(c.event));
        Harness h;
        h.reach(c.from);
        // If the starting state was not reached, the event would be judged from the wrong state.
        // The return ends the whole table, not just this row.
        if (::testing::Test::HasFatalFailure())
            return;
        // Taken after the setup's notifications were delivered, so the difference belongs to the
        // event alone.
        const int before = h.stateNotifications;
        fire(*h.session, c.event);
        h.pump.run_until_idle();
        // Compared by name so that a failure prints readable states instead of numbers.
        EXPECT_STREQ(Session::stateName(h.session->state()), Session::stateName(c.to));
        // Both sides are booleans: a notification must arrive exactly when the row changes state.
        // An event that restarts work inside a state, such as another offer during
        // PreparingOurAnswer, must stay silent.
        EXPECT_EQ(h.stateNotifications > before, c.to != c.from);

        const krel::error_stack& errors = h.session->errors();
        switch (c.error) {
        case Recorded::Nothing:
            EXPECT_TRUE(errors.empty());
            break;
        case Recorded::Unexpected:
            // The fatal check protects the indexing below, and the exact size shows that one
            // failure leaves one record.
            ASSERT_EQ(errors.size(), 1);
            EXPECT_TRUE(errors[0].error ==
                        krel::generic_error::make(krel::generic_error::precondition_violation));
            EXPECT_EQ(text(errors[0].note.view()), "Unexpected state.");
            break;
        case Recorded::NoNetwork:
            // For rows starting in Error this also shows that a later failure was not appended:
            // the setup recorded one entry and one is still there.
            ASSERT_EQ(errors.size(), 1);
            EXPECT_TRUE(errors[0].error == Session::Error::make(Session::Error::NoNetwork));
            EXPECT_TRUE(errors[0].note.empty());
            break;
        }
    }
}

// Sends the same offer, then a different one, in both answering states. The first must leave no
// trace at all; the second must replace the stored offer and start the answer over, even when the
// earlier answer was already finished.
TEST(RtpSessionNegotiation, RepeatedOfferIsIgnoredAndAnotherRestartsTheAnswer) {
    for (const State from : {State::PreparingOurAnswer, State::OurAnswerReady}) {
        SCOPED_TRACE(Session::stateName(from));
        Harness h;
        h.reach(from);
        const int before = h.stateNotifications;
        h.session->interfaceHints().RtpRemote = {};
        h.session->processTheirOffer(parsed(offerA));
        h.pump.run_until_idle();
        EXPECT_EQ(h.session->state(), from);
        EXPECT_EQ(h.stateNotifications, before);
        // Not even the remote address was taken again.
        EXPECT_FALSE(hasIpAddress(h.session->interfaceHints().RtpRemote));

        h.session->processTheirOffer(parsed(offerB));
        EXPECT_EQ(h.session->state(), State::PreparingOurAnswer);
        EXPECT_TRUE(test::inside(*h.session).theirDescription() == parsed(offerB));
        // The address from offerB's connection line, which shows that the changed offer was read
        // in full and not merely stored.
        EXPECT_TRUE(sameIpAddress(h.session->interfaceHints().RtpRemote, test::address("198.51.100.8", 0)));
    }

    // Outside an answer the same offer is a new exchange (a re-INVITE repeating the last one).
    Harness h;
    // The repeat rule holds while an answer is in progress. After the answer has been taken for
    // good, the very same text has to be answered again.
    h.reach(State::OurAnswerReady);
    h.session->concludeEarlySession(true);
    (void)h.session->takeOurAnswer();
    ASSERT_EQ(h.session->state(), State::NotInTransaction);
    h.session->processTheirOffer(parsed(offerA));
    EXPECT_EQ(h.session->state(), State::PreparingOurAnswer);
}

// A forced offer cannot start while another exchange is open, so it is kept as a flag and started
// by whatever ends the exchange. Both ways to a regular end are tried: our answer being taken and
// their final answer arriving.
TEST(RtpSessionNegotiation, ForcedOfferDuringAnExchangeWaitsForItsEnd) {
    // During our answer: once the answer is taken the forced offer starts.
    {
        Harness h;
        h.reach(State::OurAnswerReady);
        h.session->forceOurOffer();
        EXPECT_TRUE(negotiationOf(*h.session).pendingForceOffer());
        EXPECT_EQ(h.session->state(), State::OurAnswerReady);
        h.session->concludeEarlySession(true);
        (void)h.session->takeOurAnswer();
        // The pump has not run in between, so the offer starts within the call that took the
        // answer. Without the flag the same call would leave the session in NotInTransaction, as
        // the table shows.
        EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
        // Starting the offer uses up the flag, so the end of the next exchange does not start
        // another one because of it.
        EXPECT_FALSE(negotiationOf(*h.session).pendingForceOffer());
    }
    // During our offer: the answer to it ends the exchange, then the forced offer goes.
    Harness h;
    h.reach(State::OurOfferChanged);
    h.session->forceOurOffer();
    EXPECT_TRUE(negotiationOf(*h.session).pendingForceOffer());
    // With the two flags left out this answer is final. A provisional one would keep the exchange
    // open and the forced offer waiting.
    h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA));
    EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
    EXPECT_FALSE(negotiationOf(*h.session).pendingForceOffer());
}

// Walks one offer through three answers: early, concluding but not final, and final. Concluding
// the early session and ending the exchange are separate steps, and the state moves on the last of
// the three.
TEST(RtpSessionNegotiation, ProvisionalAnswerKeepsTheOfferOpenUntilTheFinalOne) {
    Harness h;
    h.reach(State::OurOfferChanged);
    h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA), false, false);
    EXPECT_EQ(h.session->state(), State::OurOfferChanged);
    EXPECT_FALSE(test::inside(*h.session).audioStream().earlySessionConcluded());
    // Even a provisional answer is applied far enough to supply the remote address; it does not
    // wait for the final one.
    EXPECT_TRUE(sameIpAddress(h.session->interfaceHints().RtpRemote, test::address("198.51.100.9", 0)));

    // An answer that concludes the early session but is not final (a reliable provisional response).
    h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA), true, false);
    EXPECT_EQ(h.session->state(), State::OurOfferChanged);
    EXPECT_TRUE(test::inside(*h.session).audioStream().earlySessionConcluded());
    // The answer has just an audio line, yet the video stream is concluded too: the conclusion
    // belongs to the session and not to the media named in the answer.
    EXPECT_TRUE(test::inside(*h.session).videoStream().earlySessionConcluded());

    h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA));
    EXPECT_EQ(h.session->state(), State::NotInTransaction);
    EXPECT_TRUE(h.session->errors().empty());
}

// The tests put a network without a path in place; the session's own networks have one.
bool remade(const MediaStream& stream) {
    // The outer pointer is tested first because a stream may have no network at all. Such a stream
    // counts as not remade.
    return stream.network() != nullptr && stream.network()->Network != nullptr;
}

// An offer already sent names the address of its network, so a change during it is put off. In
// each part a network without a path marks the offered one; as long as remade is false, the
// session has not replaced it.
TEST(RtpSessionNegotiation, NetworkChangeDuringOurOfferWaitsForTheExchangeToEnd) {
    // By the final answer: the evaluation that follows it replays the change at once.
    {
        Harness h;
        h.reach(State::OurOfferChanged);
        // Placed after the state is reached, so that the marker is what the session would have to
        // replace on the change.
        test::inside(*h.session).audioStream().setNetwork(test::network());
        h.session->networkParametersChanged();
        EXPECT_EQ(h.session->state(), State::OurOfferChanged);
        EXPECT_TRUE(negotiationOf(*h.session).pendingNetworkChange());
        EXPECT_NE(test::inside(*h.session).audioStream().network(), nullptr)
            << "the offered network must stay";

        h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA));
        EXPECT_FALSE(negotiationOf(*h.session).pendingNetworkChange());
        // The same answer without a waiting change would end in NotInTransaction. Going straight
        // on to a new offer shows that the change was replayed inside this call.
        EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
        EXPECT_TRUE(remade(test::inside(*h.session).audioStream()));
    }
    // By a failed offer: the change waits for the next evaluation.
    {
        Harness h;
        h.reach(State::OurOfferChanged);
        test::inside(*h.session).audioStream().setNetwork(test::network());
        h.session->networkParametersChanged();
        // A failure ends the exchange but does not evaluate what to do next, so the flag stays set
        // and the marked network stays on the stream.
        h.session->ourOfferFailed(h.session->ourDescription());
        EXPECT_EQ(h.session->state(), State::NotInTransaction);
        EXPECT_TRUE(negotiationOf(*h.session).pendingNetworkChange());
        EXPECT_NE(test::inside(*h.session).audioStream().network(), nullptr);

        // The new media differ from the current audio alone and would call for an offer in any
        // case. What proves that the waiting change was handled as well is the cleared flag and
        // the remade network.
        h.session->setDesiredMedia(Session::DesiredAudio | Session::DesiredIncomingVideo);
        EXPECT_FALSE(negotiationOf(*h.session).pendingNetworkChange());
        EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
        EXPECT_TRUE(remade(test::inside(*h.session).audioStream()));
    }
}

// A request for media is either applied at once or kept as pending until the exchange ends, and
// then it starts an offer if it changes something. Each part takes a new session in another
// situation.
TEST(RtpSessionNegotiation, DesiredMediaWaitForTheExchange) {
    // The value a session with the plain settings begins with, so asking for it is no change while
    // withVideo is one.
    const std::uint32_t audio = Session::DesiredAudio;
    const std::uint32_t withVideo = Session::DesiredAudio | Session::DesiredIncomingVideo;

    // Before any exchange the request simply takes effect.
    {
        Harness h;
        h.session->setDesiredMedia(withVideo);
        EXPECT_EQ(h.session->desiredMedia(), withVideo);
        // Choosing media does not open the first exchange; that takes an offer from either side.
        // The idle case below differs because an exchange has already been held there.
        EXPECT_EQ(h.session->state(), State::NotInitialized);
    }
    // While idle it starts an offer.
    {
        Harness h;
        h.reach(State::NotInTransaction);
        h.session->setDesiredMedia(withVideo);
        EXPECT_EQ(h.session->desiredMedia(), withVideo);
        EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
    }
    // During an exchange it waits, and the final answer starts the next offer.
    {
        Harness h;
        h.reach(State::OurOfferChanged);
        h.session->setDesiredMedia(withVideo);
        // Asking again for what is already pending must change nothing: it is neither applied
        // early nor dropped.
        h.session->setDesiredMedia(withVideo);
        EXPECT_EQ(h.session->pendingDesiredMedia(), withVideo);
        // The value in force stays what the open offer was made from, so the two getters disagree
        // until the answer arrives.
        EXPECT_EQ(h.session->desiredMedia(), audio);
        EXPECT_EQ(h.session->state(), State::OurOfferChanged);
        h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA));
        EXPECT_EQ(h.session->desiredMedia(), withVideo);
        EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
    }
    // Asked back to the current value before the exchange ends: no new offer is due.
    {
        Harness h;
        h.reach(State::OurOfferChanged);
        h.session->setDesiredMedia(withVideo);
        // The second request replaces the first instead of being skipped as equal to the value in
        // force. If it were skipped, withVideo would stay pending and the answer would start an
        // unwanted offer.
        h.session->setDesiredMedia(audio);
        EXPECT_EQ(h.session->pendingDesiredMedia(), audio);
        h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA));
        EXPECT_EQ(h.session->desiredMedia(), audio);
        EXPECT_EQ(h.session->state(), State::NotInTransaction);
    }
}

// An offer from them during our own puts the session into Error, and then three more failing calls
// follow. The last would record NoNetwork, a different code, so the check can tell a kept first
// record from one overwritten later.
TEST(RtpSessionNegotiation, FirstFailureStaysRecorded) {
    Harness h;
    h.reach(State::PreparingOurOffer);
    h.session->processTheirOffer(parsed(offerA));
    ASSERT_EQ(h.session->state(), State::Error);
    h.session->processTheirAnswer(h.session->ourDescription(), parsed(answerA));
    h.session->processTheirOffer(parsed(offerB));
    negotiationOf(*h.session).noNetworkTimeout();
    // Fatal because the entry is indexed next. More than one entry would mean that later failures
    // were added.
    ASSERT_EQ(h.session->errors().size(), 1);
    EXPECT_TRUE(h.session->errors()[0].error ==
                krel::generic_error::make(krel::generic_error::precondition_violation));
}

// Follows the count through repeated calls, a time without a message installed, and a message
// installed again. Calls that leave the state as it is add nothing.
TEST(RtpSessionNegotiation, StateNotificationOncePerChange) {
    Harness h;
    h.session->prepareOurOffer();
    h.session->prepareOurOffer();
    h.pump.run_until_idle();
    EXPECT_EQ(h.stateNotifications, 1);

    // Without a message installed a change is not queued for later.
    h.session->cancelStateChanged();
    // The state does change to OurOfferChanged here, but there is no message to send, so the count
    // stays at 1.
    negotiationOf(*h.session).finishOurOffer();
    h.pump.run_until_idle();
    EXPECT_EQ(h.stateNotifications, 1);

    // Installing a message again does not deliver the change that was missed in the meantime.
    h.listen();
    h.session->ourOfferFailed(h.session->ourDescription());
    // The first call moves the session to NotInTransaction; this one finds it there already. So
    // the total is 2 and not 3.
    h.session->ourOfferFailed(h.session->ourDescription());
    h.pump.run_until_idle();
    EXPECT_EQ(h.stateNotifications, 2);
}

// ---- Offers

// Completes an offer on a stream network and reads it back as the peer would.
krel::sdp::session_description completeOffer(Session& s) {
    // Gathering is held open, so a ready network has to be put on the stream before the offer is
    // finished from it. The session must be in PreparingOurOffer when this helper is called.
    test::inside(s).audioStream().setNetwork(test::network());
    negotiationOf(s).finishOurOffer();
    EXPECT_EQ(s.state(), State::OurOfferChanged);
    // The description is written out and parsed back, so the checks see what survives the writer
    // and not just the session's own structures.
    const krel::string written = krel::sdp::to_string(s.ourDescription());
    krel::sdp::session_description read;
    EXPECT_TRUE(krel::sdp::parse(read, written.view())) << text(written.view());
    return read;
}

// Finds the first audio line in use; port 0 marks a medium as refused or switched off in SDP. The
// pointer leads into the description passed in, so the caller has to keep that description alive.
const krel::sdp::media_description* audioMedia(const krel::sdp::session_description& d) {
    for (const auto& m : d.media)
        if (m.media.view() == krel::string_ref("audio") && m.port.view() != krel::string_ref("0"))
            return &m;
    return nullptr;
}

// Finds the payload number of a codec through the rtpmap entries, in the order of the format list.
// The name is compared as a prefix with case respected, so "opus/48000" also matches
// "opus/48000/2".
std::string payloadOf(const krel::sdp::media_description& m, const char* name) {
    for (const auto& f : m.formats) {
        // The result is null for a format without an rtpmap line, which static payload numbers may
        // lack. Such formats are passed over.
        const krel::string* v = m.attributes.rtpmap.find(f.view());
        if (v && text(v->view()).rfind(name, 0) == 0)
            return text(f.view());
    }
    // Not a number, so a missing codec fails the comparison with a readable text.
    return "(none)";
}

// Checks the first complete offer field by field, then makes a second one to see which parts of
// the origin line move. The session version rises with each completed offer while the session id
// stays.
TEST(RtpSessionNegotiation, FinishedOfferCarriesOurAudio) {
    Harness h;
    h.session->prepareOurOffer();
    // Read before the offer is completed, because completing it raises the version. If this reads
    // 7, the first offer carries 8 and the second 9.
    const std::uint32_t version = test::inside(*h.session).sessionVersion();
    const krel::sdp::session_description offer = completeOffer(*h.session);

    const krel::sdp::media_description* audio = audioMedia(offer);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(text(audio->protocol.view()), "RTP/AVP");
    EXPECT_EQ(text(audio->port.view()), "40000");
    // The static numbers first, as the codec list orders them, then Opus by its rtpmap.
    ASSERT_GE(audio->formats.size(), 3);
    // In the RTP audio profile 0 is PCMU and 9 is G722; both numbers are fixed by the profile and
    // would be valid without an rtpmap line.
    EXPECT_EQ(text(audio->formats[0].view()), "0");
    EXPECT_EQ(text(audio->formats[1].view()), "9");
    // Opus has no fixed number, so it is looked up by name. This is its number while nothing has
    // been negotiated with the peer.
    EXPECT_EQ(payloadOf(*audio, "opus/48000"), "103");
    // One session-level connection line for the one medium; the origin names a stand-in address.
    ASSERT_TRUE(offer.connection.has_value());
    EXPECT_EQ(text(offer.connection->address.view()), "192.0.2.10");
    // The address stands at session level, so repeating it under the medium would be redundant.
    EXPECT_TRUE(audio->connections.empty());
    EXPECT_EQ(text(offer.origin_address_type.view()), "IP4");
    EXPECT_EQ(text(offer.origin_address.view()), "172.26.170.170");
    EXPECT_EQ(text(offer.session_version.view()), std::to_string(version + 1));

    // The next offer carries the next version.
    h.session->ourOfferFailed(h.session->ourDescription());
    h.session->prepareOurOffer();
    const krel::sdp::session_description again = completeOffer(*h.session);
    // The failed offer does not give its version back: the next one counts on from it.
    EXPECT_EQ(text(again.session_version.view()), std::to_string(version + 2));
    EXPECT_EQ(text(again.session_id.view()), text(offer.session_id.view()));
}

// Two settings decide the protocol text: the profile adds the F for feedback, and required SDES
// adds the S for SRTP. Best effort offers both kinds as two audio lines, the secure one first.
TEST(RtpSessionNegotiation, OfferProfilesBySettings) {
    using Mode = Settings::SecurityMode;
    const struct {
        const char* name;
        Settings::Profile profile;
        Mode sdes;
        std::vector<std::string> protocols; // of the audio lines, in order
    } cases[] = {
        {"plain avp", Settings::Profile::Avp, Mode::Disabled, {"RTP/AVP"}},
        {"plain avpf", Settings::Profile::Avpf, Mode::Disabled, {"RTP/AVPF"}},
        {"sdes required", Settings::Profile::Avp, Mode::Required, {"RTP/SAVP"}},
        {"sdes required avpf", Settings::Profile::Avpf, Mode::Required, {"RTP/SAVPF"}},
        {"sdes best effort", Settings::Profile::Avp, Mode::BestEffort, {"RTP/SAVP", "RTP/AVP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = test::plainSettings();
        settings.Profile_ = c.profile;
        settings.Srtp_.Outgoing.Sdes_.Mode = c.sdes;
        Harness h(std::move(settings));
        h.session->prepareOurOffer();
        const krel::sdp::session_description offer = completeOffer(*h.session);
        // Collects the audio lines in order without looking at their ports, so an extra or
        // misplaced line fails the comparison too.
        std::vector<std::string> protocols;
        for (const auto& m : offer.media)
            if (m.media.view() == krel::string_ref("audio"))
                protocols.push_back(text(m.protocol.view()));
        EXPECT_EQ(protocols, c.protocols);
    }
}

// With the setting on, the offer lists one media stream under WMS. The audio and video sources
// must both carry that id, which tells the peer that they belong together.
TEST(RtpSessionNegotiation, WmsStreamNamedInTheOffer) {
    Settings settings = test::plainSettings();
    settings.EnableWmsSemantic = true;
    Harness h(std::move(settings));
    h.session->prepareOurOffer();
    const krel::sdp::session_description offer = completeOffer(*h.session);
    // The entry maps a semantic to its list of stream ids; the pointer is null when the offer has
    // no WMS line.
    const krel::array<krel::string>* wms = offer.attributes.msid_semantics.find(krel::string_ref("WMS"));
    ASSERT_NE(wms, nullptr);
    ASSERT_EQ(wms->size(), 1);
    const std::string stream = text((*wms)[0].view());
    EXPECT_EQ(stream.size(), 36u);
    EXPECT_EQ(stream, text(test::inside(*h.session).audioSource().StreamId.view()));
    EXPECT_EQ(stream, text(test::inside(*h.session).videoSource().StreamId.view()));
}

// The number 111 is put in as if the peer had agreed on it, so it can be told from the usual 103.
// Re-offers must keep 111, since the peer already ties that number to Opus; an offer requested by
// the owner goes back to 103.
TEST(RtpSessionNegotiation, ReOffersKeepTheNegotiatedPayloadNumbers) {
    Harness h;
    h.session->prepareOurOffer();
    auto info = std::make_unique<StreamInfo>(0, HoldState::Active, HoldState::Active);
    // The key is in upper case while the written rtpmap is in lower case, so the look-up of
    // negotiated numbers must not depend on the case of the codec name.
    info->PayloadMap.set(krel::string_ref("OPUS/48000"), 111);
    test::inside(*h.session).audioStream().setStreamInfo(std::move(info));
    {
        const krel::sdp::session_description offer = completeOffer(*h.session);
        ASSERT_NE(audioMedia(offer), nullptr);
        EXPECT_EQ(payloadOf(*audioMedia(offer), "opus/48000"), "111");
        // The mark set by completing an offer. It stays through re-offers made by the session
        // itself and is cleared by prepareOurOffer.
        EXPECT_TRUE(test::inside(*h.session).offerCompleted());
    }

    // A re-offer the session starts itself (the network changed) keeps the numbers.
    h.session->ourOfferFailed(h.session->ourDescription());
    // The exchange has just ended, so the change is acted on at once and starts the offer without
    // the owner asking for one.
    h.session->networkParametersChanged();
    ASSERT_EQ(h.session->state(), State::PreparingOurOffer);
    {
        const krel::sdp::session_description offer = completeOffer(*h.session);
        ASSERT_NE(audioMedia(offer), nullptr);
        EXPECT_EQ(payloadOf(*audioMedia(offer), "opus/48000"), "111");
    }

    // A new offer the owner asks for numbers its formats afresh, and the mark returns with it.
    h.session->ourOfferFailed(h.session->ourDescription());
    h.session->prepareOurOffer();
    ASSERT_EQ(h.session->state(), State::PreparingOurOffer);
    // Cleared as soon as the owner asks, before the new offer is completed.
    EXPECT_FALSE(test::inside(*h.session).offerCompleted());
    {
        const krel::sdp::session_description offer = completeOffer(*h.session);
        ASSERT_NE(audioMedia(offer), nullptr);
        EXPECT_EQ(payloadOf(*audioMedia(offer), "opus/48000"), "103");
        EXPECT_TRUE(test::inside(*h.session).offerCompleted());
    }
}

// Their offer has a codec that matches none of ours. The session does not treat this as an error:
// it reaches OurAnswerReady as usual, and the owner learns that nothing was acceptable from the
// null answer.
TEST(RtpSessionNegotiation, AnswerWithoutAcceptableStreamIsReadyButEmpty) {
    // The acceptance finds nothing here: the owner finds no answer and our media are unchanged.
    Harness h;
    h.session->processTheirOffer(parsed("v=0\r\n"
                                        "o=- 1 1 IN IP4 198.51.100.7\r\n"
                                        "s=-\r\n"
                                        "c=IN IP4 198.51.100.7\r\n"
                                        "t=0 0\r\n"
                                        "m=audio 30000 RTP/AVP 98\r\n"
                                        "a=rtpmap:98 NOSUCHCODEC/8000\r\n"));
    // A copy, so it keeps the description as it was before the answer is finished.
    const krel::sdp::session_description before = h.session->ourDescription();
    negotiationOf(*h.session).finishOurAnswer();
    EXPECT_EQ(h.session->state(), State::OurAnswerReady);
    EXPECT_EQ(h.session->takeOurAnswer(), nullptr);
    // Only the origin line follows the state change.
    krel::sdp::session_description expected = before;
    // The two origin fields are taken over from the current description, so the single comparison
    // below covers all the other fields.
    expected.origin_address_type = h.session->ourDescription().origin_address_type;
    expected.origin_address = h.session->ourDescription().origin_address;
    EXPECT_TRUE(h.session->ourDescription() == expected);
    EXPECT_TRUE(h.session->errors().empty());
}

// While the early session is open, takeOurAnswer gives out copies and the session keeps its own.
// After the conclusion it hands over the answer itself and the exchange ends. The test takes the
// answer twice in the first phase and once in the second.
TEST(RtpSessionNegotiation, AnswerIsLentUntilTheEarlySessionEnds) {
    Harness h;
    // The flag says that this offer does not conclude the early session.
    h.session->processTheirOffer(parsed(offerA), false);
    negotiationOf(*h.session).finishOurAnswer();
    ASSERT_EQ(h.session->state(), State::OurAnswerReady);
    // The answer the acceptance would have made.
    test::inside(*h.session).setOurAnswer(std::make_unique<krel::sdp::session_description>(parsed(answerA)));

    // In a provisional response: a copy, and the same answer again for the final one.
    for (int i = 0; i < 2; ++i) {
        const std::unique_ptr<krel::sdp::session_description> lent = h.session->takeOurAnswer();
        ASSERT_NE(lent, nullptr);
        EXPECT_TRUE(*lent == parsed(answerA));
        EXPECT_EQ(h.session->state(), State::OurAnswerReady);
        // The session still owns an answer, which the final response will need.
        ASSERT_NE(test::inside(*h.session).ourAnswer(), nullptr);
    }

    // Their repeated offer concludes the early session; the answer then goes out for good.
    h.session->processTheirOffer(parsed(offerA), true);
    // The text equals the first offer, so the answer is not restarted; its flag is still obeyed,
    // which the next check shows.
    EXPECT_EQ(h.session->state(), State::OurAnswerReady);
    EXPECT_TRUE(test::inside(*h.session).audioStream().earlySessionConcluded());
    const std::unique_ptr<krel::sdp::session_description> taken = h.session->takeOurAnswer();
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(*taken == parsed(answerA));
    // Ownership has gone to the caller, so another request, as at the end of the test, finds
    // nothing.
    EXPECT_EQ(test::inside(*h.session).ourAnswer(), nullptr);
    EXPECT_EQ(h.session->state(), State::NotInTransaction);
    EXPECT_EQ(h.session->takeOurAnswer(), nullptr);
}

// Passing false must do nothing at all, neither conclude nor mark anything. The second true finds
// the work done and must leave the streams as they are.
TEST(RtpSessionNegotiation, ConcludingTheEarlySessionActsOnce) {
    Harness h;
    h.session->concludeEarlySession(false);
    EXPECT_FALSE(test::inside(*h.session).audioStream().earlySessionConcluded());
    h.session->concludeEarlySession(true);
    h.session->concludeEarlySession(true);
    EXPECT_TRUE(test::inside(*h.session).audioStream().earlySessionConcluded());
    EXPECT_TRUE(test::inside(*h.session).videoStream().earlySessionConcluded());
}

TEST(RtpSessionNegotiation, TheirDirection) {
    const struct {
        const char* sdp;
        krel::sdp::direction expected;
    } cases[] = {
        {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4 RTP/AVP 0\r\n"
         "a=recvonly\r\n",
         krel::sdp::direction::recvonly},
        {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\na=inactive\r\n"
         "m=audio 4 RTP/AVP 0\r\n",
         krel::sdp::direction::inactive},
        {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 4 RTP/AVP 0\r\n",
         krel::sdp::direction::sendonly},
        {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4 RTP/AVP 0\r\n",
         krel::sdp::direction::sendrecv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdp);
        const krel::sdp::session_description theirs = parsed(c.sdp);
        // Fatal because the first medium is indexed next.
        ASSERT_FALSE(theirs.media.empty());
        EXPECT_EQ(Private::SessionTestAccess::theirDirection(theirs, theirs.media[0]), c.expected);
    }
}

// ---- The services outside the session

// Look-ups that wait until the test answers or the session lets go of them.
class PendingDns final : public RelayServerDns {
public:
    // The queries in the order they came, with their type in front, so that one comparison checks
    // types, names and order.
    std::vector<std::string> asked;
    // Holds the callback of the latest A query together with its request; the test completes the
    // look-up by calling it with that request.
    ACallback answerA;
    krel::auto_ptr<krel::network::dns::request> requestA;
    AaaaCallback answerAaaa;
    krel::auto_ptr<krel::network::dns::request> requestAaaa;
    // Watches the token in the handle given to the session. It expires when the session drops the
    // handle, which is how the tests see a cancelled look-up.
    krel::weak_ptr<int> lastA;

    krel::handle2 queryA(krel::auto_ptr<krel::network::dns::request> request, ACallback done) override {
        // The name has to be read before the request is moved away below.
        asked.push_back("A " + text(request->name.view()));
        answerA = std::move(done);
        requestA = std::move(request);
        auto token = krel::make_shared<int>(0);
        // A weak reference does not keep the token alive: once this function returns, the handle
        // is its owner.
        lastA = token;
        return krel::handle2(token);
    }
    krel::handle2 queryAaaa(krel::auto_ptr<krel::network::dns::request> request, AaaaCallback done) override {
        asked.push_back("AAAA " + text(request->name.view()));
        answerAaaa = std::move(done);
        requestAaaa = std::move(request);
        // Its token is not watched; the tests follow cancellation through the A query alone.
        return krel::handle2(krel::make_shared<int>(0));
    }
};

// The relay is given by host name, so the session has to look it up before it can use it. That is
// what makes the DNS tests below possible.
Settings turnSettings() {
    Settings settings = test::plainSettings();
    settings.NatTraversal_.Mode_ = Settings::NatTraversal::Mode::Turn;
    Settings::NatTraversal::TurnServer server;
    server.Address.host = krel::string_ref("relay.example.test");
    server.Address.port = 3478;
    settings.NatTraversal_.TurnServers.push_back(std::move(server));
    return settings;
}

// Runs once for an offer and once for an answer. Preparing either starts both look-ups at once,
// and finishing the preparation while they are unanswered has to drop them.
TEST(RtpSessionNegotiation, RelayLookUpsServeOnlyTheirPreparation) {
    for (const bool offer : {true, false}) {
        SCOPED_TRACE(offer ? "our offer" : "our answer");
        Harness h(turnSettings());
        PendingDns dns;
        h.session->setNetworkServices(&dns, nullptr);
        if (offer)
            h.session->prepareOurOffer();
        else
            h.session->processTheirOffer(parsed(offerA));
        // The extra parentheses keep the commas in the braces from splitting the macro's
        // arguments. The pump has not run yet, so the look-ups start within the call.
        ASSERT_EQ(dns.asked, (std::vector<std::string>{"A relay.example.test", "AAAA relay.example.test"}));
        EXPECT_FALSE(dns.lastA.expired());

        if (offer)
            negotiationOf(*h.session).finishOurOffer();
        else
            negotiationOf(*h.session).finishOurAnswer();
        // Checked before the pump runs: the handle is released by leaving the state, not by a
        // later message.
        EXPECT_TRUE(dns.lastA.expired()) << "leaving the preparation must cancel its look-ups";
        h.pump.run_until_idle();
    }
}

// Answers both look-ups during the preparation. The marked network on the stream was made without
// the relay's address, so it has to be replaced, while the session stays in the same preparation.
TEST(RtpSessionNegotiation, FinishedLookUpsRestartTheNetworks) {
    Harness h(turnSettings());
    PendingDns dns;
    h.session->setNetworkServices(&dns, nullptr);
    h.session->prepareOurOffer();
    ASSERT_EQ(dns.asked.size(), 2u);
    test::inside(*h.session).audioStream().setNetwork(test::network());

    auto a = krel::make_auto<krel::array<krel::network::dns::a::record>>();
    a->push_back(krel::network::dns::a::record{-1, 0xC0000209});
    dns.answerA(std::move(dns.requestA), std::move(a));
    // The AAAA look-up ends without any records; the address from the A look-up is enough for the
    // relay.
    dns.answerAaaa(std::move(dns.requestAaaa), {});
    // The networks are made anew with the relay's address known.
    EXPECT_TRUE(remade(test::inside(*h.session).audioStream()));
    EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
    ASSERT_EQ(test::inside(*h.session).natTraversal().TurnServers.size(), 1);
    EXPECT_EQ(test::inside(*h.session).natTraversal().TurnServers[0].Address.ipv4, 0xC0000209u);
}

// The detector gets a query function that counts and does not answer, so once restarted it stays
// in the detecting state, where the test can see it.
TEST(RtpSessionNegotiation, NetworkChangeRestartsThePrefixDiscovery) {
    Harness h;
    int queries = 0;
    krel::network::nat64_detector nat64(
        krel::network::nat64_detector::query_function_type(
            [&](krel::auto_ptr<krel::network::dns::request>, krel::network::nat64_detector::dns_callback) {
                ++queries;
                return krel::handle2(krel::make_shared<int>(0));
            }),
        {});
    h.session->setNetworkServices(nullptr, &nat64);
    h.session->networkParametersChanged();
    // How many queries one discovery sends is the detector's own affair, so the test asks for at
    // least one.
    EXPECT_GE(queries, 1);
    EXPECT_EQ(nat64.get_state(), krel::network::nat64_detector::detecting);
    // The change restarts the discovery even in a session that has had no exchange, but it does
    // not start an offer there.
    EXPECT_EQ(h.session->state(), State::NotInitialized);
    // The detector is declared after the harness and so is destroyed before it. The session must
    // let go of the pointer first.
    h.session->setNetworkServices(nullptr, nullptr);
}

// Unlike networkParametersChanged, which acts within the call, a posted restart waits for the
// pump. The state is therefore checked on both sides of the pump run.
TEST(RtpSessionNegotiation, PostedNetworkRestartRunsLater) {
    Harness h;
    h.reach(State::NotInTransaction);
    negotiationOf(*h.session).postNetworkRestart();
    negotiationOf(*h.session)
        .postNetworkRestart(); // one restart however often it is asked for before it runs
    EXPECT_EQ(h.session->state(), State::NotInTransaction);
    // Read while the restart is still waiting, so the single change counted below is the one it
    // causes.
    const int before = h.stateNotifications;
    h.pump.run_until_idle();
    EXPECT_EQ(h.session->state(), State::PreparingOurOffer);
    EXPECT_EQ(h.stateNotifications, before + 1);
}

} // namespace
} // namespace Rtp
