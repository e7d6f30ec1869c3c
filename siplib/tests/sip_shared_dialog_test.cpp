// The engine's incoming dispatch and dialogs over the recording transport and the fake clock:
// screening (403, 410), dialogs formed from the peer's INVITE and from the responses to ours, the CSeq
// order inside a dialog, the owner's queue and what closing answers, the bound on incoming calls,
// requests that overtake a final response, the ACK of a 2xx and its retransmission, CANCEL before and
// after a provisional response, and reliable provisional responses with PRACK.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_Dialog.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

struct incoming_request {
    incoming_request(std::string m, std::string c = "dlg-1", std::string t = "", std::string n = "1", std::string x = "")
        : method(std::move(m)), callId(std::move(c)), toTag(std::move(t)), cseq(std::move(n)), extra(std::move(x)) {}
    std::string method;
    std::string callId;
    std::string toTag; // empty: out of dialog
    std::string cseq;
    std::string extra; // header lines, each ending in \r\n
    std::string uri = "sip:alice@127.0.0.1";
    std::string toUri = "sip:alice@example.com";
    std::string contact = "<sip:bob@127.0.0.1:5070>";
};

std::string text_of(const incoming_request& r) {
    static int branch = 0;
    return r.method + " " + r.uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKd" +
           std::to_string(++branch) + "\r\nFrom: <sip:bob@example.com>;tag=bobtag\r\nTo: <" + r.toUri + ">" +
           (r.toTag.empty() ? "" : ";tag=" + r.toTag) + "\r\nCall-ID: " + r.callId + "\r\nCSeq: " + r.cseq + " " +
           r.method + "\r\nContact: " + r.contact + "\r\nMax-Forwards: 70\r\n" + r.extra +
           "Content-Length: 0\r\n\r\n";
}

TEST(SipDialogId, text_form_and_order) {
    const struct {
        const char* text;
        bool ok;
        const char* callId;
        const char* local;
        const char* remote;
        const char* written;
    } rows[] = {
        {"abc", true, "abc", "", "", "abc"},
        {" abc | l | r ", true, "abc", "l", "r", "abc|l|r"},
        {"abc||r", true, "abc", "", "r", "abc||r"},
        {"abc|l|r|x", false, "old", "", "", "old"},
        {"abc|l", false, "old", "", "", "old"},
    };
    for (const auto& r : rows) {
        DialogId id{"old", {}, {}};
        EXPECT_EQ(id.fromText(r.text), r.ok) << r.text;
        EXPECT_EQ(str(id.callId.view()), r.callId) << r.text;
        EXPECT_EQ(str(id.localTag.view()), r.local) << r.text;
        EXPECT_EQ(str(id.remoteTag.view()), r.remote) << r.text;
        EXPECT_EQ(str(id.toText().view()), r.written) << r.text;
    }
    const DialogId a{"c", "l", "r1"}, b{"c", "l", "r2"}, c{"c", "l", "r"};
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(c < a) << "a shorter text first on a common prefix";
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == (DialogId{"c", "l", "r1"}));
    EXPECT_FALSE(a == (DialogId{"C", "l", "r1"})) << "no case folding";
}

