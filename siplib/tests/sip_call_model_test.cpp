// The call object and its states: names, state changes and what entering a final state clears, the
// first failure winning, the offer/answer gate, the saved headers, the observers, and how a call ends
// (CANCEL while the INVITE is pending, BYE once established, with and without the owner's Warning).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sip/sip_error.h"
#include "sip_call_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using State = Call::State;
using InviteState = Call::InviteState;

TEST(SipCallNames, states_invite_states_and_error_codes) {
    const struct {
        std::int32_t value;
        const char* state;
        const char* invite;
    } rows[] = {
        {0, "Trying", "Idle"},
        {1, "Ringing", "Offering"},
        {2, "Established", "ForcingTheirOffer"},
        {3, "Terminated", "BeingOffered"},
        {4, "Unauthorized", "BeingForcedToOffer"},
        {5, "CalledPartyBusy", "!!!"},
        {6, "RedirectedToAlternativeService", "!!!"},
        {7, "Error", "!!!"},
        {8, "!!!", "!!!"},
        {-1, "!!!", "!!!"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_STREQ(Call::stateName(static_cast<State>(r.value)), r.state);
        EXPECT_STREQ(Call::inviteStateName(static_cast<InviteState>(r.value)), r.invite);
    }
    krel::string text;
    Call::Error::domain().code_text(text, 0);
    EXPECT_EQ(str(text.view()), "Our Offer Rejected");
    text.clear();
    Call::Error::domain().code_text(text, 1);
    EXPECT_EQ(str(text.view()), "!!!");
    EXPECT_EQ(str(Call::Error::domain().name()), "SIP-CALL");
}

class SipCallModel : public call_fixture {};

TEST_F(SipCallModel, an_outgoing_call_starts_trying_and_reaches_established) {
    start();
    Call& call = make_call();
    notice_watch states(call, &Call::notifyStateChanged);
    EXPECT_EQ(call.state(), State::Trying);
    EXPECT_EQ(call.inviteState(), InviteState::Offering);
    EXPECT_EQ(sent_methods(), std::vector<std::string>{"INVITE"});
    respond("180");
    EXPECT_EQ(call.state(), State::Ringing);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(call.inviteState(), InviteState::Idle);
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "ACK"}));
    EXPECT_EQ(states.states, (std::vector<State>{State::Ringing, State::Established}));
    ASSERT_NE(call.theirAnswer(), nullptr);
    EXPECT_EQ(*call.theirAnswer(), sdp_of(sdp_answer));
    EXPECT_EQ(call.theirOffer(), nullptr);
    ASSERT_NE(call.dialog(), nullptr);
    EXPECT_EQ(str(call.dialogId().remoteTag.view()), "uas");
    EXPECT_EQ(str(call.inviteResponseStatusLine().code.view()), "200");
    EXPECT_EQ(engine().activeCallCount(), 1u);
    drop_last_call();
    EXPECT_EQ(engine().activeCallCount(), 0u);
}


TEST_F(SipCallModel, setting_the_current_state_again_posts_nothing_and_clears_nothing) {
    start();
    Call& call = established_call();
    notice_watch states(call, &Call::notifyStateChanged);
    notice_watch offers(call, &Call::notifyTheirOfferChanged, false);
    const std::size_t sent = transport->sent.size();
    CallTestPeer::setState(call, State::Established);
    settle();
    EXPECT_EQ(states.count, 0);
    EXPECT_NE(call.dialog(), nullptr);
    EXPECT_TRUE(CallTestPeer::invite(call).theirOfferChanged.holds());
    EXPECT_EQ(transport->sent.size(), sent);
    // The trace ring names the change it made last: leaving Ringing for Established.
    const Call::TraceRing& ring = call.traceRing();
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < ring.count; ++i)
        names.push_back(ring.at(i));
    const auto leaving = std::find(names.rbegin(), names.rend(), "Sip::Call::leavingState");
    ASSERT_NE(leaving, names.rend());
    EXPECT_EQ(*(leaving - 1), "Ringing");
    EXPECT_EQ(*(leaving - 2), "Established");
    EXPECT_LE(ring.count, Call::TraceRing::capacity);
}

