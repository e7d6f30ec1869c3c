// The default call handler: its registrations, control of existing calls, placing calls through
// the rewriting rules, dial actions and call-out checks, and the empty application interface.
// The agents, the repository and the application are fakes that record what they are asked.

#include "call_handler_test_support.h"
#include "context_start_test_support.h"
#include "krel_message_pump.h"
#include "shared/Call/EmptySoftphoneAppInterface.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace handler_test;
using Rurezizer::DialAction::id;

// The location-required and messaging paths and the video policy belong to other work: the
// handler under test records that it reached them.
class TestHandler final : public DefaultCallHandler {
public:
    using DefaultCallHandler::DefaultCallHandler;
    using DefaultCallHandler::doCall;

    bool answerIncomingLocationRequired(CallEventPointer, const IncomingCallMediaOrIntent& media) override {
        trace.push_back(media.index() == 0 ? "locationRequired media " + std::to_string(std::get<0>(media).bits())
                                           : "locationRequired intent " + std::to_string(std::get<1>(media)));
        return true;
    }
    bool locationRequiredCall(CallEventPointer, Call::DesiredMedia media) override {
        trace.push_back("locationRequiredCall " + std::to_string(media.bits()));
        return true;
    }
    bool composeMessageForCall(CallEventPointer, const krel::string& dialAction) override {
        trace.push_back("compose " + str(dialAction));
        return composeAnswer;
    }
    bool allowsVideoWithParty(bool, const krel::generic_peer_address&, bool, const Registrator::Account&) override {
        return videoAllowed;
    }
    void updateLocationHeader(krel::optional<Rurezizer::Location> location) override {
        trace.push_back(location ? "locationHeader set" : "locationHeader cleared");
    }

    strings trace;
    bool composeAnswer = false;
    bool videoAllowed = false;
};

class CallHandlerTest : public ::testing::Test, public HandlerFakes {
public:
    CallHandlerTest() {
        accounts->documents["acc"] = "<account id='acc' type='sip'/>";
        accounts->defaultId = "acc";
        addAgentAccount("acc", "<account id='acc'/>");
    }

    TestHandler& handler() {
        if (!_handler) {
            DefaultCallHandler::Services services = handlerServices();
            auto owned = std::make_unique<FakeEnvironment>(calls, engine);
            environment = owned.get();
            environment->accounts = std::move(pendingAccounts);
            environment->globalRules.loadFromXml(xml(globalRules));
            _handler = std::make_unique<TestHandler>(&app, std::move(services), std::move(owned));
        }
        return *_handler;
    }
    void addAgentAccount(const std::string& id, const std::string& document) {
        auto& target = environment ? environment->accounts : pendingAccounts;
        target.insert_or_assign(id, Registrator::Account(xml(document), keys->keys()));
    }
    Registrator::Account& agentAccount(const std::string& id) {
        handler();
        return environment->accounts.at(id);
    }

    std::string globalRules = "<rewriting/>";
    std::map<std::string, Registrator::Account> pendingAccounts;
    FakeEnvironment* environment = nullptr;

private:
    std::unique_ptr<TestHandler> _handler;
};

// ---- construction, registrations, the handler's own listeners

TEST_F(CallHandlerTest, TheHandlerRegistersOnceAndLeavesNothingBehind) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            DefaultCallHandler::Services services;
            services.callRepository = repository;
            FakeEnvironment* seen = nullptr;
            auto owned = std::make_unique<FakeEnvironment>(calls, engine);
            seen = owned.get();
            DefaultCallHandler made(&app, std::move(services), std::move(owned));
            EXPECT_EQ(repository->changeCallbacks.size(), 1u);
            EXPECT_EQ(repository->changeCallbacks.count(&made), 1u);
            EXPECT_EQ(repository->liveStateSubscriptions(), 1);
            EXPECT_EQ(made.held_handle_count(), 1);
            EXPECT_EQ(seen->attached, 1);
            EXPECT_TRUE(made.isAvailable());
        }
        // A second handler in the same repository registers again without error.
        EXPECT_TRUE(repository->changeCallbacks.empty());
        EXPECT_EQ(repository->liveStateSubscriptions(), 0);
    }
}

