// The account's user agent over the recording transport and the fake clock: the incoming-call queue
// (alone, as a ring, and behind the INVITE handler with its one-shot notice and the engine's bound),
// CANCEL matching against the live incoming calls, the OPTIONS answer and the peer capabilities it
// learns, what destroying the user agent does to waiting and taken calls, the registration factory, the
// non-standard header rules on requests and responses, destination parsing and the operations passed
// on to the engine.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Sip_NonStandardHeaders.h"
#include "Sip_RegistrationCisco.h"
#include "Sip_RegistrationDefault.h"
#include "Sip_RegistrationFactory.h"
#include "Sip_StirVerification.h"
#include "Sip_UserAgent.h"
#include "sip/sip_message_check.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

// ---- the queue alone

TEST(SipIncomingCallQueue, keeps_the_arrival_order_while_slots_are_reused_and_the_array_grows) {
    // "+" adds the next number, "-" takes one; then the slots the array has and where the oldest is.
    const struct {
        const char* ops;
        std::int32_t slots;
        std::int32_t oldest;
    } rows[] = {
        {"+++---", 3, 0},
        {"++-+", 2, 1},
        // Full with the oldest in slot 1: the new entry goes in at slot 1, after the newest (slot 0).
        {"++-++", 3, 2},
        {"++-++---", 3, 0},
        // Emptied and filled again without growing; grown while full with the oldest in slot 0 (the
        // entry is appended) and elsewhere (inserted).
        {"+++---+++---+++", 3, 0},
        {"+++-+-+-++", 4, 0},
        {"+++--++-+++", 5, 0},
        {"+++-++--+-+++", 5, 2},
        {"+-+-+-+", 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ops);
        BasicIncomingCallQueue<krel::auto_ptr<int>> queue;
        std::deque<int> expected;
        int next = 0;
        for (const char* op = r.ops; *op; ++op) {
            if (*op == '+') {
                queue.push(krel::auto_ptr<int>(new int(next)));
                expected.push_back(next++);
            } else {
                krel::auto_ptr<int> taken = queue.take();
                ASSERT_TRUE(taken);
                EXPECT_EQ(*taken, expected.front());
                expected.pop_front();
            }
            ASSERT_EQ(queue.size(), static_cast<std::int32_t>(expected.size()));
        }
        EXPECT_EQ(queue.slotCount(), r.slots);
        EXPECT_EQ(queue.oldestIndex(), r.oldest);
        while (!queue.empty()) {
            EXPECT_EQ(*queue.take(), expected.front());
            expected.pop_front();
        }
        EXPECT_EQ(queue.oldestIndex(), 0) << "back to 0 once empty";
    }

    // A long mixed run against a plain double-ended queue.
    BasicIncomingCallQueue<int> queue;
    std::deque<int> expected;
    std::uint32_t state = 12345;
    for (int i = 0; i < 5000; ++i) {
        state = state * 1103515245u + 12345u;
        if (expected.empty() || (state >> 16) % 5 < 3) {
            queue.push(i);
            expected.push_back(i);
        } else {
            ASSERT_EQ(queue.take(), expected.front()) << i;
            expected.pop_front();
        }
    }
    EXPECT_EQ(queue.size(), static_cast<std::int32_t>(expected.size()));
    BasicIncomingCallQueue<int> empty;
    EXPECT_THROW(empty.take(), krel::general_exception);
}

// ---- requests of a peer

struct peer_request {
    explicit peer_request(std::string m) : method(std::move(m)) {}
    std::string method;
    std::string uri = "sip:alice@127.0.0.1";
    std::string callId = "call-1";
    std::string cseq = "1";
    std::string branch = "z9hG4bKinv1";
    std::string fromTag = "bobtag";
    std::string extra; // header lines, each ending in \r\n
    std::string contact = "Contact: <sip:bob@127.0.0.1:5070>\r\n";
    std::string body; // sent as text/plain when not empty
};

std::string text_of(const peer_request& r) {
    return r.method + " " + r.uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=" + r.branch +
           "\r\nFrom: <sip:bob@example.com>;tag=" + r.fromTag + "\r\nTo: <sip:alice@example.com>\r\nCall-ID: " +
           r.callId + "\r\nCSeq: " + r.cseq + " " + r.method + "\r\n" + r.contact + "Max-Forwards: 70\r\n" + r.extra +
           (r.body.empty() ? "" : "Content-Type: text/plain\r\n") + "Content-Length: " + std::to_string(r.body.size()) +
           "\r\n\r\n" + r.body;
}

peer_request invite(const std::string& callId, const std::string& branch) {
    peer_request r{"INVITE"};
    r.callId = callId;
    r.branch = branch;
    return r;
}

peer_request cancel_of(const peer_request& invite) {
    peer_request r = invite;
    r.method = "CANCEL";
    r.contact.clear();
    return r;
}

