// INFO and NOTIFY in an established call's dialog: our INFO requests and the slots that keep their
// handles, the peer's INFO (answered at once, sipfrag identities, delivery to the observer), the peer's
// NOTIFY by event package, and the remote identities refreshed from re-INVITE and UPDATE requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_Call.h"
#include "sip_call_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

std::string status_of(const krel::auto_ptr<tree>& response) {
    return response ? str(attribute(*response, "code")) : std::string("(none)");
}

class CallInfo : public call_fixture {
protected:
    Call& established(Settings s = call_account_settings()) {
        start(std::move(s));
        return established_call();
    }

    // The peer's answer to one of our in-dialog requests.
    void answer(const tree& request, const std::string& code, const header_lines& headers = {}) {
        engine().transactionLayer().receive_response(response_for(request, code, headers, "", "", "uas", ""));
        settle();
    }

    // Every INFO sent so far, oldest first.
    std::vector<const tree*> infos() const {
        std::vector<const tree*> out;
        for (const auto& m : transport->sent)
            if (attribute(*m, "method") == text_ref("INFO"))
                out.push_back(m.get());
        return out;
    }

    std::string saved(Call& call, const char* name) {
        const tree* h = call.findSipHeader(name);
        return h ? str(h->data.view()) : std::string();
    }
};

