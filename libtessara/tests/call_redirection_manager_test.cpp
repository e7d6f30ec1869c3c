// The call redirection manager over a call repository the test fills with test calls: every request
// the manager makes of a call, the repository or the environment, and every observer notification,
// is written into one trace; the entries of the calls' log categories are recorded.

#include "log_test_support.h"

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_peer_address.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallLogFields.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/Impl/CallRedirectionManagerImpl.h"
#include "shared/EventHistory/Event.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Registrator/Account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Call::Redirection;
using Call::State::Type;
using Rurezizer::EventHistory::CallEvent;
using strings = std::vector<std::string>;
using log_test::str;

// The test's calls are named by one letter; their events carry the name as the remote address.
std::string nameOf(const EventPointer& event) {
    // A null event is written as "-", which is how the expected traces show a missing source or
    // target, for example "target None - -" after a flow has been reset.
    if (!event)
        return "-";
    return str(Rurezizer::EventHistory::getRemoteUser(*event).transportUri.view());
}

// Each call makes a new event object. The fake repository compares events by pointer, so two
// events made with the same name are still two different calls. The default account "acc" has to
// match the key the fixture puts into its accounts map, otherwise the account lookup finds
// nothing.
EventPointer makeEvent(const std::string& name, std::uint32_t direction, const std::string& account = "acc") {
    EventPointer event(new CallEvent());
    Rurezizer::EventHistory::RemoteUser user;
    user.transportUri = krel::string(krel::string_ref(name.c_str()));
    event->remoteUsers.push_back(std::move(user));
    event->direction = direction;
    event->accountId = krel::string(krel::string_ref(account.c_str()));
    return event;
}

// A call whose state is set from outside and whose actions are written to the trace without having
// any effect. Hanging up or forwarding does not change mState, so a test that wants the call to
// end must report that itself through Fixture::state or Fixture::remove.
class TestCall final : public Call::Base {
public:
    // The trace is kept by reference and belongs to the fixture, so it has to outlive the call.
    // The account id is taken from the event, which ties the call to the account the manager looks
    // up.
    TestCall(EventPointer event, Type state, strings& trace)
        : Base(event, nullptr, event->accountId.view(), "key"), mState(state), mTrace(trace) {}

    Type state() const override { return mState; }
    Call::HoldState holdState() const override { return mHold; }
    void hangup(krel::string_ref reason) override { mTrace.push_back("hangup " + nameOf(mEvent) + " " + str(reason)); }
    // Returning true says that the forward was accepted, not that it is finished. The outcome
    // comes later as a state change of the call, such as IncomingForwarded or IncomingMissed.
    bool forwardIncomingToEvent(const EventPointer& target) override {
        mTrace.push_back("forward " + nameOf(mEvent) + " " + nameOf(target));
        return true;
    }

    Type mState;
    // The fixture's setHeld changes the local half, so a hold requested by the manager can be seen
    // when it asks the call again. The other half stays active throughout these tests.
    Call::HoldState mHold{Call::HoldState::active, Call::HoldState::active};
    // Whether the call's dialog can send a transfer.
    bool mCanTransfer = true;
    // The group the call is counted in. Fixture::add fills it, with a group of the call's own
    // unless the test names one.
    std::string mGroup;
    strings& mTrace;
};

// An in-memory repository that owns the test calls and keeps one callback of each kind. It does
// not notify by itself: changing mCalls or a call's state has no effect on the manager until the
// fixture invokes the stored callback, so each test decides when the manager learns of a change.
class FakeCalls final : public Call::Repository {
public:
    explicit FakeCalls(strings& trace) : mTrace(trace) {}

    // The search compares event pointers, not names or addresses. An event from
    // Fixture::destination is in no call and therefore yields nullptr, which is how the tests get
    // a call unknown to the repository.
    TestCall* find(const EventPointer& id) const {
        for (const auto& call : mCalls)
            if (call->event().get() == id.get())
                return call.get();
        return nullptr;
    }

    Call::Base* getCall(const EventPointer& id) override { return find(id); }
    // There are no dead calls in this fake: asking for them gives an empty list, and asking for
    // living ones gives every entry of mCalls whatever its state. The returned pointers are
    // borrowed and end with the call's removal.
    Call::Repository::Calls getAllCalls(bool dead) override {
        Call::Repository::Calls out;
        if (!dead)
            for (const auto& call : mCalls)
                out.push_back(call.get());
        return out;
    }
    std::int32_t getCallCount(bool dead) override { return dead ? 0 : static_cast<std::int32_t>(mCalls.size()); }
    // An unknown call gives an empty optional, which is different from a known call's group id.
    krel::optional<krel::string> getGroupId(const EventPointer& id) override {
        const TestCall* call = find(id);
        if (!call)
            return {};
        return krel::string(krel::string_ref(call->mGroup.c_str()));
    }
    // Counts the calls sharing the group by name. With three calls in "conf" the result is 3; a
    // group no call belongs to gives an empty optional instead of 0.
    krel::optional<std::int32_t> getGroupCallCount(const krel::string& groupId) override {
        std::int32_t n = 0;
        for (const auto& call : mCalls)
            n += call->mGroup == str(groupId.view()) ? 1 : 0;
        if (n == 0)
            return {};
        return n;
    }
    // Both calls must be in the repository, but the established state and mCanTransfer are checked
    // for the sender alone. A target that is still ringing therefore passes, which the attended
    // transfer to a ringing call depends on.
    bool canTransferCall(const EventPointer& from, const EventPointer& to) override {
        const TestCall* sender = find(from);
        return sender && find(to) && sender->mState == Call::State::Established && sender->mCanTransfer;
    }
    // The first argument is the call that sends the transfer, so "join a b" and "join b a" tell
    // the two directions apart. The answer is mJoins; a later success or failure is delivered
    // separately through the result callback.
    bool attendedTransfer(const EventPointer& sender, const EventPointer& other) override {
        mTrace.push_back("join " + nameOf(sender) + " " + nameOf(other));
        return mJoins;
    }
    // The prefix "repository" keeps these apart from the "hold" and "resume" lines of the
    // environment. No expected trace contains it, so a manager that held calls through the
    // repository would fail the exact comparison.
    void hold(const EventPointer& id) override { mTrace.push_back("repository hold " + nameOf(id)); }
    void unhold(const EventPointer& id) override { mTrace.push_back("repository unhold " + nameOf(id)); }