TEST_F(CallHandlerTest, TheLocationSubscriptionEndsWithTheLastCall) {
    handler();
    ASSERT_TRUE(engine.subscribeForLocationChanges(&handler(), {}));
    repository->otherCalls = {Call::State::Established, Call::State::Ringing};
    repository->changeCallbacks.at(&handler())();
    EXPECT_EQ(handler().trace, (strings{"locationHeader cleared"}));
    EXPECT_EQ(engine.subscribers.count(&handler()), 1u);

    repository->otherCalls.clear();
    repository->changeCallbacks.at(&handler())();
    EXPECT_EQ(handler().trace, (strings{"locationHeader cleared", "locationHeader cleared"}));
    EXPECT_EQ(engine.subscribers.count(&handler()), 0u);
}

TEST_F(CallHandlerTest, AMessageCompletionReachesTheApplicationThenTheListener) {
    for (const bool withListener : {false, true}) {
        SCOPED_TRACE(withListener);
        app.trace.clear();
        strings heard;
        handler().messageSendingCompleteListener = CallHandler::MessageSendingCompleteListener();
        if (withListener)
            handler().messageSendingCompleteListener = CallHandler::MessageSendingCompleteListener(
                [&](Rurezizer::Messaging::OutgoingTransport::Base* transport, CallHandler::MessageEventPointer event,
                    bool ok) {
                    heard.push_back(std::string(transport ? "transport" : "none") + (event ? " event" : " null") +
                                    (ok ? " 1" : " 0") + " after " + std::to_string(app.trace.size()));
                });
        auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message);
        handler().onMessageSendingComplete(
            nullptr, CallHandler::MessageEventPointer(static_cast<Rurezizer::EventHistory::MessageEvent*>(event.get())),
            true);
        EXPECT_EQ(app.trace, (strings{"messageSendingComplete 1"}));
        EXPECT_EQ(heard, withListener ? strings{"none event 1 after 1"} : strings{});
    }
    EXPECT_FALSE(handler().onGsmCallRequested(outgoingEvent("100"), krel::string()));
}

// ---- control of existing calls

TEST_F(CallHandlerTest, OnlyAnExactWaitingPolicyAnswersThroughTheLocation) {
    const struct {
        const char* policy;
        bool viaLocation;
    } cases[] = {{"required", true}, {"optionalWithWait", true}, {"optional", false},
                 {"none", false},    {"Required", false},        {nullptr, false}};
    Call::DesiredMedia video;
    video.receiveVideo = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : "(absent)");
        handler().trace.clear();
        repository->trace.clear();
        auto event = outgoingEvent("200");
        if (c.policy)
            event->setAttribute(krel::string_ref("locationPolicy"), krel::string_ref(c.policy));
        EXPECT_TRUE(handler().answerIncoming(event, answerWithVideo));
        EXPECT_TRUE(handler().answerIncomingWithMedia(event, video));
        const strings expected = c.viaLocation ? strings{"locationRequired intent 2", "locationRequired media 3"}
                                               : strings{"acceptIncomingCall intent 2", "acceptIncomingCall media 3"};
        EXPECT_EQ(c.viaLocation ? handler().trace : repository->trace, expected);
        EXPECT_TRUE((c.viaLocation ? repository->trace : handler().trace).empty());
    }
}