class dialog_fixture : public ::testing::Test, public engine_harness {
protected:
    static Settings routed() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        return s;
    }

    void receive(const incoming_request& r, const std::string& transport = "udp") {
        auto parsed = parse_datagram(text_of(r));
        ASSERT_EQ(parsed.size(), 1u);
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        set_attribute(*m, "transport", text_ref(transport.data(), static_cast<std::int32_t>(transport.size())));
        set_attribute(*m, "host", "127.0.0.1");
        set_attribute(*m, "port", "5070");
        (*e)->transactionLayer().receive_request(std::move(m));
        clock->run_pending();
    }

    // The status line of the last response sent, "" when the last message is a request.
    std::string last_status() const {
        if (transport->texts.empty())
            return "";
        const std::string& t = transport->texts.back();
        return t.rfind("SIP/2.0 ", 0) == 0 ? t.substr(8, t.find("\r\n") - 8) : "";
    }
    bool last_has(const std::string& s) const { return !transport->texts.empty() && transport->texts.back().find(s) != std::string::npos; }
    std::vector<std::string> sent_statuses() const {
        std::vector<std::string> out;
        for (const std::string& t : transport->texts)
            if (t.rfind("SIP/2.0 ", 0) == 0 && t.rfind("SIP/2.0 100 ", 0) != 0)
                out.push_back(t.substr(8, t.find("\r\n") - 8));
        return out;
    }

    void start(Settings s = routed()) {
        e = std::make_unique<engine_ref>(make(std::move(s)));
        inviteHandle = (*e)->registerDialogRequestHandler(
            "INVITE", [this](krel::auto_ptr<Dialog> d, Shared::id_type id, krel::auto_ptr<tree> request) {
                dialogs.push_back(std::move(d));
                inviteIds.push_back(id);
                invites.push_back(std::move(request));
            });
    }

    // An incoming INVITE answered 200 through its new dialog.
    Dialog& accepted_call(const std::string& callId = "dlg-1", const std::string& transport = "udp",
                          const std::string& uri = "sip:alice@127.0.0.1") {
        incoming_request r{"INVITE", callId};
        r.uri = uri;
        receive(r, transport);
        EXPECT_FALSE(dialogs.empty());
        Dialog& d = *dialogs.back();
        d.writeServerResponse(inviteIds.back(), (*e)->createServerResponse(*invites.back(), "200", "OK"));
        return d;
    }

    std::unique_ptr<engine_ref> e;
    krel::handle2 inviteHandle;
    std::vector<krel::auto_ptr<Dialog>> dialogs;
    std::vector<Shared::id_type> inviteIds;
    std::vector<krel::auto_ptr<tree>> invites;
};

TEST_F(dialog_fixture, screening_refuses_unwanted_agents_and_foreign_to) {
    struct row {
        const char* pattern;
        const char* extra;
        const char* toUri;
        bool allowMismatch;
        const char* status; // "" when the request goes on to the 501 of an unhandled method
    };
    const row rows[] = {
        {"Good%", "User-Agent: goodphone 1.0\r\n", "sip:alice@example.com", false, "501 Not Implemented"},
        {"Good%", "User-Agent: badphone\r\n", "sip:alice@example.com", false, "403 Forbidden"},
        {"Good%", "", "sip:alice@example.com", false, "501 Not Implemented"},
        {"Good%%", "User-Agent: good%\r\n", "sip:alice@example.com", false, "501 Not Implemented"},
        {"Good%%", "User-Agent: goodphone\r\n", "sip:alice@example.com", false, "403 Forbidden"},
        {"", "", "sip:carol@example.com", false, "410 Gone"},
        {"", "", "sip:alice@other.example", false, "410 Gone"},
        {"", "", "sip:alice@EXAMPLE.com", false, "501 Not Implemented"},
        {"", "", "sip:alice@192.0.2.1", false, "501 Not Implemented"},
        {"", "", "sip:carol@example.com", true, "501 Not Implemented"},
    };
    for (const row& r : rows) {
        Settings s = routed();
        s.Optional_.RequiredRemoteUserAgent = r.pattern;
        s.Optional_.EnableToHeaderMismatch = r.allowMismatch;
        start(std::move(s));
        incoming_request req{"PUBLISH"};
        req.extra = r.extra;
        req.toUri = r.toUri;
        receive(req);
        EXPECT_EQ(last_status(), r.status) << r.pattern << " " << r.extra << " " << r.toUri;
        e.reset();
    }
}

TEST_F(dialog_fixture, an_incoming_invite_forms_a_dialog_answered_with_our_tag) {
    start();
    Dialog& d = accepted_call();
    EXPECT_EQ(str(d.id().callId.view()), "dlg-1");
    EXPECT_EQ(str(d.id().remoteTag.view()), "bobtag");
    EXPECT_EQ(d.id().localTag.size(), 32) << "128 bits of the secure generator in hexadecimal";
    EXPECT_EQ(last_status(), "200 OK");
    EXPECT_TRUE(last_has(";tag=" + str(d.id().localTag.view())));
    EXPECT_EQ((*e)->dialogCount(), 1);
    // The handler's copy keeps no engine-internal parameter; the dialog's id is what the 200 carried.
    DialogData* record = (*e)->findDialog(d.id());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->remoteSeqNo, 1u);
    EXPECT_EQ(str(attribute(child(record->remoteTarget, "Uri"), "host")), "127.0.0.1");
}