    // The subscription lasts as long as the returned handle, whose release clears the callback
    // through a captured this. The handle must therefore be released while the repository still
    // exists.
    krel::handle2 subscribeToCallStateChanged(CallStateCallback callback) override {
        mStates = std::move(callback);
        return krel::make_handle2([this] { mStates = nullptr; });
    }
    // Registration is by key, not by handle. The key is remembered so that a removal with a
    // different key leaves the callback in place, and a test can tell whether the manager removes
    // with the key it registered with.
    void addChangeCallback(const void* key, ChangeCallback callback) override {
        mChangeKey = key;
        mChanged = std::move(callback);
    }
    void removeChangeCallback(const void* key) override {
        if (key == mChangeKey)
            mChanged = nullptr;
    }
    void addTransferResultCallback(const void* key, TransferResultCallback callback) override {
        mResultKey = key;
        mResults = std::move(callback);
    }
    void removeTransferResultCallback(const void* key) override {
        if (key == mResultKey)
            mResults = nullptr;
    }
    krel::array<Listed> listCalls() override { return {}; }

    // Holding the calls through unique_ptr keeps their addresses stable while the vector grows, so
    // pointers from find and getAllCalls survive later additions.
    std::vector<std::unique_ptr<TestCall>> mCalls;
    // The answer attendedTransfer gives. Setting it to false plays a join that is refused at once,
    // as opposed to one that is accepted and fails later.
    bool mJoins = true;
    CallStateCallback mStates;
    ChangeCallback mChanged;
    TransferResultCallback mResults;
    const void* mChangeKey = nullptr;
    const void* mResultKey = nullptr;
    strings& mTrace;
};

// The entries of the calls' category and of the tracking events: "message field=value ...".
class CallsLog final : public krel::incident::consumer {
public:
    CallsLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              // Scopes are compared by address, so entries pass for exactly these two scope
              // objects, and other log output of the tested code does not reach the recorded
              // lines.
              return in.scope == &Rurezizer::callsLogScope || in.scope == &Rurezizer::callTrackingEventLogScope
                         ? krel::incident::filter_result::deliver
                         : krel::incident::filter_result::none;
          })) {}
    // Turns an entry into one comparable line, with the message first and then the fields in their
    // stored order. An entry without a message starts directly with its first field, as in
    // "event=redirect redirect=BlindTransfer redirectState=Succeeded", because the separating
    // space is left out while the line is empty.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = str(e->message.view());
        for (const auto* field : e->data)
            line += (line.empty() ? "" : " ") + str(field->key.view()) + "=" + str(field->value.view());
        lines.push_back(line);
    }
    strings lines;
};

// Connects the manager with the fake repository, an environment that writes to the trace, and
// observers that write to the same trace. Because all of them share one list, the tests check the
// order between requests and notifications as well as their content. The methods below play the
// outside world: they change the repository and then tell the manager.
class Fixture {
public:
    // FakeCalls stores a reference to trace, which is valid here because trace is declared before
    // calls and so is constructed earlier and destroyed later.
    Fixture() : calls(krel::make_shared<FakeCalls>(trace)) {
        ManagerImpl::Environment environment;
        // Returns a pointer into the map, or nullptr for an unknown id. Map elements keep their
        // address, and tests change the "acc" account after the manager has started, so the
        // settings have to be changed before the flow step that reads them.
        environment.account = [this](krel::string_ref id) -> const Registrator::Account* {
            const auto found = accounts.find(str(id));
            return found == accounts.end() ? nullptr : &found->second;
        };
        // Writes the request down and then applies it to the local hold state, so the manager sees
        // the effect of its own request. A call missing from the repository leaves a trace line
        // and nothing else.
        environment.setHeld = [this](const EventPointer& call, bool held) {
            trace.push_back((held ? "hold " : "resume ") + nameOf(call));
            if (TestCall* object = calls->find(call))
                object->mHold.local = held ? Call::HoldState::held : Call::HoldState::active;
        };
        // Sending is merely recorded. The flow then waits until the test delivers an outcome with
        // result().
        environment.transferToAddress = [this](Call::Base& source, const EventPointer& target) {
            trace.push_back("refer " + nameOf(source.event()) + " " + nameOf(target));
        };
        // A fixed time makes the success line predictable. The value is larger than 2147483647, so
        // cutting it to a signed 32-bit number anywhere on the way would change the traced text.
        environment.now = [] { return std::int64_t{4102444800}; }; // 2100-01-01: past 2038
        accounts.emplace("acc", Registrator::Account(krel::string(krel::string_ref("acc"))));
        // The manager receives a weak pointer, so the fixture's own calls member is what keeps the
        // repository alive.
        manager = std::make_unique<ManagerImpl>(std::move(environment), krel::weak_ptr<Call::Repository>(calls));
        manager->start();
        observe();
        // Entries an earlier test left undelivered are not this test's.
        pump.run_until_idle();
        // Log entries reach the consumer through the message pump, so the pump has to run before
        // the clearing; in the other order, old entries would arrive afterwards and mix with this
        // test's lines.
        log.lines.clear();
    }

    // Ends the manager while the repository, the trace and the accounts still exist, since its
    // subscription handle and the environment's functions refer to them. The observer handles are
    // members and are released after this body has run.
    ~Fixture() { manager.reset(); }

    // Registers one observer of each kind and keeps the handles, without which the registrations
    // would end at once. Every line starts with the kind of notification, followed by the flow
    // type where there is one, and then by the calls' names.
    void observe() {
        handles.push_back(manager->addSourceChangeCallback([this](const Callbacks::SourceChangeData& d) {
            trace.push_back("source " + str(d.flowType.to_string()) + " " + nameOf(d.source));
        }));
        handles.push_back(manager->addTargetChangeCallback([this](const Callbacks::TargetChangeData& d) {
            trace.push_back("target " + str(d.flowType.to_string()) + " " + nameOf(d.source) + " " + nameOf(d.target));
        }));
        handles.push_back(manager->addStateChangeCallback([this](const Callbacks::StateChangeData& d) {
            trace.push_back("state " + str(d.flowType.to_string()) + " " + nameOf(d.source) + " " +
                            str(d.state.to_string()));
        }));
        // The line holds the time, the source's name, the source's transport address, the target's
        // transport address and the target's call id. In "success 4102444800 a a x -" the first a
        // is the source event, the second its address, x the target's address, and "-" says there
        // is no call id.
        handles.push_back(manager->addSuccessfulRedirectCallback([this](const Callbacks::SuccessfulRedirectData& d) {
            trace.push_back("success " + std::to_string(d.time) + " " + nameOf(d.source) + " " +
                            str(d.sourceTransportUri.view()) + " " + str(d.targetTransportUri.view()) + " " +
                            (d.targetCallId ? str(d.targetCallId->view()) : std::string("-")));
        }));
    }

