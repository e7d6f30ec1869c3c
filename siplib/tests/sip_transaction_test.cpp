// The transaction layer driven through a recording transport on a dispatcher with a virtual clock:
// retransmission and time-out schedules of client and server transactions over unreliable and
// reliable transports, what the transaction user is told, ACK generation, matching of responses and
// requests (RFC 3261 and RFC 2543 rules), the 400 for incomplete requests, CANCEL and ending by id.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "krel_exception.h"
#include "sip/sip_builders.h"
#include "sip/sip_error.h"
#include "sip/sip_transaction.h"
#include "sip_log_capture.h"
#include "sip_test_support.h"
#include "virtual_clock_dispatcher.h"

namespace Sip {
namespace {

using namespace Sip::test;
using id_type = transaction::id_type;
using Sip::test::virtual_clock_dispatcher;

// One message as the layer handed it to the transport, stamped with the virtual time of that call.
// The record owns the tree, so a test can inspect it long after the transaction that sent it has
// ended.
struct sent_message {
    std::int64_t at;
    krel::auto_ptr<tree> message;
};

// Stands in for the network: do_send records instead of sending, and the dispatcher it hands out
// is the virtual clock, so timers run only when a test moves that clock. Nothing comes back by
// itself; tests play the peer by calling receive_request and receive_response on the layer.
class recording_transport final : public transaction_transport {
public:
    explicit recording_transport(krel::shared_ptr<virtual_clock_dispatcher> d) : clock(std::move(d)) {}
    krel::shared_ptr<krel::message::dispatcher> dispatcher() override { return clock; }
    // Takes ownership and reads clock->now at the moment of the call. The time therefore shows
    // when the layer sent, not when the test looked, and the retransmission schedules are compared
    // on it.
    void do_send(krel::auto_ptr<tree> message) override { sent.push_back({clock->now, std::move(message)}); }

    // Public and replaceable: the unanswered-request test puts a fresh clock here before it builds
    // a new layer, so that the new layer's timers and the recorded times count from the same
    // clock.
    krel::shared_ptr<virtual_clock_dispatcher> clock;
    std::vector<sent_message> sent;
};

std::string text(const tree& t, const char* name) { return str(attribute(t, name)); }

// Walks to the Via that child() finds in the Via-List and reads its branch, the key responses and
// requests are matched by. The stateless test also calls it on a request without headers, so the
// walk has to tolerate missing nodes.
text_ref branch_of(const tree& m) {
    return attribute(child(child(child(child(m, "Headers"), "Via-List"), "Via"), "Params"), "branch");
}

// What the transaction user has been told, in order.
struct user_event {
    // Virtual time at which the callback ran. Callbacks are posted rather than called from within
    // the layer, so an event appears once the dispatcher has run, at a time the test can compare
    // with a timer's deadline.
    std::int64_t at;
    std::string kind; // "request", "response", "request-error", "response-error"
    // Client and server transactions count their ids separately, so the same number can name one
    // of each. An ACK that belongs to no server transaction is reported with id 0.
    id_type id;
    std::string what; // method, status code or error code text
};

// Builds the text of a request or a response, depending on the start line; method goes into the
// CSeq alone. Call-ID, From tag and CSeq number 7 are fixed, so two messages differ just in what
// the caller passes. The extra text lands directly behind the To URI: ";tag=t1" becomes a To
// parameter, while text that starts with a line break becomes a further header, which the log test
// uses for its credentials.
std::string sip_message(const std::string& start, const std::string& method, const std::string& branch,
                        const std::string& extra = "", const std::string& via_port = "5060") {
    return start + "\r\nVia: SIP/2.0/UDP 192.0.2.1:" + via_port + ";branch=" + branch +
           "\r\nTo: <sip:bob@example.com>" + extra + "\r\nFrom: <sip:alice@example.com>;tag=f1\r\nCall-ID: c1"
           "\r\nCSeq: 7 " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Parses one datagram and adds the attributes that are not in the text: the transport, and the
// host and port of the other side. The layer picks its timers by the transport attribute, so the
// "UDP" in the Via text stays the same even for messages that count as TCP or TLS.
krel::auto_ptr<tree> parse_one(const std::string& wire, const std::string& transport) {
    auto parsed = parse_datagram(wire);
    // These checks are EXPECT because ASSERT returns from the function without a value and so
    // works in void functions only. If nothing was parsed, at(0) throws and ends the test there.
    EXPECT_EQ(parsed.size(), 1u);
    krel::auto_ptr<tree> out = std::move(parsed.at(0).message);
    EXPECT_TRUE(out);
    set_attribute(*out, "transport", bytes_of(transport));
    set_attribute(*out, "host", "192.0.2.1");
    set_attribute(*out, "port", "5060");
    return out;
}

// A request ready for either direction: to be started by a client transaction, or received by a
// server one. Calling it twice with equal arguments gives equal messages, which is how the tests
// produce retransmissions and how they get a copy to build a response from once the layer has
// taken the original.
krel::auto_ptr<tree> request(const std::string& method, const std::string& transport,
                             const std::string& branch = "z9hG4bKclient", const std::string& extra = "",
                             const std::string& via_port = "5060") {
    return parse_one(sip_message(method + " sip:bob@example.com SIP/2.0", method, branch, extra, via_port), transport);
}

// Wires one layer to the recording transport and turns each callback into an entry of events. A
// test usually starts or receives a message, moves the clock or runs what is pending, and then
// compares transport->sent with what should have gone out and events with what the user should
// have heard.
class layer_fixture : public ::testing::Test {
protected:
    // The members are initialised in the order they are declared, clock, transport, layer, and
    // each needs the one before it. Reordering the declarations would hand an unset pointer to the
    // next.
    layer_fixture()
        : clock(krel::make_shared<virtual_clock_dispatcher>()),
          transport(krel::make_shared<recording_transport>(clock)),
          layer(std::make_unique<transaction>(transport)) {
        // Leaves a mark in the tree and counts its calls. The mark shows that a sent message went
        // through the hook; the count shows that retransmissions are copies of the authenticated
        // message and do not authenticate anew.
        layer->message_authenticate = [this](tree& m) {
            ++authenticated;
            set_attribute(m, "authenticated", "yes");
        };
        layer->request_handler = [this](id_type id, krel::auto_ptr<tree> m) {
            events.push_back({clock->now, "request", id, text(*m, "method")});
        };
        layer->request_error = [this](id_type id, krel::shared_ptr<const krel::error_stack> e) {
            events.push_back({clock->now, "request-error", id, error_text(*e)});
        };
        layer->response_handler = [this](id_type id, krel::auto_ptr<tree> m) {
            events.push_back({clock->now, "response", id, text(*m, "code")});
        };
        layer->response_error = [this](id_type id, krel::shared_ptr<const krel::error_stack> e) {
            events.push_back({clock->now, "response-error", id, error_text(*e)});
        };
    }

    // Flattens the whole error stack into one text, so that tests can search it for a message
    // without knowing at which level of the stack it sits.
    static std::string error_text(const krel::error_stack& e) {
        krel::string out;
        e.to_string(out);
        return str(out.view());
    }

    // The response to the client request that was sent first, as the peer would send it.
    krel::auto_ptr<tree> response_to_first(const std::string& code, const std::string& to_tag = ";tag=t1") {
        // The branch has to be read from the message that was sent, because the layer replaces the
        // one the test gave; a response with the given branch would match nothing. As index 0 is
        // used, tests that loop over transports clear the sent list before each round.
        const tree& sent = *transport->sent.at(0).message;
        const std::string branch = str(attribute(child(child(child(child(sent, "Headers"), "Via-List"), "Via"), "Params"),
                                                 "branch"));
        // The method comes from the CSeq and not from the start line, since responses are matched
        // by branch and CSeq method together.
        const std::string method = str(attribute(child(child(sent, "Headers"), "CSeq"), "method"));
        return parse_one(sip_message("SIP/2.0 " + code + " Reason", method, branch, to_tag), text(sent, "transport"));
    }

    text_ref branch_of_sent(std::size_t i) const { return branch_of(*transport->sent.at(i).message); }

    // Absolute virtual times of the sent requests with this method. Responses are left out because
    // they carry a code instead of a method, so an ACK or a 100 sent in between does not disturb
    // the count of an INVITE.
    std::vector<std::int64_t> send_times(const std::string& method) const {
        std::vector<std::int64_t> out;
        for (const auto& s : transport->sent)
            if (text(*s.message, "method") == method)
                out.push_back(s.at);
        return out;
    }
    // The counterpart for responses, first sending and repeats alike. A stored response that is
    // sent again shows up as one more time with the same code.
    std::vector<std::int64_t> response_times(const std::string& code) const {
        std::vector<std::int64_t> out;
        for (const auto& s : transport->sent)
            if (text(*s.message, "code") == code)
                out.push_back(s.at);
        return out;
    }
    std::vector<user_event> events_of(const std::string& kind) const {
        std::vector<user_event> out;
        for (const auto& e : events)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }

    // Shared with the transport and through it with the layer. A test that swaps the clock must
    // swap it in the transport too, or it would advance one clock while the timers wait on
    // another.
    krel::shared_ptr<virtual_clock_dispatcher> clock;
    krel::shared_ptr<recording_transport> transport;
    std::unique_ptr<transaction> layer;
    std::vector<user_event> events;
    int authenticated = 0;
};

// Times from the first to the last value, both included; step must be positive or the loop does
// not end. every(2000, 4000, 30000) gives 2000, 6000, 10000, 14000, 18000, 22000, 26000 and 30000:
// the schedule after the first sending once the interval has reached its cap.
std::vector<std::int64_t> every(std::int64_t from, std::int64_t step, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t t = from; t <= to; t += step)
        out.push_back(t);
    return out;
}

// -- client transactions -----------------------------------------------------------------------------

struct unanswered_case {
    // One request that nobody answers, with the times at which it should go out. An expected list
    // of just {0} means a transport that counts as reliable, where nothing is repeated but the
    // time-out still applies.
    const char* method;
    const char* transport;
    std::vector<std::int64_t> sends;
};

TEST_F(layer_fixture, UnansweredClientRequestsRetransmitAndTimeOut) {
    // A non-INVITE waits 2000 ms once and then 4000 ms each time. An INVITE has no such cap: its
    // gaps of 2000, 4000, 8000 and 16000 give 2000, 6000, 14000 and 30000, and the next gap of
    // 32000 would fall behind the time-out.
    std::vector<std::int64_t> non_invite_udp = {0};
    for (std::int64_t t : every(2000, 4000, 30000))
        non_invite_udp.push_back(t);
    const std::vector<unanswered_case> cases = {
        {"INVITE", "udp", {0, 2000, 6000, 14000, 30000}},
        {"OPTIONS", "udp", non_invite_udp},
        {"INVITE", "tcp", {0}},
        {"REGISTER", "tls", {0}},
        // Only the lower-case name the channels write is unreliable.
        {"OPTIONS", "UDP", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " over " + c.transport);
        // A new clock and a new layer for each case make times start at 0 and ids at 1 again,
        // which lets the table hold absolute times. The transport has to get the clock before the
        // layer is built on it.
        clock = krel::make_shared<virtual_clock_dispatcher>();
        transport->clock = clock;
        transport->sent.clear();
        events.clear();
        layer = std::make_unique<transaction>(transport);
        // The new layer has none of the fixture's callbacks. The response handler must be set even
        // though no response comes, because starting a client transaction with a callback missing
        // is refused.
        layer->message_authenticate = [](tree&) {};
        layer->response_handler = [](id_type, krel::auto_ptr<tree>) {};
        layer->response_error = [this](id_type id, krel::shared_ptr<const krel::error_stack> e) {
            events.push_back({clock->now, "response-error", id, error_text(*e)});
        };
        const id_type id = layer->start_client_transaction(request(c.method, c.transport));
        EXPECT_EQ(id, 1u);
        // One millisecond before the deadline all sendings are done and nothing has been reported;
        // the next step to 32000 must bring exactly one error. The two steps together pin the
        // time-out to the millisecond.
        clock->advance_to(31999);
        EXPECT_EQ(send_times(c.method), c.sends);
        EXPECT_TRUE(events.empty());
        clock->advance_to(32000);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at, 32000);
        EXPECT_EQ(events[0].id, id);
        EXPECT_NE(events[0].what.find("Transaction Timed Out"), std::string::npos) << events[0].what;
        EXPECT_EQ(layer->client_count(), 0);
        // Far past the end, a timer left behind by the finished transaction would show as another
        // sending or a second error.
        clock->advance_to(200000);
        EXPECT_EQ(send_times(c.method), c.sends);
        EXPECT_EQ(events.size(), 1u);
    }
}

TEST_F(layer_fixture, RetransmissionsAreCopiesOfTheAuthenticatedRequestWithAFreshBranch) {
    const id_type id = layer->start_client_transaction(request("OPTIONS", "udp", "z9hG4bKgiven"));
    // Within 6000 ms an OPTIONS over UDP goes out at 0, 2000 and 6000, hence three records.
    clock->advance_to(6000);
    ASSERT_EQ(transport->sent.size(), 3u);
    // A branch or a signature made anew for each repeat would turn a retransmission into a
    // different request for the peer. One call of the hook, and trees that are all equal to the
    // first, rule that out.
    EXPECT_EQ(authenticated, 1);
    const std::string branch = str(branch_of_sent(0));
    EXPECT_NE(branch, "z9hG4bKgiven");
    for (const auto& s : transport->sent) {
        EXPECT_EQ(text(*s.message, "authenticated"), "yes");
        EXPECT_TRUE(*s.message == *transport->sent[0].message);
    }
    // Ending by id must also stop the pending retransmission due at 10000 and the time-out at
    // 32000; the later look at the clock would reveal either of them, and no event reports the
    // end.
    layer->terminate_client_transaction(id);
    clock->advance_to(100000);
    EXPECT_EQ(transport->sent.size(), 3u);
    EXPECT_TRUE(events.empty());
}

// A 100 at 1000 ms changes neither the repeats nor the deadline of a non-INVITE: the expected
// times are those of an unanswered one, and the error still comes at 32000, counted from the start
// and not from the 100.
TEST_F(layer_fixture, NonInviteKeepsRetransmittingAtTheCapAfterAProvisionalAndStillTimesOut) {
    layer->start_client_transaction(request("OPTIONS", "udp"));
    clock->advance_to(1000);
    layer->receive_response(response_to_first("100"));
    clock->advance_to(32000);
    std::vector<std::int64_t> expected = {0};
    for (std::int64_t t : every(2000, 4000, 30000))
        expected.push_back(t);
    EXPECT_EQ(send_times("OPTIONS"), expected);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "100");
    EXPECT_EQ(events[1].kind, "response-error");
    EXPECT_EQ(events[1].at, 32000);
}

