// SIP calls made before their dialog, against sipp. A pushed call rings before its INVITE; the
// INVITE that carries the push's "X-Push-ID" is attached to it (an answer given meanwhile is sent
// then), one with another identifier is not; a later push withdraws the attached call, and what the
// caller does then does not change what the call reports. A delayed call sends its INVITE only when
// its agent (here the test, standing in for it) has registered, and a hold asked while it waited
// does not start it muted; a refused registration ends it Unauthorized.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/diriziv_call_media_test_support.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "Diriziv_Call.h"
#include "krel_message_loop.h"
#include "shared/Call/CallRepositoryNotifications.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/DirizivCallGroup.h"
#include "shared/Call/SipCall.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/Registrator/Account.h"
#include "sip_call_scenario_test_support.h"

namespace {

using namespace sip_call_scenario;

using ::Sip::test::have_program;
using ::Sip::test::sipp_process;

// sipp as the called party: takes our INVITE (remembering its parties and contact) and answers it.
std::string answerOurInvite() {
    return recvRequest("INVITE", "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"caller\"/>"
                                 "<ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"callee\"/>"
                                 "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" "
                                 "assign_to=\"contact\"/>") +
           send(reply("180 Ringing", "", true)) + send(reply("200 OK", peerSdp, true), true) + recvRequest("ACK");
}

// Runs our agent against a sipp process. For an incoming call a test starts sipp, makes the
// account with sipp's port, announces the push and only then calls callUsNow(), so the pushed call
// is already waiting when the INVITE arrives. For an outgoing call the test hands an engine call
// to a delayed call itself. Both kinds end with finish(), which checks sipp's own verdict.
class CallBeforeDialogPeer : public Diriziv::test::CallLoopTest {
protected:
    CallBeforeDialogPeer() {
        // Looks at both pointers afresh on each run, since either may be null or replaced between
        // runs, and a call has no engine call or RTP session at first. The casts give the two call
        // types one common list type. Delayed calls that live in a test body are not ticked here.
        step = [this] {
            for (Call::DirizivSip* c : {static_cast<Call::DirizivSip*>(pushed.get()), static_cast<Call::DirizivSip*>(other.get())})
                if (c && c->engineCall())
                    if (Rtp::Session* s = c->engineCall()->rtpSession())
                        Rtp::test::inside(*s).onTick();
        };
    }
    // The order matters: the calls hold engine calls that came from the account's agent, so they
    // go first. Left to the members' own destruction, which runs against the order of declaration,
    // the account would go before the calls.
    ~CallBeforeDialogPeer() override {
        pushed.reset();
        other.reset();
        probe.reset();
        ours.reset();
        settle();
    }
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, but the destructor still runs, then
        // with all pointers null.
        if (!have_program("sipp"))
            GTEST_SKIP() << "sipp is not installed";
    }
    // The pointer is null until makeAccount() has run, and stays so in a test that needs no
    // account.
    std::vector<Diriziv::test::Account*> sides() override { return {ours.get()}; }

