// The default call handler placing calls by their dial actions: off, copy, sheets, messages, smart
// links, stored actions and the targets of a waiting transfer or forward.

#include "call_handler_fixture_test_support.h"
#include "krel_message_pump.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;
using Rurezizer::DialAction::id;

// ---- placing calls

TEST_F(CallHandlerTest, DialActionsOffCopyAndSheetsNeverPlaceACall) {
    // The empty key holds the choice for ordinary accounts and "gsm" the one for cellular
    // accounts. The answer is true in all five rows, because a request met by a sheet, a copy or
    // nothing at all still counts as taken up.
    const struct {
        const char* name;
        CallParameters parameters;
        bool answer;
        strings app;
    } cases[] = {
        {"off for both kinds", parametersOf({{"", "off"}, {"gsm", "off"}}), true, {}},
        {"off for ordinary accounts only goes on to the options sheet",
         parametersOf({{"", "off"}}), true, {}},
        {"copy number", parametersOf({{"", "copyNumber"}}), true, {"copyNumber 555"}},
        {"no choice shows the options", parametersOf({}), true, {"presentDialActionSheet acc"}},
        {"shared media are never available", parametersOf({{"", "shareImage"}}), true, {"presentDialActionSheet acc"}},
        {"custom options without entries show their message", parametersOf({{"", "customOptions"}}), true,
         {"showCustomAlert "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.trace.clear();
        calls.clear();
        EXPECT_EQ(handler().placeCall(outgoingEvent("555"), c.parameters), c.answer);
        EXPECT_TRUE(calls.empty());
        // The test picks the row by a piece of its name: the row containing "goes on" has its app
        // trace left uncompared, so its empty list is no expectation. Renaming that row would
        // change what is checked.
        if (std::string(c.name).find("goes on") == std::string::npos) {
            EXPECT_EQ(app.trace, c.app);
        }
    }
}

TEST_F(CallHandlerTest, OffUnderTheOrdinaryKeyAloneIsRunAsTheCallOfThatAccount) {
    // "off" for ordinary accounts with a cellular choice left: the account's own identifier runs,
    // and "off" itself is a request that is taken up without doing anything.
    auto event = outgoingEvent("556");
    // The timestamp is compared for exact equality further down, which holds because the event has
    // to come back untouched rather than with an equal time computed anew.
    const double before = event->timestamp;
    EXPECT_TRUE(handler().placeCall(event, parametersOf({{"", "off"}, {"gsm", "gsmCall"}})));
    EXPECT_EQ(event->timestamp, before);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CallHandlerTest, TheCalleeMustHaveTextBeforeItsFirstComma) {
    // For ",123" the part before the first comma is empty, so the call is refused just like the
    // empty callee. "123,45" has "123" there and is placed.
    const struct {
        const char* callee;
        bool placed;
    } cases[] = {{",123", false}, {"123,45", true}, {"", false}, {"sip:bob@example.org", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callee);
        CallsLog log;
        calls.clear();
        // Each row starts with no call in progress and an empty trace, so a non-empty trace
        // afterwards can come from this row's callee alone.
        repository->calls.clear();
        const bool answer = handler().call(outgoingEvent(c.callee), krel::string_ref("acc"), id("voiceCall"));
        EXPECT_EQ(answer, c.placed);
        EXPECT_EQ(!calls.empty(), c.placed);
        if (!c.placed) {
            // The refusal logs the callee as it was given: the first row's line ends in
            // "Callee=,123", and the empty callee's line ends right after the equals sign.
            EXPECT_EQ(log.lines(), (strings{std::string("Info Doing nothing, because callee did not meet sanity check for "
                                                      "empty number Callee=") +
                                          c.callee}));
        }
    }
}

TEST_F(CallHandlerTest, RefusalsOfCallNameTheirReason) {
    // This account gets a document and nothing more, while "nobody" does not even get that. The
    // difference separates the two refusals: "did not exist" for an unknown id, "was nullptr" for
    // an id that is known without an account object behind it.
    accounts->documents["xmlOnly"] = "<account id='xmlOnly'/>";
    const struct {
        const char* account;
        const char* log;
    } cases[] = {
        {"nobody", "Info Doing nothing, because account did not exist Callee=700"},
        {"xmlOnly", "Info Doing nothing, because account was nullptr Callee=700"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        CallsLog log;
        EXPECT_FALSE(handler().call(outgoingEvent("700"), krel::string_ref(c.account), id("voiceCall")));
        EXPECT_EQ(log.lines(), (strings{c.log}));
    }
    // The trace is not cleared between the rows, so this one check covers both refusals.
    EXPECT_TRUE(calls.empty());
}

TEST_F(CallHandlerTest, TheLastDialledAddressIsStoredOncePerEvent) {
    auto event = outgoingEvent("800");
    // The options action places no call, yet the address is stored: storing depends on the request
    // and not on a call being made.
    EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(keys->keys().lastDialedUri.getStringValue()), "800");
    // Overwriting the stored value makes a second write visible. Without it the key would read
    // "800" whether or not the repeated call with the same event had stored the address again.
    keys->keys().lastDialedUri.setStringValue(krel::string_ref("other"));
    EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(keys->keys().lastDialedUri.getStringValue()), "other");
    // A fresh event stores its address again, so what is remembered belongs to the event and not
    // to the handler.
    EXPECT_TRUE(handler().call(outgoingEvent("801"), krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(keys->keys().lastDialedUri.getStringValue()), "801");
}

TEST_F(CallHandlerTest, MessageDialActionsAnswerAsTheirKindSays) {
    // With composing failing, "text" still answers true while "jaxterText" answers false. With
    // composing succeeding both answer true. The trace shows that both kinds reach the composer
    // either way.
    for (const bool composed : {false, true}) {
        SCOPED_TRACE(composed);
        handler().composeAnswer = composed;
        handler().trace.clear();
        EXPECT_TRUE(handler().call(outgoingEvent("900"), krel::string_ref("acc"), id("text")));
        EXPECT_EQ(handler().call(outgoingEvent("900"), krel::string_ref("acc"), id("jaxterText")), composed);
        EXPECT_EQ(handler().trace, (strings{"compose text", "compose jaxterText"}));
    }
    // placeCall falls back to the sheets when composing fails, and stops when it succeeded.
    handler().composeAnswer = false;
    app.trace.clear();
    // call() answers true for "text" even when composing failed, yet the sheet appears here. That
    // answer therefore cannot be read as a sign that a message was composed.
    EXPECT_TRUE(handler().placeCall(outgoingEvent("901"), parametersOf({{"", "text"}})));
    EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
    handler().composeAnswer = true;
    app.trace.clear();
    EXPECT_TRUE(handler().placeCall(outgoingEvent("902"), parametersOf({{"", "jaxterText"}})));
    EXPECT_TRUE(app.trace.empty());
}

TEST_F(CallHandlerTest, OnlyTheLowerCaseAppSchemeIsASmartLink) {
    // "App:dial" differs from "app:dial" in one capital and goes to the application as an ordinary
    // URL. The handled flag matters for the "app:" rows alone: when the environment declines, the
    // answer is false, a warning is logged and the URL is not opened as a fallback. An empty URL
    // fails silently.
    const struct {
        const char* url;
        bool handled;
        bool answer;
        strings calls;
        strings app;
        strings log;
    } cases[] = {
        {"https://example.org/call", false, true, {}, {"openUrl https://example.org/call"}, {}},
        {"App:dial", false, true, {}, {"openUrl App:dial"}, {}},
        {"app:dial", true, true, {"handleSmartLink app:dial"}, {}, {}},
        {"app:nothing", false, false, {"handleSmartLink app:nothing"}, {}, {"Warning Not a Smart Link url=app:nothing"}},
        {"", false, false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The openUrl action takes its address from the account, not from the dialled number, so
        // the rows vary the account and keep dialling 910.
        agentAccount("acc").customActionUrl = krel::string(krel::string_ref(c.url));
        environment->smartLinkHandled = c.handled;
        calls.clear();
        app.trace.clear();
        CallsLog log;
        EXPECT_EQ(handler().call(outgoingEvent("910"), krel::string_ref("acc"), id("openUrl")), c.answer);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(app.trace, c.app);
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST_F(CallHandlerTest, ACellularAccountOffersItsCellularOptions) {
    // The desktop cannot place cellular calls itself, so the cellular choices are never run
    // directly: a cellular account shows its own options sheet for either options identifier.
    agentAccount("acc").kind = Registrator::AccountKind::Gsm;
    for (const char* action : {"gsmOptions", "options", "gsmCall"}) {
        SCOPED_TRACE(action);
        app.trace.clear();
        // Each identifier needs a new event, since the action finally chosen is read back from the
        // event's own attribute.
        auto event = outgoingEvent("920");
        EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id(action)));
        EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
        // Even "gsmCall" is recorded as "gsmOptions": the event keeps the action that was carried
        // out, not the one asked for.
        EXPECT_EQ(str(event->attribute(krel::string_ref("dialAction")).value), "gsmOptions");
    }
    EXPECT_TRUE(calls.empty());
    // An ordinary account's options stay ordinary.
    agentAccount("acc").kind = Registrator::AccountKind::Sip;
    // The same "options" identifier was recorded as "gsmOptions" a moment ago. Only the account's
    // kind has changed, so the kind decides which of the two is recorded.
    auto event = outgoingEvent("921");
    EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(event->attribute(krel::string_ref("dialAction")).value), "options");
}

TEST_F(CallHandlerTest, AStoredDialActionEndsInItsOverrideOrInTheOptions) {
    const std::string file = std::string(::testing::TempDir()) + "/call_handler_dial_actions.xml";
    // The environment is given the address of this local further down, so calls that look up a
    // stored action have to stay inside this test body.
    Rurezizer::DialAction::Storage storage{krel::filesystem2::path(krel::string_ref(file))};
    const char* definitions[] = {
        "<dialAction id='plain'><displayName value='Plain'/></dialAction>",
        "<dialAction id='viaVoice'><rewriting><rule><conditions><condition type='startsWith' param='0'/></conditions>"
        "<actions><action type='prepend' param='+49'/><action type='overrideDialAction' param='voiceCall'/>"
        "<action type='recordCall'/><action type='setHeader' param='X-Via:stored'/></actions></rule></rewriting>"
        "</dialAction>",
    };
    for (const char* definition : definitions) {
        krel::auto_ptr<Rurezizer::Mergeable::MergedTree> tree = Rurezizer::DialAction::Storage::mergedTreeFor(
            xml(definition), Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10});
        ASSERT_TRUE(storage.merge(*tree));
    }
    // The result is dropped: the call makes sure the handler exists before its environment is
    // given the storage.
    handler();
    environment->storage = &storage;

    auto plain = outgoingEvent("030");
    EXPECT_TRUE(handler().call(plain, krel::string_ref("acc"), id("plain")));
    EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
    EXPECT_EQ(str(plain->attribute(krel::string_ref("dialAction")).value), "options");
    // Without a rewriting rule the rewritten address is still recorded, equal to the dialled one.
    EXPECT_EQ(str(plain->attribute(krel::string_ref("dialActionRewrittenTransportUri")).value), "030");

    auto viaVoice = outgoingEvent("030");
    EXPECT_TRUE(handler().call(viaVoice, krel::string_ref("acc"), id("viaVoice")));
    // The trace is not cleared after "plain", so the single entry also shows that "plain" placed
    // no call. It reads 030 although the rule rewrites the number, because the rewritten form is
    // kept in an attribute beside the event's own address.
    EXPECT_EQ(calls, (strings{"createCall 030 media 1"}));
    EXPECT_EQ(str(viaVoice->attribute(krel::string_ref("dialAction")).value), "voiceCall");
    // "030" starts with 0, so the rule applies and puts +49 in front, giving "+49030" with the
    // leading zero kept.
    EXPECT_EQ(str(viaVoice->attribute(krel::string_ref("dialActionRewrittenTransportUri")).value), "+49030");
    EXPECT_EQ(str(viaVoice->attribute(krel::string_ref("autoCallRecording")).value), "1");
    // The header is kept in the event's transient data, not among its attributes. The parameter
    // "X-Via:stored" is split at the colon into the key X-Via and the value "stored".
    const krel::json::object* headers = viaVoice->transientData.find(krel::string_ref("customHeaders"));
    ASSERT_TRUE(headers && headers->dict_if());
    const krel::json::object* via = headers->dict_if()->find(krel::string_ref("X-Via"));
    ASSERT_TRUE(via && via->string_if());
    EXPECT_EQ(str(*via->string_if()), "stored");
}

TEST_F(CallHandlerTest, AWaitingTransferOrForwardTakesTheDialledNumberAsItsTarget) {
    const struct {
        const char* name;
        Call::State::Type sourceState;
        bool forward;
        strings calls;
    } cases[] = {
        {"blind transfer", Call::State::Established, false, {"transferToAddress 1400"}},
        {"forward", Call::State::IncomingRinging, true, {"forwardIncomingToEvent 1400"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call::Redirection::ManagerImpl::Environment redirectEnvironment;
        redirectEnvironment.setHeld = [](const Call::Base::EventPointer&, bool) {};
        redirectEnvironment.transferToAddress = [this](Call::Base&, const Call::Base::EventPointer& target) {
            calls.push_back("transferToAddress " + str(Rurezizer::EventHistory::getRemoteUser(*target).transportUri));
        };
        // A fixed clock keeps the passing of time out of the redirection's state.
        redirectEnvironment.now = [] { return std::int64_t(0); };
        // The manager and the handler share one repository, so the source call added below is the
        // same call for both.
        auto manager = krel::make_shared<Call::Redirection::ManagerImpl>(std::move(redirectEnvironment), repository);
        DefaultCallHandler::Services services;
        services.redirection = manager;
        services.callRepository = repository;
        services.accounts = accounts;
        services.sharedKeys = keys;
        repository->calls.clear();
        calls.clear();
        auto source = outgoingEvent("1399");
        // The source has to be in a state that suits the redirection: an established call for the
        // blind transfer, a ringing incoming one for the forward.
        repository->calls.push_back(std::make_unique<TestCall>(source, calls, c.sourceState));
        if (c.forward)
            manager->setForwardSource(source);
        else
            manager->setBlindTransferSource(source);
        // If no source were waiting, 1400 would be no redirection target and the expectations
        // below would prove nothing, so the row stops here.
        ASSERT_EQ(manager->getState(), Call::Redirection::RedirectState::SourceAssigned());

        auto owned = std::make_unique<FakeEnvironment>(calls, engine);
        putAccount(owned->accounts, "acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        // A handler is built for each row instead of using the fixture's, because the redirection
        // manager is one of the services passed in at construction.
        TestHandler placing(&app, std::move(services), std::move(owned));
        CallsLog log;
        EXPECT_TRUE(placing.placeCall(outgoingEvent("1400"), parametersOf({{"", "voiceCall"}})));
        EXPECT_EQ(calls, c.calls);
        // The one call left is the source 1399. Although the action is "voiceCall", 1400 became a
        // target and no second call was made.
        EXPECT_EQ(repository->calls.size(), 1u);
        // Only the first line is compared: the waiting redirection has to be logged before
        // anything else, and later lines are left open.
        EXPECT_EQ(log.lines().front(), std::string("Info CallRedirectionManager is in source assigned state "
                                                   "isBlindTransferPending=") +
                                           (c.forward ? "false" : "true") + " isForwardPending=" +
                                           (c.forward ? "true" : "false"));
    }
}

} // namespace