TEST_F(dialog_fixture, a_dialog_is_secure_over_tls_or_for_a_sips_uri_only) {
    const struct {
        const char* transport;
        const char* uri;
        bool secure;
    } rows[] = {
        {"tls", "sip:alice@127.0.0.1", true},
        {"tls+sip:", "sip:alice@127.0.0.1", true},
        {"TLS", "sip:alice@127.0.0.1", true},
        {"udp", "sips:alice@127.0.0.1", true},
        {"tcp", "sips:alice@127.0.0.1", true},
        {"tcp", "sip:alice@127.0.0.1", false},
        {"udp", "sip:alice@127.0.0.1", false},
    };
    start();
    int n = 0;
    for (const auto& r : rows) {
        Dialog& d = accepted_call("sec-" + std::to_string(++n), r.transport, r.uri);
        EXPECT_EQ((*e)->findDialog(d.id())->secure, r.secure) << r.transport << " " << r.uri;
    }
}

TEST_F(dialog_fixture, in_dialog_requests_keep_the_cseq_order) {
    start();
    Dialog& d = accepted_call();
    const std::string tag = str(d.id().localTag.view());
    const struct {
        const char* cseq;
        const char* status; // "" when the request reaches the owner's queue
    } rows[] = {
        {"5", ""}, {"5", ""}, {"4", "500 Server Internal Error"}, {"4294967296", "400 Invalid CSeq Number"},
        {"7x", "400 Invalid CSeq Number"}, {"4294967295", ""},
    };
    std::int32_t queued = 0;
    for (const auto& r : rows) {
        transport->texts.clear();
        incoming_request info{"INFO", "dlg-1", tag, r.cseq};
        receive(info);
        if (*r.status) {
            EXPECT_EQ(last_status(), r.status) << r.cseq;
            EXPECT_TRUE(last_has(";tag=" + tag)) << "answered through the dialog";
        } else {
            EXPECT_EQ(d.queuedRequestCount(), ++queued) << r.cseq;
        }
    }
}

TEST_F(dialog_fixture, the_queue_is_read_oldest_first_one_per_notice) {
    start();
    Dialog& d = accepted_call();
    const std::string tag = str(d.id().localTag.view());
    for (const char* m : {"INFO", "UPDATE", "BYE"})
        receive({m, "dlg-1", tag, "2"});
    std::vector<std::string> read;
    std::function<void()> arm = [&] {
        d.notifyServerRequest(krel::make_message([&] {
            auto [id, request] = d.readServerRequest();
            read.push_back(str(attribute(*request, "method")));
            arm();
            d.writeServerResponse(id, (*e)->createServerResponse(*request, "200", "OK"));
        }));
    };
    arm();
    clock->run_pending();
    EXPECT_EQ(read, (std::vector<std::string>{"INFO", "UPDATE", "BYE"}));
    EXPECT_EQ(d.queuedRequestCount(), 0);
}

TEST_F(dialog_fixture, closing_answers_what_the_owner_never_read_and_sends_the_close_request) {
    start();
    accepted_call();
    const std::string tag = str(dialogs.back()->id().localTag.view());
    for (const char* m : {"INFO", "BYE", "UPDATE"})
        receive({m, "dlg-1", tag, "2"});
    transport->texts.clear();
    krel::auto_ptr<tree> bye = (*e)->newRequest("BYE");
    dialogs.back()->setCloseRequest(std::move(bye));
    const DialogId id = dialogs.back()->id();
    dialogs.clear();
    ASSERT_EQ(transport->texts.size(), 4u);
    EXPECT_EQ(transport->texts[0].rfind("BYE sip:bob@127.0.0.1:5070 SIP/2.0", 0), 0u) << transport->texts[0];
    EXPECT_NE(transport->texts[0].find("CSeq: 1 BYE"), std::string::npos);
    EXPECT_NE(transport->texts[0].find("To: <sip:bob@example.com>;tag=bobtag"), std::string::npos);
    EXPECT_EQ(sent_statuses(), (std::vector<std::string>{"200 OK", "200 OK", "481 Call Does Not Exist"}));
    // A zombie until its BYE is answered.
    ASSERT_NE((*e)->findDialog(id), nullptr);
    (*e)->transactionLayer().receive_response(response_to(*transport->sent[transport->sent.size() - 4], "200"));
    clock->run_pending();
    EXPECT_EQ((*e)->findDialog(id), nullptr);
    // A BYE for the gone dialog is now answered by the engine.
    receive({"BYE", "dlg-1", tag, "3"});
    EXPECT_EQ(last_status(), "481 Call Does Not Exist");
}

