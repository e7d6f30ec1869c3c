// The SIP account's front of the glue layer over its real SIP engine: the caller's requests arrive as
// wire text through the recording transport on the fake clock, and what the engine answers is read
// back from the transport.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "rtp_session_test_support.h"
#include "sip_incoming_call_test_support.h"
#include "sip_log_capture.h"

namespace {

using SipAgent = Diriziv::UserAgent<Diriziv::Sip>;
using SipCall = Diriziv::Call<Diriziv::Sip>;
using State = Diriziv::Private::BasicCall::State;
using Change = SipAgent::NetworkChange;

std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::network::address ip(const char* text) {
    return krel::network::address::parse(krel::string_ref(text), 0, true);
}

// A detector with a scripted route and a notice slot the test fires.
class ScriptedDetector final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(krel::network::interface_snapshot& out) override { out = interfaces; }
    krel::network::address get_local_address_for(const krel::network::address&) override { return route; }
    bool is_monitoring_network_parameters() const override { return true; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message> m) override {
        notice = std::move(m);
    }
    void reset_network_parameters_changed_message() override { notice.reset(); }

    krel::network::interface_snapshot interfaces;
    krel::network::address route;
    krel::auto_ptr<krel::message> notice;
};

class DirizivUserAgent : public Sip::test::incoming_call_fixture {
protected:
    DirizivUserAgent() {
        clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
        transport = krel::make_shared<Sip::test::recording_transport>(clock);
        shared = krel::make_shared<Diriziv::Private::Shared>(nullptr, global,
                                                             krel::make_shared<Rtp::SharedContext>(clock));
        agent = makeAgent();
    }
    ~DirizivUserAgent() override {
        calls.clear();
        agent.reset();
    }

    std::unique_ptr<SipAgent> makeAgent() {
        SipAgent::Settings settings;
        settings.Sip_ = krel::auto_ptr<::Sip::Settings>(new ::Sip::Settings(routed()));
        settings.Rtp_ = Rtp::test::plainSettings();
        // The calls' sessions get no networks here, so each waits for one from its first offer on and
        // fails with NoNetwork once the wait runs out, ending its call. The tests move the clock by
        // whole address-query time-outs; the wait must outlast them.
        settings.Rtp_.MaxTimeToWaitForWorkingNetworkInMilliSeconds = 24 * 3600 * 1000;
        return std::make_unique<SipAgent>(shared, transport, std::move(settings), "Test");
    }

    ::Sip::Shared& sipEngine() { return agent->core().engine(); }

    void deliver(const Sip::test::caller_request& r) {
        auto parsed = Sip::test::parse_datagram(text_of(r));
        ASSERT_EQ(parsed.size(), 1u) << text_of(r);
        krel::auto_ptr<Sip::tree> m = std::move(parsed[0].message);
        Sip::set_attribute(*m, "transport", "udp");
        Sip::set_attribute(*m, "host", "127.0.0.1");
        Sip::set_attribute(*m, "port", "5070");
        sipEngine().transactionLayer().receive_request(std::move(m));
        clock->run_pending();
    }

    // The n-th caller's INVITE: its own Call-ID, branch and tag.
    static Sip::test::caller_request invite(int n) {
        Sip::test::caller_request r = Sip::test::invite_with(Sip::test::peerSdp);
        r.callId = "call-" + std::to_string(n);
        r.branch = "z9hG4bKinv" + std::to_string(n);
        r.fromTag = "tag" + std::to_string(n);
        return r;
    }

