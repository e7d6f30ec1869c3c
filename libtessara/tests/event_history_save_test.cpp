// The SQL event store's writes: events, streams and moves written through the store come back after a
// restart as they were; a write that fails for any reason (a lock held by another process, a file that
// may not grow, a COMMIT vetoed) changes neither the file nor the objects, and the next release writes
// them; live objects whose rows went are retired. The sqlite3 shell reads the rows back and checks
// every file the scenarios leave.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include "event_history_sqlite_support.h"
#include "krel_message_pump.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;
using event_history_test::LockingShell;
using krel_test::read_file;
using krel_test::shell_quote;
using storage_test::kstring;
using storage_test::TempFolder;

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

using event_history_test::cli;
using event_history_test::expectConsistent;

// A store on a fresh file in its own folder, current for the events and streams while open.
class History {
public:
    explicit History(bool legacyStream = false) : _legacyStream(legacyStream) { open(); }
    ~History() { close(); }

    void open() {
        storage = std::make_unique<SqlStorage>(kstring(db), _legacyStream);
        ASSERT_EQ(storage->database().openOutcome(), DatabaseOpenOutcome::opened);
        scope = std::make_unique<ScopedStorage>(*storage);
    }
    void close() {
        scope.reset();
        storage.reset();
    }

    // Change notifications are posted to the loop; nothing here runs it.
    krel::message_pump pump;
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    std::unique_ptr<SqlStorage> storage;

private:
    bool _legacyStream;
    std::unique_ptr<ScopedStorage> scope;
};

StreamPointer storedStream(SqlStorage& storage, const std::string& key, double lastSeen = 0) {
    StreamPointer stream(new EventStream(kstring(key), 0));
    stream->lastSeenTimestamp = lastSeen;
    EXPECT_TRUE(storage.saveEventStream(*stream)) << key;
    return stream;
}

RemoteUser remoteUser(const std::string& uri, const std::string& name) {
    RemoteUser user;
    user.transportUri = kstring(uri);
    user.genericUri = kstring("nx:" + uri);
    user.displayName = kstring(name);
    return user;
}

EventAttachment attachment(const std::string& path, std::uint32_t status) {
    EventAttachment a;
    putAttribute(a.attributes, EventAttachment::contentPathKey, kstring(path), AttributeFileReference);
    putAttribute(a.attributes, EventAttachment::contentTypeKey, "image/png");
    a.status = status;
    return a;
}

// An incoming call answered (or missed) at `time`, with one remote user and five attributes.
EventPointer<Event> callEvent(const std::string& key, double time, bool missed) {
    EventPointer<Event> call = Event::create(EventType::Call);
    call->streamKey = kstring(key);
    call->timestamp = time;
    call->direction = DirectionIncoming;
    call->accountId = "account-1";
    call->sender = "sip:me@example.org";
    call->setAttribute(CallEvent::callResultKey, missed ? "2" : "1");
    call->setAttribute(CallEvent::callDurationKey, missed ? "0" : "93");
    call->setAttribute(CallEvent::callIdKey, "a84b4c76e66710");
    call->setAttribute(CallEvent::hangupReasonKey, "BYE");
    call->setAttribute(CallEvent::incomingVideoKey, "0");
    RemoteUser peer = remoteUser("sip:alice@example.org", "Alice");
    putAttribute(peer.attributes, RemoteUser::smartUriKey, "sip:alice@smart.example.org");
    call->remoteUsers.push_back(std::move(peer));
    return call;
}

EventPointer<Event> messageEvent(const std::string& key, double time, const std::string& body) {
    EventPointer<Event> message = Event::create(EventType::Message);
    message->streamKey = kstring(key);
    message->timestamp = time;
    message->direction = DirectionIncoming;
    message->setAttribute(MessageEvent::bodyKey, kstring(body));
    return message;
}

std::uint32_t attributeType(const AttributeMap& map, const char* key) {
    return findAttribute(map, key).type;
}

std::string attributeText(const AttributeMap& map, const char* key) {
    return str(findAttribute(map, key).value);
}

// The events of the whole history, newest first.
EventList page(SqlStorage& storage) {
    EventList out;
    EXPECT_TRUE(storage.getEvents(out, Storage::Query(), Storage::QueryPage()));
    return out;
}

