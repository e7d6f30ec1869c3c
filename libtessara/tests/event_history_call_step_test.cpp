// A call step's history writes share one commit, made by a posted message after the step: the objects
// are written (and have their ids) at once, another reader sees the file change only when the turn
// commits, exactly once and with nothing written twice; a failed shared commit writes every object
// of the step again by itself; the operations that need their own outcome settle the step first; an
// ended call's write is in the file when the save returns, even for a process killed right after.
// The sqlite3 shell reads the file as a reader of its own.

#include "shared/Call/CallBase.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"

#include "event_history_sqlite_support.h"
#include "krel_message_pump.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace Rurezizer::EventHistory;
using krel_test::shell_quote;
using storage_test::kstring;
using storage_test::TempFolder;

using event_history_test::cli;
using event_history_test::expectConsistent;

// Counts the commits of the connection; vetoes the next `vetoes` of them.
struct CommitWatch {
    int commits = 0;
    int vetoes = 0;
    static int hook(void* self) {
        auto& watch = *static_cast<CommitWatch*>(self);
        if (watch.vetoes > 0) {
            --watch.vetoes;
            return 1;
        }
        ++watch.commits;
        return 0;
    }
};

class History {
public:
    History() {
        storage = std::make_unique<SqlStorage>(kstring(db), false);
        EXPECT_EQ(storage->database().openOutcome(), DatabaseOpenOutcome::opened);
        scope = std::make_unique<ScopedStorage>(*storage);
        stream = StreamPointer(new EventStream(kstring(key), 0));
        EXPECT_TRUE(storage->saveEventStream(*stream));
        sqlite3_commit_hook(storage->database().handle(), &CommitWatch::hook, &watch);
    }
    ~History() {
        sqlite3_commit_hook(storage->database().handle(), nullptr, nullptr);
        stream.reset();
        scope.reset();
        storage.reset();
    }
    std::string rows() { return cli(db, "SELECT e.eventId, a.value FROM Events e, EventAttributes a WHERE a.eventId=e.eventId AND a.key='callResult' ORDER BY e.eventId;"); }

    krel::message_pump pump;
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    const std::string key = "single:nx:sip:alice@example.org";
    CommitWatch watch;
    std::unique_ptr<SqlStorage> storage;
    std::unique_ptr<ScopedStorage> scope;
    StreamPointer stream;
};

EventPointer<Event> newCall(const std::string& key, const char* result) {
    EventPointer<Event> call = Event::create(EventType::Call);
    call->streamKey = kstring(key);
    call->timestamp = 1000;
    call->direction = DirectionIncoming;
    call->accountId = "account-1";
    call->setAttribute(CallEvent::callResultKey, result);
    RemoteUser peer;
    peer.transportUri = "sip:bob@example.org";
    peer.genericUri = "nx:sip:bob@example.org";
    call->remoteUsers.push_back(std::move(peer));
    return call;
}

std::string idText(const EventPointer<Event>& event) { return std::to_string(event->eventId); }

TEST(EventHistoryCallStep, TheWritesOfAStepCommitOnceAfterTheTurn) {
    History history;
    SqlStorage& storage = *history.storage;
    const int before = history.watch.commits;
    storage.deferCommit();
    EventPointer<Event> call = newCall(history.key, "2");
    ASSERT_TRUE(storage.saveEvent(*call));
    // The id is there for whoever needs it in this step, and the object is Stored.
    EXPECT_NE(call->eventId, 0u);
    EXPECT_EQ(call->state, Stored);
    call->setAttribute(CallEvent::callResultKey, "8");
    { EventPointer<Event> released = call; } // write-on-release, inside the step
    history.stream->markSeen(500);
    ASSERT_TRUE(storage.saveEventStream(*history.stream));
    EXPECT_TRUE(storage.database().in_transaction());
    EXPECT_EQ(history.watch.commits, before);
    EXPECT_EQ(history.rows(), "") << "another reader sees nothing before the step commits";

    history.pump.run_until_idle();
    EXPECT_FALSE(storage.database().in_transaction());
    EXPECT_EQ(history.watch.commits, before + 1);
    // One row, with the step's last value: nothing written twice.
    EXPECT_EQ(history.rows(), idText(call) + "|8\n");
    EXPECT_EQ(cli(history.db, "SELECT COUNT(*) FROM RemoteUsers;"), "1\n");
    EXPECT_EQ(cli(history.db, "SELECT lastSeenTimestamp FROM Streams;"), "500.0\n");
    expectConsistent(history.db);

    // Outside a step every write commits by itself, as before.
    call->setAttribute(CallEvent::callResultKey, "1");
    call->saveIfModified();
    EXPECT_EQ(history.watch.commits, before + 2);
    EXPECT_EQ(history.rows(), idText(call) + "|1\n");
}