    std::unique_ptr<sipp_process> startSipp(const std::string& name, const std::string& xml) {
        // sipp leaves after one call (-m 1) and uses a single UDP socket (-t u1). With
        // -timeout_error, running into the 20 s limit counts as a failure, so a stuck scenario
        // shows up in the exit status that finish() checks.
        return std::make_unique<sipp_process>(std::vector<std::string>{
            "-sf", ::Sip::test::write_scenario(name + ".xml", scenario(name, xml)), "-i", "127.0.0.1", "-m", "1",
            "-t", "u1", "-nostdin", "-timeout", "20s", "-timeout_error"});
    }
    // What the push-capable agent does with an arriving INVITE: the pushed call waiting for the
    // identifier takes it, any other becomes a call of its own.
    void makeAccount(std::uint16_t port) {
        // Needs the port of a sipp that is already running, which is why the tests start sipp
        // first.
        ours = std::make_unique<Diriziv::test::Account>("alice", 700, ::Sip::test::free_udp_port(), port,
                                                        Rtp::test::Security::Plain);
        takeIncoming();
    }
    void takeIncoming() {
        // The message registers itself again after it has drained the queue, so a later INVITE is
        // noticed too. The loop is needed because more than one call may be queued by the time it
        // runs.
        ours->agent->notifyIncomingCall(krel::make_message([this] {
            while (ours->agent->queuedIncomingCallCount() > 0) {
                auto engine = ours->agent->popIncomingCall();
                const ::Sip::tree* header = engine->findSipHeader("X-Push-ID");
                // The header is read before the engine call is moved away. An INVITE without it
                // gives an empty identifier, which does not match "push-1" and so becomes a call
                // of its own.
                const std::string id = header ? str(header->data.view()) : std::string();
                // The identifier alone is not enough: a pushed call that was withdrawn or already
                // has its engine call no longer waits, and the INVITE then goes to other.
                if (pushed && id == pushId && pushed->isWaitingForEngineCall()) {
                    attached = pushed->setIncomingCall(std::move(engine));
                    continue;
                }
                // There is one slot only, so a further unmatched INVITE replaces, and thereby
                // destroys, the call held here.
                other = std::make_unique<Call::Sip>(std::move(engine), newEvent(), nullptr, true);
            }
            takeIncoming();
        }));
    }
    CallEvent::Pointer newEvent() {
        CallEvent::Pointer event(new CallEvent());
        event->accountId = krel::string(krel::string_ref("account-1"));
        return event;
    }
    void announce() {
        pushed = std::make_unique<Call::SipPushed>(newEvent(), "account-1", "account-1", "audio");
        // Gives the announcement posted by the constructor time to be delivered before the test
        // goes on.
        runFor(50);
        ASSERT_EQ(pushed->state(), State::IncomingRinging);
    }
    // The OPTIONS sent to sipp is what sets its calling scenario off, so the test decides when the
    // INVITE comes. The request is held in probe until the fixture is torn down.
    void callUsNow() { probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS"); }
    void finish(sipp_process& sipp) {
        // The loop keeps running while sipp finishes, so our side goes on answering it. The wait
        // is as long as sipp's own 20 s limit. The last 200 ms let messages still under way reach
        // the call before the test reads its final state.
        EXPECT_TRUE(runUntil([&] { return sipp.exited(); }, 20000)) << sipp.output();
        EXPECT_EQ(sipp.status(), 0) << sipp.output();
        runFor(200);
    }

    // sipp as the called party; the engine asks the way to it first with an OPTIONS.
    std::unique_ptr<sipp_process> startCalledSipp(const std::string& name, const std::string& xml, int calls = 1) {
        // An arriving OPTIONS jumps to its own label and gets a 200, while an INVITE runs through
        // xml and then skips that part. sipp counts the OPTIONS as a call of its own, hence calls
        // + 1: one INVITE needs -m 2, two need -m 3.
        return std::make_unique<sipp_process>(std::vector<std::string>{
            "-sf",
            ::Sip::test::write_scenario(name + ".xml",
                                        scenario(name, "<recv request=\"OPTIONS\" optional=\"true\" next=\"options\"/>\n" +
                                                           xml + "<nop next=\"end\"/>\n<label id=\"options\"/>\n" +
                                                           send(reply("200 OK", "", true)) + "<label id=\"end\"/>\n")),
            "-i", "127.0.0.1", "-m", std::to_string(calls + 1), "-t", "u1", "-nostdin", "-timeout", "20s",
            "-timeout_error"});
    }

    // Must equal the value in the "X-Push-ID" line of the scenario that is meant to match.
    std::string pushId = "push-1";
    std::unique_ptr<Call::SipPushed> pushed;
    std::unique_ptr<Call::Sip> other;
    // What setIncomingCall() answered, not merely that a matching INVITE arrived.
    bool attached = false;
    std::unique_ptr<Diriziv::test::Account> ours;
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe;
};

TEST_F(CallBeforeDialogPeer, TheInviteWithThePushsIdIsAttachedAndGetsTheAnswerGivenMeanwhile) {
    // The 300 ms pause before sipp hangs up leaves time to see the call Established; without it
    // the BYE could end the call first.
    auto sipp = startSipp("pushed_answer", callUs(false, "X-Push-ID: push-1\n") + ackOurAnswerThenHangUp("<pause milliseconds=\"300\"/>\n"));
    makeAccount(sipp->port());
    announce();
    // Accepted before callUsNow(), so there is no INVITE to answer yet. The call can only note the
    // answer and report IncomingAnswered until the engine call is attached.
    ASSERT_TRUE(pushed->acceptIncoming(Call::DesiredMedia{}, nullptr));
    EXPECT_EQ(pushed->state(), State::IncomingAnswered);
    callUsNow();
    EXPECT_TRUE(runUntil([&] { return pushed->state() == State::Established; }, 8000)) << stateName(pushed->state());
    EXPECT_TRUE(attached);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(pushed->holdState().local, Call::HoldState::active) << "the engine's hold state from now on";
    // The dialog's identity is the attached INVITE's.
    EXPECT_FALSE(attr(*pushed->event(), "callId").empty());
    EXPECT_EQ(attr(*pushed->event(), "callId"), str(pushed->callId()));
    finish(*sipp);
    EXPECT_EQ(pushed->state(), State::Terminated);
    EXPECT_EQ(attr(*pushed->event(), "callResult"), "1");
}

TEST_F(CallBeforeDialogPeer, AnInviteWithAnotherIdIsNotAttached) {
    auto sipp = startSipp("pushed_other", callUs(false, "X-Push-ID: push-2\n") + ackOurAnswerThenHangUp());
    makeAccount(sipp->port());
    announce();
    callUsNow();
    EXPECT_TRUE(runUntil([&] { return other != nullptr && other->state() == State::IncomingRinging; }, 8000));
    EXPECT_FALSE(attached);
    EXPECT_TRUE(pushed->isWaitingForEngineCall());
    // Stops the test if no call came, since the lines below use the pointer.
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->acceptIncoming(Call::DesiredMedia{}, nullptr));
    finish(*sipp);
    // The other call has been answered and ended by now, and the pushed one still rings: the two
    // share no state.
    EXPECT_EQ(pushed->state(), State::IncomingRinging);
}