    std::unique_ptr<SipCall> outgoingCall(SipAgent& ua) {
        ::Sip::Uri remote;
        remote.scheme = krel::stable_array<char>(krel::string_ref("sip"));
        remote.user = krel::stable_array<char>(krel::string_ref("bob"));
        return ua.createCall(remote, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    }

    int countOf(const std::string& status) const {
        int n = 0;
        for (const std::string& s : statuses())
            n += s == status ? 1 : 0;
        return n;
    }

    krel::shared_ptr<Diriziv::Private::Shared> shared;
    std::unique_ptr<SipAgent> agent;
    std::vector<std::unique_ptr<SipCall>> calls;
};

TEST_F(DirizivUserAgent, OutgoingCallsAreBoundToTheCoreAndListed) {
    auto first = outgoingCall(*agent);
    auto second = outgoingCall(*agent);
    EXPECT_EQ(first->state(), State::Trying);
    ASSERT_NE(first->rtpSession(), nullptr);
    EXPECT_EQ(first->rtpSession()->direction(), Rtp::Direction::Outgoing);
    EXPECT_EQ(second->sessionNumber(), first->sessionNumber() + 1) << "one running number over the engine";
    EXPECT_EQ(&first->core(), &agent->core());
    EXPECT_EQ(str(first->remoteUri().user.view()), "bob");
    EXPECT_EQ(shared->sipCalls(), (std::vector<SipCall*>{first.get(), second.get()}));
    const std::string tag = str(first->logTag().view());
    EXPECT_EQ(tag.rfind("TestDirizivUserAgent[", 0), 0u) << tag;
    EXPECT_NE(tag.find("]DirizivSipCall["), std::string::npos) << tag;

    // The core, with its engine, lives on while a call holds it.
    first.reset();
    EXPECT_EQ(shared->sipCalls(), std::vector<SipCall*>{second.get()});
    agent.reset();
    EXPECT_EQ(str(second->core().engine().settings().Domain.view()), str(routed().Domain.view()));
    second.reset();
    EXPECT_TRUE(shared->sipCalls().empty());
}

TEST_F(DirizivUserAgent, IncomingInvitesAreQueuedAndAnnouncedOnce) {
    int announced = 0;
    agent->notifyIncomingCall(krel::make_message([&] { ++announced; }));
    EXPECT_EQ(agent->peekIncomingCall(), nullptr);
    EXPECT_EQ(agent->popIncomingCall(), nullptr);

    deliver(invite(1));
    EXPECT_EQ(announced, 1);
    ASSERT_EQ(agent->queuedIncomingCallCount(), 1);
    SipCall* head = agent->peekIncomingCall();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->state(), State::IncomingActive);
    EXPECT_EQ(head->rtpSession()->direction(), Rtp::Direction::Incoming);
    ASSERT_NE(head->incomingCall(), nullptr);
    EXPECT_EQ(head->incomingCall()->state(), ::Sip::IncomingCall::State::Offered);
    EXPECT_EQ(str(head->remoteUri().user.view()), "bob");

    // The message was used: a second call waits silently, until a new message is handed in, which is
    // posted at once since calls wait.
    deliver(invite(2));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(agent->queuedIncomingCallCount(), 2);
    agent->notifyIncomingCall(krel::make_message([&] { ++announced; }));
    EXPECT_EQ(announced, 1) << "posted, never run inside the call";
    clock->run_pending();
    EXPECT_EQ(announced, 2);

    // In arrival order; the SDK owns what it pops.
    calls.push_back(agent->popIncomingCall());
    calls.push_back(agent->popIncomingCall());
    EXPECT_EQ(calls[0].get(), head);
    EXPECT_EQ(str(calls[1]->incomingCall()->dialogId().callId.view()), "call-2");
    EXPECT_EQ(agent->queuedIncomingCallCount(), 0);
    EXPECT_TRUE(statuses().empty()) << "no answer was sent for a waiting call";
}

// The engine bounds the live incoming dialogs, but a call whose caller cancelled holds none: such calls
// used to pile up in the queue without bound. The queue now shares the engine's limit, and the INVITE
// that would pass it is answered 486.
TEST_F(DirizivUserAgent, QueueSharesTheEnginesBoundAndRefusesBeyondIt) {
    sipEngine().setIncomingCallLimit(2);
    for (int n = 1; n <= 2; ++n) {
        deliver(invite(n));
        deliver(Sip::test::cancel_of(invite(n)));
    }
    clock->run_pending();
    ASSERT_EQ(agent->queuedIncomingCallCount(), 2);
    EXPECT_EQ(agent->peekIncomingCall()->state(), State::IncomingMissed);
    EXPECT_EQ(sipEngine().incomingCallCount(), 0) << "the missed calls hold no dialog";
    EXPECT_EQ(countOf("487 Request Terminated INVITE"), 2);

    deliver(invite(3));
    EXPECT_EQ(agent->queuedIncomingCallCount(), 2);
    EXPECT_EQ(countOf("486 Busy Here INVITE"), 1);

    // Once the SDK takes a call there is room again.
    calls.push_back(agent->popIncomingCall());
    deliver(invite(4));
    EXPECT_EQ(agent->queuedIncomingCallCount(), 2);
    EXPECT_EQ(countOf("486 Busy Here INVITE"), 1);
    EXPECT_EQ(agent->popIncomingCall()->state(), State::IncomingMissed);
    EXPECT_EQ(agent->peekIncomingCall()->incomingCall()->state(), ::Sip::IncomingCall::State::Offered);
}

// A user agent that goes drops its waiting calls: the INVITE's transaction ends without an answer.
TEST_F(DirizivUserAgent, DestructionDropsWaitingCallsWithoutAnswer) {
    deliver(invite(1));
    ASSERT_EQ(agent->queuedIncomingCallCount(), 1);
    agent.reset();
    clock->run_pending();
    EXPECT_TRUE(statuses().empty()) << (statuses().empty() ? "" : statuses()[0]);
    EXPECT_TRUE(shared->sipCalls().empty());
}