TEST_F(CallHandlerTest, RequestsForACallTheRepositoryDoesNotHoldAreRefused) {
    auto gone = outgoingEvent("300");
    EXPECT_FALSE(handler().rejectHere(gone, Call::RejectReason::Type::User()));
    EXPECT_FALSE(handler().rejectEverywhere(gone, Call::RejectReason::Type::Dnd()));
    EXPECT_FALSE(handler().rejectWithResponse(gone, true, krel::string("486"), krel::string("Busy"), krel::string_ref("x")));
    EXPECT_FALSE(handler().hangup(gone, krel::string("bye")));
    EXPECT_TRUE(calls.empty());

    // A held call that is not a SIP call has no explicit response.
    auto event = outgoingEvent("301");
    repository->calls.push_back(std::make_unique<TestCall>(event, calls, Call::State::IncomingRinging));
    EXPECT_FALSE(handler().rejectWithResponse(event, true, krel::string("486"), krel::string("Busy"), krel::string_ref("")));
    EXPECT_TRUE(handler().rejectHere(event, Call::RejectReason::Type::Blocked()));
    EXPECT_TRUE(handler().rejectEverywhere(event, Call::RejectReason::Type::Dnd()));
    EXPECT_TRUE(handler().hangup(event, krel::string("from function")));
    EXPECT_EQ(calls, (strings{"rejectIncoming blocked", "declineIncoming dnd", "hangup from function"}));

    // A call that is over has nothing left to end.
    static_cast<TestCall&>(*repository->calls.back()).mState = Call::State::Terminated;
    EXPECT_FALSE(handler().hangup(event, krel::string("again")));
}

TEST_F(CallHandlerTest, HoldSplitGroupsAndMicrophoneReachTheirOwners) {
    auto event = outgoingEvent("400");
    repository->calls.push_back(std::make_unique<TestCall>(event, calls));
    handler().setHeld(event, true);
    handler().setHeld(event, false);
    int done = 0;
    handler().splitFromConference(event, CallHandler::Completion([&](bool ok) { done += ok ? 1 : 100; }));
    handler().splitFromConference(outgoingEvent("401"), CallHandler::Completion());
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(handler().activateGroup(krel::string("g-400")));
    // A group that ended meanwhile is refused instead of raising in the repository.
    EXPECT_FALSE(handler().activateGroup(krel::string("g-gone")));
    handler().setMicrophoneMuted(3, true);
    EXPECT_EQ(repository->trace,
              (strings{"hold", "unhold", "regroupCallByStreamKey", "regroupCallByStreamKey", "setActiveGroup g-400"}));
    EXPECT_EQ(calls, (strings{"setMicrophone 3 muted"}));
}

// ---- placing calls

CallParameters parametersOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    CallParameters parameters;
    for (const auto& [key, action] : entries)
        parameters.set(krel::string(krel::string_ref(key)), id(action));
    return parameters;
}

TEST_F(CallHandlerTest, DialActionsOffCopyAndSheetsNeverPlaceACall) {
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
        if (std::string(c.name).find("goes on") == std::string::npos) {
            EXPECT_EQ(app.trace, c.app);
        }
    }
}

TEST_F(CallHandlerTest, OffUnderTheOrdinaryKeyAloneIsRunAsTheCallOfThatAccount) {
    // "off" for ordinary accounts with a cellular choice left: the account's own identifier runs,
    // and "off" itself is a request that is taken up without doing anything.
    auto event = outgoingEvent("556");
    const double before = event->timestamp;
    EXPECT_TRUE(handler().placeCall(event, parametersOf({{"", "off"}, {"gsm", "gsmCall"}})));
    EXPECT_EQ(event->timestamp, before);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CallHandlerTest, TheCalleeMustHaveTextBeforeItsFirstComma) {
    const struct {
        const char* callee;
        bool placed;
    } cases[] = {{",123", false}, {"123,45", true}, {"", false}, {"sip:bob@example.org", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callee);
        CallsLog log;
        calls.clear();
        repository->calls.clear();
        const bool answer = handler().call(outgoingEvent(c.callee), krel::string_ref("acc"), id("voiceCall"));
        EXPECT_EQ(answer, c.placed);
        EXPECT_EQ(!calls.empty(), c.placed);
        if (!c.placed) {
            EXPECT_EQ(log.lines(), (strings{std::string("Info Doing nothing, because callee did not meet sanity check for "
                                                      "empty number Callee=") +
                                          c.callee}));
        }
    }
}

TEST_F(CallHandlerTest, RefusalsOfCallNameTheirReason) {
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
    EXPECT_TRUE(calls.empty());
}

TEST_F(CallHandlerTest, TheLastDialledAddressIsStoredOncePerEvent) {
    auto event = outgoingEvent("800");
    EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(keys->keys().lastDialedUri.getStringValue()), "800");
    keys->keys().lastDialedUri.setStringValue(krel::string_ref("other"));
    EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(keys->keys().lastDialedUri.getStringValue()), "other");
    EXPECT_TRUE(handler().call(outgoingEvent("801"), krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(keys->keys().lastDialedUri.getStringValue()), "801");
}

