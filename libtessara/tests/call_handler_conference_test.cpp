// The default call handler's operations on calls in progress, over the real call repository: moving a
// call into a conference (a call joined to another single call gets a conference group of its own),
// and the alert that tells the user to whom a transferred call went, read from the PBX's contact in
// the call's SIP headers.

#include "call_handler_test_support.h"
#include "call_repository_test_support.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/SipCall.h"
#include "shared/Logs/CallTrackingLogScope.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using call_repository_test::Repo;
using call_repository_test::TestCall;
using handler_test::putAccount;
using handler_test::str;
using handler_test::strings;
using EventPointer = Call::Repository::EventPointer;

// The handler reads the SIP headers the test gives its calls instead of an engine call's.
class HeadersHandler final : public DefaultCallHandler {
public:
    using DefaultCallHandler::DefaultCallHandler;
    const krel::xml::tree* transferResultHeaders(Call::Sip&) override { return headers ? &*headers : nullptr; }
    std::optional<krel::xml::tree> headers;
};

// Every Calls entry, Debug included: "Level message field=value", and the details apart.
class AllCallsLog final : public krel::incident::consumer {
public:
    AllCallsLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::callsLogScope ? krel::incident::filter_result::deliver
                                                           : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        const std::string message = str(e->message.view());
        // The repository's own statements and the calls' creation are not what these tests follow.
        if (message.rfind("Not notifying", 0) != 0 && message.rfind("Notifying", 0) != 0 &&
            message != "Current call headers" && message != "Parsed pbx contact")
            return;
        std::string line = str(krel::incident::level_name(e->level)) + " " + message;
        for (const auto* field : e->data)
            line += " " + str(field->key.view()) + "=" + str(field->value.view());
        lines.push_back(line);
        details.push_back(str(e->details.view()));
    }
    strings lines;
    strings details;
};

struct Fixture {
    Fixture() {
        DefaultCallHandler::Services services;
        services.callRepository = repository;
        auto owned = std::make_unique<handler_test::FakeEnvironment>(calls, engine);
        environment = owned.get();
        handler = std::make_unique<HeadersHandler>(&app, std::move(services), std::move(owned));
        repository->forwardActivations = true;
    }
    ~Fixture() {
        handler.reset();
        pump.run_until_idle();
    }
    std::string activeGroup() {
        const krel::optional<krel::string> id = repository->getActiveGroupId();
        return id ? str(*id) : "none";
    }
    std::string groupOf(const EventPointer& event) {
        const krel::optional<krel::string> id = repository->getGroupId(event);
        return id ? str(*id) : "none";
    }

    krel::message_pump pump;
    call_repository_test::Trace trace;
    krel::shared_ptr<Repo> repository = krel::make_shared<Repo>(trace);
    strings calls;
    handler_test::FakeLocationEngine engine;
    handler_test::RecordingApp app;
    handler_test::FakeEnvironment* environment = nullptr;
    std::unique_ptr<HeadersHandler> handler;
};

// The trace's hold lines only: which calls were taken off hold, in order.
strings unholds(const call_repository_test::Trace& trace) {
    strings out;
    for (const std::string& line : trace)
        if (line.rfind("unhold ", 0) == 0)
            out.push_back(line);
    return out;
}

// ---- conferences