class user_agent_fixture : public ::testing::Test {
protected:
    ~user_agent_fixture() override {
        taken.clear();
        ua.reset();
    }

    static Settings routed() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        return s;
    }

    void start(Settings s = routed()) {
        clock = krel::make_shared<virtual_clock_dispatcher>();
        transport = krel::make_shared<recording_transport>(clock);
        ua = std::make_unique<UserAgent>(nullptr, global, transport, krel::auto_ptr<Settings>(new Settings(std::move(s))),
                                         "Test");
    }

    // As a channel hands it over: stamped with the transport and the address it came from.
    void receive(const peer_request& r, const std::string& host = "127.0.0.1", const std::string& port = "5070",
                 const std::string& over = "udp") {
        auto parsed = parse_datagram(text_of(r));
        ASSERT_EQ(parsed.size(), 1u);
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        set_attribute(*m, "transport", bytes_of(over));
        set_attribute(*m, "host", bytes_of(host));
        set_attribute(*m, "port", bytes_of(port));
        ua->engine().transactionLayer().receive_request(std::move(m));
        clock->run_pending();
    }

    // The status lines of the final responses sent, with the method of their CSeq.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const std::string& t : transport->texts)
            if (t.rfind("SIP/2.0 ", 0) == 0 && t.rfind("SIP/2.0 100 ", 0) != 0) {
                const std::size_t cseq = t.find("\r\nCSeq: ");
                const std::size_t method = t.find(' ', cseq + 8) + 1;
                out.push_back(t.substr(8, t.find("\r\n") - 8) + " " + t.substr(method, t.find("\r\n", method) - method));
            }
        return out;
    }

    // A notice that takes every waiting call, then installs itself again.
    void take_calls_when_notified() {
        ua->setIncomingCallNotification(krel::make_message([this] {
            ++notices;
            while (ua->queuedIncomingCallCount() > 0)
                taken.push_back(ua->takeIncomingCall());
            take_calls_when_notified();
        }));
    }

    std::string taken_call_ids() const {
        std::string out;
        for (const auto& c : taken)
            out += str(child(child(c->request(), "Headers"), "Call-ID").data.view()) + " ";
        return out;
    }

    global_info global;
    krel::shared_ptr<virtual_clock_dispatcher> clock;
    krel::shared_ptr<recording_transport> transport;
    std::unique_ptr<UserAgent> ua;
    std::vector<krel::auto_ptr<IncomingCall>> taken;
    int notices = 0;
};

TEST_F(user_agent_fixture, options_are_answered_200_with_accept_and_the_peers_feature_tags_are_learnt) {
    const struct {
        const char* contact;
        bool learnt;
    } rows[] = {
        {"Contact: <sip:bob@127.0.0.1:5070>;+sip.instance=\"<urn:uuid:1>\";video\r\n", true},
        {"Contact: <sip:bob@127.0.0.1:5070>\r\n", false},
        {"Contact: <sip:bob@127.0.0.1:5070>;expires=60\r\n", false},
        {"", false},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.contact);
        start();
        transport->texts.clear();
        peer_request options{"OPTIONS"};
        options.callId = "opt-" + std::to_string(++n);
        options.contact = r.contact;
        receive(options);
        ASSERT_EQ(statuses(), std::vector<std::string>{"200 OK OPTIONS"});
        const std::string& answer = transport->texts.back();
        EXPECT_NE(answer.find("\r\nAccept: application/sdp\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nAllow: "), std::string::npos) << answer;
        const feature_set* tags = ua->peerCapabilities().find("sip:bob@example.com");
        EXPECT_EQ(tags != nullptr, r.learnt);
        EXPECT_EQ(ua->peerCapabilities().size(), r.learnt ? 1 : 0);
        if (tags) {
            EXPECT_NE(tags->find("sip.video"), nullptr);
            EXPECT_NE(tags->find("sip.instance"), nullptr);
        }
    }
}

