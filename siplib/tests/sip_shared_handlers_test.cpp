// Request handlers and message callbacks of the engine: received requests reach the handler
// registered for their method (the latest registration only), header and body callbacks get copies
// of what arrives in requests and responses, released registrations get nothing, and what nobody
// takes is answered by the engine.

#include <gtest/gtest.h>

#include <string>

#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

// Every request a transaction of its own: a repeated branch would be absorbed as a retransmission.
std::string incoming(const std::string& method, const std::string& extra = "", const std::string& body = "") {
    // The counter is shared by all tests of the process: if a first OPTIONS ends its branch in
    // OPTIONS1, a MESSAGE after it ends in MESSAGE2. Call-ID and CSeq do repeat for a method, so
    // only the branch keeps requests apart. Whatever is passed as extra must bring its own line
    // end, and Content-Length is taken from the body so that the two agree.
    static int branch = 0;
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + method +
           std::to_string(++branch) +
           "\r\nFrom: <sip:bob@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\nCall-ID: in-" + method +
           "\r\nCSeq: 1 " + method + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

class handlers_fixture : public ::testing::Test, public engine_harness {
protected:
    handlers_fixture() : e(make(account_settings())) {}

    void receive(const std::string& text) {
        auto parsed = parse_datagram(text);
        ASSERT_EQ(parsed.size(), 1u);
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        set_attribute(*m, "transport", "udp");
        set_attribute(*m, "host", "127.0.0.1");
        set_attribute(*m, "port", "5070");
        e->transactionLayer().receive_request(std::move(m));
        clock->run_pending();
    }
    // Empty when nothing was sent. The tests compare its start with rfind(text, 0), which can
    // match at position 0 only.
    std::string last_sent() const { return transport->texts.empty() ? "" : transport->texts.back(); }

    // As a member it is built after the harness base and destroyed before it, so the harness
    // outlives the engine.
    engine_ref e;
};

TEST_F(handlers_fixture, the_latest_server_handler_takes_its_method) {
    std::vector<std::string> got;
    krel::handle2 first = e->registerServerRequestHandler(
        "OPTIONS", [&](Shared::id_type, krel::auto_ptr<tree>) { got.push_back("first"); });
    Shared::ServerRequestHandler handler = [&](Shared::id_type id, krel::auto_ptr<tree> request) {
        got.push_back("second " + str(attribute(*request, "method")));
        krel::auto_ptr<tree> response;
        make_response(response, "200", "OK", *request);
        e->writeServerResponse(id, std::move(response));
    };
    krel::handle2 second = e->registerServerRequestHandler("OPTIONS", std::move(handler));
    EXPECT_FALSE(handler) << "the registration takes the handler over";
    receive(incoming("OPTIONS"));
    EXPECT_EQ(got, std::vector<std::string>{"second OPTIONS"});
    EXPECT_EQ(last_sent().rfind("SIP/2.0 200 OK", 0), 0u) << last_sent();

    // Releasing the second does not bring the first back.
    second = nullptr;
    // The first handle is still held here, but its registration was replaced for good, so the
    // engine answers 501 by itself.
    got.clear();
    receive(incoming("OPTIONS", "X-Try: 2\r\n"));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(last_sent().rfind("SIP/2.0 501 Not Implemented", 0), 0u) << last_sent();

    // Keys are exact.
    krel::handle2 lower = e->registerServerRequestHandler(
        "message", [&](Shared::id_type, krel::auto_ptr<tree>) { got.push_back("lower"); });
    // A handler for message in lower case does not take MESSAGE, unlike header names, which match
    // in any letter case.
    receive(incoming("MESSAGE"));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(last_sent().rfind("SIP/2.0 501", 0), 0u);
}

TEST_F(handlers_fixture, a_handler_released_before_its_call_runs_is_not_called) {
    int calls = 0;
    krel::handle2 h = e->registerServerRequestHandler("MESSAGE", [&](Shared::id_type, krel::auto_ptr<tree>) { ++calls; });
    auto parsed = parse_datagram(incoming("MESSAGE"));
    // The dispatch is called directly to open a gap between posting the call and running it;
    // receive() would do both at once. The id 7 is never used, as the handler does not run.
    SharedTestAccess::dispatch(*e).requestHandler(7, std::move(parsed.at(0).message));
    h = nullptr;
    clock->run_pending();
    EXPECT_EQ(calls, 0);

    std::vector<std::string> headers;
    krel::handle2 cb = e->registerHeaderCallback(
        "call-id", [&](krel::auto_ptr<tree> header) { headers.push_back(str(header->data.view())); });
    // The parse result is a temporary that ends with this statement, so the message is copied out
    // of it. Its Call-ID header matches the call-id registration, so only the release can explain
    // the empty result below.
    tree m(*parse_datagram(incoming("INFO")).at(0).message);
    SharedTestAccess::dispatch(*e).scheduleHeaderCallbacks(m);
    cb = nullptr;
    clock->run_pending();
    EXPECT_TRUE(headers.empty());
}

TEST_F(handlers_fixture, header_callbacks_see_requests_and_responses) {
    std::vector<std::string> seen;
    std::vector<std::string> hooked;
    SharedTestAccess::dispatch(*e).setIncomingRequestHook(
        [&](tree& m) { hooked.push_back(str(attribute(m, "method"))); });
    krel::handle2 a = e->registerHeaderCallback(
        "X-Account-Info", [&](krel::auto_ptr<tree> header) { seen.push_back("a " + str(header->data.view())); });
    krel::handle2 b = e->registerHeaderCallback(
        "x-account-info", [&](krel::auto_ptr<tree> header) { seen.push_back("b " + str(header->data.view())); });
    receive(incoming("NOTIFY", "X-Account-Info: balance=5\r\n"));
    // The hook ran inside the engine's handling, before any posted call.
    EXPECT_EQ(hooked, std::vector<std::string>{"NOTIFY"});
    // Both registrations match although their letter case differs, and the later one is called
    // first.
    EXPECT_EQ(seen, (std::vector<std::string>{"b balance=5", "a balance=5"}));

    // A response to our own request carries the header too.
    seen.clear();
    tree routes(shared_name("RouteSet"));
    add_route(routes, "127.0.0.1", "5070", "udp");
    krel::auto_ptr<tree> request = e->newRequest(routes, "OPTIONS");
    set_attribute(*request, "uri", "sip:bob@example.com");
    child_add(child_add(*request, "Headers"), "Call-ID").data = krel::stable_array<char>("out-1");
    // The handle must stay in scope until the response has been handled, or the request would be
    // cancelled first.
    auto id = e->writeClientRequest(routes, std::move(request), [] { return 1u; }, {}, {});
    e->transactionLayer().receive_response(response_to(*transport->sent.back(), "200", {{"X-Account-Info", "balance=4"}}));
    clock->run_pending();
    EXPECT_EQ(seen, (std::vector<std::string>{"b balance=4", "a balance=4"}));
}

TEST_F(handlers_fixture, body_callbacks_by_content_type) {
    std::vector<std::string> bodies;
    krel::handle2 first = e->registerBodyCallback(
        "application/simple-message-summary",
        [&](krel::auto_ptr<tree> type, krel::string body) { bodies.push_back("first " + str(body.view())); });
    krel::handle2 second = e->registerBodyCallback(
        "application/simple-message-summary",
        [&](krel::auto_ptr<tree> type, krel::string body) {
            bodies.push_back("second " + str(attribute(*type, "type")) + " " + str(body.view()));
        });
    const std::string summary = "Messages-Waiting: yes\r\n";
    // The type matches without its charset parameter and in any letter case, and the callback gets
    // it in lower case. The newest registration is called first, as with headers.
    receive(incoming("NOTIFY", "Content-Type: Application/Simple-Message-Summary;charset=utf-8\r\n", summary));
    EXPECT_EQ(bodies, (std::vector<std::string>{"second application/simple-message-summary " + summary,
                                                "first " + summary}));
    // Taken bodies make an unhandled NOTIFY a success.
    EXPECT_EQ(last_sent().rfind("SIP/2.0 200 OK", 0), 0u) << last_sent();

    // A registered type with an empty body: nothing posted, still taken.
    bodies.clear();
    tree empty(*parse_datagram(incoming("NOTIFY", "Content-Type: application/simple-message-summary\r\n")).at(0).message);
    EXPECT_TRUE(SharedTestAccess::dispatch(*e).scheduleBodyCallbacks(empty));
    clock->run_pending();
    EXPECT_TRUE(bodies.empty());

    // Another type is nobody's.
    receive(incoming("NOTIFY", "Content-Type: text/plain\r\n", "hello"));
    EXPECT_TRUE(bodies.empty());
    // For a NOTIFY whose type nobody registered the answer is 415, not the 501 that the unhandled
    // OPTIONS and MESSAGE get above.
    EXPECT_EQ(last_sent().rfind("SIP/2.0 415 Unsupported Media Type", 0), 0u) << last_sent();

    // A released slot is reused by the next registration.
    first = nullptr;
    krel::handle2 third = e->registerBodyCallback(
        "application/simple-message-summary",
        [&](krel::auto_ptr<tree>, krel::string body) { bodies.push_back("third"); });
    receive(incoming("NOTIFY", "Content-Type: application/simple-message-summary\r\n", summary));
    // The order shows the reuse: a newest registration would otherwise be called first, but third
    // stands in the slot that first left and so comes after second.
    EXPECT_EQ(bodies, (std::vector<std::string>{"second application/simple-message-summary " + summary, "third"}));
}

TEST_F(handlers_fixture, acks_nobody_takes_get_no_answer) {
    // SIP gives no response to an ACK, so the 501 of other unhandled methods must not go out here.
    // Comparing the count catches an answer of any kind.
    const std::size_t before = transport->sent.size();
    receive(incoming("ACK"));
    EXPECT_EQ(transport->sent.size(), before);
}

} // namespace
} // namespace Sip
