// Deleting history from the SQL event store, and drafts: rows written by the sqlite3 shell are deleted
// by id, by stream, by query (hostile criteria deleting exactly what a Python filter of the rows
// selects) and all at once; the live objects, listeners and stream summaries follow; drafts are saved,
// read back and replaced. Every scenario ends with the shell's integrity and foreign-key checks. The
// failure table (a second sqlite3 holding an exclusive lock, a child under RLIMIT_FSIZE, a commit hook
// turning COMMIT into a rollback) must leave the file byte-identical and nothing reported deleted.
// Attachment files of deleted events go; files outside our folders, or reached through links, stay.

#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"

#include "krel_message_pump.h"

#include "event_history_sqlite_support.h"
#include "event_history_hostile_rows_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;
// Not the whole namespace: this file's shell readers keep their own forms.
using event_history_test::hex;
using event_history_test::hostileRowsScript;
using event_history_test::lit;
using event_history_test::needles;
using event_history_test::storedValues;
using krel_test::read_file;
using krel_test::shell_quote;
using storage_test::kstring;
using storage_test::TempFolder;

// Takes the length from the reference and not from a terminator, so a NUL inside the text is kept
// and shows up in comparisons.
std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// A non-zero exit is recorded as a non-fatal failure together with the command and its output, and
// the output is returned anyway, so the calling test goes on and also shows what it got instead.
std::string shell(const std::string& command) {
    int status = 0;
    std::string out = storage_test::run(command, status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// Runs in a process of its own, so it sees what is committed in the file and nothing of what the
// store holds in memory. Error text is folded into the answer, which makes a bad statement fail
// the caller's comparison. The answer ends with the shell's newline; expected strings must carry
// it too.
std::string cli(const std::string& db, const std::string& sql) {
    return shell("/usr/bin/sqlite3 -batch " + shell_quote(db) + " " + shell_quote(sql) + " 2>&1");
}

// For statements that print nothing: -bail stops at the first error and the output must be empty,
// so a SELECT in the script would fail the check. The script goes through a file beside the
// database, which keeps long scripts off the command line.
void cliScript(const std::string& db, const std::string& sql) {
    const std::string file = db + ".rows.sql";
    // Unsynced: the shell would otherwise sync the file at every statement outside a transaction.
    storage_test::writeFile(file, "PRAGMA synchronous=OFF;\n" + sql);
    EXPECT_EQ(shell("/usr/bin/sqlite3 -batch -bail " + shell_quote(db) + " < " + shell_quote(file) + " 2>&1"),
              "");
    std::filesystem::remove(file);
}

void expectConsistent(const std::string& db) {
    // foreign_key_check prints one row per violation and nothing when there is none, so a lone
    // "ok" means that both checks passed. It reads the stored rows, and so also finds orphans
    // written by a connection that did not enforce foreign keys.
    EXPECT_EQ(cli(db, "PRAGMA integrity_check; PRAGMA foreign_key_check;"), "ok\n") << db;
}

// Joins the values of one query into a line. The inner query must name its column x and do its own
// ordering. group_concat skips NULL values, and a query without rows gives a NULL that prints as
// an empty line, so "nothing" is expected as "\n".
std::string column(const std::string& db, const std::string& select) {
    return cli(db, "SELECT group_concat(x, ',') FROM (" + select + ");");
}

krel::array_set<std::uint32_t> idSet(std::initializer_list<std::uint32_t> ids) {
    krel::array_set<std::uint32_t> out;
    for (const std::uint32_t id : ids)
        out.insert(id);
    return out;
}

// What the listeners were told, in order.
struct Heard {
    std::vector<std::string> removed; // "id:state:remote-user-state" (":attachment-state" when it has one)
    std::vector<std::string> unread;  // stream keys ("" for several)

    // Registers both listeners under this object's address, so the object must stay where it is,
    // and its listeners must be cleared before it goes if the storage can still notify.
    void listen(Storage& storage) {
        storage.eventRemovedListeners.set(Storage::ownerKey(this), [this](const Event& e) {
            // The states are read while the listener runs, so they record what an observer sees at
            // that moment and not the state the event ends in. An event without remote users gives
            // "-"; with several, the first one stands for all.
            const std::string users = e.remoteUsers.empty() ? "-" : std::to_string(e.remoteUsers[0].state);
            const std::string attachment =
                e.attachments.empty() ? "" : ":" + std::to_string(e.attachments[0].state);
            removed.push_back(std::to_string(e.eventId) + ":" + std::to_string(e.state) + ":" + users +
                              attachment);
        });
        storage.unreadCountListeners.set(
            Storage::ownerKey(this), [this](krel::array_const_ref<char> key) { unread.push_back(str(key)); });
    }
};

// Three streams, six events, two drafts. Events 1, 2 and 6 are unread; events 1 and 4 name files by
// attribute, event 2 by attachment; b.jpg is named by events 2 and 4. One attachment row (old.jpg) is
// already unreferenced.
class DeletionHistory : public ::testing::Test {
protected:
    // Each test starts with an ordinary store; the one that needs the shared call stream opens the
    // store again with true.
    void SetUp() override { open(false); }

    // Builds the database from nothing and can be called again within a test. The old store is
    // closed before its file is removed, as the new one would otherwise start beside a connection
    // that still has the deleted file open.
    void open(bool legacyStream) {
        storage.reset();
        std::filesystem::remove(db);
        std::filesystem::create_directories(files);
        for (const char* name : {"a.jpg", "b.jpg", "old.jpg"})
            storage_test::writeFile(files + "/" + name, name);
        // The store creates the tables, so it must be open before the script can insert rows.
        storage = std::make_unique<SqlStorage>(kstring(db), legacyStream);
        ASSERT_EQ(storage->database().openOutcome(), DatabaseOpenOutcome::opened);
        std::string sql = "BEGIN;\n"
                          "INSERT INTO Streams(streamKey,unreadCount,lastSeenTimestamp) VALUES"
                          "('single:a',2,0),('single:b',0,0),('it''s',1,0);\n";
        // The timestamps interleave the streams: by time the order is 1, 6, 4, 2, 5, 3. A result
        // sorted by time therefore differs from one sorted by id, and the tests index their loaded
        // lists by time.
        const struct {
            int id;
            const char* stream;
            int timestamp, type, direction, unread;
        } events[] = {{1, "single:a", 100, 2, 1, 1}, {2, "single:a", 200, 2, 1, 1},
                      {3, "single:a", 300, 2, 2, 0}, {4, "single:b", 150, 1, 1, 0},
                      {5, "single:b", 250, 2, 1, 0}, {6, "it''s", 120, 2, 1, 1}};
        for (const auto& e : events) {
            const std::string i = std::to_string(e.id);
            sql +=
                "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction,accountId,sender,unread) "
                "VALUES(" +
                i + ",'" + e.stream + "'," + std::to_string(e.timestamp) + "," + std::to_string(e.type) +
                "," + std::to_string(e.direction) + ",'acc','me'," + std::to_string(e.unread) + ");\n";
            // Every event gets one remote user and one body attribute, so that each deletion has
            // dependent rows to take along.
            sql += "INSERT INTO RemoteUsers(eventId,genericUri,transportUri,displayName,status) VALUES(" + i +
                   ",'sip:p" + i + "@h','sip:p" + i + "@h','P" + i + "','0');\n";
            sql += "INSERT INTO EventAttributes VALUES(" + i + ",'body',0,'text " + i + "');\n";
        }
        // Of the attachment files only old.jpg gets its Attachments row here. The rows that the
        // tests find for a.jpg and b.jpg, and their counts, are not written by this script. Draft
        // 1 belongs to single:a and draft 2 has no stream.
        sql +=
            "INSERT INTO EventAttributes VALUES(1,'file',1024,'" + files + "/a.jpg'),(4,'file',1024,'" +
            files +
            "/b.jpg');\n"
            "INSERT INTO EventAttachments(eventAttachmentId,eventId,status) VALUES(2,2,4);\n"
            "INSERT INTO EventAttachmentAttributes VALUES(2,'contentPath',1024,'" +
            files +
            "/b.jpg');\n"
            "INSERT INTO Attachments(value,type,refCount) VALUES('" +
            files +
            "/old.jpg',1024,0);\n"
            "INSERT INTO Drafts(eventId,streamKey,timestamp,eventType,direction) VALUES(1,'single:a',5,2,2),"
            "(2,NULL,6,2,2);\n"
            "INSERT INTO DraftAttributes VALUES(1,'body',0,'draft a'),(2,'body',0,'loose');\n"
            "COMMIT;\n";
        cliScript(db, sql);
        // A reopened store is a new object without listeners, so this has to be done at every open
        // and not once per fixture.
        heard.listen(*storage);
    }

    // Makes events live (as the screens hold them) and returns the handles.
    EventList loadLive(std::initializer_list<std::uint32_t> ids) {
        // Entries come back in time order whatever the order of the ids passed: {2, 3, 5} gives 2,
        // 5, 3. Callers must keep the returned list for as long as they want the events live.
        Storage::Query query;
        query.eventIds = idSet(ids);
        Storage::QueryPage page;
        page.order = Storage::QueryPage::Ascending;
        EventList list;
        EXPECT_TRUE(storage->getEvents(list, query, page));
        return list;
    }

    std::string eventIds() { return column(db, "SELECT eventId AS x FROM Events ORDER BY eventId"); }
    // Sorted by key, where "it's" comes before both "single:" keys.
    std::string unreadCounts() {
        return column(db, "SELECT streamKey || '=' || unreadCount AS x FROM Streams ORDER BY streamKey");
    }

    // Change notifications are posted to the loop this pump runs.
    krel::message_pump pump;
    // The order of these members matters. db, files and the folder scope are built from the
    // folder, and the store is declared after all of them, so it is destroyed first and closes its
    // file before the folder goes.
    TempFolder folder;
    std::string db = folder / "eventHistory.db";
    std::string files = folder / "files";
    // While the fixture lives, this one folder counts as ours; the purge of attachment files may
    // delete nothing elsewhere.
    ScopedAttachmentFolders folderScope{
        krel::array<krel::filesystem2::path>{krel::filesystem2::path(kstring(folder / "files"))}};
    // Behind a pointer so that open() can replace it and the failure table can close it before
    // copying the file.
    std::unique_ptr<SqlStorage> storage;
    Heard heard;
};

// Deletes by an explicit id set in which 2 and 5 exist and 99 does not, with event 3 kept live as
// the control that must come through unchanged.
TEST_F(DeletionHistory, DeletingEventsRetiresTheLiveOnesAndRecountsTheirStreams) {
    EventList live = loadLive({2, 3, 5}); // oldest first: 2, 5, 3
    ASSERT_EQ(live.entries.size(), 3);
    // Taken after loading, since loading runs statements of its own.
    const std::int32_t changes = storage->changeCount;
    const std::int32_t statements = storage->statementsRun();

    // Nothing to delete: no statement, no change.
    EXPECT_TRUE(storage->deleteEvents({}));
    EXPECT_EQ(storage->statementsRun(), statements);
    EXPECT_EQ(storage->changeCount, changes);

    // 99 has no row: it is still reported changed, as the caller asked about it.
    ASSERT_TRUE(storage->deleteEvents(idSet({2, 5, 99})));
    EXPECT_EQ(eventIds(), "1,3,4,6\n");
    // One call counts as one change, however many ids it was given.
    EXPECT_EQ(storage->changeCount, changes + 1);
    EXPECT_EQ(std::vector<std::uint32_t>(storage->changedEventIds.begin(), storage->changedEventIds.end()),
              (std::vector<std::uint32_t>{2, 5, 99}));
    // Told while Removing (the remote users too), then Removed and out of the live map.
    EXPECT_EQ(heard.removed, (std::vector<std::string>{"2:4:4:4", "5:4:4"}));
    // The handle outlives the deletion: the object can still be read and says Removed, while a
    // lookup by id no longer finds it.
    EXPECT_EQ(live.entries[0].event->state, Removed);
    EXPECT_EQ(Event::findLive(2), nullptr);
    EXPECT_EQ(Event::findLive(5), nullptr);
    EXPECT_EQ(Event::findLive(3), live.entries[2].event.get());
    EXPECT_EQ(live.entries[2].event->state, Stored);
    // single:a lost one unread event (its newest visible event stays 3); single:b had none unread.
    EXPECT_EQ(unreadCounts(), "it's=1,single:a=1,single:b=0\n");
    // The newest visible event of single:b is now 4, as 5 is gone. "it's" is missing from the
    // answer because its eventId is NULL: joining text with NULL gives NULL, which group_concat
    // skips.
    EXPECT_EQ(column(db, "SELECT streamKey || '=' || eventId AS x FROM Streams ORDER BY streamKey"),
              "single:a=3,single:b=4\n");
    // single:b lost an event too, but its unread count was 0 before and after, so its listeners
    // are not called.
    EXPECT_EQ(heard.unread, (std::vector<std::string>{"single:a"}));
    // Its remote users and attributes went by cascade; b.jpg is still named by event 4.
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM RemoteUsers WHERE eventId IN (2,5);"), "0\n");
    // In order of value: a.jpg is still named by event 1, b.jpg went from two references to one,
    // and old.jpg had none from the start.
    EXPECT_EQ(column(db, "SELECT refCount AS x FROM Attachments ORDER BY value"), "1,1,0\n");
    expectConsistent(db);
}

// The query selects events 1, 2 and 6, which belong to two streams. Event 3 is loaded but does not
// match, so it must stay live.
TEST_F(DeletionHistory, DeletingByQueryRetiresWhatMatchedAndRecountsEveryStreamThatLostEvents) {
    EventList live = loadLive({1, 3, 6}); // oldest first: 1, 6, 3
    const std::int32_t changes = storage->changeCount;
    Storage::Query unread;
    unread.unread = true;
    ASSERT_TRUE(storage->deleteMatchingEvents(unread));
    EXPECT_EQ(eventIds(), "3,4,5\n");
    // Event 2 was deleted as well, but nobody had loaded it, so there is no live object to
    // announce.
    EXPECT_EQ(heard.removed, (std::vector<std::string>{"1:4:4", "6:4:4"}));
    EXPECT_EQ(live.entries[2].event->state, Stored);
    EXPECT_EQ(Event::findLive(3), live.entries[2].event.get());
    EXPECT_EQ(Event::findLive(1), nullptr);
    // A deletion by query reports everything as changed instead of listing ids, unlike
    // deleteEvents, which fills changedEventIds.
    EXPECT_TRUE(storage->allEventsChanged);
    EXPECT_EQ(storage->changeCount, changes + 1);
    // Both streams that lost unread events are recounted, in key order; "it's" has no event left.
    EXPECT_EQ(heard.unread, (std::vector<std::string>{"it's", "single:a"}));
    // The two dashes have different reasons. "it's" was recounted and has no event left. single:b
    // lost nothing, so it was not recounted and its eventId keeps the NULL it was inserted with,
    // although events 4 and 5 are still there.
    EXPECT_EQ(
        column(db,
               "SELECT streamKey || '=' || unreadCount || '/' || COALESCE(eventId, '-') AS x FROM Streams "
               "ORDER BY streamKey"),
        "it's=0/-,single:a=0/3,single:b=0/-\n");
    expectConsistent(db);
}

// The caller owns the transaction here. A successful deletion, a failing rename and another
// successful deletion run inside it, and the commit must keep the first and the third.
TEST_F(DeletionHistory, InsideACallersTransactionAFailedDeletionUndoesOnlyItself) {
    ASSERT_TRUE(storage->database().begin());
    ASSERT_TRUE(storage->deleteEvents(idSet({4})));
    // Events cannot move to a key without a stream row: this rename fails inside its savepoint.
    EXPECT_FALSE(storage->renameEventStream(kstring("single:a"), kstring("single:none")));
    // Had the failure rolled back the whole transaction, event 4 would be back, and the commit
    // below would have nothing to commit.
    EXPECT_TRUE(storage->database().in_transaction());
    ASSERT_TRUE(storage->deleteDraft(kstring("single:a")));
    ASSERT_TRUE(storage->database().commit());
    EXPECT_EQ(eventIds(), "1,2,3,5,6\n");
    // The draft left is the one without a stream.
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Drafts;"), "1\n");
    expectConsistent(db);
}

// Deletes 1251 ids in one call, more than the 999 parameters that some SQLite builds allow in a
// statement, so the set may have to be split. Every other id is chosen, so a range that is too
// wide would take neighbours along and show in the count.
TEST_F(DeletionHistory, ThousandsOfIdsGoInBoundStatements) {
    // One transaction around all inserts; otherwise each row would be committed on its own.
    std::string sql = "BEGIN;\n";
    for (int id = 1000; id < 3500; ++id)
        sql += "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction) VALUES(" +
               std::to_string(id) + ",'single:b'," + std::to_string(id) + ",1,1);\n";
    cliScript(db, sql + "COMMIT;\n");
    krel::array_set<std::uint32_t> ids;
    for (std::uint32_t id = 1000; id < 3500; id += 2)
        ids.insert(id);
    ids.insert(4u);
    ASSERT_TRUE(storage->deleteEvents(ids));
    // The stream had 4, 5 and 2500 new events. Going are 4 and the 1250 even ids; staying are 5
    // and the 1250 odd ones, 1251 in all, with 5 the smallest.
    EXPECT_EQ(cli(db, "SELECT COUNT(*), MIN(eventId) FROM Events WHERE streamKey='single:b';"), "1251|5\n");
    expectConsistent(db);
}

// Events 1 and 4 are live in different streams, so the first deletion must retire one and leave
// the other alone.
TEST_F(DeletionHistory, DeletingAStreamTakesItsEventsAndDraftAndTellsOnlyAnUnreadChange) {
    EventList live = loadLive({1, 4});
    // Constructing the object is enough to make it findable by its key. Setting Stored makes it
    // look like a stream that was read from the database.
    const StreamPointer streamA(new EventStream(kstring("single:a"), 0));
    streamA->state = Stored;

    ASSERT_TRUE(storage->deleteEventStream(kstring("single:a")));
    EXPECT_EQ(eventIds(), "4,5,6\n");
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Drafts WHERE streamKey='single:a';"), "0\n");
    EXPECT_EQ(streamA->state, Removed);
    EXPECT_EQ(EventStream::findLive(kstring("single:a")), nullptr);
    // Events 2 and 3 went with the stream too, but they were not loaded, so only event 1 is
    // announced.
    EXPECT_EQ(heard.removed, (std::vector<std::string>{"1:4:4"}));
    EXPECT_EQ(live.entries[1].event->state, Stored);
    EXPECT_TRUE(storage->changedStreamKeys.contains(kstring("single:a")));
    EXPECT_TRUE(storage->allEventsChanged);
    EXPECT_EQ(heard.unread, (std::vector<std::string>{"single:a"}));

    // A stream without unread events: nobody is told of an unread change.
    heard.unread.clear();
    ASSERT_TRUE(storage->deleteEventStream(kstring("single:b")));
    EXPECT_TRUE(heard.unread.empty());
    // The key with a quote is a key like any other.
    ASSERT_TRUE(storage->deleteEventStream(kstring("it's")));
    EXPECT_EQ(eventIds(), "\n");
    EXPECT_EQ(heard.unread, (std::vector<std::string>{"it's"}));
    // A key cut at a NUL would name another stream: refused.
    cliScript(db, "INSERT INTO Streams(streamKey) VALUES('x');\n");
    EXPECT_FALSE(storage->deleteEventStream(kstring(std::string("x\0y", 3))));
    EXPECT_FALSE(storage->renameEventStream(kstring("x"), kstring(std::string("x\0y", 3))));
    // The deletion and the rename were both refused, so the row that the shortened key would name
    // is still there.
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Streams WHERE streamKey='x';"), "1\n");
    expectConsistent(db);
}

// Needs the store that has the shared call stream, so the fixture's first database is thrown away
// and rebuilt.
TEST_F(DeletionHistory, DeletingAllKeepsNewEventsAndLooseDraftsAndTheSharedCallStream) {
    open(true);
    // The script inserts no such row; the store added it on opening.
    ASSERT_EQ(cli(db, "SELECT COUNT(*) FROM Streams WHERE streamKey='legacy:calls';"), "1\n");
    EventList live = loadLive({3});
    // An event that was created but not saved has no row to delete. It must stay New, while the
    // loaded event 3 becomes Removed.
    const EventPointer<Event> fresh = Event::create(EventType::Message);
    // No state is set on this stream, in contrast to the other tests; it must end Removed all the
    // same.
    const StreamPointer streamB(new EventStream(kstring("single:b"), 0));

    ASSERT_TRUE(storage->deleteAllEvents());
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Events;"), "0\n");
    EXPECT_EQ(column(db, "SELECT streamKey AS x FROM Streams"), "legacy:calls\n");
    // Draft 1 goes with single:a, while draft 2, which has no stream, stays.
    EXPECT_EQ(column(db, "SELECT COALESCE(streamKey, 'none') AS x FROM Drafts"), "none\n");
    EXPECT_EQ(live.entries[0].event->state, Removed);
    EXPECT_EQ(fresh->state, New);
    EXPECT_EQ(streamB->state, Removed);
    EXPECT_TRUE(storage->allStreamsChanged);
    // Two streams had unread events, yet there is a single call with an empty key, which stands
    // for several streams.
    EXPECT_EQ(heard.unread, (std::vector<std::string>{""}));

    // Deleting the shared call stream itself leaves a fresh one.
    ASSERT_TRUE(storage->deleteEventStream(kstring("legacy:calls")));
    EXPECT_EQ(column(db, "SELECT streamKey AS x FROM Streams"), "legacy:calls\n");
    expectConsistent(db);
}

// Streams are chosen once by a party and once by an attribute. The events loaded are 4 and 6, so
// the first deletion touches no live event and the second retires one.
TEST_F(DeletionHistory, DeletingMatchingStreamsFollowsTheirPartiesAndAttributes) {
    // The doubled quotes are SQL escapes: the stored party is sip:x'y@h, the same text that the
    // query passes undoubled.
    cliScript(db, "INSERT INTO StreamParties(streamKey,genericUri,currentTransportUri) VALUES"
                  "('single:a','sip:x''y@h','sip:x''y@h'),('single:b','sip:z@h','sip:z@h');\n"
                  "INSERT INTO StreamAttributes VALUES('it''s','pin',0,'1');\n");
    EventList live = loadLive({4, 6}); // oldest first: 6, 4
    Storage::StreamQuery byParty;
    byParty.partyUris.push_back(kstring("sip:x'y@h"));
    ASSERT_TRUE(storage->deleteMatchingEventStreams(byParty));
    EXPECT_EQ(column(db, "SELECT streamKey AS x FROM Streams ORDER BY streamKey"), "it's,single:b\n");
    // A single stream matched, but a deletion by query still reports with the empty key and does
    // not name the stream.
    EXPECT_EQ(heard.unread, (std::vector<std::string>{""}));
    EXPECT_TRUE(heard.removed.empty());

    // A party nobody has matches nothing (the criterion is never dropped).
    Storage::StreamQuery nobody;
    // As bound text this is only an unusual party name that no row has. Pasted into a statement it
    // would end the literal, and a criterion left out altogether would match every stream.
    nobody.partyUris.push_back(kstring("'); DELETE FROM Streams;--"));
    ASSERT_TRUE(storage->deleteMatchingEventStreams(nobody));
    EXPECT_EQ(column(db, "SELECT streamKey AS x FROM Streams ORDER BY streamKey"), "it's,single:b\n");

    Storage::StreamQuery pinned;
    // An empty list of values asks only that the attribute be present, so the stored value '1'
    // does not matter.
    pinned.withAttributes.set(kstring("pin"), krel::array<krel::string>{});
    heard.unread.clear();
    ASSERT_TRUE(storage->deleteMatchingEventStreams(pinned));
    EXPECT_EQ(column(db, "SELECT streamKey AS x FROM Streams"), "single:b\n");
    EXPECT_EQ(heard.removed, (std::vector<std::string>{"6:4:4"}));
    EXPECT_EQ(live.entries[1].event->state, Stored);
    EXPECT_EQ(heard.unread, (std::vector<std::string>{""}));
    expectConsistent(db);
}

// Moves single:a into a stream that already has events, with live objects for both keys, so the
// rows, the loaded events, the two streams and the change summary can all be compared.
TEST_F(DeletionHistory, RenamingMovesTheEventsAndHandsTheOldAttributesToTheLiveNewStream) {
    EXPECT_FALSE(storage->renameEventStream(kstring("single:a"), kstring("single:a")));
    EXPECT_FALSE(storage->renameEventStream(kstring(""), kstring("")));
    EventList live = loadLive({1, 4});
    const StreamPointer oldStream(new EventStream(kstring("single:a"), 0));
    oldStream->setAttribute(kstring("name"), kstring("Anna"));
    // Set after the attribute, so the stream counts as Stored with its name already in place,
    // whatever setting an attribute does to the state.
    oldStream->state = Stored;
    const StreamPointer newStream(new EventStream(kstring("single:b"), 0));
    newStream->state = Stored;
    const std::int32_t changes = storage->changeCount;

    ASSERT_TRUE(storage->renameEventStream(kstring("single:a"), kstring("single:b")));
    // Events 1, 2 and 3 joined 4 and 5; the ids do not change in a move.
    EXPECT_EQ(column(db, "SELECT eventId AS x FROM Events WHERE streamKey='single:b' ORDER BY eventId"),
              "1,2,3,4,5\n");
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Streams WHERE streamKey='single:a';"), "0\n");
    // The old key's draft went with its stream.
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Drafts WHERE streamKey IS NOT NULL;"), "0\n");
    // The loaded event gets the new key in place and stays Stored, so a holder of the handle needs
    // no reload.
    EXPECT_EQ(str(live.entries[0].event->streamKey), "single:b");
    EXPECT_EQ(live.entries[0].event->state, Stored);
    EXPECT_EQ(oldStream->state, Removed);
    EXPECT_EQ(EventStream::findLive(kstring("single:a")), nullptr);
    EXPECT_EQ(str(newStream->attribute(kstring("name")).value), "Anna");
    // Receiving the name changes the live stream, which shows as Modified and not as Stored.
    EXPECT_EQ(newStream->state, Modified);
    // find gives a null pointer for a missing key; the fallback to an empty string makes that a
    // failed comparison and not a crash.
    EXPECT_EQ(str(storage->movedStreams.find(kstring("single:a"))
                      ? *storage->movedStreams.find(kstring("single:a"))
                      : krel::string()),
              "single:b");
    EXPECT_EQ(storage->changeCount, changes + 1);
    // The receiving stream now counts the two unread events that came with the move.
    EXPECT_EQ(unreadCounts(), "it's=1,single:b=2\n");
    EXPECT_EQ(heard.unread, (std::vector<std::string>{"single:b"}));

    // An old key without rows: nothing moves, still a success. A new key without a row cannot take events.
    EXPECT_TRUE(storage->renameEventStream(kstring("single:gone"), kstring("single:b")));
    EXPECT_FALSE(storage->renameEventStream(kstring("single:b"), kstring("single:none")));
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Events WHERE streamKey='single:b';"), "5\n");
    expectConsistent(db);
}

// Every row here is unreferenced except that of b.jpg, so what decides over each file is where its
// path leads and how it is written. The rows themselves go in either case.
TEST_F(DeletionHistory, UnreferencedAttachmentFilesGoOnlyInsideOurFolders) {
    // A sibling of the files folder, so that files/../outside really leads here and the ".." row
    // names an existing file.
    const std::string outside = folder / "outside";
    std::filesystem::create_directories(outside);
    storage_test::writeFile(outside + "/secret.txt", "secret");
    storage_test::writeFile(outside + "/target.txt", "target");
    std::filesystem::create_symlink(outside + "/target.txt", files + "/link.jpg");
    std::filesystem::create_directory_symlink(outside, files + "/linkdir");
    // This file does lie in our folder, but its row spells the path with a double slash. That is
    // not the canonical form, so the file must stay.
    storage_test::writeFile(files + "/odd.jpg", "odd");
    // Rows naming: a file outside, a link inside, a folder link inside, a path with "..", a path written
    // in a non-canonical form, and a file that is already gone.
    const std::vector<std::string> refused = {outside + "/secret.txt", files + "/link.jpg",
                                              files + "/linkdir/secret.txt", files + "/../outside/secret.txt",
                                              files + "//odd.jpg"};
    std::string sql = "BEGIN;\n";
    for (const std::string& path : refused)
        sql += "INSERT INTO Attachments(value,type,refCount) VALUES(" + lit(path) + ",1024,0);\n";
    sql +=
        "INSERT INTO Attachments(value,type,refCount) VALUES(" + lit(files + "/missing.jpg") + ",1024,0);\n";
    cliScript(db, sql + "COMMIT;\n");

    // Event 1 was the only one naming a.jpg; b.jpg is still named by event 4.
    ASSERT_TRUE(storage->deleteEvents(idSet({1, 2})));
    // Counts the rows dealt with, not the files removed: a.jpg, old.jpg, the five refused paths
    // and missing.jpg make 8, although only two files disappear.
    EXPECT_EQ(storage->deleteUnreferencedAttachmentFiles(100), 8);
    EXPECT_FALSE(std::filesystem::exists(files + "/a.jpg"));
    EXPECT_FALSE(std::filesystem::exists(files + "/old.jpg"));
    EXPECT_TRUE(std::filesystem::exists(files + "/b.jpg"));
    EXPECT_EQ(read_file(outside + "/secret.txt"), "secret");
    EXPECT_EQ(read_file(outside + "/target.txt"), "target");
    // Looks at the link itself, so a purge that removed the link but spared its target would fail
    // here.
    EXPECT_TRUE(std::filesystem::is_symlink(files + "/link.jpg"));
    EXPECT_EQ(read_file(files + "/odd.jpg"), "odd");
    // The rows of refused paths are gone too, so the next run will not look at them again.
    EXPECT_EQ(column(db, "SELECT value || '=' || refCount AS x FROM Attachments"), files + "/b.jpg=1\n");

    // An expandable path cannot be expanded without the SDK's path service: it may still be ours, so its
    // row waits for a run that can tell.
    cliScript(db, "INSERT INTO Attachments(value,type,refCount) VALUES('{files}/x.jpg',3072,0);\n");
    EXPECT_EQ(storage->deleteUnreferencedAttachmentFiles(100), 0);
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Attachments WHERE type=3072;"), "1\n");
    // Removing one row by type and value does not look at the file, so the path need not be
    // expanded for it.
    EXPECT_TRUE(storage->deleteUnreferencedAttachment(3072, kstring("{files}/x.jpg")));

    // Removing the rows alone: only unreferenced ones, matched by type and value.
    cliScript(db, "INSERT INTO Attachments(value,type,refCount) VALUES('it''s',1024,0),('it''s',3072,0);\n");
    EXPECT_TRUE(storage->deleteUnreferencedAttachment(3072, kstring("it's")));
    // b.jpg still has a reference, so its row stays, and the call answers true even though it
    // removed nothing.
    EXPECT_TRUE(storage->deleteUnreferencedAttachment(1024, kstring(files + "/b.jpg")));
    EXPECT_EQ(column(db, "SELECT value || '=' || type AS x FROM Attachments ORDER BY type, value"),
              files + "/b.jpg=1024,it's=1024\n");
    // Takes every unreferenced row, here the remaining "it's"; the row left is that of b.jpg.
    EXPECT_TRUE(storage->deleteUnreferencedAttachments());
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Attachments;"), "1\n");
    expectConsistent(db);
}

// --- drafts ---

EventPointer<Event> draftFor(const char* key, const char* body) {
    // Builds a draft that uses every kind of record a draft can carry. Many texts contain a quote,
    // so one that reached SQL unescaped would break the statement, and the fractions in the times
    // show up any rounding to whole numbers.
    EventPointer<Event> draft = Event::create(EventType::Message);
    draft->streamKey = kstring(key);
    draft->direction = DirectionOutgoing;
    draft->timestamp = 1234.5;
    draft->accountId = kstring("acc'1");
    draft->setSender(kstring("sip:me@h"));
    draft->setAttribute(kstring("body"), kstring(body));
    RemoteUser user;
    user.genericUri = kstring("sip:o'neil@h");
    user.transportUri = kstring("sip:o'neil@h");
    user.displayName = kstring("O'Neil");
    user.contactId = kstring("c1");
    user.contactSource = Rurezizer::Contacts::ContactSourceType::ab();
    user.status = DeliverySending;
    user.timeSent = 7.25;
    draft->remoteUsers.push_back(user);
    EventAttachment attachment;
    attachment.status = 2;
    attachment.setAttribute(kstring("originalFilename"), kstring("it's.png"));
    attachment.setAttribute(kstring("contentPath"),
                            Attribute{AttributeFileReference, kstring("/f/it's.png")});
    // The attachment is moved into the draft, so from here on it is reached through
    // draft->attachments. That is also where the tests read the id that saving gives it.
    draft->addAttachment(std::move(attachment));
    return draft;
}

// Follows one draft through saving, reading, saving again and deleting, with the loose draft
// beside it. Events 1 and 2 are live throughout, because drafts have ids of their own that may
// equal those of events.
TEST_F(DeletionHistory, DraftsAreSavedReadBackAndReplaced) {
    EventList live = loadLive({1, 2});
    EventPointer<Event> draft = draftFor("single:a", "it's a 'draft'");
    ASSERT_TRUE(storage->saveDraft(*draft));
    // Saving does not turn the draft into a stored event: the object stays New with id 0. Only its
    // attachment learns its row id.
    EXPECT_EQ(draft->state, New);
    EXPECT_EQ(draft->eventId, 0u);
    const std::uint32_t attachmentId = draft->attachments[0].id;
    EXPECT_NE(attachmentId, 0u);
    // The fixture's draft 1 for this stream was replaced and not added to, and the new row got a
    // number above both fixture drafts.
    EXPECT_EQ(cli(db, "SELECT COUNT(*), MIN(eventId) > 2 FROM Drafts WHERE streamKey='single:a';"), "1|1\n");
    // The file named by the draft's attachment is counted like any other reference.
    EXPECT_EQ(cli(db, "SELECT refCount FROM Attachments WHERE value='/f/it''s.png';"), "1\n");

    const EventPointer<Event> back = storage->getDraft(kstring("single:a"));
    ASSERT_TRUE(back);
    // Reading builds a new object from the rows, so the values checked below come from the
    // database and not from the draft that was saved.
    EXPECT_NE(back.get(), draft.get());
    EXPECT_EQ(back->state, New);
    EXPECT_EQ(back->eventId, 0u);
    EXPECT_FALSE(back->hidden);
    EXPECT_EQ(back->eventType, EventType::Message);
    EXPECT_EQ(back->timestamp, 1234.5);
    EXPECT_EQ(str(back->accountId), "acc'1");
    EXPECT_EQ(str(back->sender), "sip:me@h");
    EXPECT_EQ(str(back->attribute(kstring("body")).value), "it's a 'draft'");
    ASSERT_EQ(back->remoteUsers.size(), 1);
    EXPECT_EQ(str(back->remoteUsers[0].displayName), "O'Neil");
    EXPECT_TRUE(back->remoteUsers[0].contactSource &&
                *back->remoteUsers[0].contactSource == Rurezizer::Contacts::ContactSourceType::ab());
    EXPECT_EQ(back->remoteUsers[0].status, DeliverySending);
    EXPECT_EQ(back->remoteUsers[0].timeSent, 7.25);
    ASSERT_EQ(back->attachments.size(), 1);
    EXPECT_EQ(back->attachments[0].id, attachmentId);
    EXPECT_EQ(back->attachments[0].status, 2u);
    EXPECT_EQ(str(back->attachments[0].attributes.find(kstring("originalFilename"))->value), "it's.png");
    // A draft's row id shares numbers with events: the live events are not touched.
    EXPECT_EQ(Event::findLive(1), live.entries[0].event.get());
    EXPECT_EQ(Event::findLive(2), live.entries[1].event.get());
    EXPECT_EQ(str(live.entries[0].event->attribute(kstring("body")).value), "text 1");

    // Saving again replaces it: one row, a new id, the attachment keeping its own.
    const std::string firstId = cli(db, "SELECT eventId FROM Drafts WHERE streamKey='single:a';");
    back->setAttribute(kstring("body"), kstring("second"));
    // The draft that was read back carries its attachment's id, and saving reuses it although the
    // draft row itself gets a new number.
    ASSERT_TRUE(storage->saveDraft(*back));
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Drafts WHERE streamKey='single:a';"), "1\n");
    EXPECT_NE(cli(db, "SELECT eventId FROM Drafts WHERE streamKey='single:a';"), firstId);
    EXPECT_EQ(cli(db, "SELECT eventAttachmentId FROM DraftEventAttachments;"),
              std::to_string(attachmentId) + "\n");
    // Still 1: replacing the draft released the old reference when the new one was counted.
    EXPECT_EQ(cli(db, "SELECT refCount FROM Attachments WHERE value='/f/it''s.png';"), "1\n");
    EXPECT_EQ(str(storage->getDraft(kstring("single:a"))->attribute(kstring("body")).value), "second");

    // A draft without stream replaces every earlier one without stream.
    cliScript(db, "INSERT INTO Drafts(streamKey,timestamp,eventType,direction) VALUES(NULL,7,2,2);\n");
    ASSERT_TRUE(storage->saveDraft(*draftFor("", "loose again")));
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Drafts WHERE streamKey IS NULL;"), "1\n");
    // An empty key means "no stream" both here and when saving; in the table it is stored as NULL.
    EXPECT_EQ(str(storage->getDraft({})->attribute(kstring("body")).value), "loose again");

    // All drafts, those without stream first, with attributes and remote users but no attachments.
    EventList all;
    ASSERT_TRUE(storage->getDrafts(all));
    ASSERT_EQ(all.entries.size(), 2);
    EXPECT_EQ(all.totalCount, 2);
    EXPECT_EQ(str(all.entries[0].event->streamKey), "");
    EXPECT_EQ(str(all.entries[1].event->streamKey), "single:a");
    EXPECT_EQ(str(all.entries[1].event->attribute(kstring("body")).value), "second");
    EXPECT_EQ(all.entries[1].event->remoteUsers.size(), 1);
    // Both drafts have an attachment row in the database, so the empty list shows that the listing
    // leaves attachments out; getDraft reads them.
    EXPECT_TRUE(all.entries[1].event->attachments.empty());
    EXPECT_EQ(all.entries[1].event->eventId, 0u);

    // Deleting drafts: by key, and the ones without stream.
    // The loose draft carries the same file: its reference stays until that draft goes too.
    EXPECT_TRUE(storage->deleteDraft(kstring("single:a")));
    EXPECT_FALSE(storage->getDraft(kstring("single:a")));
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM DraftEventAttachments;"), "1\n");
    EXPECT_EQ(cli(db, "SELECT refCount FROM Attachments WHERE value='/f/it''s.png';"), "1\n");
    EXPECT_TRUE(storage->deleteDraft({}));
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Drafts;"), "0\n");
    EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM DraftEventAttachments;"), "0\n");
    // The Attachments row remains with a count of 0: deleting a draft releases the file but does
    // not purge it.
    EXPECT_EQ(cli(db, "SELECT refCount FROM Attachments WHERE value='/f/it''s.png';"), "0\n");
    expectConsistent(db);
}

// A draft is written or read as a whole. A failure in a dependent row must cancel the draft, on
// the way in and on the way out.
TEST_F(DeletionHistory, ADraftWhoseRowsCannotBeReadOrWrittenIsNotHalfDone) {
    ASSERT_TRUE(storage->saveDraft(*draftFor("single:b", "kept")));
    // A remote user twice breaks the table's uniqueness: the whole save is undone, the old draft stays
    // and the attachment gets no id of a row that never was.
    EventPointer<Event> broken = draftFor("single:b", "broken");
    broken->remoteUsers.push_back(broken->remoteUsers[0]);
    EXPECT_FALSE(storage->saveDraft(*broken));
    // The attachment may have been inserted before the statement that failed. Its id must not
    // reach the caller, as that row was rolled back.
    EXPECT_EQ(broken->attachments[0].id, 0u);
    EXPECT_EQ(str(storage->getDraft(kstring("single:b"))->attribute(kstring("body")).value), "kept");
    // A stream key without a stream row cannot hold a draft.
    EXPECT_FALSE(storage->saveDraft(*draftFor("single:none", "x")));

    // The draft row reads, its attachment rows do not: no draft at all.
    cliScript(db, "DROP TABLE DraftEventAttachmentAttributes;\n");
    EXPECT_FALSE(storage->getDraft(kstring("single:b")));
    expectConsistent(db);
}

// --- deleting by query with hostile criteria ---

TEST(EventHistoryDeletion, DeletingByHostileCriteriaRemovesWhatThePythonFilterSelects) {
    // Each criterion is combined with each needle on a fresh copy of one prepared database, and
    // the surviving ids are compared with those that an independent filter leaves.
    krel::message_pump pump;
    TempFolder folder;
    const std::string base = folder / "base.db";
    {
        // Opened only to create the tables. The scope closes the store before the shell writes to
        // the file and before it is copied.
        SqlStorage storage(kstring(base), false);
        ASSERT_EQ(storage.database().openOutcome(), DatabaseOpenOutcome::opened);
    }
    const std::string sql = hostileRowsScript();
    cliScript(base, sql);
    // Written as hex, one needle per line, so that needles with line breaks or NUL bytes survive
    // the trip through a text file.
    std::string needleFile;
    for (const std::string& n : needles)
        needleFile += hex(n) + "\n";
    storage_test::writeFile(folder / "needles.txt", needleFile);
    std::istringstream reference(shell("python3 " + std::string(LIBTESSARA_SOURCE_DIR) +
                                       "/libtessara/tests/data/event_history_filter.py " + shell_quote(base) +
                                       " " + shell_quote(folder / "needles.txt")));
    // The ids to be deleted, by name of the criterion and index of the needle.
    std::map<std::pair<std::string, int>, std::set<int>> selected;
    for (std::string line; std::getline(reference, line);) {
        std::istringstream fields(line);
        std::string name, items;
        int index = 0;
        // A line holds a name, an index and a comma-separated list of ids, for example "accountId
        // 3 1,5". With nothing after the index the list stays empty, which means that nothing is
        // selected.
        fields >> name >> index;
        std::getline(fields >> std::ws, items);
        std::set<int>& ids = selected[{name, index}];
        std::istringstream list(items);
        for (std::string id; std::getline(list, id, ',');)
            ids.insert(std::stoi(id));
    }
    std::set<int> all;
    // Each stored value has one event, numbered from 1 in the order of the values; event 100 comes
    // on top of these.
    for (std::size_t i = 1; i <= storedValues.size(); ++i)
        all.insert(static_cast<int>(i));
    all.insert(100);

    using Texts = krel::array<krel::string>;
    using Build = void (*)(Storage::Query&, const krel::string&);
    // The names are also the keys into the filter's output. A criterion named differently from the
    // script would find an empty set and be expected to delete nothing.
    const std::vector<std::pair<std::string, Build>> criteria = {
        {"streamKey", [](Storage::Query& q, const krel::string& n) { q.streamKey = n; }},
        {"accountId", [](Storage::Query& q, const krel::string& n) { q.accountId = n; }},
        {"attributeValue", [](Storage::Query& q,
                              const krel::string& n) { q.withAttributes.set(kstring("subject"), Texts{n}); }},
        {"attributeKey", [](Storage::Query& q, const krel::string& n) { q.withAttributes.set(n, Texts{}); }},
        {"withoutAttribute",
         [](Storage::Query& q, const krel::string& n) {
             // The excluding criterion: events that do have this subject are the ones that stay.
             q.withoutAttributes.set(kstring("subject"), Texts{n});
         }},
        {"attachmentValue",
         [](Storage::Query& q, const krel::string& n) {
             q.withAttachmentAttributes.set(kstring("name"), Texts{n});
         }},
        {"attachmentPrefix",
         [](Storage::Query& q, const krel::string& n) {
             q.withAttachmentAttributePrefixes.set(kstring("name"), Texts{n});
         }},
        {"remoteUserPrefix", [](Storage::Query& q, const krel::string& n) { q.remoteUserPrefix = n; }},
        {"remoteUserText", [](Storage::Query& q, const krel::string& n) { q.remoteUserText = n; }},
    };
    const std::string db = folder / "eventHistory.db";
    for (std::size_t i = 0; i < needles.size(); ++i) {
        for (const auto& [name, build] : criteria) {
            SCOPED_TRACE(name + " with needle " + std::to_string(i));
            // Overwrites the result of the previous round, so each deletion starts from the same
            // rows.
            std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
            std::set<int> left = all;
            for (const int id : selected[{name, static_cast<int>(i)}])
                left.erase(id);
            std::string expected;
            for (const int id : left)
                expected += (expected.empty() ? "" : ",") + std::to_string(id);
            {
                // The scope closes the store before the shell reads the result.
                SqlStorage storage(kstring(db), false);
                Storage::Query query;
                build(query, kstring(needles[i]));
                ASSERT_TRUE(storage.deleteMatchingEvents(query));
            }
            EXPECT_EQ(
                cli(db,
                    "SELECT group_concat(eventId, ',') FROM (SELECT eventId FROM Events ORDER BY eventId);"),
                expected + "\n");
            // Cascades took every sub-record of the deleted events, and nothing else.
            EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM EventAttributes WHERE eventId NOT IN (SELECT eventId "
                              "FROM Events);"),
                      "0\n");
            // Deleting events leaves their streams in place, even those that are now empty: one
            // per stored value and one more.
            EXPECT_EQ(cli(db, "SELECT COUNT(*) FROM Streams;"),
                      std::to_string(storedValues.size() + 1) + "\n");
        }
        // Stream criteria by key and by party: the stream whose key (or party) is the text as a C string.
        for (const bool byParty : {false, true}) {
            SCOPED_TRACE(std::string(byParty ? "partyUris" : "streamKeys") + " with needle " +
                         std::to_string(i));
            std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
            // Gives each stream a party with the same text as its key, so one expected result
            // serves both kinds of criterion.
            cliScript(db, "INSERT INTO StreamParties(streamKey,genericUri,currentTransportUri) "
                          "SELECT streamKey, streamKey, '' FROM Streams;\n");
            // Without a NUL, find gives npos and the needle stays whole. With one, the part before
            // it is what the criterion matches, whereas deleteEventStream refuses such a key.
            const std::string cut = needles[i].substr(0, needles[i].find('\0'));
            std::string expected;
            // The event of value v has the id v + 1, so skipping the matching value leaves exactly
            // the events that must survive.
            for (std::size_t v = 0; v < storedValues.size(); ++v)
                if (storedValues[v] != cut)
                    expected += std::to_string(v + 1) + ",";
            {
                SqlStorage storage(kstring(db), false);
                Storage::StreamQuery query;
                if (byParty)
                    query.partyUris.push_back(kstring(needles[i]));
                else
                    query.streamKeys.insert(kstring(needles[i]));
                ASSERT_TRUE(storage.deleteMatchingEventStreams(query));
            }
            EXPECT_EQ(
                cli(db,
                    "SELECT group_concat(eventId, ',') FROM (SELECT eventId FROM Events ORDER BY eventId);"),
                expected + "100\n");
        }
    }
    expectConsistent(db);
}

// --- failures ---

// One deletion or draft write, run on the fixture's store.
struct Operation {
    // The name appears in failure messages and also selects the operation that the failure table
    // leaves out for some cases.
    const char* name;
    // Answers true when the operation claims success, so each failure case expects false.
    std::function<bool(SqlStorage&)> run;
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {"deleteEvents",
         [](SqlStorage& s) {
             // One event from each of two streams, the same two that failsCleanly keeps live.
             return s.deleteEvents(idSet({1, 4}));
         }},
        {"deleteEventStream", [](SqlStorage& s) { return s.deleteEventStream(kstring("single:a")); }},
        {"deleteMatchingEventStreams",
         [](SqlStorage& s) {
             Storage::StreamQuery q;
             q.streamKeys.insert(kstring("single:a"));
             return s.deleteMatchingEventStreams(q);
         }},
        {"deleteAllEvents", [](SqlStorage& s) { return s.deleteAllEvents(); }},
        {"deleteMatchingEvents",
         [](SqlStorage& s) {
             Storage::Query q;
             q.streamKey = kstring("single:a");
             return s.deleteMatchingEvents(q);
         }},
        {"renameEventStream",
         [](SqlStorage& s) { return s.renameEventStream(kstring("single:a"), kstring("single:b")); }},
        {"saveDraft",
         [](SqlStorage& s) {
             EventPointer<Event> draft = draftFor("single:a", "new");
             // An attachment id left behind by a save that failed counts as success here, so that
             // failsCleanly reports it as an error.
             return s.saveDraft(*draft) || draft->attachments[0].id != 0;
         }},
        {"deleteDraft", [](SqlStorage& s) { return s.deleteDraft(kstring("single:a")); }},
        {"deleteUnreferencedAttachmentFiles",
         [](SqlStorage& s) { return s.deleteUnreferencedAttachmentFiles(10) >= 0; }},
    };
    return list;
}

