// The incoming call before the decision: what its INVITE's body makes of it, the requests it serves
// in the pending dialog (BYE, INVITE, NOTIFY talk, others), the CANCEL match, the final answers
// (reject with merged headers, redirect, ignore, the 480 of a call let go), provisional answers and
// the headers every response of a call gets, and the read accessors (identities, Replaces).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Sip_IncomingCall.h"
#include "Sip_NonStandardHeaders.h"
#include "sip_incoming_call_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

TEST_F(incoming_call_fixture, the_invite_body_decides_between_offered_and_unacceptable) {
    const struct {
        const char* name;
        std::string contentType;
        std::string body;
        IncomingCall::State state;
        bool offer;
    } rows[] = {
        {"no body", "application/sdp", "", IncomingCall::State::Offered, false},
        {"an SDP offer", "application/sdp", peerSdp, IncomingCall::State::Offered, true},
        {"SDP that does not parse", "application/sdp", "this is not SDP\r\n", IncomingCall::State::Unacceptable,
         false},
        {"a body of another type", "text/plain", "note", IncomingCall::State::Unacceptable, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        caller_request invite = invite_with(r.body);
        invite.contentType = r.contentType;
        IncomingCall& call = offered(invite);
        EXPECT_EQ(call.state(), r.state);
        EXPECT_EQ(call.theirOffer() != nullptr, r.offer);
        EXPECT_EQ(engine().activeCallCount(), 1u);
        if (r.state == IncomingCall::State::Unacceptable) {
            ASSERT_EQ(statuses(), std::vector<std::string>{"488 Not Acceptable Here INVITE"});
            const std::string answer = last_sent("SIP/2.0 488");
            EXPECT_NE(answer.find("Warning: 399 "), std::string::npos) << answer;
            EXPECT_NE(answer.find("\"Unable to parse the body. It is either a bug in our software or the body is "
                                  "not RFC 4566 compliant.\""),
                      std::string::npos)
                << answer;
            EXPECT_TRUE(call.answered());
        } else {
            EXPECT_EQ(statuses(), std::vector<std::string>{});
        }
        // Only the answered call leaves without a 480.
        const std::size_t before = statuses().size();
        taken.clear();
        EXPECT_EQ(statuses().size(), before + (r.state == IncomingCall::State::Offered ? 1u : 0u));
        EXPECT_EQ(engine().activeCallCount(), 0u);
    }
}

TEST_F(incoming_call_fixture, requests_in_the_pending_dialog_are_served_by_method) {
    const struct {
        const char* name;
        bool remoteControl;
        const char* method;
        const char* extra;
        std::vector<std::string> statuses;
        IncomingCall::State state;
        int talk; // talk requests posted
    } rows[] = {
        {"BYE before the decision", false, "BYE", "Reason: SIP;cause=480;text=\"gone\"\r\n",
         {"487 Request Terminated INVITE", "200 OK BYE"}, IncomingCall::State::Missed, 0},
        {"NOTIFY talk with remote control", true, "NOTIFY", "Event: talk\r\n", {"200 OK NOTIFY"},
         IncomingCall::State::Offered, 1},
        {"NOTIFY talk in upper case", true, "NOTIFY", "Event: TALK\r\n", {"200 OK NOTIFY"},
         IncomingCall::State::Offered, 1},
        {"NOTIFY that only begins with talk", true, "NOTIFY", "Event: talkx\r\n", {"489 Bad Event NOTIFY"},
         IncomingCall::State::Offered, 0},
        {"NOTIFY talk without remote control", false, "NOTIFY", "Event: talk\r\n", {"489 Bad Event NOTIFY"},
         IncomingCall::State::Offered, 0},
        {"NOTIFY hold", true, "NOTIFY", "Event: hold\r\n", {"489 Bad Event NOTIFY"}, IncomingCall::State::Offered,
         0},
        {"NOTIFY without Event", true, "NOTIFY", "", {"489 Bad Event NOTIFY"}, IncomingCall::State::Offered, 0},
        {"another method", false, "MESSAGE", "", {"501 Not Implemented MESSAGE"}, IncomingCall::State::Offered, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Settings s = routed();
        s.Optional_.EnableRemoteControlViaNotify = r.remoteControl;
        start(std::move(s));
        IncomingCall& call = offered(invite_with(peerSdp));
        int states = 0, talks = 0;
        call.notifyStateChanged(krel::make_message([&states] { ++states; }));
        call.notifyTalkRequested(krel::make_message([&talks] { ++talks; }));
        caller_request request = in_dialog(r.method, 2);
        request.extra = r.extra;
        receive(request);
        EXPECT_EQ(statuses(), r.statuses);
        EXPECT_EQ(call.state(), r.state);
        EXPECT_EQ(states, r.state == IncomingCall::State::Offered ? 0 : 1);
        EXPECT_EQ(talks, r.talk);
        if (r.state == IncomingCall::State::Missed) {
            EXPECT_EQ(str(call.reason().text.view()), "gone");
        }
        // "489" never announces the remote control packages.
        if (const std::string bad = last_sent("SIP/2.0 489"); !bad.empty()) {
            EXPECT_EQ(bad.find("Allow-Events"), std::string::npos) << bad;
        }
    }

    // After the decision a BYE is only answered, and a second NOTIFY talk posts nothing.
    Settings s = routed();
    s.Optional_.EnableRemoteControlViaNotify = true;
    start(std::move(s));
    IncomingCall& call = offered(invite_with(peerSdp));
    int talks = 0;
    call.notifyTalkRequested(krel::make_message([&talks] { ++talks; }));
    call.rejectBusy();
    caller_request notify = in_dialog("NOTIFY", 2);
    notify.extra = "Event: talk\r\n";
    receive(notify);
    receive(in_dialog("BYE", 3));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"486 Busy Here INVITE", "200 OK NOTIFY", "200 OK BYE"}));
    EXPECT_EQ(call.state(), IncomingCall::State::Rejected);
    EXPECT_EQ(talks, 0);
}

