// The incoming-call policy forwarding a real SIP call: sipp calls our account's user agent (UDP on
// 127.0.0.1), the call object comes up ringing, and the policy, with forwarding configured, hands
// it to the redirection manager, whose forward puts a 302 with the target in its Contact on the
// wire. sipp's exit status says whether its side went as the scenario says.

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

std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }

const char* const peerSdp = "v=0\no=bob 2 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";

std::string reply(const std::string& status) {
    return "<send><![CDATA[\n\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]u[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\nContent-Length: 0\n\n]]></send>\n";
}

// sipp answers our OPTIONS (which shows it the way to us), calls us, expects our 302 to carol and
// acknowledges it.
std::string forwardScenario() {
    const std::string invite =
        "<send retrans=\"500\"><![CDATA[\n\nINVITE sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
        "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>\n"
        "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"
        "Max-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\n" +
        std::string(peerSdp) + "\n]]></send>\n";
    const std::string ack =
        "<send><![CDATA[\n\nACK sip:alice@127.0.0.1:[remote_port];transport=[transport] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]\n"
        "From: <sip:bob@example.com>;tag=[pid]a[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
        "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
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

// A SIP call whose account is the test's.
class TestSipCall final : public Call::Sip {
public:
    TestSipCall(EngineCallPointer engine, EventPointer event, const Registrator::Account* account)
        : Sip(std::move(engine), std::move(event), nullptr, true), mAccount(account) {}
    const Registrator::Account* registratorAccount(krel::string_ref) override { return mAccount; }
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

    const Registrator::Account* mAccount;
};

// The calls the redirection manager looks up.
class Calls final : public Call::Repository {
public:
    Call::Base* getCall(const EventPointer& id) override {
        for (const auto& call : mCalls)
            if (call->event().get() == id.get())
                return call.get();
        return nullptr;
    }
    krel::array<Listed> listCalls() override { return {}; }
    std::vector<std::unique_ptr<TestSipCall>> mCalls;
};

class IncomingForwardPeer : public Diriziv::test::CallLoopTest {
protected:
    IncomingForwardPeer() : account(krel::string(krel::string_ref("account-1"))) {}
    ~IncomingForwardPeer() override {
        calls->mCalls.clear();
        probe.reset();
        ours.reset();
        settle();
    }
    void SetUp() override {
        if (!have_program("sipp"))
            GTEST_SKIP() << "sipp is not installed";
    }
    std::vector<Diriziv::test::Account*> sides() override { return {ours.get()}; }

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
    krel::shared_ptr<Calls> calls = krel::make_shared<Calls>();
    std::unique_ptr<Diriziv::test::Account> ours;
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe;
};

TEST_F(IncomingForwardPeer, ACallWithForwardingConfiguredLeavesAs302ToTheTarget) {
    sipp_process sipp({"-sf", ::Sip::test::write_scenario("policy_forward.xml", forwardScenario()), "-i", "127.0.0.1",
                       "-m", "1", "-t", "u1", "-nostdin", "-timeout", "20s", "-timeout_error"});
    ours = std::make_unique<Diriziv::test::Account>("alice", 700, ::Sip::test::free_udp_port(), sipp.port(),
                                                    Rtp::test::Security::Plain);
    takeIncoming();
    probe = ::Sip::test::send_to_bob(ours->agent->core().engine(), "OPTIONS");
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
    environment.redirection = [&]() -> Call::Redirection::Manager* { return &manager; };
    environment.createEvent = [](krel::string_ref accountId, const Rurezizer::EventHistory::StreamParty& party) {
        CallEvent::Pointer target(new CallEvent());
        target->remoteUsers.push_back(Rurezizer::EventHistory::StreamParty::toRemoteUser(party));
        target->accountId = krel::string(accountId);
        return target;
    };
    std::vector<bool> answers;
    Call::IncomingCallPolicy policy(this, std::move(environment));
    policy.onIncomingCall(call, [&](bool notify) { answers.push_back(notify); });

    EXPECT_EQ(answers, std::vector<bool>{false}) << "a forwarded call is not announced";
    EXPECT_TRUE(manager.isForwardSource(call.event()));
    EXPECT_EQ(manager.getState(), Call::Redirection::RedirectState::InProgress());
    EXPECT_TRUE(runUntil([&] { return sipp.exited(); }, 20000)) << sipp.output();
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
    ASSERT_TRUE(runUntil([&] { return call.state() == State::IncomingForwarded; }, 5000)) << str(State::toString(call.state()));
    // The repository's state notice reaches the manager: the forward succeeded.
    manager.onCallStateChanged(call.event(), call.state());
    EXPECT_EQ(manager.getState(), Call::Redirection::RedirectState::Succeeded());
}

} // namespace
