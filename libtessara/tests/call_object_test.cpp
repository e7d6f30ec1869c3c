// The call object on the real main loop: state names and the terminal rule, the state belt and the
// repository notices (one per loop turn, read when they run, re-armed by the repository), deferred
// state changes on the fake clock, reject responses, hold music, the history save rule and recording.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "event_history_test_support.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "message_loop_test_support.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallHoldMusic.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"
#include "shared/Recorder/Impl/RecorderStorageServiceImpl.h"
#include "shared/Registrator/Account.h"
#include "shared_keys_test_support.h"
#include "storage_test_support.h"

namespace {

using Call::State::Type;
using Rurezizer::EventHistory::CallEvent;
namespace State = Call::State;
namespace Recorder = Rurezizer::Recorder;

// Copies by pointer and length, so the text needs no terminating zero and the result outlives the
// view it came from.
std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string str(const krel::string& t) { return str(t.view()); }
krel::string kstr(const std::string& s) { return krel::string(krel::string_ref(s)); }

// The handlers a repository gives its calls; each writes "kind" (and the outcome) to the shared log.
class Repository final : public Call::RepositoryNotifications {
public:
    // The log is kept by reference and must outlive the repository. Several repositories can write
    // to one log, with `name` telling their lines apart.
    explicit Repository(std::vector<std::string>& log, std::string name = "repo") : log(log), name(std::move(name)) {}

    void fireCallStateChanged(const EventPointer& e) override {
        note("state", e);
        // Posting a state notice uses up the call's message, so it has to be set again from here
        // before another change can be reported. Only the state notice is re-armed; the other
        // kinds stay spent after one delivery.
        if (rearm)
            rearm->setStateChangeMessage(this, &RepositoryNotifications::fireCallStateChanged);
    }
    void fireCallMediaStateChanged(const EventPointer& e) override { note("media", e); }
    void fireCallTransferOffered(const EventPointer& e) override { note("transferOffered", e); }
    void fireSomeStatusChanged(const EventPointer& e) override { note("someStatus", e); }
    void fireRemoteControlHoldChangeRequest(const EventPointer& e) override { note("hold", e); }
    void fireRemoteControlUnholdChangeRequest(const EventPointer& e) override { note("unhold", e); }
    void fireRemoteControlAnswerRequest(const EventPointer& e) override { note("answer", e); }
    void fireCallTransferResult(const EventPointer& e, bool succeeded) override {
        note(succeeded ? "transfer succeeded" : "transfer failed", e);
    }

    void note(const char* kind, const EventPointer& e) {
        log.push_back(name + ":" + kind);
        // Kept as a bare address for comparing with the call's own event. It owns nothing and is
        // not to be read through once the call is gone.
        events.push_back(e.get());
    }

    std::vector<std::string>& log;
    std::string name;
    std::vector<const CallEvent*> events;
    Call::Base* rearm = nullptr;
};

// An output at 8 kHz that keeps what its recording thread reads; the test waits for the frames it
// expects (the thread passes at least every 250 ms).
class MemoryFrames {
public:
    void add(const std::int16_t* samples, std::size_t count) {
        {
            std::lock_guard<std::mutex> guard(lock);
            frames.insert(frames.end(), samples, samples + count);
        }
        // Notified after the guard's block has ended, so that a woken waiter does not run straight
        // into a lock still held here.
        grown.notify_all();
    }
    // The frames once there are at least `count` of them (all there are after 10 s).
    std::vector<std::int16_t> waitFor(std::size_t count) {
        // The condition is checked under the lock, so frames that arrived before the wait began
        // count too. The result is a copy that may be longer than `count`, or shorter after the
        // timeout, which is why the tests check its size before indexing.
        std::unique_lock<std::mutex> guard(lock);
        grown.wait_for(guard, std::chrono::seconds(10), [&] { return frames.size() >= count; });
        return frames;
    }

private:
    std::mutex lock;
    std::condition_variable grown;
    std::vector<std::int16_t> frames;
};

class MemoryOutput final : public Recorder::Output {
public:
    explicit MemoryOutput(MemoryFrames& frames) : frames(frames) {}
    // The recording thread calls process(), which belongs to this class and uses `frames`. It has
    // to be stopped here: by the time the base destructor runs, this part of the object is already
    // gone.
    ~MemoryOutput() override { stopBeforeDestruction(); }
    // The same rate and sample width as the blocks that the tests feed, so the expected values can
    // be compared sample by sample.
    Recorder::OutputFormat format() const override { return {8000, 16}; }
    std::uint32_t process() override {
        // Room for 400 samples, or 800 bytes, per read. read() counts in bytes, so its result is
        // halved for add(): 320 bytes are 160 samples. The loop drains what is waiting until
        // read() returns zero or less, and the total returned is in bytes.
        std::int16_t block[400];
        std::uint32_t total = 0;
        for (std::int32_t got; (got = deserializer()->read(krel::array_ref<unsigned char>(
                                    reinterpret_cast<unsigned char*>(block), sizeof block))) > 0;) {
            frames.add(block, static_cast<std::size_t>(got / 2));
            total += static_cast<std::uint32_t>(got);
        }
        return total;
    }
    // Owned by the storage that opened the output, so it must still exist when the destructor
    // above stops the thread.
    MemoryFrames& frames;
};

class FakeRecordingStorage final : public Recorder::RecorderStorageServiceImpl {
public:
    using RecorderStorageServiceImpl::RecorderStorageServiceImpl;
    // A fixed type and, below, a fixed name make the recorded path predictable:
    // "%recording(internal)%/call-7" followed by the extension.
    Recorder::RecordingStorageType defaultStorageType() override { return Recorder::RecordingStorageType::internal(); }
    krel::string makeRecordingName(const CallEvent&) override { return kstr("call-7"); }
    // Not an override: TestCall::openRecordingOutput calls it in place of opening a file. The
    // extension is noted before the refusal, so `opened` lists attempts, including those that got
    // no output.
    std::unique_ptr<Recorder::Output> openOutput(const Recorder::RecordingReference& record) {
        opened.push_back(str(record.extension));
        if (refuseOutput)
            return nullptr;
        return std::make_unique<MemoryOutput>(frames);
    }
    bool refuseOutput = false;
    std::vector<std::string> opened;
    MemoryFrames frames;
};

// The call's own log lines as "message|field=value|...".
class CallLog final : public krel::incident::consumer {
public:
    // The filter compares the address of the scope, so lines logged under other scopes never reach
    // consume() and the tests can compare the whole list.
    CallLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::callsLogScope ? krel::incident::filter_result::deliver
                                                           : krel::incident::filter_result::none;
          })) {}
    // Fields are appended in the order the entry holds them, so an expected line fixes their order
    // as well as their values.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = str(e->message.view());
        for (const auto* field : e->data)
            line += "|" + str(field->key.view()) + "=" + str(field->value.view());
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// A call whose state the test sets; it counts its state changes and holds, and reaches the test's
// stand-ins for the SDK's services.
class TestCall final : public Call::Base {
public:
    explicit TestCall(std::string accountId = "account-1")
        : Base(CallEvent::Pointer(new CallEvent()), nullptr, krel::string_ref(accountId), krel::string_ref("agent-1")) {
        // The id is set on the event as well as passed to the base, so a lookup gets the same
        // account whichever of the two it reads.
        mEvent->accountId = kstr(accountId);
    }

