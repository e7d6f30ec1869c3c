// The outgoing MESSAGE over a recording transport and the real transaction layer on a fake clock: the
// request as it leaves (target, headers the caller adds, relay stamps, next hop), the outcome of each
// kind of final answer, the digest challenge answered by the engine with the message's next CSeq,
// redirections up to their limit, the transaction's time-out, the one state notice per arming, and a
// message destroyed while its request is out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sip_OutgoingTextMessage.h"
#include "Sip_UserAgent.h"
#include "krel_exception.h"
#include "sip/sip_error.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using State = OutgoingTextMessage::State;
using Headers = std::vector<std::pair<std::string, std::string>>;

krel::auto_ptr<TextMessage> textTo(const std::string& user, const std::string& host, const std::string& body = "hello") {
    krel::auto_ptr<TextMessage> m(new TextMessage);
    m->contact.user = bytes_of(user);
    m->contact.host = bytes_of(host);
    m->contentType.type = "text/plain";
    m->contentType.params.set(shared_name("charset"), krel::stable_array<char>("UTF-8"));
    m->body = krel::string(bytes_of(body));
    return m;
}

void addHeader(TextMessage& m, const char* name, const char* value) {
    m.headers.add_node(shared_name(text_ref(name)), krel::stable_array<char>(text_ref(value)));
}

// The value of the first header line of that name in a wire text; "(none)" without one.
std::string headerLine(const std::string& wire, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = wire.find(key);
    if (at == std::string::npos)
        return "(none)";
    const std::size_t from = at + key.size();
    return wire.substr(from, wire.find("\r\n", from) - from);
}

std::size_t countLines(const std::string& wire, const std::string& name) {
    std::size_t n = 0;
    const std::string key = "\r\n" + name + ":";
    for (std::size_t at = wire.find(key); at != std::string::npos; at = wire.find(key, at + 1))
        ++n;
    return n;
}

class OutgoingTextMessageTest : public ::testing::Test, public engine_harness {
protected:
    static Settings routed() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        return s;
    }

    Shared& engine(Settings s = routed()) {
        _engine = std::make_unique<engine_ref>(make(std::move(s)));
        return **_engine;
    }

    // The message, with every state notice it posts counted (armed again after each).
    std::unique_ptr<OutgoingTextMessage::Standard> send(Shared& e, krel::auto_ptr<TextMessage> m) {
        auto out = std::make_unique<OutgoingTextMessage::Standard>(e, std::move(m));
        arm(*out);
        return out;
    }
    void arm(OutgoingTextMessage& m) {
        m.notifyStateChanged(krel::make_message([this, &m] {
            ++notices;
            arm(m);
        }));
    }

    void answer(Shared& e, const std::string& code, const Headers& headers = {}) {
        ASSERT_FALSE(transport->sent.empty());
        e.transactionLayer().receive_response(response_to(*transport->sent.back(), code, headers));
        clock->run_pending();
    }

    const std::string& lastWire() const { return transport->texts.back(); }

    int notices = 0;

private:
    std::unique_ptr<engine_ref> _engine;
};

