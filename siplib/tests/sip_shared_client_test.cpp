// Client requests of the engine over a recording transport and the real transaction layer on a fake
// clock: responses and errors posted to the caller's handlers, cancelling through the handle, the
// peer check of final responses, and digest challenges answered and re-sent (at most 30 sends),
// pre-emptive credentials kept to the destination that accepted them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

// Sends requests through an engine built on the harness's transport and clock, feeds it prepared
// responses, and checks both the texts sent and what reached the caller's handlers. Those handlers
// fill `delivered` and `errors`, while `cseq` numbers every send, so a request sent again shows up
// by its higher CSeq. A response given to the transaction layer reaches the handlers only when the
// clock runs its pending work; `answer` does both steps, and tests that call receive_response
// directly run the clock themselves. `delivered` grows through a test, so loops that count
// deliveries clear it each round.
struct delivery {
    bool withRequest;
    std::string code;
    std::string phrase;
};

// The handlers passed to the engine capture this fixture. Each test holds its engine in a local
// engine_ref, which goes out of scope before the fixture's members do.
class client_fixture : public ::testing::Test, public engine_harness {
protected:
    static Settings routed(const std::string& host = "127.0.0.1") {
        Settings s = account_settings();
        add_route(s.RouteSet, host, "5060", "udp");
        return s;
    }

    // With true, credentials that a server accepted go out on a later request without a new
    // challenge; with false, each new request starts without them.
    Shared* make_preemptive(bool preemptive) {
        Settings s = routed();
        s.Optional_.SendAuthenticationPreemptively = preemptive;
        return make(std::move(s));
    }

    // Builds, fills and sends a request of that method and Call-ID to the first route of `routes`.
    krel::auto_ptr<Shared::ClientRequestId> send(Shared& e, const char* method, const std::string& callId,
                                                 const tree* routes = nullptr, const char* uri = "sip:example.com") {
        // The same route set builds the request and sends it. Without an argument it is the
        // engine's current one.
        const tree& r = routes ? *routes : e.currentRouteSet();
        krel::auto_ptr<tree> request = e.newRequest(r, text_ref(method, static_cast<std::int32_t>(strlen(method))));
        set_attribute(*request, "uri", text_ref(uri, static_cast<std::int32_t>(strlen(uri))));
        tree& headers = child_add(*request, "Headers");
        // The caller chooses the Call-ID, so a test can repeat one, as the refresh of "reg-1"
        // does.
        child_add(headers, "Call-ID").data = krel::stable_array<char>(bytes_of(callId));
        set_attribute(child_add(child_add(headers, "To"), "Uri"), "host", "example.com");
        // The CSeq is passed as a callback because a challenged request is written again under a
        // new number, for example 1, then 2, then 3. The returned handle keeps the request alive:
        // destroying it cancels, so tests hold it in a local variable even when they never read
        // it.
        return e.writeClientRequest(
            r, std::move(request), [this] { return ++cseq; },
            [this](krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
                // The request comes back only with a final response. With a provisional one such
                // as 180 the pointer is null, and `withRequest` records the difference.
                delivered.push_back({request.get() != nullptr, str(attribute(*response, "code")),
                                     str(attribute(*response, "phrase"))});
            },
            [this](krel::shared_ptr<const krel::error_stack> error) {
                krel::string t;
                error->to_string(t);
                errors.push_back(str(t.view()));
            });
    }

    // Answers the last message sent.
    void answer(Shared& e, const std::string& code, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        // A failed ASSERT leaves only this helper and the calling test goes on, but it keeps
        // back() from being used on an empty list.
        ASSERT_FALSE(transport->sent.empty());
        // The response is built from the newest message, whatever it is: after a CANCEL has gone
        // out, a 200 given here answers the CANCEL and not the INVITE.
        e.transactionLayer().receive_response(response_to(*transport->sent.back(), code, headers));
        clock->run_pending();
    }