// A provisional response takes an INVITE off both timers. The 180 arrives at 500, before the first
// repeat at 2000, so the request goes out once, and even at 500000 the transaction waits without
// an error. A phone may ring for long, and the transaction user decides when to give up.
TEST_F(layer_fixture, ProceedingInviteWaitsForItsFinalResponseWithoutTimer) {
    const id_type id = layer->start_client_transaction(request("INVITE", "udp"));
    clock->advance_to(500);
    layer->receive_response(response_to_first("180"));
    layer->receive_response(response_to_first("183"));
    clock->advance_to(500000);
    EXPECT_EQ(send_times("INVITE"), std::vector<std::int64_t>{0});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].what, "183");
    EXPECT_EQ(layer->client_count(), 1);
    layer->receive_response(response_to_first("200"));
    clock->run_pending();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].id, id);
}

// Follows a rejected INVITE through the ACK that the layer sends itself. Over TCP the transaction
// ends at once; over UDP it stays for 40000 ms to answer repeated finals. Both rounds use the same
// layer, so times are taken relative to start.
TEST_F(layer_fixture, NonSuccessFinalToInviteIsAcknowledgedByTheTransaction) {
    for (const char* transport_name : {"udp", "tcp"}) {
        SCOPED_TRACE(transport_name);
        transport->sent.clear();
        events.clear();
        const std::int64_t start = clock->now;
        const id_type id = layer->start_client_transaction(request("INVITE", transport_name));
        layer->receive_response(response_to_first("486", ";tag=busy"));
        clock->run_pending();
        auto acks = send_times("ACK");
        ASSERT_EQ(acks.size(), 1u);
        // Kept as a copy so that the ACKs sent for later repeats can be compared with this first
        // one as whole trees.
        const tree ack = *transport->sent.back().message;
        EXPECT_EQ(text(ack, "authenticated"), "yes");
        // The To tag comes from the response, while the branch is that of the INVITE. The peer
        // needs both to match this ACK with the INVITE transaction it rejected.
        EXPECT_EQ(str(attribute(child(child(child(ack, "Headers"), "To"), "Params"), "tag")), "busy");
        EXPECT_EQ(str(attribute(child(child(ack, "Headers"), "CSeq"), "method")), "ACK");
        EXPECT_EQ(str(branch_of(ack)), str(branch_of_sent(0)));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].what, "486");
        EXPECT_EQ(events[0].id, id);
        if (std::string(transport_name) == "tcp") {
            EXPECT_EQ(layer->client_count(), 0);
            continue;
        }
        // Retransmitted final responses each get the same ACK again and reach nobody.
        clock->advance_to(start + 10000);
        layer->receive_response(response_to_first("486", ";tag=busy"));
        layer->receive_response(response_to_first("486", ";tag=busy"));
        clock->run_pending();
        EXPECT_EQ(send_times("ACK").size(), 3u);
        EXPECT_TRUE(*transport->sent.back().message == ack);
        EXPECT_EQ(events.size(), 1u);
        EXPECT_EQ(send_times("INVITE").size(), 1u) << "no retransmission once answered";
        // The 40000 ms count from the first 486. The repeats that came at 10000 do not extend
        // them, or the transaction would still be there at start + 40000.
        clock->advance_to(start + 39999);
        EXPECT_EQ(layer->client_count(), 1);
        clock->advance_to(start + 40000);
        EXPECT_EQ(layer->client_count(), 0);
        EXPECT_EQ(events.size(), 1u);
    }
}