TEST_F(incoming_call_fixture, an_invite_in_the_pending_dialog_is_told_to_retry_within_nine_seconds) {
    start();
    offered(invite_with(peerSdp));
    std::set<int> seen;
    for (int i = 0; i < 60; ++i) {
        receive(in_dialog("INVITE", 2 + i));
        const std::string answer = last_sent("SIP/2.0 500");
        ASSERT_FALSE(answer.empty());
        const std::size_t at = answer.find("\r\nRetry-After: ");
        ASSERT_NE(at, std::string::npos) << answer;
        const int seconds = std::stoi(answer.substr(at + 15));
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 9);
        seen.insert(seconds);
        transport->texts.clear();
    }
    EXPECT_GT(seen.size(), 3u) << "drawn at random";
    EXPECT_EQ(taken.back()->state(), IncomingCall::State::Offered);
}

TEST_F(incoming_call_fixture, a_cancel_matches_its_invite_by_via_dialog_and_sequence) {
    const caller_request invite = invite_with(peerSdp);
    const auto changed = [&](auto edit) {
        caller_request c = cancel_of(invite);
        edit(c);
        return c;
    };
    const struct {
        const char* name;
        caller_request cancel;
        bool matches;
    } rows[] = {
        {"the same", cancel_of(invite), true},
        {"a branch differing only in case", changed([](caller_request& c) { c.branch = "z9hG4bKINV1"; }), false},
        {"another Via host", changed([](caller_request& c) { c.viaHost = "127.0.0.2"; }), false},
        {"another Via port", changed([](caller_request& c) { c.viaPort = "5071"; }), false},
        {"another Call-ID", changed([](caller_request& c) { c.callId = "call-2"; }), false},
        {"another From tag", changed([](caller_request& c) { c.fromTag = "eve"; }), false},
        {"another CSeq", changed([](caller_request& c) { c.cseq = "2"; }), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start();
        IncomingCall& call = offered(invite);
        int states = 0;
        call.notifyStateChanged(krel::make_message([&states] { ++states; }));
        receive(r.cancel);
        if (r.matches) {
            EXPECT_EQ(statuses(), (std::vector<std::string>{"487 Request Terminated INVITE", "200 OK CANCEL"}));
            EXPECT_EQ(call.state(), IncomingCall::State::Missed);
        } else {
            EXPECT_EQ(statuses(), std::vector<std::string>{"481 Call Does Not Exist CANCEL"});
            EXPECT_EQ(call.state(), IncomingCall::State::Offered);
        }
        EXPECT_EQ(states, r.matches ? 1 : 0);
    }

    // After accept the CANCEL still belongs to the call, and the INVITE is not answered again.
    start();
    IncomingCall& call = offered(invite);
    calls.push_back(call.accept(ourDescription(), "Test"));
    ASSERT_TRUE(calls.back());
    EXPECT_TRUE(call.serverRequestCANCEL(*parse_datagram(text_of(cancel_of(invite)))[0].message));
    receive(cancel_of(invite));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"200 OK INVITE", "200 OK CANCEL"}));
    EXPECT_EQ(call.state(), IncomingCall::State::Accepted);
    EXPECT_EQ(call.dialog(), nullptr);
}

