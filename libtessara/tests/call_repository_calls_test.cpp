// The call repository with scripted calls on the real message loop: calls added (change records,
// groups, activation, refusal, DTMF plans), their state notices (listeners, the inactive
// conference's last call, counters, redirects, security alerts), burial, auto-answer by "pgMode",
// answering with the concurrent-call limit and the media choice, and admitting incoming calls.
#include "call_repository_calls_test_support.h"
#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Rtp_NetworkZrtp.h"
#include "krel_exception.h"
#include "krel_incident_dispatch.h"
#include "krel_time.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace {

using namespace call_repository_calls_test;
using log_test::str;
using Rurezizer::EventHistory::DirectionIncoming;
using Rurezizer::EventHistory::DirectionOutgoing;
using Rurezizer::EventHistory::DirectionUnspecified;

// The entries of the Calls category and its tracking line as "Level message field=value; ...".
class CallsLog final : public krel::incident::consumer {
public:
    explicit CallsLog(krel::message_pump& pump)
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::callsLogScope || in.scope == &Rurezizer::callTrackingEventLogScope
                         ? krel::incident::filter_result::deliver
                         : krel::incident::filter_result::none;
          })),
          pump(pump) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = str(krel::incident::level_name(e->level)) + " " + str(e->message.view());
        const char* sep = " ";
        for (const auto* field : e->data) {
            line += sep + str(field->key.view()) + "=" + str(field->value.view());
            sep = "; ";
        }
        lines.push_back(line);
    }
    std::vector<std::string> starting(const std::string& head) {
        pump.run_until_idle();
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.rfind(head, 0) == 0)
                out.push_back(line);
        return out;
    }
    krel::message_pump& pump;
    std::vector<std::string> lines;
};

struct Fixture {
    krel::message_pump pump;
    Trace trace;
    CallsRepo repo{trace};
    std::vector<krel::handle2> handles;

    // Change records, the change notice and the state listeners, calls by their names.
    void follow() {
        auto name = [this](const Call::ObjectId& id) { return repo.nameOf(id); };
        handles.push_back(repo.subscribeToCallAdded([=, this](const Call::ObjectId& id) {
            trace.push_back("CallAdded " + name(id));
        }));
        handles.push_back(repo.subscribeToGroupCreated([this](const krel::string& g) {
            trace.push_back("GroupCreated " + str(g));
        }));
        handles.push_back(repo.subscribeToGroupGotNewCall([=, this](const krel::string& g, const Call::ObjectId& id) {
            trace.push_back("GroupGotNewCall " + str(g) + " " + name(id));
        }));
        handles.push_back(repo.subscribeToCallRemoved([=, this](const Call::ObjectId& id) {
            trace.push_back("CallRemoved " + name(id));
        }));
        handles.push_back(repo.addChangeCallback([this] { trace.push_back("notice"); }));
    }
    void followStates() {
        handles.push_back(repo.subscribeToCallStateChanged([this](const Call::Repository::EventPointer& id, State::Type s) {
            trace.push_back("state " + repo.nameOf(repo.getObjectId(*repo.getCall(id))) + " " +
                            str(State::toString(s)));
        }));
        handles.push_back(repo.subscribeToObjectStateChanged([this](const Call::ObjectId& id, State::Type s) {
            trace.push_back("object " + repo.nameOf(id) + " " + str(State::toString(s)));
        }));
    }
    void settle() {
        pump.run_until_idle();
        trace.clear();
    }
};

bool has(const Trace& trace, const std::string& line) {
    return std::find(trace.begin(), trace.end(), line) != trace.end();
}

// ---- adding calls