// Runs the operation on a store whose events 1 and 4 and stream single:a are live; answers what went
// wrong (empty when it failed cleanly: answered false, nothing in memory changed, nobody told).
std::string failsCleanly(SqlStorage& storage, const Operation& operation, const std::function<void()>& arm) {
    // Loading comes first because it needs a database that still works; the obstacle is put in
    // place by arm just before the operation.
    Storage::Query query;
    query.eventIds = idSet({1, 4});
    EventList live;
    // Without both events live, the later checks would pass for want of anything to compare.
    if (!storage.getEvents(live, query, {}) || live.entries.size() != 2)
        return "events not loaded";
    const StreamPointer stream(new EventStream(kstring("single:a"), 0));
    stream->state = Stored;
    Heard heard;
    heard.listen(storage);
    const std::int32_t changes = storage.changeCount;
    arm();
    if (operation.run(storage))
        return "reported success";
    std::string wrong;
    // Relies on a store just opened by the caller, whose change summary is still empty.
    if (storage.changeCount != changes || !storage.changedEventIds.empty() ||
        !storage.changedStreamKeys.empty() || storage.allEventsChanged || storage.allStreamsChanged ||
        !storage.movedStreams.empty())
        wrong += " change summary touched;";
    if (!heard.removed.empty() || !heard.unread.empty())
        wrong += " listeners told;";
    // Compares the address as well as the state, as an event replaced by an equal copy would leave
    // the holders of the old handle behind. The key is checked because a failed rename could have
    // moved it in memory.
    for (const auto& entry : live.entries)
        if (entry.event->state != Stored || Event::findLive(entry.event->eventId) != entry.event.get() ||
            str(entry.event->streamKey) != (entry.event->eventId == 1 ? "single:a" : "single:b"))
            wrong += " live event " + std::to_string(entry.event->eventId) + " changed;";
    if (stream->state != Stored || EventStream::findLive(kstring("single:a")) != stream.get())
        wrong += " live stream changed;";
    // heard is local to this function while the store lives on, so its listeners must be gone
    // before it is.
    storage.eventRemovedListeners.clear();
    storage.unreadCountListeners.clear();
    return wrong;
}