// RFC 3261 section 8.2.2: a Request-URI scheme we take no requests for gets 416, and a Require naming
// option tags we do not support gets 420 with those tags (each once) in Unsupported, before any
// handler sees the request. Proxy-Require is for proxies; ACK and CANCEL are never refused for it.
TEST_F(user_agent_fixture, unsupported_schemes_and_required_extensions_are_refused) {
    const struct {
        const char* name;
        const char* method;
        const char* uri;
        const char* extra;
        const char* status;
        const char* unsupported; // the Unsupported line expected, or empty for none
    } rows[] = {
        {"a supported option", "OPTIONS", "sip:alice@127.0.0.1", "Require: replaces\r\n", "200 OK OPTIONS", ""},
        {"unknown options, each listed once",
         "OPTIONS", "sip:alice@127.0.0.1", "Require: nothingSupportsThis, replaces, other, nothingSupportsThis\r\n",
         "420 Bad Extension OPTIONS", "Unsupported: nothingSupportsThis, other"},
        {"reliable provisional answers are not offered", "INVITE", "sip:alice@127.0.0.1", "Require: 100rel\r\n",
         "420 Bad Extension INVITE", "Unsupported: 100rel"},
        {"Proxy-Require is not ours to check", "OPTIONS", "sip:alice@127.0.0.1",
         "Proxy-Require: noProxiesSupportThis\r\n", "200 OK OPTIONS", ""},
        {"a SIPS URI", "OPTIONS", "sips:alice@127.0.0.1", "", "200 OK OPTIONS", ""},
        {"a telephone number", "OPTIONS", "tel:+15551234567", "", "200 OK OPTIONS", ""},
        {"an unknown scheme", "OPTIONS", "nobodyKnowsThisScheme:totallyopaquecontent", "",
         "416 Unsupported URI Scheme OPTIONS", ""},
        {"a known but atypical scheme", "OPTIONS", "soap.beep://192.0.2.103:3002", "",
         "416 Unsupported URI Scheme OPTIONS", ""},
        {"the scheme before the extensions", "INVITE", "im:alice@example.com", "Require: 100rel\r\n",
         "416 Unsupported URI Scheme INVITE", ""},
        {"a CANCEL is never refused for its Require", "CANCEL", "sip:alice@127.0.0.1", "Require: other\r\n",
         "481 Call Does Not Exist CANCEL", ""},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        take_calls_when_notified();
        peer_request request{r.method};
        request.callId = "ext-" + std::to_string(++n);
        request.uri = r.uri;
        request.extra = r.extra;
        receive(request);
        ASSERT_EQ(statuses(), std::vector<std::string>{r.status});
        const std::string& answer = transport->texts.back();
        if (*r.unsupported) {
            EXPECT_NE(answer.find(std::string("\r\n") + r.unsupported + "\r\n"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer.find("\r\nUnsupported: "), std::string::npos) << answer;
        }
        if (std::string(r.status).rfind("4", 0) == 0) {
            EXPECT_TRUE(taken.empty()) << "a refused INVITE is no call";
        }
        taken.clear();
    }
}

// A request the channel found ill-formed carries the verdict; the engine answers it with that status
// and a Warning naming the fault, and nobody else sees it. An ACK is only dropped.
TEST_F(user_agent_fixture, requests_the_channel_refused_get_the_verdict_as_their_answer) {
    start();
    take_calls_when_notified();
    const auto marked = [this](const peer_request& r, const rejection& verdict) {
        auto parsed = parse_datagram(text_of(r));
        ASSERT_EQ(parsed.size(), 1u);
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        set_attribute(*m, "transport", "udp");
        set_attribute(*m, "host", "127.0.0.1");
        set_attribute(*m, "port", "5070");
        mark_refused(*m, verdict);
        ua->engine().transactionLayer().receive_request(std::move(m));
        clock->run_pending();
    };
    marked(invite("bad-1", "z9hG4bKbad1"), rejection{400, "Bad Request", "Date not in GMT"});
    peer_request options{"OPTIONS"};
    options.callId = "bad-2";
    marked(options, rejection{505, "Version Not Supported", "unsupported SIP version"});
    peer_request ack{"ACK"};
    ack.callId = "bad-3";
    marked(ack, rejection{400, "Bad Request", "malformed CSeq"});
    EXPECT_EQ(statuses(), (std::vector<std::string>{"400 Bad Request INVITE", "505 Version Not Supported OPTIONS"}));
    EXPECT_NE(transport->texts.back().find("\r\nWarning: 399 "), std::string::npos) << transport->texts.back();
    EXPECT_NE(transport->texts.back().find("\"unsupported SIP version\""), std::string::npos) << transport->texts.back();
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(ua->engine().dialogCount(), 0);
}

// The caller verification headers are believed only from the account's proxy: the address and
// transport the INVITE arrived on must be those the transport resolved the first route to (or the
// route's own address when it is one).
TEST_F(user_agent_fixture, caller_verification_is_read_only_from_the_accounts_proxy) {
    const auto named = [] {
        Settings s = account_settings();
        add_route(s.RouteSet, "proxy.example.com", "5060", "tls");
        return s;
    };
    const struct {
        const char* name;
        bool byName;
        const char* remote; // the channel's remote address the transport reports, or empty
        const char* host;
        const char* port;
        const char* over;
        std::int32_t status;
    } rows[] = {
        {"from the route's address", false, "", "127.0.0.1", "5060", "udp", StirVerification::StatusPassed},
        {"from another port of its host", false, "", "127.0.0.1", "5070", "udp", StirVerification::StatusNone},
        {"from its address over another transport", false, "", "127.0.0.1", "5060", "tcp",
         StirVerification::StatusNone},
        {"a named proxy before it is resolved", true, "", "192.0.2.10", "5060", "tls", StirVerification::StatusNone},
        {"from the resolved address", true, "192.0.2.10:5060", "192.0.2.10", "5060", "tls",
         StirVerification::StatusPassed},
        {"TLS carrying sip: URIs is the same transport", true, "192.0.2.10:5060", "192.0.2.10", "5060", "tls+sip:",
         StirVerification::StatusPassed},
        {"from the resolved IPv6 address", true, "[2001:db8::1]:5060", "[2001:db8::1]", "5060", "tls",
         StirVerification::StatusPassed},
        {"from an address beside it", true, "192.0.2.10:5060", "192.0.2.11", "5060", "tls",
         StirVerification::StatusNone},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start(r.byName ? named() : routed());
        take_calls_when_notified();
        if (*r.remote) {
            auto info = krel::auto_ptr<abstract_transport::channel_addresses_info>(
                new abstract_transport::channel_addresses_info);
            info->transport = krel::string("tls");
            info->destinations.push_back(name_record{krel::string("proxy.example.com"), krel::string(),
                                                     krel::string("5060")});
            info->addresses.local = krel::network::address::parse("192.0.2.99:5061", 0, true);
            info->addresses.remote = krel::network::address::parse(bytes_of(r.remote), 0, true);
            ua->engine().transportChannelAddressesChanged(std::move(info));
        }
        ++n;
        peer_request call = invite("stir-" + std::to_string(n), "z9hG4bKstir" + std::to_string(n));
        call.extra = "P-Stir-Verstat: TN-Validation-Passed\r\nP-Attestation-Indicator: A\r\n"
                     "P-Origination-ID: 1b2c-33\r\n";
        receive(call, r.host, r.port, r.over);
        ASSERT_EQ(taken.size(), 1u);
        const StirVerification& got = taken[0]->callerVerification();
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.attestation, r.status ? StirVerification::AttestationA : StirVerification::AttestationNone);
        EXPECT_EQ(str(got.originationId.view()), r.status ? "1b2c-33" : "");
        taken.clear();
    }
}

