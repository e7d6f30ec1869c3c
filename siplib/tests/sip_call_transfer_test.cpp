// Call transfer on the recording transport and the fake clock: our REFER (blind and attended) and its
// outcome with and without the transferee's confirmation, the NOTIFY of the implicit subscription that
// reports a new call's progress, the peer's REFER held for the layer above, and Replaces keys.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Sip_Call.h"
#include "sip/sip_parser.h"
#include "sip_call_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

std::string status_of(const krel::auto_ptr<tree>& response) {
    return response ? str(attribute(*response, "code")) : std::string("(none)");
}

Uri carol() {
    Uri u;
    u.scheme = "sip";
    u.user = "carol";
    u.host = "example.com";
    return u;
}

class CallTransfer : public call_fixture {
protected:
    Call& established(Settings s = call_account_settings()) {
        start(std::move(s));
        return established_call();
    }

    void answer(const tree& request, const std::string& code) {
        krel::auto_ptr<tree> response = response_for(request, code, {}, "", "", "uas", "");
        record_response(*response);
        engine().transactionLayer().receive_response(std::move(response));
        settle();
    }

    // A NOTIFY of the refer package from the transferee.
    krel::auto_ptr<tree> progress(Call& call, const std::string& body, const std::string& type = "message/sipfrag",
                                  const std::string& state = "active") {
        return peer_request(call, "NOTIFY", {{"Event", "refer"}, {"Subscription-State", state}}, body, type);
    }

    void transfer(Call& call, const std::string& replaces = "") {
        seed.step(call_fuzz::move::blindTransfer, "sip:carol@example.com\n" + replaces);
        call.transferTo(carol(), bytes_of(replaces), [this](bool ok) { outcomes.push_back(ok); });
        settle();
    }

    const tree& refer_to_uri() const { return child(child(child(last_request("REFER"), "Headers"), "Refer-To"), "Uri"); }

    std::vector<bool> outcomes;
};

TEST_F(CallTransfer, a_blind_transfer_without_confirmation_succeeds_with_the_REFERs_2xx) {
    Settings s = call_account_settings();
    s.Optional_.WaitForTransferConfirmation = false;
    s.Optional_.UserDisplayName = "Alice A";
    Call& call = established(std::move(s));
    transfer(call);
    const std::string refer = last_text("REFER");
    ASSERT_FALSE(refer.empty());
    EXPECT_NE(refer.find("Refer-To: <sip:carol@example.com>\r\n"), std::string::npos) << refer;
    EXPECT_NE(refer.find("Referred-By: \"Alice A\" <sip:alice@example.com>\r\n"), std::string::npos)
        << "the account's own address when the call has no identity: " << refer;
    EXPECT_FALSE(call.canTransferTo(call)) << "a transfer is in progress";
    EXPECT_TRUE(outcomes.empty()) << "nothing before the REFER is answered";

    answer(last_request("REFER"), "202");
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    EXPECT_EQ(status_of(progress(call, "SIP/2.0 486 Busy Here\r\n", "message/sipfrag", "terminated")), "200");
    EXPECT_EQ(outcomes, std::vector<bool>{true}) << "the completion ran once, whatever follows";
}

TEST_F(CallTransfer, a_transfer_to_a_target_without_user_names_the_host_alone) {
    Call& call = established();
    Uri conference;
    ASSERT_TRUE(engine().parseUri(conference, "sip:conference.example.com"));
    call.transferTo(conference, "", [this](bool ok) { outcomes.push_back(ok); });
    settle();
    const std::string refer = last_text("REFER");
    EXPECT_NE(refer.find("Refer-To: <sip:conference.example.com>\r\n"), std::string::npos) << refer;
}