// Each final state but RedirectedToAlternativeService drops the notifications of the dialog and the
// dialog itself, whose BYE template then goes out.
TEST_F(SipCallModel, entering_a_final_state_clears_the_dialog_and_its_notifications) {
    const struct {
        State state;
        bool clears;
    } rows[] = {
        {State::Terminated, true},      {State::Unauthorized, true}, {State::CalledPartyBusy, true},
        {State::Error, true},           {State::RedirectedToAlternativeService, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(Call::stateName(r.state));
        start();
        Call& call = established_call();
        notice_watch states(call, &Call::notifyStateChanged);
        call.notifyTheirOfferChanged(krel::make_message([] {}));
        call.notifyINFO([](krel::auto_ptr<tree>) {});
        CallTestPeer::setState(call, r.state);
        settle();
        EXPECT_EQ(states.states, std::vector<State>{r.state});
        EXPECT_EQ(call.dialog() == nullptr, r.clears);
        EXPECT_EQ(CallTestPeer::invite(call).theirOfferChanged.holds(), !r.clears);
        EXPECT_EQ(count_of("BYE"), r.clears ? 1 : 0);
        EXPECT_FALSE(call.dialogId().empty()) << "the identifier outlives the dialog";
        drop_last_call();
        EXPECT_EQ(count_of("BYE"), 1) << "a call that kept its dialog ends it when destroyed";
    }
}

TEST_F(SipCallModel, the_first_failure_wins) {
    start();
    Call& call = make_call();
    notice_watch states(call, &Call::notifyStateChanged);
    CallTestPeer::fail(call, sip_error::make(sip_error::protocol_violation), "first");
    CallTestPeer::fail(call, sip_error::make(sip_error::general), "second");
    krel::error_stack more;
    more.push(sip_error::make(sip_error::transaction_timed_out), krel::location::current());
    CallTestPeer::fail(call, more);
    settle();
    ASSERT_EQ(call.error().size(), 1);
    EXPECT_EQ(call.error()[0].error, sip_error::make(sip_error::protocol_violation));
    EXPECT_EQ(str(call.error()[0].note.view()), "first");
    EXPECT_EQ(states.states, std::vector<State>{State::Error});
    EXPECT_EQ(call.state(), State::Error);

    // A state that ends the call still gives way to a later failure.
    Call& busy = make_call();
    CallTestPeer::setState(busy, State::CalledPartyBusy);
    CallTestPeer::fail(busy, more);
    EXPECT_EQ(busy.state(), State::Error);
    EXPECT_EQ(busy.error().size(), 1);
}

TEST_F(SipCallModel, can_make_offer_only_when_established_and_no_exchange_blocks_it) {
    start();
    Call& call = established_call();
    const struct {
        State state;
        InviteState invite;
        bool heldRequest;
        bool pending2xx;
        bool deferred;
        bool expected;
    } rows[] = {
        {State::Established, InviteState::Idle, false, false, false, true},
        {State::Established, InviteState::BeingForcedToOffer, true, false, false, true},
        {State::Established, InviteState::Offering, false, false, false, false},
        {State::Established, InviteState::ForcingTheirOffer, false, false, false, false},
        {State::Established, InviteState::BeingOffered, false, true, false, true},
        {State::Established, InviteState::BeingOffered, true, true, false, false},
        {State::Established, InviteState::BeingOffered, false, false, false, false},
        {State::Established, InviteState::BeingOffered, false, true, true, false},
        {State::Trying, InviteState::Idle, false, false, false, false},
        {State::Ringing, InviteState::Idle, false, false, false, false},
        {State::Terminated, InviteState::Idle, false, false, false, false},
        {State::RedirectedToAlternativeService, InviteState::Idle, false, false, false, false},
    };
    auto& invite = CallTestPeer::invite(call);
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(Call::stateName(r.state)) + " " + Call::inviteStateName(r.invite) + " held " +
                     std::to_string(r.heldRequest) + " 2xx " + std::to_string(r.pending2xx) + " deferred " +
                     std::to_string(r.deferred));
        // Written straight into the records: this is about the gate, not the transitions.
        invite.state = r.invite;
        invite.heldRequest = r.heldRequest ? krel::auto_ptr<tree>(new tree) : krel::auto_ptr<tree>();
        invite.pending2xx = r.pending2xx ? krel::auto_ptr<tree>(new tree) : krel::auto_ptr<tree>();
        invite.deferredReinvite = r.deferred ? krel::auto_ptr<tree>(new tree) : krel::auto_ptr<tree>();
        CallTestPeer::forceState(call, r.state);
        EXPECT_EQ(call.canMakeOffer(), r.expected);
        EXPECT_EQ(call.canWriteINFO(), r.state == State::Established);
    }
    invite.heldRequest.reset();
    invite.pending2xx.reset();
    invite.deferredReinvite.reset();
    invite.state = InviteState::Idle;
    CallTestPeer::forceState(call, State::Established);
}