TEST_F(dialog_fixture, incoming_calls_and_each_dialog_queue_are_bounded) {
    start();
    (*e)->setIncomingCallLimit(2);
    receive({"INVITE", "c1"});
    receive({"INVITE", "c2"});
    receive({"INVITE", "c3"});
    EXPECT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(last_status(), "486 Busy Here");
    // An ended call frees its place.
    dialogs.erase(dialogs.begin());
    receive({"INVITE", "c4"});
    EXPECT_EQ(dialogs.size(), 2u);

    Dialog& d = *dialogs.back();
    d.writeServerResponse(inviteIds.back(), (*e)->createServerResponse(*invites.back(), "200", "OK"));
    const std::string tag = str(d.id().localTag.view());
    for (int i = 0; i < Dialog::maxQueuedRequests; ++i)
        receive({"INFO", "c4", tag, std::to_string(2 + i)});
    EXPECT_EQ(d.queuedRequestCount(), Dialog::maxQueuedRequests);
    receive({"INFO", "c4", tag, "100"});
    EXPECT_EQ(last_status(), "503 Service Unavailable");
    EXPECT_EQ(d.queuedRequestCount(), Dialog::maxQueuedRequests);
}

TEST_F(dialog_fixture, unmatched_in_dialog_requests_and_unhandled_ones) {
    start();
    const struct {
        const char* method;
        const char* toTag;
        const char* status;
    } rows[] = {
        {"BYE", "nosuch", "481 Call Does Not Exist"},
        {"INFO", "nosuch", "200 OK"},
        {"NOTIFY", "nosuch", "200 OK"},
        {"UPDATE", "nosuch", "481 Call Does Not Exist"},
        {"SUBSCRIBE", "", "489 Bad Event"},
        {"NOTIFY", "", "415 Unsupported Media Type"},
        {"PUBLISH", "", "501 Not Implemented"},
    };
    for (const auto& r : rows) {
        transport->texts.clear();
        receive({r.method, "x", r.toTag, "1", r.method == std::string("SUBSCRIBE") ? "Event: presence\r\n" : ""});
        EXPECT_EQ(last_status(), r.status) << r.method << " " << r.toTag;
    }
    transport->texts.clear();
    receive({"ACK", "x", "nosuch"});
    EXPECT_TRUE(transport->texts.empty()) << "an unmatched ACK gets no answer";
}

// ---- dialogs of our making

class outgoing_fixture : public dialog_fixture {
protected:
    krel::auto_ptr<DialogCreationId> invite(bool withBye = true) {
        krel::auto_ptr<tree> request = (*e)->newRequest("INVITE");
        set_attribute(*request, "uri", "sip:bob@example.com");
        tree& to = child_add(child_add(*request, "Headers"), "To");
        Uri bob;
        bob.user = "bob";
        bob.host = "example.com";
        bob.writeNameAddr(to, "sip");
        krel::auto_ptr<tree> bye = withBye ? (*e)->newRequest("BYE") : krel::auto_ptr<tree>();
        return (*e)->createDialog(
            std::move(request), std::move(bye),
            [this](krel::auto_ptr<Dialog> d, krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
                codes.push_back(str(attribute(*response, "code")) + (d ? "+dialog" : ""));
                if (d)
                    owned.push_back(std::move(d));
                if (request)
                    finalRequest = std::move(request);
                lastResponse = std::move(response);
            },
            [this](krel::shared_ptr<const krel::error_stack> error) {
                krel::string t;
                error->to_string(t);
                errors.push_back(str(t.view()));
            });
    }
    const tree& the_invite() const {
        for (const auto& m : transport->sent)
            if (attribute(*m, "method") == text_ref("INVITE"))
                return *m;
        return tree::null_tree();
    }
    void respond(const std::string& code, std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.insert(headers.begin(), {"Contact", "<sip:bob@127.0.0.1:5080>"});
        (*e)->transactionLayer().receive_response(response_to(the_invite(), code, headers));
        clock->run_pending();
    }
    std::vector<std::string> sent_methods() const {
        std::vector<std::string> out;
        for (const auto& m : transport->sent)
            if (!attribute(*m, "method").empty())
                out.push_back(str(attribute(*m, "method")));
        return out;
    }