TEST_F(CallInfo, writeINFO_sends_the_content_type_and_body_only_when_a_type_is_given) {
    const struct {
        const char* type;
        const char* body;
        bool hasContentType;
    } rows[] = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", true},
        {"application/media_control+xml", "<media_control/>", true},
        {"", "ignored without a type", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        Call& call = established();
        call.writeINFO(r.type, r.body);
        settle();
        const std::string text = last_text("INFO");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find("Content-Type:") != std::string::npos, r.hasContentType) << text;
        if (r.hasContentType) {
            EXPECT_NE(text.find(std::string("Content-Type: ") + r.type), std::string::npos) << text;
            EXPECT_EQ(text.substr(text.size() - std::string(r.body).size()), r.body);
        } else {
            EXPECT_NE(text.find("Content-Length: 0\r\n\r\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("ignored"), std::string::npos) << text;
        }
        EXPECT_NE(text.find("Call-ID: " + str(call.dialogId().callId.view())), std::string::npos)
            << "sent in the call's dialog";
    }
}

// A slot freed by a provisional response would be handed to the next INFO, whose handle would then
// replace (and cancel) the handle of the request still waiting for its final response.
TEST_F(CallInfo, a_provisional_response_keeps_its_slot_and_final_ones_free_theirs_for_reuse) {
    Call& call = established();
    call.writeINFO("application/dtmf-relay", "Signal=1\r\n");
    call.writeINFO("application/dtmf-relay", "Signal=2\r\n");
    call.writeINFO("application/dtmf-relay", "Signal=3\r\n");
    settle();
    ASSERT_EQ(infos().size(), 3u) << "three outstanding requests, three slots";
    const tree& first = *infos()[0];
    answer(first, "183", {{"X-Answer", "first-provisional"}});
    EXPECT_EQ(saved(call, "X-Answer"), "first-provisional") << "a provisional response is saved too";
    answer(*infos()[1], "200", {{"X-Answer", "second"}});
    answer(*infos()[2], "200", {{"X-Answer", "third"}});

    call.writeINFO("application/dtmf-relay", "Signal=4\r\n");
    settle();
    ASSERT_EQ(infos().size(), 4u);
    answer(first, "200", {{"X-Answer", "first-final"}});
    EXPECT_EQ(saved(call, "X-Answer"), "first-final") << "the first request still owns its slot";
    answer(*infos()[3], "200", {{"X-Answer", "fourth"}});
    EXPECT_EQ(saved(call, "X-Answer"), "fourth") << "the fourth request took a freed slot";

    // All four are done: the next ones reuse slots and their answers still arrive.
    for (int i = 0; i < 3; ++i)
        call.writeINFO("application/dtmf-relay", "Signal=9\r\n");
    settle();
    ASSERT_EQ(infos().size(), 7u);
    for (std::size_t i = 4; i < 7; ++i) {
        answer(*infos()[i], "200", {{"X-Answer", "again-" + std::to_string(i)}});
        EXPECT_EQ(saved(call, "X-Answer"), "again-" + std::to_string(i));
    }
}

TEST_F(CallInfo, an_INFO_without_final_response_frees_its_slot_after_the_transaction_timeout) {
    Call& call = established();
    call.writeINFO("application/dtmf-relay", "Signal=1\r\n");
    settle();
    ASSERT_EQ(infos().size(), 1u);
    advance(64000); // past Timer F
    settle();
    EXPECT_EQ(call.state(), Call::State::Established) << "a failed INFO does not end the call";
    call.writeINFO("application/dtmf-relay", "Signal=2\r\n");
    settle();
    ASSERT_GE(infos().size(), 2u);
    answer(*infos().back(), "200", {{"X-Answer", "after-failure"}});
    EXPECT_EQ(saved(call, "X-Answer"), "after-failure");
}

TEST_F(CallInfo, the_peers_INFO_is_answered_at_once_and_handed_over_unchanged) {
    Call& call = established();
    std::vector<krel::auto_ptr<tree>> delivered;
    call.notifyINFO([&](krel::auto_ptr<tree> request) { delivered.push_back(std::move(request)); });
    auto response = peer_request(call, "INFO", {{"X-Key", "k1"}}, "Signal=#\r\nDuration=250\r\n",
                                 "application/dtmf-relay");
    EXPECT_EQ(status_of(response), "200");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(body_of(*delivered[0]), "Signal=#\r\nDuration=250\r\n");
    EXPECT_EQ(str(attribute(child(child(*delivered[0], "Headers"), "Content-Type"), "type")), "application/dtmf-relay");
    EXPECT_EQ(str(child(child(*delivered[0], "Headers"), "X-Key").data.view()), "k1");

    call.cancelINFO();
    EXPECT_EQ(status_of(peer_request(call, "INFO", {}, "Signal=1\r\n", "application/dtmf-relay")), "200")
        << "without an observer the INFO is only answered";
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(call.state(), Call::State::Established);
}

TEST_F(CallInfo, a_sipfrag_INFO_fills_the_info_body_identities) {
    Settings s = call_account_settings();
    s.Optional_.RemoteContactForIncomingCall = {IdentitySource::InfoBodyFrom, IdentitySource::From};
    Call& call = established(std::move(s));
    notice_watch changed(call, &Call::notifyRemoteContactChanged);

    auto response = peer_request(call, "INFO", {},
                                 "From: <sip:carol@example.com>\r\n"
                                 "to : \"Dave Smith\" <sip:dave@example.net>\r\n"
                                 "Subject: ignored\r\n"
                                 "no colon here\r\n",
                                 "message/sipfrag");
    EXPECT_EQ(status_of(response), "200");
    const Call::RemoteIdentities& ids = call.remoteIdentities();
    EXPECT_EQ(str(ids.infoBodyFrom.user.view()), "carol");
    EXPECT_EQ(str(ids.infoBodyFrom.host.view()), "example.com");
    EXPECT_EQ(str(ids.infoBodyTo.user.view()), "dave");
    EXPECT_EQ(str(ids.infoBodyTo.host.view()), "example.net");
    EXPECT_EQ(str(ids.infoBodyTo.displayName.view()), "Dave Smith");
    EXPECT_EQ(str(call.remoteContact().user.view()), "carol") << "the order names the INFO body's From first";
    // Identities and contact changed in one request: one installed message, so one delivery.
    EXPECT_EQ(changed.count, 1);

    // The same lines again change nothing.
    peer_request(call, "INFO", {}, "From: <sip:carol@example.com>\r\nTo: \"Dave Smith\" <sip:dave@example.net>\r\n",
                 "message/sipfrag");
    EXPECT_EQ(changed.count, 1);

    // Only the To line changes: the identities do, the chosen contact does not.
    peer_request(call, "INFO", {}, "To: <sip:erin@example.net>\r\n", "Message/SIPFRAG");
    EXPECT_EQ(str(call.remoteIdentities().infoBodyTo.user.view()), "erin");
    EXPECT_TRUE(call.remoteIdentities().infoBodyTo.displayName.view().empty());
    EXPECT_EQ(str(call.remoteContact().user.view()), "carol");
    EXPECT_EQ(changed.count, 2);
}

TEST_F(CallInfo, sipfrag_values_that_are_no_name_addr) {
    const struct {
        const char* line;
        const char* user;    // "" : the slot stays as it was (empty)
        const char* display;
    } rows[] = {
        {"From: \"Quoted Name\" sip:frank@example.com", "frank", "Quoted Name"},
        {"From: \"Quoted Name\"   <sip:grace@example.com>", "grace", "Quoted Name"},
        {"From: sip:heidi@example.com", "heidi", ""},
        {"From: <not a uri>", "", ""},
        {"From: \"unterminated sip:ivan@example.com", "", ""},
        {"From:", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        Call& call = established();
        std::vector<krel::auto_ptr<tree>> delivered;
        call.notifyINFO([&](krel::auto_ptr<tree> request) { delivered.push_back(std::move(request)); });
        auto response = peer_request(call, "INFO", {}, std::string(r.line) + "\r\n", "message/sipfrag");
        EXPECT_EQ(status_of(response), "200") << "answered whatever the body";
        EXPECT_EQ(delivered.size(), 1u) << "and delivered";
        EXPECT_EQ(str(call.remoteIdentities().infoBodyFrom.user.view()), r.user);
        EXPECT_EQ(str(call.remoteIdentities().infoBodyFrom.displayName.view()), r.display);
    }
}

TEST_F(CallInfo, the_peers_NOTIFY_by_event_package) {
    const struct {
        const char* event; // "" : no Event header
        bool remoteControl;
        const char* code;
        int holds;
        int unholds;
    } rows[] = {
        {"presence", true, "489", 0, 0},
        {"", true, "489", 0, 0},
        {"talk", false, "489", 0, 0},
        {"hold", false, "489", 0, 0},
        {"talk", true, "200", 0, 1},
        {"Hold", true, "200", 1, 0},
        {"refer", false, "200", 0, 0},
        {"REFER;id=7", false, "200", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.event) + (r.remoteControl ? " with remote control" : ""));
        Settings s = call_account_settings();
        s.Optional_.EnableRemoteControlViaNotify = r.remoteControl;
        Call& call = established(std::move(s));
        notice_watch holds(call, &Call::notifyRemoteControlHoldRequest);
        notice_watch unholds(call, &Call::notifyRemoteControlUnholdRequest);
        std::vector<krel::auto_ptr<tree>> delivered;
        call.notifyNOTIFY([&](krel::auto_ptr<tree> request) { delivered.push_back(std::move(request)); });
        header_lines headers = {{"Subscription-State", "active"}};
        if (*r.event)
            headers.push_back({"Event", r.event});
        auto response = peer_request(call, "NOTIFY", headers);
        EXPECT_EQ(status_of(response), r.code);
        if (response && std::string(r.code) == "489") {
            EXPECT_EQ(str(attribute(*response, "phrase")), "Bad Event");
        }
        EXPECT_EQ(holds.count, r.holds);
        EXPECT_EQ(unholds.count, r.unholds);
        EXPECT_EQ(delivered.size(), 1u) << "every NOTIFY reaches the observer, whatever the answer";
        EXPECT_EQ(call.state(), Call::State::Established);
    }
}

TEST_F(CallInfo, a_reinvite_offer_with_a_new_asserted_identity_changes_the_contact_once_accepted) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "rejected");
        Call& call = established();
        notice_watch changed(call, &Call::notifyRemoteContactChanged);
        // Posted again at once while the offer is pending: installed once, not re-armed.
        int offered = 0;
        call.notifyTheirOfferChanged(krel::make_message([&] { ++offered; }));
        auto none = peer_request(call, "INVITE", {{"P-Asserted-Identity", "\"Bob Desk\" <sip:desk@example.com>"}},
                                 sdp_peer_offer);
        EXPECT_FALSE(none) << "the re-INVITE waits for our answer";
        ASSERT_EQ(offered, 1);
        EXPECT_EQ(changed.count, 0) << "nothing changes before the offer is accepted";
        if (accept)
            call.acceptTheirOffer(sdp_of(sdp_answer));
        else
            call.rejectTheirOffer();
        settle();
        EXPECT_EQ(changed.count, accept ? 1 : 0);
        EXPECT_EQ(str(call.remoteIdentities().assertedIdentity.user.view()), accept ? "desk" : "");
        if (accept) {
            EXPECT_EQ(str(call.remoteContact().user.view()), "desk") << "the identity order puts PAI first";
            EXPECT_EQ(str(call.remoteContact().displayName.view()), "Bob Desk");
        }
    }
}

TEST_F(CallInfo, an_UPDATE_changes_the_identities_only_with_the_setting) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "setting on" : "setting off");
        Settings s = call_account_settings();
        s.Optional_.EnableChangingRemoteContactViaUpdateRequest = enabled;
        Call& call = established(std::move(s));
        notice_watch changed(call, &Call::notifyRemoteContactChanged);
        auto response = peer_request(call, "UPDATE", {{"P-Asserted-Identity", "<sip:desk@example.com>"}});
        EXPECT_EQ(status_of(response), "200");
        EXPECT_EQ(changed.count, enabled ? 1 : 0);
        EXPECT_EQ(str(call.remoteContact().user.view()), enabled ? "desk" : "bob");
        // The same UPDATE again changes nothing more.
        peer_request(call, "UPDATE", {{"P-Asserted-Identity", "<sip:desk@example.com>"}});
        EXPECT_EQ(changed.count, enabled ? 1 : 0);
    }
}

} // namespace
} // namespace Sip