TEST(CallRepositoryAddCall, RecordsGroupsAndActivationPerShape) {
    struct Case {
        const char* name;
        std::uint32_t direction;
        const char* groupOfNew;  // "" for none: a new group from the stream key
        const char* active;      // active group before the add, null for none
        bool refuses;
        Trace trace;
        bool added;
    } cases[] = {
        {"new group, incoming, no active group", DirectionIncoming, "", nullptr, false,
         {"CallAdded b", "GroupCreated bbbb@s1", "GroupGotNewCall bbbb@s1 b", "unhold b", "activate bbbb@s1 true",
          "notice"},
         true},
        {"existing group: no GroupCreated", DirectionUnspecified, "aaaa@s1", nullptr, false,
         {"CallAdded b", "GroupGotNewCall aaaa@s1 b", "notice"}, true},
        {"incoming while another group has the audio waits", DirectionIncoming, "", "aaaa@s1", false,
         {"CallAdded b", "GroupCreated bbbb@s1", "GroupGotNewCall bbbb@s1 b", "notice"}, true},
        {"incoming into the active group", DirectionIncoming, "aaaa@s1", "aaaa@s1", false,
         {"CallAdded b", "GroupGotNewCall aaaa@s1 b", "unhold b", "notice"}, true},
        {"outgoing always unheld", DirectionOutgoing, "", "aaaa@s1", false,
         {"CallAdded b", "GroupCreated bbbb@s1", "GroupGotNewCall bbbb@s1 b", "unhold b", "activate bbbb@s1 true",
          "notice"},
         true},
        {"new group refuses: nothing reported, call gone", DirectionOutgoing, "", nullptr, true, {"destroyed b"}, false},
        {"existing group refuses", DirectionOutgoing, "refusing@s1", nullptr, false, {"destroyed b"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.prefixes = {"aaaa", "refusing", "bbbb"};
        f.repo.make("a", DirectionUnspecified);
        ASSERT_TRUE(f.repo.add("a"));
        f.repo.make("r", DirectionUnspecified);
        ASSERT_TRUE(f.repo.add("r"));
        f.repo.group("refusing@s1").mRefuses = true;
        f.repo.setActive(c.active);
        f.settle();
        f.follow();
        ScriptedCall& b = f.repo.make("b", c.direction, c.groupOfNew);
        b.mGroupRefuses = c.refuses;
        const auto id = f.repo.add("b");
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, c.trace);
        EXPECT_EQ(static_cast<bool>(id), c.added);
        EXPECT_EQ(f.repo.getCallCount(false), c.added ? 3 : 2);
    }
}

TEST(CallRepositoryAddCall, GroupAttributeAndNullCall) {
    Fixture f;
    f.repo.prefixes = {"aaaa"};
    ScriptedCall& a = f.repo.make("a", DirectionUnspecified);
    const auto id = f.repo.add("a");
    // The generated id is not written back; a missing attribute becomes the empty text.
    const auto* found = id->attributes.find(krel::string_ref("callGroupId"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(str(found->value), "");
    EXPECT_EQ(f.repo.groupOf("a"), "aaaa@s1");
    (void)a;
    // A value that is not text names no group and is replaced.
    ScriptedCall& b = f.repo.make("b", DirectionUnspecified);
    b.event()->attributes[krel::string(krel::string_ref("callGroupId"))] =
        Rurezizer::EventHistory::Attribute{Rurezizer::EventHistory::AttributeFileReference, krel::string(krel::string_ref("aaaa@s1"))};
    f.repo.prefixes = {"bbbb"};
    f.repo.add("b");
    EXPECT_EQ(f.repo.groupOf("b"), "bbbb@s1");
    EXPECT_EQ(b.event()->attribute(krel::string_ref("callGroupId")).type, Rurezizer::EventHistory::AttributeText);

    try {
        f.repo.addCall(nullptr);
        ADD_FAILURE() << "a null call was taken";
    } catch (const krel::exception& e) {
        krel::string text;
        e.message(text);
        EXPECT_NE(str(text).find("Cannot add a null call"), std::string::npos);
    }
}

TEST(CallRepositoryAddCall, DtmfPlanGoesToTheGroupOnce) {
    Fixture f;
    f.repo.prefixes = {"aaaa"};
    ScriptedCall& a = f.repo.make("a", DirectionUnspecified);
    a.setPendingDtmfPlan(krel::string(krel::string_ref("1,2,3")));
    f.repo.add("a");
    EXPECT_TRUE(a.pendingDtmfPlan().empty());
    ASSERT_NE(f.repo.group("aaaa@s1").dtmfProgram(), nullptr);
    EXPECT_EQ(str(f.repo.group("aaaa@s1").dtmfProgram()->plan()), "1,2,3");
    // A later member without a plan leaves the running program alone.
    const Call::Group::Base::DtmfProgram* running = f.repo.group("aaaa@s1").dtmfProgram();
    f.repo.make("b", DirectionUnspecified, "aaaa@s1");
    f.repo.add("b");
    EXPECT_EQ(f.repo.group("aaaa@s1").dtmfProgram(), running);
}

TEST(CallRepositoryAddCall, OneDumpAndOneNoticePerTurn) {
    Fixture f;
    f.follow();
    CallsLog log(f.pump);
    f.repo.prefixes = {"aaaa", "bbbb", "cccc"};
    for (const char* name : {"a", "b", "c"}) {
        f.repo.make(name, DirectionUnspecified);
        f.repo.add(name);
    }
    f.pump.run_until_idle();
    EXPECT_EQ(log.starting("Info Repository dump").size(), 1u);
    EXPECT_EQ(std::count(f.trace.begin(), f.trace.end(), "notice"), 1);
    EXPECT_EQ(log.starting("Debug Adding call @").size(), 3u);
    // The next turn's change makes the next dump.
    f.repo.make("d", DirectionUnspecified);
    f.repo.add("d");
    f.pump.run_until_idle();
    EXPECT_EQ(log.starting("Info Repository dump").size(), 2u);
}

// ---- state notices

// Two calls "a" and "b" added into one group "aaaa@s1", a third "c" alone in "cccc@s1".
struct Conference : Fixture {
    Conference() {
        repo.prefixes = {"aaaa", "cccc"};
        for (const char* name : {"a", "b"}) {
            repo.make(name, DirectionUnspecified, std::string(name) == "a" ? "" : "aaaa@s1").mState = State::Established;
            repo.add(name);
        }
        repo.make("c", DirectionUnspecified).mState = State::Established;
        repo.add("c");
        settle();
    }
};

TEST(CallRepositoryStateChanges, ListenersPerLiveAndDeadCall) {
    Conference f;
    f.followStates();
    ScriptedCall& a = f.repo.call("a");
    // Two changes before the notice runs: one run, with the later state.
    a.become(State::IncomingTrying);
    a.become(State::IncomingRinging);
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"state a IncomingRinging", "object a IncomingRinging", "changed a"}));
    // The notice is armed again: the same state reaches the call listeners, not the object ones.
    f.trace.clear();
    a.fireStateChanged();
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"state a IncomingRinging", "changed a"}));

    // A dead call reports its first terminal state once and is then buried.
    f.trace.clear();
    const auto id = a.event();
    f.repo.kill("a");
    a.mState = State::Terminated;
    a.fireStateChanged();
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"state a Terminated", "object a Terminated", "changed a", "destroyed a"}));
    EXPECT_FALSE(f.repo.hasCall(id));
}