    std::vector<std::string> codes;
    std::vector<std::string> errors;
    std::vector<krel::auto_ptr<Dialog>> owned;
    krel::auto_ptr<tree> finalRequest;
    krel::auto_ptr<tree> lastResponse;
};

TEST_F(outgoing_fixture, a_2xx_forms_the_dialog_and_its_retransmission_gets_the_same_ack) {
    start();
    auto creation = invite();
    respond("180");
    respond("200");
    ASSERT_EQ(codes, (std::vector<std::string>{"180", "200+dialog"}));
    ASSERT_EQ(owned.size(), 1u);
    Dialog& d = *owned[0];
    EXPECT_EQ(str(d.id().remoteTag.view()), "uas");
    auto ack = d.createACK(*finalRequest, *lastResponse);
    ASSERT_TRUE(ack);
    d.writeACK(std::move(lastResponse), std::move(ack));
    const std::string first = transport->texts.back();
    EXPECT_EQ(first.rfind("ACK sip:bob@127.0.0.1:5080 SIP/2.0", 0), 0u) << first;
    EXPECT_NE(first.find("CSeq: 1 ACK"), std::string::npos);
    EXPECT_NE(first.find("To: <sip:bob@example.com>;tag=uas"), std::string::npos);
    const std::size_t before = transport->texts.size();
    respond("200");
    ASSERT_EQ(transport->texts.size(), before + 1);
    EXPECT_EQ(transport->texts.back(), first);
    EXPECT_EQ(codes.size(), 2u) << "a retransmission is not delivered";

    // Requests in the dialog take the next CSeq numbers.
    auto info = d.writeClientRequest((*e)->newRequest("INFO"), {}, {});
    EXPECT_TRUE(last_has("CSeq: 2 INFO"));
    auto info2 = d.writeClientRequest((*e)->newRequest("INFO"), {}, {});
    EXPECT_TRUE(last_has("CSeq: 3 INFO"));
}

TEST_F(outgoing_fixture, cancel_waits_for_a_provisional_response_and_a_late_2xx_is_closed) {
    start();
    auto creation = invite();
    creation.reset();
    EXPECT_EQ(sent_methods(), std::vector<std::string>{"INVITE"}) << "no CANCEL before a provisional response";
    respond("180");
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "CANCEL"}));
    respond("200");
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "CANCEL", "ACK", "BYE"}));
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(outgoing_fixture, cancel_after_a_provisional_response_goes_out_at_once) {
    start();
    auto creation = invite();
    respond("183");
    creation.reset();
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "CANCEL"}));
    respond("487");
    EXPECT_EQ(codes, std::vector<std::string>{"183"});
    EXPECT_EQ((*e)->dialogCount(), 0);
}

TEST_F(outgoing_fixture, an_in_dialog_request_that_overtakes_the_2xx_waits_for_it) {
    start();
    auto creation = invite();
    const std::string callId = str(child(child(the_invite(), "Headers"), "Call-ID").data.view());
    const std::string ourTag = str(attribute(child(child(child(the_invite(), "Headers"), "From"), "Params"), "tag"));
    transport->texts.clear();
    receive({"INFO", callId, ourTag, "2"});
    EXPECT_TRUE(transport->texts.empty()) << "postponed, not answered";
    // The peer's From tag is "bobtag" in the INFO; the 2xx must carry the same for the INFO to match.
    (*e)->transactionLayer().receive_response([&] {
        auto r = response_to(the_invite(), "200", {{"Contact", "<sip:bob@127.0.0.1:5080>"}});
        set_attribute(child_add(child_add(child_add(*r, "Headers"), "To"), "Params"), "tag", "bobtag");
        return r;
    }());
    clock->run_pending();
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0]->queuedRequestCount(), 1);
}