// After a 2xx the INVITE transaction stays for 32000 ms and passes on further 2xx, since a forked
// INVITE can be accepted by several peers, each with a To tag of its own. Other codes that arrive
// in this state are dropped: the late 180 and 486 leave no event and no ACK.
TEST_F(layer_fixture, AcceptedInviteDeliversEvery2xxAndEndsSilently) {
    const id_type id = layer->start_client_transaction(request("INVITE", "udp"));
    clock->advance_to(1000);
    layer->receive_response(response_to_first("200", ";tag=a"));
    clock->advance_to(5000);
    layer->receive_response(response_to_first("200", ";tag=a"));
    layer->receive_response(response_to_first("200", ";tag=fork2"));
    layer->receive_response(response_to_first("180", ";tag=late"));
    layer->receive_response(response_to_first("486", ";tag=late"));
    // The first 2xx came at 1000, so the end is due at 1000 + 32000 = 33000; those of 5000 do not
    // move it. The 200 sent in after that finds no transaction, which is why three events are
    // expected and not four.
    clock->advance_to(32999);
    EXPECT_EQ(layer->client_count(), 1);
    clock->advance_to(33000);
    EXPECT_EQ(layer->client_count(), 0);
    layer->receive_response(response_to_first("200", ";tag=a"));
    clock->advance_to(100000);
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, "response");
        EXPECT_EQ(e.what, "200");
        EXPECT_EQ(e.id, id);
    }
    // The 2xx is acknowledged by the dialog, not by the transaction.
    EXPECT_TRUE(send_times("ACK").empty());
    EXPECT_EQ(send_times("INVITE"), std::vector<std::int64_t>{0});
}

// The user hears of the first final response and of no repeat. Over UDP the finished transaction
// absorbs them for 5000 ms. Over a reliable transport it may already have ended, and then a repeat
// matches nothing; the checks hold either way, as they only ask that the record is gone by start +
// 5000.
TEST_F(layer_fixture, CompletedNonInviteAbsorbsRetransmittedFinals) {
    for (const char* transport_name : {"udp", "tls"}) {
        SCOPED_TRACE(transport_name);
        events.clear();
        transport->sent.clear();
        const std::int64_t start = clock->now;
        layer->start_client_transaction(request("BYE", transport_name));
        layer->receive_response(response_to_first("200"));
        layer->receive_response(response_to_first("200"));
        clock->advance_to(start + 4999);
        layer->receive_response(response_to_first("200"));
        clock->run_pending();
        EXPECT_EQ(events.size(), 1u);
        EXPECT_EQ(send_times("BYE").size(), 1u);
        clock->advance_to(start + 5000);
        EXPECT_EQ(layer->client_count(), 0);
    }
}

// Without a transport (or with "auto" in any case) a request to an IP address goes by UDP, and is timed
// as such; a transport the user agent gave is kept as it is.
TEST_F(layer_fixture, RequestWithoutTransportToAnIpAddressGoesByUdp) {
    // The pair "AUTO" and "autox" marks the limits of the rule: case is ignored, but the whole
    // word must match, so a name that merely begins with it is left alone and treated as a
    // reliable transport.
    struct {
        const char* given;
        const char* sent;
    } cases[] = {{"", "udp"}, {"AUTO", "udp"}, {"auto", "udp"}, {"autox", "autox"}, {"tcp", "tcp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        transport->sent.clear();
        const std::int64_t start = clock->now;
        layer->start_client_transaction(request("MESSAGE", c.given));
        // 2000 ms is the first repeat of a MESSAGE over UDP. Two sendings therefore prove that the
        // chosen transport also decided the timers and was not just written into the message.
        clock->advance_to(start + 2000);
        ASSERT_FALSE(transport->sent.empty());
        EXPECT_EQ(text(*transport->sent[0].message, "transport"), c.sent);
        // Only UDP retransmits.
        EXPECT_EQ(transport->sent.size(), std::string(c.sent) == "udp" ? 2u : 1u);
        // Runs past the time-out at 32000, so the unanswered transaction of this case is over
        // before the next one starts on the same layer.
        clock->advance_to(start + 40000);
    }
}

TEST_F(layer_fixture, ResponsesMatchByBranchAndCSeqMethodFirstRecordWinning) {
    // CANCEL keeps the branch it is given, so two transactions can share one.
    const id_type first = layer->start_client_transaction(request("CANCEL", "tcp", "z9hG4bKshared"));
    const id_type second = layer->start_client_transaction(request("CANCEL", "tcp", "z9hG4bKshared"));
    // The INVITE gets a fresh branch, so the 486 with the shared branch and method INVITE fits
    // neither this INVITE, by its branch, nor the two CANCELs, by their method.
    const id_type invite = layer->start_client_transaction(request("INVITE", "tcp"));
    EXPECT_EQ(std::set<id_type>({first, second, invite}).size(), 3u);
    const auto answer = [&](const std::string& branch, const std::string& method, const std::string& code) {
        layer->receive_response(parse_one(sip_message("SIP/2.0 " + code + " R", method, branch), "tcp"));
        clock->run_pending();
    };
    answer("z9hG4bKshared", "INVITE", "486");  // method differs: nobody
    answer("z9hG4bKSHARED", "CANCEL", "200");  // case matters
    answer("z9hG4bKshare", "CANCEL", "200");   // prefix only
    EXPECT_TRUE(events.empty());
    // Two transactions fit this answer and the one started first gets it. Over TCP a final
    // response ends a CANCEL's transaction at once, so the identical second answer finds the other
    // one.
    answer("z9hG4bKshared", "CANCEL", "200");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, first);
    answer("z9hG4bKshared", "CANCEL", "200");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].id, second);
}

// The layout is the seven-character cookie plus 16 letters or digits, 23 in all. The set of 200
// would shrink if two calls gave the same branch, and two transactions with one branch could
// receive each other's responses.
TEST(SipTransactionBranch, BranchesAreCookieAndSixteenAlphanumerics) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string b = str(transaction::make_branch().view());
        ASSERT_EQ(b.size(), 23u);
        EXPECT_EQ(b.substr(0, 7), "z9hG4bK");
        for (char c : b.substr(7))
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << b;
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The overload with explicit callbacks is given an empty response handler. The exception has to
// come before anything is recorded or sent; otherwise a request would be out whose answer nobody
// can receive.
TEST_F(layer_fixture, StartingWithoutCallbacksIsMisuse) {
    try {
        layer->start_client_transaction(request("OPTIONS", "udp"), {}, layer->response_error);
        ADD_FAILURE() << "no exception";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(str(e.message_text()), "sip::layer::transaction::start_client_transaction: Missing callback");
    }
    EXPECT_EQ(layer->client_count(), 0);
    EXPECT_TRUE(transport->sent.empty());
}

// -- server transactions -----------------------------------------------------------------------------

TEST_F(layer_fixture, NewInviteIsAnsweredWithTryingAndRetransmissionsWithTheLatestProvisional) {
    // The 100 goes out within receive_request itself, while the request handler is merely posted.
    // A handler is thus never entered from inside the layer's own processing and may call back
    // into the layer freely.
    layer->receive_request(request("INVITE", "udp", "z9hG4bKsrv"));
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(text(*transport->sent[0].message, "code"), "100");
    EXPECT_EQ(text(*transport->sent[0].message, "authenticated"), "yes");
    EXPECT_TRUE(events.empty()) << "the user hears of it only after the layer returned";
    clock->run_pending();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 1u);
    EXPECT_EQ(events[0].what, "INVITE");
    layer->receive_request(request("INVITE", "udp", "z9hG4bKsrv"));
    EXPECT_EQ(response_times("100").size(), 2u);
    krel::auto_ptr<tree> ringing;
    // The layer owns the request it received, so the response is built from a second, equal one.
    // It takes over that request's Via and CSeq, which is what ties it to the transaction on the
    // peer's side.
    make_response(ringing, "180", "Ringing", *request("INVITE", "udp", "z9hG4bKsrv"));
    layer->send_server_response(1, std::move(ringing));
    // Once the user has sent the 180, a repeat of the INVITE gets the 180 and no longer the 100:
    // the last provisional replaces the stored one. The second 180 counted below is this
    // resending.
    layer->receive_request(request("INVITE", "udp", "z9hG4bKsrv"));
    clock->run_pending();
    EXPECT_EQ(response_times("180").size(), 2u);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(layer_fixture, NonInviteRetransmissionsBeforeTheAnswerAreAbsorbedThenGetTheStoredResponse) {
    for (const char* transport_name : {"udp", "tcp"}) {
        SCOPED_TRACE(transport_name);
        transport->sent.clear();
        events.clear();
        const std::int64_t start = clock->now;
        const std::string branch = std::string("z9hG4bKopt") + transport_name;
        layer->receive_request(request("OPTIONS", transport_name, branch));
        // This repeat arrives before an answer exists. Unlike an INVITE, an OPTIONS gets no 100,
        // so there is nothing to send again and the repeat just disappears.
        layer->receive_request(request("OPTIONS", transport_name, branch));
        clock->run_pending();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(transport->sent.empty());
        krel::auto_ptr<tree> ok;
        make_response(ok, "200", "OK", *request("OPTIONS", transport_name, branch));
        layer->send_server_response(events[0].id, std::move(ok));
        if (std::string(transport_name) == "tcp") {
            EXPECT_EQ(layer->server_count(), 0);
            continue;
        }
        // The answer went out at start, so the stored response is kept until start + 32000. A
        // repeat at 31000 is still answered and does not prolong the time: a thousand milliseconds
        // later the transaction is gone.
        clock->advance_to(start + 31000);
        layer->receive_request(request("OPTIONS", transport_name, branch));
        EXPECT_EQ(response_times("200").size(), 2u);
        clock->advance_to(start + 32000);
        EXPECT_EQ(layer->server_count(), 0);
        layer->receive_request(request("OPTIONS", transport_name, branch));
        clock->run_pending();
        EXPECT_EQ(events.size(), 2u) << "after its end a retransmission opens a new transaction";
        // The reopened transaction has no answer yet and would stay; it is ended here because the
        // TCP round expects a server count of 0.
        layer->terminate_server_transaction(events[1].id);
    }
}