TEST(CallRepositoryStateChanges, DeadCallReportsItsEndOnceAndLeavesNoReportedState) {
    Conference f;
    f.followStates();
    ScriptedCall& b = f.repo.call("b");
    b.become(State::Established);
    f.pump.run_until_idle();
    EXPECT_EQ(f.repo.reportedStates(), 1);
    b.mState = State::Terminated;
    b.fireStateChanged();
    f.pump.run_until_idle(); // live and terminated: reported, stays live
    f.repo.kill("b");
    f.trace.clear();
    CallsLog log(f.pump);
    const auto id = b.event();
    b.fireStateChanged(); // the morgue's first notice: already reported terminal
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, (Trace{"changed b", "destroyed b"}));
    EXPECT_EQ(log.starting("Info Burying call").size(), 1u);
    EXPECT_FALSE(f.repo.hasCall(id));
    // Pruned at burial: the map does not grow with every call the process ever had.
    EXPECT_EQ(f.repo.reportedStates(), 0);
}

TEST(CallRepositoryStateChanges, UnknownCallIsLoggedOnly) {
    Fixture f;
    f.followStates();
    CallsLog log(f.pump);
    f.repo.fireCallStateChanged(Call::Repository::EventPointer(new Rurezizer::EventHistory::CallEvent()));
    f.repo.fireSomeStatusChanged({});
    EXPECT_EQ(log.starting("Info fireCallStateChanged called for non-existing call").size(), 1u);
    EXPECT_EQ(log.starting("Info fireSomeStatusChanged called for non-existing call").size(), 1u);
    EXPECT_TRUE(f.trace.empty());
}

