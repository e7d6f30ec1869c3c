// Redirects of real SIP calls against sipp (our account's user agent on UDP 127.0.0.1): the
// incoming-call policy, with forwarding configured, hands a ringing call to the redirection manager,
// whose forward puts a 302 with the target in its Contact on the wire; and the manager's blind
// transfer of an established call sends the call's REFER and succeeds on the far end's NOTIFY.
// sipp's exit status says whether its side went as the scenario says.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/diriziv_call_media_test_support.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "krel_message_loop.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"
#include "shared/Call/IncomingCallPolicy.h"
#include "shared/Call/SipCall.h"
#include "shared/EventHistory/Event.h"
#include "shared/Registrator/Account.h"

namespace {

using Rurezizer::EventHistory::CallEvent;
using ::Sip::test::have_program;
using ::Sip::test::sipp_process;
namespace State = Call::State;

// Copies by length, so the view needs no terminating zero and the result stays valid after the
// view is gone.
std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

// Serves both scenarios: as the offer in sipp's INVITE in the forward test, and as the answer in
// its 200 in the transfer test. It names one audio stream with a single payload type, 0 for PCMU
// at 8000 Hz, so that codec is all the two sides can agree on.
const char* const peerSdp = "v=0\no=bob 2 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";

// The [last_...] keywords echo the headers of the request just received, and the To line gets
// sipp's tag added. It therefore fits only requests that have no To tag yet, here OPTIONS and the
// first INVITE; a request inside a dialog would end up with two tags. The tag is made of the
// process ID, "u" and the call number, so each response within one sipp call carries the same one.
std::string reply(const std::string& status) {
    return "<send><![CDATA[\n\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]u[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\nContent-Length: 0\n\n]]></send>\n";
}

// sipp answers our OPTIONS (which shows it the way to us), calls us, expects our 302 to carol and
// acknowledges it.
std::string forwardScenario() {
    // Uses [call_id], the Call-ID of the OPTIONS, so sipp counts the OPTIONS and this INVITE as
    // one call and "-m 1" covers both. The remote port is likewise the one the OPTIONS came from.
    // UDP may lose the packet, hence retrans, which repeats it from 500 ms on until a response
    // arrives.
    const std::string invite =
        "<send retrans=\"500\"><![CDATA[\n\nINVITE sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
        "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>\n"
        "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"
        "Max-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\n" +
        std::string(peerSdp) + "\n]]></send>\n";
    // The ACK of a non-2xx response belongs to the INVITE's transaction, so it repeats the
    // INVITE's branch and CSeq number 1. A different branch would not match, and our side would go
    // on resending the 302. [peer_tag_param] adds the To tag that came with the 302.
    const std::string ack =
        "<send><![CDATA[\n\nACK sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
        "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
        "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
    // The 100 and 180 are optional because either may be absent before the 302. With check_it a
    // pattern that doesn't match fails the call, and so sipp's exit status. The Reference element
    // is there because sipp rejects a scenario with variables that are assigned but not used.
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"policy_forward\">\n"
           "<recv request=\"OPTIONS\"/>\n" +
           reply("200 OK") + invite +
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
           "<recv response=\"302\"><action>"
           "<ereg regexp=\"^SIP/2.0 302 Moved Temporarily\" search_in=\"msg\" check_it=\"true\" assign_to=\"line\"/>"
           "<ereg regexp=\"Contact:.*sip:carol@example.org\" search_in=\"msg\" check_it=\"true\" "
           "assign_to=\"contact\"/></action></recv>\n" +
           ack + "<Reference variables=\"line,contact\"/>\n</scenario>\n";
}

// A request of sipp's in the dialog our INVITE made (sipp is the called party: its tag is "u").
std::string inOurDialog(const std::string& method, int cseq, const std::string& extra, const std::string& body) {
    // From and To are swapped against our INVITE: sipp now sends, so the saved To becomes its
    // From, with its tag added, while the saved From already holds our tag. The request goes to
    // the URI saved from our Contact. Each header line in extra must end with a newline, since
    // Content-Length follows directly.
    return "<send retrans=\"500\"><![CDATA[\n\n" + method +
           " [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: [$callee];tag=[pid]u[call_number]\nTo: [$caller]\nCall-ID: [call_id]\nCSeq: " +
           std::to_string(cseq) + " " + method +
           "\nContact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n" + extra +
           "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

// sipp as the called party: answers our OPTIONS (a call of its own), takes and answers our INVITE,
// takes our REFER to dave, reports the new call's success in a NOTIFY and waits for our BYE.
std::string blindTransferScenario() {
    // Carries the same To tag as the 180 sent before it, so both belong to one dialog. It is
    // repeated until our ACK arrives.
    const std::string answer200 =
        "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]u[call_number]"
        "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"
        "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
        std::string(peerSdp) + "]]></send>\n";
    // For requests inside the dialog, REFER and BYE: their To already has sipp's tag, so unlike
    // reply() none is added.
    const std::string plain = [] {
        return std::string("<send><![CDATA[\n\nSIP/2.0 %s\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
                           "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n");
    }();
    // Works on a copy, so the template can be used again: "202 Accepted" in place of the two
    // characters %s gives "SIP/2.0 202 Accepted".
    const auto response = [&](const std::string& status) {
        std::string m = plain;
        m.replace(m.find("%s"), 2, status);
        return m;
    };
    // sipp runs the scenario from the top for each call, and the first message picks the path. An
    // OPTIONS jumps to the label "options", gets its 200 and ends; an INVITE falls through to the
    // second recv, and after the BYE the nop jumps over the OPTIONS branch. The Contact pattern
    // stops before ">", so the saved value is a bare URI that can stand in a request line. The
    // NOTIFY both reports the result, as a status line in its body, and ends the subscription.
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"manager_blind\">\n"
           "<recv request=\"OPTIONS\" optional=\"true\" next=\"options\"/>\n"
           "<recv request=\"INVITE\"><action>"
           "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"caller\"/>"
           "<ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"callee\"/>"
           "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>"
           "</action></recv>\n" +
           reply("180 Ringing") + answer200 + "<recv request=\"ACK\"/>\n" +
           "<recv request=\"REFER\"><action>"
           "<ereg regexp=\"Refer-To:.*sip:dave@127.0.0.1\" search_in=\"msg\" check_it=\"true\" assign_to=\"referto\"/>"
           "</action></recv>\n" +
           response("202 Accepted") +
           inOurDialog("NOTIFY", 2,
                       "Event: refer\nSubscription-State: terminated;reason=noresource\n"
                       "Content-Type: message/sipfrag;version=2.0\n",
                       "SIP/2.0 200 OK\n") +
           "<recv response=\"200\"/>\n<recv request=\"BYE\"/>\n" + response("200 OK") +
           "<nop next=\"end\"/>\n<label id=\"options\"/>\n" + reply("200 OK") + "<label id=\"end\"/>\n" +
           "<Reference variables=\"caller,callee,contact,referto\"/>\n</scenario>\n";
}

// A SIP call whose account is the test's.
class TestSipCall final : public Call::Sip {
public:
    TestSipCall(EngineCallPointer engine, EventPointer event, const Registrator::Account* account)
        : Sip(std::move(engine), std::move(event), nullptr, true), mAccount(account) {}
    // An outgoing call waiting for its engine call.
    TestSipCall(EventPointer event, const Registrator::Account* account)
        : Sip(std::move(event), nullptr, State::Trying, false, "account-1", "account-1"), mAccount(account) {}
    // Ignores the ID asked for, so a setting changed on the test's account is what the call sees.
    const Registrator::Account* registratorAccount(krel::string_ref) override { return mAccount; }
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

    // Not owned. The account must outlive the call, which the fixture ensures by clearing its
    // calls before its members are destroyed.
    const Registrator::Account* mAccount;
};

// The calls the redirection manager looks up.
class Calls final : public Call::Repository {
public:
    // Matches by the identity of the event object, not by its contents: an equal copy of an event
    // is not found. Tests must pass on the very event the call was built with. An unknown event
    // gives null.
    Call::Base* getCall(const EventPointer& id) override {
        for (const auto& call : mCalls)
            if (call->event().get() == id.get())
                return call.get();
        return nullptr;
    }
    krel::array<Listed> listCalls() override { return {}; }
    // Owns the calls. Since each is held by pointer, a reference to a call stays valid when a
    // later push_back makes the vector grow.
    std::vector<std::unique_ptr<TestSipCall>> mCalls;
};

// Holds our user agent, the calls it makes or receives and the account they share. Each test
// creates the agent itself, because the agent needs the port of a sipp that is already running.
class RedirectionPeer : public Diriziv::test::CallLoopTest {
protected:
    RedirectionPeer() : account(krel::string(krel::string_ref("account-1"))) {}
    // The calls hold engine calls obtained from the agent, so they must go first. Left to the
    // members' own order of destruction, the agent would go before them, as it is declared after
    // calls. In a skipped test the pointers are still null and the resets do nothing.
    ~RedirectionPeer() override {
        calls->mCalls.clear();
        probe.reset();
        ours.reset();
        settle();
    }
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test tries to start a
        // missing program.
        if (!have_program("sipp"))
            GTEST_SKIP() << "sipp is not installed";
    }
    // The entry is null until the test has created the agent, and again once the destructor has
    // reset it.
    std::vector<Diriziv::test::Account*> sides() override { return {ours.get()}; }

    // Empties the queue on each notice, wraps every engine call in a TestSipCall with a fresh
    // incoming event, then registers again so that later calls are noticed too.
    void takeIncoming() {
        ours->agent->notifyIncomingCall(krel::make_message([this] {
            while (ours->agent->queuedIncomingCallCount() > 0) {
                CallEvent::Pointer event(new CallEvent());
                event->accountId = krel::string(krel::string_ref("account-1"));
                event->direction = Rurezizer::EventHistory::DirectionIncoming;
                calls->mCalls.push_back(
                    std::make_unique<TestSipCall>(ours->agent->popIncomingCall(), std::move(event), &account));
            }
            takeIncoming();
        }));
    }

    Registrator::Account account;
    // Shared because the redirection manager takes only a weak pointer to the repository.
    krel::shared_ptr<Calls> calls = krel::make_shared<Calls>();
    std::unique_ptr<Diriziv::test::Account> ours;
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe;
};

TEST_F(RedirectionPeer, ACallWithForwardingConfiguredLeavesAs302ToTheTarget) {
    // sipp quits after one call over a single UDP socket, and -timeout_error makes running into
    // the 20 seconds a failure instead of a normal end.
    sipp_process sipp({"-sf", ::Sip::test::write_scenario("policy_forward.xml", forwardScenario()), "-i", "127.0.0.1",
                       "-m", "1", "-t", "u1", "-nostdin", "-timeout", "20s", "-timeout_error"});
    ours = std::make_unique<Diriziv::test::Account>("alice", 700, ::Sip::test::free_udp_port(), sipp.port(),
                                                    Rtp::test::Security::Plain);
    // Registered before the OPTIONS goes out, since sipp sends its INVITE right after answering
    // that.
    takeIncoming();
    probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
    // The check for an empty list comes first because back() is undefined on an empty vector. The
    // policy is given the call only once it rings.
    ASSERT_TRUE(runUntil(
        [&] { return !calls->mCalls.empty() && calls->mCalls.back()->state() == State::IncomingRinging; }, 8000));
    TestSipCall& call = *calls->mCalls.back();

    Call::Redirection::ManagerImpl manager(Call::Redirection::ManagerImpl::Environment{},
                                           krel::weak_ptr<Call::Repository>(calls));
    Call::IncomingCallPolicy::Environment environment;
    environment.settings = [] {
        Call::IncomingCallPolicy::Settings settings;
        settings.forwardingEnabled = true;
        settings.forwardingNumber = krel::string(krel::string_ref("sip:carol@example.org"));
        return settings;
    };
    environment.defaultAccountId = []() -> krel::optional<krel::string> {
        return krel::string(krel::string_ref("account-1"));
    };
    // The manager is a local declared before the policy, so this pointer is valid for as long as
    // the policy can ask for it.
    environment.redirection = [&]() -> Call::Redirection::Manager* { return &manager; };
    environment.createEvent = [](krel::string_ref accountId, const Rurezizer::EventHistory::StreamParty& party) {
        CallEvent::Pointer target(new CallEvent());
        target->remoteUsers.push_back(Rurezizer::EventHistory::StreamParty::toRemoteUser(party));
        target->accountId = krel::string(accountId);
        return target;
    };
    // Collects every answer, so the comparison with a single false also proves that the policy
    // answered exactly once, and before onIncomingCall returned, as the loop has not run in
    // between.
    std::vector<bool> answers;
    Call::IncomingCallPolicy policy(this, std::move(environment));
    policy.onIncomingCall(call, [&](bool notify) { answers.push_back(notify); });

    EXPECT_EQ(answers, std::vector<bool>{false}) << "a forwarded call is not announced";
    EXPECT_TRUE(manager.isForwardSource(call.event()));
    EXPECT_EQ(manager.getState(), Call::Redirection::RedirectState::InProgress());
    // sipp exits only after it has matched the 302 and sent its ACK, so the loop must keep running
    // until then.
    EXPECT_TRUE(runUntil([&] { return sipp.exited(); }, 20000)) << sipp.output();
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
    ASSERT_TRUE(runUntil([&] { return call.state() == State::IncomingForwarded; }, 5000)) << str(State::toString(call.state()));
    // The repository's state notice reaches the manager: the forward succeeded.
    manager.onCallStateChanged(call.event(), call.state());
    EXPECT_EQ(manager.getState(), Call::Redirection::RedirectState::Succeeded());
}

TEST_F(RedirectionPeer, ABlindTransferOfTheManagerIsTheCallsReferAndSucceedsOnTheNotify) {
    // Two calls: sipp's answer to our OPTIONS, and the call to transfer.
    sipp_process sipp({"-sf", ::Sip::test::write_scenario("manager_blind.xml", blindTransferScenario()), "-i",
                       "127.0.0.1", "-m", "2", "-t", "u1", "-nostdin", "-timeout", "20s", "-timeout_error"});
    // The scenario waits for a BYE after its NOTIFY and the test never hangs up itself, so the BYE
    // has to come from this setting. Without one sipp would time out and fail.
    account.autoHangupOnSuccessfulTransfer = true;
    ours = std::make_unique<Diriziv::test::Account>("alice", 700, ::Sip::test::free_udp_port(), sipp.port(),
                                                    Rtp::test::Security::Plain);
    CallEvent::Pointer event(new CallEvent());
    event->accountId = krel::string(krel::string_ref("account-1"));
    event->direction = Rurezizer::EventHistory::DirectionOutgoing;
    Rurezizer::EventHistory::RemoteUser bob;
    bob.transportUri = krel::string(krel::string_ref("bob@127.0.0.1"));
    event->remoteUsers.push_back(std::move(bob));
    // The event is passed without being moved because the test needs it again: it is the key by
    // which the manager finds this call.
    calls->mCalls.push_back(std::make_unique<TestSipCall>(event, &account));
    TestSipCall& call = *calls->mCalls.back();
    // sipp listens on a port chosen at run time, so the port must be in the URI that is called;
    // the event's own address for bob has none.
    std::unique_ptr<::Sip::Uri> uri =
        ours->agent->parseUri(krel::string(("sip:bob@127.0.0.1:" + std::to_string(sipp.port())).c_str()));
    // Gives the waiting call its engine call.
    ASSERT_TRUE(call.setCall(ours->agent->createCall(*uri, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {})));
    ASSERT_TRUE(runUntil([&] { return call.state() == State::Established; }, 8000)) << str(State::toString(call.state()));

    // The SDK's own way of sending the REFER; the rest of the environment is the test's.
    Call::Redirection::ManagerImpl::Environment environment;
    environment.transferToAddress = Call::Redirection::ManagerImpl::sdkEnvironment().transferToAddress;
    environment.callerIds = Call::Redirection::ManagerImpl::sdkEnvironment().callerIds;
    environment.account = [this](krel::string_ref) -> const Registrator::Account* { return &account; };
    Call::Redirection::ManagerImpl manager(std::move(environment), krel::weak_ptr<Call::Repository>(calls));
    // The repository's transfer-result notice, as it passes the call's outcome on.
    call.setTransferResultCallback([&](const CallEvent::Pointer& from, bool ok) { manager.onTransferResult(from, ok); });

    CallEvent::Pointer dave(new CallEvent());
    Rurezizer::EventHistory::RemoteUser target;
    target.transportUri = krel::string(krel::string_ref("dave@127.0.0.1"));
    dave->remoteUsers.push_back(std::move(target));
    dave->direction = Rurezizer::EventHistory::DirectionOutgoing;
    // As an attended source first, the call's caller IDs are kept for the consultation call: the
    // party our INVITE went to.
    manager.setAttendedTransferSource(event);
    ASSERT_TRUE(manager.getSourceCallerIds().has_value());
    const std::string callerIds = str(manager.getSourceCallerIds()->view());
    EXPECT_NE(callerIds.find("<CallerIds>"), std::string::npos) << callerIds;
    EXPECT_NE(callerIds.find("bob"), std::string::npos) << callerIds;
    // The immediate blind transfer replaces the attended flow that waits for its target.
    manager.blindTransfer(event, dave);
    EXPECT_EQ(manager.getState(), Call::Redirection::RedirectState::InProgress());
    // Waits for any state other than InProgress, so a failed transfer ends the wait at once and
    // shows up in the next check rather than as a timeout.
    ASSERT_TRUE(runUntil([&] { return manager.getState() != Call::Redirection::RedirectState::InProgress(); }, 8000));
    EXPECT_EQ(manager.getState(), Call::Redirection::RedirectState::Succeeded());
    // Success is reported on the NOTIFY, but sipp still has to receive the 200 for it and our BYE,
    // so the loop runs on until it exits.
    EXPECT_TRUE(runUntil([&] { return sipp.exited(); }, 20000)) << sipp.output();
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
}

} // namespace