TEST_F(incoming_call_fixture, reject_merges_extra_headers_by_name_and_adds_the_warning) {
    start();
    auto rules = krel::make_shared<NonStandardHeaders>();
    ASSERT_TRUE(rules->setHeaderRule("INVITE", "4xx", "X-Account", "acme"));
    ua->setNonStandardHeaders(rules);
    IncomingCall& call = offered(invite_with(peerSdp));
    int states = 0;
    call.notifyStateChanged(krel::make_message([&states] { ++states; }));

    std::vector<tree> extra;
    tree& contacts = extra.emplace_back(shared_name("Contact-List"));
    Uri elsewhere;
    elsewhere.scheme = "sip";
    elsewhere.user = "desk";
    elsewhere.host = "192.0.2.7";
    elsewhere.writeNameAddr(contacts.add_node(shared_name("Contact")), "sip");
    // Another spelling of a header the builder put in: it goes, the extra one stays.
    tree& account = extra.emplace_back(shared_name("x-account"));
    account.data = krel::stable_array<char>(text_ref("other"));
    call.reject("603", "Decline", Warning(text_ref("not now")), extra);

    EXPECT_EQ(call.state(), IncomingCall::State::Rejected);
    clock->run_pending();
    EXPECT_EQ(states, 1);
    ASSERT_EQ(statuses(), std::vector<std::string>{"603 Decline INVITE"});
    const tree& sent = *transport->sent.back();
    const tree& headers = child(sent, "Headers");
    int contactLists = 0, accounts = 0;
    for (const tree& h : headers.nodes) {
        contactLists += h.name.view() == text_ref("Contact-List") ? 1 : 0;
        accounts += same_nocase(h.name.view(), "X-Account") ? 1 : 0;
    }
    EXPECT_EQ(contactLists, 1);
    EXPECT_EQ(accounts, 1);
    const std::int32_t at = headers.find_node_index("x-account");
    ASSERT_GE(at, 0);
    EXPECT_EQ(str(headers.nodes[at].data.view()), "other");
    const std::string answer = last_sent("SIP/2.0 603");
    EXPECT_NE(answer.find("Contact: <sip:desk@192.0.2.7>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Warning: 399 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"not now\""), std::string::npos) << answer;

    // The named variants, and no Warning header for an empty Warning.
    const struct {
        const char* name;
        void (*act)(IncomingCall&);
        const char* status;
    } variants[] = {
        {"busy", [](IncomingCall& c) { c.rejectBusy(); }, "486 Busy Here INVITE"},
        {"not acceptable", [](IncomingCall& c) { c.rejectNotAcceptable(); }, "488 Not Acceptable Here INVITE"},
        {"unavailable", [](IncomingCall& c) { c.rejectTemporarilyUnavailable(); },
         "480 Temporarily Unavailable INVITE"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        start();
        IncomingCall& c = offered(invite_with(peerSdp));
        v.act(c);
        EXPECT_EQ(c.state(), IncomingCall::State::Rejected);
        EXPECT_EQ(statuses(), std::vector<std::string>{v.status});
        EXPECT_EQ(transport->texts.back().find("Warning"), std::string::npos) << transport->texts.back();
    }
}

TEST_F(incoming_call_fixture, redirect_completes_the_target_from_the_account) {
    const struct {
        const char* name;
        const char* scheme;
        const char* user;
        const char* host;
        const char* port;
        const char* contact;
    } rows[] = {
        {"a user part only", "", "carol", "", "", "Contact: <sip:carol@example.com:5080>"},
        {"a whole address", "sip", "dave", "other.example", "5099", "Contact: <sip:dave@other.example:5099>"},
        {"no scheme", "", "erin", "third.example", "", "Contact: <sip:erin@third.example>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Settings s = routed();
        s.Optional_.DomainPort = "5080";
        start(std::move(s));
        IncomingCall& call = offered(invite_with(peerSdp));
        Uri target;
        target.scheme = r.scheme;
        target.user = r.user;
        target.host = r.host;
        target.port = r.port;
        call.redirect(target);
        EXPECT_EQ(call.state(), IncomingCall::State::Forwarded);
        ASSERT_EQ(statuses(), std::vector<std::string>{"302 Moved Temporarily INVITE"});
        const std::string answer = last_sent("SIP/2.0 302");
        EXPECT_TRUE(has_line(answer, r.contact)) << answer;
    }
}

TEST_F(incoming_call_fixture, an_ignored_invite_gets_no_answer_from_here_ever) {
    start();
    const caller_request invite = invite_with(peerSdp);
    IncomingCall& call = offered(invite);
    call.ignore();
    EXPECT_EQ(call.state(), IncomingCall::State::Ignored);
    call.rejectBusy();
    receive(cancel_of(invite));
    taken.clear();
    EXPECT_EQ(statuses(), std::vector<std::string>{"200 OK CANCEL"});
}

TEST_F(incoming_call_fixture, responses_announce_what_the_account_supports) {
    const struct {
        const char* name;
        bool earlyUpdates;
        bool remoteControl;
        const char* status; // the provisional response sent
        bool update;        // UPDATE allowed, 100rel supported
        bool events;        // Allow-Events: talk, hold
    } rows[] = {
        {"plain ringing", false, false, "180", false, false},
        {"ringing with early session updates", true, false, "180", true, false},
        {"ringing with remote control", false, true, "180", false, true},
        {"session progress with both", true, true, "183", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Settings s = routed();
        s.Optional_.EnableEarlySessionUpdates = r.earlyUpdates;
        s.Optional_.EnableRemoteControlViaNotify = r.remoteControl;
        start(std::move(s));
        IncomingCall& call = offered(invite_with(peerSdp));
        if (*r.status == '1' && r.status[2] == '0')
            call.sendRinging();
        else
            call.sendSessionProgress(ourDescription());
        EXPECT_EQ(call.state(), IncomingCall::State::Offered);
        const std::string answer = last_sent(std::string("SIP/2.0 ") + r.status);
        ASSERT_FALSE(answer.empty());
        EXPECT_NE(answer.find("from-change"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("100rel") != std::string::npos, r.update) << answer;
        EXPECT_EQ(answer.find("UPDATE") != std::string::npos, r.update) << answer;
        EXPECT_EQ(has_line(answer, "Allow-Events: talk, hold"), r.events) << answer;
        if (r.status[2] == '3') {
            EXPECT_TRUE(has_line(answer, "Content-Type: application/sdp")) << answer;
            EXPECT_NE(answer.find("m=audio 5000 RTP/AVP 0\r\n"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("RSeq"), std::string::npos) << "no reliability headers";
        }
        // Answers to other methods get from-change only; a final failure no Allow-Events.
        caller_request options = in_dialog("MESSAGE", 2);
        receive(options);
        const std::string other = last_sent("SIP/2.0 501");
        EXPECT_NE(other.find("from-change"), std::string::npos) << other;
        EXPECT_EQ(other.find("100rel"), std::string::npos) << other;
        EXPECT_EQ(other.find("Allow-Events"), std::string::npos) << other;
        call.rejectBusy();
        EXPECT_EQ(last_sent("SIP/2.0 486").find("Allow-Events"), std::string::npos);
    }
}

TEST_F(incoming_call_fixture, accessors_read_the_invite) {
    Settings s = routed();
    s.Optional_.RemoteContactForIncomingCall = {IdentitySource::PAssertedIdentity, IdentitySource::From};
    start(std::move(s));
    caller_request invite = invite_with(peerSdp);
    invite.extra = "P-Asserted-Identity: <sip:+15551234@carrier.example>\r\n"
                   "Replaces: abc@host;to-tag=t1;from-tag=f1\r\nX-Note: one\r\n";
    IncomingCall& call = offered(invite);
    ASSERT_NE(call.findSipHeader("X-Note"), nullptr);
    EXPECT_EQ(str(call.findSipHeader("X-Note")->data.view()), "one");
    EXPECT_EQ(call.findSipHeader("x-note"), nullptr) << "names compare exactly";

    const Call::RemoteIdentities ids = call.remoteIdentities();
    EXPECT_EQ(str(ids.fromTo.user.view()), "bob");
    EXPECT_EQ(str(ids.fromTo.displayName.view()), "Bob");
    EXPECT_EQ(str(ids.assertedIdentity.user.view()), "+15551234");
    EXPECT_TRUE(ids.preferredIdentity.isEmpty());
    EXPECT_EQ(str(call.remoteContact().host.view()), "carrier.example");

    const Call::ReplacesKey key = call.replacesKey();
    EXPECT_EQ(str(key.callId.view()), "abc@host");
    EXPECT_EQ(str(key.toTag.view()), "t1");
    EXPECT_EQ(str(key.fromTag.view()), "f1");

    // The call's own dialog: the key's to-tag is our tag, its from-tag the caller's.
    Call::ReplacesKey own{krel::string(text_ref("call-1")), krel::string(call.dialogId().localTag.view()),
                          krel::string(text_ref("bobtag"))};
    EXPECT_TRUE(call.replacesMatch(own));
    Call::ReplacesKey swapped{own.callId, own.fromTag, own.toTag};
    EXPECT_FALSE(call.replacesMatch(swapped));

    // Without all three parts there is no key.
    start();
    caller_request partial = invite_with(peerSdp);
    partial.extra = "Replaces: abc@host;to-tag=t1\r\n";
    const Call::ReplacesKey none = offered(partial).replacesKey();
    EXPECT_TRUE(none.callId.empty() && none.toTag.empty() && none.fromTag.empty());
}

} // namespace
} // namespace Sip