    // Builds one challenge header as a name and value pair; challenge("n1") gives WWW-Authenticate
    // with realm "example.com" and nonce "n1". In digest authentication stale=true says that the
    // nonce was too old, not that the password was wrong, so a client may try the same credentials
    // again.
    static std::pair<std::string, std::string> challenge(const std::string& nonce, const char* header = "WWW-Authenticate",
                                                         const char* realm = "example.com", bool stale = false) {
        std::string v = "Digest realm=\"" + std::string(realm) + "\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"";
        if (stale)
            v += ", stale=true";
        return {header, v};
    }

    // Looks at the newest text only, so it must be called before anything else is sent, and at
    // least one message must have gone out.
    bool last_has(const std::string& text) const { return transport->texts.back().find(text) != std::string::npos; }

    // Incremented before use, so the first send of a test has CSeq 1. All requests of a test share
    // it, whatever their Call-ID.
    std::uint32_t cseq = 0;
    std::vector<delivery> delivered;
    std::vector<std::string> errors;
};

TEST_F(client_fixture, responses_reach_the_handler_later) {
    engine_ref e(make(routed()));
    auto id = send(*e, "OPTIONS", "call-1");
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(e->clientRequestCount(), 1);
    e->transactionLayer().receive_response(response_to(*transport->sent[0], "180"));
    e->transactionLayer().receive_response(response_to(*transport->sent[0], "200"));
    // Both are still on their way.
    EXPECT_TRUE(delivered.empty());
    clock->run_pending();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_FALSE(delivered[0].withRequest);
    EXPECT_EQ(delivered[0].code, "180");
    EXPECT_TRUE(delivered[1].withRequest);
    EXPECT_EQ(delivered[1].code, "200");
    // The final response ends the request by itself, although the handle `id` still exists.
    EXPECT_EQ(e->clientRequestCount(), 0);
    EXPECT_TRUE(last_has("CSeq: 1 OPTIONS"));
    EXPECT_TRUE(last_has("From: <sip:alice@example.com>;tag="));
}

TEST_F(client_fixture, destroying_the_handle_cancels) {
    engine_ref e(make(routed()));
    auto id = send(*e, "OPTIONS", "call-1");
    id.reset();
    EXPECT_EQ(e->clientRequestCount(), 0);
    EXPECT_EQ(e->transactionLayer().client_count(), 0);
    // The clock takes an absolute time, hence the addition. The default SIP time-out is 64 times
    // 500 ms, which is 32000 ms, so a request that was still alive would have been repeated and
    // reported as an error by then.
    clock->advance_to(clock->now + 64000);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(errors.empty());
    // No CANCEL was sent, and the request went out only once (no retransmission after the drop).
    for (const std::string& t : transport->texts)
        EXPECT_EQ(t.rfind("OPTIONS ", 0), 0u);

    // A final response already posted is withdrawn with the handle. (The layer numbers client
    // transactions from 1; the engine's handler is called as the layer would call it.)
    auto second = send(*e, "OPTIONS", "call-2");
    // This is the second request of this engine, hence transaction 2. Calling the handler directly
    // posts the delivery without running it, which leaves a moment in which the handle can still
    // be dropped.
    SharedTestAccess::requests(*e).responseHandler(2, response_to(*transport->sent.back(), "200"));
    // The count is already 0 although nothing was delivered: a request stops counting when its
    // final response is posted.
    EXPECT_EQ(e->clientRequestCount(), 0);
    second.reset();
    clock->run_pending();
    EXPECT_TRUE(delivered.empty());
}

TEST_F(client_fixture, transaction_time_out_reaches_the_error_handler) {
    engine_ref e(make(routed()));
    auto id = send(*e, "OPTIONS", "call-1");
    // This lies beyond the 32000 ms of the default time-out, and no response was given, so only
    // the error handler may be called.
    clock->advance_to(40000);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Transaction Timed Out"), std::string::npos) << errors[0];
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(e->clientRequestCount(), 0);
}

