// The default call handler placing calls through the rewriting rules: custom headers, the account
// that takes a call, global rules and the media of a real call.

#include "call_handler_fixture_test_support.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;
using Rurezizer::DialAction::id;

// ---- placing calls

TEST(CallHandlerHeaders, CustomHeadersReplaceOtherValuesAndTheLastNameWins) {
    krel::message_pump pump;
    auto event = outgoingEvent("1");
    // The value already stored is plain text, not an object with members. The helper has to
    // replace it outright; a version that only adds to an existing object would fail the dict_if
    // check below.
    event->transientData[krel::string(krel::string_ref("customHeaders"))] = krel::json::object("not an object");
    // X-A is given twice with different values, and just the second one may survive.
    addCustomHeadersToEvent(*event, {{krel::string("X-B"), krel::string("1")},
                                     {krel::string("X-A"), krel::string("first")},
                                     {krel::string("X-A"), krel::string("last")}});
    const krel::json::dict* members = event->transientData.find(krel::string_ref("customHeaders"))->dict_if();
    ASSERT_TRUE(members);
    strings seen;
    // Joins each header into name=value; a value that is not text would show as a question mark.
    // X-A is expected first although X-B was added first, so the comparison also fixes the order
    // of the members.
    for (const auto& [name, value] : *members)
        seen.push_back(str(name) + "=" + (value.string_if() ? str(*value.string_if()) : std::string("?")));
    EXPECT_EQ(seen, (strings{"X-A=last", "X-B=1"}));
    EXPECT_EQ(str(transportKeyForAccountKind(1)), "");
    EXPECT_EQ(str(transportKeyForAccountKind(2)), "xmpp");
    EXPECT_EQ(str(transportKeyForAccountKind(3)), "gsm");
    // 0 and 7 both give a question mark, while kind 1 gives an empty text, so a caller can tell an
    // empty key from a kind without one.
    EXPECT_EQ(str(transportKeyForAccountKind(0)), "?");
    EXPECT_EQ(str(transportKeyForAccountKind(7)), "?");
}

TEST_F(CallHandlerTest, AnAccountWhoseRulesClaimTheNumberTakesTheCall) {
    // The condition matches 9123 by its first digit. The forced voiceCall takes the place of the
    // options action the test passes to placeCall. The %s stands for the dialOut parameter, the
    // one thing that differs between the two rounds.
    const char* claiming = "<account id='work'><rewriting><rule><conditions><condition type='startsWith' param='9'/>"
                           "</conditions><actions><action type='dialOut' param='%s'/>"
                           "<action type='overrideDialAction' param='voiceCall'/></actions></rule></rewriting></account>";
    for (const char* tell : {"0", "1"}) {
        SCOPED_TRACE(tell);
        accounts->documents["work"] = "<account id='work' type='sip'/>";
        std::string document(claiming);
        // Swaps the two characters of the placeholder for one digit. The placeholder has to stay
        // in the text above: without it find gives npos and replace throws.
        document.replace(document.find("%s"), 2, tell);
        addAgentAccount("work", document);
        // The fakes live through both rounds, so lines left from the first would spoil the exact
        // comparisons of the second.
        calls.clear();
        app.trace.clear();
        // The event names the default account; the claiming account is used all the same.
        auto event = outgoingEvent("9123", "acc");
        // The answer is true in both rounds, even when nothing but an alert was raised, so the two
        // traces have to tell which way the call went.
        EXPECT_TRUE(handler().placeCall(event, parametersOf({{"", "options"}})));
        if (std::string(tell) == "1") {
            // Another account than the default one, and the rules ask to tell the user: only the alert.
            EXPECT_EQ(app.trace, (strings{"alertForcedDialing work []=voiceCall"}));
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_TRUE(app.trace.empty());
            EXPECT_EQ(calls, (strings{"createCall 9123 media 1"}));
            // The event came in naming acc and is rewritten to the account that really places the
            // call.
            EXPECT_EQ(str(event->accountId), "work");
        }
    }
}

TEST_F(CallHandlerTest, PlacingFindsTheAccountOrSaysWhyNot) {
    // With an empty default id the fake account service answers the default selector with no
    // account.
    accounts->defaultId.clear();
    {
        // A fresh log for each block: its constructor discards what was logged earlier, so each
        // comparison sees the entries of its own block.
        CallsLog log;
        EXPECT_FALSE(handler().callNumber(krel::string_ref("100"), parametersOf({})));
        EXPECT_TRUE(log.lines().empty());
        // An event with an empty account fails like callNumber above, but this path logs an error
        // where callNumber stays silent.
        EXPECT_FALSE(handler().placeCall(outgoingEvent("100", ""), parametersOf({})));
        EXPECT_EQ(log.lines(), (strings{"Error No account found for outgoing call"}));
    }
    {
        CallsLog log;
        // A named but unknown account is a different failure: a warning that carries the id, not
        // the error for having no account.
        EXPECT_FALSE(handler().placeCall(outgoingEvent("100", "ghost"), parametersOf({})));
        EXPECT_EQ(log.lines(), (strings{"Warning Could not find accountXml for accountId: ghost"}));
    }
    accounts->defaultId = "acc";
    EXPECT_TRUE(handler().callNumber(krel::string_ref("100"), parametersOf({{"", "voiceCall"}})));
    EXPECT_EQ(calls, (strings{"createCall 100 media 1"}));
    // Adding comes first because the repository knows a group only for a call it holds: g-100 can
    // be asked for once the call to 100 is in.
    EXPECT_EQ(repository->trace, (strings{"addCall 100", "setActiveGroup g-100"}));
}