TEST_F(outgoing_fixture, reliable_provisional_responses_are_acknowledged_in_rseq_order) {
    Settings s = routed();
    s.Optional_.EnableEarlySessionUpdates = true;
    start(std::move(s));
    auto creation = invite();
    const auto reliable = [](const char* rseq) {
        return std::vector<std::pair<std::string, std::string>>{{"Require", "100rel"}, {"RSeq", rseq}};
    };
    respond("100", reliable("4"));
    EXPECT_EQ(sent_methods(), std::vector<std::string>{"INVITE"}) << "a 100 is never reliable";
    respond("180", reliable("5"));
    respond("180", reliable("5"));
    respond("180", reliable("6"));
    respond("180", reliable("8"));
    respond("183", reliable("0"));
    std::vector<std::string> racks;
    for (const std::string& t : transport->texts)
        if (t.rfind("PRACK ", 0) == 0)
            racks.push_back(t.substr(t.find("RAck: "), t.find("\r\n", t.find("RAck: ")) - t.find("RAck: ")));
    EXPECT_EQ(racks, (std::vector<std::string>{"RAck: 5 1 INVITE", "RAck: 6 1 INVITE"}));
    EXPECT_TRUE(last_has("CSeq: 3 PRACK"));
    EXPECT_EQ(codes, (std::vector<std::string>{"100", "180+dialog", "180"}));
    respond("200");
    EXPECT_EQ(codes.back(), "200") << "the confirming 2xx comes without a second dialog";
    EXPECT_EQ(owned.size(), 1u);
}

TEST_F(outgoing_fixture, an_early_dialog_released_by_its_owner_is_finished_by_the_engine) {
    Settings s = routed();
    s.Optional_.EnableEarlySessionUpdates = true;
    start(std::move(s));
    auto creation = invite();
    respond("180", {{"Require", "100rel"}, {"RSeq", "1"}});
    ASSERT_EQ(owned.size(), 1u);
    owned.clear();
    respond("200");
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "PRACK", "ACK", "BYE"}));
    EXPECT_EQ(codes.back(), "200");
}

TEST_F(outgoing_fixture, the_remote_target_falls_back_on_a_provisional_contact_then_the_first_route) {
    start();
    auto addresses = krel::auto_ptr<abstract_transport::channel_addresses_info>(new abstract_transport::channel_addresses_info);
    addresses->addresses.local = krel::network::address::parse("127.0.0.1:5062", 0, true);
    (*e)->transportChannelAddressesChanged(std::move(addresses));
    const auto answer = [&](const std::string& code, const std::string& contact) {
        auto r = response_to(the_invite(), code, contact.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                                 : std::vector<std::pair<std::string, std::string>>{
                                                                       {"Contact", contact}});
        (*e)->transactionLayer().receive_response(std::move(r));
        clock->run_pending();
    };
    const struct {
        const char* provisional; // Contact of a 183 first, "" for none
        const char* final;       // Contact of the 200, "" for none
        const char* host;
        const char* port;
    } rows[] = {
        {"<sip:bob@192.0.2.7:5090>", "", "192.0.2.7", "5090"},
        {"", "", "127.0.0.1", "5060"},
        {"", "<sip:alice@127.0.0.1:5062>", "127.0.0.1", "5060"},
        {"", "<sip:bob@127.0.0.1:5064>", "127.0.0.1", "5064"},
        {"", "<sip:bob@[::1]:5062>", "[::1]", "5062"},
    };
    for (const auto& r : rows) {
        transport->sent.clear();
        owned.clear();
        auto creation = invite();
        if (*r.provisional)
            answer("183", r.provisional);
        answer("200", r.final);
        ASSERT_EQ(owned.size(), 1u) << r.final;
        const tree& uri = child((*e)->findDialog(owned[0]->id())->remoteTarget, "Uri");
        EXPECT_EQ(str(attribute(uri, "host")), r.host) << r.provisional << " " << r.final;
        EXPECT_EQ(str(attribute(uri, "port")), r.port) << r.provisional << " " << r.final;
    }
}

