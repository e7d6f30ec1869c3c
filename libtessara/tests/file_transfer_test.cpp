// File transfers: the outcome each state transition writes into the transfer's event, the
// repository's deferred and coalesced notifications, the screening of incoming offers, and finished
// transfers let go (with their event written) as soon as their final state has been told.
#include "shared/FileTransfer/FileTransferRepository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "krel_message_pump.h"

namespace {

using namespace Rurezizer::EventHistory;
using FileTransfer::State;
using event_test::RecordingStorage;
using event_test::str;

// A transfer whose state the test sets; it records what the repository asks of it.
class FakeTransfer final : public FileTransfer::Base {
public:
    // The log may be null when a test does not care what is recorded. When it is given it must
    // outlive the transfer, because the destructor still writes to it.
    FakeTransfer(FileTransferEvent::Pointer event, Storage* storage, State initial, std::vector<std::string>* log)
        : Base(std::move(event), storage), _state(initial), _log(log) {}
    // Deletion is logged so that tests can see when the repository lets a transfer go, without
    // touching the dead object.
    ~FakeTransfer() override { record("deleted"); }

    // The state changes first, then the outcome is written into the event, and the notification is
    // posted last. The event is therefore up to date as soon as this returns, while listeners hear
    // of it only when the message pump runs.
    void moveTo(State next) {
        const State previous = _state;
        _state = next;
        updateFileTransferEventForStateTransition(previous, next);
        postStateChanged();
    }
    // Progress changes neither the state nor the event; it only posts a notification.
    void advance(std::int64_t bytes) {
        _transferred += bytes;
        postProgress();
    }
    bool save() { return saveTransferEvent(); }

    const krel::string& offerIdentity() const override { return _identity; }
    State state() const override { return _state; }
    bool accept(const krel::string&) override { return record("accept"); }
    bool ignore() override { return record("ignore"); }
    // The declined flag is set before the call is logged, and the state is left as it is. No
    // transition runs, so a rejected offer gets no result in its event.
    bool reject(bool declined, const krel::string& reason) override {
        setDeclined(declined);
        return record(std::string("reject ") + (declined ? "declined " : "") + str(reason.view()));
    }
    // Unlike accept or reject, ringing makes a real transition, and leaving IncomingTrying for
    // IncomingRinging writes result 2 into the event before this returns.
    bool ring() override {
        record("ring");
        moveTo(State::IncomingRinging);
        return true;
    }
    std::int64_t transferredBytes() const override { return _transferred; }
    std::int64_t totalBytes() const override { return 1000; }
    bool terminate() override { return record("terminate"); }

private:
    // Returns true whether or not there is a log, so the requests that return its value report
    // success.
    bool record(const std::string& what) {
        if (_log != nullptr)
            _log->push_back(what);
        return true;
    }