TEST_F(CallHandlerTest, GlobalRulesAlertRecordAndSetThePolicyOfACall) {
    // One matching rule carries four actions, and the checks below expect all of them to take
    // effect on 123, not just the first.
    globalRules = "<rewriting><rule><conditions><condition type='startsWith' param='1'/></conditions><actions>"
                  "<action type='showAlert' param='Calling abroad'/><action type='recordCall'/>"
                  "<action type='overrideLocationPolicy' param='optional'/>"
                  "<action type='overrideDialAction' param='voiceCall'/></actions></rule></rewriting>";
    for (const bool norec : {false, true}) {
        SCOPED_TRACE(norec);
        // The shared key norec overrules the rule's recordCall: with 1 the attribute
        // autoCallRecording stays empty, with 0 it becomes 1. The other three actions work the
        // same in both rounds.
        keys->keys().norec.setStringValue(krel::string_ref(norec ? "1" : "0"));
        app.trace.clear();
        calls.clear();
        // Drops the call of the previous round, so that each round starts with no call in the
        // repository.
        repository->calls.clear();
        auto event = outgoingEvent("123");
        EXPECT_TRUE(handler().placeCall(event, parametersOf({{"", "options"}})));
        EXPECT_EQ(app.trace, (strings{"showCustomAlert Calling abroad"}));
        EXPECT_EQ(str(event->attribute(krel::string_ref("autoCallRecording")).value), norec ? "" : "1");
        EXPECT_EQ(str(event->attribute(krel::string_ref("locationPolicy")).value), "optional");
        EXPECT_EQ(calls, (strings{"createCall 123 media 1"}));
    }
    // An address is no number: the global rules do not see it, the preference's policy stays.
    repository->calls.clear();
    keys->keys().locationPolicy.setStringValue(krel::string_ref("none"));
    auto event = outgoingEvent("sip:1@example.org");
    EXPECT_TRUE(handler().placeCall(event, parametersOf({{"", "voiceCall"}})));
    EXPECT_EQ(str(event->attribute(krel::string_ref("locationPolicy")).value), "none");
}

TEST_F(CallHandlerTest, TheMediaOfARealCallFollowTheDialActionAndTheAccount) {
    // In the autoMediaCall rows 0b00010 goes with receiving and 0b00100 with sending: both give
    // 0b00111, receiving alone 0b00011. voiceCall and pnpDirect leave out sending even when it is
    // on, while videoCall sets both bits with both preferences off. Without videoAllowed just the
    // lowest bit is left.
    const struct {
        const char* action;
        bool videoAllowed;
        bool sending;
        bool receiving;
        std::uint32_t bits;
    } cases[] = {
        {"voiceCall", true, true, true, 0b00011},      {"autoMediaCall", true, true, true, 0b00111},
        {"autoMediaCall", true, false, true, 0b00011}, {"videoCall", true, false, false, 0b00111},
        {"incomingOnlyVideoCall", true, true, false, 0b10001},
        {"videoCall", false, true, true, 0b00001},     {"pnpDirect", true, true, true, 0b00011},
    };
    // Codecs are set for Wi-Fi, the network type the fake starts with; the last check relies on
    // this when it switches to Cellular.
    agentAccount("acc").mediaWifi.videoCodecOrder = krel::string(krel::string_ref("96,97"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + (c.videoAllowed ? "" : " without video"));
        handler().videoAllowed = c.videoAllowed;
        environment->sendVideo = c.sending;
        environment->receiveVideo = c.receiving;
        const Call::DesiredMedia media =
            handler().desiredMediaForCall(outgoingEvent("1"), id(c.action), agentAccount("acc"), false);
        EXPECT_EQ(media.bits(), c.bits);
    }
    // No video codec on the current network: no video, whatever the dial action.
    handler().videoAllowed = true;
    network->type = Rurezizer::Network::Type::Cellular;
    // The last row left sending and receiving on, and on Wi-Fi this action would give 0b00111.
    // Only the change of network brings it down to 1.
    EXPECT_EQ(handler().desiredMediaForCall(outgoingEvent("1"), id("autoMediaCall"), agentAccount("acc"), false).bits(), 1u);
}

} // namespace