TEST(SipPeerCapabilities, a_later_store_replaces_and_the_oldest_peer_goes_first_past_the_bound) {
    PeerCapabilities peers;
    feature_set video, audio;
    add_feature(video, "sip.video", "TRUE");
    add_feature(audio, "sip.audio", "TRUE");
    peers.store("sip:a@x", video);
    peers.store("sip:a@x", audio);
    ASSERT_NE(peers.find("sip:a@x"), nullptr);
    EXPECT_EQ(*peers.find("sip:a@x"), audio);
    EXPECT_EQ(peers.find("sip:A@x"), nullptr) << "the identity text is compared exactly";
    for (int i = 0; i < PeerCapabilities::maxPeers; ++i) {
        const std::string peer = "sip:p" + std::to_string(i) + "@x";
        peers.store(bytes_of(peer), video);
        if (i == 0)
            peers.store("sip:a@x", audio); // stored again: now younger than p0
    }
    EXPECT_EQ(peers.size(), PeerCapabilities::maxPeers);
    EXPECT_EQ(peers.find("sip:p0@x"), nullptr) << "the oldest store is forgotten first";
    EXPECT_NE(peers.find("sip:a@x"), nullptr);
    EXPECT_NE(peers.find("sip:p1@x"), nullptr);
}

TEST_F(user_agent_fixture, invites_before_the_notification_wait_and_come_out_oldest_first) {
    start();
    receive(invite("c1", "z9hG4bK1"));
    receive(invite("c2", "z9hG4bK2"));
    EXPECT_EQ(ua->queuedIncomingCallCount(), 2);
    EXPECT_EQ(ua->liveIncomingCalls().size(), 2u);
    EXPECT_EQ(ua->engine().activeCallCount(), 2u);
    EXPECT_EQ(statuses(), std::vector<std::string>{}) << "nothing answers a waiting call";

    // Installing while calls wait posts at once.
    take_calls_when_notified();
    EXPECT_EQ(notices, 0) << "posted, not called";
    clock->run_pending();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(taken_call_ids(), "c1 c2 ");
    EXPECT_EQ(taken[0]->state(), IncomingCall::State::Offered);

    // The notice is used once per arrival; the one installed again tells of the next call.
    receive(invite("c3", "z9hG4bK3"));
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(taken_call_ids(), "c1 c2 c3 ");

    // A taken call answers its INVITE finally once; a second final answer and its destruction later
    // send nothing more.
    taken[0]->sendRinging();
    taken[0]->rejectBusy();
    EXPECT_EQ(taken[0]->state(), IncomingCall::State::Rejected);
    EXPECT_TRUE(taken[0]->answered());
    taken[0]->rejectTemporarilyUnavailable();
    EXPECT_EQ(taken[0]->state(), IncomingCall::State::Rejected);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"180 Ringing INVITE", "486 Busy Here INVITE"}));
    taken.erase(taken.begin());
    EXPECT_EQ(statuses().size(), 2u);
    EXPECT_EQ(ua->liveIncomingCalls().size(), 2u);
    EXPECT_EQ(ua->engine().activeCallCount(), 2u);
}