// An INVITE that the user rejects with 486. All times are relative to the start of the case;
// ends_at is when the transaction disappears, and timed_out says whether the user is told of it
// because no ACK came.
struct rejected_invite_case {
    const char* name;
    const char* transport;
    std::int64_t ack_at; // -1: none
    std::vector<std::int64_t> sends;
    std::int64_t ends_at;
    bool timed_out;
};

TEST_F(layer_fixture, RejectedInviteRetransmitsItsFinalUntilTheAck) {
    std::vector<std::int64_t> udp_all = {0};
    for (std::int64_t t : every(2000, 4000, 30000))
        udp_all.push_back(t);
    // Over UDP the ACK stops the repeats, and 5000 ms later the transaction ends: 3000 + 5000 =
    // 8000. With the ACK at 29000 the repeat due at 30000 is left out, and the end moves to 34000,
    // past the 32000 at which a missing ACK would be reported. Over TCP no repeats can follow the
    // ACK, so the end comes with it.
    const std::vector<rejected_invite_case> cases = {
        {"udp, no ACK", "udp", -1, udp_all, 32000, true},
        {"udp, ACK at 3000", "udp", 3000, {0, 2000}, 8000, false},
        // The ACK answers the response: the time-out no longer applies and Timer I ends it quietly.
        {"udp, late ACK", "udp", 29000, {0, 2000, 6000, 10000, 14000, 18000, 22000, 26000}, 34000, false},
        {"tcp, no ACK", "tcp", -1, {0}, 32000, true},
        {"tcp, ACK", "tcp", 3000, {0}, 3000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->sent.clear();
        events.clear();
        const std::int64_t start = clock->now;
        // All cases share one layer. Each leaves the clock 100000 ms further on, so a branch made
        // from the start time differs from case to case and cannot hit an earlier transaction.
        const std::string branch = std::string("z9hG4bK") + std::to_string(start);
        layer->receive_request(request("INVITE", c.transport, branch));
        clock->run_pending();
        ASSERT_EQ(events.size(), 1u);
        const id_type id = events[0].id;
        krel::auto_ptr<tree> busy;
        make_response(busy, "486", "Busy Here", *request("INVITE", c.transport, branch));
        layer->send_server_response(id, std::move(busy));
        krel::auto_ptr<tree> again;
        make_response(again, "486", "Busy Here", *request("INVITE", c.transport, branch));
        // A second final response is misuse once the INVITE has been rejected, and the user is
        // told by an exception. After a 2xx it is different: there the user repeats the 200 itself
        // through the same call.
        EXPECT_THROW(layer->send_server_response(id, std::move(again)), krel::general_exception);
        if (c.ack_at >= 0) {
            clock->advance_to(start + c.ack_at);
            layer->receive_request(request("ACK", c.transport, branch));
        }
        clock->advance_to(start + c.ends_at - 1);
        // One millisecond before the end the transaction must still exist, for example at 7999
        // when the ACK came at 3000 over UDP. The exception is an end that coincides with the ACK,
        // as over TCP: receiving the ACK has already removed the record.
        EXPECT_EQ(layer->server_count(), c.ends_at == c.ack_at ? 0 : 1);
        clock->advance_to(start + 100000);
        EXPECT_EQ(layer->server_count(), 0);
        std::vector<std::int64_t> sends;
        for (std::int64_t t : response_times("486"))
            sends.push_back(t - start);
        EXPECT_EQ(sends, c.sends);
        const auto errors = events_of("request-error");
        EXPECT_EQ(events_of("request").size(), 1u) << "the ACK of a rejection is the transaction's own";
        if (c.timed_out) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].at - start, 32000);
            EXPECT_EQ(errors[0].id, id);
            EXPECT_NE(errors[0].what.find("Transaction Timed Out"), std::string::npos);
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

// After a 2xx the transaction no longer resends anything by itself: a repeated INVITE gets neither
// the 100 nor the 200 again. Repeating the 200 is up to the user, as at 4000 here, and both
// sendings go through the transaction.
TEST_F(layer_fixture, AcceptedInviteAbsorbsRetransmissionsPassesAcksAndEndsQuietly) {
    layer->receive_request(request("INVITE", "udp", "z9hG4bKok"));
    clock->run_pending();
    krel::auto_ptr<tree> ok;
    make_response(ok, "200", "OK", *request("INVITE", "udp", "z9hG4bKok"));
    layer->send_server_response(1, std::move(ok));
    layer->receive_request(request("INVITE", "udp", "z9hG4bKok"));
    EXPECT_EQ(response_times("200").size(), 1u);
    EXPECT_EQ(response_times("100").size(), 1u) << "a retransmitted INVITE after the 2xx is absorbed";
    clock->advance_to(4000);
    krel::auto_ptr<tree> ok_again;
    make_response(ok_again, "200", "OK", *request("INVITE", "udp", "z9hG4bKok"));
    layer->send_server_response(1, std::move(ok_again));
    EXPECT_EQ(response_times("200"), (std::vector<std::int64_t>{0, 4000}));
    layer->receive_request(request("ACK", "udp", "z9hG4bKok"));
    clock->advance_to(31999);
    EXPECT_EQ(layer->server_count(), 1);
    clock->advance_to(100000);
    EXPECT_EQ(layer->server_count(), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, "request");
    // The ACK of a 2xx is a matter for the dialog, so it is passed on with id 0 although it has
    // the INVITE's branch and the transaction is still there.
    EXPECT_EQ(events[1].id, 0u);
    EXPECT_EQ(events[1].what, "ACK");
    EXPECT_TRUE(events_of("request-error").empty()) << "the 2xx was the outcome; its end is no failure";
}

TEST_F(layer_fixture, ResponsesForUnknownServerIdsAreDropped) {
    krel::auto_ptr<tree> ok;
    make_response(ok, "200", "OK", *request("OPTIONS", "udp"));
    layer->send_server_response(42, std::move(ok));
    EXPECT_TRUE(transport->sent.empty());
    // The id is looked up before the message is authenticated, so a response that comes after its
    // transaction has ended costs nothing and changes nothing.
    EXPECT_EQ(authenticated, 0);
}

// Of the five requests three open a transaction. The second INVITE differs in the port of its Via,
// the CANCEL in its method. The fourth repeats the first and is absorbed, and the ACK with an
// unknown branch goes to the user with id 0 and leaves no record.
TEST_F(layer_fixture, RequestsMatchServerTransactionsByBranchSentByAndMethod) {
    layer->receive_request(request("INVITE", "udp", "z9hG4bKm", "", "5060"));
    layer->receive_request(request("INVITE", "udp", "z9hG4bKm", "", "5070")); // other sent-by
    layer->receive_request(request("CANCEL", "udp", "z9hG4bKm"));             // other method
    layer->receive_request(request("INVITE", "udp", "z9hG4bKm", "", "5060")); // retransmission
    layer->receive_request(request("ACK", "udp", "z9hG4bKstray"));
    clock->run_pending();
    std::vector<std::pair<id_type, std::string>> seen;
    for (const auto& e : events)
        seen.emplace_back(e.id, e.what);
    EXPECT_EQ(seen, (std::vector<std::pair<id_type, std::string>>{
                        {1, "INVITE"}, {2, "INVITE"}, {3, "CANCEL"}, {0, "ACK"}}));
    EXPECT_EQ(layer->server_count(), 3);
}

TEST_F(layer_fixture, RequestsWithoutTheCookieMatchByTheirIdentity) {
    // A six-character prefix is not the cookie.
    layer->receive_request(request("INVITE", "udp", "z9hG4b"));
    layer->receive_request(request("INVITE", "udp", "z9hG4b"));
    clock->run_pending();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(response_times("100").size(), 2u);
    // The same Via with its parameters in another order is another Via.
    layer->receive_request(parse_one(
        "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;rport;branch=old1\r\n"
        "To: <sip:bob@example.com>\r\nFrom: <sip:alice@example.com>;tag=f1\r\nCall-ID: c2\r\nCSeq: 1 INVITE\r\n"
        "Content-Length: 0\r\n\r\n",
        "udp"));
    // Just the order of rport and branch differs from the request before. As the Via is compared
    // as a whole, this opens a transaction of its own, which makes three requests reported so far.
    layer->receive_request(parse_one(
        "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=old1;rport\r\n"
        "To: <sip:bob@example.com>\r\nFrom: <sip:alice@example.com>;tag=f1\r\nCall-ID: c2\r\nCSeq: 1 INVITE\r\n"
        "Content-Length: 0\r\n\r\n",
        "udp"));
    clock->run_pending();
    EXPECT_EQ(events.size(), 3u);
    // The ACK of a rejection carries the To tag of the stored response and only the CSeq number.
    krel::auto_ptr<tree> busy;
    make_response(busy, "486", "Busy Here", *request("INVITE", "udp", "z9hG4b"));
    // The tag is written into the response before it is sent, because without the cookie the ACK
    // is recognised by the To tag of the stored response. child_add reaches the nodes that are
    // already there.
    set_attribute(child_add(child_add(child_add(*busy, "Headers"), "To"), "Params"), "tag", "x9");
    layer->send_server_response(1, std::move(busy));
    // The wrong tag makes this the fourth request event, with id 0. The right one below adds none,
    // so the count stays at four.
    layer->receive_request(request("ACK", "udp", "z9hG4b", ";tag=wrong"));
    clock->run_pending();
    EXPECT_EQ(events.back().id, 0u) << "a different To tag is not this transaction's ACK";
    layer->receive_request(request("ACK", "udp", "z9hG4b", ";tag=x9"));
    clock->run_pending();
    EXPECT_EQ(events_of("request").size(), 4u);
    // 6000 ms are more than the 5000 for which a confirmed INVITE stays over UDP. What remains are
    // the two INVITEs with the swapped parameters, which nobody has answered.
    clock->advance_to(clock->now + 6000);
    EXPECT_EQ(layer->server_count(), 2) << "the matched ACK confirmed and ended the first INVITE";
}

// Requests find their server transaction through the layer's index: by branch, sent-by and method when
// the branch has the cookie (an ACK finds its INVITE, a CANCEL is a transaction of its own), by their
// whole identity when it has not. Each step is one received request and what came of it.
struct match_step {
    // Describes a received request by the parts the lookup depends on, so that neighbouring steps
    // can differ in a single one. The steps build on each other: a repeat or an ACK needs the
    // transaction that an earlier step opened and answered, so their order matters.
    const char* name;
    std::string method;
    std::string branch;
    std::string cseq;     // number and method
    std::string to_tag;   // the request's To parameters
    std::string via_port;
    const char* answer;   // the user's final response to a request that opened a transaction
    std::string expect;   // "new", "ack to user", "absorbed", or the code of the stored response resent
};

TEST_F(layer_fixture, RequestsFindTheirServerTransactionThroughTheIndex) {
    const std::vector<match_step> steps = {
        {"OPTIONS", "OPTIONS", "z9hG4bKa", "1 OPTIONS", "", "5060", "200", "new"},
        {"its retransmission after the answer", "OPTIONS", "z9hG4bKa", "1 OPTIONS", "", "5060", "", "200"},
        {"same branch, other method", "INFO", "z9hG4bKa", "1 INFO", "", "5060", "202", "new"},
        {"same branch and method, other sent-by", "OPTIONS", "z9hG4bKa", "1 OPTIONS", "", "5070", "200", "new"},
        {"the other sent-by's retransmission", "OPTIONS", "z9hG4bKa", "1 OPTIONS", "", "5070", "", "200"},
        {"the INFO's retransmission", "INFO", "z9hG4bKa", "1 INFO", "", "5060", "", "202"},
        {"branch differing in case", "OPTIONS", "z9hG4bKA", "1 OPTIONS", "", "5060", "200", "new"},
        {"INVITE", "INVITE", "z9hG4bKi", "2 INVITE", "", "5060", "486", "new"},
        {"CANCEL with the INVITE's branch", "CANCEL", "z9hG4bKi", "2 CANCEL", "", "5060", "200", "new"},
        {"the INVITE's retransmission", "INVITE", "z9hG4bKi", "2 INVITE", "", "5060", "", "486"},
        {"the CANCEL's retransmission", "CANCEL", "z9hG4bKi", "2 CANCEL", "", "5060", "", "200"},
        {"ACK with the INVITE's branch", "ACK", "z9hG4bKi", "2 ACK", ";tag=srv", "5060", "", "absorbed"},
        {"the INVITE's retransmission once confirmed", "INVITE", "z9hG4bKi", "2 INVITE", "", "5060", "", "absorbed"},
        {"ACK with the INVITE's branch from another sent-by", "ACK", "z9hG4bKi", "2 ACK", ";tag=srv", "5070", "",
         "ack to user"},
        {"ACK with a branch of its own", "ACK", "z9hG4bKother", "2 ACK", ";tag=srv", "5060", "", "ack to user"},
        // RFC 2543: no cookie, so the Request-URI, tags, Call-ID, CSeq and top Via decide.
        {"RFC 2543 INVITE", "INVITE", "old1", "3 INVITE", "", "5060", "486", "new"},
        {"its retransmission", "INVITE", "old1", "3 INVITE", "", "5060", "", "486"},
        {"its retransmission with another To tag", "INVITE", "old1", "3 INVITE", ";tag=x", "5060", "603", "new"},
        {"RFC 2543 ACK with the To tag of the 486", "ACK", "old1", "3 ACK", ";tag=srv", "5060", "", "absorbed"},
        {"RFC 2543 OPTIONS", "OPTIONS", "old2", "4 OPTIONS", "", "5060", "200", "new"},
        {"its retransmission", "OPTIONS", "old2", "4 OPTIONS", "", "5060", "", "200"},
        // An ACK acknowledges an INVITE only; the OPTIONS's 200 is not resent to it.
        {"RFC 2543 ACK of the OPTIONS's identity", "ACK", "old2", "4 ACK", ";tag=srv", "5060", "", "ack to user"},
        {"another CSeq number", "OPTIONS", "old2", "5 OPTIONS", "", "5060", "200", "new"},
        {"another sent-by", "OPTIONS", "old2", "4 OPTIONS", "", "5070", "200", "new"},
        {"the cookie's branch with the RFC 2543 identity", "OPTIONS", "z9hG4bKold2", "4 OPTIONS", "", "5060", "200",
         "new"},
    };
    // Ids of the transactions opened so far. Inserting one a second time fails, which would mean
    // that a request reported as new was given the id of an earlier transaction.
    std::set<id_type> ids;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Written out here instead of using sip_message, because the CSeq number has to vary as
        // well. Call-ID and From tag stay the same in all steps, so a difference comes from the
        // step's own fields.
        const std::string wire = step.method + " sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:" +
                                 step.via_port + ";branch=" + step.branch + "\r\nTo: <sip:bob@example.com>" +
                                 step.to_tag + "\r\nFrom: <sip:alice@example.com>;tag=f1\r\nCall-ID: m1\r\nCSeq: " +
                                 step.cseq + "\r\nContent-Length: 0\r\n\r\n";
        const std::size_t seen = events.size();
        const std::size_t sent = transport->sent.size();
        layer->receive_request(parse_one(wire, "udp"));
        clock->run_pending();
        // Only what this step added to events is judged; the counts taken before the call separate
        // it from the earlier steps.
        const std::vector<user_event> told(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end());
        if (step.expect == "new") {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].what, step.method);
            EXPECT_TRUE(ids.insert(told[0].id).second) << "id " << told[0].id << " again";
            krel::auto_ptr<tree> final_response;
            make_response(final_response, bytes_of(step.answer), "Answer", *parse_one(wire, "udp"));
            // Each final response gets the To tag "srv", the one the ACK steps carry. Without it,
            // the ACK without the cookie could not be matched with its rejected INVITE.
            set_attribute(child_add(child_add(child_add(*final_response, "Headers"), "To"), "Params"), "tag", "srv");
            layer->send_server_response(told[0].id, std::move(final_response));
            continue;
        }
        if (step.expect == "ack to user") {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].id, 0u);
            EXPECT_EQ(told[0].what, "ACK");
            EXPECT_EQ(transport->sent.size(), sent);
            continue;
        }
        EXPECT_TRUE(told.empty());
        if (step.expect == "absorbed") {
            EXPECT_EQ(transport->sent.size(), sent);
            continue;
        }
        ASSERT_EQ(transport->sent.size(), sent + 1);
        const tree& resent = *transport->sent.back().message;
        EXPECT_EQ(text(resent, "code"), step.expect);
        // The branch and the CSeq prove that the resent response is the one stored for this
        // request. The code alone would not do, since several transactions were answered with 200.
        EXPECT_EQ(str(branch_of(resent)), step.branch);
        const tree& cseq = child(child(resent, "Headers"), "CSeq");
        EXPECT_EQ(str(cseq.data.view()) + " " + text(cseq, "method"), step.cseq);
    }
    // The two confirmed INVITEs end after Timer I, the other transactions after Timer J or H.
    clock->advance_to(clock->now + transaction_timers::t4);
    EXPECT_EQ(layer->server_count(), static_cast<std::int32_t>(ids.size()) - 2);
    clock->advance_to(clock->now + transaction_timers::timeout);
    EXPECT_EQ(layer->server_count(), 0);
}