    // A call of the repository, alone in a group of its own unless given one.
    EventPointer add(const std::string& name, Type state, std::uint32_t direction, const std::string& group = "") {
        // Adding is silent: neither the state nor the change callback is invoked. A test that
        // wants the manager to notice the new call follows up with state().
        EventPointer event = makeEvent(name, direction);
        auto call = std::make_unique<TestCall>(event, state, trace);
        // Without a group name, call "a" lands in group "ga" and counts as a group of one. Calls
        // given the same name, such as "conf", form a conference.
        call->mGroup = group.empty() ? "g" + name : group;
        calls->mCalls.push_back(std::move(call));
        events[name] = event;
        return event;
    }
    // A destination, as the call handler makes one for a dialled number.
    EventPointer destination(const std::string& name) {
        // The event is stored under its name but put into no repository call, so it can serve as a
        // dialled target or as a source the repository does not know.
        EventPointer event = makeEvent(name, Rurezizer::EventHistory::DirectionOutgoing);
        events[name] = event;
        return event;
    }
    // An unknown name throws from at() instead of creating an empty event, so a misspelt name in a
    // test shows up immediately.
    EventPointer operator[](const std::string& name) { return events.at(name); }

    // The call's own state is changed before the report, so a manager that asks the call during
    // the callback sees the same state it was told. If the call is no longer in the repository,
    // the report is still delivered.
    void state(const std::string& name, Type state) {
        if (TestCall* call = calls->find(events.at(name)))
            call->mState = state;
        ASSERT_TRUE(calls->mStates);
        calls->mStates(events.at(name), state);
    }
    // Erases the call first and then reports a change. The callback carries no argument, so the
    // manager has to ask the repository which calls are left. The event stays in events and its
    // name remains usable in the test.
    void remove(const std::string& name) {
        auto& list = calls->mCalls;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& call) { return call->event().get() == events.at(name).get(); }),
                   list.end());
        ASSERT_TRUE(calls->mChanged);
        calls->mChanged();
    }
    // Delivers the outcome of a transfer for the named call. The call given here matters: a result
    // is accepted for the call that sent the transfer, which is not necessarily the flow's source.
    void result(const std::string& name, bool ok) {
        ASSERT_TRUE(calls->mResults);
        calls->mResults(events.at(name), ok);
    }
    // Runs the pump first so that entries still queued are included. The lines collected since the
    // fixture was built are returned as a copy.
    strings logLines() {
        pump.run_until_idle();
        return log.lines;
    }

    // The order of these members matters. They are destroyed from the bottom up, so the observer
    // handles go first and the repository goes before the trace it refers to.
    krel::message_pump pump;
    CallsLog log;
    strings trace;
    std::map<std::string, Registrator::Account> accounts;
    krel::shared_ptr<FakeCalls> calls;
    std::map<std::string, EventPointer> events;
    std::unique_ptr<ManagerImpl> manager;
    std::vector<krel::handle2> handles;
};

constexpr std::uint32_t in = Rurezizer::EventHistory::DirectionIncoming;
constexpr std::uint32_t out = Rurezizer::EventHistory::DirectionOutgoing;

// Compares whole lines, so an expected log entry has to match in full, including its fields, and
// not just as a part of a longer line.
bool contains(const strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CallRedirectionManager, StartsInactiveAndNoCallTakesPartInNoFlow) {
    Fixture f;
    const EventPointer a = f.add("a", Call::State::Established, in);
    EXPECT_EQ(f.manager->getState(), RedirectState::Inactive());
    EXPECT_EQ(f.manager->getFlowType(), RedirectType::None());
    EXPECT_FALSE(f.manager->getSource());
    EXPECT_FALSE(f.manager->getTarget());
    EXPECT_FALSE(f.manager->getSourceCallerIds().has_value());
    EXPECT_TRUE(f.manager->canStartRedirect());
    // The null event is asked about as well, because with no flow active both the stored source
    // and target are null, and a bare pointer comparison would call a null event a participant.
    for (const EventPointer& call : {a, EventPointer()}) {
        EXPECT_FALSE(f.manager->isBlindTransferSource(call));
        EXPECT_FALSE(f.manager->isBlindTransferTarget(call));
        EXPECT_FALSE(f.manager->isForwardSource(call));
        EXPECT_FALSE(f.manager->isRedirectParticipant(call));
        EXPECT_FALSE(f.manager->isAttendedTransferSource(call));
        EXPECT_FALSE(f.manager->isAttendedTransferTarget(call));
    }
    // A null source and a cancel without a flow are ignored without a word.
    f.manager->setBlindTransferSource(EventPointer());
    f.manager->cancelRedirect();
    EXPECT_TRUE(f.trace.empty());
    EXPECT_TRUE(f.logLines().empty());
}

TEST(CallRedirectionManager, ParticipantTestsFollowTheFlowTypeAndIdentity) {
    Fixture f;
    const EventPointer a = f.add("a", Call::State::Established, in);
    f.manager->setBlindTransferSource(a);
    EXPECT_TRUE(f.manager->isBlindTransferSource(a));
    EXPECT_TRUE(f.manager->isRedirectParticipant(a));
    EXPECT_FALSE(f.manager->isForwardSource(a));
    EXPECT_FALSE(f.manager->isAttendedTransferSource(a));
    // Another event object describing the same party is another call.
    EXPECT_FALSE(f.manager->isBlindTransferSource(makeEvent("a", in)));
    // Caller IDs exist for attended transfers alone, so a blind transfer gives an empty optional
    // here, while the attended flow started next gives a present value.
    EXPECT_FALSE(f.manager->getSourceCallerIds().has_value());
    // Starts a new flow with the same call while the first one is still waiting. The flow type
    // changes with it, so the blind transfer test for this call turns false although the source is
    // the same event.
    f.manager->setAttendedTransferSource(a);
    EXPECT_TRUE(f.manager->isAttendedTransferSource(a));
    EXPECT_FALSE(f.manager->isBlindTransferSource(a));
    // Attended extras: caller IDs start empty for a call that is not a SIP call.
    ASSERT_TRUE(f.manager->getSourceCallerIds().has_value());
    EXPECT_EQ(str(f.manager->getSourceCallerIds()->view()), "");
}