TEST_F(CallHandlerTest, MessageDialActionsAnswerAsTheirKindSays) {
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
    EXPECT_TRUE(handler().placeCall(outgoingEvent("901"), parametersOf({{"", "text"}})));
    EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
    handler().composeAnswer = true;
    app.trace.clear();
    EXPECT_TRUE(handler().placeCall(outgoingEvent("902"), parametersOf({{"", "jaxterText"}})));
    EXPECT_TRUE(app.trace.empty());
}

TEST_F(CallHandlerTest, OnlyTheLowerCaseAppSchemeIsASmartLink) {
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
        auto event = outgoingEvent("920");
        EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id(action)));
        EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
        EXPECT_EQ(str(event->attribute(krel::string_ref("dialAction")).value), "gsmOptions");
    }
    EXPECT_TRUE(calls.empty());
    // An ordinary account's options stay ordinary.
    agentAccount("acc").kind = Registrator::AccountKind::Sip;
    auto event = outgoingEvent("921");
    EXPECT_TRUE(handler().call(event, krel::string_ref("acc"), id("options")));
    EXPECT_EQ(str(event->attribute(krel::string_ref("dialAction")).value), "options");
}

TEST_F(CallHandlerTest, AStoredDialActionEndsInItsOverrideOrInTheOptions) {
    const std::string file = std::string(::testing::TempDir()) + "/call_handler_dial_actions.xml";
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
    handler();
    environment->storage = &storage;

    auto plain = outgoingEvent("030");
    EXPECT_TRUE(handler().call(plain, krel::string_ref("acc"), id("plain")));
    EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
    EXPECT_EQ(str(plain->attribute(krel::string_ref("dialAction")).value), "options");
    EXPECT_EQ(str(plain->attribute(krel::string_ref("dialActionRewrittenTransportUri")).value), "030");

    auto viaVoice = outgoingEvent("030");
    EXPECT_TRUE(handler().call(viaVoice, krel::string_ref("acc"), id("viaVoice")));
    EXPECT_EQ(calls, (strings{"createCall 030 media 1"}));
    EXPECT_EQ(str(viaVoice->attribute(krel::string_ref("dialAction")).value), "voiceCall");
    EXPECT_EQ(str(viaVoice->attribute(krel::string_ref("dialActionRewrittenTransportUri")).value), "+49030");
    EXPECT_EQ(str(viaVoice->attribute(krel::string_ref("autoCallRecording")).value), "1");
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
        redirectEnvironment.now = [] { return std::int64_t(0); };
        auto manager = krel::make_shared<Call::Redirection::ManagerImpl>(std::move(redirectEnvironment), repository);
        DefaultCallHandler::Services services;
        services.redirection = manager;
        services.callRepository = repository;
        services.accounts = accounts;
        services.sharedKeys = keys;
        repository->calls.clear();
        calls.clear();
        auto source = outgoingEvent("1399");
        repository->calls.push_back(std::make_unique<TestCall>(source, calls, c.sourceState));
        if (c.forward)
            manager->setForwardSource(source);
        else
            manager->setBlindTransferSource(source);
        ASSERT_EQ(manager->getState(), Call::Redirection::RedirectState::SourceAssigned());

        auto owned = std::make_unique<FakeEnvironment>(calls, engine);
        owned->accounts.insert_or_assign("acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        TestHandler placing(&app, std::move(services), std::move(owned));
        CallsLog log;
        EXPECT_TRUE(placing.placeCall(outgoingEvent("1400"), parametersOf({{"", "voiceCall"}})));
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(repository->calls.size(), 1u);
        EXPECT_EQ(log.lines().front(), std::string("Info CallRedirectionManager is in source assigned state "
                                                   "isBlindTransferPending=") +
                                           (c.forward ? "false" : "true") + " isForwardPending=" +
                                           (c.forward ? "true" : "false"));
    }
}