    krel::string _identity;
    State _state;
    std::int64_t _transferred = 0;
    std::vector<std::string>* _log;
};

// Reads the result from the event object in memory, not from the storage. An event without a
// result gives an empty string.
std::string resultOf(const Event& event) {
    return str(event.attribute(FileTransferEvent::fileTransferResultKey).value.view());
}

// A value outside the enumeration must not break the lookup: 16 is printed with its number, and 40
// serves below as an unknown state on either side of a transition.
TEST(FileTransferStates, NamesAndResultsOfTransitions) {
    EXPECT_EQ(str(FileTransfer::stateName(State::IncomingForwarded).view()), "IncomingForwarded");
    EXPECT_EQ(str(FileTransfer::stateName(State::Unknown).view()), "Unknown");
    EXPECT_EQ(str(FileTransfer::stateName(static_cast<State>(16)).view()), "!!BOGUS!! (16)");

    const auto bogus = static_cast<State>(40);
    struct Case {
        State from;
        State to;
        bool declined;
        std::int32_t code;
    };
    // A code of 0 means that the transition has no outcome to write. The declined flag picks
    // between codes: Ringing to Terminated gives 32 without it and 64 with it, Established to
    // Aborting 1024 or 512. An incoming offer that moves to a state with no code of its own, even
    // an unknown one, counts as 2, but staying in the same state gives 0. Terminated and
    // AnsweredElsewhere yield no further outcome as starting states.
    const Case cases[] = {
        {State::Trying, State::Established, false, 1},
        {State::Ringing, State::Terminated, false, 32},
        {State::Ringing, State::Terminated, true, 64},
        {State::Trying, State::Busy, false, 8},
        {State::Trying, State::Error, false, 128},
        {State::Ringing, State::Unauthorized, false, 128},
        {State::Trying, State::Aborting, false, 0},
        {State::Trying, State::Ringing, false, 0},
        {State::Established, State::Aborting, false, 1024},
        {State::Established, State::Aborting, true, 512},
        {State::Established, State::Terminated, true, 16},
        {State::Established, State::Error, false, 0},
        {State::IncomingTrying, State::Established, false, 1},
        {State::IncomingRinging, State::Terminated, false, 2},
        {State::IncomingIgnored, State::Terminated, true, 4},
        {State::IncomingRinging, State::IncomingRejected, false, 4},
        {State::IncomingRinging, State::IncomingForwarded, false, 256},
        {State::IncomingTrying, State::AnsweredElsewhere, false, 2048},
        {State::IncomingRinging, State::IncomingIgnored, false, 0},
        {State::IncomingIgnored, State::IncomingTrying, false, 0},
        {State::IncomingTrying, State::IncomingRinging, false, 2},
        {State::IncomingRinging, State::IncomingMissed, false, 2},
        {State::IncomingRinging, State::Trying, false, 2},
        {State::IncomingRinging, bogus, false, 2},
        {State::IncomingRinging, State::IncomingRinging, false, 0},
        {State::Unknown, State::Established, false, 0},
        {State::Terminated, State::Established, false, 0},
        {State::AnsweredElsewhere, State::Terminated, false, 0},
        {bogus, State::Established, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(FileTransfer::stateName(c.from).view()) + " -> " + str(FileTransfer::stateName(c.to).view()));
        EXPECT_EQ(FileTransfer::resultForTransition(c.from, c.to, c.declined), c.code);
    }
}

class FileTransferTest : public ::testing::Test {
protected:
    // The pump is declared first and so destroyed last among the members, after the storage and
    // the lists that callbacks write to.
    krel::message_pump pump;
    RecordingStorage storage;
    ScopedStorage scoped{storage};
    std::vector<std::string> log;
    std::vector<std::string> told;

    // Runs after the test body's locals are gone. The queue is drained first, so that a message
    // still holding an event can release it; after that an event still alive is a leaked
    // reference.
    void TearDown() override {
        pump.run_until_idle();
        EXPECT_EQ(Event::liveCount(), 0);
    }

    // A stored transfer event, as the agents hand them over.
    FileTransferEvent::Pointer storedEvent() {
        // Saved at once, so the event starts as Stored with an id, and a later Modified state can
        // only come from what the test does next.
        FileTransferEvent::Pointer event(new FileTransferEvent());
        event->direction = DirectionOutgoing;
        event->saveIfModified();
        EXPECT_EQ(event->state, Stored);
        return event;
    }