TEST_F(CallTransfer, a_transfer_waiting_for_confirmation_follows_the_transferees_report) {
    const std::string multipartType = "multipart/mixed;boundary=b0undary";
    const auto multipart = [](const std::string& fragment) {
        return "--b0undary\r\nContent-Type: message/sipfrag\r\n\r\nSIP/2.0 100 Trying\r\n"
               "--b0undary\r\nContent-Type: text/plain\r\n\r\nnot the progress\r\n"
               "--b0undary\r\nContent-Type: Message/Sipfrag;version=2.0\r\n\r\n" +
               fragment + "\r\n--b0undary--\r\n";
    };
    struct step {
        enum kind { refer, notify, wait } what;
        std::string arg;
        std::string type = "message/sipfrag";
    };
    const struct {
        const char* name;
        std::vector<step> steps;
        std::vector<bool> expected;
    } rows[] = {
        {"100 then 401 change nothing, 200 succeeds",
         {{step::refer, "202"}, {step::notify, "SIP/2.0 100 Trying\r\n"}, {step::notify, "SIP/2.0 401 Unauthorized\r\n"},
          {step::wait, "29999"}},
         {}},
        {"200 succeeds", {{step::refer, "202"}, {step::notify, "SIP/2.0 100 Trying\r\n"}, {step::notify, "SIP/2.0 200 OK\r\n"}},
         {true}},
        {"486 fails", {{step::refer, "202"}, {step::notify, "SIP/2.0 486 Busy Here\r\n"}}, {false}},
        {"no report within 30000 ms fails", {{step::refer, "202"}, {step::wait, "30000"}}, {false}},
        {"a report too late changes nothing",
         {{step::refer, "202"}, {step::wait, "30000"}, {step::notify, "SIP/2.0 200 OK\r\n"}},
         {false}},
        {"a final report before the REFER's 2xx is kept",
         {{step::notify, "SIP/2.0 200 OK\r\n"}, {step::refer, "202"}, {step::wait, "30000"}},
         {true}},
        {"a failed REFER fails", {{step::refer, "403"}}, {false}},
        {"a REFER without any answer fails", {{step::wait, "64000"}}, {false}},
        {"the last sipfrag of a multipart body counts",
         {{step::refer, "202"}, {step::notify, multipart("SIP/2.0 200 OK"), multipartType}},
         {true}},
        {"a sipfrag shorter than a status code is ignored",
         {{step::refer, "202"}, {step::notify, "SIP/2.0 20"}, {step::wait, "29000"}},
         {}},
        // Only "SIP/" version SP three digits is a status line; anything else reports nothing.
        {"another protocol's status line is ignored",
         {{step::refer, "202"}, {step::notify, "XIP/2.0 200 OK\r\n"}, {step::wait, "29000"}},
         {}},
        {"a code with a letter is ignored",
         {{step::refer, "202"}, {step::notify, "SIP/2.0 2x0 OK\r\n"}, {step::wait, "29000"}},
         {}},
        {"a four-digit code is ignored",
         {{step::refer, "202"}, {step::notify, "SIP/2.0 2000 OK\r\n"}, {step::wait, "29000"}},
         {}},
        {"a version without its dot is ignored",
         {{step::refer, "202"}, {step::notify, "SIP/20 200 OK\r\n"}, {step::wait, "29000"}},
         {}},
        {"a version without digits is ignored",
         {{step::refer, "202"}, {step::notify, "SIP/.0 200 OK\r\n"}, {step::wait, "29000"}},
         {}},
        {"a second blank before the code is ignored",
         {{step::refer, "202"}, {step::notify, "SIP/2.0  200 OK\r\n"}, {step::wait, "29000"}},
         {}},
        {"a blank before the version is ignored",
         {{step::refer, "202"}, {step::notify, " SIP/2.0 200 OK\r\n"}, {step::wait, "29000"}},
         {}},
        {"a code without a phrase counts", {{step::refer, "202"}, {step::notify, "SIP/2.0 200"}}, {true}},
        {"a code ending its line counts", {{step::refer, "202"}, {step::notify, "SIP/2.0 603\r\n"}}, {false}},
        {"another version's status line counts", {{step::refer, "202"}, {step::notify, "SIP/3.14 200 OK\r\n"}}, {true}},
        {"a body of another type is ignored",
         {{step::refer, "202"}, {step::notify, "SIP/2.0 200 OK\r\n", "text/plain"}, {step::wait, "29000"}},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        outcomes.clear();
        Call& call = established();
        transfer(call);
        const tree& refer = last_request("REFER");
        ASSERT_FALSE(refer.empty());
        const krel::auto_ptr<tree> kept(new tree(refer));
        for (const step& s : r.steps) {
            if (s.what == step::refer)
                answer(*kept, s.arg);
            else if (s.what == step::notify)
                EXPECT_EQ(status_of(progress(call, s.arg, s.type)), "200");
            else
                advance(std::stoi(s.arg)), settle();
        }
        EXPECT_EQ(outcomes, r.expected);
        EXPECT_EQ(call.state(), Call::State::Established) << "the transferor's call is not ended by the transfer";
    }
}

TEST_F(CallTransfer, a_Replaces_goes_out_escaped_and_one_no_peer_could_read_is_not_sent) {
    const std::string tags = ";to-tag=1;from-tag=2";
    const struct {
        const char* name;
        std::string replaces;
        bool sent;
    } rows[] = {
        {"plain", "x@h" + tags, true},
        // Every character of RFC 3261's word may be in a Call-ID, and none may stand raw in a URI header.
        {"word characters", "a\"b<c>:d/[e]?{f}%g\\h@i" + tags, true},
        {"quoted, with URI separators", "\"x&Subject=hi>\"", true},
        {"one line long", std::string(16000, 'a') + tags, true},
        {"CR LF with a header after it", "abc\r\nX-Injected: 1" + tags, false},
        {"LF", "abc\n" + tags, false},
        {"CR", "abc\r" + tags, false},
        {"NUL", std::string("abc\0", 4) + tags, false},
        {"tab", "abc\t" + tags, false},
        {"DEL", "abc\x7f" + tags, false},
        {"longer than a header line", std::string(17000, 'a') + tags, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        outcomes.clear();
        Call& call = established();
        transfer(call, r.replaces);
        if (!r.sent) {
            EXPECT_EQ(count_of("REFER"), 0);
            EXPECT_EQ(outcomes, std::vector<bool>{false}) << "the transfer fails at once";
            continue;
        }
        ASSERT_EQ(count_of("REFER"), 1);
        const std::string text = last_text("REFER");
        const std::size_t start = text.find("Refer-To: ");
        ASSERT_NE(start, std::string::npos) << text;
        const std::string line = text.substr(start, text.find("\r\n", start) - start);
        EXPECT_EQ(line.find_first_of("\"&>", line.find('?')), line.size() - 1) << "only the closing bracket: " << line;
        parser p(framing::datagram);
        parsed_message_queue q;
        (void)p.consume(q, bytes_of(text));
        ASSERT_EQ(q.size(), 1) << text;
        const tree& headers = child(child(child(*q.front().message, "Headers"), "Refer-To"), "Uri");
        EXPECT_EQ(child(headers, "Headers").attributes.size(), 1) << "no header of the URI but the Replaces";
        EXPECT_EQ(str(attribute(child(headers, "Headers"), "Replaces")), r.replaces);
    }
}

TEST_F(CallTransfer, a_transfer_that_cannot_be_sent_fails_later_and_once) {
    start();
    Call& ringing = make_call();
    respond("180");
    ASSERT_EQ(ringing.state(), Call::State::Ringing);
    ASSERT_EQ(ringing.dialog(), nullptr);
    ringing.transferTo(carol(), "", [this](bool ok) { outcomes.push_back(ok); });
    EXPECT_TRUE(outcomes.empty()) << "never inside the call";
    // A second failure in the same turn must not withdraw the first one's queued completion.
    ringing.transferTo(carol(), "", [this](bool ok) { outcomes.push_back(ok); });
    settle();
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_EQ(count_of("REFER"), 0);
}

TEST_F(CallTransfer, an_earlier_transfers_time_out_does_not_end_a_later_one) {
    Call& call = established();
    transfer(call);
    answer(last_request("REFER"), "202");
    progress(call, "SIP/2.0 200 OK\r\n", "message/sipfrag", "terminated");
    ASSERT_EQ(outcomes, std::vector<bool>{true});
    advance(10000);
    transfer(call);
    answer(last_request("REFER"), "202");
    advance(25000); // the first transfer's confirmation time would have run out here
    settle();
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    progress(call, "SIP/2.0 200 OK\r\n", "message/sipfrag", "terminated");
    EXPECT_EQ(outcomes, (std::vector<bool>{true, true}));
}

TEST_F(CallTransfer, a_second_transfer_finishes_the_first_with_false) {
    Call& call = established();
    transfer(call);
    transfer(call);
    EXPECT_EQ(outcomes, std::vector<bool>{false}) << "the replaced transfer's completion still runs";
    answer(last_request("REFER"), "202");
    progress(call, "SIP/2.0 200 OK\r\n");
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
}

TEST_F(CallTransfer, an_attended_transfer_names_the_other_dialog_in_an_embedded_Replaces) {
    Call& transferred = established();
    Call& other = established_call();
    const DialogId id = other.dialogId();
    ASSERT_FALSE(id.callId.empty());
    ASSERT_TRUE(transferred.canTransferTo(other));
    transferred.transferTo(carol(), other, [this](bool ok) { outcomes.push_back(ok); });
    settle();
    const std::string expected = str(id.callId.view()) + ";to-tag=" + str(id.remoteTag.view()) +
                                 ";from-tag=" + str(id.localTag.view());
    EXPECT_EQ(str(attribute(child(refer_to_uri(), "Headers"), "Replaces")), expected);
    EXPECT_NE(last_text("REFER").find("?Replaces=" + str(id.callId.view()) + "%3Bto-tag%3D"), std::string::npos)
        << "the separators are escaped inside the URI: " << last_text("REFER");

    // On the target's side the same key names the dialog whose tags are the other way round; the
    // other call itself (the transferor's side) is not it.
    const Call::ReplacesKey sent{krel::string(id.callId.view()), krel::string(id.remoteTag.view()),
                                 krel::string(id.localTag.view())};
    EXPECT_FALSE(other.replacesMatch(sent));
    const struct {
        const char* name;
        Call::ReplacesKey key;
        bool matches;
    } rows[] = {
        {"own view", {krel::string(id.callId.view()), krel::string(id.localTag.view()), krel::string(id.remoteTag.view())}, true},
        {"other Call-ID", {krel::string(text_ref("x")), krel::string(id.localTag.view()), krel::string(id.remoteTag.view())}, false},
        {"empty key", {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(other.replacesMatch(r.key), r.matches);
    }
}

TEST_F(CallTransfer, a_ringing_call_is_named_by_the_headers_it_saved) {
    Call& transferred = established();
    Call& ringing = make_call();
    respond("180", {}, "", "application/sdp", "early-tag");
    ASSERT_EQ(ringing.state(), Call::State::Ringing);
    ASSERT_EQ(ringing.dialog(), nullptr) << "no early dialog without early-session updates";
    const tree& invite = last_invite();
    const std::string callId = str(child(child(invite, "Headers"), "Call-ID").data.view());
    const std::string fromTag = str(attribute(child(child(child(invite, "Headers"), "From"), "Params"), "tag"));
    ASSERT_FALSE(fromTag.empty());

    ASSERT_TRUE(transferred.canTransferTo(ringing));
    EXPECT_FALSE(ringing.canTransferTo(transferred)) << "only an established call transfers";
    transferred.transferTo(carol(), ringing, [this](bool ok) { outcomes.push_back(ok); });
    settle();
    EXPECT_EQ(str(attribute(child(refer_to_uri(), "Headers"), "Replaces")),
              callId + ";to-tag=early-tag;from-tag=" + fromTag);

    EXPECT_TRUE(ringing.replacesMatch({krel::string(bytes_of(callId)), krel::string(bytes_of(fromTag)),
                                       krel::string(text_ref("early-tag"))}));
    EXPECT_FALSE(ringing.replacesMatch({krel::string(bytes_of(callId)), krel::string(text_ref("early-tag")),
                                        krel::string(bytes_of(fromTag))}));
}

TEST_F(CallTransfer, notifyInviteResponse_reports_the_status_line_in_a_sipfrag) {
    const struct {
        const char* code;
        const char* state;
    } rows[] = {{"100", "active"}, {"183", "active"}, {"200", "terminated"}, {"486", "terminated"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        Call& call = established();
        const krel::auto_ptr<tree> response = response_for(last_invite(), r.code);
        call.notifyInviteResponse(*response);
        settle();
        const tree& notify = last_request("NOTIFY");
        ASSERT_FALSE(notify.empty());
        const tree& headers = child(notify, "Headers");
        EXPECT_EQ(str(attribute(child(headers, "Event"), "package")), "refer");
        EXPECT_EQ(str(attribute(child(headers, "Subscription-State"), "state")), r.state);
        EXPECT_EQ(str(attribute(child(headers, "Content-Type"), "type")), "message/sipfrag");
        EXPECT_EQ(body_of(notify), std::string("SIP/2.0 ") + r.code + " Answer\r\n");
        EXPECT_NE(last_text("NOTIFY").find("Call-ID: " + str(call.dialogId().callId.view())), std::string::npos);
        answer(notify, "200");
        EXPECT_EQ(call.state(), Call::State::Established);
    }
}

TEST_F(CallTransfer, provisional_progress_stops_at_sixteen_outstanding_NOTIFYs_but_the_final_status_goes) {
    Call& call = established();
    const krel::auto_ptr<tree> ringing = response_for(last_invite(), "180");
    for (int i = 0; i < 20; ++i)
        call.notifyInviteResponse(*ringing);
    settle();
    EXPECT_EQ(count_of("NOTIFY"), 16);

    // An answered NOTIFY makes room for the next report.
    answer(last_request("NOTIFY"), "200");
    call.notifyInviteResponse(*ringing);
    call.notifyInviteResponse(*ringing);
    settle();
    EXPECT_EQ(count_of("NOTIFY"), 17);

    call.notifyInviteResponse(*response_for(last_invite(), "200"));
    settle();
    ASSERT_EQ(count_of("NOTIFY"), 18);
    EXPECT_EQ(body_of(last_request("NOTIFY")), "SIP/2.0 200 Answer\r\n");
    EXPECT_EQ(str(attribute(child(child(last_request("NOTIFY"), "Headers"), "Subscription-State"), "state")),
              "terminated");
    EXPECT_EQ(call.state(), Call::State::Established);
}

TEST_F(CallTransfer, the_peers_REFER_is_screened_before_it_is_offered) {
    const std::string referTo = "<sip:carol@example.com>";
    const std::string referredBy = "<sip:bob@example.com>";
    const struct {
        const char* name;
        bool observer;
        header_lines headers;
        const char* code; // "" : held for the layer above
    } rows[] = {
        {"nobody listens", false, {{"Refer-To", referTo}, {"Referred-By", referredBy}}, "488"},
        // Referred-By is the referrer's choice (baresip sends none, and a Refer-To without angle brackets).
        {"no Referred-By", true, {{"Refer-To", referTo}}, ""},
        {"bare URI Refer-To, no Referred-By", true, {{"Refer-To", "sip:carol@example.com"}}, ""},
        {"no Refer-To", true, {{"Referred-By", referredBy}}, "400"},
        {"Refer-To without user", true, {{"Refer-To", "<sip:example.com>"}, {"Referred-By", referredBy}}, "400"},
        {"Referred-By without user", true, {{"Refer-To", referTo}, {"Referred-By", "<sip:example.com>"}}, "400"},
        {"usable", true, {{"Refer-To", referTo}, {"Referred-By", referredBy}}, ""},
        // An embedded Replaces goes into the header of the INVITE the layer above makes: a control
        // character there would let the peer write headers of its own.
        {"Replaces with CR LF", true,
         {{"Refer-To", "<sip:carol@example.com?Replaces=abc%0D%0AX-Evil%3A%201%3Bto-tag%3Da%3Bfrom-tag%3Db>"},
          {"Referred-By", referredBy}},
         "400"},
        {"Replaces with LF", true,
         {{"Refer-To", "<sip:carol@example.com?Replaces=abc%0A%3Bto-tag%3Da%3Bfrom-tag%3Db>"}, {"Referred-By", referredBy}},
         "400"},
        {"Replaces with CR", true,
         {{"Refer-To", "<sip:carol@example.com?Replaces=abc%0D%3Bto-tag%3Da%3Bfrom-tag%3Db>"}, {"Referred-By", referredBy}},
         "400"},
        {"Replaces with NUL", true,
         {{"Refer-To", "<sip:carol@example.com?Replaces=abc%00%3Bto-tag%3Da%3Bfrom-tag%3Db>"}, {"Referred-By", referredBy}},
         "400"},
        {"Replaces with a tab", true,
         {{"Refer-To", "<sip:carol@example.com?Replaces=abc%09%3Bto-tag%3Da%3Bfrom-tag%3Db>"}, {"Referred-By", referredBy}},
         "400"},
        {"Replaces with DEL", true,
         {{"Refer-To", "<sip:carol@example.com?Replaces=abc%7F%3Bto-tag%3Da%3Bfrom-tag%3Db>"}, {"Referred-By", referredBy}},
         "400"},
        {"lower-case replaces with CR LF", true,
         {{"Refer-To", "<sip:carol@example.com?replaces=abc%0D%0AX%3A1%3Bto-tag%3Da%3Bfrom-tag%3Db>"},
          {"Referred-By", referredBy}},
         "400"},
        {"clean Replaces", true,
         {{"Refer-To", "<sip:carol@example.com?Replaces=abc%40host%3Bto-tag%3Da%3Bfrom-tag%3Db>"},
          {"Referred-By", referredBy}},
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Call& call = established();
        std::optional<notice_watch> offered;
        if (r.observer)
            offered.emplace(call, &Call::notifyTransferOffered);
        auto response = peer_request(call, "REFER", r.headers);
        EXPECT_EQ(response ? status_of(response) : std::string(), r.code);
        if (offered) {
            EXPECT_EQ(offered->count, *r.code ? 0 : 1);
        }
        EXPECT_EQ(call.state(), Call::State::Established);
    }
}

TEST_F(CallTransfer, an_accepted_REFER_gives_the_context_of_the_new_call) {
    Call& call = established();
    notice_watch offered(call, &Call::notifyTransferOffered);
    const tree* last = nullptr;
    EXPECT_FALSE(peer_request(call, "REFER",
                              {{"Refer-To", "\"Carol\" <sip:carol@example.com?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>"},
                               {"Referred-By", "<sip:bob@example.com>"}}));
    ASSERT_EQ(offered.count, 1);
    EXPECT_EQ(str(call.transferOffer().user.view()), "carol");
    EXPECT_EQ(str(call.transferOffer().displayName.view()), "Carol");

    EXPECT_EQ(status_of(peer_request(call, "REFER",
                                     {{"Refer-To", "<sip:dave@example.com>"}, {"Referred-By", "<sip:bob@example.com>"}})),
              "491")
        << "one REFER at a time";
    EXPECT_EQ(str(call.transferOffer().user.view()), "carol");

    const std::size_t before = transport->sent.size();
    const Call::TransferContext context = call.acceptTransferOffer();
    settle();
    ASSERT_GT(transport->sent.size(), before);
    last = transport->sent.back().get();
    EXPECT_EQ(str(attribute(*last, "code")), "202");
    EXPECT_EQ(str(attribute(*last, "phrase")), "Accepted");
    ASSERT_TRUE(context.call);
    EXPECT_EQ(context.call->call, &call);
    EXPECT_EQ(str(context.referrer.user.view()), "bob");
    EXPECT_EQ(str(context.replaces.name.view()), "Replaces");
    EXPECT_EQ(str(context.replaces.data.view()), "abc;to-tag=1;from-tag=2");
    EXPECT_EQ(str(attribute(context.replaces, "call-id")), "abc");
    EXPECT_EQ(str(attribute(child(context.replaces, "Params"), "to-tag")), "1");
    EXPECT_EQ(str(attribute(child(context.replaces, "Params"), "from-tag")), "2");

    // The new call's INVITE carries both, and its responses go back to the transferor as NOTIFY.
    krel::auto_ptr<Call::Parameters> p = call_parameters();
    p->target = call.transferOffer();
    Call& next = make_call(std::move(p), context);
    const std::string invite = last_text("INVITE");
    EXPECT_NE(invite.find("Replaces: abc;to-tag=1;from-tag=2\r\n"), std::string::npos) << invite;
    EXPECT_NE(invite.find("Referred-By: <sip:bob@example.com>\r\n"), std::string::npos) << invite;
    EXPECT_EQ(next.state(), Call::State::Trying);

    // Once the observer is gone, a later REFER is refused.
    call.cancelTransferOffered();
    EXPECT_EQ(status_of(peer_request(call, "REFER",
                                     {{"Refer-To", "<sip:dave@example.com>"}, {"Referred-By", "<sip:bob@example.com>"}})),
              "488");
}

TEST_F(CallTransfer, a_REFER_without_Referred_By_gives_an_INVITE_without_one) {
    Call& call = established();
    notice_watch offered(call, &Call::notifyTransferOffered);
    EXPECT_FALSE(peer_request(call, "REFER", {{"Refer-To", "sip:carol@example.com"}}));
    ASSERT_EQ(offered.count, 1);
    EXPECT_EQ(str(call.transferOffer().user.view()), "carol");
    const Call::TransferContext context = call.acceptTransferOffer();
    settle();
    EXPECT_TRUE(context.referrer.isEmpty());
    krel::auto_ptr<Call::Parameters> p = call_parameters();
    p->target = call.transferOffer();
    make_call(std::move(p), context);
    const std::string invite = last_text("INVITE");
    EXPECT_NE(invite.find("INVITE sip:carol@example.com SIP/2.0\r\n"), std::string::npos) << invite;
    EXPECT_EQ(invite.find("Referred-By"), std::string::npos) << invite;
}

TEST_F(CallTransfer, a_rejected_REFER_is_answered_488_and_the_next_one_is_heard) {
    Call& call = established();
    notice_watch offered(call, &Call::notifyTransferOffered);
    const header_lines headers = {{"Refer-To", "<sip:carol@example.com>"}, {"Referred-By", "<sip:bob@example.com>"}};
    EXPECT_FALSE(peer_request(call, "REFER", headers));
    const std::size_t before = transport->sent.size();
    call.rejectTransferOffer();
    settle();
    ASSERT_GT(transport->sent.size(), before);
    EXPECT_EQ(str(attribute(*transport->sent.back(), "code")), "488");
    EXPECT_FALSE(peer_request(call, "REFER", headers)) << "held again: the watch installed a fresh message";
    EXPECT_EQ(offered.count, 2);
    call.rejectTransferOffer();
    settle();
    call.rejectTransferOffer(); // nothing held: nothing sent
    settle();
    EXPECT_EQ(call.state(), Call::State::Established);
}

} // namespace
} // namespace Sip