TEST(EventHistoryCallStep, AFailedSharedCommitWritesEveryObjectAgainByItself) {
    const struct {
        const char* name;
        int vetoes;     // commits refused from the step's own on
        bool rewritten; // whether the objects' own writes got through afterwards
    } cases[] = {
        {"only the shared commit fails", 1, true},
        {"the writes again fail as well", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        History history;
        SqlStorage& storage = *history.storage;
        EventPointer<Event> kept = newCall(history.key, "1");
        ASSERT_TRUE(storage.saveEvent(*kept));
        const std::uint32_t keptId = kept->eventId;

        storage.deferCommit();
        EventPointer<Event> fresh = newCall(history.key, "2");
        ASSERT_TRUE(storage.saveEvent(*fresh));
        const std::uint32_t freshId = fresh->eventId;
        kept->setAttribute(CallEvent::callResultKey, "4");
        kept->remoteUsers[0].displayName = "Bob";
        kept->remoteUsers[0].markModified();
        ASSERT_TRUE(storage.saveEvent(*kept));
        history.watch.vetoes = c.vetoes;
        EXPECT_FALSE(storage.commitDeferredWrites());
        EXPECT_FALSE(storage.database().in_transaction());
        history.watch.vetoes = 0;

        if (c.rewritten) {
            // The same ids, the step's values, every sub-record.
            EXPECT_EQ(fresh->eventId, freshId);
            EXPECT_EQ(fresh->state, Stored);
            EXPECT_EQ(kept->state, Stored);
            EXPECT_EQ(history.rows(), std::to_string(keptId) + "|4\n" + std::to_string(freshId) + "|2\n");
            EXPECT_EQ(cli(history.db, "SELECT eventId, displayName FROM RemoteUsers ORDER BY eventId;"),
                      std::to_string(keptId) + "|Bob\n" + std::to_string(freshId) + "|\n");
        } else {
            // As after any failed write: the new event unsaved, without the id the next insert may take;
            // the stored one still to be written; the file as it was before the step.
            EXPECT_EQ(fresh->eventId, 0u);
            EXPECT_EQ(fresh->state, New);
            EXPECT_EQ(Event::findLive(freshId), nullptr);
            EXPECT_EQ(kept->state, Modified);
            EXPECT_EQ(history.rows(), std::to_string(keptId) + "|1\n");
            fresh->saveIfModified();
            { EventPointer<Event> released = kept; }
            EXPECT_EQ(fresh->state, Stored);
            EXPECT_EQ(kept->state, Stored);
            EXPECT_EQ(history.rows(), std::to_string(keptId) + "|4\n" + idText(fresh) + "|2\n");
        }
        expectConsistent(history.db);
    }
}

TEST(EventHistoryCallStep, OperationsThatNeedTheirOwnOutcomeSettleTheStepFirst) {
    History history;
    SqlStorage& storage = *history.storage;
    storage.deferCommit();
    EventPointer<Event> call = newCall(history.key, "2");
    ASSERT_TRUE(storage.saveEvent(*call));
    ASSERT_TRUE(storage.deleteEvents(krel::array_set<std::uint32_t>{call->eventId}));
    EXPECT_FALSE(storage.database().in_transaction());
    EXPECT_EQ(history.rows(), "");

    // A caller's own transaction is its own: the step's writes are in the file before it starts, and
    // its rollback takes only its own.
    storage.deferCommit();
    EventPointer<Event> second = newCall(history.key, "1");
    ASSERT_TRUE(storage.saveEvent(*second));
    ASSERT_TRUE(storage.beginTransaction());
    EventPointer<Event> dropped = newCall(history.key, "8");
    ASSERT_TRUE(storage.saveEvent(*dropped));
    ASSERT_TRUE(storage.rollbackTransaction());
    EXPECT_EQ(history.rows(), idText(second) + "|1\n");
    // Nothing is left to commit later, and a deferral inside a caller's transaction does nothing.
    history.pump.run_until_idle();
    ASSERT_TRUE(storage.beginTransaction());
    storage.deferCommit();
    ASSERT_TRUE(storage.commitTransaction());
    EXPECT_FALSE(storage.database().in_transaction());
    history.pump.run_until_idle();
    EXPECT_FALSE(storage.database().in_transaction());
    expectConsistent(history.db);
}

TEST(EventHistoryCallStep, ACommitAskedForInsideOneOfTheStepsWritesFollowsThatWrite) {
    History history;
    SqlStorage& storage = *history.storage;
    storage.deferCommit();
    EventPointer<Event> call = newCall(history.key, "2");
    ASSERT_TRUE(storage.saveEvent(*call));
    // As a write's listener would find it: the write's own savepoint is open.
    ASSERT_TRUE(storage.database().begin_nested());
    EXPECT_FALSE(storage.commitDeferredWrites());
    EXPECT_TRUE(storage.database().in_transaction());
    ASSERT_TRUE(storage.database().commit_nested());
    EXPECT_EQ(history.rows(), "");
    history.pump.run_until_idle();
    EXPECT_FALSE(storage.database().in_transaction());
    EXPECT_EQ(history.rows(), idText(call) + "|2\n");
    expectConsistent(history.db);
}

TEST(EventHistoryCallStep, AStepStillOpenWhenTheStoreGoesIsCommitted) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    krel::message_pump pump;
    std::uint32_t id = 0;
    {
        SqlStorage storage(kstring(db), false);
        ScopedStorage scope(storage);
        StreamPointer stream(new EventStream(kstring("legacy:calls"), 0));
        ASSERT_TRUE(storage.saveEventStream(*stream));
        storage.deferCommit();
        EventPointer<Event> call = newCall("legacy:calls", "2");
        ASSERT_TRUE(storage.saveEvent(*call));
        id = call->eventId;
    }
    EXPECT_EQ(cli(db, "SELECT eventId FROM Events;"), std::to_string(id) + "\n");
    pump.run_until_idle();
    expectConsistent(db);
}