    // The callbacks write into the fixture's list, which outlives a repository local to a test.
    // Each entry holds the kind and the event id, so both the order and the number of calls can be
    // checked.
    void observe(FileTransfer::Repository& repository) {
        repository.setOnStateChanged([this](const FileTransfer::Repository::EventPointer& event) {
            told.push_back("state " + std::to_string(event->eventId));
        });
        repository.setOnProgress([this](const FileTransfer::Repository::EventPointer& event) {
            told.push_back("progress " + std::to_string(event->eventId));
        });
    }
};

TEST_F(FileTransferTest, AFinishedTransferIsToldThenDroppedWithItsEventWritten) {
    FileTransfer::Repository repository;
    observe(repository);
    FileTransferEvent::Pointer event = storedEvent();
    const std::uint32_t id = event->eventId;
    auto owned = std::make_unique<FakeTransfer>(event, &storage, State::Trying, &log);
    // The repository takes ownership on the next line, so this pointer is only borrowed. It is
    // valid until the pump run that follows the move to Terminated, and must not be used after
    // that.
    FakeTransfer* transfer = owned.get();
    ASSERT_TRUE(repository.addTransfer(std::move(owned)));
    EXPECT_EQ(repository.find(event.get()), transfer);

    // Trying to Established writes "1" into the event straight away, while the told list stays
    // empty until the pump runs.
    transfer->moveTo(State::Established);
    EXPECT_EQ(resultOf(*event), "1");
    EXPECT_TRUE(told.empty()); // never inside the transition
    pump.run_until_idle();
    EXPECT_EQ(told, (std::vector<std::string>{"state " + std::to_string(id)}));

    // Two steps of progress before the pump runs give one call, which brings the list from one
    // entry to two.
    transfer->advance(10);
    transfer->advance(20);
    pump.run_until_idle();
    EXPECT_EQ(told.back(), "progress " + std::to_string(id));
    EXPECT_EQ(told.size(), 2u);

    // The later outcome replaces the earlier one; once the final state is told, the transfer goes and
    // the release of its event writes the outcome.
    const std::size_t writes = storage.eventWrites.size();
    // Established to Terminated without the declined flag gives 16, which replaces the 1. The
    // event is only Modified at this point; the write comes when the pump tells the final state
    // and the transfer is dropped.
    transfer->moveTo(State::Terminated);
    EXPECT_EQ(event->state, Modified);
    pump.run_until_idle();
    EXPECT_EQ(told.back(), "state " + std::to_string(id));
    // "deleted" is the sole entry, so the repository drops a finished transfer without first
    // calling terminate or reject on it.
    EXPECT_EQ(log, (std::vector<std::string>{"deleted"}));
    EXPECT_EQ(repository.find(event.get()), nullptr);
    EXPECT_EQ(repository.transferCount(), 0);
    ASSERT_GT(storage.eventWrites.size(), writes);
    // Looks at the stored row and not at the event object, to prove that the last outcome reached
    // the storage.
    EXPECT_EQ(str(storage.events[id].attributes.find(krel::string_ref(FileTransferEvent::fileTransferResultKey))->value.view()),
              "16");
    EXPECT_EQ(event->state, Stored);
}

TEST_F(FileTransferTest, NotificationsCoalesceUntilTheirMessageRan) {
    FileTransfer::Repository repository;
    observe(repository);
    int changed = 0;
    // The handle keeps the listener registered; resetting it near the end of the test is what
    // stops the calls.
    auto handle = repository.addOnChanged([&] { ++changed; });
    FileTransferEvent::Pointer a = storedEvent();
    FileTransferEvent::Pointer b = storedEvent();
    auto first = std::make_unique<FakeTransfer>(a, &storage, State::Trying, &log);
    FakeTransfer* transferA = first.get();
    ASSERT_TRUE(repository.addTransfer(std::move(first)));
    ASSERT_TRUE(repository.addTransfer(std::make_unique<FakeTransfer>(b, &storage, State::Trying, nullptr)));
    EXPECT_EQ(changed, 0);

    // Two transitions before the pump runs leave one state call for the event. The listener gets
    // the event and not the state, so the step through Ringing is never reported on its own.
    transferA->moveTo(State::Ringing);
    transferA->moveTo(State::Established);
    pump.run_until_idle();
    EXPECT_EQ(changed, 1); // two additions, one call
    EXPECT_EQ(told, (std::vector<std::string>{"state " + std::to_string(a->eventId)}));

    // Once the earlier message has run, a new change must be posted again, or the repository would
    // fall silent after its first notification. Established to Aborting without the declined flag
    // gives 1024.
    transferA->moveTo(State::Aborting);
    pump.run_until_idle();
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(resultOf(*a), "1024");

    // A transfer that was never taken in has nothing prepared: its posts are dropped.
    FakeTransfer loose(storedEvent(), &storage, State::Trying, nullptr);
    loose.moveTo(State::Established);
    pump.run_until_idle();
    EXPECT_EQ(told.size(), 2u);

    // Released: no more calls.
    handle.reset();
    // The addition itself still succeeds, and the count stays at 1 because its listener was
    // released before.
    ASSERT_TRUE(repository.addTransfer(std::make_unique<FakeTransfer>(storedEvent(), &storage, State::Trying, nullptr)));
    pump.run_until_idle();
    EXPECT_EQ(changed, 1);
}

// Transfers are looked up by their event, so there can be one per event. The old one is destroyed
// inside addTransfer, before the pump runs, which means that its pointer is dead once the call
// returns.
TEST_F(FileTransferTest, ASecondTransferOfTheSameEventReplacesTheFirst) {
    FileTransfer::Repository repository;
    observe(repository);
    FileTransferEvent::Pointer event = storedEvent();
    std::vector<std::string> firstLog;
    auto first = std::make_unique<FakeTransfer>(event, &storage, State::Trying, &firstLog);
    FakeTransfer* old = first.get();
    ASSERT_TRUE(repository.addTransfer(std::move(first)));
    // A notification of the first one is still queued when it is replaced: it goes with it.
    old->moveTo(State::Ringing);
    auto second = std::make_unique<FakeTransfer>(event, &storage, State::Trying, &log);
    FakeTransfer* replacement = second.get();
    ASSERT_TRUE(repository.addTransfer(std::move(second)));
    EXPECT_EQ(firstLog, (std::vector<std::string>{"deleted"}));
    EXPECT_EQ(repository.transferCount(), 1);
    EXPECT_EQ(repository.find(event.get()), replacement);
    pump.run_until_idle();
    // The replacement has made no transition of its own, so a call here could only come from the
    // first transfer's queued message.
    EXPECT_TRUE(told.empty());

    // A null transfer and one without an event are both refused with false; without an event there
    // would be nothing to find the transfer by.
    EXPECT_FALSE(repository.addTransfer(nullptr));
    EXPECT_FALSE(repository.addTransfer(std::make_unique<FakeTransfer>(FileTransferEvent::Pointer(), &storage,
                                                                       State::Trying, nullptr)));
}

// A policy answer of proceed lets the offer ring and keeps it. The other two reject it with the
// policy's reason and delete it, and only incomingCallsDisabled also sets the declined flag, which
// shows as the word "declined" in the log.
TEST_F(FileTransferTest, IncomingOffersAreScreenedByThePolicy) {
    struct Case {
        std::int32_t disposition;
        const char* reason;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {Call::RejectReason::proceed, "", {"ring"}},
        {Call::RejectReason::reject, "busy now", {"reject busy now", "deleted"}},
        {Call::RejectReason::incomingCallsDisabled, "incoming calls are disabled",
         {"reject declined incoming calls are disabled", "deleted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        // In the first case the transfer lives until its repository goes at the end of the loop
        // body and logs "deleted" then, so the list has to be emptied before the next case.
        log.clear();
        told.clear();
        std::vector<std::string> askedFor;
        // Declared outside the factory so that the event can still be examined after a rejected
        // transfer has been destroyed.
        FileTransferEvent::Pointer offered;
        FileTransfer::Repository repository(
            {},
            [&](krel::array_const_ref<char> account) -> std::unique_ptr<FileTransfer::Base> {
                askedFor.push_back(str(account));
                offered = FileTransferEvent::Pointer(new FileTransferEvent());
                offered->direction = DirectionIncoming;
                offered->saveIfModified();
                return std::make_unique<FakeTransfer>(offered, &storage, State::IncomingTrying, &log);
            },
            [&](const FileTransfer::Repository::EventPointer&) {
                return Call::RejectReason(c.disposition, krel::string(krel::string_ref(c.reason)));
            });
        observe(repository);
        // Asking for the transfer, screening it and ringing or rejecting it all happen inside this
        // call; the log is compared before the pump runs.
        FileTransfer::Base* taken = repository.handleIncomingTransfer("acc-1");
        EXPECT_EQ(askedFor, (std::vector<std::string>{"acc-1"}));
        EXPECT_EQ(log, c.expected);
        pump.run_until_idle();
        if (c.disposition == Call::RejectReason::proceed) {
            ASSERT_NE(taken, nullptr);
            EXPECT_EQ(repository.find(offered.get()), taken);
            // Ringing is already an unanswered offer; accepting it later overwrites that.
            EXPECT_EQ(resultOf(*offered), "2");
            EXPECT_EQ(told, (std::vector<std::string>{"state " + std::to_string(offered->eventId)}));
            // The repository hands back the base type. The cast is valid because the factory above
            // makes nothing but FakeTransfer objects.
            static_cast<FakeTransfer*>(taken)->moveTo(State::Established);
            EXPECT_EQ(resultOf(*offered), "1");
        } else {
            // Answered and gone before any notification could run: nothing was written for it.
            EXPECT_EQ(taken, nullptr);
            EXPECT_EQ(repository.transferCount(), 0);
            EXPECT_TRUE(told.empty());
            EXPECT_EQ(resultOf(*offered), "");
        }
        offered.reset();
    }

    // No registration agent to ask, or nothing pending: no transfer.
    FileTransfer::Repository none;
    // Both cases return null: a repository built without a factory for transfers, and one whose
    // factory answers with an empty pointer.
    EXPECT_EQ(none.handleIncomingTransfer("acc-1"), nullptr);
    FileTransfer::Repository empty({}, [](krel::array_const_ref<char>) { return std::unique_ptr<FileTransfer::Base>(); });
    EXPECT_EQ(empty.handleIncomingTransfer("acc-1"), nullptr);
}

TEST_F(FileTransferTest, AnOfferAnsweredElsewhereLeavesTheHistory) {
    std::vector<std::uint32_t> removed;
    // The listener captures a local list by reference while the storage belongs to the fixture and
    // outlives it, so the listener is taken out again at the end under the same key.
    storage.eventRemovedListeners.set(Storage::ownerKey(this), [&](const Event& e) { removed.push_back(e.eventId); });
    FileTransfer::Repository repository;
    FileTransferEvent::Pointer event = storedEvent();
    const std::uint32_t id = event->eventId;
    auto owned = std::make_unique<FakeTransfer>(event, &storage, State::IncomingRinging, &log);
    FakeTransfer* transfer = owned.get();
    ASSERT_TRUE(repository.addTransfer(std::move(owned)));
    transfer->moveTo(State::AnsweredElsewhere);
    // The removal happens within the transition itself: the listener was called and the row is
    // gone before the pump has run. Only the transfer waits for the pump to leave the repository.
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{id}));
    EXPECT_EQ(storage.events.count(id), 0u);
    EXPECT_EQ(event->state, Removed);
    pump.run_until_idle();
    EXPECT_EQ(repository.transferCount(), 0);
    // The removed event is not written back by the releases that follow.
    event.reset();
    EXPECT_EQ(storage.events.count(id), 0u);
    storage.eventRemovedListeners.erase(Storage::ownerKey(this));
}

TEST_F(FileTransferTest, SavingRepairsThenWritesAndTheRepositoryCancelsWhatIsQueuedWhenItGoes) {
    // Built by hand and not by storedEvent(), so it is still unsaved here and save() has to give
    // it an id.
    FileTransferEvent::Pointer event(new FileTransferEvent());
    event->direction = DirectionIncoming;
    {
        FileTransfer::Repository repository;
        observe(repository);
        auto owned = std::make_unique<FakeTransfer>(event, &storage, State::IncomingTrying, &log);
        FakeTransfer* transfer = owned.get();
        ASSERT_TRUE(transfer->save());
        EXPECT_NE(event->eventId, 0u);
        EXPECT_EQ(event->state, Stored);
        ASSERT_TRUE(repository.addTransfer(std::move(owned)));
        transfer->moveTo(State::Established);
        transfer->advance(5);
        // Destroyed with both notifications and the changed call queued.
    }
    EXPECT_EQ(log, (std::vector<std::string>{"deleted"}));
    // The messages were queued while the repository existed, and running the pump after its end
    // must call none of its listeners.
    pump.run_until_idle();
    EXPECT_TRUE(told.empty());
    // The id is read while the event is still held, because the storage is searched by it after
    // the release. The cancelled notifications must not cost the outcome: the row still has to
    // hold "1".
    const std::uint32_t id = event->eventId;
    event.reset();
    EXPECT_EQ(str(storage.events[id].attributes.find(krel::string_ref(FileTransferEvent::fileTransferResultKey))->value.view()),
              "1");

    // Declared before the transfer that points to it, so it is destroyed after it. When writing
    // fails, save() returns false and the event stays New instead of passing for stored.
    RecordingStorage failing;
    failing.failWrites = true;
    FakeTransfer unsaved(FileTransferEvent::Pointer(new FileTransferEvent()), &failing, State::Trying, nullptr);
    EXPECT_FALSE(unsaved.save());
    EXPECT_EQ(unsaved.event()->state, New);
}

} // namespace