TEST(CallHandlerConference, AMoveNamesItsTargetAndTakesTheMovedCallsOffHold) {
    const struct {
        const char* name;
        // The target group's live calls besides "a" (which waits in "AAAA@s1"): their names, all in
        // "BBBB@s1", and their events' stream key.
        std::vector<const char*> others;
        const char* othersStreamKey;
        bool targetRefuses;
        bool withCallback;
        // Whether "a" ends in the target group.
        bool joined;
        bool result;
        strings unheld;
    } cases[] = {
        {"into a group of two live calls: one move, only the moved call resumes", {"b", "c"}, "s1", false, true,
         true, true, {"unhold a"}},
        {"into a lone call filed under another stream key: one move, both resume", {"b"}, "other", false, true,
         true, true, {"unhold b", "unhold a"}},
        {"into an empty group: one move", {}, "s1", false, true, true, true, {"unhold a"}},
        {"a refused move answers false, and the calls resume all the same", {"b", "c"}, "s1", true, true, false,
         false, {"unhold a"}},
        {"without a callback the answer is the same", {"b", "c"}, "s1", false, false, true, true, {"unhold a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TestCall& a = f.repository->add("a", "AAAA@s1");
        a.mHold.local = Call::HoldState::held;
        for (const char* other : c.others) {
            TestCall& made = f.repository->add(other, "BBBB@s1");
            made.mHold.local = Call::HoldState::held;
            made.event()->streamKey = krel::string(krel::string_ref(c.othersStreamKey));
        }
        if (c.others.empty())
            f.repository->add("gone", "BBBB@s1"), f.repository->kill("gone");
        if (c.targetRefuses)
            f.repository->group("BBBB@s1").mRefuses = true;
        f.pump.run_until_idle();
        f.trace.clear();

        std::vector<bool> told;
        CallHandler::Completion done;
        if (c.withCallback)
            done = CallHandler::Completion([&](bool ok) { told.push_back(ok); });
        EXPECT_EQ(f.handler->moveToConference(a.event(), krel::string("BBBB@s1"), std::move(done)), c.result);
        EXPECT_EQ(told, c.withCallback ? std::vector<bool>{c.result} : std::vector<bool>{});
        EXPECT_EQ(f.groupOf(a.event()) == "BBBB@s1", c.joined) << f.groupOf(a.event());
        EXPECT_EQ(unholds(f.trace), c.unheld);
        for (const char* other : c.others)
            EXPECT_EQ(f.groupOf(f.repository->id(other)), "BBBB@s1") << other;
    }
}

TEST(CallHandlerConference, JoiningALoneCallInItsOwnGroupMakesANewActiveConference) {
    Fixture f;
    TestCall& a = f.repository->add("a", "AAAA@s1");
    TestCall& b = f.repository->add("b", "BBBB@s1");
    // A call that is over still filed under the group does not count as its second call.
    f.repository->add("ended", "BBBB@s1");
    f.repository->kill("ended");
    a.mHold.local = Call::HoldState::held;
    b.mHold.local = Call::HoldState::held;
    f.repository->prefixes = {"CONF"};
    f.pump.run_until_idle();
    f.trace.clear();

    std::vector<bool> told;
    EXPECT_TRUE(f.handler->moveToConference(a.event(), krel::string("BBBB@s1"),
                                            CallHandler::Completion([&](bool ok) { told.push_back(ok); })));
    EXPECT_EQ(told, std::vector<bool>{true});
    // Neither call's own group becomes the conference: both are in the new one, which has the audio.
    EXPECT_EQ(f.groupOf(a.event()), "CONF@confcall");
    EXPECT_EQ(f.groupOf(b.event()), "CONF@confcall");
    EXPECT_EQ(f.activeGroup(), "CONF@confcall");
    EXPECT_EQ(unholds(f.trace), (strings{"unhold b", "unhold a"}));

    // A group id the repository cannot read a stream key from names no call's own group: a plain move,
    // and no raise out of the handler.
    TestCall& d = f.repository->add("d", "x@s1");
    TestCall& e = f.repository->add("e", "EEEE@s1");
    (void)d;
    EXPECT_TRUE(f.handler->moveToConference(e.event(), krel::string("x@s1"), CallHandler::Completion()));
    EXPECT_EQ(f.groupOf(e.event()), "x@s1");
}

// ---- transfer results

// A SIP call of account "acc" as the registration agent makes it before its dialog: with a pushed
// one it is the relay's call.
krel::shared_ptr<Call::Base> sipCall(bool pushed, Call::State::Type state) {
    EventPointer event(new Rurezizer::EventHistory::CallEvent());
    event->streamKey = krel::string(krel::string_ref("s1"));
    if (pushed)
        return krel::make_shared<Call::SipPushed>(event, "acc", "acc", "audio", state);
    return krel::make_shared<Call::Sip>(event, nullptr, state, false, "acc", "acc");
}

krel::xml::tree headersFrom(const std::string& document) { return handler_test::xml(document); }

TEST(CallHandlerTransferResult, TheUserIsToldWhoTookTheCallWhenThePbxNamesThem) {
    const struct {
        const char* name;
        bool pushed;
        const char* xfr;
        Call::State::Type state;
        bool autoHangup;
        // The call's header tree; none for a call without one.
        const char* headers;
        strings log;
        strings alerts;
    } cases[] = {
        {"a call that was not transferred", false, "", Call::State::Terminated, true,
         "<Headers><Contact-List><Contact display-name='Carol'/></Contact-List></Headers>", {}, {}},
        {"a transferred call that has not ended yet", false, "carol@example.com", Call::State::Established, true,
         "<Headers><Contact-List><Contact display-name='Carol'/></Contact-List></Headers>", {}, {}},
        {"an account that stays on the call after a transfer", false, "carol@example.com", Call::State::Terminated,
         false, "<Headers><Contact-List><Contact display-name='Carol'/></Contact-List></Headers>",
         {"Info Not notifying the transfer result. autoHangupOnSuccessfulTransfer is false"}, {}},
        {"the Contact names the party", false, "carol@example.com", Call::State::Terminated, true,
         "<Headers><Contact-List><Contact display-name='&quot;Carol Jones&quot;'/></Contact-List></Headers>",
         {"Debug Current call headers", "Info Notifying the transfer result display name=Carol Jones"},
         {"showCustomAlert Carol Jones"}},
        {"no Contact header", false, "carol@example.com", Call::State::Terminated, true, "<Headers/>",
         {"Debug Current call headers", "Info Not notifying the transfer result. No Contact found"}, {}},
        {"no header tree at all", false, "carol@example.com", Call::State::Terminated, true, nullptr,
         {"Debug Current call headers", "Info Not notifying the transfer result. No Contact found"}, {}},
        {"a Contact without a display name", false, "carol@example.com", Call::State::Terminated, true,
         "<Headers><Contact-List><Contact/></Contact-List></Headers>",
         {"Debug Current call headers", "Info Not notifying the transfer result. No Contact display name found"}, {}},
        {"a pushed call reads the relay's PBX contact", true, "carol@example.com", Call::State::Terminated, true,
         "<Headers><X-Pelso-Pbx-Contact>\"Front Desk\" &lt;sip:100@pbx.example.com&gt;</X-Pelso-Pbx-Contact>"
         "<Contact-List><Contact display-name='Not This'/></Contact-List></Headers>",
         {"Debug Current call headers", "Debug Parsed pbx contact",
          "Info Notifying the transfer result display name=Front Desk"},
         {"showCustomAlert Front Desk"}},
        {"a pushed call whose PBX contact does not parse", true, "carol@example.com", Call::State::Terminated, true,
         "<Headers><X-Pelso-Pbx-Contact>\"Front Desk &lt;sip:100@pbx</X-Pelso-Pbx-Contact></Headers>",
         {"Debug Current call headers",
          "Info Not notifying the transfer result. Invalid contact in X-Pelso-Pbx-Contact"},
         {}},
        {"a pushed call without the PBX contact, even with a Contact", true, "carol@example.com",
         Call::State::Terminated, true, "<Headers><Contact-List><Contact display-name='Carol'/></Contact-List></Headers>",
         {"Debug Current call headers", "Info Not notifying the transfer result. No Contact display name found"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        putAccount(f.environment->accounts, "acc", Registrator::Account(krel::string("acc")));
        f.environment->accounts.at("acc").autoHangupOnSuccessfulTransfer = c.autoHangup;
        const krel::shared_ptr<Call::Base> made = sipCall(c.pushed, c.state);
        const EventPointer event = made->event();
        event->setAttribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::xfrKey), krel::string_ref(c.xfr));
        f.repository->place(made, "AAAA@s1");
        if (c.headers)
            f.handler->headers = headersFrom(c.headers);
        f.pump.run_until_idle();
        f.app.trace.clear();

        AllCallsLog log;
        f.handler->onCallStateChanged(event, c.state);
        f.pump.run_until_idle();
        EXPECT_EQ(log.lines, c.log);
        EXPECT_EQ(f.app.trace, c.alerts);
        if (!log.lines.empty() && log.lines[0] == "Debug Current call headers") {
            EXPECT_EQ(log.details[0] == "null", c.headers == nullptr) << log.details[0];
        }
        if (log.lines.size() > 1 && log.lines[1] == "Debug Parsed pbx contact") {
            EXPECT_NE(log.details[1].find("sip:100@pbx.example.com"), std::string::npos) << log.details[1];
        }
    }
}

TEST(CallHandlerTransferResult, CallsTheHandlerCannotPlaceAreLeftAlone) {
    Fixture f;
    putAccount(f.environment->accounts, "acc", Registrator::Account(krel::string("acc")));
    f.handler->headers = headersFrom("<Headers><Contact-List><Contact display-name='Carol'/></Contact-List></Headers>");
    const auto transferred = [](const EventPointer& event) {
        event->setAttribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::xfrKey), krel::string_ref("c@x"));
        return event;
    };
    AllCallsLog log;
    // A call the repository does not hold, a call that is not SIP, and a SIP call of an account the
    // agents do not know: nothing is logged and nothing shown.
    f.handler->onCallStateChanged(transferred(EventPointer(new Rurezizer::EventHistory::CallEvent())),
                                  Call::State::Terminated);
    TestCall& plain = f.repository->add("plain", "AAAA@s1");
    f.handler->onCallStateChanged(transferred(plain.event()), Call::State::Terminated);
    EventPointer unknown(new Rurezizer::EventHistory::CallEvent());
    f.repository->place(krel::make_shared<Call::Sip>(unknown, nullptr, Call::State::Terminated, false, "other", "other"),
                        "BBBB@s1");
    f.handler->onCallStateChanged(transferred(unknown), Call::State::Terminated);
    f.handler->onCallStateChanged(EventPointer(), Call::State::Terminated);
    f.pump.run_until_idle();
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    EXPECT_TRUE(f.app.trace.empty());
}

} // namespace