TEST(EventHistorySave, CallMessageAndTransferEventsComeBackAfterARestart) {
    History history;
    const std::string alice = "single:nx:sip:alice@example.org";
    std::uint32_t callId = 0, messageId = 0, transferId = 0, oldMessageId = 0;
    {
        const StreamPointer stream = storedStream(*history.storage, alice, 1000);
        EventPointer<Event> call = callEvent(alice, 1500.25, true);
        EventPointer<Event> message = messageEvent(alice, 2000.5, "it's here: '); DROP TABLE Events;--");
        RemoteUser bob = remoteUser("sip:bob@example.org", "Bob");
        putAttribute(bob.attributes, RemoteUser::fullTransportUriKey, "sip:bob@example.org;transport=tls");
        bob.status = DeliveryDelivered;
        bob.timeDelivered = 2001.75;
        message->remoteUsers.push_back(remoteUser("sip:alice@example.org", "Alice"));
        message->remoteUsers.push_back(std::move(bob));
        message->addAttachment(attachment("/data/attachments/photo.png", EventAttachment::statusDownloaded));
        EventPointer<Event> transfer = Event::create(EventType::FileTransfer);
        transfer->streamKey = kstring(alice);
        transfer->timestamp = 2500;
        transfer->direction = DirectionOutgoing;
        putAttribute(transfer->attributes, FileTransferEvent::pathKey, "/data/transfers/report.pdf",
                     AttributeFileReference);
        transfer->setAttribute(FileTransferEvent::sizeKey, "123456");
        transfer->remoteUsers.push_back(remoteUser("sip:alice@example.org", "Alice"));
        // Seen before the stream's seen time: read.
        EventPointer<Event> oldMessage = messageEvent(alice, 900, "old news");

        for (Event* event : {call.get(), message.get(), transfer.get(), oldMessage.get()}) {
            event->saveIfModified();
            EXPECT_NE(event->eventId, 0u);
            EXPECT_EQ(event->state, Stored);
            EXPECT_EQ(Event::findLive(event->eventId), event);
        }
        EXPECT_NE(message->attachments[0].id, 0u);
        callId = call->eventId;
        messageId = message->eventId;
        transferId = transfer->eventId;
        oldMessageId = oldMessage->eventId;
        EXPECT_EQ(stream->unreadCount, 2u);
        EXPECT_EQ(stream->eventId, transferId);
    }
    history.close();
    ASSERT_EQ(Event::liveCount(), 0);
    ASSERT_EQ(EventStream::liveCount(), 0);
    EXPECT_EQ(cli(history.db, "SELECT eventId, unread FROM Events ORDER BY eventId;"),
              std::to_string(callId) + "|1\n" + std::to_string(messageId) + "|1\n" + std::to_string(transferId) +
                  "|0\n" + std::to_string(oldMessageId) + "|0\n");
    EXPECT_EQ(cli(history.db, "SELECT value, refCount FROM Attachments ORDER BY value;"),
              "/data/attachments/photo.png|1\n/data/transfers/report.pdf|1\n");
    expectConsistent(history.db);

    history.open();
    const EventList events = page(*history.storage);
    ASSERT_EQ(events.entries.size(), 4);
    EXPECT_EQ(events.totalCount, 4);
    const std::uint32_t order[] = {transferId, messageId, callId, oldMessageId};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events.entries[i].event->eventId, order[i]) << i;
        EXPECT_EQ(events.entries[i].event->state, Stored);
    }
    const Event& transfer = *events.entries[0].event;
    EXPECT_EQ(transfer.eventType, EventType::FileTransfer);
    EXPECT_EQ(transfer.direction, DirectionOutgoing);
    EXPECT_EQ(attributeType(transfer.attributes, FileTransferEvent::pathKey), AttributeFileReference);
    EXPECT_EQ(attributeText(transfer.attributes, FileTransferEvent::sizeKey), "123456");

    const Event& message = *events.entries[1].event;
    EXPECT_EQ(attributeText(message.attributes, MessageEvent::bodyKey), "it's here: '); DROP TABLE Events;--");
    ASSERT_EQ(message.remoteUsers.size(), 2);
    const RemoteUser& bob = message.remoteUsers[1];
    EXPECT_EQ(str(bob.transportUri), "sip:bob@example.org");
    EXPECT_EQ(str(bob.displayName), "Bob");
    EXPECT_EQ(bob.status, DeliveryDelivered);
    EXPECT_DOUBLE_EQ(bob.timeDelivered, 2001.75);
    EXPECT_EQ(attributeText(bob.attributes, RemoteUser::fullTransportUriKey), "sip:bob@example.org;transport=tls");
    ASSERT_EQ(message.attachments.size(), 1);
    EXPECT_EQ(message.attachments[0].status, EventAttachment::statusDownloaded);
    EXPECT_EQ(attributeType(message.attachments[0].attributes, EventAttachment::contentPathKey),
              AttributeFileReference);
    EXPECT_EQ(attributeText(message.attachments[0].attributes, EventAttachment::contentTypeKey), "image/png");

    const Event& call = *events.entries[2].event;
    EXPECT_EQ(call.eventType, EventType::Call);
    EXPECT_DOUBLE_EQ(call.timestamp, 1500.25);
    EXPECT_EQ(str(call.accountId), "account-1");
    EXPECT_EQ(str(call.sender), "sip:me@example.org");
    EXPECT_EQ(call.attributes.size(), 5);
    EXPECT_EQ(attributeText(call.attributes, CallEvent::callResultKey), "2");
    ASSERT_EQ(call.remoteUsers.size(), 1);
    EXPECT_EQ(attributeText(call.remoteUsers[0].attributes, RemoteUser::smartUriKey), "sip:alice@smart.example.org");

    EventStreamList streams;
    ASSERT_TRUE(history.storage->getEventStreams(streams, Storage::StreamQuery(), Storage::QueryPage()));
    ASSERT_EQ(streams.entries.size(), 1);
    EXPECT_EQ(str(streams.entries[0].stream->streamKey), alice);
    EXPECT_EQ(streams.entries[0].stream->unreadCount, 2u);
    EXPECT_EQ(streams.entries[0].stream->eventId, transferId);
    EXPECT_DOUBLE_EQ(streams.entries[0].stream->lastEventTimestamp, 2500);
    EXPECT_EQ(history.storage->getUnreadCount(Storage::StreamQuery()), 2);
}