TEST_F(SipCallModel, saved_headers_keep_the_latest_message_and_the_first_of_a_name) {
    start();
    Call& call = make_call();
    respond("180", {{"X-Stage", "ringing"}, {"X-Only-Early", "1"}});
    auto answered = response_for(last_invite(), "200", {{"X-Stage", "answered"}}, sdp_answer);
    // Two headers of one name (the parser would fold them into one node).
    child_add(*answered, "Headers").add_node(shared_name("X-Dup"), krel::stable_array<char>("first"));
    child_add(*answered, "Headers").add_node(shared_name("X-Dup"), krel::stable_array<char>("second"));
    engine().transactionLayer().receive_response(std::move(answered));
    settle();
    ASSERT_NE(call.findSipHeader("X-Stage"), nullptr);
    EXPECT_EQ(str(call.findSipHeader("X-Stage")->data.view()), "answered");
    ASSERT_NE(call.findSipHeader("X-Dup"), nullptr);
    EXPECT_EQ(str(call.findSipHeader("X-Dup")->data.view()), "first");
    EXPECT_NE(call.findSipHeader("X-Only-Early"), nullptr) << "a header of an earlier message stays";
    EXPECT_NE(call.findSipHeader("Contact-List"), nullptr);
    EXPECT_EQ(call.findSipHeader("contact-list"), nullptr) << "names compare exactly";
    EXPECT_EQ(call.findSipHeader("X-STAGE"), nullptr);
    EXPECT_EQ(call.findSipHeader("X-Stag"), nullptr);
    EXPECT_EQ(str(call.sipHeaders().name.view()), "Headers");
    // A bare "Headers" node is taken as well as a whole message.
    tree headers(shared_name("Headers"));
    headers.add_node(shared_name("X-Stage"), krel::stable_array<char>("bare"));
    CallTestPeer::saveHeaders(call, headers);
    EXPECT_EQ(str(call.findSipHeader("X-Stage")->data.view()), "bare");
}

TEST_F(SipCallModel, the_saved_header_names_are_bounded) {
    start();
    Call& call = make_call();
    // A peer sending new names in message after message cannot grow the set without end.
    for (int message = 0; message < 6; ++message) {
        tree headers(shared_name("Headers"));
        for (int i = 0; i < 100; ++i)
            headers.add_node(shared_name(bytes_of("X-H" + std::to_string(message * 100 + i))),
                             krel::stable_array<char>("v"));
        CallTestPeer::saveHeaders(call, headers);
    }
    EXPECT_EQ(call.sipHeaders().nodes.size(), 512);
    EXPECT_EQ(call.findSipHeader("X-H550"), nullptr);
    tree again(shared_name("Headers"));
    again.add_node(shared_name("X-H0"), krel::stable_array<char>("refreshed"));
    CallTestPeer::saveHeaders(call, again);
    EXPECT_EQ(str(call.findSipHeader("X-H0")->data.view()), "refreshed") << "saved names keep being refreshed";
}

TEST_F(SipCallModel, a_failure_while_the_invite_is_pending_cancels_it) {
    start();
    Call& call = make_call();
    respond("180");
    CallTestPeer::fail(call, sip_error::make(sip_error::general), "gone");
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_FALSE(CallTestPeer::hasDialogCreation(call));
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "CANCEL"}));
    // A 2xx that crossed the CANCEL no longer reaches the call: the engine ends that dialog itself.
    respond("200", {}, sdp_answer);
    EXPECT_EQ(call.state(), State::Error);
    EXPECT_EQ(call.dialog(), nullptr);
    EXPECT_EQ(count_of("BYE"), 1);
}