    Type state() const override { return current; }
    // Counts first and then lets the base do its work, so belts and notices behave as usual.
    // `fired` counts firings, not deliveries, which can be fewer when several fall in one turn.
    void fireStateChanged(krel::location where = krel::location::current()) override {
        ++fired;
        Base::fireStateChanged(where);
    }
    // Does not forward to the base. Only the number of holds and whether the latest one came with
    // an audio source are kept.
    void hold(Call::AudioSource source) override {
        ++holds;
        heldWithSource = source != nullptr;
    }
    krel::shared_ptr<PreferencesService> preferences() override { return prefs; }
    // Notes each id asked for and then returns the one account the test has set, whatever the id.
    // Null stands for an unknown account; the call does not own it.
    const Registrator::Account* registratorAccount(krel::string_ref id) override {
        lookedUp.push_back(str(id));
        return account;
    }
    krel::shared_ptr<Recorder::RecorderStorageService> recorderStorage() override { return storage; }
    // With `realOutput` the base opens a file through the storage. Otherwise the samples go to
    // memory and `multichannel` is unused here, since the memory output only collects samples in
    // the order it reads them.
    std::unique_ptr<Recorder::Output> openRecordingOutput(Recorder::RecorderStorageService& files,
                                                          const Recorder::RecordingReference& reference,
                                                          bool multichannel) override {
        if (realOutput)
            return Base::openRecordingOutput(files, reference, multichannel);
        return storage->openOutput(reference);
    }
    bool realOutput = false;

    Type current = State::Unknown;
    int fired = 0;
    int holds = 0;
    bool heldWithSource = false;
    krel::shared_ptr<PreferencesService> prefs;
    const Registrator::Account* account = nullptr;
    std::vector<std::string> lookedUp;
    krel::shared_ptr<FakeRecordingStorage> storage;
};

// The clock, the loop and the pump are members, so they exist before a test body makes its call
// and are still there when that call is destroyed.
class CallObjectTest : public ::testing::Test {
protected:
    krel::time::fake_clock clock;
    sdk_test::HeldMessageLoop loop;
    krel::message_pump pump;
    std::vector<std::string> log;
};

// ---- names and the terminal rule

TEST(CallState, NamesAndTerminalRule) {
    struct Row {
        std::int32_t value;
        const char* name;
        bool terminal;
    };
    // Values 0 to 16 are the named states. The last three rows lie outside the table on both
    // sides: they get the invalid mark as text and are not terminal, so a call in such a state
    // counts as alive.
    const Row rows[] = {
        {0, "Unknown", false},
        {1, "Trying", false},
        {2, "Ringing", false},
        {3, "Busy", true},
        {4, "IncomingAnswered", false},
        {5, "IncomingTrying", false},
        {6, "IncomingRinging", false},
        {7, "IncomingIgnored", false},
        {8, "IncomingRejected", true},
        {9, "IncomingMissed", true},
        {10, "Established", false},
        {11, "Error", true},
        {12, "Unauthorized", true},
        {13, "Terminated", true},
        {14, "IncomingForwarded", true},
        {15, "IncomingAnsweredElsewhere", true},
        {16, "RedirectedToAlternativeService", true},
        {17, "!!INVALID!!", false},
        {-1, "!!INVALID!!", false},
        {99, "!!INVALID!!", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const Type type = static_cast<Type>(row.value);
        EXPECT_EQ(str(State::toString(type)), row.name);
        EXPECT_EQ(Call::isTerminalState(type), row.terminal);
        // Only the named states are read back from their text, once as written and once in
        // capitals, because the invalid mark is shared by several values and cannot lead back to
        // one.
        if (row.value >= 0 && row.value <= 16) {
            std::string shouted = row.name;
            for (char& c : shouted)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(State::fromString(krel::string_ref(row.name)), type);
            EXPECT_EQ(State::fromString(krel::string_ref(shouted)), type);
        }
    }
    EXPECT_EQ(State::fromString("established"), State::Established);
    // The whole text has to match: a prefix or a trailing blank gives Unknown, not the nearest
    // state, and the invalid mark is no state name either.
    for (const char* none : {"", "Establish", "Established ", "!!INVALID!!"})
        EXPECT_EQ(State::fromString(krel::string_ref(none)), State::Unknown) << none;
}

TEST(CallEnumTexts, RejectReasonsAndRecordingStorageTypes) {
    // The position in this array is the enum value, so the order matters: index 1 is "dnd".
    const char* const reasons[] = {"user", "dnd", "blocked", "systemDnd", "network", "rewriter", "locationPolicy",
                                   "generic"};
    for (std::int32_t value = 0; value < 8; ++value) {
        EXPECT_EQ(str(Call::RejectReason::Type(value).to_string()), reasons[value]);
        EXPECT_EQ(Call::RejectReason::Type::from_string(krel::string_ref(reasons[value]))->value(), value);
    }
    EXPECT_EQ(str(Recorder::RecordingStorageType(0).to_string()), "%recording(internal)%");
    EXPECT_EQ(str(Recorder::RecordingStorageType(1).to_string()), "%recording(external)%");
    // The failure line is reached only if to_string() returns. The expected path is the exception,
    // whose text is checked as well.
    const auto expectNoText = [](const auto& value) {
        try {
            (void)value.to_string();
            ADD_FAILURE() << "a value without a row has no text";
        } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
            EXPECT_NE(str(e.to_string()).find("Could not find string value for EnumName"), std::string::npos);
        }
    };
    // 8 and 2 are the first values past the end: the reasons run from 0 to 7 and the storage types
    // are 0 and 1.
    expectNoText(Call::RejectReason::Type(8));
    expectNoText(Recorder::RecordingStorageType(2));
}