TEST(EventHistorySave, OnlyWhatChangedIsWritten) {
    History history;
    SqlStorage& storage = *history.storage;
    const std::string key = "single:nx:sip:alice@example.org";
    const StreamPointer stream = storedStream(storage, key, 1000);
    EventPointer<Event> call = callEvent(key, 1000, true);
    call->addAttachment(attachment("/data/recordings/call.wav", 2));
    ASSERT_TRUE(storage.saveEvent(*call));
    const std::string id = std::to_string(call->eventId);
    // Its time equals the stream's seen time: read.
    EXPECT_EQ(cli(history.db, "SELECT unread FROM Events;"), "0\n");

    {
        SCOPED_TRACE("a stored event without changes");
        storage.changedEventIds.clear();
        const std::int32_t statements = storage.statementsRun();
        const std::int32_t changes = storage.changeCount;
        EXPECT_TRUE(storage.saveEvent(*call));
        EXPECT_EQ(storage.statementsRun(), statements);
        EXPECT_EQ(storage.changeCount, changes + 1);
        EXPECT_TRUE(storage.changedEventIds.empty());
    }
    {
        SCOPED_TRACE("a removed event");
        EventPointer<Event> removed = messageEvent(key, 1100, "gone");
        removed->markRemoved(false);
        EXPECT_TRUE(storage.saveEvent(*removed));
        EXPECT_EQ(removed->eventId, 0u);
        EXPECT_EQ(cli(history.db, "SELECT COUNT(*) FROM Events;"), "1\n");
    }
    {
        SCOPED_TRACE("a remote user added to a stored event, the event row unchanged");
        call->remoteUsers.push_back(remoteUser("sip:bob@example.org", "Bob"));
        EXPECT_EQ(call->state, Stored);
        call->saveIfModified();
        EXPECT_EQ(call->state, Stored);
        EXPECT_EQ(cli(history.db, "SELECT transportUri FROM RemoteUsers ORDER BY transportUri;"),
                  "sip:alice@example.org\nsip:bob@example.org\n");
    }
    {
        SCOPED_TRACE("a remote user taken out");
        call->remoteUsers.erase(0, 1);
        call->markModified();
        call->saveIfModified();
        EXPECT_EQ(cli(history.db, "SELECT transportUri FROM RemoteUsers;"), "sip:bob@example.org\n");
        // Its attributes reference the event and stay, unread.
        EXPECT_EQ(cli(history.db, "SELECT transportUri FROM RemoteUserAttributes;"), "sip:alice@example.org\n");
        EXPECT_EQ(cli(history.db, "SELECT value, refCount FROM Attachments;"), "/data/recordings/call.wav|1\n");
    }
    {
        SCOPED_TRACE("a modified event whose row was deleted meanwhile");
        EXPECT_EQ(cli(history.db, "DELETE FROM Events WHERE eventId=" + id + ";"), "");
        call->setAttribute(CallEvent::callDurationKey, "12");
        call->saveIfModified();
        EXPECT_EQ(call->state, Stored);
        EXPECT_EQ(cli(history.db, "SELECT eventId FROM Events;"), id + "\n");
        // The deletion took the sub-records with it: they are written again with the row.
        EXPECT_EQ(cli(history.db, "SELECT eventId, transportUri FROM RemoteUsers;"), id + "|sip:bob@example.org\n");
        EXPECT_EQ(cli(history.db, "SELECT eventAttachmentId, eventId FROM EventAttachments;"),
                  std::to_string(call->attachments[0].id) + "|" + id + "\n");
        EXPECT_EQ(cli(history.db, "SELECT value FROM EventAttributes WHERE key='callDuration';"), "12\n");
        EXPECT_EQ(cli(history.db, "SELECT value, refCount FROM Attachments;"), "/data/recordings/call.wav|1\n");
    }
    expectConsistent(history.db);
}