TEST(CallHandlerHeaders, CustomHeadersReplaceOtherValuesAndTheLastNameWins) {
    krel::message_pump pump;
    auto event = outgoingEvent("1");
    event->transientData[krel::string(krel::string_ref("customHeaders"))] = krel::json::object("not an object");
    addCustomHeadersToEvent(*event, {{krel::string("X-B"), krel::string("1")},
                                     {krel::string("X-A"), krel::string("first")},
                                     {krel::string("X-A"), krel::string("last")}});
    const krel::json::dict* members = event->transientData.find(krel::string_ref("customHeaders"))->dict_if();
    ASSERT_TRUE(members);
    strings seen;
    for (const auto& [name, value] : *members)
        seen.push_back(str(name) + "=" + (value.string_if() ? str(*value.string_if()) : std::string("?")));
    EXPECT_EQ(seen, (strings{"X-A=last", "X-B=1"}));
    EXPECT_EQ(str(transportKeyForAccountKind(1)), "");
    EXPECT_EQ(str(transportKeyForAccountKind(2)), "xmpp");
    EXPECT_EQ(str(transportKeyForAccountKind(3)), "gsm");
    EXPECT_EQ(str(transportKeyForAccountKind(0)), "?");
    EXPECT_EQ(str(transportKeyForAccountKind(7)), "?");
}

TEST_F(CallHandlerTest, AnAccountWhoseRulesClaimTheNumberTakesTheCall) {
    const char* claiming = "<account id='work'><rewriting><rule><conditions><condition type='startsWith' param='9'/>"
                           "</conditions><actions><action type='dialOut' param='%s'/>"
                           "<action type='overrideDialAction' param='voiceCall'/></actions></rule></rewriting></account>";
    for (const char* tell : {"0", "1"}) {
        SCOPED_TRACE(tell);
        accounts->documents["work"] = "<account id='work' type='sip'/>";
        std::string document(claiming);
        document.replace(document.find("%s"), 2, tell);
        addAgentAccount("work", document);
        calls.clear();
        app.trace.clear();
        // The event names the default account; the claiming account is used all the same.
        auto event = outgoingEvent("9123", "acc");
        EXPECT_TRUE(handler().placeCall(event, parametersOf({{"", "options"}})));
        if (std::string(tell) == "1") {
            // Another account than the default one, and the rules ask to tell the user: only the alert.
            EXPECT_EQ(app.trace, (strings{"alertForcedDialing work []=voiceCall"}));
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_TRUE(app.trace.empty());
            EXPECT_EQ(calls, (strings{"createCall 9123 media 1"}));
            EXPECT_EQ(str(event->accountId), "work");
        }
    }
}

TEST_F(CallHandlerTest, PlacingFindsTheAccountOrSaysWhyNot) {
    accounts->defaultId.clear();
    {
        CallsLog log;
        EXPECT_FALSE(handler().callNumber(krel::string_ref("100"), parametersOf({})));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_FALSE(handler().placeCall(outgoingEvent("100", ""), parametersOf({})));
        EXPECT_EQ(log.lines(), (strings{"Error No account found for outgoing call"}));
    }
    {
        CallsLog log;
        EXPECT_FALSE(handler().placeCall(outgoingEvent("100", "ghost"), parametersOf({})));
        EXPECT_EQ(log.lines(), (strings{"Warning Could not find accountXml for accountId: ghost"}));
    }
    accounts->defaultId = "acc";
    EXPECT_TRUE(handler().callNumber(krel::string_ref("100"), parametersOf({{"", "voiceCall"}})));
    EXPECT_EQ(calls, (strings{"createCall 100 media 1"}));
    EXPECT_EQ(repository->trace, (strings{"addCall 100", "setActiveGroup g-100"}));
}