TEST_F(user_agent_fixture, a_second_notification_replaces_the_first_and_withdraws_what_it_queued) {
    start();
    receive(invite("c1", "z9hG4bK1"));
    std::vector<std::string> ran;
    ua->setIncomingCallNotification(krel::make_message([&ran] { ran.push_back("first"); }));
    ua->setIncomingCallNotification(krel::make_message([&ran] { ran.push_back("second"); }));
    clock->run_pending();
    EXPECT_EQ(ran, std::vector<std::string>{"second"});

    // Installed while nothing waits: held until the next call.
    taken.push_back(ua->takeIncomingCall());
    ua->setIncomingCallNotification(krel::make_message([&ran] { ran.push_back("third"); }));
    ua->setIncomingCallNotification(krel::make_message([&ran] { ran.push_back("fourth"); }));
    clock->run_pending();
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    receive(invite("c2", "z9hG4bK2"));
    receive(invite("c3", "z9hG4bK3"));
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "fourth"})) << "posted once for two calls";
}

TEST_F(user_agent_fixture, a_cancel_that_matches_ends_the_call_487_and_others_get_481) {
    const peer_request call = invite("c1", "z9hG4bKinv");
    const struct {
        const char* name;
        peer_request cancel;
        bool matches;
    } rows[] = {
        {"same", cancel_of(call), true},
        {"other branch", [&] { auto c = cancel_of(call); c.branch = "z9hG4bKother"; return c; }(), false},
        {"other Call-ID", [&] { auto c = cancel_of(call); c.callId = "c2"; return c; }(), false},
        {"other From tag", [&] { auto c = cancel_of(call); c.fromTag = "eve"; return c; }(), false},
        {"other CSeq", [&] { auto c = cancel_of(call); c.cseq = "2"; return c; }(), false},
        {"with a Reason", [&] {
             auto c = cancel_of(call);
             c.extra = "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n";
             return c;
         }(),
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        take_calls_when_notified();
        receive(call);
        ASSERT_EQ(taken.size(), 1u);
        std::vector<std::string> ran;
        taken[0]->notifyStateChanged(krel::make_message([&ran] { ran.push_back("changed"); }));
        receive(r.cancel);
        if (r.matches) {
            EXPECT_EQ(statuses(), (std::vector<std::string>{"487 Request Terminated INVITE", "200 OK CANCEL"}));
            EXPECT_EQ(taken[0]->state(), IncomingCall::State::Missed);
            EXPECT_EQ(ran, std::vector<std::string>{"changed"});
        } else {
            EXPECT_EQ(statuses(), std::vector<std::string>{"481 Call Does Not Exist CANCEL"});
            EXPECT_EQ(taken[0]->state(), IncomingCall::State::Offered);
            EXPECT_TRUE(ran.empty());
        }
        EXPECT_EQ(str(taken[0]->reason().text.view()), r.cancel.extra.empty() ? "" : "Call completed elsewhere");
        taken.clear();
        ua.reset();
    }

    // After the final answer a CANCEL changes nothing but is still answered 200.
    start();
    take_calls_when_notified();
    receive(call);
    taken[0]->rejectBusy();
    receive(cancel_of(call));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"486 Busy Here INVITE", "200 OK CANCEL"}));
    EXPECT_EQ(taken[0]->state(), IncomingCall::State::Rejected);
}

TEST_F(user_agent_fixture, destroying_the_user_agent_closes_the_waiting_calls_and_spares_the_taken_ones) {
    start();
    receive(invite("c1", "z9hG4bK1"));
    taken.push_back(ua->takeIncomingCall());
    receive(invite("c2", "z9hG4bK2"));
    receive(invite("c3", "z9hG4bK3"));
    EXPECT_EQ(ua->engine().dialogCount(), 3);
    Shared* engine = &ua->engine();
    ua.reset();
    // Each waiting caller hears at once that nobody will answer.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"480 Temporarily Unavailable INVITE",
                                                    "480 Temporarily Unavailable INVITE"}));
    // The taken call keeps the engine alive; it ends the same way when it goes unanswered.
    EXPECT_EQ(engine->referenceCount(), 2) << "the call and its dialog";
    EXPECT_EQ(engine->activeCallCount(), 1u);
    EXPECT_EQ(engine->dialogCount(), 1);
    taken.clear();
    EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(user_agent_fixture, queued_calls_count_toward_the_bound_on_incoming_calls) {
    start();
    ua->engine().setIncomingCallLimit(2);
    receive(invite("c1", "z9hG4bK1"));
    receive(invite("c2", "z9hG4bK2"));
    receive(invite("c3", "z9hG4bK3"));
    EXPECT_EQ(ua->queuedIncomingCallCount(), 2);
    EXPECT_EQ(statuses(), std::vector<std::string>{"486 Busy Here INVITE"});
    // A call the call layer lets go frees its place (and tells the caller nobody answers).
    taken.push_back(ua->takeIncomingCall());
    taken.clear();
    receive(invite("c4", "z9hG4bK4"));
    EXPECT_EQ(ua->queuedIncomingCallCount(), 2);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"486 Busy Here INVITE", "480 Temporarily Unavailable INVITE"}));
}