// How a failed write is brought about, with the codes it may show as.
enum class Failure { lockedByShell, fileMayNotGrow, commitVetoed };

int vetoCommit(void*) {
    return 1;
}

// Loads the event in a child whose files may not grow past their size, changes it and saves it;
// the exit status tells the save's answer and the event's state afterwards.
int saveUnderFileSizeLimit(const std::string& db, std::uint32_t id) {
    const off_t limit = static_cast<off_t>(read_file(db).size());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        SqlStorage storage(kstring(db), false);
        ScopedStorage scope(storage);
        EventPointer<Event> event = Event::load(id);
        if (!event)
            ::_exit(100);
        event->setAttribute(MessageEvent::bodyKey, kstring(std::string(256 * 1024, 'x')));
        const bool saved = storage.saveEvent(*event);
        ::_exit((saved ? 1 : 0) + 2 * static_cast<int>(event->state));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EventHistorySave, AFailedWriteLeavesFileAndObjectsAndTheNextReleaseWrites) {
    const struct {
        const char* name;
        Failure failure;
    } cases[] = {
        {"a second sqlite3 holds an exclusive lock", Failure::lockedByShell},
        {"the file may not grow", Failure::fileMayNotGrow},
        {"a commit hook turns COMMIT into a rollback", Failure::commitVetoed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        History history;
        SqlStorage& storage = *history.storage;
        const std::string key = "single:nx:sip:alice@example.org";
        const StreamPointer stream = storedStream(storage, key);
        EventPointer<Event> stored = messageEvent(key, 1000, "first");
        ASSERT_TRUE(storage.saveEvent(*stored));
        const std::uint32_t id = stored->eventId;
        const std::string before = read_file(history.db);
        ASSERT_FALSE(before.empty());

        if (c.failure == Failure::fileMayNotGrow) {
            // The child's own objects; the parent's stay as they are.
            const int code = saveUnderFileSizeLimit(history.db, id);
            EXPECT_EQ(code, 2 * static_cast<int>(Modified)) << "failed and still Modified";
            EXPECT_EQ(read_file(history.db), before);
            stored->setAttribute(MessageEvent::bodyKey, kstring(std::string(256 * 1024, 'x')));
            stored->saveIfModified();
            EXPECT_EQ(stored->state, Stored);
            EXPECT_EQ(cli(history.db, "SELECT length(value) FROM EventAttributes WHERE key='body';"), "262144\n");
            expectConsistent(history.db);
            continue;
        }

        EventPointer<Event> fresh = messageEvent(key, 2000, "second");
        fresh->addAttachment(attachment("/data/attachments/a.png", 0));
        stored->setAttribute(MessageEvent::bodyKey, "first, edited");
        const std::int32_t changes = storage.changeCount;
        {
            std::unique_ptr<LockingShell> lock;
            if (c.failure == Failure::lockedByShell) {
                lock = std::make_unique<LockingShell>(history.db);
                ASSERT_TRUE(lock->locked());
            } else {
                sqlite3_commit_hook(storage.database().handle(), vetoCommit, nullptr);
            }
            EXPECT_FALSE(storage.saveEvent(*fresh));
            EXPECT_EQ(fresh->state, New);
            EXPECT_EQ(fresh->eventId, 0u);
            EXPECT_EQ(fresh->attachments[0].id, 0u);
            // A release of one handle of the changed event tries and fails; the other handle keeps it.
            { EventPointer<Event> another = stored; }
            EXPECT_EQ(stored->state, Modified);
            stream->markSeen(5000);
            EXPECT_FALSE(storage.saveEventStream(*stream));
            EXPECT_EQ(stream->state, Modified);
            EXPECT_EQ(storage.changeCount, changes);
            EXPECT_FALSE(storage.database().in_transaction());
            EXPECT_EQ(read_file(history.db), before);
            sqlite3_commit_hook(storage.database().handle(), nullptr, nullptr);
        }
        { EventPointer<Event> another = stored; }
        EXPECT_EQ(stored->state, Stored);
        EXPECT_TRUE(storage.saveEvent(*fresh));
        { StreamPointer another = stream; }
        EXPECT_EQ(stream->state, Stored);
        EXPECT_EQ(cli(history.db, "SELECT lastSeenTimestamp FROM Streams;"), "5000.0\n");
        EXPECT_EQ(cli(history.db, "SELECT e.eventId, a.value FROM Events e, EventAttributes a WHERE "
                                  "a.eventId=e.eventId AND a.key='body' ORDER BY e.eventId;"),
                  std::to_string(id) + "|first, edited\n" + std::to_string(fresh->eventId) + "|second\n");
        EXPECT_EQ(cli(history.db, "SELECT COUNT(*) FROM EventAttachments;"), "1\n");
        expectConsistent(history.db);
    }
}

TEST(EventHistorySave, AnAttachmentOfAFailedSaveDoesNotTakeAnotherEventsRow) {
    History history;
    SqlStorage& storage = *history.storage;
    const std::string key = "single:nx:sip:alice@example.org";
    const StreamPointer stream = storedStream(storage, key);
    EventPointer<Event> first = messageEvent(key, 1000, "first");
    first->addAttachment(attachment("/data/attachments/first.png", 0));
    sqlite3_commit_hook(storage.database().handle(), vetoCommit, nullptr);
    ASSERT_FALSE(storage.saveEvent(*first));
    sqlite3_commit_hook(storage.database().handle(), nullptr, nullptr);

    // The identifier the vetoed save had is handed out again.
    EventPointer<Event> second = messageEvent(key, 2000, "second");
    second->addAttachment(attachment("/data/attachments/second.png", 0));
    ASSERT_TRUE(storage.saveEvent(*second));
    ASSERT_TRUE(storage.saveEvent(*first));
    EXPECT_NE(first->attachments[0].id, second->attachments[0].id);
    EXPECT_EQ(cli(history.db, "SELECT a.eventId, aa.value FROM EventAttachments a, EventAttachmentAttributes aa "
                              "WHERE aa.eventAttachmentId=a.eventAttachmentId AND aa.key='contentPath' "
                              "ORDER BY a.eventId;"),
              std::to_string(second->eventId) + "|/data/attachments/second.png\n" + std::to_string(first->eventId) +
                  "|/data/attachments/first.png\n");
    expectConsistent(history.db);
}

TEST(EventHistorySave, WritesInsideAnExplicitTransactionCommitOrRollBackTogether) {
    History history;
    SqlStorage& storage = *history.storage;
    const std::string key = "single:nx:sip:alice@example.org";
    const StreamPointer stream = storedStream(storage, key);
    ASSERT_TRUE(storage.beginTransaction());
    EventPointer<Event> kept = messageEvent(key, 1000, "kept");
    EXPECT_TRUE(storage.saveEvent(*kept));
    EXPECT_TRUE(storage.database().in_transaction());
    ASSERT_TRUE(storage.commitTransaction());
    ASSERT_TRUE(storage.beginTransaction());
    EventPointer<Event> dropped = messageEvent(key, 2000, "dropped");
    EXPECT_TRUE(storage.saveEvent(*dropped));
    ASSERT_TRUE(storage.rollbackTransaction());
    EXPECT_FALSE(storage.database().in_transaction());
    EXPECT_EQ(cli(history.db, "SELECT value FROM EventAttributes;"), "kept\n");
    expectConsistent(history.db);
}

TEST(EventHistorySave, AChildKilledInABurstOfSavesLeavesAConsistentFile) {
    History history;
    const std::string key = "single:nx:sip:alice@example.org";
    { const StreamPointer stream = storedStream(*history.storage, key); }
    history.close();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        SqlStorage storage(kstring(history.db), false);
        ScopedStorage scope(storage);
        for (int i = 0;; ++i) {
            EventPointer<Event> call = callEvent(key, 1000 + i, i % 2 == 0);
            if (!storage.saveEvent(*call))
                ::_exit(1);
            if (i == 50 && ::write(ready[1], "x", 1) != 1)
                ::_exit(2);
        }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    expectConsistent(history.db);
    // Every event that is there is there whole, and the stream's summary matches its events.
    EXPECT_EQ(cli(history.db, "SELECT COUNT(*) FROM Events e WHERE (SELECT COUNT(*) FROM EventAttributes a WHERE "
                              "a.eventId=e.eventId) != 5 OR (SELECT COUNT(*) FROM RemoteUsers u WHERE "
                              "u.eventId=e.eventId) != 1;"),
              "0\n");
    EXPECT_EQ(cli(history.db, "SELECT s.unreadCount = (SELECT COUNT(*) FROM Events WHERE unread=1), s.eventId = "
                              "(SELECT MAX(eventId) FROM Events) FROM Streams s;"),
              "1|1\n");
    history.open();
    const EventList events = page(*history.storage);
    EXPECT_GT(events.totalCount, 50);
    EXPECT_EQ(events.entries.size(), events.totalCount);
}

TEST(EventHistorySave, StreamsComeBackWithPartiesAttributesAndTheirSummary) {
    History history;
    SqlStorage& storage = *history.storage;
    const std::string quoted = ":it's a 'stream'";
    std::vector<std::string> unreadTold;
    int owner = 0;
    storage.unreadCountListeners.set(Storage::ownerKey(&owner), [&](krel::array_const_ref<char> key) {
        unreadTold.push_back(str(key));
    });
    {
        StreamPointer stream(new EventStream(kstring(quoted), 0));
        StreamParty party(krel::array_const_ref<char>("sip:carol@example.org"));
        party.genericUri = "nx:sip:carol@example.org";
        party.displayName = "Carol";
        party.contactId = "c-17";
        party.contactSource = Rurezizer::Contacts::ContactSourceType::ab();
        putAttribute(party.attributes, StreamParty::rightsKey, "3", 5);
        stream->addParty(std::move(party));
        stream->setAttribute(EventStream::nameKey, "Carol's 'group'");
        stream->isOpen = false;
        stream->lastSeenTimestamp = 100;
        ASSERT_TRUE(storage.saveEventStream(*stream));
        EXPECT_EQ(stream->state, Stored);
        EventPointer<Event> read = messageEvent(quoted, 50, "read");
        EventPointer<Event> unread = messageEvent(quoted, 150, "unread");
        EventPointer<Event> hidden = messageEvent(quoted, 300, "hidden");
        hidden->hidden = true;
        for (Event* event : {read.get(), unread.get(), hidden.get()})
            ASSERT_TRUE(storage.saveEvent(*event));
        EXPECT_EQ(stream->unreadCount, 1u);
        EXPECT_EQ(stream->eventId, unread->eventId);
        EXPECT_EQ(unreadTold, std::vector<std::string>{quoted});

        // Within the slack after the seen time counts as seen.
        stream->lastSeenTimestamp = 150 - 0.00005;
        ASSERT_TRUE(storage.saveEventStream(*stream));
        EXPECT_EQ(stream->unreadCount, 0u);
        EXPECT_EQ(cli(history.db, "SELECT SUM(unread), (SELECT unreadCount FROM Streams) FROM Events WHERE hidden=0;"), "0|0\n");
        EXPECT_EQ(unreadTold, (std::vector<std::string>{quoted, quoted}));

        // A live stream comes back as the same object.
        EventStreamList live;
        ASSERT_TRUE(storage.getEventStreams(live, Storage::StreamQuery(), Storage::QueryPage()));
        ASSERT_EQ(live.entries.size(), 1);
        EXPECT_EQ(live.entries[0].stream.get(), stream.get());
        EXPECT_TRUE(live.entries[0].live);
    }
    // Not in memory, its only visible events hidden: the stored unread count of 3 goes to 0, and the
    // listeners hear of it.
    EXPECT_EQ(cli(history.db, "INSERT INTO Streams(streamKey,unreadCount) VALUES('single:only-hidden',3);"
                              "INSERT INTO Events(streamKey,timestamp,eventType,direction,hidden,unread) "
                              "VALUES('single:only-hidden',10,2,1,1,1);"),
              "");
    EventPointer<Event> hiddenToo = messageEvent("single:only-hidden", 20, "hidden too");
    hiddenToo->hidden = true;
    ASSERT_TRUE(storage.saveEvent(*hiddenToo));
    EXPECT_EQ(cli(history.db, "SELECT eventId IS NULL, unreadCount FROM Streams WHERE streamKey='single:only-hidden';"),
              "1|0\n");
    EXPECT_EQ(unreadTold.back(), "single:only-hidden");
    hiddenToo.reset();
    ASSERT_EQ(EventStream::liveCount(), 0);

    EventStreamList streams;
    Storage::StreamQuery byKey;
    byKey.streamKeys.insert(kstring(quoted));
    ASSERT_TRUE(storage.getEventStreams(streams, byKey, Storage::QueryPage()));
    ASSERT_EQ(streams.entries.size(), 1);
    const EventStream& back = *streams.entries[0].stream;
    EXPECT_FALSE(streams.entries[0].live);
    EXPECT_EQ(back.state, Stored);
    EXPECT_FALSE(back.isOpen);
    EXPECT_DOUBLE_EQ(back.lastSeenTimestamp, 150 - 0.00005);
    EXPECT_EQ(attributeText(back.attributes, EventStream::nameKey), "Carol's 'group'");
    ASSERT_EQ(back.parties.size(), 1);
    EXPECT_EQ(str(back.parties[0].displayName), "Carol");
    EXPECT_EQ(str(back.parties[0].contactId), "c-17");
    EXPECT_EQ(back.parties[0].contactSource, Rurezizer::Contacts::ContactSourceType::ab());
    // Party attributes come back as plain texts.
    EXPECT_EQ(attributeType(back.parties[0].attributes, StreamParty::rightsKey), 0u);
    EXPECT_EQ(attributeText(back.parties[0].attributes, StreamParty::rightsKey), "3");

    const struct {
        const char* name;
        krel::optional<std::int32_t> offset, limit;
        std::int32_t order;
        std::vector<std::string> keys;
    } pages[] = {
        {"newest first", {}, {}, Storage::QueryPage::Descending, {quoted, "single:only-hidden"}},
        {"oldest first", {}, {}, Storage::QueryPage::Ascending, {"single:only-hidden", quoted}},
        {"offset without limit", 1, {}, Storage::QueryPage::Descending, {"single:only-hidden"}},
        {"past the end", 5, 10, Storage::QueryPage::Descending, {}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        Storage::QueryPage request;
        request.offset = p.offset;
        request.limit = p.limit;
        request.order = p.order;
        EventStreamList out;
        ASSERT_TRUE(storage.getEventStreams(out, Storage::StreamQuery(), request));
        EXPECT_EQ(out.totalCount, 2);
        std::vector<std::string> keys;
        for (const auto& entry : out.entries)
            keys.push_back(str(entry.stream->streamKey));
        EXPECT_EQ(keys, p.keys);
    }
    Storage::StreamQuery none;
    none.streamKeys.insert("no such stream");
    EventStreamList empty;
    ASSERT_TRUE(storage.getEventStreams(empty, none, Storage::QueryPage()));
    EXPECT_EQ(empty.totalCount, 0);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(storage.countEventStreams(Storage::StreamQuery()), 2);
    EXPECT_EQ(storage.countEventStreams(none), 0);
    storage.unreadCountListeners.erase(Storage::ownerKey(&owner));
    expectConsistent(history.db);
}

TEST(EventHistorySave, MovingEventsBetweenStreams) {
    History history;
    SqlStorage& storage = *history.storage;
    const std::string from = "single:nx:sip:alice@example.org";
    const std::string to = "single:nx:sip:bob@example.org";
    StreamPointer fromStream = storedStream(storage, from);
    const StreamPointer toStream = storedStream(storage, to);
    EventPointer<Event> older = messageEvent(from, 1000, "older");
    EventPointer<Event> hidden = messageEvent(from, 1500, "hidden");
    hidden->hidden = true;
    EventPointer<Event> newer = messageEvent(from, 2000, "newer");
    for (Event* event : {older.get(), hidden.get(), newer.get()})
        ASSERT_TRUE(storage.saveEvent(*event));
    const std::string olderId = std::to_string(older->eventId);

    EXPECT_FALSE(storage.moveEventToStream(EventPointer<Event>(older), kstring(from)));
    EXPECT_EQ(str(older->streamKey), from);

    storage.movedStreams.clear();
    ASSERT_TRUE(storage.moveEventToStream(EventPointer<Event>(newer), kstring(to)));
    EXPECT_EQ(str(newer->streamKey), to);
    EXPECT_EQ(newer->state, Stored);
    EXPECT_EQ(str(*storage.movedStreams.find(kstring(from))), to);
    EXPECT_EQ(fromStream->eventId, older->eventId);
    EXPECT_EQ(toStream->eventId, newer->eventId);
    EXPECT_EQ(cli(history.db, "SELECT streamKey, eventId, lastEventTimestamp FROM Streams ORDER BY streamKey;"),
              from + "|" + olderId + "|1000.0\n" + to + "|" + std::to_string(newer->eventId) + "|2000.0\n");

    // The last visible event leaves, a hidden one stays: the stream keeps its row and its hidden event.
    ASSERT_TRUE(storage.moveEventToStream(EventPointer<Event>(older), kstring(to)));
    EXPECT_EQ(fromStream->eventId, 0u);
    EXPECT_NE(fromStream->state, Removed);
    EXPECT_EQ(cli(history.db, "SELECT streamKey FROM Events WHERE eventId=" + std::to_string(hidden->eventId) + ";"),
              from + "\n");

    // The last event of all leaves: the stream goes, in the file and in memory.
    ASSERT_TRUE(storage.moveEventToStream(EventPointer<Event>(hidden), kstring(to)));
    EXPECT_EQ(fromStream->state, Removed);
    EXPECT_EQ(EventStream::findLive(kstring(from)), nullptr);
    EXPECT_EQ(cli(history.db, "SELECT streamKey, COUNT(*) FROM Events GROUP BY streamKey;"), to + "|3\n");
    EXPECT_EQ(cli(history.db, "SELECT streamKey FROM Streams;"), to + "\n");

    // A stream key that has no row: the move fails and the event stays where it was.
    EXPECT_FALSE(storage.moveEventToStream(EventPointer<Event>(older), "single:nowhere"));
    EXPECT_EQ(str(older->streamKey), to);
    EXPECT_FALSE(storage.database().in_transaction());
    fromStream.reset();
    expectConsistent(history.db);
}

TEST(EventHistorySave, TheSharedCallStreamComesBackWhenItsLastCallMovesOut) {
    History history(true);
    SqlStorage& storage = *history.storage;
    const std::string alice = "single:nx:sip:alice@example.org";
    const StreamPointer target = storedStream(storage, alice);
    EventPointer<Event> call = callEvent(EventStream::legacyCallsKey, 1000, false);
    ASSERT_TRUE(storage.saveEvent(*call));
    EXPECT_EQ(cli(history.db, "SELECT eventId FROM Streams WHERE streamKey='legacy:calls';"),
              std::to_string(call->eventId) + "\n");
    ASSERT_TRUE(storage.moveEventToStream(EventPointer<Event>(call), kstring(alice)));
    EXPECT_EQ(cli(history.db, "SELECT streamKey, eventId IS NULL FROM Streams ORDER BY streamKey;"),
              "legacy:calls|1\n" + alice + "|0\n");
    expectConsistent(history.db);
}

TEST(EventHistorySave, LiveObjectsWhoseRowsWentAreRetired) {
    History history;
    SqlStorage& storage = *history.storage;
    {
        SCOPED_TRACE("nothing live: nothing asked");
        const std::int32_t statements = storage.statementsRun();
        storage.markRemovedEventStreams();
        storage.markRemovedEvents();
        EXPECT_EQ(storage.statementsRun(), statements);
    }
    const std::string quoted = ":o'brien";
    const StreamPointer kept = storedStream(storage, quoted);
    StreamPointer gone = storedStream(storage, "single:gone");
    std::vector<EventPointer<Event>> events;
    for (int i = 0; i < 9; ++i) {
        events.push_back(messageEvent(quoted, 1000 + i, "m"));
        ASSERT_TRUE(storage.saveEvent(*events.back()));
    }
    ASSERT_EQ(events[2]->eventId, 3u);
    // Only events 3, 4 and 9 stay live; a new one is never asked for.
    for (int i : {7, 6, 5, 4, 1, 0})
        events.erase(events.begin() + i);
    EventPointer<Event> unsaved = messageEvent(quoted, 5000, "new");

    std::vector<std::uint32_t> told;
    int owner = 0;
    storage.eventRemovedListeners.set(Storage::ownerKey(&owner), [&](const Event& event) {
        EXPECT_EQ(event.state, Removing);
        told.push_back(event.eventId);
    });
    EXPECT_EQ(cli(history.db, "DELETE FROM Events WHERE eventId IN (4,9); DELETE FROM Streams WHERE "
                              "streamKey='single:gone';"),
              "");
    storage.markRemovedEvents();
    storage.markRemovedEventStreams();
    EXPECT_EQ(told, (std::vector<std::uint32_t>{4, 9}));
    EXPECT_EQ(events[0]->state, Stored);
    EXPECT_EQ(events[1]->state, Removed);
    EXPECT_EQ(events[2]->state, Removed);
    const krel::array<std::uint32_t> live = Event::liveIds();
    EXPECT_EQ(std::vector<std::uint32_t>(live.begin(), live.end()), std::vector<std::uint32_t>{3});
    EXPECT_EQ(unsaved->state, New);
    EXPECT_NE(kept->state, Removed);
    EXPECT_EQ(EventStream::findLive(kstring(quoted)), kept.get());
    EXPECT_EQ(gone->state, Removed);
    EXPECT_EQ(EventStream::findLive("single:gone"), nullptr);
    storage.eventRemovedListeners.erase(Storage::ownerKey(&owner));
}

TEST(EventHistorySave, UnreferencedAttachmentsComeInPagesOfTheLimit) {
    History history;
    std::string sql = "BEGIN;";
    for (int i = 0; i < 25; ++i)
        sql += "INSERT INTO Attachments(value,type,refCount) VALUES('/data/f" + std::to_string(i) + "',1024,0);";
    sql += "INSERT INTO Attachments(value,type,refCount) VALUES('/data/used',1024,2); COMMIT;";
    EXPECT_EQ(cli(history.db, sql), "");
    krel::array<Storage::TypedValue> out;
    ASSERT_TRUE(history.storage->getUnreferencedAttachments(out, 10));
    ASSERT_EQ(out.size(), 10);
    EXPECT_EQ(out[0].type, 1024);
    ASSERT_TRUE(history.storage->getUnreferencedAttachments(out, 100));
    EXPECT_EQ(out.size(), 25);
    for (const auto& value : out)
        EXPECT_NE(str(value.value), "/data/used");
}

} // namespace