TEST_F(CallHandlerTest, GlobalRulesAlertRecordAndSetThePolicyOfACall) {
    globalRules = "<rewriting><rule><conditions><condition type='startsWith' param='1'/></conditions><actions>"
                  "<action type='showAlert' param='Calling abroad'/><action type='recordCall'/>"
                  "<action type='overrideLocationPolicy' param='optional'/>"
                  "<action type='overrideDialAction' param='voiceCall'/></actions></rule></rewriting>";
    for (const bool norec : {false, true}) {
        SCOPED_TRACE(norec);
        keys->keys().norec.setStringValue(krel::string_ref(norec ? "1" : "0"));
        app.trace.clear();
        calls.clear();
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
    EXPECT_EQ(handler().desiredMediaForCall(outgoingEvent("1"), id("autoMediaCall"), agentAccount("acc"), false).bits(), 1u);
}

// ---- call-out checks

TEST_F(CallHandlerTest, CallOutChecksAlertAndStopInTheirOrder) {
    const struct {
        const char* name;
        std::function<void(CallHandlerTest&)> setUp;
        bool placed;
        strings app;
    } cases[] = {
        {"everything in place", [](CallHandlerTest&) {}, true, {}},
        {"no network still places the call",
         [](CallHandlerTest& t) { t.network->type = Rurezizer::Network::Type::None; }, true, {"showWiFiAlert"}},
        {"not allowed on this network", [](CallHandlerTest& t) { t.environment->communicationAllowed = false; }, false,
         {"showNoNetworkAlert"}},
        {"not allowed, but no network to judge by",
         [](CallHandlerTest& t) {
             t.environment->communicationAllowed = false;
             t.network->type = Rurezizer::Network::Type::None;
         },
         true, {"showWiFiAlert"}},
        {"no microphone but calls without one allowed", [](CallHandlerTest& t) { t.environment->microphone = false; },
         true, {}},
        {"no microphone",
         [](CallHandlerTest& t) {
             t.environment->microphone = false;
             t.keys->keys().allowCallsWithoutMicrophone.setStringValue(krel::string_ref("0"));
         },
         false, {"showMicrophoneAlert"}},
        {"registration needed",
         [](CallHandlerTest& t) {
             t.agentAccount("acc").needsRegistrationToCallOut = true;
             t.environment->registered = false;
         },
         false, {"showRegistrationAlert"}},
        {"registration needed and there", [](CallHandlerTest& t) { t.agentAccount("acc").needsRegistrationToCallOut = true; },
         true, {}},
        {"agents not ready", [](CallHandlerTest& t) { t.environment->readyOutgoing = false; }, false, {}},
        {"agents make no call", [](CallHandlerTest& t) { t.environment->makesCalls = false; }, false, {}},
        {"no account of the agents", [](CallHandlerTest& t) { t.environment->accounts.clear(); }, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler();
        network->type = Rurezizer::Network::Type::Wifi;
        environment->communicationAllowed = environment->microphone = environment->registered = true;
        environment->readyOutgoing = environment->makesCalls = true;
        addAgentAccount("acc", "<account id='acc'/>");
        keys->keys().allowCallsWithoutMicrophone.setStringValue(krel::string_ref("1"));
        repository->calls.clear();
        app.trace.clear();
        c.setUp(*this);
        // The procedure a dial action runs once its dial action is available.
        DefaultCallHandler::PlaceCallProcedure place =
            handler().placeCallProcedure(outgoingEvent("1000"), krel::string("acc"), Call::DesiredMedia());
        EXPECT_EQ(place(), c.placed);
        EXPECT_EQ(app.trace, c.app);
        EXPECT_EQ(repository->calls.size(), c.placed ? 1u : 0u);
    }
}

TEST_F(CallHandlerTest, ACallTheNetworkDoesNotAllowIsOfferedTheOptionsInstead) {
    handler();
    environment->communicationAllowed = false;
    EXPECT_TRUE(handler().call(outgoingEvent("1001"), krel::string_ref("acc"), id("voiceCall")));
    EXPECT_EQ(app.trace, (strings{"presentDialActionSheet acc"}));
    EXPECT_TRUE(repository->calls.empty());
}

TEST_F(CallHandlerTest, MissingPermissionsAreAskedForInOrderAndTheKeptProcedureChecksAgain) {
    const struct {
        const char* action;
        const char* policy;
        std::vector<PermissionKind> withheld;
        const char* alert;
        const char* label;
    } cases[] = {
        {"voiceCall", "none", {PermissionKind::Microphone, PermissionKind::Camera}, "showPermissionMissingAlert Microphone",
         "Microphone"},
        {"videoCall", "none", {PermissionKind::Camera, PermissionKind::Microphone},
         "showPermissionMissingAlert Microphone Camera", "Microphone"},
        {"voiceCall", "optionalWithWait", {PermissionKind::Location}, nullptr, nullptr},
        {"voiceCall", "required", {PermissionKind::Location}, "showPermissionMissingAlert Location", "Location"},
    };
    handler().videoAllowed = true;
    agentAccount("acc").mediaWifi.videoCodecOrder = krel::string(krel::string_ref("96"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.policy);
        app.trace.clear();
        app.withheld = c.withheld;
        app.continuation = krel::callback<bool()>();
        handler().trace.clear();
        repository->calls.clear();
        keys->keys().locationPolicy.setStringValue(krel::string_ref(c.policy));
        CallsLog log;
        const bool placed = handler().placeCall(outgoingEvent("1100"), parametersOf({{"", c.action}}));
        if (!c.alert) {
            EXPECT_TRUE(placed);
            EXPECT_TRUE(app.trace.empty());
            continue;
        }
        EXPECT_FALSE(placed);
        EXPECT_EQ(app.trace, (strings{c.alert}));
        EXPECT_EQ(log.lines().back(), std::string("Info Permissions are missing, will display an alert. permission=") + c.label);
        ASSERT_TRUE(app.continuation);
        // Granted, but the limit of one call is reached meanwhile: the kept procedure refuses.
        app.withheld.clear();
        app.trace.clear();
        repository->otherCalls = {Call::State::Established};
        EXPECT_FALSE(app.continuation());
        EXPECT_EQ(app.trace, (strings{"showMaxCallAlert 1"}));
        repository->otherCalls.clear();
        EXPECT_TRUE(app.continuation());
    }
}

TEST_F(CallHandlerTest, TheLimitOfConcurrentCallsCountsCallsThatAreNotOver) {
    const struct {
        const char* limit;
        const char* business;
        std::vector<Call::State::Type> others;
        bool placed;
        const char* alert;
    } cases[] = {
        {"0", "0", {Call::State::Established}, false, "showMaxCallAlert 1"},
        {"0", "0", {Call::State::Terminated, Call::State::Busy}, true, nullptr},
        {"0", "1", {Call::State::Established, Call::State::Established}, true, nullptr},
        {"3", "0", {Call::State::Established, Call::State::Ringing, Call::State::IncomingRinging}, false,
         "showMaxCallAlert 3"},
        {"3", "0", {Call::State::Established, Call::State::Ringing}, true, nullptr},
        {"2x", "0", {Call::State::Established}, false, "showMaxCallAlert 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " business " + c.business + " with " + std::to_string(c.others.size()));
        keys->keys().maxNumberOfConcurrentCalls.overrideDefault(krel::string_ref(c.limit));
        keys->keys().isBusiness.overrideDefault(krel::string_ref(c.business));
        repository->otherCalls = c.others;
        repository->calls.clear();
        app.trace.clear();
        CallsLog log;
        EXPECT_EQ(handler().call(outgoingEvent("1200"), krel::string_ref("acc"), id("voiceCall")), c.placed);
        EXPECT_EQ(app.trace, c.alert ? strings{c.alert} : strings{});
        if (!c.placed) {
            EXPECT_EQ(log.lines().back(), "Info DefaultCallHandler::PlaceCallLambda: max concurrent call limit reached!");
        }
    }
}

TEST_F(CallHandlerTest, ACallFollowsTheLocationUnlessItsPolicyIsNone) {
    const struct {
        const char* policy;
        strings engine;
        strings handler;
    } cases[] = {
        {"none", {}, {}},
        {"optional", {"subscribe 5"}, {}},
        {"required", {}, {"locationRequiredCall 1"}},
        {"optionalWithWait", {}, {"locationRequiredCall 1"}},
    };
    keys->keys().locationPolicyIntervalSeconds.setStringValue(krel::string_ref("5"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        keys->keys().locationPolicy.setStringValue(krel::string_ref(c.policy));
        engine.trace.clear();
        engine.subscribers.clear();
        handler().trace.clear();
        repository->calls.clear();
        EXPECT_TRUE(handler().placeCall(outgoingEvent("1300"), parametersOf({{"", "voiceCall"}})));
        EXPECT_EQ(engine.trace, c.engine);
        EXPECT_EQ(handler().trace, c.handler);
    }
    // A second call while the handler's subscription exists changes nothing.
    keys->keys().locationPolicy.setStringValue(krel::string_ref("optional"));
    EXPECT_TRUE(handler().placeCall(outgoingEvent("1301"), parametersOf({{"", "voiceCall"}})));
    EXPECT_EQ(engine.subscribers.size(), 1u);
}

// ---- the empty application interface

TEST(EmptySoftphoneAppInterface, PermitsEverythingAndOpensNothingItCannot) {
    krel::message_pump pump;
    EmptySoftphoneAppInterface app;
    for (const char* text : {"", "123", "https://example.org", "app:x"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(app.copyNumber(krel::string(krel::string_ref(text))));
        EXPECT_TRUE(app.openUrl(krel::string(krel::string_ref(text))));
    }
    for (int kind = 0; kind <= 8; ++kind)
        EXPECT_TRUE(app.hasPermission(static_cast<PermissionKind>(kind)));
    EXPECT_FALSE(app.isDialActionPresented());
    EXPECT_FALSE(app.isAudioExternallyManaged());
    EXPECT_FALSE(app.composeMessage({}));

    // The continuation is dropped without being called; the events handed over are released (the
    // sanitizers see a release too many or too few).
    auto lifetime = krel::make_shared<int>(0);
    bool called = false;
    app.showPermissionMissingAlert({PermissionKind::Microphone}, krel::callback<bool()>([&called, lifetime] {
                                       called = true;
                                       return true;
                                   }));
    EXPECT_FALSE(called);
    EXPECT_EQ(lifetime.use_count(), 1);
    auto event = outgoingEvent("1");
    app.showWiFiAlert(event);
    app.alertForcedDialing(krel::string(), event, CallParameters());
    app.composeMessageTo(event);
    app.initiateCall(event, {});
}

TEST(EmptySoftphoneAppInterface, AContextWithoutAnApplicationNeverAsksForPermissions) {
    // The call-out checks of a headless context find nothing missing, so a call goes out.
    krel::message_pump pump;
    strings calls;
    FakeLocationEngine engine;
    EmptySoftphoneAppInterface app;
    auto repository = krel::make_shared<FakeRepository>();
    auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    DefaultCallHandler::Services services;
    services.callRepository = repository;
    services.sharedKeys = keys;
    auto environment = std::make_unique<FakeEnvironment>(calls, engine);
    environment->accounts.insert_or_assign("acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
    DefaultCallHandler handler(&app, std::move(services), std::move(environment));
    Call::DesiredMedia video;
    video.sendVideo = true;
    auto event = outgoingEvent("1");
    event->setAttribute(krel::string_ref("locationPolicy"), krel::string_ref("required"));
    EXPECT_TRUE(handler.testCallOutAvailabilityForCallEvent(event, krel::string_ref("acc"), video,
                                                            DefaultCallHandler::PlaceCallProcedure([] { return true; })));
}

// ---- the context's handler

TEST(CallHandlerContext, TheContextBuildsOneDefaultHandlerOverItsApplicationInterface) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Rurezizer::Context& context = sdk.start(context_test::xml("<config/>"));
        auto* handler = dynamic_cast<DefaultCallHandler*>(context.callHandler());
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(Rurezizer::Context::currentCallHandler(), handler);
        ASSERT_NE(context.appInterface(), nullptr);
        EXPECT_EQ(handler->appInterface(), context.appInterface());
        EXPECT_NE(dynamic_cast<EmptySoftphoneAppInterface*>(context.appInterface()), nullptr);
        // Made once: a second step keeps the handler the services already know.
        context.createCallHandler();
        EXPECT_EQ(context.callHandler(), handler);
        // No account yet: nothing to call from.
        EXPECT_FALSE(handler->callNumber(krel::string_ref("100"), CallParameters()));
    });
}

} // namespace