TEST_F(CallBeforeDialogPeer, ALaterPushWithdrawsTheAttachedCallWhateverTheCallerDoesThen) {
    // A CANCEL is matched to its INVITE by the branch and the sequence number, so both have to
    // repeat those of the INVITE sent by callUs(), as do the tag and the Call-ID.
    const std::string cancel =
        send("CANCEL sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
             "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
             "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>\n"
             "Call-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\nReason: SIP;cause=487\nContent-Length: 0\n",
             true);
    // The 500 ms pause places the CANCEL after the withdrawal, which the test makes about 100 ms
    // after ringing. sipp then expects the INVITE's 487 before the 200 for the CANCEL. The closing
    // Reference is there because sipp rejects a scenario that mentions a variable only once.
    auto sipp = startSipp("pushed_withdrawn", callUs(true, "X-Push-ID: push-1\n") + "<pause milliseconds=\"500\"/>\n" + cancel +
                                                  recvResponse("487") + recvResponse("200") + ackRefusal() +
                                                  "<Reference variables=\"ringing\"/>\n");
    makeAccount(sipp->port());
    announce();
    callUsNow();
    ASSERT_TRUE(runUntil([&] { return attached; }, 8000));
    ASSERT_TRUE(pushed->sendRinging());
    runFor(100);
    ASSERT_TRUE(pushed->cancelAsAnsweredElsewhere());
    EXPECT_EQ(pushed->state(), State::IncomingAnsweredElsewhere);
    finish(*sipp);
    EXPECT_EQ(pushed->state(), State::IncomingAnsweredElsewhere) << "the caller's cancel came later";
    EXPECT_FALSE(pushed->endedLocally());
}