// ---- state publication

TEST_F(CallObjectTest, SeveralChangesInOneTurnReachBeltAndRepositoryOnceWithTheStateAtDelivery) {
    TestCall call;
    Repository repository(log);
    repository.rearm = &call;
    call.connectNotifications(repository);
    // Subscribing delivers the current state at once, without a loop turn. That first
    // "belt:Unknown" is checked and cleared so that it does not mix with the changes below.
    const krel::handle2 watching =
        call.stateOnBelt().subscribe([&](const Type& s) { log.push_back(std::string("belt:") + str(State::toString(s))); });
    EXPECT_EQ(log, (std::vector<std::string>{"belt:Unknown"}));
    log.clear();

    // Made only now, so it collects just the lines of the two firings that follow.
    CallLog lines;
    // Ringing is replaced before the loop runs. The state is read when the notice is delivered, so
    // neither the belt nor the repository learns of it; only the log line, written at the firing,
    // still shows it.
    call.current = State::Ringing;
    call.fireStateChanged();
    EXPECT_FALSE(call.hasStateChangeMessage()); // the second firing finds nothing to post
    call.current = State::Established;
    call.fireStateChanged();
    EXPECT_TRUE(log.empty()); // never inside the caller
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"belt:Established", "repo:state"}));
    // The first firing finds the message armed (1) and takes it. The second finds the slot empty
    // (0), yet the change is not lost, since the delivery still to come reads the newer state.
    EXPECT_EQ(lines.lines, (std::vector<std::string>{
                               "Base::fireStateChanged|has state change message=1|State=Ringing",
                               "Base::fireStateChanged|has state change message=0|State=Established",
                           }));
    ASSERT_EQ(repository.events.size(), 1u);
    EXPECT_EQ(repository.events[0], call.event().get());

    // Re-armed by the repository's handler: the next turn reports again.
    EXPECT_TRUE(call.hasStateChangeMessage());
    // The state is still Established, but the belt reports it again: a firing is published even
    // when the value has not changed.
    log.clear();
    call.fireStateChanged();
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"belt:Established", "repo:state"}));
}

TEST_F(CallObjectTest, ATerminalStateCompletesTheBeltAndLateSubscribersSeeOnlyTheCompletion) {
    TestCall call;
    // `who` is captured by value because the callbacks run long after this helper has returned,
    // when its parameter no longer exists. The log is reached by reference through the fixture.
    auto watch = [&](const char* who) {
        return call.stateOnBelt().subscribe(krel::belts::consumer<Type>::build()
                                                .on_next([&, who](const Type& s) {
                                                    log.push_back(std::string(who) + ":" + str(State::toString(s)));
                                                })
                                                .on_complete([&, who] { log.push_back(std::string(who) + ":done"); }));
    };
    const krel::handle2 early = watch("early");
    log.clear();
    // Both changes fall in one turn, so Established is skipped and the subscriber sees the
    // terminal state followed by the completion.
    call.current = State::Established;
    call.fireStateChanged();
    call.current = State::Terminated;
    call.fireStateChanged();
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"early:Terminated", "early:done"}));

    log.clear();
    // The belt is already complete: a late subscriber is told so without being given the last
    // state, and a further firing adds nothing.
    const krel::handle2 late = watch("late");
    call.fireStateChanged();
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"late:done"}));
}

// ---- notices to the repository