// ---- the call's side

class StepCall final : public Call::Base {
public:
    StepCall() : Base(CallEvent::Pointer(new CallEvent()), nullptr, krel::string_ref("account-1"), krel::string_ref("agent-1")) {
        mEvent->accountId = "account-1";
        mEvent->streamKey = "legacy:calls";
        mEvent->direction = DirectionIncoming;
    }
    Call::State::Type state() const override { return current; }
    const Registrator::Account* registratorAccount(krel::string_ref) override { return nullptr; }
    Call::State::Type current = Call::State::IncomingRinging;
};

TEST(EventHistoryCallStep, ALiveCallCommitsAfterItsStepAndAnEndedCallAtOnce) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    krel::message_pump pump;
    SqlStorage storage(kstring(db), true);
    ScopedStorage scope(storage);
    ASSERT_TRUE(storage.database().ensureLegacyCallsStream());
    const auto stored = [&] { return cli(db, "SELECT a.value FROM EventAttributes a WHERE a.key='callResult';"); };
    const struct {
        const char* name;
        Call::State::Type live;
        // Whether the commit waits past the loop's next turn (a placed call or an answered one, before
        // its next state).
        bool waits;
    } cases[] = {
        {"an arriving call ringing", Call::State::IncomingRinging, false},
        {"a placed call whose INVITE is being prepared", Call::State::Trying, true},
        {"an answered call whose 200 is being prepared", Call::State::IncomingAnswered, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(storage.deleteAllEvents());
        StepCall call;
        call.current = c.live;
        call.event()->setAttribute(CallEvent::callResultKey, "2");
        call.saveHistoryEvent();
        EXPECT_NE(call.event()->eventId, 0u);
        EXPECT_EQ(stored(), "");
        pump.run_until_idle();
        EXPECT_EQ(stored(), c.waits ? "" : "2\n");
        if (c.waits) {
            // Its next state commits after that turn.
            call.current = Call::State::Ringing;
            call.saveHistoryEvent();
            pump.run_until_idle();
            EXPECT_EQ(stored(), "2\n");
        }
        call.current = Call::State::Terminated;
        call.event()->setAttribute(CallEvent::callResultKey, "1");
        call.saveHistoryEvent();
        EXPECT_FALSE(storage.database().in_transaction());
        EXPECT_EQ(stored(), "1\n") << "in the file before the save returned";
    }

    // The same for a process killed right after the ended call's save, its loop never turning again.
    ASSERT_TRUE(storage.deleteAllEvents());
    const pid_t pid = ::fork();
    if (pid == 0) {
        SqlStorage own(kstring(db), true);
        ScopedStorage ownScope(own);
        StepCall call;
        call.event()->setAttribute(CallEvent::callResultKey, "2");
        call.saveHistoryEvent();
        call.current = Call::State::IncomingMissed;
        call.event()->setAttribute(CallEvent::callResultKey, "8");
        call.saveHistoryEvent();
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(stored(), "8\n");
    expectConsistent(db);
}

} // namespace