TEST_F(client_fixture, final_responses_of_an_unwanted_server_become_403) {
    // Case is ignored. One % at the end accepts whatever follows the prefix, and a lone %
    // therefore accepts everything. A doubled %% stands for the character itself: "Acme%%" matches
    // "ACME%" but not "Acme 1". Without a % the whole text must match.
    EXPECT_TRUE(SharedTestAccess::matchesRemoteAgent("Acme%", "acme-proxy 1.0"));
    EXPECT_FALSE(SharedTestAccess::matchesRemoteAgent("Acme%", "other"));
    EXPECT_TRUE(SharedTestAccess::matchesRemoteAgent("Acme%%", "ACME%"));
    EXPECT_FALSE(SharedTestAccess::matchesRemoteAgent("Acme%%", "Acme 1"));
    EXPECT_TRUE(SharedTestAccess::matchesRemoteAgent("%", "anything"));
    EXPECT_TRUE(SharedTestAccess::matchesRemoteAgent("Acme", "acme"));
    EXPECT_FALSE(SharedTestAccess::matchesRemoteAgent("Acme", "acme 2"));

    Settings s = routed();
    s.Optional_.RequiredRemoteServer = "Acme%";
    engine_ref e(make(std::move(s)));
    // Only the first case is changed to 403. A matching server passes, a response without a Server
    // header passes too, and a provisional response is left as it is even when the server does not
    // match.
    struct {
        const char* server; // nullptr: no Server header
        const char* code;
        const char* expect;
    } cases[] = {{"Other 1.0", "200", "403"}, {"acme-proxy", "200", "200"}, {nullptr, "200", "200"},
                 {"Other 1.0", "180", "180"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        delivered.clear();
        // The increment gives each round its own Call-ID. The trace above was taken before it, so
        // a failure marked 0 belongs to "call-1".
        auto id = send(*e, "OPTIONS", "call-" + std::to_string(++n));
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.server)
            headers.push_back({"Server", c.server});
        answer(*e, c.code, headers);
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered[0].code, c.expect);
        if (std::string(c.expect) == "403") {
            EXPECT_EQ(delivered[0].phrase, "Forbidden SIP Server");
        }
    }
}

TEST_F(client_fixture, challenged_request_is_sent_again_with_credentials) {
    engine_ref e(make(routed()));
    auto id = send(*e, "REGISTER", "reg-1");
    // The searched text also occurs inside "Proxy-Authorization:", so this rules out both headers.
    EXPECT_FALSE(last_has("Authorization:"));
    answer(*e, "401", {challenge("n1")});
    ASSERT_EQ(transport->sent.size(), 2u);
    // A challenge that the engine can answer stays inside it; the caller hears only of the final
    // 200 further down.
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(last_has("Authorization: Digest username=\"alice\",realm=\"example.com\"")) << transport->texts.back();
    EXPECT_TRUE(last_has("CSeq: 2 REGISTER"));
    // A proxy challenge on top: the next send answers both.
    answer(*e, "407", {challenge("p1", "Proxy-Authenticate", "proxy.example.com")});
    ASSERT_EQ(transport->sent.size(), 3u);
    EXPECT_TRUE(last_has("Authorization: Digest"));
    EXPECT_TRUE(last_has("Proxy-Authorization: Digest username=\"alice\",realm=\"proxy.example.com\""));
    EXPECT_TRUE(last_has("CSeq: 3 REGISTER"));
    answer(*e, "200");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].code, "200");

    // Without pre-emptive credentials a refresh of the same Call-ID is challenged again.
    auto refresh = send(*e, "REGISTER", "reg-1");
    EXPECT_FALSE(last_has("Authorization:"));
}