TEST(CallRepositoryStateChanges, LastCallOfAConferenceWhenOneEnds) {
    struct Case {
        const char* name;
        const char* active;
        bool alone;  // the ending call is its group's only member
        Trace trace;
        bool logged;
    } cases[] = {
        {"inactive conference: the remaining call is held", "cccc@s1", false, {"hold b", "changed a"}, true},
        {"no active group: held too", nullptr, false, {"hold b", "changed a"}, true},
        {"active conference: nothing held", "aaaa@s1", false, {"changed a"}, false},
        {"only call of the active group: no group gets the audio", "cccc@s1", true,
         {"activate none true", "changed c"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conference f;
        f.repo.setActive(c.active);
        CallsLog log(f.pump);
        ScriptedCall& ending = f.repo.call(c.alone ? "c" : "a");
        ending.become(State::Terminated);
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, c.trace);
        EXPECT_EQ(log.starting("Info putting last remaining call in inactive conference on hold").size(),
                  c.logged ? 1u : 0u);
        EXPECT_EQ(log.starting("Info  event=callEnd").size(), 1u);
    }
}

TEST(CallRepositoryStateChanges, AutomaticRecordingOfEstablishedCalls) {
    struct Case {
        const char* name;
        bool recordAll;
        bool norec;
        const char* marker;  // the event's "autoCallRecording"
        std::int32_t recording;
        State::Type state;
        bool started;
    } cases[] = {
        {"record every call", true, false, "", 0, State::Established, true},
        {"the event asks", false, false, "1", 0, State::Established, true},
        {"the event's text must be exactly 1", false, false, "true", 0, State::Established, false},
        {"norec wins", true, true, "1", 0, State::Established, false},
        {"already recording", true, false, "", 1, State::Established, false},
        {"paused counts as recording", true, false, "", 2, State::Established, false},
        {"not established yet", true, false, "", 0, State::Ringing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conference f;
        f.repo.keys().recordAllCalls.setValue(c.recordAll);
        f.repo.keys().norec.setValue(c.norec);
        ScriptedCall& a = f.repo.call("a");
        a.mRecording.state = c.recording;
        a.event()->setAttribute(krel::string_ref("autoCallRecording"), krel::string_ref(c.marker));
        a.become(c.state);
        f.pump.run_until_idle();
        EXPECT_EQ(std::count(f.trace.begin(), f.trace.end(), "record aaaa@s1"), c.started ? 1 : 0);
    }
}

TEST(CallRepositoryStateChanges, CountersAndRecordingFinished) {
    struct Case {
        const char* name;
        bool established;
        double recorded;
        const char* duration;
        int talk;
        int count;
        const char* finished;
    } cases[] = {
        {"established and recorded", true, 3.5, "12.7", 12, 1, "finished 3.5"},
        {"established, nothing recorded", true, 0, "5", 5, 1, "finished none"},
        {"duration that is no number", true, 0, "soon", 0, 1, "finished none"},
        {"never established", false, 2, "9", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conference f;
        ScriptedCall& a = f.repo.call("a");
        a.mWasEstablished = c.established;
        a.mRecording.seconds = c.recorded;
        a.event()->setAttribute(krel::string_ref("callDuration"), krel::string_ref(c.duration));
        f.repo.keys().totalTalkTimeInSeconds.setValue(100);
        f.repo.keys().totalCallCount.setValue(7);
        std::string finished;
        auto handle = f.repo.subscribeToRecordingFinished(
            [&](const Call::Repository::EventPointer&, const krel::optional<Call::RecordingStatus>& status) {
                finished = status ? "finished " + std::to_string(status->seconds).substr(0, 3) : "finished none";
            });
        a.mState = State::Terminated;
        a.fireStateChanged();
        f.pump.run_until_idle();
        EXPECT_EQ(finished, c.finished ? c.finished : "");
        EXPECT_EQ(f.repo.keys().thisMonthTalkTimeInSeconds.getCurrentValue(), c.talk);
        EXPECT_EQ(f.repo.keys().totalTalkTimeInSeconds.getCurrentValue(), 100 + c.talk);
        EXPECT_EQ(f.repo.keys().thisMonthCallCount.getCurrentValue(), c.count);
        EXPECT_EQ(f.repo.keys().totalCallCount.getCurrentValue(), 7 + c.count);
    }
}

TEST(CallRepositoryStateChanges, RedirectToAlternativeService) {
    struct Case {
        const char* name;
        const char* dialAction;
        const char* redirects;  // null: missing
        Trace trace;
    } cases[] = {
        {"dial action off: nothing but the media bridge", "off", nullptr, {"changed a"}},
        {"first redirect", "gsmCall", nullptr,
         {"hangup a Call redirected to alternate service", "delete event 41", "place gsmCall redirects 1", "changed a",
          "destroyed a"}},
        {"fourth redirect goes out as the fifth", "", "4",
         {"hangup a Call redirected to alternate service", "delete event 41", "place  redirects 5", "changed a",
          "destroyed a"}},
        {"fifth: no more", "gsmCall", "5",
         {"hangup a Call redirected to alternate service", "delete event 41", "changed a", "destroyed a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conference f;
        f.followStates();
        ScriptedCall& a = f.repo.call("a");
        a.mDialAction = c.dialAction;
        a.event()->eventId = 41;
        if (c.redirects)
            a.event()->setAttribute(krel::string_ref("alternativeSourceRedirects"), krel::string_ref(c.redirects));
        f.repo.setActive("aaaa@s1");
        // The redirected call is buried: its event outlives it.
        const auto event = a.event();
        a.become(State::RedirectedToAlternativeService);
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, c.trace);
        if (!c.redirects && std::string(c.dialAction) != "off") {
            EXPECT_EQ(str(event->attribute(krel::string_ref("alternativeSourceRedirects")).value), "0");
        }
    }
}

TEST(CallRepositoryStateChanges, DeadCallRedirectedToAlternativeServiceIsBuried) {
    Conference f;
    ScriptedCall& a = f.repo.call("a");
    const auto id = a.event();
    f.repo.kill("a");
    a.become(State::RedirectedToAlternativeService); // dial action "off"
    f.pump.run_until_idle();
    EXPECT_FALSE(f.repo.hasCall(id));
    EXPECT_TRUE(has(f.trace, "destroyed a"));
}

TEST(CallRepositoryStateChanges, SecurityAlertOnlyForZrtpErrors) {
    for (const bool zrtp : {true, false}) {
        SCOPED_TRACE(zrtp ? "zrtp" : "other domain");
        Conference f;
        ScriptedCall& a = f.repo.call("a");
        a.mErrors.push_back(krel::generic_error::make(krel::generic_error::protocol_error));
        if (zrtp)
            a.mErrors.push_back(krel::error_value(0x10, Rtp::Zrtp::Error::domain()));
        a.become(State::Error);
        f.pump.run_until_idle();
        const bool alerted = std::any_of(f.trace.begin(), f.trace.end(),
                                         [](const std::string& line) { return line.rfind("alert ", 0) == 0; });
        EXPECT_EQ(alerted, zrtp);
    }
}

TEST(CallRepositoryStateChanges, SomeStatusReachesListenersAndIsReArmed) {
    Conference f;
    int heard = 0;
    auto handle = f.repo.subscribeToSomeStatusChanged([&](const Call::Repository::EventPointer&) { ++heard; });
    ScriptedCall& a = f.repo.call("a");
    a.fireSomeStatusChanged();
    f.pump.run_until_idle();
    a.fireSomeStatusChanged();
    f.pump.run_until_idle();
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(f.trace, (Trace{"changed a", "changed a"}));
}

// A detached call tells the repository nothing: no message stays armed and no state, status or
// transfer result of it reaches a listener, until connectCall arms everything again.
TEST(CallRepositoryStateChanges, DetachedCallReachesNobodyUntilConnectedAgain) {
    Conference f;
    f.followStates();
    int statuses = 0;
    auto status = f.repo.subscribeToSomeStatusChanged([&](const Call::Repository::EventPointer&) { ++statuses; });
    int transfers = 0;
    f.repo.addTransferResultCallback(&transfers, [&](const Call::Repository::EventPointer&, bool) { ++transfers; });
    ScriptedCall& a = f.repo.call("a");
    f.repo.detachCall(a);
    EXPECT_FALSE(a.hasStateChangeMessage());
    EXPECT_FALSE(a.hasMediaStateMessage());
    EXPECT_FALSE(a.hasTransferOfferedMessage());
    EXPECT_FALSE(a.hasSomeStatusMessage());
    EXPECT_FALSE(a.hasRemoteHoldRequestMessage());
    EXPECT_FALSE(a.hasRemoteUnholdRequestMessage());
    EXPECT_FALSE(a.hasRemoteAnswerRequestMessage());
    a.become(State::IncomingRinging);
    a.fireSomeStatusChanged();
    a.fireTransferResult(true);
    f.pump.run_until_idle();
    EXPECT_EQ(f.trace, Trace{});
    EXPECT_EQ(statuses, 0);
    EXPECT_EQ(transfers, 0);

    f.repo.connectCall(a);
    a.become(State::Established);
    a.fireSomeStatusChanged();
    a.fireTransferResult(true);
    f.pump.run_until_idle();
    EXPECT_NE(std::find(f.trace.begin(), f.trace.end(), "state a Established"), f.trace.end())
        << ::testing::PrintToString(f.trace);
    EXPECT_EQ(statuses, 1);
    EXPECT_EQ(transfers, 1);
    f.repo.removeTransferResultCallback(&transfers);
}

// ---- burial

TEST(CallRepositoryBurial, OnlyTerminalCallsOfTheMorgue) {
    struct Case {
        const char* name;
        bool dead;
        State::Type state;
        bool buried;
        const char* logged;
    } cases[] = {
        {"terminated in the morgue", true, State::Terminated, true, "Info Burying call @0x"},
        {"terminated but live", false, State::Terminated, false, "Info Burying call "},
        {"not terminal", true, State::Established, false, "Info Burying call "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conference f;
        f.follow();
        ScriptedCall& a = f.repo.call("a");
        const auto id = a.event();
        if (c.dead)
            f.repo.kill("a");
        a.mState = c.state;
        CallsLog log(f.pump);
        f.repo.bury(id);
        f.pump.run_until_idle();
        EXPECT_EQ(f.repo.hasCall(id), !c.buried);
        const auto lines = log.starting(c.logged);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find("failed") == std::string::npos, c.buried) << lines[0];
        if (!c.buried) {
            EXPECT_NE(lines[0].find(std::string("Call state=") + str(State::toString(c.state))), std::string::npos);
        }
        // Burial reports nothing: the removal was reported when the call left its group.
        EXPECT_EQ(f.trace, c.buried ? Trace{"destroyed a"} : Trace{});
    }
}

TEST(CallRepositoryBurial, PushedCallWaitingForItsInviteIsKept) {
    Fixture f;
    auto made = std::make_unique<Call::SipPushed>(
        Call::Repository::EventPointer(new Rurezizer::EventHistory::CallEvent()), "agent", "account", "audio");
    Call::SipPushed& pushed = *made;
    const auto id = pushed.event();
    f.repo.file(std::move(made));
    f.repo.killFiled(pushed);
    pushed.setState(State::IncomingMissed);
    pushed.fireStateChanged();
    f.pump.run_until_idle();
    // Its INVITE may still come: kept in the morgue, and its next change asks again.
    EXPECT_TRUE(f.repo.hasCall(id));
    EXPECT_TRUE(pushed.hasStateChangeMessage());
}

// ---- auto-answer

TEST(CallRepositoryAutoAnswer, ByPgModeAndLifecycle) {
    struct Case {
        const char* name;
        const char* mode;
        std::int32_t lifecycle;
        bool deferred;
        bool answered;
    } cases[] = {
        {"always", "always", 3, true, true},
        {"idle in the background", "idle", 1, true, true},
        {"idle while inactive", "idle", 2, true, true},
        {"idle while active", "idle", 3, true, false},
        {"off", "off", 1, true, false},
        {"no delay asked", "always", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::time::fake_clock clock;
        Fixture f;
        f.repo.keys().pgMode.setValue(krel::string(krel::string_ref(c.mode)));
        f.repo.lifecycleState = c.lifecycle;
        ScriptedCall& a = f.repo.make("a", DirectionIncoming);
        a.mState = State::IncomingRinging;
        f.repo.add("a");
        f.settle();
        CallsLog log(f.pump);
        if (c.deferred)
            a.fireStateChangedAfter(5);
        // Before the delay ends a ringing call's change answers nothing.
        a.fireStateChanged();
        f.pump.run_until_idle();
        EXPECT_FALSE(has(f.trace, "handler answers a video 0"));
        clock.advance_ms(5000);
        f.pump.run_until_idle();
        if (!c.deferred) {
            a.fireStateChanged();
            f.pump.run_until_idle();
        }
        EXPECT_EQ(has(f.trace, "handler answers a video 0"), c.answered);
        EXPECT_EQ(log.starting("Info acceptIncomingCall from autoAnswer\n").size(), c.answered ? 1u : 0u);
        EXPECT_EQ(str(a.event()->attribute(krel::string_ref("autoAnswerMarker")).value), c.answered ? "true" : "");
        EXPECT_EQ(has(f.trace, "accept a media 1"), c.answered);
    }
}

TEST(CallRepositoryAutoAnswer, RefusesCallsThatDoNotRing) {
    Fixture f;
    ScriptedCall& a = f.repo.make("a", DirectionIncoming);
    a.mState = State::Established;
    f.repo.add("a");
    EXPECT_THROW(f.repo.autoAnswer(a), krel::general_exception);
    EXPECT_EQ(str(a.event()->attribute(krel::string_ref("autoAnswerMarker")).value), "");
}

// ---- answering

TEST(CallRepositoryAnswer, ConcurrentCallLimit) {
    struct Case {
        const char* name;
        const char* limit;
        bool business;
        int established;
        Trace hungUp;
    } cases[] = {
        {"defaults: one call", "0", false, 1, {"hangup e0 Hangup due to max call limit reached"}},
        {"defaults, none established", "0", false, 0, {}},
        {"business without a limit", "0", true, 3, {}},
        {"limit 3, two established", "3", false, 2, {}},
        {"limit 3, three established: the first only", "3", false, 3, {"hangup e0 Hangup due to max call limit reached"}},
        {"negative reads as unset", "-2", false, 1, {"hangup e0 Hangup due to max call limit reached"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.keys().maxNumberOfConcurrentCalls.overrideDefault(krel::string_ref(c.limit));
        f.repo.keys().isBusiness.overrideDefault(krel::string_ref(c.business ? "1" : "0"));
        for (int i = 0; i < c.established; ++i) {
            const std::string name = "e" + std::to_string(i);
            f.repo.make(name, DirectionUnspecified).mState = State::Established;
            f.repo.add(name);
        }
        ScriptedCall& in = f.repo.make("in", DirectionIncoming);
        in.mState = State::IncomingRinging;
        f.repo.add("in");
        f.settle();
        EXPECT_TRUE(f.repo.acceptIncomingCall(in.event(), 0));
        Trace hungUp;
        for (const auto& line : f.trace)
            if (line.rfind("hangup ", 0) == 0)
                hungUp.push_back(line);
        EXPECT_EQ(hungUp, c.hungUp);
        // The answered call's group gets the audio.
        EXPECT_TRUE(has(f.trace, "activate " + f.repo.groupOf("in") + " true"));
    }
}

TEST(CallRepositoryAnswer, MediaByVideoChoice) {
    struct Case {
        const char* name;
        std::int32_t choice;
        bool allowed, receives, sends, offers;
        unsigned bits;  // audio 1, receive video 2, send video 4
    } cases[] = {
        {"as the account says, no video on this network", 0, false, true, true, true, 1},
        {"as the account says", 0, true, true, true, true, 7},
        {"as the account says, receive only", 0, true, true, false, true, 3},
        {"no sending, whatever the account says", 1, true, true, true, true, 3},
        {"both ways though the account says no", 2, false, false, false, true, 7},
        {"both ways, the call offers no video", 2, false, false, false, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.receivesVideo = c.receives;
        f.repo.sendsVideo = c.sends;
        ScriptedCall& in = f.repo.make("in", DirectionIncoming);
        in.mState = State::IncomingRinging;
        in.mVideoAllowed = c.allowed;
        in.mOffersVideo = c.offers;
        f.repo.add("in");
        f.settle();
        EXPECT_TRUE(f.repo.acceptIncomingCall(f.repo.getObjectId(in), c.choice));
        EXPECT_TRUE(has(f.trace, "accept in media " + std::to_string(c.bits))) << ::testing::PrintToString(f.trace);
    }
}

TEST(CallRepositoryAnswer, RefusedOrUnknownCalls) {
    Fixture f;
    f.repo.make("e", DirectionUnspecified).mState = State::Established;
    f.repo.add("e");
    ScriptedCall& in = f.repo.make("in", DirectionIncoming, "");
    in.mState = State::IncomingRinging;
    in.mAccepts = false;
    f.repo.add("in");
    f.repo.make("other", DirectionUnspecified).mState = State::Established;
    in.setJoinWithEvent(f.repo.add("other"));
    f.settle();
    // An unknown identifier hangs nobody up.
    EXPECT_FALSE(f.repo.acceptIncomingCall(Call::ObjectId{}, 0));
    EXPECT_TRUE(f.trace.empty());
    // A refused answer activates nothing; the limit's hang-up came first and stays.
    EXPECT_FALSE(f.repo.acceptIncomingCall(in.event(), Call::DesiredMedia{}));
    EXPECT_EQ(f.trace, (Trace{"hangup e Hangup due to max call limit reached", "accept in media 1 join other"}));
}

// ---- admission

TEST(CallRepositoryAdmission, DecisionAndReplacement) {
    struct Case {
        const char* name;
        Call::RejectReason decision;
        bool replaces;
        bool otherLive;
        Trace trace;
    } cases[] = {
        {"incoming calls off: rejected as the user's", Call::RejectReason(2, krel::string(krel::string_ref("off"))),
         false, false, {"reject in user 'off'", "arrived"}},
        {"blocked", Call::RejectReason(krel::string(krel::string_ref("no")), Call::RejectReason::Type::Blocked()),
         false, false, {"reject in blocked 'no'", "arrived"}},
        {"admitted: it rings", {}, false, false, {"ringing in", "arrived"}},
        {"a replacing call alone gets the audio and its media", {}, true, false,
         {"activate gggg@s1 true", "media in 1 with tone", "arrived"}},
        {"a replacing call beside a live one: media only", {}, true, true, {"media in 1 with tone", "arrived"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.otherLive) {
            f.repo.make("e", DirectionUnspecified).mState = State::Established;
            f.repo.add("e");
        }
        f.repo.decision = c.decision;
        f.settle();
        auto call = std::make_unique<ScriptedCall>("in", f.trace, DirectionUnspecified);
        call->mState = State::IncomingRinging;
        call->mReplaces = c.replaces;
        EXPECT_TRUE(f.repo.admitIncomingCall(std::move(call)));
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, c.trace);
    }
}

TEST(CallRepositoryAdmission, RefusedCallIsNotRungOrAnnounced) {
    Fixture f;
    auto call = std::make_unique<ScriptedCall>("in", f.trace, DirectionIncoming);
    call->mGroupRefuses = true;
    EXPECT_FALSE(f.repo.admitIncomingCall(std::move(call)));
    EXPECT_EQ(f.trace, Trace{"destroyed in"});
}

TEST(CallRepositoryAdmission, ArrivedCallRecord) {
    struct Case {
        const char* pushCallId;
        std::uint32_t eventId;
        bool useDialogId;
        bool dialog;
        const char* callId;
        const char* first;
        const char* second;
    } cases[] = {
        {"id|from|to", 0, true, true, "id", "from", "to"},
        {"whole", 0, true, false, "whole", "", ""},
        {"id|from", 0, true, true, "", "", ""},
        {"id|from", 0, false, false, "", "", ""},
        {"", 77, true, false, "77", "", ""},
        {"||", 0, true, true, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushCallId);
        record_fuzz_seed("pushed_call_id_fuzz", std::string(c.useDialogId ? "\x01" : "\x00", 1),
                         std::string(c.pushCallId));
        Rurezizer::EventHistory::CallEvent::Pointer event(new Rurezizer::EventHistory::CallEvent());
        event->eventId = c.eventId;
        if (*c.pushCallId)
            event->setAttribute(krel::string_ref("pushCallId"), krel::string_ref(c.pushCallId));
        const auto record = CallsRepo::arrivedCallFor(*event, c.useDialogId);
        EXPECT_EQ(record.dialog, c.dialog);
        EXPECT_EQ(str(record.callId), c.callId);
        EXPECT_EQ(str(record.firstTag), c.first);
        EXPECT_EQ(str(record.secondTag), c.second);
    }
}

TEST(CallRepositoryAdmission, PendingCallSettledElsewhereIsNeverAdded) {
    Fixture f;
    EXPECT_FALSE(f.repo.admitPendingIncomingCall(krel::string(krel::string_ref("agent"))));
    for (const char* result : {"2", "4"}) {
        auto call = std::make_unique<ScriptedCall>("p", f.trace, DirectionIncoming);
        call->event()->setAttribute(krel::string_ref("callResult"), krel::string_ref(result));
        call->event()->setAttribute(krel::string_ref("rejectReason"), krel::string_ref("elsewhere"));
        f.repo.agentCalls.push_back(std::move(call));
        EXPECT_FALSE(f.repo.admitPendingIncomingCall(krel::string(krel::string_ref("agent"))));
        EXPECT_EQ(f.trace, (Trace{"reject p user 'elsewhere'", "destroyed p"}));
        EXPECT_EQ(f.repo.getCallCount(false), 0);
        f.trace.clear();
    }
    auto call = std::make_unique<ScriptedCall>("p", f.trace, DirectionIncoming);
    call->event()->setAttribute(krel::string_ref("callResult"), krel::string_ref("1"));
    f.repo.agentCalls.push_back(std::move(call));
    EXPECT_TRUE(f.repo.admitPendingIncomingCall(krel::string(krel::string_ref("agent"))));
    EXPECT_EQ(f.repo.getCallCount(false), 1);
}

} // namespace