// Over TLS too, the remote target is the Contact as the peer sent it, scheme and transport alike: a
// callee behind a proxy that answers with a sip: Contact over UDP gets its ACK and BYE only if the proxy
// is asked for sip:. Only a target that is no usable Contact of the peer's (a stand-in from the first
// route, or a URI that is neither sip: nor sips:) takes the account's sips: scheme over TCP.
TEST_F(outgoing_fixture, the_remote_target_is_the_contact_as_sent_unless_it_is_unusable) {
    const struct {
        const char* contact; // "" for none
        const char* scheme;
        const char* transport; // the target's transport parameter, "" for none
        const char* host;
    } rows[] = {
        {"<sip:bob@127.0.0.1:5064>", "sip", "", "127.0.0.1"},
        {"<sip:bob@127.0.0.1:5064;transport=udp>", "sip", "udp", "127.0.0.1"},
        {"<SIP:bob@127.0.0.1:5064>", "sip", "", "127.0.0.1"},
        {"<sips:bob@127.0.0.1:5064>", "sips", "", "127.0.0.1"},
        {"<tel:+15551234>", "sips", "tcp", ""},
        {"", "sips", "tcp", "127.0.0.1"},
        {"<sip:alice@127.0.0.1:5062>", "sips", "tcp", "127.0.0.1"},
    };
    for (const bool incoming : {false, true}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(incoming ? "their INVITE, Contact " : "our INVITE, Contact ") + r.contact);
            if (incoming && !*r.contact)
                continue; // an INVITE without Contact forms no dialog
            Settings s = account_settings();
            add_route(s.RouteSet, "127.0.0.1", "5061", "tls");
            start(std::move(s));
            auto addresses = krel::auto_ptr<abstract_transport::channel_addresses_info>(
                new abstract_transport::channel_addresses_info);
            addresses->addresses.local = krel::network::address::parse("127.0.0.1:5062", 0, true);
            (*e)->transportChannelAddressesChanged(std::move(addresses));
            const Dialog* d = nullptr;
            if (incoming) {
                if (std::string(r.contact) == "<sip:alice@127.0.0.1:5062>")
                    continue; // our own Contact is looked for in answers only
                incoming_request req{"INVITE", std::string("tgt-in-") + r.contact};
                req.contact = r.contact;
                receive(req, "tls");
                ASSERT_FALSE(dialogs.empty());
                d = dialogs.back().get();
            } else {
                owned.clear();
                auto creation = invite();
                std::vector<std::pair<std::string, std::string>> headers;
                if (*r.contact)
                    headers.push_back({"Contact", r.contact});
                (*e)->transactionLayer().receive_response(response_to(the_invite(), "200", headers));
                clock->run_pending();
                ASSERT_EQ(owned.size(), 1u);
                d = owned[0].get();
            }
            const tree& uri = child((*e)->findDialog(d->id())->remoteTarget, "Uri");
            EXPECT_EQ(str(attribute(uri, "scheme")), r.scheme);
            EXPECT_EQ(str(attribute(child(uri, "Params"), "transport")), r.transport);
            EXPECT_EQ(str(attribute(uri, "host")), r.host);
            dialogs.clear();
            owned.clear();
            e.reset();
        }
    }
}