// Thousands of live transactions: every retransmission is answered with its own transaction's stored
// response, byte for byte, long after the request is gone, and each transaction ends at its own
// Timer J; responses to as many client transactions each reach the transaction that sent the request.
TEST_F(layer_fixture, ThousandsOfLiveTransactionsMatchTheirOwnAndEndAtTheirOwnTimerJ) {
    // Divided by 1000 this gives three ports, 5060 to 5062. Requests 0, 1000 and 2000 then share
    // the branch z9hG4bK0 and differ in the port alone, which a lookup by branch only would mix
    // up.
    constexpr int n = 3000;
    // The same branch from three sent-by ports, and every request answered with a phrase of its own.
    const auto wire = [](int i) {
        return "OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:" + std::to_string(5060 + i / 1000) +
               ";branch=z9hG4bK" + std::to_string(i % 1000) +
               "\r\nTo: <sip:bob@example.com>\r\nFrom: <sip:alice@example.com>;tag=f1\r\nCall-ID: c" +
               std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    };
    std::vector<tree> first_answers;
    for (int i = 0; i < n; ++i) {
        // Request i is received and answered at i ms, so each transaction gets a deadline of its
        // own, one millisecond after that of its predecessor.
        clock->advance_to(i);
        layer->receive_request(parse_one(wire(i), "udp"));
        clock->run_pending();
        ASSERT_EQ(events.size(), static_cast<std::size_t>(i + 1));
        krel::auto_ptr<tree> ok;
        const std::string phrase = "OK " + std::to_string(i);
        make_response(ok, "200", bytes_of(phrase), *parse_one(wire(i), "udp"));
        layer->send_server_response(events.back().id, std::move(ok));
        // A copy of the answer as it was sent, with a phrase that holds the request's number. When
        // the repeats come, equality with this tree shows that no neighbour's answer was taken.
        first_answers.push_back(*transport->sent.back().message);
    }
    EXPECT_EQ(layer->server_count(), n);
    clock->advance_to(10000);
    // Repeats arrive in the opposite order to the requests, so a lookup that merely took the
    // oldest or the latest transaction would fail. They come at 10000 and, as the deadlines below
    // show, do not put off the end.
    for (int i = n; i-- > 0;) {
        const std::size_t sent = transport->sent.size();
        layer->receive_request(parse_one(wire(i), "udp"));
        ASSERT_EQ(transport->sent.size(), sent + 1) << i;
        EXPECT_TRUE(*transport->sent.back().message == first_answers[static_cast<std::size_t>(i)]) << i;
    }
    clock->run_pending();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(n)) << "retransmissions reach nobody";

    // Request i arrived at i ms, so Timer J ends it at 32000 + i.
    struct reap_case {
        std::int64_t at;
        std::int32_t live;
    } reaps[] = {{31999, n}, {32000, n - 1}, {32999, n - 1000}, {33000, n - 1001}, {34998, 1}, {34999, 0}};
    for (const auto& r : reaps) {
        SCOPED_TRACE(r.at);
        clock->advance_to(r.at);
        EXPECT_EQ(layer->server_count(), r.live);
    }
    layer->receive_request(parse_one(wire(n - 1), "udp"));
    clock->run_pending();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(n + 1)) << "once ended, the request is new again";

    // Clients: answered in another order than sent, each response reaches its own transaction.
    events.clear();
    transport->sent.clear();
    std::vector<id_type> started;
    // Over TCP nothing is repeated, so the message at index i of the cleared list is the request
    // of the i-th transaction started.
    for (int i = 0; i < n; ++i)
        started.push_back(layer->start_client_transaction(request(i % 2 ? "OPTIONS" : "MESSAGE", "tcp")));
    for (int k = 0; k < n; ++k) {
        // Since 7 and 3000 have no common factor, k * 7 modulo n meets each index exactly once, in
        // a scattered order: 0, 7, 14 and so on, then 3 for k = 429. Each transaction is answered
        // once, and event k must carry the id of the request that this formula picks.
        const std::size_t i = static_cast<std::size_t>((k * 7) % n);
        const tree& sent = *transport->sent.at(i).message;
        const std::string method = str(attribute(child(child(sent, "Headers"), "CSeq"), "method"));
        layer->receive_response(parse_one(
            sip_message("SIP/2.0 200 OK " + std::to_string(i), method, str(branch_of(sent)), ";tag=t"), "tcp"));
    }
    clock->run_pending();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(events[static_cast<std::size_t>(k)].id, started[static_cast<std::size_t>((k * 7) % n)]) << k;
    // Over a reliable transport a final response ends the transaction at once, so none is left
    // although the clock has not moved.
    EXPECT_EQ(layer->client_count(), 0);
}