TEST_F(SipCallModel, the_remote_party_follows_the_to_of_each_response) {
    start();
    Call& call = make_call();
    notice_watch contact(call, &Call::notifyRemoteContactChanged);
    EXPECT_EQ(str(call.remoteIdentities().fromTo.user.view()), "bob") << "the target until a response comes";
    EXPECT_EQ(str(call.remoteContact().user.view()), "bob");
    respond("180");
    EXPECT_EQ(contact.count, 0) << "the same address as the target";
    auto r = response_for(last_invite(), "200", {{"P-Asserted-Identity", "<sip:carol@example.com>"}}, sdp_answer);
    child_add(child_add(child_add(*r, "Headers"), "To"), "Uri").attributes.set(shared_name("user"),
                                                                                krel::stable_array<char>("robert"));
    engine().transactionLayer().receive_response(std::move(r));
    settle();
    EXPECT_EQ(call.state(), State::Established);
    EXPECT_EQ(str(call.remoteIdentities().fromTo.user.view()), "robert");
    EXPECT_GE(contact.count, 1);
    EXPECT_FALSE(call.remoteContact().isEmpty());
}

TEST_F(SipCallModel, an_outgoing_call_without_offer_forces_theirs_in_the_2xx) {
    start();
    Call& call = make_call(call_parameters(false));
    EXPECT_EQ(call.inviteState(), InviteState::ForcingTheirOffer);
    EXPECT_TRUE(child(last_invite(), "Body").data.empty());
    EXPECT_EQ(child(child(last_invite(), "Headers"), "Content-Type").attributes.size(), 0);
    notice_watch states(call, &Call::notifyStateChanged);
    respond("180");
    respond("200", {}, sdp_peer_offer);
    EXPECT_EQ(call.state(), State::Ringing) << "established once our answer is in the ACK";
    EXPECT_EQ(count_of("ACK"), 0) << "the ACK waits for our answer";
    ASSERT_NE(call.theirOffer(), nullptr);
    EXPECT_EQ(*call.theirOffer(), sdp_of(sdp_peer_offer));
    EXPECT_EQ(call.theirAnswer(), nullptr);
    ASSERT_NE(call.dialog(), nullptr);
    // An observer that arrives after the offer still hears of it.
    notice_watch offers(call, &Call::notifyTheirOfferChanged, false);
    settle();
    EXPECT_EQ(offers.count, 1);
    EXPECT_TRUE(CallTestPeer::invite(call).held2xx);
    EXPECT_TRUE(CallTestPeer::invite(call).heldAck);
}

TEST_F(SipCallModel, observers_are_replaced_and_cancelled) {
    start();
    Call& call = make_call();
    int first = 0, second = 0, third = 0;
    call.notifyStateChanged(krel::make_message([&] { ++first; }));
    call.notifyStateChanged(krel::make_message([&] { ++second; }));
    respond("180");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // One message per registration: the next change goes unheard until a new one is installed.
    CallTestPeer::forceState(call, State::Trying);
    CallTestPeer::setState(call, State::Ringing);
    settle();
    EXPECT_EQ(second, 1);
    // A registration withdraws what the one before it posted and has not run.
    call.notifyStateChanged(krel::make_message([&] { ++first; }));
    CallTestPeer::forceState(call, State::Trying);
    CallTestPeer::setState(call, State::Ringing);
    call.notifyStateChanged(krel::make_message([&] { ++third; }));
    settle();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(third, 0);
    respond("200", {}, sdp_answer);
    EXPECT_EQ(third, 1);
    call.notifyStateChanged(krel::make_message([&] { ++third; }));
    call.terminate();
    call.cancelStateChanged();
    settle();
    EXPECT_EQ(third, 1) << "cancelling withdraws the message already posted";
    EXPECT_EQ(call.state(), State::Terminated);
}