TEST_F(outgoing_fixture, a_2xx_without_to_forms_no_dialog_and_reports_a_time_out) {
    start();
    auto creation = invite();
    auto r = response_to(the_invite(), "200", {{"Contact", "<sip:bob@127.0.0.1:5080>"}});
    child_add(*r, "Headers").remove_nodes("To");
    (*e)->transactionLayer().receive_response(std::move(r));
    clock->run_pending();
    EXPECT_TRUE(codes.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Transaction Timed Out"), std::string::npos) << errors[0];
}

TEST_F(dialog_fixture, answers_wait_for_the_registration_in_a_dialog_and_outside) {
    Settings s = routed();
    s.Optional_.WaitForRegistrationBeforeOtherRequests = true;
    start(std::move(s));
    accepted_call();
    receive({"PUBLISH"});
    EXPECT_TRUE(sent_statuses().empty()) << "held back: " << last_status();
    EXPECT_EQ(SharedTestAccess::requests(**e).delayedResponseCount(), 2);
    (*e)->setRegistered(true);
    // Released from the newest server transaction down; the dialog's answer keeps the dialog's tag.
    EXPECT_EQ(sent_statuses(), (std::vector<std::string>{"501 Not Implemented", "200 OK"}));
    EXPECT_TRUE(last_has("To: <sip:alice@example.com>;tag=" + str(dialogs.back()->id().localTag.view())));
    EXPECT_EQ(SharedTestAccess::requests(**e).delayedResponseCount(), 0);
}

TEST_F(outgoing_fixture, a_register_leaves_while_the_others_wait_for_the_registration) {
    Settings s = routed();
    s.Optional_.WaitForRegistrationBeforeOtherRequests = true;
    start(std::move(s));
    const auto write = [&](const char* method) {
        krel::auto_ptr<tree> r = (*e)->newRequest(text_ref(method));
        set_attribute(*r, "uri", "sip:example.com");
        child_add(child_add(*r, "Headers"), "Call-ID").data = krel::stable_array<char>(text_ref(method));
        return (*e)->writeClientRequest((*e)->currentRouteSet(), std::move(r), [] { return 1u; }, {}, {});
    };
    auto options = write("OPTIONS");
    auto creation = invite();
    EXPECT_TRUE(sent_methods().empty());
    auto reg = write("REGISTER");
    EXPECT_EQ(sent_methods(), std::vector<std::string>{"REGISTER"});
    (*e)->setRegistered(true);
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"REGISTER", "OPTIONS", "INVITE"}));
}

TEST_F(dialog_fixture, a_transport_error_drops_held_answers) {
    Settings s = routed();
    s.Optional_.WaitForRegistrationBeforeOtherRequests = true;
    start(std::move(s));
    receive({"PUBLISH"});
    EXPECT_EQ(SharedTestAccess::requests(**e).delayedResponseCount(), 1);
    (*e)->transportError(krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info));
    EXPECT_EQ(SharedTestAccess::requests(**e).delayedResponseCount(), 0);
    (*e)->setRegistered(true);
    EXPECT_TRUE(sent_statuses().empty());
    EXPECT_EQ((*e)->transactionLayer().server_count(), 0) << "its server transaction ended with it";
}

TEST_F(dialog_fixture, the_remote_party_follows_the_identity_order) {
    Settings s = routed();
    s.Optional_.RemoteContactForIncomingCall = {IdentitySource::PAssertedIdentity, IdentitySource::From};
    start(std::move(s));
    auto with = parse_datagram(text_of({"INVITE", "p", "", "1", "P-Asserted-Identity: <sip:+123@pai.example>\r\n"}));
    auto without = parse_datagram(text_of({"INVITE", "p"}));
    EXPECT_EQ(str((*e)->getRemoteContactForIncomingCall(*with[0].message).host.view()), "pai.example");
    EXPECT_EQ(str((*e)->getRemoteContactForIncomingCall(*without[0].message).user.view()), "bob");
    CallerIds ids;
    ids.fromTo.user = "from";
    EXPECT_EQ(str((*e)->getRemoteContactForIncomingCall(ids).user.view()), "from");
    ids.assertedIdentity.user = "asserted";
    EXPECT_EQ(str((*e)->getRemoteContactForIncomingCall(ids).user.view()), "asserted");
}

TEST_F(dialog_fixture, rinstance_validity_depends_on_sip_instance) {
    start();
    EXPECT_TRUE((*e)->isValidRinstance("abc"));
    EXPECT_FALSE((*e)->isValidRinstance(""));
    Settings s = routed();
    add_feature(s.Optional_.Capabilities, "sip.instance", "<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>");
    ASSERT_TRUE(s.Optional_.Capabilities.find("sip.instance"));
    start(std::move(s));
    for (const char* bad : {"", "0", "-5", "12ab", "2147483648"})
        EXPECT_FALSE((*e)->isValidRinstance(text_ref(bad))) << bad;
    EXPECT_TRUE((*e)->isValidRinstance("42"));
}

} // namespace
} // namespace Sip