// ---- the registration factory

struct counting_scheduler final : IRegistration::RefreshScheduler {
    explicit counting_scheduler(int& alive) : alive(alive) { ++alive; }
    ~counting_scheduler() override { --alive; }
    krel::handle2 schedule(std::int32_t) override { return {}; }
    int& alive;
};

struct counting_factory final : RefreshSchedulerFactory {
    std::unique_ptr<IRegistration::RefreshScheduler> create(IRegistration::Owner& owner) override {
        owners.push_back(&owner);
        EXPECT_TRUE(owner.registration) << "the registration is made first";
        return std::make_unique<counting_scheduler>(alive);
    }
    std::vector<IRegistration::Owner*> owners;
    int alive = 0;
};

TEST(SipRegistrationFactory, chooses_by_the_device_model_tag_and_takes_the_global_scheduler) {
    const struct {
        const char* capability;
        bool cisco;
        bool factory;
    } rows[] = {
        {"", false, false},
        {"", false, true},
        {"sip.video", false, true},
        {RegistrationCisco::deviceModelCapability, true, false},
        {RegistrationCisco::deviceModelCapability, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.capability) + (r.factory ? " with a factory" : ""));
        engine_harness h;
        auto factory = std::make_shared<counting_factory>();
        if (r.factory)
            h.global.refresh_scheduler_factory = factory;
        Settings s = account_settings();
        if (*r.capability)
            add_feature(s.Optional_.Capabilities, r.capability, "<8865>");
        engine_ref e(h.make(std::move(s)));
        const std::int32_t references = e->referenceCount();
        {
            IRegistration::Owner owner;
            createRegistration(owner, *e);
            ASSERT_TRUE(owner.registration);
            EXPECT_EQ(dynamic_cast<RegistrationCisco*>(owner.registration.get()) != nullptr, r.cisco);
            EXPECT_EQ(dynamic_cast<RegistrationDefault*>(owner.registration.get()) != nullptr, !r.cisco);
            EXPECT_EQ(owner.scheduler != nullptr, r.factory);
            EXPECT_EQ(factory->alive, r.factory ? 1 : 0);
            const std::int32_t withOne = e->referenceCount();
            EXPECT_GT(withOne, references);

            // A second call replaces both, deleting the first ones.
            IRegistration* first = owner.registration.get();
            createRegistration(owner, *e);
            EXPECT_NE(owner.registration.get(), first);
            EXPECT_EQ(e->referenceCount(), withOne) << "the first registration gave its references back";
            EXPECT_EQ(factory->alive, r.factory ? 1 : 0);
            EXPECT_EQ(factory->owners.size(), r.factory ? 2u : 0u);
            if (r.factory) {
                EXPECT_EQ(factory->owners[0], &owner);
            }

            // Without a factory any more, the record keeps no scheduler.
            h.global.refresh_scheduler_factory.reset();
            createRegistration(owner, *e);
            EXPECT_EQ(owner.scheduler, nullptr);
            EXPECT_EQ(factory->alive, 0);
        }
        EXPECT_EQ(e->referenceCount(), references);
    }
}

TEST_F(user_agent_fixture, the_user_agent_makes_its_registration_through_the_factory) {
    auto factory = std::make_shared<counting_factory>();
    global.refresh_scheduler_factory = factory;
    start();
    EXPECT_NE(dynamic_cast<RegistrationDefault*>(&ua->registration()), nullptr);
    ASSERT_EQ(factory->owners.size(), 1u);
    EXPECT_EQ(factory->owners[0], &ua->registrationOwner());
    ua->setPresence(nullptr);
    ua.reset();
    EXPECT_EQ(factory->alive, 0);
}

// ---- non-standard headers