// The bound on server transactions: past it a new request first ends the oldest transaction that only
// absorbs retransmissions (an answered non-INVITE, a confirmed INVITE); when every one still has work
// (unanswered, or a rejected INVITE waiting for its ACK) the request is answered 503 with Retry-After,
// the same To tag for its retransmission, and reaches nobody.
TEST_F(layer_fixture, PastTheBoundTheOldestAbsorbingTransactionEndsOrTheRequestIsRefused503) {
    constexpr std::int32_t limit = 4;
    layer->set_server_limit(limit);
    const auto branch = [](int i) { return "z9hG4bKcap" + std::to_string(i); };
    std::map<int, id_type> ids; // request number -> its transaction
    // Delivers request i (OPTIONS unless told) and returns whether it opened a transaction.
    const auto arrive = [&](int i, const char* method = "OPTIONS") {
        // A request that opens a transaction is the one that adds an event. If the number of
        // events stays the same, the request was refused or absorbed, and no id is stored for it.
        const std::size_t before = events.size();
        layer->receive_request(request(method, "udp", branch(i)));
        clock->run_pending();
        if (events.size() == before)
            return false;
        ids[i] = events.back().id;
        return true;
    };
    const auto answer = [&](int i, const char* code, const char* method = "OPTIONS") {
        krel::auto_ptr<tree> r;
        make_response(r, code, "Answer", *request(method, "udp", branch(i)));
        // ids.at throws for a request that opened no transaction, so a slip in the sequence of the
        // test fails loudly instead of answering id 0.
        layer->send_server_response(ids.at(i), std::move(r));
    };
    // Points into the trees held by transport->sent, so the result is good as long as that list is
    // not cleared. It covers all refusals up to now.
    const auto refusals = [&] {
        std::vector<const tree*> out;
        for (const auto& m : transport->sent)
            if (text(*m.message, "code") == "503")
                out.push_back(m.message.get());
        return out;
    };

    // Four unanswered requests fill the limit. None can be given up, so request 4 is refused both
    // times it comes, and the number of transactions stays at four.
    for (int i = 0; i < limit; ++i)
        ASSERT_TRUE(arrive(i));
    EXPECT_FALSE(arrive(4));
    EXPECT_FALSE(arrive(4)) << "its retransmission is refused alike";
    EXPECT_EQ(layer->server_count(), limit);
    EXPECT_EQ(layer->requests_refused(), 2u);
    ASSERT_EQ(refusals().size(), 2u);
    for (const tree* r : refusals()) {
        EXPECT_EQ(str(branch_of(*r)), branch(4));
        EXPECT_EQ(text(*r, "authenticated"), "yes");
        EXPECT_EQ(str(attribute(child(child(*r, "Headers"), "Retry-After"), "seconds")), "5");
    }
    const auto to_tag = [](const tree& r) {
        return str(attribute(child(child(child(r, "Headers"), "To"), "Params"), "tag"));
    };
    // No record of the refused request exists, and yet its repeat must get the same To tag, so
    // that the peer sees one answer repeated and not two different ones.
    EXPECT_FALSE(to_tag(*refusals()[0]).empty());
    EXPECT_EQ(to_tag(*refusals()[0]), to_tag(*refusals()[1]));

    // Answered, 0 and 1 only absorb retransmissions: the next requests end them, oldest first.
    answer(0, "200");
    answer(1, "200");
    // Ends transaction 0, the older of the two that are answered. Transactions 1, 2, 3 and 5 are
    // live then, and request 6 takes the place of 1. After that 2, 3, 5 and 6 are unanswered and
    // request 7 finds nothing that can go.
    EXPECT_TRUE(arrive(5));
    EXPECT_EQ(layer->servers_ended_early(), 1u);
    const std::size_t sent = transport->sent.size();
    layer->receive_request(request("OPTIONS", "udp", branch(1)));
    ASSERT_EQ(transport->sent.size(), sent + 1);
    EXPECT_EQ(text(*transport->sent.back().message, "code"), "200") << "1 still absorbs its retransmission";
    EXPECT_TRUE(arrive(6));
    EXPECT_EQ(layer->servers_ended_early(), 2u);
    EXPECT_FALSE(arrive(7)) << "2, 3, 5 and 6 are unanswered";
    EXPECT_EQ(layer->requests_refused(), 3u);

    // A rejected INVITE still retransmits its answer until the ACK; confirmed, it only absorbs ACKs.
    for (const int i : {2, 3, 5})
        layer->terminate_server_transaction(ids.at(i));
    ASSERT_TRUE(arrive(8, "INVITE"));
    answer(8, "486", "INVITE");
    ASSERT_TRUE(arrive(9));
    ASSERT_TRUE(arrive(10));
    EXPECT_FALSE(arrive(11));
    // The ACK turns INVITE 8 from a transaction with work to do into one that just absorbs. The
    // same request 11 that was refused a moment ago now takes its place. The clock has not moved,
    // so no timer had a part in it.
    layer->receive_request(request("ACK", "udp", branch(8)));
    EXPECT_TRUE(arrive(11));
    EXPECT_EQ(layer->servers_ended_early(), 3u);
    EXPECT_EQ(layer->server_count(), limit);
    // The highest count ever reached. It equals the limit, so the old transaction is ended before
    // the new one is added and the bound is not exceeded even briefly.
    EXPECT_EQ(layer->server_peak(), limit);
    EXPECT_TRUE(events_of("request-error").empty());
}