// One row of the flow table: the steps to run on a fresh fixture and what must be left afterwards.
// The trace is compared completely and in order, so an additional hold or notification fails the
// row, whereas logged lists lines that have to be among the recorded ones.
struct FlowCase {
    const char* name;
    std::function<void(Fixture&)> steps;
    strings trace;
    RedirectState state = RedirectState::Inactive();
    // Lines the log must hold (others may come too).
    strings logged = {};
};

// GoogleTest finds this overload and prints the row's name when it describes a parameter, in place
// of a raw byte dump of the struct.
void PrintTo(const FlowCase& c, std::ostream* out) {
    *out << c.name;
}

// What choosing an established call "a" for a blind transfer leaves behind. The call is put on
// hold first, then source, target and state are reported in that order, with "-" because no target
// is known yet.
const strings blindSourceAssigned = {"hold a", "source BlindTransfer a", "target BlindTransfer a -",
                                     "state BlindTransfer a SourceAssigned"};
// The three notifications of a flow returning to rest. They already carry the flow type None and
// no calls, so an observer cannot learn from them which flow has ended.
const strings inactive = {"source None -", "target None - -", "state None - Inactive"};

// Concatenates the parts in order, so that rows can combine the shared pieces above with lines of
// their own.
strings join(std::initializer_list<strings> parts) {
    strings all;
    for (const strings& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The rows cover refused starts, the progress of the three flow types, cancelling and the
// different endings. The steps are stored as functions and run inside the test, each with its own
// fixture, so rows do not influence each other.
const FlowCase flowCases[] = {
    {.name = "BlindTransferRunsToSuccessAndResetsWhenTheCallsAreGone",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.manager->setBlindTransferSource(f["a"]);
             f.manager->completeBlindTransfer(f.destination("x"));
             // The accepted transfer ends with "success" followed by the Succeeded state. The flow
             // then rests in Succeeded, and it is the removal of "a" on the next line that brings
             // it back to Inactive. The target "x" was at no time a repository call, so its
             // absence does not count.
             f.result("a", true);
             f.remove("a");
         },
     .trace = join({blindSourceAssigned,
                    {"refer a x", "target BlindTransfer a x", "state BlindTransfer a InProgress",
                     "success 4102444800 a a x -", "state BlindTransfer a Succeeded"},
                    inactive}),
     .logged = {"Transfer was successful, call was transferred to \"\"",
                "event=redirect redirect=BlindTransfer redirectState=Succeeded"}},
    {.name = "BlindSourceMustBeEstablishedAndIsNotHeldOtherwise",
     .steps =
         [](Fixture& f) {
             // A ringing call is refused before anything is requested of it, so the trace stays
             // empty: no hold and no notification.
             f.add("a", Call::State::IncomingRinging, in);
             f.manager->setBlindTransferSource(f["a"]);
         },
     .trace = {},
     .logged = {"Redirect source is not in valid state, ignoring redirect source."}},
    {.name = "SourceNotInRepositoryIsRefused",
     .steps = [](Fixture& f) { f.manager->setAttendedTransferSource(f.destination("x")); },
     .trace = {},
     .logged = {"Redirect source is not in repository, ignoring redirect source."}},
    {.name = "ForwardSourceMustStillBeOffered",
     .steps =
         [](Fixture& f) {
             // An established call has already been answered and can no longer be forwarded. The
             // same state is the one a blind transfer requires.
             f.add("a", Call::State::Established, in);
             f.manager->setForwardSource(f["a"]);
         },
     .trace = {},
     .logged = {"Redirect source is not in valid state, ignoring redirect source."}},
    {.name = "ForwardSucceedsWhenItsSourceEndsForwarded",
     .steps =
         [](Fixture& f) {
             f.add("c", Call::State::IncomingRinging, in);
             f.manager->setForwardSource(f["c"]);
             f.manager->completeForward(f.destination("x"));
             // Accepting the forward has moved the flow to InProgress; this state report is what
             // makes it a success. Unlike a transfer, a forward gets no "hold c" line, because its
             // source has not been answered.
             f.state("c", Call::State::IncomingForwarded);
             // A later terminal report of the same call does not undo the success.
             f.state("c", Call::State::Terminated);
             f.remove("c");
         },
     .trace = join({{"source Forward c", "target Forward c -", "state Forward c SourceAssigned", "forward c x",
                     "target Forward c x", "state Forward c InProgress", "success 4102444800 c c x -",
                     "state Forward c Succeeded"},
                    inactive})},
    {.name = "ForwardFailsWhenItsSourceEndsOtherwiseEvenBeforeATarget",
     .steps =
         [](Fixture& f) {
             f.add("c", Call::State::IncomingRinging, in);
             f.manager->setForwardSource(f["c"]);
             // A forward whose source is missed ends as Failed even though no destination was
             // chosen. A waiting blind transfer whose source terminates is cancelled to Inactive
             // instead.
             f.state("c", Call::State::IncomingMissed);
         },
     .trace = {"source Forward c", "target Forward c -", "state Forward c SourceAssigned", "state Forward c Failed"},
     .state = RedirectState::Failed()},
    {.name = "ForwardInProgressFailsWhenItsSourceLeavesTheRepository",
     .steps =
         [](Fixture& f) {
             f.add("c", Call::State::IncomingRinging, in);
             f.manager->setForwardSource(f["c"]);
             f.manager->completeForward(f.destination("x"));
             // The call disappears without having reported a final state. For a forward in
             // progress that counts as failure; an attended transfer in progress treats the same
             // event as success.
             f.remove("c");
         },
     .trace = {"source Forward c", "target Forward c -", "state Forward c SourceAssigned", "forward c x",
               "target Forward c x", "state Forward c InProgress", "state Forward c Failed"},
     .state = RedirectState::Failed(),
     .logged = {"Source call terminated before the redirect was completed, reporting failure."}},
    {.name = "NewSourceWhileInProgressIsRefused",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             // The one-step transfer sends first and reports afterwards: "refer a x" comes before
             // the source, target and state lines. It goes straight to InProgress, without a hold
             // of "a" and without SourceAssigned.
             f.manager->blindTransfer(f["a"], f.destination("x"));
             f.manager->setBlindTransferSource(f["b"]);
         },
     .trace = {"refer a x", "source BlindTransfer a", "target BlindTransfer a x", "state BlindTransfer a InProgress"},
     .state = RedirectState::InProgress(),
     .logged = {"Redirect flow \"BlindTransfer\" is already in progress, ignoring new redirect source."}},
    {.name = "NewSourceReplacesAWaitingFlowAndLeavesTheOldSourceHeld",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.manager->setBlindTransferSource(f["a"]);
             // The new source takes over directly. There are no Inactive notifications in between
             // and no "resume a", so observers see the change through the new source line, and "a"
             // remains on hold.
             f.manager->setAttendedTransferSource(f["b"]);
         },
     .trace = join({blindSourceAssigned,
                    {"hold b", "source AttendedTransfer b", "target AttendedTransfer b -",
                     "state AttendedTransfer b SourceAssigned"}}),
     .state = RedirectState::SourceAssigned()},
    {.name = "CompletingAnotherFlowTypeIsRefused",
     .steps =
         [](Fixture& f) {
             f.add("c", Call::State::IncomingRinging, in);
             f.manager->setForwardSource(f["c"]);
             // The completion names a flow type other than the active one. It is refused without a
             // request to "x", and the forward keeps waiting with its source.
             f.manager->completeBlindTransfer(f.destination("x"));
         },
     .trace = {"source Forward c", "target Forward c -", "state Forward c SourceAssigned"},
     .state = RedirectState::SourceAssigned(),
     .logged = {"Redirect flow \"BlindTransfer\" is not currently active, ignoring redirect completion attempt."}},
    {.name = "CompletingAnAttendedTransferWithoutTargetIsRefused",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.manager->setAttendedTransferSource(f["a"]);
             // Completing takes no argument and uses the target stored earlier, so it needs the
             // state TargetAssigned. With a source alone the flow stays as it is and can still be
             // given a target.
             f.manager->completeAttendedTransfer();
         },
     .trace = {"hold a", "source AttendedTransfer a", "target AttendedTransfer a -",
               "state AttendedTransfer a SourceAssigned"},
     .state = RedirectState::SourceAssigned(),
     .logged = {"Redirect flow \"AttendedTransfer\" is in state \"SourceAssigned\", ignoring attended transfer "
                "completion attempt."}},
    {.name = "AttendedTransferOfACallToItselfIsRefused",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             // The comparison happens before the join, so the repository is not asked and no flow
             // starts.
             f.manager->attendedTransfer(f["a"], f["a"]);
         },
     .trace = {},
     .logged = {"Redirect cannot have identical source and target, ignoring redirect completion attempt."}},
    {.name = "ImmediateBlindTransferReplacesAWaitingAttendedFlow",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.manager->setAttendedTransferSource(f["a"]);
             // The waiting attended flow is replaced by an immediate blind transfer of the same
             // call. The hold from the first flow is neither repeated nor undone.
             f.manager->blindTransfer(f["a"], f.destination("x"));
         },
     .trace = {"hold a", "source AttendedTransfer a", "target AttendedTransfer a -",
               "state AttendedTransfer a SourceAssigned", "refer a x", "source BlindTransfer a",
               "target BlindTransfer a x", "state BlindTransfer a InProgress"},
     .state = RedirectState::InProgress()},
    {.name = "ReferDirectionTargetMakesTheTargetSendAndHangsUpTheSource",
     .steps =
         [](Fixture& f) {
             // The mixed spelling shows that the setting is compared without regard to case. With
             // the direction Target the second call sends, hence "join b a", while the
             // notifications still name "a" as source and "b" as target.
             f.accounts.at("acc").attTransferReferDirection = krel::string(krel::string_ref("tArGeT"));
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.manager->attendedTransfer(f["a"], f["b"]);
             // A result for "a" must not complete the flow, because "b" is the sender. The result
             // for "b" completes it, and the participant that did not send, here "a", is hung up
             // before the success is reported.
             f.result("a", true); // not the REFER sender: ignored
             f.result("b", true);
         },
     .trace = {"join b a", "source AttendedTransfer a", "target AttendedTransfer a b",
               "state AttendedTransfer a InProgress",
               "hangup a Disconnecting the other participant of successful att transfer",
               "success 4102444800 a a b -", "state AttendedTransfer a Succeeded"},
     .state = RedirectState::Succeeded(),
     .logged = {"Attended Transfer REFER Direction=Target",
                "Ignoring transfer result for call that is not the expected REFER sender of the transfer"}},
    {.name = "NoHangupOfTheOtherParticipantWhenItsAccountSaysNot",
     .steps =
         [](Fixture& f) {
             // Both calls belong to "acc", so this setting covers whichever call would be hung up.
             // Here "a" sends and "b" would be the other participant; the expected trace goes from
             // InProgress directly to the success line without a hangup.
             f.accounts.at("acc").autoHangupOnSuccessfulTransfer = false;
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.manager->attendedTransfer(f["a"], f["b"]);
             f.result("a", true);
         },
     .trace = {"join a b", "source AttendedTransfer a", "target AttendedTransfer a b",
               "state AttendedTransfer a InProgress", "success 4102444800 a a b -",
               "state AttendedTransfer a Succeeded"},
     .state = RedirectState::Succeeded()},
    {.name = "RefusedJoinCancelsTheFlow",
     .steps =
         [](Fixture& f) {
             // The refusal comes from the join itself, while the flow is still in TargetAssigned.
             // The flow is cancelled to Inactive without passing through InProgress or Failed, and
             // "a" is not resumed.
             f.calls->mJoins = false;
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.manager->setAttendedTransferSource(f["a"]);
             f.manager->setAttendedTransferTarget(f["b"]);
             f.manager->completeAttendedTransfer();
         },
     .trace = join({{"hold a", "source AttendedTransfer a", "target AttendedTransfer a -",
                     "state AttendedTransfer a SourceAssigned", "target AttendedTransfer a b",
                     "state AttendedTransfer a TargetAssigned", "join a b"},
                    inactive}),
     .logged = {"Attended Transfer failed", "Cancelling redirect flow \"AttendedTransfer\"."}},
    {.name = "UserCancelResumesTheWaitingSource",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.manager->setBlindTransferSource(f["a"]);
             // A cancel requested from outside resumes the held source, and it does so before the
             // Inactive notifications go out.
             f.manager->cancelRedirect();
         },
     .trace = join({blindSourceAssigned, {"resume a"}, inactive})},
    {.name = "InternalCancelLeavesTheSourceAlone",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.manager->setBlindTransferSource(f["a"]);
             // The end of the source cancels a waiting blind transfer from within the manager. In
             // contrast to cancelRedirect, no "resume a" is requested.
             f.state("a", Call::State::Terminated);
         },
     .trace = join({blindSourceAssigned, inactive})},
    {.name = "AFlowInProgressCannotBeCancelled",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.manager->blindTransfer(f["a"], f.destination("x"));
             // Once the transfer has been sent it can no longer be taken back, so the cancel is
             // logged and the flow keeps waiting for its result.
             f.manager->cancelRedirect();
         },
     .trace = {"refer a x", "source BlindTransfer a", "target BlindTransfer a x", "state BlindTransfer a InProgress"},
     .state = RedirectState::InProgress(),
     .logged = {"Can't cancel redirect flow \"BlindTransfer\", it is currently in progress."}},
    {.name = "FailedTransferLeavesTheSourceHeldAndANewFlowCanStart",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.manager->setBlindTransferSource(f["a"]);
             f.manager->completeBlindTransfer(f.destination("x"));
             // The failure is reported as a state of its own and "a" stays on hold. Failed does
             // not block the next flow: "b" is accepted directly, with no Inactive notifications
             // between the two.
             f.result("a", false);
             f.manager->setBlindTransferSource(f["b"]);
         },
     .trace = join({blindSourceAssigned,
                    {"refer a x", "target BlindTransfer a x", "state BlindTransfer a InProgress",
                     "state BlindTransfer a Failed", "hold b", "source BlindTransfer b", "target BlindTransfer b -",
                     "state BlindTransfer b SourceAssigned"}}),
     .state = RedirectState::SourceAssigned(),
     .logged = {"Transfer failed", "event=redirect redirect=BlindTransfer redirectState=Failed"}},
    {.name = "TransferResultOutsideAFlowIsIgnored",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.result("a", true);
         },
     .trace = {},
     .logged = {"Ignoring transfer result, transfer is not in progress."}},
    {.name = "AnEstablishedCallCancelsAWaitingBlindTransfer",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Ringing, out);
             f.manager->setBlindTransferSource(f["a"]);
             // "b" becomes established for the first time while the blind transfer is waiting for
             // a target, and this cancels the flow. It is an internal cancel, so "a" is not
             // resumed.
             f.state("b", Call::State::Established);
         },
     .trace = join({blindSourceAssigned, inactive})},
    {.name = "ASecondEstablishedReportOfACallDoesNothing",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             // This report comes before the flow starts, so the manager already knows "b" as
             // established. The repeated report further down is therefore no new conversation and
             // must leave the waiting flow alone.
             f.state("b", Call::State::Established);
             f.manager->setBlindTransferSource(f["a"]);
             f.state("b", Call::State::Established);
         },
     .trace = blindSourceAssigned,
     .state = RedirectState::SourceAssigned()},
    {.name = "TheNextOutgoingCallRingingBecomesTheAttendedTargetAndItsLegEndingIsSuccess",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.manager->setAttendedTransferSource(f["a"]);
             // Adding "b" does not notify the manager. The Ringing report that follows makes "b"
             // the target without a call to setAttendedTransferTarget, and since the fake checks
             // the state of the sender alone, the join is possible before "b" is answered.
             f.add("b", Call::State::Trying, out);
             f.state("b", Call::State::Ringing);
             f.manager->completeAttendedTransfer();
             // No transfer result is delivered in this row. The source leaving the repository
             // during an attended transfer in progress is taken as success, and nothing is hung
             // up.
             f.remove("a");
         },
     .trace = {"hold a", "source AttendedTransfer a", "target AttendedTransfer a -",
               "state AttendedTransfer a SourceAssigned", "target AttendedTransfer a b",
               "state AttendedTransfer a TargetAssigned", "join a b", "state AttendedTransfer a InProgress",
               "success 4102444800 a a b -", "state AttendedTransfer a Succeeded"},
     .state = RedirectState::Succeeded(),
     .logged = {"Source call terminated before the redirect was completed, reporting success.",
                "event=redirect redirect=AttendedTransfer redirectState=Succeeded"}},
    {.name = "AnAttendedTargetLeavingCancelsTheFlow",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.manager->setAttendedTransferSource(f["a"]);
             f.manager->setAttendedTransferTarget(f["b"]);
             // Losing the assigned target before completion does not return the flow to
             // SourceAssigned. The whole flow is cancelled, and "a" is not resumed.
             f.remove("b");
         },
     .trace = join({{"hold a", "source AttendedTransfer a", "target AttendedTransfer a -",
                     "state AttendedTransfer a SourceAssigned", "target AttendedTransfer a b",
                     "state AttendedTransfer a TargetAssigned"},
                    inactive})},
    {.name = "AnAttendedTargetThatCannotBeJoinedIsRefused",
     .steps =
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.manager->setAttendedTransferSource(f["a"]);
             // Cleared after "a" has become the source, so that the refusal concerns the target.
             // The flow keeps its source and stays in SourceAssigned, ready for another target.
             f.calls->find(f["a"])->mCanTransfer = false;
             f.manager->setAttendedTransferTarget(f["b"]);
         },
     .trace = {"hold a", "source AttendedTransfer a", "target AttendedTransfer a -",
               "state AttendedTransfer a SourceAssigned"},
     .state = RedirectState::SourceAssigned(),
     .logged = {"Redirect target is not in valid state, ignoring redirect target."}},
};