TEST(SipNonStandardHeaders, rules_merge_by_method_and_code_and_unsafe_ones_are_refused) {
    NonStandardHeaders rules;
    EXPECT_TRUE(rules.empty());
    ASSERT_TRUE(rules.setHeaderRule("*", "X-All", "all"));
    ASSERT_TRUE(rules.setHeaderRule("*", "X-Both", "star"));
    ASSERT_TRUE(rules.setHeaderRule("INVITE", "x-both", "invite"));
    ASSERT_TRUE(rules.setHeaderRule("*", "xxx", "X-Code", "any"));
    ASSERT_TRUE(rules.setHeaderRule("*", "4XX", "X-Code", "4xx"));
    ASSERT_TRUE(rules.setHeaderRule("INVITE", "48x", "X-Code", "48x"));
    ASSERT_TRUE(rules.setHeaderRule("INVITE", "486", "X-Exact", "486"));
    const struct {
        const char* method;
        const char* code;
        const char* expected; // the headers set, in the node's order
    } rows[] = {
        {"OPTIONS", "", "X-Existing=old;X-All=all;X-Both=star;"},
        {"INVITE", "", "X-Existing=old;X-All=all;X-Both=invite;"},
        {"INVITE", "200", "X-Existing=old;X-Code=any;"},
        {"OPTIONS", "486", "X-Existing=old;X-Code=4xx;"},
        {"INVITE", "480", "X-Existing=old;X-Code=48x;"},
        {"INVITE", "486", "X-Existing=old;X-Code=48x;X-Exact=486;"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.code);
        tree headers(shared_name("Headers"));
        child_add(headers, "X-Existing").data = krel::stable_array<char>(text_ref("old"));
        rules.apply(headers, r.method, r.code);
        std::string got;
        for (const tree& h : headers.nodes)
            got += str(h.name.view()) + "=" + str(h.data.view()) + ";";
        EXPECT_EQ(got, r.expected);
    }
    // A present header takes the rule's value.
    ASSERT_TRUE(rules.setHeaderRule("*", "X-Existing", "new"));
    tree headers(shared_name("Headers"));
    child_add(headers, "x-existing").data = krel::stable_array<char>(text_ref("old"));
    rules.apply(headers, "BYE");
    EXPECT_EQ(str(child(headers, "x-existing").data.view()), "new");
    EXPECT_EQ(headers.nodes.size(), 3);

    rules.removeHeaderRule("*", "X-EXISTING");
    rules.removeHeaderRule("*", "4xx", "X-Code");
    tree after(shared_name("Headers"));
    rules.apply(after, "BYE", "404");
    EXPECT_EQ(str(child(after, "X-Code").data.view()), "any");
    EXPECT_EQ(after.find_node_index("X-Existing"), -1);

    // Names and methods must be tokens and values one line: anything else could start headers of its own.
    const struct {
        const char* method;
        const char* selector; // "" for a request rule
        std::string name;
        std::string value;
    } refused[] = {
        {"*", "", "X-Bad Name", "v"},
        {"*", "", "X-Colon:", "v"},
        {"*", "", "", "v"},
        {"*", "", "X-Evil\r\nVia", "v"},
        {"*", "", "X-Evil", "v\r\nVia: SIP/2.0/UDP evil.example"},
        {"*", "", "X-Evil", "v\nContent-Length: 99"},
        {"*", "", "X-Evil", "v\rx"},
        {"*", "", "X-Evil", std::string("v\0x", 3)},
        {"IN VITE", "", "X-A", "v"},
        {"", "", "X-A", "v"},
        {"*", "2x0", "X-A", "v"},
        {"*", "2xxx", "X-A", "v"},
        {"*", "abc", "X-A", "v"},
        {"*", "2xx", "X-A", "v\r\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name + "|" + r.value);
        NonStandardHeaders fresh;
        const text_ref name(r.name.data(), static_cast<std::int32_t>(r.name.size()));
        const text_ref value(r.value.data(), static_cast<std::int32_t>(r.value.size()));
        EXPECT_FALSE(*r.selector ? fresh.setHeaderRule(r.method, r.selector, name, value)
                                 : fresh.setHeaderRule(r.method, name, value));
        EXPECT_TRUE(fresh.empty());
    }
}

TEST_F(user_agent_fixture, non_standard_headers_go_on_the_requests_started_and_the_responses_created) {
    start();
    auto rules = krel::make_shared<NonStandardHeaders>();
    ASSERT_TRUE(rules->setHeaderRule("*", "X-Account", "acme"));
    ASSERT_TRUE(rules->setHeaderRule("MESSAGE", "X-Message-Only", "yes"));
    ASSERT_TRUE(rules->setHeaderRule("OPTIONS", "2xx", "X-Answer", "options-ok"));
    ua->setNonStandardHeaders(rules);
    EXPECT_EQ(ua->engine().nonStandardHeaders().get(), rules.get());

    const auto send = [this](const char* method) { return send_to_bob(ua->engine(), text_ref(method)); };
    auto message = send("MESSAGE");
    auto info = send("INFO");
    ASSERT_EQ(transport->texts.size(), 2u);
    EXPECT_NE(transport->texts[0].find("\r\nX-Account: acme\r\n"), std::string::npos) << transport->texts[0];
    EXPECT_NE(transport->texts[0].find("\r\nX-Message-Only: yes\r\n"), std::string::npos);
    EXPECT_NE(transport->texts[1].find("\r\nX-Account: acme\r\n"), std::string::npos);
    EXPECT_EQ(transport->texts[1].find("X-Message-Only"), std::string::npos);

    peer_request options{"OPTIONS"};
    receive(options);
    const std::string& answer = transport->texts.back();
    ASSERT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nX-Answer: options-ok\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("X-Account"), std::string::npos) << "request rules stay off responses";

    // The rules are shared: a change applies to the next message; releasing them stops them.
    rules->removeHeaderRule("OPTIONS", "2xx", "X-Answer");
    options.callId = "call-2";
    options.branch = "z9hG4bKopt2";
    receive(options);
    EXPECT_EQ(transport->texts.back().find("X-Answer"), std::string::npos);
    ua->setNonStandardHeaders({});
    auto plain = send("MESSAGE");
    EXPECT_EQ(transport->texts.back().find("X-Account"), std::string::npos);
}