TEST_F(client_fixture, a_server_that_always_challenges_gets_thirty_sends) {
    engine_ref e(make(routed()));
    auto id = send(*e, "REGISTER", "reg-1");
    // The answers 0 to 28 each cause another send, which makes 30 with the first one, and answer
    // 29 is handed to the caller. The limit of 40 only ends the loop should the engine never give
    // up. Fresh nonces with stale=true give the client a reason to try again each time.
    for (int i = 0; delivered.empty() && i < 40; ++i)
        answer(*e, "401", {challenge("nonce-" + std::to_string(i), "WWW-Authenticate", "example.com", true)});
    EXPECT_EQ(transport->sent.size(), 30u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].code, "401");
    EXPECT_EQ(e->clientRequestCount(), 0);
}

TEST_F(client_fixture, an_unanswerable_challenge_reaches_the_caller) {
    engine_ref e(make(routed()));
    auto id = send(*e, "REGISTER", "reg-1");
    // The engine does not answer a challenge with this algorithm, so there is no second send and
    // the 401 goes to the caller unchanged.
    answer(*e, "401", {{"WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n\", algorithm=AKAv1-MD5"}});
    EXPECT_EQ(transport->sent.size(), 1u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].code, "401");
}

TEST_F(client_fixture, preemptive_credentials_stay_with_their_destination) {
    engine_ref e(make_preemptive(true));
    tree elsewhere(shared_name("RouteSet"));
    add_route(elsewhere, "192.0.2.99", "5060", "udp");

    auto reg = send(*e, "REGISTER", "reg-1");
    answer(*e, "401", {challenge("n1")});
    answer(*e, "200");
    // The 200 must have been delivered, since the rest of the test is about credentials that a
    // server has accepted.
    ASSERT_EQ(delivered.size(), 1u);

    // Another server, or another domain behind the same next hop, never sees them.
    auto other = send(*e, "OPTIONS", "opt-0", &elsewhere);
    EXPECT_FALSE(last_has("Authorization:")) << transport->texts.back();
    // The route is the usual one and only the domain in the request URI differs, so the next hop
    // alone does not decide who gets the credentials.
    auto otherDomain = send(*e, "OPTIONS", "opt-00", nullptr, "sip:bob@elsewhere.example.org");
    EXPECT_FALSE(last_has("Authorization:")) << transport->texts.back();
    // The next request to the same server carries them at once; only one request takes them.
    auto first = send(*e, "OPTIONS", "opt-1", nullptr, "sip:bob@example.com");
    EXPECT_TRUE(last_has("Authorization: Digest username=\"alice\"")) << transport->texts.back();
    auto second = send(*e, "OPTIONS", "opt-2");
    EXPECT_FALSE(last_has("Authorization:"));

    // A network change drops them.
    answer(*e, "200");
    // The call above answered "opt-2", the newest message; the one before it is "opt-1", which
    // took the credentials. Both are finished before the network change, so a missing header
    // afterwards cannot be put down to a request that still holds them.
    e->transactionLayer().receive_response(response_to(*transport->sent[transport->sent.size() - 2], "200"));
    clock->run_pending();
    e->networkParametersChanged();
    auto after = send(*e, "OPTIONS", "opt-3");
    EXPECT_FALSE(last_has("Authorization:"));
}

TEST_F(client_fixture, the_ack_of_an_invite_repeats_its_credentials_when_preemptive) {
    for (const bool preemptive : {true, false}) {
        SCOPED_TRACE(preemptive);
        engine_ref e(make_preemptive(preemptive));
        auto id = send(*e, "INVITE", "inv-1");
        // After this the texts are the INVITE, the ACK of the 401 and the INVITE with credentials.
        answer(*e, "401", {challenge("n1")});
        // The layer acknowledged the 401 and sent the INVITE again with credentials.
        ASSERT_EQ(transport->texts.size(), 3u);
        EXPECT_EQ(transport->texts[1].rfind("ACK ", 0), 0u);
        // The ACK repeats what its own INVITE carried, and the first INVITE had no credentials.
        EXPECT_EQ(transport->texts[1].find("Authorization:"), std::string::npos);
        EXPECT_TRUE(last_has("Authorization: Digest"));
        answer(*e, "486");
        ASSERT_EQ(transport->texts.size(), 4u);
        EXPECT_EQ(transport->texts[3].rfind("ACK ", 0), 0u);
        // The second INVITE had credentials in both rounds, so only the setting decides whether
        // its ACK repeats them.
        EXPECT_EQ(transport->texts[3].find("Authorization: Digest") != std::string::npos, preemptive)
            << transport->texts[3];
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].code, "486");
        // The next round expects exactly one delivery again.
        delivered.clear();
    }
}