TEST_F(CallObjectTest, EachKindOfNoticeReachesItsHandlerOncePerArming) {
    // Pairs each firing method with the query for its armed message, so one loop can drive six
    // kinds. State changes do not fit the pointer type because fireStateChanged takes a location,
    // and transfer results carry a bool and keep their callback; both have tests of their own.
    struct Kind {
        const char* logged;
        void (Call::Base::*fire)();
        bool (Call::Base::*armed)() const noexcept;
    };
    const Kind kinds[] = {
        {"repo:media", &Call::Base::fireMediaStateChanged, &Call::Base::hasMediaStateMessage},
        {"repo:transferOffered", &Call::Base::fireTransferOffered, &Call::Base::hasTransferOfferedMessage},
        {"repo:someStatus", &Call::Base::fireSomeStatusChanged, &Call::Base::hasSomeStatusMessage},
        {"repo:hold", &Call::Base::fireRemoteControlHoldChangeRequest, &Call::Base::hasRemoteHoldRequestMessage},
        {"repo:unhold", &Call::Base::fireRemoteControlUnholdChangeRequest, &Call::Base::hasRemoteUnholdRequestMessage},
        {"repo:answer", &Call::Base::fireRemoteControlAnswerRequest, &Call::Base::hasRemoteAnswerRequestMessage},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.logged);
        log.clear();
        TestCall call;
        Repository repository(log);
        // One call to connectNotifications arms all the kinds in the table. The repository here
        // has no `rearm`, so each message can be posted once only.
        call.connectNotifications(repository);
        EXPECT_TRUE((call.*kind.armed)());
        (call.*kind.fire)();
        (call.*kind.fire)();
        EXPECT_FALSE((call.*kind.armed)());
        // run_until_idle() returns the number of tasks it ran. Two firings gave one task, because
        // the first one took the message.
        EXPECT_EQ(pump.run_until_idle(), 1u);
        EXPECT_EQ(log, std::vector<std::string>{kind.logged});
        ASSERT_EQ(repository.events.size(), 1u);
        EXPECT_EQ(repository.events[0], call.event().get());
        // Not re-armed: further firings post nothing.
        (call.*kind.fire)();
        EXPECT_EQ(pump.run_until_idle(), 0u);
    }
}

TEST_F(CallObjectTest, ASetterReplacesItsMessageUnpostedAndAFiringBetweenTwoSettersPostsTheFirst) {
    using R = Call::RepositoryNotifications;
    Repository first(log, "first");
    Repository second(log, "second");
    TestCall call;
    // The second setter overwrites a message that was never fired, so it simply disappears; the
    // first repository hears nothing.
    call.setMediaStateMessage(&first, &R::fireCallMediaStateChanged);
    call.setMediaStateMessage(&second, &R::fireCallMediaStateChanged);
    call.fireMediaStateChanged();
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"second:media"}));

    log.clear();
    // Firing moves the message out of its slot to the loop. A setter called afterwards fills the
    // empty slot but cannot touch what is already posted, so the pump delivers to `first` while
    // the message for `second` stays armed and unposted.
    call.setMediaStateMessage(&first, &R::fireCallMediaStateChanged);
    call.fireMediaStateChanged();
    EXPECT_FALSE(call.hasMediaStateMessage());
    call.setMediaStateMessage(&second, &R::fireCallMediaStateChanged);
    EXPECT_TRUE(call.hasMediaStateMessage());
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"first:media"}));
}

TEST_F(CallObjectTest, AMessageWithoutRepositoryOrHandlerIsPostedAndDoesNothing) {
    using R = Call::RepositoryNotifications;
    Repository repository(log);
    TestCall call;
    // A message counts as armed even if its repository or its handler is null. It is posted like
    // the others, which gives the two tasks counted below, and its run then has no effect.
    call.setSomeStatusMessage(nullptr, &R::fireSomeStatusChanged);
    call.setRemoteAnswerRequestMessage(&repository, nullptr);
    EXPECT_TRUE(call.hasSomeStatusMessage());
    EXPECT_TRUE(call.hasRemoteAnswerRequestMessage());
    call.fireSomeStatusChanged();
    call.fireRemoteControlAnswerRequest();
    EXPECT_EQ(pump.run_until_idle(), 2u);
    EXPECT_TRUE(log.empty());
}

TEST_F(CallObjectTest, TransferResultsArePostedWithTheEventAndTheCallbackStays) {
    Repository repository(log);
    TestCall call;
    call.fireTransferResult(true); // no callback yet
    EXPECT_EQ(pump.run_until_idle(), 0u);
    call.connectNotifications(repository);
    // Unlike the other notices, a transfer result does not use up its callback: two results in one
    // turn are both delivered, in the order they were fired, each with its own outcome.
    call.fireTransferResult(true);
    call.fireTransferResult(false);
    EXPECT_TRUE(log.empty());
    pump.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"repo:transfer succeeded", "repo:transfer failed"}));
    EXPECT_EQ(repository.events, (std::vector<const CallEvent*>{call.event().get(), call.event().get()}));
}

TEST_F(CallObjectTest, NoticesPendingWhenTheCallDiesNeverRun) {
    Repository repository(log);
    // Held by pointer so that the call can be destroyed in the middle of the test, with its
    // notices still waiting in the loop.
    auto call = std::make_unique<TestCall>();
    call->connectNotifications(repository);
    const krel::handle2 watching = call->stateOnBelt().subscribe([&](const Type&) { log.push_back("belt"); });
    // Drops the state received on subscribing; whatever is in the log at the end would have to
    // come from a pending notice.
    log.clear();
    call->fireStateChanged();
    call->fireMediaStateChanged();
    call->fireRemoteControlHoldChangeRequest();
    call->fireTransferResult(true);
    // Due after one second. The clock is moved two seconds after the call's death, so this timer
    // would have run by then if it had survived.
    call->fireStateChangedAfter(1);
    call.reset();
    clock.advance_ms(2000);
    // Zero tasks, not merely an empty log: the pending work was withdrawn together with the call,
    // so nothing is left that could reach the dead object.
    EXPECT_EQ(pump.run_until_idle(), 0u);
    EXPECT_TRUE(log.empty());
}

// ---- deferred state changes