// ---- destinations and the operations passed on

TEST_F(user_agent_fixture, destinations_become_users_at_the_account_domain) {
    Settings s = routed();
    s.Optional_.DomainPort = "5080";
    start(std::move(s));
    const struct {
        const char* target;
        bool ok;
        const char* scheme;
        const char* user;
        const char* host;
        const char* port;
    } rows[] = {
        {"  12345\t", true, "sip", "12345", "example.com", "5080"},
        {"bob", true, "sip", "bob", "example.com", "5080"},
        {"sip:bob@other.example", true, "sip", "bob", "other.example", ""},
        {"sip:bob@EXAMPLE.com", true, "sip", "bob", "EXAMPLE.com", "5080"},
        {"SIPS:bob@example.com:5099", true, "sips", "bob", "example.com", "5099"},
        {"<sip:carol@example.com>", true, "sip", "carol", "example.com", "5080"},
        {"tel:+15551234", true, "tel", "+15551234", "example.com", "5080"},
        {" \t\r\n ", false, "keep", "keep", "keep", "keep"},
        {"", false, "keep", "keep", "keep", "keep"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target);
        Uri record;
        if (!r.ok)
            record.user = "keep";
        EXPECT_EQ(ua->parseDestination(record, krel::string(text_ref(r.target))), r.ok);
        if (!r.ok) {
            EXPECT_EQ(str(record.user.view()), "keep");
            continue;
        }
        EXPECT_EQ(str(record.scheme.view()), r.scheme);
        EXPECT_EQ(str(record.user.view()), r.user);
        EXPECT_EQ(str(record.host.view()), r.host);
        EXPECT_EQ(str(record.port.view()), r.port);
    }
    // A text that does not parse becomes the user as typed; the caller's other fields stay.
    Uri record;
    record.scheme = "sip";
    EXPECT_TRUE(ua->parseDestination(record, krel::string(text_ref("<bad"))));
    EXPECT_EQ(str(record.user.view()), "<bad");
    EXPECT_EQ(str(record.host.view()), "example.com");

    Uri parsed, bracketed;
    EXPECT_TRUE(ua->engine().parseUri(parsed, "sip:dave@example.org;transport=tcp"));
    EXPECT_TRUE(ua->engine().parseContact(bracketed, "<sip:dave@example.org;transport=tcp>"));
    EXPECT_EQ(parsed, bracketed);
    Uri untouched;
    untouched.user = "kept";
    EXPECT_FALSE(ua->engine().parseContact(untouched, "<sip:unterminated"));
    EXPECT_EQ(str(untouched.user.view()), "kept");
}

TEST_F(user_agent_fixture, account_operations_reach_the_engine_and_its_transport) {
    start();
    ua->enableKeepAlive(true, 30000);
    EXPECT_EQ(transport->keep_alive, (std::pair<bool, std::int32_t>{true, 30000}));
    ua->networkParametersChanged();
    EXPECT_EQ(transport->network_changes, 1);
    EXPECT_EQ(&ua->settings(), &ua->engine().settings());
    EXPECT_EQ(str(ua->settings().UserName.view()), "alice");

    std::vector<std::string> seen;
    krel::handle2 header = ua->registerHeaderCallback("X-Note", [&seen](krel::auto_ptr<tree> h) {
        seen.push_back("header " + str(h->data.view()));
    });
    krel::handle2 body = ua->registerBodyCallback("text/plain", [&seen](krel::auto_ptr<tree>, krel::string b) {
        seen.push_back("body " + str(b.view()));
    });
    peer_request options{"OPTIONS"};
    options.extra = "X-Note: hello\r\n";
    receive(options);
    EXPECT_EQ(seen, std::vector<std::string>{"header hello"});
    header = krel::handle2();
    options.callId = "call-2";
    options.branch = "z9hG4bKopt2";
    options.body = "note";
    receive(options);
    EXPECT_EQ(seen, (std::vector<std::string>{"header hello", "body note"})) << "a released handle hears nothing";
    ASSERT_GE(ua->engine().traceRing().size(), 1);
    bool traced = false;
    for (std::int32_t i = 0; i < ua->engine().traceRing().size(); ++i)
        traced = traced || std::string(ua->engine().traceRing().at(i)) == "Sip::Shared::enableKeepAlive";
    EXPECT_TRUE(traced);
}

} // namespace
} // namespace Sip