TEST_F(client_fixture, losing_wanted_communication_drops_credentials) {
    for (const bool desired : {true, false}) {
        SCOPED_TRACE(desired);
        engine_ref e(make_preemptive(true));
        auto reg = send(*e, "REGISTER", "reg-1");
        answer(*e, "401", {challenge("n1")});
        answer(*e, "200");
        // The flag is set before the engine is told, because the notification carries no value of
        // its own.
        transport->desired = desired;
        e->networkCommunicationDesiredChanged();
        // The Call-ID is a new one, which shows that kept credentials are not tied to the Call-ID
        // they were accepted under.
        auto next = send(*e, "REGISTER", "reg-2");
        EXPECT_EQ(last_has("Authorization: Digest"), desired);
    }
}

TEST_F(client_fixture, ims_first_register_names_its_identity) {
    Settings s = routed();
    s.Optional_.InteropVariant_ = InteropVariant::IpMultimediaSubsystem;
    s.ProxyUserName = "alice@ims.example.com";
    engine_ref e(make(std::move(s)));
    auto id = send(*e, "REGISTER", "reg-1");
    // In this variant the first REGISTER already carries the header, with empty nonce and
    // response: it names the user before any challenge exists. The name comes from ProxyUserName.
    EXPECT_TRUE(last_has("Authorization: Digest username=\"alice@ims.example.com\",realm=\"example.com\","
                         "uri=\"sip:example.com\",nonce=\"\",response=\"\""))
        << transport->texts.back();
    answer(*e, "401", {challenge("n1")});
    // A challenged REGISTER carries the real credentials and nothing more.
    const std::string& t = transport->texts.back();
    // Equal first and last positions mean that the header occurs at most once. With the nonce
    // check below, the one left is the answer to the challenge and not the empty header of the
    // first send.
    EXPECT_EQ(t.find("Authorization:"), t.rfind("Authorization:"));
    EXPECT_TRUE(last_has("nonce=\"n1\""));
}

TEST_F(client_fixture, cancel_for_a_client_transaction) {
    engine_ref e(make(routed()));
    auto id = send(*e, "INVITE", "inv-1");
    // The layer numbers client transactions from 1.
    Reason reason;
    reason.protocol = "SIP";
    reason.cause = "200";
    // Called directly, this writes the CANCEL at once, although the INVITE has had no provisional
    // response yet.
    SharedTestAccess::requests(*e).createAndWriteCancelRequestFor(1, reason, Warning());
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->texts.back().rfind("CANCEL ", 0), 0u);
    EXPECT_TRUE(last_has("Reason: SIP;cause=200")) << transport->texts.back();
    // The CANCEL is counted until its own answer arrives. The 200 below is built from the newest
    // message, so it answers the CANCEL while the INVITE stays open.
    EXPECT_EQ(SharedTestAccess::requests(*e).cancelRequestCount(), 1);
    answer(*e, "200");
    EXPECT_EQ(SharedTestAccess::requests(*e).cancelRequestCount(), 0);
    // An unknown transaction gets no CANCEL.
    SharedTestAccess::requests(*e).createAndWriteCancelRequestFor(77, Reason(), Warning());
    EXPECT_EQ(transport->sent.size(), 2u);
}

} // namespace
} // namespace Sip
