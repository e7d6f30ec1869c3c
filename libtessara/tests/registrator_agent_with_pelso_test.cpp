// The relay hand-off of an agent on a scripted relay socket and the fake clock: the about-to-register
// request before every registration and the wait in PushHandshake, the lease reports and their
// repetition, the not-registered reports, the push-triggered state report; and the relay client's
// management: push tokens, notices, missed and pending calls, message texts and push tests. The agent
// is a small agent base composed, as the SIP agent is, with the relay and registration features; its
// protocol side only counts.
#include "shared/Registrator/RegistratorAgentWithPelso.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "pelso_agent_test_support.h"
#include "preference_keys_test_support.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"

namespace {

using namespace Registrator;
using pelso_test::Registrars;
using pelso_test::Script;
using pelso_test::ScriptedAccess;
using pelso_test::ScriptedSockets;
using Relay = Rurezizer::Pelso::Agent;
using Rurezizer::EventHistory::CallEvent;

std::string str(krel::string_ref s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// A written datagram read back as the relay would: first line and headers.
using pelso_test::Seen;
using pelso_test::seen;

class Controller final : public AgentController {
public:
    bool shouldRegister(const Account&) override { return wanted; }
    bool isCommunicationAllowed(const Account&) override { return true; }
    bool wanted = false;
};

// Composed like the SIP agent: PushHandshake while a push-mode registration is wanted and the relay
// may hold it; registering and unregistering only counted.
class RelayAgent final : public AgentBase, public AgentWithPelso, public AgentWithRegistration {
public:
    RelayAgent(AgentController& controller, const Account& account, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys)
        : AgentBase(AgentKind::regular, account.id().view(), nullptr, &controller, account),
          AgentWithPelso(static_cast<AgentBase&>(*this)),
          AgentWithRegistration(static_cast<AgentBase&>(*this)) {
        useSharedKeys(keys);
        usePreRegActionFactories({});
        useLifecycleState([] { return Application::Lifecycle::State::Active(); });
        useRelayLifecycleState([this] { return lifecycle; });
        useNetworkType([this] { return network; });
        setRegistrationErrorNotification([this](const AgentId&, const krel::error& e) { errors.push_back(str(e.details.view())); });
    }

    void refresh() override { AgentBase::refresh(); }
    std::unique_ptr<Call::Base> call(CallEventPointer, CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    State::Type getCurrentState() const override {
        const std::int32_t mode = getAccount().incomingCallsMode().value;
        if ((mode == 1 || mode == 4) && wantsRegistration() && relayState() != Relay::PelsoNotRegistered)
            return State::Type::PushHandshake;
        return state;
    }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    const AgentWithRegistration* registrationFeature() const override { return this; }
    AgentWithRegistration* registrationFeature() override { return this; }
    const AgentWithPelso* pelsoFeature() const override { return this; }
    AgentWithPelso* pelsoFeature() override { return this; }

    std::int32_t registrationIntervalMs() const override { return 0; }
    bool doUnregister() override {
        ++unregisters;
        return unregisterStarts;
    }
    void doRegister() override { ++registers; }

    State::Type state = State::Type::NotRegistered;
    Application::Lifecycle::State lifecycle = Application::Lifecycle::State::Active();
    Rurezizer::Network::Type network = Rurezizer::Network::Type::Wifi;
    bool unregisterStarts = false;
    int registers = 0;
    int unregisters = 0;
    std::vector<std::string> errors;
};

class AgentWithPelsoTest : public ::testing::Test {
protected:
    AgentWithPelsoTest() { keys.instSalt.setStringValue("salt"); }
    ~AgentWithPelsoTest() override { drop(); }

    // The scripted socket's pending connect notice must run while its link still exists.
    void drop() {
        pump.run_until_idle();
        agent.reset();
        pump.run_until_idle();
    }

    Account account(const std::string& icm, const std::string& extra = "") {
        const std::string text = "<account id=\"acc1\"><title>Work</title><username>alice</username>"
                                 "<host>example.com</host><selector>sel-1</selector><icm>" +
                                 icm + "</icm>" + extra + "</account>";
        krel::xml::tree doc;
        EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
        return Account(doc, keys);
    }

    RelayAgent& make(const std::string& icm = "push", const std::string& extra = "") {
        drop();
        agent = std::make_unique<RelayAgent>(controller, account(icm, extra), &keys);
        agent->useRelayFactory([this](const Account& a, Rurezizer::Network::Type type) {
            ++relaysMade;
            krel::network::address server;
            server.ipv4 = 0x7F000001;
            server.port = 4998;
            auto link = krel::make_shared<Rurezizer::Pelso::RelayLink>(std::make_unique<ScriptedSockets>(script), type, server);
            return std::make_unique<Relay>(link, a, std::make_unique<ScriptedAccess>(registrars));
        });
        return *agent;
    }

    // The fake clock forward a millisecond at a time, running what becomes due.
    void advance(std::int64_t ms) {
        pump.run_until_idle();
        for (std::int64_t i = 0; i < ms; ++i) {
            clock.advance_ms(1);
            pump.run_until_idle();
        }
    }
    void advanceSeconds(std::int64_t s) {
        for (std::int64_t i = 0; i < s; ++i)
            advance(1000);
    }

    // What went out once everything due now has run (the scripted socket connects from a message).
    std::vector<Seen> sent() {
        pump.run_until_idle();
        std::vector<Seen> out;
        for (const auto& d : script.written)
            out.push_back(seen(d));
        return out;
    }
    // The distinct requests (a request unanswered is written again, with the same id).
    std::vector<Seen> requests() {
        std::vector<Seen> out;
        std::vector<std::string> ids;
        for (const auto& s : sent()) {
            const std::string id = s.header("RequestId");
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(id);
                out.push_back(s);
            }
        }
        return out;
    }
    std::vector<std::string> requestNames() {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r.name);
        return out;
    }
    Seen last() {
        pump.run_until_idle();
        return script.written.empty() ? Seen{} : seen(script.written.back());
    }

    // An answer to the last request written.
    void answer(const std::string& name, const std::string& body = "", const std::string& headers = "") {
        const std::string id = last().header("RequestId");
        script.deliver(name + "\r\nRequestId: " + id + "\r\n" + headers + "\r\n" + body);
        pump.run_until_idle();
    }

    krel::time::fake_clock clock; // before the pump
    krel::message_pump pump;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    Controller controller;
    Script script;
    Registrars registrars;
    int relaysMade = 0;
    std::unique_ptr<RelayAgent> agent;
};

using Names = std::vector<std::string>;

// Before every registration the relay is asked to give its registration up; in push mode the agent
// waits in PushHandshake until an answer says the relay holds none, and asks again while the relay
// may still hold it.
TEST_F(AgentWithPelsoTest, PushModeRegistersOnlyOnceTheRelayHasLetGo) {
    const struct {
        const char* answer; // empty: no answer at all
        bool registersAtOnce;
    } rows[] = {
        {"ABOUT-TO-REGISTER-OK", true},
        {"ABOUT-TO-REGISTER-UNKNOWN", true},
        {"ABOUT-TO-REGISTER-RACE", false},
        {"ABOUT-TO-REGISTER-WHAT", false},
        {"", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        script.written.clear();
        RelayAgent& a = make("push");
        controller.wanted = true;
        a.refresh();
        ASSERT_EQ(requestNames(), Names{"ABOUT-TO-REGISTER"});
        EXPECT_EQ(last().header("Method"), "tunnel");
        EXPECT_EQ(a.registers, 0);
        EXPECT_EQ(a.getCurrentState(), State::Type::PushHandshake);
        if (*row.answer)
            answer(row.answer);
        else
            advance(10500);
        if (row.registersAtOnce) {
            EXPECT_EQ(a.registers, 1) << "exactly one registration once the relay let go";
            EXPECT_NE(a.getCurrentState(), State::Type::PushHandshake);
        } else {
            EXPECT_EQ(a.registers, 0);
            EXPECT_EQ(a.getCurrentState(), State::Type::PushHandshake);
            advance(499);
            EXPECT_EQ(requests().size(), 1u);
            advance(1);
            ASSERT_EQ(requestNames(), (Names{"ABOUT-TO-REGISTER", "ABOUT-TO-REGISTER"})) << "asked again after 500 ms";
            answer("ABOUT-TO-REGISTER-OK");
            EXPECT_EQ(a.registers, 1);
        }
        drop();
    }
}

// Other modes ask too (the relay learns the account does not use push) but register at once; the
// relay's answer changes nothing then, and a pending push completion is still answered.
TEST_F(AgentWithPelsoTest, WithoutPushTheAgentRegistersAtOnceAndTheAnswerIsIgnored) {
    RelayAgent& a = make("keepAwake");
    controller.wanted = true;
    a.refresh();
    ASSERT_EQ(requestNames(), Names{"ABOUT-TO-REGISTER"});
    EXPECT_EQ(last().header("Method"), "off");
    EXPECT_EQ(a.registers, 1);
    int completions = 0;
    std::int32_t status = -1;
    AgentWithPelso::ReportHandle handle = a.reportRegistrationState([&](const AgentWithPelso::CompletionInfo& info) {
        ++completions;
        status = info.status;
    });
    answer("ABOUT-TO-REGISTER-OK");
    EXPECT_EQ(a.registers, 1);
    EXPECT_EQ(a.relayState(), Relay::PelsoNotRegistered);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(status, 1);
}

// While registered itself in push mode the agent tells the relay so with the lease, and again every
// lease minus ten seconds, never more often than every two seconds.
TEST_F(AgentWithPelsoTest, TheLeaseReportIsRepeatedEveryLeaseMinusTenSeconds) {
    const struct {
        int lease;
        int period;
    } rows[] = {{60, 50}, {12, 2}, {10, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lease);
        script.written.clear();
        RelayAgent& a = make("push", "<pelsoExpires>" + std::to_string(row.lease) + "</pelsoExpires>");
        a.onLocallyRegistered();
        ASSERT_EQ(requestNames(), Names{"REGISTERED"});
        EXPECT_EQ(last().header("Expires"), std::to_string(row.lease));
        answer("REGISTERED-ACK");
        EXPECT_TRUE(a.locallyRegistered());
        for (int round = 0; round < 3; ++round) {
            advanceSeconds(row.period - 1);
            advance(999);
            EXPECT_EQ(requests().size(), static_cast<std::size_t>(1 + round));
            advance(1);
            ASSERT_EQ(requests().size(), static_cast<std::size_t>(2 + round));
            EXPECT_EQ(last().name, "REGISTERED");
            EXPECT_EQ(last().header("Expires"), std::to_string(row.lease));
            answer("REGISTERED-ACK");
        }
        // The end of the registration stops the repetition and hands the registration back.
        a.reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
        EXPECT_FALSE(a.locallyRegistered());
        ASSERT_EQ(requests().size(), 5u);
        EXPECT_EQ(last().header("Expires"), "0");
        answer("REGISTERED-ACK");
        advanceSeconds(row.period + 1);
        EXPECT_EQ(requests().size(), 5u);
        drop();
    }
}

// The hand-off after a deliberate unregistration is retried until the lease the relay was given runs
// out, measured on the monotonic clock: the system clock set a day ahead does not end it early.
TEST_F(AgentWithPelsoTest, TheHandOffOutlivesAWallClockJumpUntilTheLeaseEnds) {
    RelayAgent& a = make("push");
    a.onLocallyRegistered();
    answer("REGISTERED-ACK");
    a.reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_TRUE(a.delivery().isHandoffActive());
    answer("REGISTERED-NACK");
    clock.set_realtime_us(clock.realtime_us() + 86400LL * 1000000);
    advance(500);
    EXPECT_TRUE(a.delivery().isHandoffActive()) << "the wall clock jumped, the lease has not run out";
    ASSERT_EQ(requests().size(), 3u) << "retried after 500 ms";
    EXPECT_EQ(last().header("Expires"), "0");
    answer("REGISTERED-ACK");
    EXPECT_FALSE(a.delivery().isHandoffActive()) << "confirmed";
    EXPECT_FALSE(a.isDeliveryInProgress());
}

// In a mode without push the local registration is reported once; nothing repeats it.
TEST_F(AgentWithPelsoTest, WithoutPushTheLeaseIsReportedOnce) {
    RelayAgent& a = make("keepAwake");
    a.onLocallyRegistered();
    answer("REGISTERED-ACK");
    advanceSeconds(120);
    EXPECT_EQ(requestNames(), Names{"REGISTERED"});
    EXPECT_FALSE(a.reReportScheduled());
}

// Unregistering in push mode sends nothing when nothing was registered locally (the relay keeps the
// account); in the other modes the relay hears "not registered".
TEST_F(AgentWithPelsoTest, AnUnregistrationTellsTheRelayOnlyOutsidePushMode) {
    {
        RelayAgent& a = make("push");
        controller.wanted = true;
        a.refresh();
        answer("ABOUT-TO-REGISTER-UNKNOWN");
        script.written.clear();
        controller.wanted = false;
        a.refresh();
        EXPECT_FALSE(a.delivery().isRegistrationWanted());
        EXPECT_EQ(a.unregisters, 1);
        // "Nothing to yield": the background unregistration that follows sends nothing either.
        EXPECT_TRUE(requests().empty());
    }
    drop();
    script.written.clear();
    {
        RelayAgent& a = make("keepAwake");
        controller.wanted = true;
        a.refresh();
        answer("ABOUT-TO-REGISTER-OK");
        script.written.clear();
        controller.wanted = false;
        a.refresh();
        ASSERT_EQ(requestNames(), Names{"REGISTERED"});
        EXPECT_EQ(last().header("Expires"), "0");
        EXPECT_EQ(a.relayState(), 0);
    }
}

// A push asks for the registration state: the completion comes with the relay's reply; a reply that
// announces missed calls while the agent is registered asks for more first; a second request drops
// the first completion uncalled, and a released handle is never called.
TEST_F(AgentWithPelsoTest, PushStateReportsCompleteAfterTheReplyAndOnlyTheLastOne) {
    RelayAgent& a = make("push");
    a.onLocallyRegistered();
    answer("REGISTERED-ACK");
    script.written.clear();
    int first = 0, second = 0;
    AgentWithPelso::ReportHandle h1 = a.reportRegistrationState([&](const AgentWithPelso::CompletionInfo&) { ++first; });
    AgentWithPelso::ReportHandle h2 = a.reportRegistrationState([&](const AgentWithPelso::CompletionInfo&) { ++second; });
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(last().name, "REGISTERED");
    const std::string missed = "<r><IncomingCalls><Call Serial=\"1\" Timestamp=\"9\"/><Call Serial=\"2\" Timestamp=\"10\"/>"
                               "<Call Serial=\"3\" Timestamp=\"11\"/></IncomingCalls></r>";
    const std::size_t before = requests().size();
    answer("REGISTERED-ACK", missed);
    EXPECT_EQ(second, 0) << "three missed calls: another report first";
    ASSERT_EQ(requests().size(), before + 1);
    EXPECT_EQ(last().name, "REGISTERED");
    answer("REGISTERED-ACK");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_NE(h1.get()->sequence, h2.get()->sequence);
    // A later reply is not the push's answer: the completion ran once.
    a.onLocallyRegistered();
    answer("REGISTERED-ACK");
    EXPECT_EQ(second, 1);
    h2.release();
    a.afterPelsoResult(Relay::PelsoRegResult{});
    EXPECT_EQ(second, 1) << "a released handle's completion is never called";
}

// ---- the relay client

Rurezizer::PushToken::DataSet tokens(const char* t0, const char* t1, const char* a0, const char* a1) {
    Rurezizer::PushToken::DataSet set;
    set.tokens = {krel::string(t0), krel::string(t1)};
    set.appIds = {krel::string(a0), krel::string(a1)};
    return set;
}

// The relay hears a new registration-state report only when the tokens themselves change, and not
// while an about-to-register request is pending; application ids alone only reconfigure the client.
TEST_F(AgentWithPelsoTest, PushTokenChangesReportOnlyForNewTokensAndNeverDuringAHandshake) {
    RelayAgent& a = make("push");
    a.onPushTokensChanged(tokens("T0", "T1", "A0", "A1"));
    EXPECT_EQ(relaysMade, 0) << "no client is made for tokens alone";
    a.onLocallyRegistered();
    EXPECT_EQ(last().header("Device-Token-Incoming-Call"), "T0");
    EXPECT_EQ(last().header("App-Id-Other"), "A1");
    answer("REGISTERED-ACK");

    const struct {
        const char* what;
        Rurezizer::PushToken::DataSet set;
        bool reports;
    } rows[] = {
        {"application ids only", tokens("T0", "T1", "B0", "B1"), false},
        {"same set again", tokens("T0", "T1", "B0", "B1"), false},
        {"a new token", tokens("T0", "U1", "B0", "B1"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t before = requests().size();
        a.onPushTokensChanged(row.set);
        EXPECT_EQ(requests().size(), before + (row.reports ? 1 : 0));
        if (row.reports) {
            EXPECT_EQ(last().header("Device-Token-Other"), "U1");
            answer("REGISTERED-ACK");
        }
    }
    // The new application ids went to the client: its next request carries them.
    a.onLocallyRegistered();
    EXPECT_EQ(last().header("App-Id-Incoming-Call"), "B0");
    answer("REGISTERED-ACK");

    controller.wanted = true;
    a.refresh();
    ASSERT_EQ(last().name, "ABOUT-TO-REGISTER");
    const std::size_t before = requests().size();
    a.onPushTokensChanged(tokens("V0", "V1", "B0", "B1"));
    EXPECT_EQ(requests().size(), before) << "AboutToRegister pending: no report";
}

// A local relay gets placeholder tokens in every entry, whatever the push layer holds.
TEST_F(AgentWithPelsoTest, ALocalRelayGetsPlaceholderTokens) {
    for (const char* icm : {"localPush", "push"}) {
        SCOPED_TRACE(icm);
        script.written.clear();
        const std::string extra = std::string(icm) == "push" ? "<pelsoHost>127.0.0.1</pelsoHost>" : "";
        RelayAgent& a = make(icm, extra);
        a.onPushTokensChanged(tokens("T0", "T1", "A0", "A1"));
        a.onLocallyRegistered();
        EXPECT_EQ(last().header("Device-Token"), "LOCALPELSO") << "identical pairs: one unsuffixed set";
        EXPECT_EQ(last().header("App-Id"), "LOCALPELSO");
        drop();
    }
}

// The relay's missed calls become call events, oldest first: the missed reason gives the call
// result, the relay's timestamp and call id are kept, the time follows the relay's clock offset.
TEST_F(AgentWithPelsoTest, MissedCallsBecomeCallEventsWithTheirResult) {
    RelayAgent& a = make("push", "<useDialogId>1</useDialogId>");
    std::vector<std::string> notices;
    a.setMissedCallsNotice([&](const krel::string& selector) { notices.push_back(str(selector.view())); });
    EXPECT_FALSE(a.takeMissedCallEvent()) << "no client, nothing";
    a.onLocallyRegistered();
    answer("REGISTERED-ACK",
           "<r><IncomingCalls>"
           "<Call Serial=\"1\" Timestamp=\"1600000000\" UserName=\"bob\" UserDisplayName=\"Bob\" Domain=\"b.example\" "
           "DomainPort=\"5070\" CallId=\"c1|t1|t2\" MissedReason=\"RejectedByDnd\"/>"
           "<Call Serial=\"2\" Timestamp=\"1600000100\" UserName=\"carol\" CallId=\"c2\" MissedReason=\"AnsweredElsewhere\"/>"
           "<Call Serial=\"3\" Timestamp=\"1600000200\" UserName=\"dave\" CallId=\"c3\" MissedReason=\"NoAnswer\"/>"
           "</IncomingCalls></r>");
    EXPECT_EQ(notices, Names{"sel-1"});
    const struct {
        const char* user;
        std::int32_t result;
        const char* timestamp;
        const char* pushCallId;
    } rows[] = {
        {"bob", 4, "1600000000", "c1|t1|t2"},
        {"carol", 1024, "1600000100", "c2"},
        {"dave", 2, "1600000200", "c3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        CallEvent::Pointer event = a.takeMissedCallEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(str(event->accountId.view()), "acc1");
        EXPECT_EQ(event->direction, Rurezizer::EventHistory::DirectionIncoming);
        EXPECT_EQ(Rurezizer::EventHistory::callResult(*event), row.result);
        EXPECT_EQ(str(event->attribute(CallEvent::pelsoTimestampKey).value.view()), row.timestamp);
        EXPECT_EQ(str(event->attribute(CallEvent::pushCallIdKey).value.view()), row.pushCallId);
        EXPECT_EQ(str(event->attribute(CallEvent::callDurationKey).value.view()), "0");
        EXPECT_DOUBLE_EQ(event->timestamp, std::stod(row.timestamp) - 978307200.0) << "no relay clock known";
    }
    EXPECT_FALSE(a.takeMissedCallEvent());
    // The slot was refilled: the next reply with calls raises the hook again.
    a.onLocallyRegistered();
    answer("REGISTERED-ACK", "<r><IncomingCalls><Call Serial=\"4\" Timestamp=\"5\"/></IncomingCalls></r>");
    EXPECT_EQ(notices, (Names{"sel-1", "sel-1"}));
}

// Pending incoming calls are handed out oldest first; then the empty record.
TEST_F(AgentWithPelsoTest, PendingIncomingCallsComeOldestFirstThenNone) {
    RelayAgent& a = make("push");
    int notices = 0;
    a.setIncomingCallsNotice([&](const krel::string&) { ++notices; });
    EXPECT_EQ(a.pendingIncomingCallCount(), 0);
    a.onLocallyRegistered();
    answer("REGISTERED-ACK", "<r><PendingCalls>"
                             "<Call Serial=\"30\" Timestamp=\"300\" UserName=\"c\" Domain=\"x.example\" CallId=\"p3\"/>"
                             "<Call Serial=\"10\" Timestamp=\"100\" UserName=\"a\" Domain=\"x.example\" UserDisplayName=\"A\" "
                             "Media=\"audio\" CallId=\"p1\"/>"
                             "<Call Serial=\"20\" Timestamp=\"junk\" UserName=\"b\" Domain=\"x.example\" CallId=\"p2\"/>"
                             "</PendingCalls></r>");
    EXPECT_EQ(notices, 1);
    ASSERT_EQ(a.pendingIncomingCallCount(), 3);
    const struct {
        const char* address;
        const char* callId;
        std::int64_t timestamp;
    } rows[] = {{"a@x.example", "p1", 100}, {"b@x.example", "p2", 0}, {"c@x.example", "p3", 300}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.callId);
        const AgentWithPelso::PendingIncomingCall call = a.takePendingIncomingCall();
        EXPECT_EQ(str(call.address.view()), row.address);
        EXPECT_NE(call.addressKind, 0);
        EXPECT_EQ(str(call.callId.view()), row.callId);
        EXPECT_EQ(call.timestamp, row.timestamp);
    }
    const AgentWithPelso::PendingIncomingCall none = a.takePendingIncomingCall();
    EXPECT_EQ(none.addressKind, 0);
    EXPECT_TRUE(none.address.empty());
    EXPECT_EQ(none.timestamp, 0);
}

// The relay's message texts reach the user only with "pushDebug" on; either way the next one still
// arrives.
TEST_F(AgentWithPelsoTest, RelayMessageTextsRaiseErrorsOnlyWithPushDebug) {
    for (const bool pushDebug : {false, true}) {
        SCOPED_TRACE(pushDebug);
        RelayAgent& a = make("push", pushDebug ? "<pushDebug>1</pushDebug>" : "");
        a.updatePelsoAgent();
        pump.run_until_idle();
        for (const char* text : {"first", "second"}) {
            ASSERT_TRUE(a.relay()->onRegistrationFailure) << "the slot holds a message";
            a.relay()->onRegistrationFailure->text = krel::string(text);
            krel::message::source poster;
            poster.post(krel::auto_ptr<krel::message>(a.relay()->onRegistrationFailure.release()));
            pump.run_until_idle();
        }
        EXPECT_EQ(a.errors, pushDebug ? (Names{"first", "second"}) : Names{});
        drop();
    }
}

// A push test completes later, never from inside the call: at once with 1 outside push mode, with 2
// without an incoming-call token; otherwise the relay's answer maps to 0 (pending), 4 (failure) or
// 3 (no answer).
TEST_F(AgentWithPelsoTest, PushTestsCompleteLaterWithTheirMappedResult) {
    const struct {
        const char* icm;
        bool token;
        const char* answer; // empty: none
        int result;
    } rows[] = {
        {"keepAwake", true, nullptr, 1},
        {"push", false, nullptr, 2},
        {"push", true, "PUSH-TEST-PENDING", 0},
        {"push", true, "PUSH-TEST-WHAT", 4},
        {"push", true, "", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.icm) + " " + (row.answer ? row.answer : "-"));
        script.written.clear();
        RelayAgent& a = make(row.icm);
        if (row.token)
            a.onPushTokensChanged(tokens("T0", "T1", "A0", "A1"));
        std::vector<std::pair<std::string, int>> results;
        ASSERT_TRUE(a.startPushTest(30, [&](const krel::string& id, unsigned char r) {
            results.emplace_back(str(id.view()), r);
        }, 0));
        EXPECT_TRUE(results.empty()) << "never from inside the call";
        if (row.answer) {
            ASSERT_EQ(last().name, "PUSH-TEST");
            if (*row.answer)
                answer(row.answer);
            else
                advance(11000);
        }
        pump.run_until_idle();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].first, "acc1");
        EXPECT_EQ(results[0].second, row.result);
        drop();
    }
}

} // namespace