TEST_F(CallBeforeDialogPeer, ADelayedCallIsPlacedOnceRegisteredAndNotMutedByAHoldAskedMeanwhile) {
    auto sipp = startCalledSipp("delayed_placed", answerOurInvite() + takeOurBye() + partiesUsed);
    makeAccount(sipp->port());
    // Lives in the test body, so it is gone before the fixture's destructor drops the account
    // whose agent made its engine call.
    Call::SipDelayed call(newEvent(), nullptr, State::Trying, "account-1", "account-1");
    call.hold(nullptr);
    // Without an engine call nothing may move the state on, however long the loop runs.
    runFor(300);
    EXPECT_EQ(call.state(), State::Trying);
    EXPECT_EQ(call.holdState().local, Call::HoldState::held);

    // Registered: the agent places the call.
    std::unique_ptr<::Sip::Uri> uri =
        ours->agent->parseUri(krel::string(("sip:bob@127.0.0.1:" + std::to_string(sipp->port())).c_str()));
    // The engine call is created active, so a local hold seen after it connects could only come
    // from the hold asked for earlier.
    ASSERT_TRUE(call.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    EXPECT_TRUE(runUntil([&] { return call.state() == State::Established; }, 8000)) << stateName(call.state());
    runFor(300);
    EXPECT_EQ(call.holdState().local, Call::HoldState::active) << "the hold asked while waiting is not replayed";
    EXPECT_EQ(call.holdState().remote, Call::HoldState::active);
    ASSERT_TRUE(call.hangupCall("Done"));
    finish(*sipp);
    EXPECT_TRUE(call.wasEstablished());
}

TEST_F(CallBeforeDialogPeer, ARefusedRegistrationEndsTheDelayedCallUnauthorized) {
    // Neither sipp nor an account is started: the state is set by hand, and the call ends without
    // ever having an engine call.
    Call::SipDelayed call(newEvent(), nullptr, State::Trying, "account-1", "account-1");
    // The agent's registration was answered 401 for the password it has.
    call.setDelayedState(State::Unauthorized);
    EXPECT_EQ(call.state(), State::Unauthorized);
    EXPECT_TRUE(Call::isTerminalState(call.state()));
    EXPECT_EQ(attr(*call.event(), "callResult"), "128") << "recorded as failed";
}

// Two established SIP calls in one group share an engine group, which the group switches; the call
// that stays once the other leaves is out of it and keeps sounding.
TEST_F(CallBeforeDialogPeer, TwoLiveSipCallsShareAnEngineGroupUntilOneLeaves) {
    auto sipp = startCalledSipp("grouped", answerOurInvite() + takeOurBye() + partiesUsed, 2);
    makeAccount(sipp->port());
    std::unique_ptr<::Sip::Uri> uri =
        ours->agent->parseUri(krel::string(("sip:bob@127.0.0.1:" + std::to_string(sipp->port())).c_str()));
    Call::SipDelayed a(newEvent(), nullptr, State::Trying, "account-1", "account-1");
    Call::SipDelayed b(newEvent(), nullptr, State::Trying, "account-1", "account-1");
    // Grouped while it waits: the hold a lone call gets is not played onto its engine call.
    Call::Group::Sip group;
    ASSERT_TRUE(group.addCall(a));
    ASSERT_TRUE(a.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    ASSERT_TRUE(runUntil([&] { return a.state() == State::Established; }, 8000)) << stateName(a.state());
    ASSERT_TRUE(b.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    ASSERT_TRUE(runUntil([&] { return b.state() == State::Established; }, 8000)) << stateName(b.state());

    EXPECT_TRUE(group.isActive()) << "the engine call is not held";
    ASSERT_TRUE(group.addCall(b));
    // The engine group is there only from the second call on; its two members are the engine calls
    // of a and b.
    ASSERT_TRUE(group.engineGroup());
    EXPECT_EQ(group.engineGroup()->members().size(), 2u);
    EXPECT_EQ(Call::dirizivGroup(a), Call::dirizivGroup(b));
    group.activate(false);
    EXPECT_FALSE(group.isActive());
    group.activate(true);
    EXPECT_TRUE(group.isActive());

    // Keeps hold of the engine group so that its members can still be read after the group has
    // given it up.
    const auto shared = group.engineGroup();
    ASSERT_TRUE(group.removeCall(b));
    EXPECT_FALSE(group.engineGroup());
    // Removing b takes a out as well, so the count goes from 2 to 0 and never rests at 1.
    EXPECT_TRUE(shared->members().empty()) << "a group never holds one call";
    EXPECT_FALSE(Call::dirizivGroup(a));
    runFor(300);
    EXPECT_EQ(a.holdState().local, Call::HoldState::active) << "an active group's last call keeps sounding";
    group.removeCall(a);
    ASSERT_TRUE(a.hangupCall("Done"));
    ASSERT_TRUE(b.hangupCall("Done"));
    finish(*sipp);
}

} // namespace