TEST_F(CallObjectTest, ADeferredStateChangeFiresAfterItsSecondsAndNotBefore) {
    TestCall call;
    // The fake clock stands still between this reading and the next line, so the due time can be
    // compared exactly.
    const std::int64_t now = krel::time::now_seconds64().value;
    call.fireStateChangedAfter(2);
    EXPECT_EQ(call.deferredFireTime(), now + 2);
    // One millisecond short of the two seconds; the further millisecond below makes it due.
    clock.advance_ms(1999);
    pump.run_until_idle();
    EXPECT_EQ(call.fired, 0);
    clock.advance_ms(1);
    pump.run_until_idle();
    EXPECT_EQ(call.fired, 1);
    // Ten more seconds bring no second firing: a deferred change runs once.
    clock.advance_ms(10'000);
    pump.run_until_idle();
    EXPECT_EQ(call.fired, 1);
}

TEST_F(CallObjectTest, ADeferredTimePastThe32BitSecondsStillFires) {
    // 2040-01-01: past the signed 32-bit second count.
    clock.set_realtime_us(2'208'988'800LL * 1'000'000);
    TestCall call;
    call.fireStateChangedAfter(30);
    EXPECT_EQ(call.deferredFireTime(), 2'208'988'830LL);
    // The due time is above 2147483647, the largest signed 32-bit value. Kept in 32 bits it would
    // turn negative and look long past.
    EXPECT_GT(call.deferredFireTime(), std::numeric_limits<std::int32_t>::max());
    clock.advance_ms(30'000);
    pump.run_until_idle();
    EXPECT_EQ(call.fired, 1);
}

TEST_F(CallObjectTest, RescheduledAndCancelledDeferredStateChanges) {
    TestCall call;
    // Counted from the start of the test, this is due at 5 s. At 2 s it is replaced by one due at
    // 2 + 10 = 12 s.
    call.fireStateChangedAfter(5);
    clock.advance_ms(2000);
    pump.run_until_idle();
    call.fireStateChangedAfter(10); // replaces the one due at 5 s
    // Now at 5 s, when the replaced change would have fired. Seven more seconds reach 12 s, where
    // the single remaining one does.
    clock.advance_ms(3000);
    pump.run_until_idle();
    EXPECT_EQ(call.fired, 0);
    clock.advance_ms(7000);
    pump.run_until_idle();
    EXPECT_EQ(call.fired, 1);

    call.fireStateChangedAfter(5);
    // Cancelling also clears the due time to 0, the value that tells there is nothing pending.
    call.cancelDeferredStateChange();
    EXPECT_EQ(call.deferredFireTime(), 0);
    clock.advance_ms(60'000);
    pump.run_until_idle();
    EXPECT_EQ(call.fired, 1);
}

// ---- reject responses

TEST(CallRejectResponse, DndUsesTheAccountsResponseOtherwiseTheSettings) {
    // A response that differs from both the custom settings (480) and the default (603), so the
    // code alone shows which source was used.
    Registrator::Account busyAccount;
    busyAccount.incomingCallResponseOnDoNotDisturbCode = 486;
    busyAccount.incomingCallResponseOnDoNotDisturbPhrase = kstr("Busy Here");
    struct Case {
        const char* name;
        Call::RejectReason::Type type;
        bool knownAccount;
        bool customSettings;
        bool settingsService;
        const char* code;
        const char* phrase;
    };
    const Case cases[] = {
        {"dnd, known account", Call::RejectReason::Type::Dnd(), true, true, true, "486", "Busy Here"},
        {"dnd, unknown account", Call::RejectReason::Type::Dnd(), false, false, true, "603", "Decline"},
        {"dnd, unknown account, custom settings", Call::RejectReason::Type::Dnd(), false, true, true, "480",
         "Temporarily Unavailable"},
        {"user, known account", Call::RejectReason::Type::User(), true, true, true, "480", "Temporarily Unavailable"},
        {"blocked, no settings service", Call::RejectReason::Type::Blocked(), false, false, false, "603", "Decline"},
        {"generic, emptied settings", Call::RejectReason::Type::Generic(), false, true, true, "603", "Decline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCall call("account-9");
        if (c.settingsService) {
            auto prefs = krel::make_shared<shared_keys_test::MemoryKeySetService>();
            if (c.customSettings) {
                // A case with custom settings that expects 603 is the emptied one: both keys are
                // present but blank, and the default response must take their place. A new case
                // with custom settings must respect this link between its expected code and what
                // is stored.
                const bool emptied = c.code == std::string("603");
                prefs->keys().rejectEverywhereCode.setStringValue(emptied ? "" : "480");
                prefs->keys().rejectEverywherePhrase.setStringValue(emptied ? "" : "Temporarily Unavailable");
            }
            call.prefs = prefs;
        }
        // Also set for the case with the User reason, to show that a known account has no say when
        // the reason is not Dnd.
        if (c.knownAccount)
            call.account = &busyAccount;
        const Call::RejectResponse response = call.rejectResponseFor(Call::RejectReason(kstr("why not"), c.type));
        EXPECT_EQ(str(response.code), c.code);
        EXPECT_EQ(str(response.phrase), c.phrase);
        // The reason and its description are passed on unchanged, whichever source supplied the
        // code and the phrase.
        EXPECT_EQ(response.reason.value(), c.type.value());
        EXPECT_EQ(str(response.description), "why not");
        // The account is looked up once, by the call's own id, and only for Dnd. For the other
        // reasons the lookup must not happen at all.
        if (c.type.value() == Call::RejectReason::Type::Dnd().value())
            EXPECT_EQ(call.lookedUp, std::vector<std::string>{"account-9"});
        else
            EXPECT_TRUE(call.lookedUp.empty());
    }
}

// ---- hold music

TEST(CallHoldMusic, WhichFileIsPlayed) {
    // The path /assets/jazz.wav is deliberately not among these files: a path that comes from an
    // asset name is played without asking isFile. The asset "relative" resolves to a path without
    // a leading slash and so is turned down.
    const std::set<std::string> files = {"/music/hold.wav"};
    const std::map<std::string, std::string> assets = {{"jazz", "/assets/jazz.wav"}, {"relative", "tones/x.wav"}};
    const krel::callback<bool(krel::string_ref)> isFile([&](krel::string_ref p) { return files.count(str(p)) > 0; });
    // An unknown name gives an empty path, which holdMusicPath takes as no such asset.
    const krel::callback<krel::string(krel::string_ref)> assetPath([&](krel::string_ref name) {
        auto found = assets.find(str(name));
        return found == assets.end() ? krel::string() : kstr(found->second);
    });
    struct Case {
        const char* enabled;
        const char* tone;
        const char* played;
    };
    const Case cases[] = {
        {"ON", "/music/hold.wav", "/music/hold.wav"}, // any letter case
        {"1", "/music/hold.wav", "/music/hold.wav"},
        {"true", "/music/hold.wav", ""},          // not one of the words that switch it on
        {"0", "/music/hold.wav", ""},
        {"", "/music/hold.wav", ""},
        {"on", "", ""},                           // no tone: no music
        {"on", "jazz", "/assets/jazz.wav"},       // a name resolved as an asset
        {"on", "/music/missing.wav", ""},         // no such file and no such asset
        {"on", "relative", ""},                   // only absolute paths play
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enabled) + " / " + c.tone);
        EXPECT_EQ(str(Call::holdMusicPath(krel::string_ref(c.enabled), krel::string_ref(c.tone), isFile, assetPath)),
                  c.played);
    }
}

TEST_F(CallObjectTest, HoldingWithoutMusicStillHolds) {
    TestCall call;
    auto prefs = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    prefs->keys().musicOnHoldEnabled.setStringValue("1");
    prefs->keys().mohTone.setStringValue("jazz");
    call.prefs = prefs;
    // Music is switched on and a tone is named, yet no source can be made from it. The call must
    // still be put on hold, just without a source.
    call.holdWithConfiguredMusic(); // no SDK context resolves the tone
    EXPECT_EQ(call.holds, 1);
    EXPECT_FALSE(call.heldWithSource);
    // Without any settings service the hold goes ahead as well; missing music never keeps a call
    // from being held.
    call.prefs = {};
    call.holdWithConfiguredMusic();
    EXPECT_EQ(call.holds, 2);
}

// ---- the history save rule

TEST_F(CallObjectTest, ACallAnsweredElsewhereIsSavedOnlyWhereTheAccountAsks) {
    Registrator::Account keeps;
    keeps.saveAndNotifyCallsAnsweredElseWhere = true;
    Registrator::Account drops;
    drops.saveAndNotifyCallsAnsweredElseWhere = false;
    struct Case {
        const char* callResult; // null: no attribute
        const Registrator::Account* account;
        bool saved;
    };
    // The account's flag matters only for result 1024: it is saved with the flag set, and not with
    // the flag off or with no account at all. Result 32 and a call with no result are saved even
    // without an account.
    const Case cases[] = {
        {"1024", nullptr, false},
        {"1024", &drops, false},
        {"1024", &keeps, true},
        {"32", nullptr, true},
        {nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callResult ? c.callResult : "none");
        // Each case has a fresh storage, so the writes counted below come from this one call. The
        // storage is declared before the call and thus outlives it.
        event_test::RecordingStorage storage;
        Rurezizer::EventHistory::ScopedStorage installed(storage);
        TestCall call;
        // For the null case the attribute is left out entirely instead of being set to some value.
        if (c.callResult)
            call.event()->setAttribute(CallEvent::callResultKey, krel::string_ref(c.callResult));
        call.account = c.account;
        call.saveHistoryEvent();
        EXPECT_EQ(storage.eventWrites.size(), c.saved ? 1u : 0u);
    }
}

// ---- recording

class CallRecordingTest : public CallObjectTest {
protected:
    // The fixture keeps the same storage and settings it hands to the call, with their concrete
    // types, so that a test can refuse an output, read the frames or set a key.
    CallRecordingTest() {
        storage = krel::make_shared<FakeRecordingStorage>();
        prefs = krel::make_shared<shared_keys_test::MemoryKeySetService>();
        call.storage = storage;
        call.prefs = prefs;
    }
    // Feeds one block of constant samples to each channel, with equal lengths. Both are needed: a
    // block of one channel waits for its partner before the two are written.
    void feed(std::int16_t first, std::int16_t second, std::int32_t count) {
        const std::vector<std::int16_t> a(static_cast<std::size_t>(count), first);
        const std::vector<std::int16_t> b(static_cast<std::size_t>(count), second);
        const Recorder::AudioFormat format{8000, 1};
        EXPECT_EQ(call.recordFirstChannel(format, a.data(), count), 0);
        EXPECT_EQ(call.recordSecondChannel(format, b.data(), count), 0);
    }

    krel::shared_ptr<FakeRecordingStorage> storage;
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> prefs;
    // Declared after the storage and therefore destroyed first: its output may still be writing
    // into the storage's frames until it has been stopped.
    TestCall call;
};

TEST_F(CallRecordingTest, StartPauseResumeAndTheRecordedTime) {
    // Pausing is refused while no recording exists, and the status stays notRecording.
    EXPECT_FALSE(call.pauseRecording()); // nothing to pause yet
    EXPECT_EQ(call.recordingStatus().state, Call::RecordingStatus::notRecording);

    ASSERT_TRUE(call.startRecording(false));
    EXPECT_EQ(call.fired, 1);
    EXPECT_EQ(storage->opened, std::vector<std::string>{"wav"});
    const auto& recording = call.event()->attribute(CallEvent::recordingKey);
    // Put together from the storage type's text, the name from makeRecordingName and the
    // extension. The path is stored unexpanded.
    EXPECT_EQ(str(recording.value), "%recording(internal)%/call-7.wav");
    EXPECT_EQ(recording.type, 3072u);

    // With 1000 on one channel and 2000 on the other, each mixed sample is their sum, 3000, and
    // 160 blocks' samples in mean 160 out, not 320.
    feed(1000, 2000, 160);
    ASSERT_EQ(storage->frames.waitFor(160).size(), 160u);
    EXPECT_EQ(storage->frames.waitFor(160).front(), 3000); // mixed into one channel
    EXPECT_EQ(call.recordingStatus().state, Call::RecordingStatus::recording);
    // 160 samples at 8000 per second are 0.02 s. The time follows the audio received, not the
    // clock.
    EXPECT_DOUBLE_EQ(call.recordingStatus().seconds, 0.02);
    EXPECT_FALSE(call.recorder()->multichannel());

    // A second start finds it recording: refused, nothing fired.
    EXPECT_FALSE(call.startRecording(false));
    EXPECT_EQ(call.fired, 1);

    ASSERT_TRUE(call.pauseRecording());
    EXPECT_EQ(call.fired, 2);
    EXPECT_EQ(call.recordingStatus().state, Call::RecordingStatus::paused);
    feed(1, 1, 80); // dropped while paused: the next block holds only what came after the resume
    ASSERT_TRUE(call.startRecording(false)); // resumes
    EXPECT_EQ(call.fired, 3);
    // Resuming goes on with the same output: a second entry here would mean that a new file had
    // been opened.
    EXPECT_EQ(storage->opened.size(), 1u);
    feed(5, 5, 160);
    // The first 160 frames are from before the pause, so index 160 is the first one after the
    // resume: 5 + 5 = 10. Had the paused block got through, a 2 (1 + 1) would stand there.
    const std::vector<std::int16_t> frames = storage->frames.waitFor(320);
    ASSERT_EQ(frames.size(), 320u);
    EXPECT_EQ(frames[160], 10);
    EXPECT_EQ(frames[319], 10);
}

TEST_F(CallRecordingTest, MultichannelKeepsTheChannelsApartAndTheFirstLayoutStays) {
    ASSERT_TRUE(call.startRecording(true));
    feed(1000, -2000, 160);
    // Two channels of 160 samples give 320, interleaved: first channel, second channel, and so on.
    const std::vector<std::int16_t> frames = storage->frames.waitFor(320);
    ASSERT_EQ(frames.size(), 320u);
    EXPECT_EQ(std::vector<std::int16_t>(frames.begin(), frames.begin() + 4),
              (std::vector<std::int16_t>{1000, -2000, 1000, -2000}));
    ASSERT_TRUE(call.pauseRecording());
    // This resumes the paused recording with the other layout asked for. The argument has no
    // effect, since one file cannot change its number of channels halfway.
    ASSERT_TRUE(call.startRecording(false));
    EXPECT_TRUE(call.recorder()->multichannel());
}

TEST_F(CallRecordingTest, MixingClipsInsteadOfWrapping) {
    ASSERT_TRUE(call.startRecording(false));
    // 30000 + 30000 = 60000 is more than 16 bits hold, so it is cut to 32767; wrapped, it would be
    // -5536, a loud click. The negative pair is cut to -32768 in the same way.
    feed(30000, 30000, 80);
    feed(-30000, -30000, 80);
    const std::vector<std::int16_t> frames = storage->frames.waitFor(160);
    ASSERT_EQ(frames.size(), 160u);
    EXPECT_EQ(frames.front(), 32767);
    EXPECT_EQ(frames.back(), -32768);
}

TEST_F(CallRecordingTest, AChannelWhosePartnerIsSilentRunsAtMost32BlocksAhead) {
    ASSERT_TRUE(call.startRecording(false));
    const std::vector<std::int16_t> block(160, 100);
    const Recorder::AudioFormat format{8000, 1};
    // Only the first channel is fed, 40 blocks in a row, more than the 32 that may wait for a
    // partner.
    for (int i = 0; i < 40; ++i)
        call.recordFirstChannel(format, block.data(), static_cast<std::int32_t>(block.size()));
    // Stereo blocks are not the recording's and are dropped.
    const Recorder::AudioFormat stereo{8000, 2};
    call.recordSecondChannel(stereo, block.data(), static_cast<std::int32_t>(block.size()));
    // Eight blocks are written against silence; 32 stay queued for a partner.
    const std::vector<std::int16_t> frames = storage->frames.waitFor(8 * 160);
    // 40 - 32 = 8 blocks of 160 samples, so 1280 frames. Their value is 100 because the missing
    // partner adds 0; a block mixed with the stereo one would show 200.
    ASSERT_EQ(frames.size(), 8u * 160u);
    EXPECT_EQ(frames.front(), 100);
}

TEST_F(CallRecordingTest, FormatAndFailures) {
    struct Case {
        const char* format;
        const char* extension;
    };
    // The format name is matched exactly: "opus" selects ogg, while "Opus" falls back to wav. This
    // differs from the state names, which are read in any letter case.
    for (const Case& c : {Case{"opus", "ogg"}, Case{"Opus", "wav"}, Case{"pcm16", "wav"}}) {
        SCOPED_TRACE(c.format);
        TestCall other;
        auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
        keys->keys().recordingFormat.setStringValue(krel::string_ref(c.format));
        auto files = krel::make_shared<FakeRecordingStorage>();
        other.prefs = keys;
        other.storage = files;
        ASSERT_TRUE(other.startRecording(false));
        EXPECT_EQ(files->opened, std::vector<std::string>{c.extension});
    }

    // First the storage refuses an output, then there is no storage at all. Both make
    // startRecording return false.
    storage->refuseOutput = true;
    EXPECT_FALSE(call.startRecording(false));
    EXPECT_EQ(call.recorder(), nullptr);
    call.storage = {};
    EXPECT_FALSE(call.startRecording(false));
    // A failed start leaves no trace: no state change is fired and the event gets no recording
    // path that would point to a missing file.
    EXPECT_EQ(call.fired, 0);
    EXPECT_TRUE(call.event()->attribute(CallEvent::recordingKey).value.empty());
}

// The call's own output over the recording storage: the file in the storage's place is the format
// its name says, read back by sox and opusinfo once the call is gone (its destruction stops the
// recording and finishes the file).
TEST_F(CallObjectTest, TheRecordingStoragesFileHoldsTheFormatTheNameSays) {
    // Each row names a tool that reads the finished file and a piece of text its output must
    // contain. The pcm16 row expects a rate of 16000 although the blocks are fed at 8000, so the
    // file's rate comes from the format and not from the input.
    struct Case {
        const char* format;
        const char* file;
        const char* check; // the tool's command before the path
        const char* expect;
    } cases[] = {
        {"opus", "call-7.ogg", "opusinfo", "Channels: 2"},
        {"pcm16", "call-7.wav", "soxi -r", "16000"},
        {"ulaw", "call-7.wav", "soxi -e", "u-law"},
        {"wav", "call-7.wav", "soxi -r", "8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        storage_test::TempFolder folder;
        auto paths = krel::make_shared<Rurezizer::Filesystem::ExpandablePathServiceImpl>();
        const std::string root = folder.text();
        // Ignores its arguments, so "%recording(internal)%" becomes the temporary folder and the
        // file ends up directly in it. The root is captured by value and does not depend on the
        // local string.
        paths->registerExpansion("recording", [root](krel::string_ref, const krel::array<krel::string>&) {
            return krel::string(std::string_view(root));
        });
        auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
        keys->keys().recordingFormat.setStringValue(krel::string_ref(c.format));
        {
            TestCall call;
            // The storage holds only a weak pointer to the path service; `paths` outside this
            // block keeps the service alive until the file is finished.
            call.storage = krel::make_shared<FakeRecordingStorage>(
                krel::weak_ptr<Rurezizer::Filesystem::ExpandablePathService>(paths));
            call.prefs = keys;
            // Takes the base's way of opening an output, so real encoders and files are used
            // instead of the memory output.
            call.realOutput = true;
            ASSERT_TRUE(call.startRecording(true));
            const std::vector<std::int16_t> tone(160, 3000);
            const Recorder::AudioFormat format{8000, 1};
            // 50 blocks of 160 samples make 8000 per channel, one second of sound at 8 kHz.
            for (int i = 0; i < 50; ++i) {
                call.recordFirstChannel(format, tone.data(), 160);
                call.recordSecondChannel(format, tone.data(), 160);
            }
        }
        const std::string path = folder / c.file;
        // The tool's error output is joined to its normal output, so a failed check prints the
        // reason. A missing tool also fails here, through the status.
        const auto r = krel_test::run_command(std::string(c.check) + " " + krel_test::shell_quote(path) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
    }
}

// ---- small conversions

TEST(CallEnergyPeriod, SecondsToMediaUnits) {
    struct Case {
        double seconds;
        std::int32_t units;
    };
    // The values fit a unit of 96 samples at 48 kHz, or 2 ms, with fractions dropped: 0.25 x 48000
    // = 12000, and 12000 / 96 = 125. For 0.018 the product is cut to 863, which gives 8 and not 9.
    // Zero, negative and NaN periods give 0, and a huge one stops at the largest 32-bit value
    // instead of overflowing.
    const Case cases[] = {
        {0.25, 125},
        {0.018, 8}, // 0.018 x 48000 lies just below 864 in double precision
        {1.0, 500},
        {0.002, 1},
        {0.001, 0},
        {0, 0},
        {-1, 0},
        {std::nan(""), 0},
        {1e300, std::numeric_limits<std::int32_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Call::Base::energyPeriodUnits(c.seconds), c.units);
    }
}

TEST(CallCodecNames, TheCataloguesNameTheirCodecsAndAQuestionMarkOtherwise) {
    // The key is the payload number as text. 0 and 8 are the numbers that RTP assigns to PCMU and
    // PCMA; a key without a row gives "?" and not an empty name.
    EXPECT_EQ(str(Call::firstCatalogueCodecName("0")), "PCMU/8000");
    EXPECT_EQ(str(Call::firstCatalogueCodecName("8")), "PCMA/8000");
    EXPECT_EQ(str(Call::firstCatalogueCodecName("1")), "?");
    EXPECT_EQ(str(Call::firstCatalogueCodecName("")), "?");
    // This platform's second (video) catalogue is empty.
    EXPECT_EQ(str(Call::secondCatalogueCodecName("0")), "?");
}

TEST(CallDesiredMedia, FlagsAsBits) {
    // Five flags make 32 combinations, and each must survive the way into the struct and back, so
    // no two flags can share a bit.
    for (std::uint32_t bits = 0; bits < 32; ++bits)
        EXPECT_EQ(Call::DesiredMedia::fromBits(bits).bits(), bits);
    // The first, third and fifth flags set bits 0, 2 and 4: 1 + 4 + 16 = 21.
    EXPECT_EQ((Call::DesiredMedia{true, false, true, false, true}).bits(), 0b10101u);
}

} // namespace