TEST_F(OutgoingTextMessageTest, the_request_carries_the_target_the_body_and_no_contact) {
    Shared& e = engine();
    auto m = send(e, textTo("bob", "example.com", "Hi Bob"));
    ASSERT_EQ(transport->texts.size(), 1u);
    const std::string& wire = lastWire();
    EXPECT_EQ(wire.rfind("MESSAGE sip:bob@example.com SIP/2.0\r\n", 0), 0u) << wire;
    EXPECT_EQ(headerLine(wire, "To"), "<sip:bob@example.com>");
    EXPECT_EQ(headerLine(wire, "From").rfind("<sip:alice@example.com>;tag=", 0), 0u) << wire;
    EXPECT_EQ(headerLine(wire, "CSeq"), "1 MESSAGE");
    EXPECT_EQ(headerLine(wire, "Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(headerLine(wire, "Content-Length"), "6");
    EXPECT_EQ(headerLine(wire, "Contact"), "(none)") << "RFC 3428 section 4: a MESSAGE sets up no dialog";
    EXPECT_EQ(wire.substr(wire.size() - 6), "Hi Bob");
    EXPECT_NE(headerLine(wire, "Call-ID"), "(none)");
    EXPECT_EQ(m->state(), State::Trying);
    EXPECT_TRUE(m->requestInProgress());
    EXPECT_EQ(str(m->message().body.view()), "Hi Bob");
}

TEST_F(OutgoingTextMessageTest, headers_the_caller_adds_never_duplicate_the_requests_own) {
    Shared& e = engine();
    auto m = textTo("bob", "example.com");
    addHeader(*m, "X-A", "1");
    addHeader(*m, "X-A", "2");
    addHeader(*m, "Content-Type", "text/html");
    addHeader(*m, "Call-ID", "fixed-call-id@example.com");
    // Another spelling, the list the request keeps a header in, or a header the engine writes as the
    // request leaves: each would stand beside the request's own and break it.
    for (const char* name : {"call-id", "i", "Via", "v", "VIA", "Allow", "CSeq", "Route", "Contact", "m",
                             "Proxy-Authorization", "Max-Forwards", "t", "FROM"})
        addHeader(*m, name, "forged");
    addHeader(*m, "Subject", "kept");
    auto sent = send(e, std::move(m));
    const std::string& wire = lastWire();
    EXPECT_EQ(wire.find("forged"), std::string::npos) << wire;
    EXPECT_EQ(headerLine(wire, "Subject"), "kept");
    EXPECT_EQ(countLines(wire, "X-A"), 2u) << wire;
    EXPECT_NE(wire.find("X-A: 1\r\nX-A: 2\r\n"), std::string::npos) << wire;
    EXPECT_EQ(countLines(wire, "Content-Type"), 1u);
    EXPECT_EQ(headerLine(wire, "Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(countLines(wire, "Call-ID"), 1u);
    EXPECT_EQ(headerLine(wire, "Call-ID"), "fixed-call-id@example.com");
}

TEST_F(OutgoingTextMessageTest, relay_stamps_become_whole_and_precise_headers) {
    struct {
        const char* stamp;
        const char* whole;
        const char* precise;
    } cases[] = {
        {"12", "12", "(none)"},
        {"12.5", "12", "12.5"},
        {".5", "", ".5"},
        {"", "(none)", "(none)"},
    };
    Shared& e = engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        auto m = textTo("bob", "example.com");
        m->pelso.timestamp = krel::string(text_ref(c.stamp));
        m->pelso.timestampNow = krel::string(text_ref(c.stamp));
        auto sent = send(e, std::move(m));
        const std::string& wire = lastWire();
        EXPECT_EQ(headerLine(wire, "X-Pelso-Timestamp"), c.whole);
        EXPECT_EQ(headerLine(wire, "X-Pelso-Precise-Timestamp"), c.precise);
        EXPECT_EQ(headerLine(wire, "X-Pelso-Timestamp-Now"), c.whole);
        EXPECT_EQ(headerLine(wire, "X-Pelso-Precise-Timestamp-Now"), c.precise);
    }
}

// A target outside the account's domain is sent where it names; the account's own domain, in any
// letter case, goes through the route.
TEST_F(OutgoingTextMessageTest, only_another_domain_changes_the_next_hop) {
    struct {
        const char* host;
        const char* nextHop;
    } cases[] = {{"example.com", "127.0.0.1"}, {"EXAMPLE.com", "127.0.0.1"}, {"other.example.org", "other.example.org"}};
    Shared& e = engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto sent = send(e, textTo("bob", c.host));
        EXPECT_EQ(str(attribute(*transport->sent.back(), "host")), c.nextHop);
        EXPECT_EQ(lastWire().rfind("MESSAGE sip:bob@" + std::string(c.host) + " SIP/2.0", 0), 0u);
    }
}

TEST_F(OutgoingTextMessageTest, final_answers_decide_the_outcome) {
    struct {
        const char* code;
        State state;
        bool error;
    } cases[] = {
        {"200", State::Delivered, false},    {"202", State::Delivered, false},
        {"403", State::Unauthorized, false}, {"407", State::Unauthorized, false},
        {"401", State::Unauthorized, false}, {"488", State::Unauthorized, false},
        {"404", State::Error, true},         {"500", State::Error, true},
        {"603", State::Error, true},
    };
    Settings s = routed();
    // The account counts 488 among its refusals of authorisation.
    s.Optional_.AdditionalResponseCodes_.Unauthorized.push_back(SettingsText("488"));
    Shared& e = engine(std::move(s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        notices = 0;
        auto m = send(e, textTo("bob", "example.com"));
        // A 401 or 407 without a challenge cannot be answered: it reaches the message.
        answer(e, c.code, {{"X-Server-Note", "kept"}});
        EXPECT_EQ(m->state(), c.state);
        EXPECT_EQ(notices, 1);
        EXPECT_FALSE(m->requestInProgress());
        EXPECT_EQ(str(m->lastResponse().code.view()), c.code);
        EXPECT_EQ(str(m->lastResponse().phrase.view()), "Answer");
        ASSERT_NE(m->responseHeader("X-Server-Note"), nullptr);
        EXPECT_EQ(str(m->responseHeader("X-Server-Note")->data.view()), "kept");
        EXPECT_EQ(m->responseHeader("x-server-note"), nullptr) << "names are matched exactly";
        krel::error_stack errors;
        m->errors(errors);
        ASSERT_EQ(errors.size(), c.error ? 1 : 0);
        if (c.error) {
            EXPECT_TRUE(errors.contains(sip_error::make(sip_error::general)));
            const std::string note = str(errors[0].note.view());
            EXPECT_EQ(note.rfind(std::string("SIP/2.0 ") + c.code + " Answer\n", 0), 0u) << note;
            EXPECT_EQ(note.find('\r'), std::string::npos);
        }
        // Nothing follows an outcome: a late answer of the same transaction finds no request.
        answer(e, "200");
        EXPECT_EQ(m->state(), c.state);
        EXPECT_EQ(notices, 1);
    }
}

TEST_F(OutgoingTextMessageTest, provisional_answers_keep_it_trying_but_show_in_the_last_response) {
    Shared& e = engine();
    auto m = send(e, textTo("bob", "example.com"));
    answer(e, "180");
    EXPECT_EQ(m->state(), State::Trying);
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(str(m->lastResponse().code.view()), "180");
    EXPECT_TRUE(m->requestInProgress());
    EXPECT_TRUE(m->responseHeaders().nodes.empty());
    answer(e, "200");
    EXPECT_EQ(m->state(), State::Delivered);
    EXPECT_EQ(str(m->lastResponse().code.view()), "200");
}

TEST_F(OutgoingTextMessageTest, a_challenge_is_answered_with_credentials_and_the_next_cseq) {
    Shared& e = engine();
    auto m = send(e, textTo("bob", "example.com"));
    answer(e, "407", {{"Proxy-Authenticate", "Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5"}});
    ASSERT_EQ(transport->texts.size(), 2u);
    EXPECT_EQ(m->state(), State::Trying) << "the engine answers the challenge itself";
    const std::string& again = lastWire();
    EXPECT_EQ(headerLine(again, "CSeq"), "2 MESSAGE");
    EXPECT_EQ(headerLine(again, "Proxy-Authorization").rfind("Digest username=\"alice\"", 0), 0u) << again;
    EXPECT_EQ(headerLine(again, "Call-ID"), headerLine(transport->texts[0], "Call-ID"));
    answer(e, "200");
    EXPECT_EQ(m->state(), State::Delivered);
    EXPECT_EQ(notices, 1);
}

TEST_F(OutgoingTextMessageTest, redirections_are_followed_three_times_then_the_message_fails) {
    Shared& e = engine();
    auto m = send(e, textTo("bob", "example.com"));
    const std::vector<std::string> callIds{headerLine(lastWire(), "Call-ID")};
    for (int hop = 1; hop <= 3; ++hop) {
        SCOPED_TRACE(hop);
        const std::string port = std::to_string(5070 + hop);
        answer(e, "302", {{"Contact", "<sip:bob" + std::to_string(hop) + "@127.0.0.2:" + port + ">"}});
        ASSERT_EQ(transport->texts.size(), static_cast<std::size_t>(hop + 1));
        EXPECT_EQ(m->state(), State::Trying);
        EXPECT_EQ(m->redirectionCount(), hop);
        const std::string& wire = lastWire();
        EXPECT_EQ(wire.rfind("MESSAGE sip:bob" + std::to_string(hop) + "@127.0.0.2:" + port + " SIP/2.0", 0), 0u) << wire;
        EXPECT_EQ(headerLine(wire, "CSeq"), std::to_string(hop + 1) + " MESSAGE");
        EXPECT_EQ(str(attribute(*transport->sent.back(), "host")), "127.0.0.2");
        EXPECT_EQ(str(attribute(*transport->sent.back(), "port")), port);
        EXPECT_EQ(headerLine(wire, "Call-ID").size(), callIds[0].size());
        EXPECT_NE(headerLine(wire, "Call-ID"), callIds[0]) << "each redirected request is a new call";
    }
    answer(e, "302", {{"Contact", "<sip:bob4@127.0.0.2:5074>"}});
    EXPECT_EQ(transport->texts.size(), 4u);
    EXPECT_EQ(m->state(), State::Error);
    EXPECT_EQ(notices, 1);
    krel::error_stack errors;
    m->errors(errors);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.contains(sip_error::make(sip_error::redirection_failure)));
    EXPECT_EQ(str(errors[0].note.view()), "Too many redirections.");
}

TEST_F(OutgoingTextMessageTest, a_redirection_without_port_goes_to_5060_and_one_without_contact_fails) {
    Shared& e = engine();
    auto m = textTo("bob", "example.com");
    addHeader(*m, "Call-ID", "kept@example.com");
    auto sent = send(e, std::move(m));
    answer(e, "301", {{"Contact", "<sip:bob@127.0.0.3>"}});
    ASSERT_EQ(transport->texts.size(), 2u);
    EXPECT_EQ(str(attribute(*transport->sent.back(), "port")), "5060");
    EXPECT_EQ(headerLine(lastWire(), "Call-ID"), "kept@example.com") << "a fixed Call-ID survives redirection";
    answer(e, "302");
    EXPECT_EQ(transport->texts.size(), 2u);
    EXPECT_EQ(sent->state(), State::Error);
    krel::error_stack errors;
    sent->errors(errors);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(str(errors[0].note.view()), "Missing Contact header.");
}

TEST_F(OutgoingTextMessageTest, an_unanswered_request_times_out_with_the_engines_error) {
    Shared& e = engine();
    auto m = send(e, textTo("bob", "example.com"));
    clock->advance_to(clock->now + 31000);
    EXPECT_EQ(m->state(), State::Trying);
    EXPECT_GT(transport->texts.size(), 1u) << "UDP: timer E sends it again meanwhile";
    clock->advance_to(clock->now + 2000);
    EXPECT_EQ(m->state(), State::Error);
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(m->requestInProgress());
    krel::error_stack errors;
    m->errors(errors);
    EXPECT_TRUE(errors.contains(sip_error::make(sip_error::transaction_timed_out)));
}

TEST_F(OutgoingTextMessageTest, one_notice_per_arming_and_none_after_cancelling) {
    Shared& e = engine();
    // Armed once, never again: the outcome posts it, a later change could not.
    auto once = std::make_unique<OutgoingTextMessage::Standard>(e, textTo("bob", "example.com"));
    int heard = 0;
    once->notifyStateChanged(krel::make_message([&] { ++heard; }));
    answer(e, "200");
    EXPECT_EQ(heard, 1);
    once->notifyStateChanged(krel::make_message([&] { ++heard; }));
    clock->run_pending();
    EXPECT_EQ(heard, 1) << "no change follows the outcome";

    // A cancelled arming is not posted; the outcome is still there to read.
    auto cancelled = std::make_unique<OutgoingTextMessage::Standard>(e, textTo("bob", "example.com"));
    cancelled->notifyStateChanged(krel::make_message([&] { ++heard; }));
    cancelled->cancelNotifyStateChanged();
    answer(e, "200");
    EXPECT_EQ(cancelled->state(), State::Delivered);
    EXPECT_EQ(heard, 1);
}

TEST_F(OutgoingTextMessageTest, destroying_it_drops_the_request_and_its_notice) {
    Shared& e = engine();
    int heard = 0;
    {
        OutgoingTextMessage::Standard m(e, textTo("bob", "example.com"));
        m.notifyStateChanged(krel::make_message([&] { ++heard; }));
        EXPECT_EQ(e.clientRequestCount(), 1);
        // The answer is posted to the message, which goes before it runs.
        e.transactionLayer().receive_response(response_to(*transport->sent.back(), "200"));
    }
    EXPECT_EQ(e.clientRequestCount(), 0);
    EXPECT_EQ(e.transactionLayer().client_count(), 0);
    const std::size_t sends = transport->texts.size();
    clock->advance_to(clock->now + 64000);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(transport->texts.size(), sends) << "no retransmission of a dropped request";
}

TEST_F(OutgoingTextMessageTest, caller_identities_replace_the_accounts_from) {
    Shared& e = engine();
    krel::auto_ptr<CallerIds> ids(new CallerIds);
    ids->fromTo.user = "sales";
    ids->fromTo.host = "example.com";
    ids->fromTo.displayName = "Sales";
    OutgoingTextMessage::Standard m(e, textTo("bob", "example.com"), std::move(ids));
    EXPECT_EQ(headerLine(lastWire(), "From").rfind("\"Sales\" <sip:sales@example.com>;tag=", 0), 0u) << lastWire();
    tree described(shared_name("OutgoingTextMessage"));
    m.describe(described);
    EXPECT_EQ(str(attribute(described, "State")), "Trying");
    EXPECT_EQ(str(attribute(described, "RequestInProgress")), "Yes");
    EXPECT_EQ(str(attribute(child(described, "Message"), "SizeOfBody")), "5");
}

// The account's user agent may be rebuilt while a message is out: the message keeps the engine, and
// its answer still reaches it.
TEST_F(OutgoingTextMessageTest, a_message_outlives_the_user_agent_that_sent_it) {
    clock = krel::make_shared<virtual_clock_dispatcher>();
    transport = krel::make_shared<recording_transport>(clock);
    auto ua = std::make_unique<UserAgent>(nullptr, global, transport, krel::auto_ptr<Settings>(new Settings(routed())),
                                          "Test");
    Shared& e = ua->engine();
    e.addRef();
    krel::auto_ptr<OutgoingTextMessage> m = ua->sendTextMessage(textTo("bob", "example.com"));
    ua.reset();
    answer(e, "200");
    EXPECT_EQ(m->state(), State::Delivered);
    m.reset();
    // The test's reference is the last one: the engine goes with it.
    e.release();
    clock->advance_to(clock->now + 64000);
    EXPECT_EQ(clock->pending(), 0);
}

TEST_F(OutgoingTextMessageTest, a_missing_message_is_refused) {
    Shared& e = engine();
    EXPECT_THROW(OutgoingTextMessage::Standard(e, krel::auto_ptr<TextMessage>()), krel::general_exception);
    EXPECT_EQ(e.clientRequestCount(), 0);
}

} // namespace
} // namespace Sip