// Carries no state of its own; the fixture with the manager is created inside the test body, new
// for each row.
class RedirectFlows : public ::testing::TestWithParam<FlowCase> {};

TEST_P(RedirectFlows, Run) {
    const FlowCase& c = GetParam();
    Fixture f;
    c.steps(f);
    // The trace is compared before the pump runs in logLines, so it holds what the manager did
    // synchronously during the steps.
    EXPECT_EQ(f.trace, c.trace);
    EXPECT_EQ(f.manager->getState(), c.state) << str(f.manager->getState().to_string());
    const strings lines = f.logLines();
    for (const std::string& line : c.logged)
        EXPECT_TRUE(contains(lines, line)) << line;
    // "Cancelled" belongs to the vocabulary only.
    for (const std::string& line : f.trace)
        EXPECT_EQ(line.find("Cancelled"), std::string::npos) << line;
}

// The row's name becomes part of the test's name. GoogleTest requires such names to be unique and
// made of letters, digits and underscores, so a new row must follow that.
INSTANTIATE_TEST_SUITE_P(Table, RedirectFlows, ::testing::ValuesIn(flowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CallRedirectionManager, StateChangesAreLoggedWithTheFlowAndItsParticipants) {
    Fixture f;
    // The account is set up before the source is assigned, because the SourceAssigned entry
    // already lists the account's transfer settings.
    f.accounts.at("acc").attTransferReferDirection = krel::string(krel::string_ref("Target"));
    f.accounts.at("acc").passAttTransferSourceCallerId = true;
    f.add("a", Call::State::Established, in);
    f.add("b", Call::State::Established, out);
    f.manager->setAttendedTransferSource(f["a"]);
    f.manager->setAttendedTransferTarget(f["b"]);
    strings changes;
    // Keeps the entries that begin with the state change message: rfind with position 0 can match
    // at the start of the line and nowhere else.
    for (const std::string& line : f.logLines())
        if (line.rfind("Redirect state changed", 0) == 0)
            changes.push_back(line);
    // Builds a call's description with the same formatter the log uses, so the test fixes where
    // the description appears but not its wording.
    const auto described = [](const EventPointer& event) {
        krel::string text;
        Call::EventMessageText::format(text, Call::EventMessageText{event.get()}, {});
        return str(text.view());
    };
    // The account settings are part of the SourceAssigned entry and are not repeated for
    // TargetAssigned, which adds the target instead. The caller ID value is set above; the 1 for
    // confirmation and for automatic hangup are the account's defaults.
    EXPECT_EQ(changes, (strings{"Redirect state changed FlowType=AttendedTransfer State=SourceAssigned Source=" +
                                    described(f["a"]) +
                                    " REFER direction=Target Pass caller ID=1 Wait for transfer confirmation=1 "
                                    "Auto hangup on successful transfer=1",
                                "Redirect state changed FlowType=AttendedTransfer State=TargetAssigned Source=" +
                                    described(f["a"]) + " Target=" + described(f["b"])}));
}

TEST(CallRedirectionManager, AReleasedObserverIsNotCalledAndOthersStillAre) {
    Fixture f;
    f.add("a", Call::State::Established, in);
    strings seen;
    krel::handle2 first = f.manager->addStateChangeCallback(
        [&](const Callbacks::StateChangeData& d) { seen.push_back("first " + str(d.state.to_string())); });
    krel::handle2 second = f.manager->addStateChangeCallback(
        [&](const Callbacks::StateChangeData& d) { seen.push_back("second " + str(d.state.to_string())); });
    f.manager->setBlindTransferSource(f["a"]);
    // Releasing the handle ends this one registration. The following cancel is therefore seen by
    // the second observer alone, while the earlier SourceAssigned reached both in the order of
    // registration.
    first.reset();
    f.manager->cancelRedirect();
    EXPECT_EQ(seen, (strings{"first SourceAssigned", "second SourceAssigned", "second Inactive"}));
}

TEST(CallRedirectionManager, AnObserverCallingBackSeesTheNewFlow) {
    Fixture f;
    f.add("a", Call::State::Established, in);
    strings seen;
    // The observer asks the manager from inside the notification. The source notification comes
    // before the state notification, yet the manager must already answer with SourceAssigned and
    // "a", so the new flow has to be stored completely before the first observer is called.
    krel::handle2 h = f.manager->addSourceChangeCallback([&](const Callbacks::SourceChangeData&) {
        seen.push_back(str(f.manager->getState().to_string()) + " " + nameOf(f.manager->getSource()));
    });
    f.manager->setBlindTransferSource(f["a"]);
    EXPECT_EQ(seen, (strings{"SourceAssigned a"}));
}

TEST(CallRedirectionManager, TheContextsEndGivesUpTheKeyedRegistrations) {
    Fixture f;
    EXPECT_TRUE(f.calls->mChanged);
    EXPECT_TRUE(f.calls->mResults);
    // Stopping removes the two registrations made by key. The state subscription is held by a
    // handle and remains until the manager itself is destroyed, which is why the test resets it
    // next; the fixture's destructor then finds an empty pointer, which is harmless.
    f.manager->stop();
    EXPECT_FALSE(f.calls->mChanged);
    EXPECT_FALSE(f.calls->mResults);
    f.manager.reset();
    EXPECT_FALSE(f.calls->mStates); // the state subscription ends with the manager
}

// One row of the capability table. The setup has to create an event named "a", because that is the
// call whose capabilities are asked for.
struct CapabilityCase {
    const char* name;
    std::function<void(Fixture&)> setup;
    bool canForward;
    bool canBlindTransfer;
    AttendedTransferCapability capability;
    strings candidates;
};

TEST(CallRedirectionManager, RedirectCapabilities) {
    // After the setup, each row lists whether "a" can be forwarded, whether it can be transferred
    // blindly, its attended transfer capability and the expected candidates.
    const CapabilityCase cases[] = {
        {"UnknownCall", [](Fixture& f) { f.destination("a"); }, false, false,
         AttendedTransferCapability::NotAvailable(), {}},
        {"RingingIncoming", [](Fixture& f) { f.add("a", Call::State::IncomingRinging, in); }, true, false,
         AttendedTransferCapability::NotAvailable(), {}},
        {"IgnoredIncomingCanStillBeForwarded", [](Fixture& f) { f.add("a", Call::State::IncomingIgnored, in); },
         true, false, AttendedTransferCapability::NotAvailable(), {}},
        {"OutgoingRinging", [](Fixture& f) { f.add("a", Call::State::Ringing, out); }, false, false,
         AttendedTransferCapability::NotAvailable(), {}},
        {"EstablishedAlone", [](Fixture& f) { f.add("a", Call::State::Established, in); }, false, true,
         AttendedTransferCapability::NewCall(), {}},
        {"EstablishedWithOneOther",
         [](Fixture& f) {
             // With exactly one other call that can be joined there is nothing to choose, so the
             // transfer can go to it directly.
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
         },
         false, true, AttendedTransferCapability::Direct(), {"b"}},
        {"TwoOthersToPickFrom",
         [](Fixture& f) {
             // Two possible targets mean that the user has to pick one, so the capability changes
             // from Direct to PickAnotherCall while both calls are listed.
             f.add("a", Call::State::Established, in);
             f.add("b", Call::State::Established, out);
             f.add("c", Call::State::Established, out);
         },
         false, true, AttendedTransferCapability::PickAnotherCall(), {"b", "c"}},
        {"TwoOthersInAConferenceOfThree",
         [](Fixture& f) {
             // All three calls share a group, so its count is 3. This rules out both kinds of
             // transfer although "a" is established, yet the two others are still listed as
             // candidates: the list alone does not say that a transfer is allowed.
             f.add("a", Call::State::Established, in, "conf");
             f.add("b", Call::State::Established, out, "conf");
             f.add("c", Call::State::Established, out, "conf");
         },
         false, false, AttendedTransferCapability::NotAvailable(), {"b", "c"}},
        {"AnOtherCallThatCannotBeJoinedIsNoCandidate",
         [](Fixture& f) {
             f.add("a", Call::State::Established, in);
             // "a" cannot send a transfer, so canTransferCall refuses the pair and "b" is left
             // out. Without candidates the answer is the same as for a call that is alone:
             // NewCall.
             f.calls->find(f["a"])->mCanTransfer = false;
             f.add("b", Call::State::Established, out);
         },
         false, true, AttendedTransferCapability::NewCall(), {}},
    };
    for (const CapabilityCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        const RedirectCapabilities got = f.manager->getRedirectCapabilities(f["a"]);
        EXPECT_EQ(got.canForward, c.canForward);
        EXPECT_EQ(got.canBlindTransfer, c.canBlindTransfer);
        EXPECT_EQ(got.attendedTransferCapability, c.capability) << str(got.attendedTransferCapability.to_string());
        strings names;
        for (const EventPointer& e : got.attendedTransferCandidates)
            names.push_back(nameOf(e));
        // Candidates are expected in the order in which the repository lists its calls.
        EXPECT_EQ(names, c.candidates);
    }
}

TEST(CallRedirectionManager, SuccessNamesTheTargetsCallIdAndTransportAddresses) {
    Fixture f;
    f.add("a", Call::State::Established, in);
    // The spaces around the address are deliberate: the success notification is expected to carry
    // the address without them.
    EventPointer target = f.destination(" sip:x@example.org ");
    target->setAttribute(krel::string_ref("callId"), krel::string_ref("abc@host"));
    f.manager->blindTransfer(f["a"], target);
    f.result("a", true);
    EXPECT_EQ(f.trace.back(), "state BlindTransfer a Succeeded");
    // The success notification comes directly before the final state, hence the last line but one.
    // Its last field is the call id taken from the target event's attribute, where the other tests
    // show "-".
    EXPECT_EQ(f.trace[f.trace.size() - 2], "success 4102444800 a a sip:x@example.org abc@host");
}

TEST(CallRedirection, TransportUriOfAnEvent) {
    struct Row {
        const char* name;
        const char* address;
        const char* rewritten; // null: no such attribute
        const char* full;      // null: no such attribute
        const char* expect;
    };
    // The rows show the order of preference: the rewritten address of the event comes first, then
    // the full address of the remote user, then the plain address with surrounding spaces removed.
    const Row rows[] = {
        {"AddressNormalised", "  tel:+49 30 1234 ", nullptr, nullptr, "tel:+49 30 1234"},
        {"FullTransportUriOfTheRemoteUser", "100", nullptr, "sip:100@pbx.example;transport=tls",
         "sip:100@pbx.example;transport=tls"},
        {"RewrittenWins", "100", "sip:+4930100@trunk", "sip:100@pbx", "sip:+4930100@trunk"},
        {"EmptyRewrittenFallsBackToTheAddressNotTheFullUri", " 100 ", "", "sip:100@pbx", "100"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EventPointer event = makeEvent(row.address, in);
        // A null in the row leaves the attribute out altogether, which is a different case from an
        // attribute that is present without content.
        if (row.rewritten)
            event->setAttribute(krel::string_ref("dialActionRewrittenTransportUri"), krel::string_ref(row.rewritten));
        // This attribute belongs to the remote user, whereas the rewritten address is stored on
        // the event itself. Setting it in the wrong place would leave it without effect.
        if (row.full)
            Rurezizer::EventHistory::putAttribute(event->remoteUsers[0].attributes, krel::string_ref("fullTransportUri"),
                                                  krel::string_ref(row.full));
        EXPECT_EQ(str(redirectTransportUri(*event).view()), row.expect);
    }
    // No remote user: the shared placeholder's address.
    EventPointer bare(new CallEvent());
    // The expected value is computed from the placeholder's address with the same parser, so the
    // test does not depend on what that address is.
    EXPECT_EQ(str(redirectTransportUri(*bare).view()),
              str(krel::generic_peer_address::parse(
                      krel::string(Rurezizer::EventHistory::getRemoteUser(*bare).transportUri.view()))
                      .text.view()));
}

// The word is compared without regard to case but otherwise exactly: "TARGET" gives Target, while
// " Target" with a leading space does not match. Text that is not recognised, such as "other",
// falls back to Source.
TEST(CallRedirection, ReferDirectionText) {
    const std::pair<const char*, const char*> rows[] = {
        {"Source", "Source"}, {"Target", "Target"}, {"target", "Target"}, {"TARGET", "Target"},
        {"", "Source"},       {" Target", "Source"}, {"other", "Source"},
    };
    for (const auto& [text, expect] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(str(parseReferDirection(krel::string_ref(text)).to_string()), expect);
    }
}

} // namespace