// A request that lacks a header needed to identify it cannot open a transaction, yet it is
// answered. The 400 needs a complete set of headers to be a message at all, so the missing one is
// filled with a recognisable placeholder and the others are copied.
TEST_F(layer_fixture, IncompleteRequestsGetA400WithPlaceholdersAndNoTransaction) {
    struct missing_case {
        const char* header;
        const char* transport;
        std::string node;
        std::string expect;
    };
    const std::vector<missing_case> cases = {
        {"To", "udp", "To", "This field was missing"},
        {"From", "TLS", "From", "This field was missing"},
        {"Call-ID", "udp", "Call-ID", "ThisFieldWasMissing"},
        {"CSeq", "tcp", "CSeq", "999999999"},
        {"Via-List", "udp", "Via-List", "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        transport->sent.clear();
        krel::auto_ptr<tree> r = request("OPTIONS", c.transport);
        tree& headers = child_add(*r, "Headers");
        // Removes one header from a well-formed request, so each case has a single gap and the
        // parser's work is not part of what is tested.
        headers.remove_node(headers.find_node_index(bytes_of(c.header)));
        layer->receive_request(std::move(r));
        clock->run_pending();
        ASSERT_EQ(transport->sent.size(), 1u);
        const tree& bad = *transport->sent[0].message;
        EXPECT_EQ(text(bad, "code"), "400");
        EXPECT_EQ(text(bad, "phrase"), "Bad Request");
        // The 400 goes out without passing the authentication hook, unlike the 503 and the
        // responses of a transaction.
        EXPECT_FALSE(has_attribute(bad, "authenticated"));
        const tree& h = child(child(bad, "Headers"), bytes_of(c.node));
        if (c.node == "To" || c.node == "From") {
            EXPECT_EQ(text(h, "display-name"), c.expect);
            // The scheme of the placeholder URI follows the transport the request came by: "TLS"
            // in capitals still gives sips, so case does not matter here.
            EXPECT_EQ(text(child(h, "Uri"), "scheme"), c.transport == std::string("TLS") ? "sips" : "sip");
        } else if (c.node == "Via-List") {
            EXPECT_EQ(text(child(h, "Via"), "host"), c.expect);
            EXPECT_EQ(text(child(h, "Via"), "transport"), c.transport);
        } else {
            EXPECT_EQ(str(h.data.view()), c.expect);
        }
        if (c.node == "CSeq") {
            // The number is made up, but the method is known from the request itself and goes into
            // the CSeq.
            EXPECT_EQ(text(h, "method"), "OPTIONS");
        }
        // The headers that were there come back as they were.
        EXPECT_EQ(str(child(child(bad, "Headers"), "Call-ID").data.view()), c.node == "Call-ID" ? c.expect : "c1");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(layer->server_count(), 0);
}

// -- CANCEL, ending by id, the layer's life -----------------------------------------------------------

TEST_F(layer_fixture, CancelCopiesTheInvitesIdentityAndSharesItsBranch) {
    krel::auto_ptr<tree> invite = request("INVITE", "udp");
    // Set so that the test can see it is not copied. The CANCEL takes over the resolved host, port
    // and transport, which lead it to the very peer that received the INVITE, and needs no lookup
    // of its own.
    set_attribute(*invite, "dns-srv-name", "_sip._udp.example.com");
    const id_type id = layer->start_client_transaction(std::move(invite));
    krel::auto_ptr<tree> cancel = layer->create_cancel_request(id);
    ASSERT_TRUE(cancel);
    const tree& sent = *transport->sent[0].message;
    EXPECT_EQ(text(*cancel, "method"), "CANCEL");
    for (const char* a : {"host", "port", "transport", "uri"})
        EXPECT_EQ(text(*cancel, a), text(sent, a)) << a;
    EXPECT_FALSE(has_attribute(*cancel, "dns-srv-name"));
    const tree& headers = child(*cancel, "Headers");
    std::vector<std::string> names;
    for (const tree& h : headers.nodes)
        names.push_back(str(h.name.view()));
    // The exact list, in this order. The CANCEL is built from these five headers and leaves out
    // the others, such as the Max-Forwards of the INVITE.
    EXPECT_EQ(names, (std::vector<std::string>{"Call-ID", "To", "From", "CSeq", "Via-List"}));
    // The number has to stay 7, for the peer finds the INVITE to cancel by it and by the branch;
    // only the method changes to CANCEL.
    EXPECT_EQ(str(child(headers, "CSeq").data.view()), "7");
    EXPECT_EQ(text(child(headers, "CSeq"), "method"), "CANCEL");
    EXPECT_EQ(str(branch_of(*cancel)), str(branch_of_sent(0)));

    // Sent as a transaction of its own, it keeps the branch; its 200 and the INVITE's 487 go apart.
    const id_type cancel_id = layer->start_client_transaction(std::move(cancel));
    EXPECT_EQ(str(branch_of(*transport->sent.back().message)), str(branch_of_sent(0)));
    const std::string branch = str(branch_of_sent(0));
    layer->receive_response(parse_one(sip_message("SIP/2.0 200 OK", "CANCEL", branch, ";tag=t"), "udp"));
    layer->receive_response(parse_one(sip_message("SIP/2.0 487 Terminated", "INVITE", branch, ";tag=t"), "udp"));
    clock->run_pending();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, cancel_id);
    EXPECT_EQ(events[0].what, "200");
    EXPECT_EQ(events[1].id, id);
    EXPECT_EQ(events[1].what, "487");
    EXPECT_EQ(send_times("ACK").size(), 1u);

    layer->terminate_client_transaction(id);
    // With the transaction gone there is nothing to take the identity from, so the result is an
    // empty pointer, which a caller has to check.
    EXPECT_FALSE(layer->create_cancel_request(id));
}

TEST_F(layer_fixture, EndingByIdIsSilentAndUnknownIdsChangeNothing) {
    layer->start_client_transaction(request("INVITE", "udp"));
    layer->receive_request(request("INVITE", "udp", "z9hG4bKs"));
    clock->run_pending();
    EXPECT_EQ(events.size(), 1u) << "the first client and the first server transaction are both id 1";
    EXPECT_EQ(events[0].id, 1u);
    // Id 0, which the user sees for an ACK outside a transaction, and the unused 7 name nothing.
    // Passing them must neither fail nor touch the two live transactions.
    layer->terminate_server_transaction(0);
    layer->terminate_server_transaction(7);
    layer->terminate_client_transaction(7);
    EXPECT_EQ(layer->client_count() + layer->server_count(), 2);
    layer->terminate_client_transaction(1);
    layer->terminate_server_transaction(1);
    const std::size_t sent = transport->sent.size();
    // Left alive, the client INVITE would be sent again at 2000 and time out at 32000. An
    // unchanged list of messages and events shows that both timers went with the transaction.
    clock->advance_to(100000);
    EXPECT_EQ(transport->sent.size(), sent);
    EXPECT_EQ(events.size(), 1u);
}

// Work that the layer posts must not outlive it, since it would call into a destroyed object. Here
// a request and a response wait for delivery when the layer is destroyed; its end takes them out
// of the dispatcher, and the handlers are not called for them.
TEST_F(layer_fixture, NothingPostedRunsAfterTheLayerIsGone) {
    layer->start_client_transaction(request("OPTIONS", "tcp"));
    layer->receive_request(request("OPTIONS", "udp", "z9hG4bKgone"));
    layer->receive_response(response_to_first("200"));
    EXPECT_GT(clock->pending(), 0u);
    layer.reset();
    EXPECT_EQ(clock->pending(), 0u);
    clock->advance_to(100000);
    EXPECT_TRUE(events.empty());
}

// -- outside any transaction ------------------------------------------------------------------------

// A stateless send goes out once, authenticated with the branch it is sent with, and leaves nothing
// behind: no record, no timer, no report. An ACK (for a 2xx) gets a branch of its own; a CANCEL keeps
// its INVITE's so the peer finds what it cancels; a response answers the Via it carries.
TEST_F(layer_fixture, StatelessSendsGoOutOnceAuthenticatedWithTheirBranch) {
    std::vector<std::string> authenticated_branches;
    // Notes the branch as it stands when the hook runs. Comparing it with the branch of the sent
    // message shows that the new branch is set first: set afterwards, it would change a message
    // that has already been authenticated.
    layer->message_authenticate = [&](tree& m) {
        authenticated_branches.push_back(str(branch_of(m)));
        set_attribute(m, "authenticated", "yes");
    };
    // A request without any header. The layer has to create the Via that carries the branch, and
    // the check for 23 characters on the sent message depends on it.
    krel::auto_ptr<tree> bare(new tree(krel::stable_array<char>("Request")));
    set_attribute(*bare, "method", "OPTIONS");
    set_attribute(*bare, "transport", "tcp");
    struct stateless_case {
        const char* name;
        krel::auto_ptr<tree> message;
        bool new_branch;
    };
    stateless_case cases[] = {
        {"ACK", request("ACK", "tcp", "z9hG4bKinvite"), true},
        {"CANCEL", request("CANCEL", "udp", "z9hG4bKinvite"), false},
        {"MESSAGE", request("MESSAGE", "udp", "z9hG4bKinvite"), true},
        {"response", parse_one(sip_message("SIP/2.0 200 OK", "INVITE", "z9hG4bKinvite"), "udp"), false},
        {"no Via", std::move(bare), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Transport and old branch are read before the call because the message is moved into the
        // layer and c.message is empty afterwards.
        const std::string transport_name = text(*c.message, "transport");
        const std::string old_branch = str(branch_of(*c.message));
        const std::size_t before = transport->sent.size();
        layer->send_stateless(std::move(c.message));
        ASSERT_EQ(transport->sent.size(), before + 1);
        const tree& sent = *transport->sent.back().message;
        const std::string branch = str(branch_of(sent));
        EXPECT_EQ(text(sent, "authenticated"), "yes");
        EXPECT_EQ(authenticated_branches.back(), branch);
        EXPECT_EQ(text(sent, "transport"), transport_name);
        if (c.new_branch) {
            EXPECT_NE(branch, old_branch);
            EXPECT_EQ(branch.size(), 23u);
            EXPECT_EQ(branch.substr(0, 7), "z9hG4bK");
        } else {
            EXPECT_EQ(branch, old_branch);
        }
    }
    EXPECT_EQ(authenticated_branches.size(), std::size(cases));
    EXPECT_EQ(layer->client_count(), 0);
    EXPECT_EQ(layer->server_count(), 0);
    // A waiting timer or a posted report would be counted here. Zero means that nobody learns
    // whether the message arrived; the caller has to repeat it if needed.
    EXPECT_EQ(clock->pending(), 0u);
    // A response to a stateless request finds no transaction to go to.
    layer->receive_response(parse_one(sip_message("SIP/2.0 200 OK", "MESSAGE", str(branch_of_sent(2))), "udp"));
    clock->advance_to(100000);
    EXPECT_EQ(transport->sent.size(), std::size(cases));
    EXPECT_TRUE(events.empty());
    // An empty pointer is accepted and sends nothing, so the number of messages stays at five.
    layer->send_stateless({});
    EXPECT_EQ(transport->sent.size(), std::size(cases));
}

// -- log lines -------------------------------------------------------------------------------------

// The layer's Debug lines follow each transaction by method and id through its steps and its end,
// the trace lines show the traced methods as handed over or received; none shows credentials.
TEST_F(layer_fixture, DebugAndTraceLinesFollowTransactionsWithoutCredentials) {
    // Must exist before the first call into the layer to catch its lines from the start. The
    // entries arrive through the pump, so they are read only after flush_through has succeeded.
    kept_entries kept;
    krel::message_pump pump;
    // Begins with a line break because it is passed as the extra text behind the To URI and so
    // forms a header of its own. The digest in it is the string that no log entry may contain.
    const std::string auth = "\r\nAuthorization: Digest username=\"alice\", realm=\"r\", nonce=\"n\", "
                             "uri=\"sip:bob@example.com\", response=\"s3cretdigest\"";
    layer->start_client_transaction(request("MESSAGE", "", "z9hG4bKclient", auth));
    clock->advance_to(2000);
    layer->receive_response(response_to_first("200"));
    clock->advance_to(2000 + transaction_timers::t4);
    auto named = request("OPTIONS", "");
    // With a host name and no transport the layer would have to ask DNS. The expected line shows
    // the name in lower case and the fallback to the best effort transports.
    set_attribute(*named, "host", "Example.COM");
    layer->start_client_transaction(std::move(named));
    layer->receive_request(request("INVITE", "udp", "z9hG4bKserver", auth));
    layer->terminate_server_transaction(1);
    layer->send_stateless(request("BYE", "udp", "z9hG4bKbye", auth));
    layer->start_client_transaction(request("INVITE", "tcp"));
    layer.reset();

    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<std::string> lines;
    for (const auto& e : kept.got) {
        const std::string all = str(e->message.view()) + str(e->details.view());
        // Checked before the filter by scope, so an entry from another part of the library that
        // leaked the credentials would fail the test as well. Text and structured values are
        // looked at separately, since a value need not appear in the text.
        EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
        for (const auto* f : e->data)
            EXPECT_EQ(str(f->value.view()).find("s3cret"), std::string::npos) << all;
        if (!e->scope || e->scope->name() != text_ref("SipTransaction"))
            continue;
        std::string line = std::to_string(e->level) + " " + all;
        if (e->level == 0) {
            // Only the direction and the CSeq: the trace's format has tests of its own.
            const std::size_t cseq = all.find(" | ", all.find('\n')) + 3;
            line = "0 " + all.substr(0, 1) + " " + all.substr(cseq, all.find(" | ", cseq) - cseq);
        }
        // Adds the fields an entry has, in this fixed order and not in that of the entry, so the
        // expected lines do not depend on how the fields were attached.
        for (const char* field : {"Method", "Host", "Id"})
            if (const auto* v = e->find(field))
                line += std::string(" ") + field + "=" + str(v->view());
        lines.push_back(line);
    }
    const std::string ip = "\nUnspecified transport and host is an IP address.\nSkipping DNS NAPTR query and using "
                           "default transport UDP.";
    const std::string prefix = "1 krel::network::sip::transaction::";
    // The OPTIONS has Debug lines but no trace line, as its method is not among the traced ones.
    // The repeat of the MESSAGE at 2000 appears as CtransRetransmit without a second trace line.
    // The BYE has a trace line alone, since a stateless send opens no transaction. The last two
    // lines come from the destruction of the layer, which ends INVITE 3 before OPTIONS 2.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0 > 7 MESSAGE",
                         prefix + "start_client_transaction" + ip + " Method=MESSAGE Host=192.0.2.1",
                         prefix + "start_client_transaction Method=MESSAGE Id=1",
                         prefix + "CtransRetransmit Method=MESSAGE Id=1",
                         "0 < 7 MESSAGE",
                         prefix + "CtransTrying Method=MESSAGE Id=1",
                         prefix + "CtransTerminate Method=MESSAGE Id=1",
                         prefix + "start_client_transaction\nCannot initiate DNS SRV query for 'example.com'. Using "
                                  "best effort transport(s). Method=OPTIONS",
                         prefix + "start_client_transaction Method=OPTIONS Id=2",
                         "0 < 7 INVITE",
                         prefix + "StransTerminate Method=INVITE Id=1",
                         "0 > 7 BYE",
                         "0 > 7 INVITE",
                         prefix + "start_client_transaction Method=INVITE Id=3",
                         prefix + "CtransTerminate Method=INVITE Id=3",
                         prefix + "CtransTerminate Method=OPTIONS Id=2",
                     }));
}

} // namespace
} // namespace Sip