// Runs each operation against each obstacle on a fresh copy, then compares the file byte for byte
// and looks for the attachment files.
TEST_F(DeletionHistory, FailuresDeleteNothingAndReportNothingDeleted) {
    enum Kind { lockedByShell, fileSizeLimit, commitTurnedIntoRollback };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"a second sqlite3 holds an exclusive lock", lockedByShell},
        {"a child may not grow any file", fileSizeLimit},
        {"a commit hook turns COMMIT into a rollback", commitTurnedIntoRollback},
    };
    // Closes the fixture's connection, so the copy is taken from a file at rest, the file can be
    // overwritten between rounds, and no open SQLite connection is carried into the forked child.
    storage.reset();
    const std::string pristine = folder / "pristine.db";
    std::filesystem::copy_file(db, pristine);
    for (const auto& c : cases) {
        for (const Operation& operation : operations()) {
            // The attachment purge reads before it writes: only a lock stops it before it touches files.
            if (str(krel::string_ref(operation.name)) == "deleteUnreferencedAttachmentFiles" &&
                c.kind != lockedByShell)
                continue;
            SCOPED_TRACE(std::string(c.name) + ": " + operation.name);
            std::filesystem::copy_file(pristine, db, std::filesystem::copy_options::overwrite_existing);
            // Read before the store opens, so opening an existing database must not change a byte
            // either.
            const std::string before = read_file(db);
            switch (c.kind) {
            case lockedByShell: {
                SqlStorage store(kstring(db), false);
                // Declared after the store and therefore destroyed before it, so the lock is
                // released by the time the store closes.
                std::optional<event_history_test::LockingShell> shell;
                EXPECT_EQ(failsCleanly(store, operation,
                                       [&] {
                                           // The lock is taken only now, because an exclusive lock
                                           // would also stop the store from opening and loading
                                           // the events.
                                           shell.emplace(db);
                                           EXPECT_TRUE(shell->locked());
                                       }),
                          "");
                break;
            }
            case commitTurnedIntoRollback: {
                SqlStorage store(kstring(db), false);
                EXPECT_EQ(failsCleanly(store, operation,
                                       [&store] {
                                           // SQLite turns a COMMIT into a rollback when this hook
                                           // returns non-zero. Every statement before it succeeds,
                                           // so this case catches an operation that changes memory
                                           // or tells listeners before the commit is known to have
                                           // worked.
                                           sqlite3_commit_hook(
                                               store.database().handle(), [](void*) { return 1; }, nullptr);
                                       }),
                          "");
                break;
            }
            case fileSizeLimit: {
                // The limit applies to a whole process, and a lowered hard limit cannot be raised
                // again without privileges, so it is set in a child that is thrown away.
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::signal(SIGXFSZ, SIG_IGN);
                    // The child opens its own connection. It ignores SIGXFSZ first, so a write
                    // beyond the limit returns an error and does not kill the process.
                    SqlStorage store(kstring(db), false);
                    const std::string wrong = failsCleanly(store, operation, [] {
                        // Both the soft and the hard limit are one byte, so any database or
                        // journal write beyond the first byte fails.
                        const rlimit rl{1, 1};
                        ::setrlimit(RLIMIT_FSIZE, &rl);
                    });
                    // The parent sees only the exit status, so the child writes its reason to
                    // stderr itself. It leaves through _exit, which skips the exit handlers and
                    // buffered output copied from the parent.
                    if (!wrong.empty())
                        (void)!::write(2, wrong.data(), wrong.size());
                    ::_exit(wrong.empty() ? 0 : 1);
                }
                int status = 0;
                ::waitpid(pid, &status, 0);
                // Checks for a normal exit first: a child killed by a signal has no exit status of
                // its own and must not pass.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                break;
            }
            }
            // Compares to a bool, so a mismatch does not print two whole database files.
            EXPECT_EQ(read_file(db) == before, true);
            for (const char* name : {"a.jpg", "b.jpg", "old.jpg"})
                EXPECT_TRUE(std::filesystem::exists(files + "/" + name)) << name;
            expectConsistent(db);
        }
    }
}

// Runs the same operations on a store that never got a database: each must answer false and not
// crash.
TEST(EventHistoryDeletion, AStoreWithoutDatabaseFailsEveryDeletion) {
    TempFolder folder;
    // A folder in the place of the file makes it impossible for SQLite to open the database.
    std::filesystem::create_directory(folder / "eventHistory.db");
    SqlStorage storage(kstring(folder / "eventHistory.db"), false);
    ASSERT_EQ(storage.database().openOutcome(), DatabaseOpenOutcome::failed);
    for (const Operation& operation : operations())
        EXPECT_FALSE(operation.run(storage)) << operation.name;
    EXPECT_FALSE(storage.getDraft(kstring("single:a")));
    EventList drafts;
    EXPECT_FALSE(storage.getDrafts(drafts));
    EXPECT_FALSE(storage.deleteUnreferencedAttachments());
    // Many calls have failed by now, and none of them may add to the count.
    EXPECT_EQ(storage.changeCount, 1);
}

} // namespace
