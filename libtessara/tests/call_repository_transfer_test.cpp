// Transfers and remote-control requests in the call repository, on the real message loop with test
// calls: the calls' notices reach the listeners (keyed ones in key order, from a snapshot) and are
// re-armed while the call is kept; offered transfers make and file the new call and move the active
// group to it; attended transfers ask the source call; remote answer, hold and unhold requests act on
// the call.
#include "call_repository_trace_test_support.h"

#include <gtest/gtest.h>

#include "shared/Call/CallLogFields.h"
#include "shared/Call/SipCall.h"

namespace {

using namespace call_repository_test;
namespace State = Call::State;
using EventPointer = Call::Repository::EventPointer;

std::string fieldText(const EventPointer& id) {
    krel::string t;
    krel::format(t, "%{}", Call::EventFieldText{id.get()});
    return str(t);
}

// ---- the transfer-offered slot

TEST(CallRepositoryTransfers, AnOfferReachesTheSlotEvenForAGoneCallAndIsReArmed) {
    Fixture f;
    TestCall& a = f.repo.add("a", "g1@s1");
    f.settle();
    std::vector<const void*> offered;
    f.repo.setTransferOfferedCallback([&](const EventPointer& e) { offered.push_back(e.get()); });
    CallsLog log(f.pump);

    a.setTransferOfferedMessage(&f.repo, &Call::RepositoryNotifications::fireCallTransferOffered);
    a.fireTransferOffered();
    f.pump.run_until_idle();
    EXPECT_EQ(offered, (std::vector<const void*>{a.event().get()}));
    EXPECT_TRUE(a.hasTransferOfferedMessage()) << "re-armed";
    a.fireTransferOffered();
    f.pump.run_until_idle();
    EXPECT_EQ(offered.size(), 2u) << "the next offer is heard too";

    const EventPointer gone = a.event();
    f.repo.kill("a");
    f.repo.bury("a");
    log.all();
    log.lines.clear();
    f.repo.fireCallTransferOffered(gone);
    EXPECT_EQ(offered.size(), 3u) << "told before the call is looked up";
    EXPECT_EQ(log.all(),
              (std::vector<std::string>{"Info fireCallTransferOffered called for non-existing call Call ID=" +
                                        fieldText(gone)}));

    f.repo.clearTransferOfferedCallback();
    f.repo.fireCallTransferOffered(gone);
    EXPECT_EQ(offered.size(), 3u);
}

// ---- keyed listeners: transfer results and remote hold/unhold

TEST(CallRepositoryTransfers, ResultsGoToTheKeyedListenersInKeyOrderFromASnapshot) {
    Fixture f;
    TestCall& a = f.repo.add("a", "g1@s1");
    f.settle();
    const char keys[3] = {};
    std::vector<std::string> heard;
    // Registered out of key order; the first in key order removes the last one during the walk.
    f.repo.addTransferResultCallback(&keys[2], [&](const EventPointer&, bool ok) {
        heard.push_back(std::string("k2 ") + (ok ? "ok" : "failed"));
    });
    f.repo.addTransferResultCallback(&keys[1], [&](const EventPointer&, bool) { heard.push_back("replaced"); });
    const void* ofA = a.event().get();
    f.repo.addTransferResultCallback(&keys[1], [&](const EventPointer& e, bool) {
        heard.push_back(e.get() == ofA ? "k1 a" : "k1 ?");
    });
    f.repo.addTransferResultCallback(&keys[0], [&](const EventPointer&, bool) {
        heard.push_back("k0");
        f.repo.removeTransferResultCallback(&keys[2]);
    });
    CallsLog log(f.pump);

    // The call's own outcome, through the callback the repository installs.
    a.setTransferResultCallback({});
    f.repo.fireCallTransferResult(a.event(), true);
    EXPECT_EQ(heard, (std::vector<std::string>{"k0", "k1 a", "k2 ok"})) << "the walk covers the map as it began";
    heard.clear();
    a.fireTransferResult(false); // re-armed: the call's next outcome comes back the same way
    f.pump.run_until_idle();
    EXPECT_EQ(heard, (std::vector<std::string>{"k0", "k1 a"}));

    krel::string message;
    krel::format(message, "Debug Transfer of call %{}", Call::EventMessageText{a.event().get()});
    EXPECT_EQ(log.starting("Debug Transfer of call"),
              (std::vector<std::string>{str(message) + " result=succeeded", str(message) + " result=failed"}));

    // A gone call's outcome is still logged and delivered; only the re-arming is skipped.
    const EventPointer gone = a.event();
    f.repo.kill("a");
    f.repo.bury("a");
    heard.clear();
    f.repo.removeTransferResultCallback(&keys[2]); // absent: nothing changes
    f.repo.fireCallTransferResult(gone, false);
    EXPECT_EQ(heard, (std::vector<std::string>{"k0", "k1 a"}));
    EXPECT_EQ(log.starting("Debug Transfer of call").size(), 3u);
}

TEST(CallRepositoryRemoteControl, HoldAndUnholdRequestsActTellAndReArm) {
    struct Case {
        const char* name;
        bool hold;
    } cases[] = {{"hold", true}, {"unhold", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TestCall& a = f.repo.add("a", "g1@s1");
        f.repo.add("b", "g1@s1");
        if (!c.hold)
            a.mHold.local = Call::HoldState::held;
        f.settle();
        const char keys[3] = {};
        std::vector<std::string> heard;
        const auto add = [&](const void* key, Call::Repository::EventCallback callback) {
            if (c.hold)
                f.repo.addRemoteControlHoldCallback(key, std::move(callback));
            else
                f.repo.addRemoteControlUnholdCallback(key, std::move(callback));
        };
        add(&keys[2], [&](const EventPointer&) { heard.push_back("k2"); });
        add(&keys[0], [&](const EventPointer&) { heard.push_back("k0 " + std::string(f.trace.empty() ? "first" : "after")); });
        add(&keys[1], Call::Repository::EventCallback()); // an empty entry is skipped
        // The other kind's listeners hear nothing of this request.
        if (c.hold)
            f.repo.addRemoteControlUnholdCallback(&keys[0], [&](const EventPointer&) { heard.push_back("other"); });
        else
            f.repo.addRemoteControlHoldCallback(&keys[0], [&](const EventPointer&) { heard.push_back("other"); });
        CallsLog log(f.pump);

        if (c.hold) {
            a.setRemoteHoldRequestMessage(&f.repo, &Call::RepositoryNotifications::fireRemoteControlHoldChangeRequest);
            a.fireRemoteControlHoldChangeRequest();
        } else {
            a.setRemoteUnholdRequestMessage(&f.repo,
                                            &Call::RepositoryNotifications::fireRemoteControlUnholdChangeRequest);
            a.fireRemoteControlUnholdChangeRequest();
        }
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, (Trace{c.hold ? "hold a" : "unhold a"}));
        EXPECT_EQ(heard, (std::vector<std::string>{"k0 after", "k2"})) << "the call acts before the listeners";
        EXPECT_TRUE(c.hold ? a.hasRemoteHoldRequestMessage() : a.hasRemoteUnholdRequestMessage()) << "re-armed";

        // Removed by key: that listener is gone, the others stay.
        if (c.hold)
            f.repo.removeRemoteControlHoldCallback(&keys[2]);
        else
            f.repo.removeRemoteControlUnholdCallback(&keys[2]);
        // A call the repository no longer holds: hold/unhold report it, the listeners still hear.
        const EventPointer gone = f.repo.id("b");
        f.repo.kill("b");
        f.repo.bury("b");
        heard.clear();
        f.trace.clear();
        log.all();
        log.lines.clear();
        if (c.hold)
            f.repo.fireRemoteControlHoldChangeRequest(gone);
        else
            f.repo.fireRemoteControlUnholdChangeRequest(gone);
        EXPECT_EQ(heard, (std::vector<std::string>{"k0 first"}));
        const std::string kind = c.hold ? "Hold" : "Unhold";
        const auto lines = log.all();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("Debug " + kind + " call callId=" + fieldText(gone), 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("error=call not found"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "Info fireRemoteControl" + kind + "ChangeRequest called for non-existing call Call ID=" +
                                fieldText(gone));
    }
}

// ---- attended transfers

TEST(CallRepositoryTransfers, AttendedTransferAsksTheSourceAndTheTestNeedsASipSource) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g2@s1");
    f.settle();
    CallsLog log(f.pump);

    struct Case {
        const char* name;
        const char* source;
        const char* target;
        bool answers;
        bool result;
        Trace trace;
        std::vector<std::string> log;
    } cases[] = {
        {"both there, the call agrees", "a", "b", true, true, {"transfer a to b"},
         {"Info Attended Transfer Source Call=a; Target Call=b"}},
        {"both there, the call refuses", "a", "b", false, false, {"transfer a to b"},
         {"Info Attended Transfer Source Call=a; Target Call=b"}},
        {"no target", "a", nullptr, true, false, {}, {}},
        {"no source", nullptr, "b", true, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.trace.clear();
        log.all();
        log.lines.clear();
        f.repo.calls.at("a")->mTransfers = c.answers;
        const auto id = [&](const char* name) { return name ? f.repo.oid(name) : Call::ObjectId{}; };
        EXPECT_EQ(f.repo.attendedTransfer(id(c.source), id(c.target)), c.result);
        EXPECT_EQ(f.trace, c.trace);
        EXPECT_EQ(log.all(), c.log);
        // The test never asks a call that is not of the SIP family, however willing; nothing logs.
        EXPECT_FALSE(f.repo.canTransferCall(id(c.source), id(c.target)));
        EXPECT_FALSE(f.repo.canTransferCall(c.source ? f.repo.id(c.source) : EventPointer(),
                                            c.target ? f.repo.id(c.target) : EventPointer()));
        EXPECT_EQ(log.all(), c.log);
    }
}

} // namespace

namespace {

// ---- remote answer requests

TEST(CallRepositoryRemoteControl, AnswerRequestsAnswerRingingCallsAndStayArmedForTheOthers) {
    struct Case {
        const char* name;
        State::Type state;
        bool answered;
    } cases[] = {
        {"ringing", State::IncomingRinging, true},
        {"trying", State::IncomingTrying, true},
        {"ignored", State::IncomingIgnored, true},
        {"established", State::Established, false},
        {"outgoing ringing", State::Ringing, false},
        {"terminated", State::Terminated, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TestCall& a = f.repo.add("a", "g1@s1");
        a.mState = c.state;
        f.settle();
        const char keys[2] = {};
        std::vector<std::string> heard;
        f.repo.addRemoteControlAnswerCallback(&keys[1], [&](const EventPointer&) { heard.push_back("k1"); });
        f.repo.addRemoteControlAnswerCallback(&keys[0], [&](const EventPointer&) { heard.push_back("k0"); });
        CallsLog log(f.pump);

        a.setRemoteAnswerRequestMessage(&f.repo, &Call::RepositoryNotifications::fireRemoteControlAnswerRequest);
        for (int request = 0; request < 2; ++request) {
            SCOPED_TRACE(request);
            f.trace.clear();
            heard.clear();
            log.all();
            log.lines.clear();
            a.fireRemoteControlAnswerRequest();
            f.pump.run_until_idle(); // a refusal that escaped to the loop would end the test here
            EXPECT_TRUE(a.hasRemoteAnswerRequestMessage()) << "re-armed, so the next request is heard";
            if (c.answered) {
                EXPECT_EQ(f.trace, (Trace{"answer a video 0"}));
                EXPECT_EQ(heard, (std::vector<std::string>{"k0", "k1"}));
                EXPECT_EQ(log.starting("Info"), (std::vector<std::string>{"Info acceptIncomingCall from autoAnswer\n"}));
                EXPECT_EQ(str(a.event()->attribute(krel::string_ref("autoAnswerMarker")).value), "true");
            } else {
                EXPECT_TRUE(f.trace.empty()) << "nothing answered";
                EXPECT_TRUE(heard.empty()) << "the listeners hear of answers only";
                EXPECT_EQ(log.starting("Warning"),
                          (std::vector<std::string>{"Warning Remote answer request for a call that cannot be answered "
                                                    "Call ID=" +
                                                    fieldText(a.event()) + "; State=" +
                                                    str(State::toString(c.state))}));
                EXPECT_TRUE(a.event()->attribute(krel::string_ref("autoAnswerMarker")).value.empty());
            }
        }
    }
}

TEST(CallRepositoryRemoteControl, AnAnswerRequestForAGoneCallIsLoggedOnly) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    const EventPointer gone = f.repo.id("a");
    f.repo.kill("a");
    f.repo.bury("a");
    f.settle();
    int heard = 0;
    const int key = 0;
    f.repo.addRemoteControlAnswerCallback(&key, [&](const EventPointer&) { ++heard; });
    CallsLog log(f.pump);
    f.repo.fireRemoteControlAnswerRequest(gone);
    EXPECT_EQ(heard, 0);
    EXPECT_TRUE(f.trace.empty());
    EXPECT_EQ(log.all(), (std::vector<std::string>{"Info fireRemoteControlAnswerRequest called for non-existing call "
                                                   "Call ID=" +
                                                   fieldText(gone)}));
    f.repo.removeRemoteControlAnswerCallback(&key);
}

// ---- accepting an offered transfer

TEST(CallRepositoryTransfers, AnAcceptedTransferFilesTheNewCallAndMovesTheActiveGroupToIt) {
    struct Case {
        const char* name;
        const char* offeringGroup; // "" : the offering call has no group
        const char* activeGroup;   // null: none
        bool activates;
    } cases[] = {
        {"offering call in the active group", "g1@s1", "g1@s1", true},
        {"offering call in another group", "g1@s1", "g2@s1", false},
        {"no group on either side counts as the same", "", nullptr, true},
        {"no active group, offering call in one", "g1@s1", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TestCall& a = f.repo.add("a", "g1@s1");
        f.repo.add("x", "g2@s1");
        if (!*c.offeringGroup)
            f.repo.ungroup("a");
        f.repo.setActive(c.activeGroup);
        const void* made = nullptr;
        a.sibling = [&](const Call::DesiredMedia&) {
            auto call = std::make_unique<TestCall>("target", f.trace);
            made = call->event().get();
            return std::unique_ptr<Call::Base>(std::move(call));
        };
        f.repo.prefixes = {"NEWG"};
        f.settle();
        f.follow();
        const Call::DesiredMedia media{true, true, false, false, true};
        const EventPointer added = f.repo.acceptOfferedTransfer(a.event(), media);
        f.pump.run_until_idle();

        ASSERT_TRUE(added);
        EXPECT_EQ(added.get(), made);
        Trace expected{"sibling of a mode 1", "CallAdded ?", "GroupCreated NEWG@s1", "GroupGotNewCall NEWG@s1 ?"};
        if (c.activates)
            expected.push_back("activate NEWG@s1 true");
        expected.push_back("changed");
        EXPECT_EQ(f.trace, expected);
        ASSERT_EQ(f.repo.transfersAccepted.size(), 1u);
        EXPECT_EQ(f.repo.transfersAccepted[0].first, made);
        EXPECT_EQ(f.repo.transfersAccepted[0].second, media);
        EXPECT_TRUE(f.repo.getCall(added)) << "a repository call from now on";
        EXPECT_TRUE(f.repo.getCall(added)->hasStateChangeMessage()) << "its own notices armed by addCall";
    }
}

TEST(CallRepositoryTransfers, NoNewCallWhenTheOfferCannotBeAccepted) {
    struct Case {
        const char* name;
        std::function<EventPointer(Fixture&)> prepare;
        Trace trace;
        std::vector<std::string> info;
    } cases[] = {
        {"unknown call", [](Fixture&) { return EventPointer(new Rurezizer::EventHistory::CallEvent()); }, {},
         {"Accepting offered transfer for non-existing call"}},
        {"terminated call",
         [](Fixture& f) {
             f.repo.calls.at("a")->mState = State::Terminated;
             return f.repo.id("a");
         },
         {},
         {"Accepting offered transfer for terminal call"}},
        {"the call makes no new call", [](Fixture& f) { return f.repo.id("a"); }, {"sibling of a mode 1"}, {}},
        {"the repository refuses the new call",
         [](Fixture& f) {
             f.repo.group("g2@s1").mRefuses = true;
             f.repo.calls.at("a")->sibling = [&f](const Call::DesiredMedia&) {
                 auto call = std::make_unique<TestCall>("target", f.trace);
                 call->event()->setAttribute(krel::string_ref("callGroupId"), krel::string_ref("g2@s1"));
                 return std::unique_ptr<Call::Base>(std::move(call));
             };
             return f.repo.id("a");
         },
         {"sibling of a mode 1"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.repo.add("a", "g1@s1");
        f.repo.add("x", "g2@s1");
        f.repo.setActive("g1@s1");
        const EventPointer offering = c.prepare(f);
        f.settle();
        f.follow();
        CallsLog log(f.pump);
        EXPECT_FALSE(f.repo.acceptOfferedTransfer(offering, Call::DesiredMedia{}));
        f.pump.run_until_idle();
        EXPECT_EQ(f.trace, c.trace) << "no records, no activation";
        EXPECT_TRUE(f.repo.transfersAccepted.empty()) << "the call handler is not told";
        EXPECT_EQ(f.repo.getCallCount(false), 2);
        std::vector<std::string> info;
        for (const auto& line : log.starting("Info "))
            info.push_back(line.substr(5, line.find(" Call ID=") - 5));
        EXPECT_EQ(info, c.info);
    }
}

} // namespace

namespace {

// A SIP call without signalling whose transfer test the test answers.
class TransferableSip final : public Call::Sip {
public:
    explicit TransferableSip(bool allows)
        : Sip(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, State::Established, false, "agent",
              "account"),
          mAllows(allows) {}
    bool canTransferTo(const Call::Base& other) const override {
        asked.push_back(&other);
        return mAllows;
    }
    const bool mAllows;
    mutable std::vector<const Call::Base*> asked;
};

TEST(CallRepositoryTransfers, ASipSourceAnswersTheTransferTestItself) {
    for (bool allows : {true, false}) {
        SCOPED_TRACE(allows);
        Fixture f;
        TestCall& target = f.repo.add("b", "g2@s1");
        auto sip = krel::make_shared<TransferableSip>(allows);
        TransferableSip& source = *sip;
        f.repo.place(sip, "");
        EXPECT_EQ(f.repo.canTransferCall(source.event(), target.event()), allows);
        EXPECT_EQ(f.repo.canTransferCall(f.repo.getObjectId(source), f.repo.oid("b")), allows);
        EXPECT_EQ(source.asked, (std::vector<const Call::Base*>{&target, &target}));
        EXPECT_FALSE(f.repo.canTransferCall(target.event(), source.event())) << "a target that is SIP is not enough";
        EXPECT_FALSE(f.repo.canTransferCall(source.event(), EventPointer()));
        EXPECT_EQ(source.asked.size(), 2u) << "a missing target is refused before the call is asked";
    }
}

} // namespace

namespace {

// A listener that throws is logged; the listeners after it still hear and the call stays armed, for
// every kind of notice the listeners are told of.
TEST(CallRepositoryRemoteControl, AThrowingListenerStopsNeitherTheOthersNorTheReArming) {
    struct Case {
        const char* name;
        std::function<void(Repo&, const void*, Call::Repository::EventCallback)> add;
        std::function<void(TestCall&, Repo&)> fire;
        std::function<bool(const TestCall&)> armed;
    } cases[] = {
        {"hold", [](Repo& r, const void* k, auto cb) { r.addRemoteControlHoldCallback(k, std::move(cb)); },
         [](TestCall& a, Repo& r) {
             a.setRemoteHoldRequestMessage(&r, &Call::RepositoryNotifications::fireRemoteControlHoldChangeRequest);
             a.fireRemoteControlHoldChangeRequest();
         },
         [](const TestCall& a) { return a.hasRemoteHoldRequestMessage(); }},
        {"unhold", [](Repo& r, const void* k, auto cb) { r.addRemoteControlUnholdCallback(k, std::move(cb)); },
         [](TestCall& a, Repo& r) {
             a.setRemoteUnholdRequestMessage(&r, &Call::RepositoryNotifications::fireRemoteControlUnholdChangeRequest);
             a.fireRemoteControlUnholdChangeRequest();
         },
         [](const TestCall& a) { return a.hasRemoteUnholdRequestMessage(); }},
        {"answer", [](Repo& r, const void* k, auto cb) { r.addRemoteControlAnswerCallback(k, std::move(cb)); },
         [](TestCall& a, Repo& r) {
             a.mState = State::IncomingRinging;
             a.setRemoteAnswerRequestMessage(&r, &Call::RepositoryNotifications::fireRemoteControlAnswerRequest);
             a.fireRemoteControlAnswerRequest();
         },
         [](const TestCall& a) { return a.hasRemoteAnswerRequestMessage(); }},
        {"transfer offered (the single slot)",
         [](Repo& r, const void*, auto cb) { r.setTransferOfferedCallback(std::move(cb)); },
         [](TestCall& a, Repo& r) {
             a.setTransferOfferedMessage(&r, &Call::RepositoryNotifications::fireCallTransferOffered);
             a.fireTransferOffered();
         },
         [](const TestCall& a) { return a.hasTransferOfferedMessage(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TestCall& a = f.repo.add("a", "g1@s1");
        f.settle();
        const char keys[2] = {};
        const bool single = std::string(c.name) == "transfer offered (the single slot)";
        int later = 0;
        if (!single)
            c.add(f.repo, &keys[1], [&](const EventPointer&) { ++later; });
        c.add(f.repo, &keys[0], [](const EventPointer&) { throw krel::general_exception("listener broke"); });
        CallsLog log(f.pump);
        c.fire(a, f.repo);
        f.pump.run_until_idle();
        EXPECT_TRUE(c.armed(a));
        EXPECT_EQ(later, single ? 0 : 1) << "the listener after the throwing one in key order";
        EXPECT_EQ(log.starting("Error"), (std::vector<std::string>{"Error Listener failed exception=listener broke"}));
    }
}

} // namespace