TEST_F(SipCallModel, terminate_acts_only_on_an_established_call) {
    start();
    Call& trying = make_call();
    notice_watch states(trying, &Call::notifyStateChanged);
    trying.terminate();
    settle();
    EXPECT_EQ(trying.state(), State::Trying);
    EXPECT_EQ(states.count, 0);
    Call& call = established_call();
    call.terminate();
    EXPECT_EQ(call.state(), State::Terminated);
    EXPECT_EQ(call.dialog(), nullptr);
    EXPECT_EQ(count_of("BYE"), 1);
    call.terminate();
    EXPECT_EQ(count_of("BYE"), 1);
}

TEST_F(SipCallModel, the_peers_requests_in_the_dialog_reach_the_call) {
    start();
    Call& call = established_call();
    const DialogId id = call.dialogId();
    krel::auto_ptr<tree> response = peer_request(call, "OPTIONS");
    // The call's request handler reads what its dialog queued (and answers what it does not serve).
    ASSERT_NE(call.dialog(), nullptr);
    EXPECT_TRUE(response || call.dialog()->queuedRequestCount() == 1);
    if (response) {
        EXPECT_EQ(str(child(child(child(*response, "Headers"), "To"), "Params").attributes.value_of("tag").view()),
                  str(id.localTag.view()));
    }
    EXPECT_EQ(engine().dialogCount(), 1) << "matched to the call's dialog, not a new one";
}

// ---- the end of a call

TEST_F(SipCallModel, destroying_a_ringing_call_cancels_the_invite_with_the_reason_and_warning) {
    start();
    Call& call = make_call();
    respond("180");
    Reason reason;
    reason.protocol = "SIP";
    reason.cause = "200";
    reason.text = "Call completed elsewhere";
    call.setReason(reason);
    call.setWarning(Warning(krel::array_const_ref<char>("Hung up")));
    drop_last_call();
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "CANCEL"}));
    const std::string cancel = last_text("CANCEL");
    EXPECT_NE(cancel.find("Reason: SIP;cause=200;text=\"Call completed elsewhere\""), std::string::npos) << cancel;
    EXPECT_NE(cancel.find("Warning: 399"), std::string::npos) << cancel;
    EXPECT_EQ(engine().activeCallCount(), 0u);
}

TEST_F(SipCallModel, destroying_a_call_before_any_response_cancels_once_one_arrives) {
    start();
    Call& call = make_call();
    Call::LinkRef link = call.link();
    ASSERT_EQ(link->call, &call);
    drop_last_call();
    EXPECT_EQ(link->call, nullptr) << "others see the call is gone";
    EXPECT_EQ(sent_methods(), std::vector<std::string>{"INVITE"});
    respond("180");
    EXPECT_EQ(sent_methods(), (std::vector<std::string>{"INVITE", "CANCEL"}));
}

TEST_F(SipCallModel, an_established_call_ends_with_bye_with_or_without_the_owners_warning) {
    const struct {
        const char* how;
        int byes;
        const char* warning; // in the BYE, "" for none
    } rows[] = {
        {"destroy", 1, ""},
        {"destroyWithWarning", 1, "\"Busy elsewhere\""},
        {"destroyWithoutBye", 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.how);
        start();
        established_call();
        krel::auto_ptr<Call> call = std::move(calls.back());
        calls.pop_back();
        const std::string how = r.how;
        if (how == "destroy")
            call.reset();
        else if (how == "destroyWithWarning")
            Call::destroyWithWarning(std::move(call), Warning(krel::array_const_ref<char>("Busy elsewhere")));
        else
            Call::destroyWithoutBye(std::move(call));
        settle();
        EXPECT_EQ(count_of("BYE"), r.byes);
        const std::string bye = last_text("BYE");
        if (*r.warning) {
            EXPECT_NE(bye.find(r.warning), std::string::npos) << bye;
        } else {
            EXPECT_EQ(bye.find("Warning:"), std::string::npos) << bye;
        }
        EXPECT_EQ(count_of("CANCEL"), 0);
        EXPECT_EQ(engine().activeCallCount(), 0u);
    }
}

} // namespace
} // namespace Sip