// The engine is told unless the channel's local address is still up and still routes to its far end;
// the calls of this account are told either way, and other accounts' calls never.
TEST_F(DirizivUserAgent, NetworkChangesReachTheEngineAndTheAccountsCalls) {
    auto other = makeAgent();
    auto mine = outgoingCall(*agent);
    auto theirs = outgoingCall(*other);
    int mineAsked = 0;
    int theirsAsked = 0;
    mine->setNetworkChangeVeto(Diriziv::Private::NetworkChangeVeto([&](const Rtp::HintAddresses&) {
        ++mineAsked;
        return false;
    }));
    theirs->setNetworkChangeVeto(Diriziv::Private::NetworkChangeVeto([&](const Rtp::HintAddresses&) {
        ++theirsAsked;
        return false;
    }));

    // The channel as the transport last reported it; an engine told of a change forgets it.
    const auto reportChannel = [&] {
        krel::auto_ptr<::Sip::abstract_transport::channel_addresses_info> info(
            new ::Sip::abstract_transport::channel_addresses_info);
        info->addresses.local = ip("192.0.2.7");
        info->addresses.remote = ip("198.51.100.1");
        sipEngine().transportChannelAddressesChanged(std::move(info));
    };
    // The calls' address queries end (with what the engine knows) by their time limit at the latest.
    const auto settle = [&] {
        clock->advance_to(clock->now + Diriziv::Private::signallingChannelQueryTimeoutMs + 1);
    };

    ScriptedDetector routes;
    krel::network::network_interface up;
    up.address = ip("192.0.2.7");
    up.flags = krel::network::interface_flags::up;
    krel::network::network_interface down = up;
    down.flags = krel::network::interface_flags::none;
    krel::network::interface_snapshot withChannel;
    withChannel.push_back(up);
    krel::network::interface_snapshot channelDown;
    channelDown.push_back(down);

    const struct {
        const char* name;
        const krel::network::interface_snapshot* snapshot;
        Change kind;
        const char* route; // null: no route lookup offered
        bool engineTold;
    } rows[] = {
        {"an unspecified change always reaches the engine", &withChannel, Change::Unspecified, "192.0.2.7",
         true},
        {"the channel's address still up with its route", &withChannel, Change::AddressesOrRoutes,
         "192.0.2.7", false},
        {"the route now leaves elsewhere", &withChannel, Change::AddressesOrRoutes, "192.0.2.99", true},
        {"no route lookup to ask", &withChannel, Change::AddressesOrRoutes, nullptr, true},
        {"the channel's interface is down", &channelDown, Change::AddressesOrRoutes, "192.0.2.7", true},
    };
    // A new outgoing call waits for its first addresses: a change meanwhile only restarts that
    // query. Once they are in, every change asks the veto.
    settle();
    int expectedAsked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reportChannel();
        const int before = transport->network_changes;
        if (row.route)
            routes.route = ip(row.route);
        agent->networkParametersChanged(*row.snapshot, row.kind, row.route ? &routes : nullptr);
        EXPECT_EQ(transport->network_changes - before, row.engineTold ? 1 : 0);
        settle();
        EXPECT_EQ(mineAsked, ++expectedAsked);
        EXPECT_EQ(theirsAsked, 0);
    }

    // The detector's notices take the same road.
    auto detector = krel::make_shared<ScriptedDetector>();
    detector->interfaces = withChannel;
    detector->route = ip("192.0.2.99");
    agent->watchNetworkChanges(detector);
    ASSERT_TRUE(detector->notice);
    reportChannel();
    const int before = transport->network_changes;
    // What the detector posts after a settled change.
    krel::auto_ptr<krel::message> notice = std::move(detector->notice);
    notice->run();
    settle();
    EXPECT_EQ(transport->network_changes - before, 1);
    EXPECT_EQ(mineAsked, expectedAsked + 1);
    EXPECT_TRUE(detector->notice) << "listening again for the next change";
}

// The settings go to the log as one tree, the account's password masked.
TEST_F(DirizivUserAgent, LogsItsSettingsWithoutThePassword) {
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    agent->core().engine().settings().ProxyPassword = krel::string("hunter2-secret");
    agent->logSettings();
    ASSERT_TRUE(kept.flush_through(pump));
    bool seen = false;
    for (const auto& e : kept.got) {
        if (str(e->message.view()) != "Diriziv::UserAgent<Sip>::logSettings")
            continue;
        seen = true;
        EXPECT_EQ(str(e->correlation.view()), str(agent->core().logLabel().view()));
        const auto* field = e->find(krel::string_ref("Settings"));
        ASSERT_NE(field, nullptr);
        const std::string tree = str(field->view());
        EXPECT_EQ(tree.rfind("<UserAgentSettings>", 0), 0u) << tree;
        EXPECT_NE(tree.find("\n  <Sip"), std::string::npos) << tree;
        EXPECT_NE(tree.find("\n  <Rtp"), std::string::npos) << tree;
        EXPECT_EQ(tree.find("hunter2"), std::string::npos);
    }
    EXPECT_TRUE(seen);
}

} // namespace
