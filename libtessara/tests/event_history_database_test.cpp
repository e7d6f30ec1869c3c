// The event-history database file: the tables, indexes and triggers a fresh file gets, older layouts
// brought up to date with every row kept, and which failures repair a file and which leave it alone.
// The sqlite3 shell builds the old layouts and the reference schema and checks every file afterwards.

#include "shared/EventHistory/EventHistoryConfidentialMove.h"
#include "shared/EventHistory/EventHistorySqlDatabase.h"

#include "event_history_sqlite_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Rurezizer::EventHistory::ConfidentialMoveOutcome;
using Rurezizer::EventHistory::DatabaseOpenOutcome;
using Rurezizer::EventHistory::moveToConfidential;
using Rurezizer::EventHistory::SqlDatabase;
using krel_test::read_file;
using krel_test::shell_quote;
using storage_test::kstring;
using storage_test::TempFolder;
using event_history_test::LockingShell;

// The script the sqlite3 shell reads to build the reference files. Fresh and re-set-up files are
// compared with what it yields, so a schema change has to be made here and in the database code
// together.
const std::string schemaFile = std::string(LIBTESSARA_SOURCE_DIR) + "/libtessara/tests/data/event_history_schema.sql";

std::string cli(const std::string& db, const std::string& sql) {
    int status = 0;
    std::string out = storage_test::run("/usr/bin/sqlite3 -batch " + shell_quote(db) + " " + shell_quote(sql) + " 2>&1",
                                        status);
    return out;
}

// What every scenario must leave: a file SQLite finds whole, with no dangling reference.
void expectConsistent(const std::string& db) {
    // Two checks are needed because integrity_check does not look at foreign keys.
    // foreign_key_check prints one row per dangling reference, so empty output means there are
    // none.
    SCOPED_TRACE(db);
    EXPECT_EQ(cli(db, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(cli(db, "PRAGMA foreign_key_check;"), "");
}

// sqlite_master keeps the CREATE text itself, so two schemas match only if their statements agree
// in wording, spacing included. The root page is left out and the rows are sorted, so the order in
// which objects were created does not matter.
std::string schemaOf(const std::string& db) {
    return cli(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;");
}

// The bytes of the text without a terminating zero; the tests use them as keys.
std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Built from the vector's pointer and its length, which has to fit 32 bits. An empty vector gives
// a length of 0, which the tests pass for a file without a key.
krel::array_const_ref<unsigned char> view(const std::vector<unsigned char>& key) {
    return {key.data(), static_cast<std::int32_t>(key.size())};
}

TEST(EventHistoryDatabase, FreshFileHoldsExactlyTheSchemaAndTheLegacyStream) {
    TempFolder folder;
    // The test itself makes no data folder, so the opening has to cope with a parent folder that
    // was not prepared here.
    const std::string db = folder / "data/eventHistory.db";
    {
        // The first flag decides whether the legacy:calls stream is added, as the second half of
        // this test shows by passing false. The last argument is the key, empty for a plain file.
        // The inner block closes the connection before the shell looks at the file.
        SqlDatabase database(kstring(db), true, true, {});
        EXPECT_EQ(database.openOutcome(), DatabaseOpenOutcome::opened);
        EXPECT_TRUE(database.is_open());
    }
    const std::string reference = folder / "reference.db";
    ASSERT_EQ(cli(reference, ".read " + schemaFile), "");
    EXPECT_EQ(schemaOf(db), schemaOf(reference));
    // quote() prints a null as the word NULL, which a bare column would show as nothing. The 0.0
    // shows that both timestamps are stored as reals and are not null.
    EXPECT_EQ(cli(db, "SELECT streamKey, quote(eventId), lastEventTimestamp, lastSeenTimestamp, unreadCount, isOpen "
                      "FROM Streams;"),
              "legacy:calls|NULL|0.0|0.0|0|1\n");
    expectConsistent(db);

    // Without the legacy stream the file has no stream at all.
    const std::string plain = folder / "plain.db";
    { SqlDatabase database(kstring(plain), false, true, {}); }
    EXPECT_EQ(cli(plain, "SELECT count(*) FROM Streams;"), "0\n");
    // The flag changes the rows only: the schema is the same with and without the legacy stream.
    EXPECT_EQ(schemaOf(plain), schemaOf(reference));
}

// A file this build set up opens again without the set-up, but still with what every start does to
// the rows; a file that lacks the mark, whatever it holds, goes through the whole set-up again.
TEST(EventHistoryDatabase, AFileSetUpByThisBuildSkipsTheSetUpButNotTheStartsRewrites) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    { SqlDatabase database(kstring(db), true, true, {}); }
    const std::string reference = folder / "reference.db";
    ASSERT_EQ(cli(reference, ".read " + schemaFile), "");
    // Read from the file instead of being written into the test, so the number may change between
    // builds. SQLite gives a new file a user_version of 0, so any other value was put there by the
    // set-up.
    const std::string mark = cli(db, "PRAGMA user_version;");
    EXPECT_NE(mark, "0\n");

    // An attachment still sending when the process ended, and an index gone behind our back.
    ASSERT_EQ(cli(db, "INSERT INTO Streams(streamKey) VALUES('s');"
                      "INSERT INTO Events(streamKey,timestamp,eventType,direction) VALUES('s',1,2,1);"
                      "INSERT INTO EventAttachments(eventId,status) VALUES(1,1);"
                      "DROP INDEX Attachments_idxDeleted;"),
              "");
    {
        SqlDatabase database(kstring(db), true, true, {});
        EXPECT_EQ(database.openOutcome(), DatabaseOpenOutcome::opened);
    }
    // Status 1 went in and 6 comes out, although the set-up was skipped.
    EXPECT_EQ(cli(db, "SELECT status FROM EventAttachments;"), "6\n") << "the start's rewrite ran";
    EXPECT_EQ(cli(db, "SELECT count(*) FROM sqlite_master WHERE name='Attachments_idxDeleted';"), "0\n")
        << "a marked file is not set up again";
    // The second opening also asked for the legacy stream and must not add it twice.
    EXPECT_EQ(cli(db, "SELECT count(*) FROM Streams WHERE streamKey='legacy:calls';"), "1\n");

    // Another build's file (or one this build's set-up never finished) carries another mark.
    ASSERT_EQ(cli(db, "PRAGMA user_version = 7;"), "");
    { SqlDatabase database(kstring(db), true, true, {}); }
    EXPECT_EQ(schemaOf(db), schemaOf(reference));
    EXPECT_EQ(cli(db, "PRAGMA user_version;"), mark);
    expectConsistent(db);
}

// The first SELECT sees /f1 twice and /f2 once; /f3 has type 0 and is not listed. The UPDATE moves
// one reference, giving 1 and 2. Deleting the event cascades to its attribute and, through the
// attachment, to the attachment's attribute, giving 0 and 1. The cascade needs foreign_keys=ON,
// without which the counts would stay at 1 and 2. A file whose count reaches 0 keeps its row.
TEST(EventHistoryDatabase, TriggersCountReferencedFilesAcrossAttributeTables) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    { SqlDatabase database(kstring(db), true, true, {}); }
    // Two attributes refer to one file, one to another, a plain text attribute to none; then one
    // reference moves and one goes.
    EXPECT_EQ(cli(db, "PRAGMA foreign_keys=ON;"
                      "INSERT INTO Streams(streamKey) VALUES('s');"
                      "INSERT INTO Events(streamKey,timestamp,eventType,direction) VALUES('s',1,2,1);"
                      "INSERT INTO EventAttributes VALUES(1,'a',1024,'/f1');"
                      "INSERT INTO StreamAttributes VALUES('s','b',1024,'/f1');"
                      "INSERT INTO EventAttachments(eventId) VALUES(1);"
                      "INSERT INTO EventAttachmentAttributes VALUES(1,'c',1024,'/f2');"
                      "INSERT INTO EventAttributes VALUES(1,'t',0,'/f3');"
                      "SELECT value, refCount FROM Attachments ORDER BY value;"
                      "UPDATE StreamAttributes SET value='/f2';"
                      "DELETE FROM Events;"
                      "SELECT value, refCount FROM Attachments ORDER BY value;"),
              "/f1|2\n/f2|1\n/f1|0\n/f2|1\n");
    expectConsistent(db);
}

// Old layouts of the file, as earlier versions wrote them.
const char* const oldLayoutWithoutHiddenOrUnread = R"(
CREATE TABLE Streams(streamKey TEXT PRIMARY KEY NOT NULL,eventId INTEGER REFERENCES Events(eventId) ON DELETE SET NULL,lastEventTimestamp REAL, lastSeenTimestamp REAL,unreadCount INTEGER DEFAULT 0,isOpen INTEGER DEFAULT 1);
CREATE TABLE Events(eventId INTEGER PRIMARY KEY AUTOINCREMENT,streamKey TEXT NOT NULL REFERENCES Streams(streamKey) ON DELETE CASCADE,timestamp REAL NOT NULL,eventType INTEGER NOT NULL,direction INTEGER NOT NULL,accountId TEXT,sender TEXT);
CREATE TABLE RemoteUsers(eventId INTEGER NOT NULL REFERENCES Events(eventId) ON DELETE CASCADE,genericUri TEXT NOT NULL,transportUri TEXT NOT NULL,displayName TEXT,contactLabel TEXT,status TEXT NOT NULL,externalId TEXT,contactId TEXT,qdTag INTEGER,buddyUri TEXT,timeSent REAL,timeDelivered REAL,timeRead REAL,UNIQUE(eventId,transportUri));
CREATE TABLE StreamParties(streamKey TEXT NOT NULL REFERENCES Streams(streamKey) ON DELETE CASCADE,genericUri TEXT NOT NULL,currentTransportUri TEXT NOT NULL,displayName TEXT,contactLabel TEXT,externalId TEXT,contactId TEXT,qdTag INTEGER,buddyUri TEXT,UNIQUE(streamKey,genericUri));
CREATE TABLE EventAttributes(eventId INTEGER REFERENCES Events(eventId) ON DELETE CASCADE,key TEXT,type INTEGER NOT NULL,value TEXT,UNIQUE(eventId,key));
INSERT INTO Streams VALUES('single:a',3,30,15,0,1);
INSERT INTO Streams VALUES('single:b',4,40,0,0,1);
INSERT INTO Events VALUES(1,'single:a',10,1,1,'acc','a');
INSERT INTO Events VALUES(2,'single:a',20,1,1,'acc','a');
INSERT INTO Events VALUES(3,'single:a',30,2,1,'acc','a');
INSERT INTO Events VALUES(4,'single:b',40,2,2,'acc','me');
INSERT INTO EventAttributes VALUES(1,'callResult',0,'2');
INSERT INTO EventAttributes VALUES(2,'callResult',0,'1');
INSERT INTO EventAttributes VALUES(3,'messageResult',0,'2');
INSERT INTO RemoteUsers VALUES(1,'nx:a','sip:a@x','A',NULL,'0',NULL,NULL,7,NULL,NULL,NULL,NULL);
INSERT INTO RemoteUsers VALUES(4,'nx:b','sip:b@x','B',NULL,'0',NULL,NULL,0,NULL,NULL,NULL,NULL);
INSERT INTO StreamParties(rowid,streamKey,genericUri,currentTransportUri,displayName,qdTag) VALUES(5,'single:a','nx:a','sip:a@x','A',7);
INSERT INTO StreamParties(rowid,streamKey,genericUri,currentTransportUri,displayName,qdTag) VALUES(9,'single:b','nx:b','sip:b@x','B',0);
)";

// Newer: unread marks and parties with identifiers exist, only `hidden` is missing.
const char* const oldLayoutWithoutHidden = R"(
CREATE TABLE Streams(streamKey TEXT PRIMARY KEY NOT NULL,eventId INTEGER REFERENCES Events(eventId) ON DELETE SET NULL,lastEventTimestamp REAL, lastSeenTimestamp REAL,unreadCount INTEGER DEFAULT 0,isOpen INTEGER DEFAULT 1);
CREATE TABLE Events(eventId INTEGER PRIMARY KEY AUTOINCREMENT,streamKey TEXT NOT NULL REFERENCES Streams(streamKey) ON DELETE CASCADE,timestamp REAL NOT NULL,eventType INTEGER NOT NULL,direction INTEGER NOT NULL,accountId TEXT,sender TEXT, unread INTEGER DEFAULT 1);
INSERT INTO Streams VALUES('single:a',2,20,0,1,1);
INSERT INTO Events VALUES(1,'single:a',10,2,1,'acc','a',0);
INSERT INTO Events VALUES(2,'single:a',20,2,1,'acc','a',1);
)";

// In the oldest layout, stream single:a was last seen at 15. Event 1 at 10 lies before that and
// stays read, the answered call at 20 stays read, and the message at 30 becomes unread, so the
// stream's count is 1. Parties keep their old rowids 5 and 9 as ids; the gap would expose any
// renumbering. A qdTag of 7 becomes the text '7' and 0 becomes empty text.
TEST(EventHistoryDatabase, OldLayoutsMigrateWithEveryRowKept) {
    struct Case {
        const char* name;
        const char* layout;
        // The second layout already has unread marks, so its queries expect the stored 0 and 1
        // unchanged. Its legacy stream shows a count of 0, not a null, because no recount takes
        // place there.
        std::vector<std::pair<std::string, std::string>> queries; // query, expected output
    } cases[] = {
        {"without hidden, unread or party ids",
         oldLayoutWithoutHiddenOrUnread,
         {
             {"SELECT eventId, unread, hidden FROM Events ORDER BY eventId;",
              // 1: a missed call after the last look; 2: an answered call; 3: a message after the last
              // look; 4: outgoing.
              "1|0|0\n2|0|0\n3|1|0\n4|0|0\n"},
             {"SELECT streamKey, unreadCount FROM Streams ORDER BY streamKey;",
              // The sum over a stream without events is NULL, as the statement has it.
              "legacy:calls|\nsingle:a|1\nsingle:b|0\n"},
             {"SELECT streamPartyId, streamKey, genericUri, quote(quickDialRecordId), contactSource FROM StreamParties "
              "ORDER BY streamPartyId;",
              "5|single:a|nx:a|'7'|ab\n9|single:b|nx:b|''|ab\n"},
             {"SELECT eventId, quote(quickDialRecordId), contactSource FROM RemoteUsers ORDER BY eventId;",
              "1|'7'|ab\n4|''|ab\n"},
             // The clean-up that runs at every opening.
             {"SELECT value FROM EventAttributes WHERE key='messageResult';", "4\n"},
             {"SELECT count(*) FROM EventAttributes;", "3\n"},
         }},
        {"without hidden",
         oldLayoutWithoutHidden,
         {
             {"SELECT eventId, unread, hidden FROM Events ORDER BY eventId;", "1|0|0\n2|1|0\n"},
             {"SELECT streamKey, unreadCount FROM Streams ORDER BY streamKey;", "legacy:calls|0\nsingle:a|1\n"},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string db = folder / "eventHistory.db";
        // The shell leaves user_version at 0, so the file lacks the mark and gets the whole
        // set-up.
        ASSERT_EQ(cli(db, c.layout), "");
        {
            SqlDatabase database(kstring(db), true, true, {});
            // A migration has to report opened; repaired is kept for a damaged file that was
            // replaced.
            ASSERT_EQ(database.openOutcome(), DatabaseOpenOutcome::opened);
        }
        for (const auto& [query, expected] : c.queries)
            EXPECT_EQ(cli(db, query), expected) << query;
        expectConsistent(db);
        // Old layouts are changed in place, so no backup may appear.
        EXPECT_FALSE(krel_test::file_exists(folder / "eventHistoryBackup.db"));

        // A second opening finds nothing to do and writes nothing.
        const std::string before = read_file(db);
        { SqlDatabase again(kstring(db), true, true, {}); }
        // The comparison covers the file header too. With a rollback journal, a committed write
        // raises the change counter there, so even a transaction that stored the same values again
        // would show.
        EXPECT_EQ(read_file(db), before);
    }
}

// Opens the file in a child whose files may not grow past `limit` bytes (by default the file's size).
int openUnderFileSizeLimit(const std::string& db, off_t limit = -1) {
    // With the limit at the present size, existing pages can still be overwritten but the file
    // cannot gain a page, much as on a full disk.
    if (limit < 0)
        limit = static_cast<off_t>(read_file(db).size());
    // The limit holds for a whole process and lowers the hard limit too, which an unprivileged
    // process cannot raise again. A child keeps it away from the other tests.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Ignoring SIGXFSZ matters here: by default the signal kills the process, whereas ignored
        // it lets the write fail with an error that SQLite can report.
        const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        // The result travels in the exit status, which has 8 bits: the outcome times 64 plus the
        // low six bits of the SQLite code. An extended code shrinks to its primary one, as 778 &
        // 63 is 10, SQLITE_IOERR. The outcome's value has to stay below 4. _exit leaves without
        // running the destructor or the exit handlers inherited from the parent.
        SqlDatabase database(kstring(db), true, true, {});
        ::_exit(static_cast<int>(database.openOutcome()) * 64 + (database.openFailure() & 63));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EventHistoryDatabase, OnlyDamageRepairsAndEveryOtherFailureLeavesTheFile) {
    const std::vector<unsigned char> key = bytesOf("the right key");
    const std::vector<unsigned char> wrongKey = bytesOf("another key");
    // The kind selects how the file is prepared, how the failing opening is brought about and what
    // is expected afterwards. Only garbage is to end in a repair.
    enum Kind { lockedByShell, diskFull, garbage, wrongSdbKey };
    struct Case {
        const char* name;
        Kind kind;
        // A write refused by the size limit may come back as an I/O error or as a full disk, so
        // that case accepts either code.
        std::vector<int> failures; // the SQLite codes the failure may show as
    } cases[] = {
        {"a second sqlite3 holds an exclusive lock", lockedByShell, {SQLITE_BUSY}},
        {"the disk is full", diskFull, {SQLITE_IOERR, SQLITE_FULL}},
        {"the file is garbage", garbage, {SQLITE_NOTADB}},
        {"the encrypted file is opened with another key", wrongSdbKey, {SQLITE_CANTOPEN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // The extension goes with the key: .sdb for the encrypted file, .db for a plain one.
        // Backups follow the same rule.
        const std::string db = folder / (c.kind == wrongSdbKey ? "eventHistory.sdb" : "eventHistory.db");
        const std::string earlierBackup = folder / (c.kind == wrongSdbKey ? "eventHistoryBackup.sdb" : "eventHistoryBackup.db");
        // This occupies the first backup name, so a repair has to take the next one and must not
        // overwrite what is there.
        storage_test::writeFile(earlierBackup, "an older backup");
        switch (c.kind) {
        case lockedByShell:
            ASSERT_EQ(cli(db, oldLayoutWithoutHidden), "");
            break;
        case diskFull:
            // Bringing this layout up to date needs new pages.
            ASSERT_EQ(cli(db, oldLayoutWithoutHiddenOrUnread), "");
            break;
        case garbage:
            // A SQLite file starts with a fixed header text. These bytes do not, so SQLite answers
            // SQLITE_NOTADB.
            storage_test::writeFile(db, std::string(4096, 'G') + "not a database at all");
            break;
        case wrongSdbKey: {
            SqlDatabase database(kstring(db), true, true, view(key));
            ASSERT_EQ(database.openOutcome(), DatabaseOpenOutcome::opened);
            // The row is looked for at the end with the right key, to show that the attempt with
            // the wrong key cost nothing.
            ASSERT_TRUE(database.exec("INSERT INTO Streams(streamKey) VALUES('single:kept')"));
            break;
        }
        }
        const std::string before = read_file(db);
        // Guards the later comparisons, which would prove little if there were no content to lose.
        ASSERT_FALSE(before.empty());

        DatabaseOpenOutcome outcome = DatabaseOpenOutcome::opened;
        int failure = 0;
        switch (c.kind) {
        case lockedByShell: {
            // Declared before the database, so the lock is held for the whole opening and is
            // released after the connection is gone. It ends with this block, before the file is
            // read and opened again below.
            LockingShell shell(db);
            ASSERT_TRUE(shell.locked());
            SqlDatabase database(kstring(db), true, true, {});
            outcome = database.openOutcome();
            failure = database.openFailure();
            EXPECT_FALSE(database.is_open());
            break;
        }
        case diskFull: {
            const int code = openUnderFileSizeLimit(db);
            // A child that died instead of reporting stops the test here, before -1 is split into
            // an outcome and a code.
            ASSERT_GE(code, 0);
            // Undoes the packing done in the child: division gives the outcome and the remainder
            // the SQLite code.
            outcome = static_cast<DatabaseOpenOutcome>(code / 64);
            failure = code % 64;
            break;
        }
        case garbage:
        case wrongSdbKey: {
            SqlDatabase database(kstring(db), true, true, c.kind == wrongSdbKey ? view(wrongKey) : view({}));
            outcome = database.openOutcome();
            failure = database.openFailure();
            break;
        }
        }

        // Checked for every kind: neither a repair nor a failure may touch the older backup.
        EXPECT_EQ(read_file(earlierBackup), "an older backup");
        EXPECT_NE(std::find(c.failures.begin(), c.failures.end(), failure), c.failures.end()) << failure;
        if (c.kind == garbage) {
            EXPECT_EQ(outcome, DatabaseOpenOutcome::repaired);
            // The damaged bytes are kept whole under the second name, since the first is taken.
            EXPECT_EQ(read_file(folder / "eventHistoryBackup.2.db"), before);
            // The repaired file starts afresh: nothing is carried over from the garbage, and only
            // the legacy stream is present.
            EXPECT_EQ(cli(db, "SELECT streamKey FROM Streams;"), "legacy:calls\n");
            expectConsistent(db);
            continue;
        }
        EXPECT_EQ(outcome, DatabaseOpenOutcome::failed);
        // Compared byte for byte, so a migration that failed halfway must be undone completely.
        EXPECT_EQ(read_file(db), before);
        EXPECT_FALSE(krel_test::file_exists(folder / "eventHistoryBackup.2.db"));
        // A journal left behind would be taken by the next opening as a transaction to roll back.
        EXPECT_FALSE(krel_test::file_exists(db + "-journal"));
        if (c.kind == wrongSdbKey) {
            SqlDatabase database(kstring(db), true, true, view(key));
            EXPECT_EQ(database.openOutcome(), DatabaseOpenOutcome::opened);
            // A SELECT that finds nothing also succeeds, so the row callback, not the result of
            // exec, tells whether the stream is still there.
            bool kept = false;
            EXPECT_TRUE(database.exec("SELECT 1 FROM Streams WHERE streamKey='single:kept'",
                                      [&](const Rurezizer::SqlRow&) { kept = true; }));
            EXPECT_TRUE(kept);
        } else {
            expectConsistent(db);
            // Once the condition has passed, the same file opens and migrates.
            SqlDatabase database(kstring(db), true, true, {});
            EXPECT_EQ(database.openOutcome(), DatabaseOpenOutcome::opened);
        }
    }
}

TEST(EventHistoryDatabase, DamagedFileStaysWhenItCannotBeBackedUp) {
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    // Twice the 4096 bytes the child may write, so a copy breaks off halfway while the original
    // can still be read.
    storage_test::writeFile(db, std::string(8192, 'x'));
    // The copy cannot be written whole, so the damaged file is all there is of the history.
    const int code = openUnderFileSizeLimit(db, 4096);
    // The file is damaged just as in the garbage case above, but without a complete backup the
    // outcome has to be failed, not repaired.
    EXPECT_EQ(static_cast<DatabaseOpenOutcome>(code / 64), DatabaseOpenOutcome::failed);
    // The code still names the damage, not the failed copy. A child that died would give -1 % 64,
    // which is -1, and fail here.
    EXPECT_EQ(code % 64, SQLITE_NOTADB);
    EXPECT_EQ(read_file(db), std::string(8192, 'x'));
    EXPECT_FALSE(krel_test::file_exists(folder / "eventHistoryBackup.db"));
    // The damaged file is the only entry left, which rules out a partial copy or a journal under
    // any name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// The file's own name is replaced by eventHistoryBackup, whatever it was. The first attempt
// carries no number; later ones put it before the extension, as in eventHistoryBackup.3.sdb. The
// extension starts at the last dot of the file name alone: the dot in the folder /d.x does not
// count, and a.b.c keeps only .c.
TEST(EventHistoryDatabase, BackupNamesKeepTheExtension) {
    const struct {
        const char* path;
        int attempt;
        const char* expected;
    } cases[] = {
        {"/d/eventHistory.db", 1, "/d/eventHistoryBackup.db"},
        {"/d/eventHistory.sdb", 3, "/d/eventHistoryBackup.3.sdb"},
        {"/d/history", 1, "/d/eventHistoryBackup"},
        {"/d.x/history", 2, "/d.x/eventHistoryBackup.2"},
        {"a.b.c", 1, "eventHistoryBackup.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(storage_test::str(SqlDatabase::backupPathFor(krel::string_ref(c.path), c.attempt)), c.expected);
    }
}

// Every row of every table, one quoted line per row, the same text from the shell and from a connection.
const std::vector<std::string> tableQueries = [] {
    // Each entry becomes a query such as SELECT 'Drafts'||'|'||quote(eventId)... with one text
    // column. quote() is needed because joining a bare null would turn the whole line into a null,
    // and because it keeps text, numbers and blobs apart. sqlite_sequence is listed so that the
    // AUTOINCREMENT counters are compared as well.
    const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
        {"Streams", {"streamKey", "eventId", "lastEventTimestamp", "lastSeenTimestamp", "unreadCount", "isOpen"}},
        {"Events", {"eventId", "streamKey", "timestamp", "eventType", "direction", "accountId", "sender", "unread", "hidden"}},
        {"Drafts", {"eventId", "streamKey", "timestamp", "eventType", "direction", "accountId", "sender"}},
        {"RemoteUsers", {"eventId", "genericUri", "transportUri", "displayName", "status", "quickDialRecordId", "timeRead"}},
        {"StreamAttributes", {"streamKey", "key", "type", "value"}},
        {"StreamParties", {"streamPartyId", "streamKey", "genericUri", "currentTransportUri", "contactSource"}},
        {"EventAttributes", {"eventId", "key", "type", "value"}},
        {"RemoteUserAttributes", {"eventId", "transportUri", "key", "type", "value"}},
        {"EventAttachments", {"eventAttachmentId", "eventId", "status"}},
        {"EventAttachmentAttributes", {"eventAttachmentId", "key", "type", "value"}},
        {"StreamPartyAttributes", {"streamPartyId", "key", "type", "value"}},
        {"Attachments", {"value", "type", "refCount"}},
        {"sqlite_sequence", {"name", "seq"}},
    };
    std::vector<std::string> out;
    for (const auto& [table, columns] : tables) {
        std::string q = "SELECT '" + table + "'";
        for (const std::string& c : columns)
            q += "||'|'||quote(" + c + ")";
        // Sorting by the finished line makes the result independent of the order in which rows
        // were inserted or copied.
        out.push_back(q + " FROM " + table + " ORDER BY 1");
    }
    return out;
}();

std::string rowsByShell(const std::string& db) {
    std::string out;
    for (const std::string& q : tableQueries)
        out += cli(db, q + ";");
    return out;
}

// Used for the encrypted file, which is read through a connection that has the key. The line break
// after each row matches the shell's output, so the result can be compared directly with that of
// rowsByShell. The column is never null, as quote() turns a null into text, so it can go straight
// into a string.
std::string rowsByConnection(Rurezizer::BaseSqliteStorage& db) {
    std::string out;
    for (const std::string& q : tableQueries) {
        EXPECT_TRUE(db.exec(kstring(q), [&](const Rurezizer::SqlRow& row) { out += std::string(row[0]) + "\n"; }))
            << q;
    }
    return out;
}

const char* const historyRows = R"(
PRAGMA foreign_keys=ON;
INSERT INTO Streams VALUES('single:a',NULL,30.5,15.25,1,1);
INSERT INTO Events VALUES(7,'single:a',30.5,2,1,'acc','sip:a@x',1,0);
INSERT INTO Events VALUES(9,'single:a',31.5,1,2,'acc',NULL,0,1);
UPDATE Streams SET eventId=9 WHERE streamKey='single:a';
DELETE FROM Events WHERE eventId=9;
INSERT INTO Events VALUES(8,'legacy:calls',12,1,1,'acc','sip:b@x',0,0);
INSERT INTO Drafts(streamKey,timestamp,eventType,direction) VALUES('single:a',40,2,2);
INSERT INTO RemoteUsers(eventId,genericUri,transportUri,displayName,status,quickDialRecordId,timeRead) VALUES(7,'nx:a','sip:a@x','O''Brien','1','',33.75);
INSERT INTO StreamAttributes VALUES('single:a','picture',1024,'/files/p.png');
INSERT INTO StreamParties(streamPartyId,streamKey,genericUri,currentTransportUri) VALUES(12,'single:a','nx:a','sip:a@x');
INSERT INTO StreamPartyAttributes VALUES(12,'label',0,'work');
INSERT INTO EventAttributes VALUES(7,'text',0,'hello ''world''');
INSERT INTO EventAttributes VALUES(7,'old',1024,'/files/gone.bin');
DELETE FROM EventAttributes WHERE key='old';
INSERT INTO RemoteUserAttributes VALUES(7,'sip:a@x','k',0,x'00ff');
INSERT INTO EventAttachments(eventAttachmentId,eventId,status) VALUES(3,7,2);
INSERT INTO EventAttachmentAttributes VALUES(3,'path',1024,'/files/p.png');
)";

TEST(EventHistoryConfidentialMove, EveryRowMovesBeforeThePlainFileGoes) {
    TempFolder folder;
    const std::string plain = folder / "eventHistory.db";
    const std::string sdb = folder / "eventHistory.sdb";
    const std::vector<unsigned char> key = bytesOf("confidential key");
    { SqlDatabase database(kstring(plain), true, true, {}); }
    // The script puts event 8 into legacy:calls, so the file must have been set up with that
    // stream first. It also holds a quote inside a text, a blob with a zero byte and nulls, values
    // that a copy made through plain text could spoil.
    ASSERT_EQ(cli(plain, historyRows), "");
    const std::string before = rowsByShell(plain);
    // Unreferenced files wait in Attachments with a count of 0; the move must keep them listed.
    ASSERT_NE(before.find("Attachments|'/files/gone.bin'|1024|0"), std::string::npos) << before;
    // Event 9 was added and deleted, and event 8 came after it. The counter is therefore 9 while
    // the highest id left is 8: inserting the remaining rows would not bring it back, so the move
    // has to carry the counter over itself.
    ASSERT_NE(before.find("sqlite_sequence|'Events'|9"), std::string::npos) << before;
    storage_test::writeFile(plain + "-wal", "");
    storage_test::writeFile(plain + "-shm", "");

    EXPECT_EQ(moveToConfidential(kstring(plain), kstring(sdb), view(key), true), ConfidentialMoveOutcome::moved);
    // The empty suffix is the plain file itself; its side files have to go with it, as they could
    // hold history in the clear.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(krel_test::file_exists(plain + suffix)) << suffix;
    // The word comes from an attribute's text in the script, and a page stored unencrypted would
    // show it.
    EXPECT_EQ(read_file(sdb).find("hello"), std::string::npos);

    SqlDatabase moved(kstring(sdb), true, true, view(key));
    ASSERT_EQ(moved.openOutcome(), DatabaseOpenOutcome::opened);
    // Opening rewrites some rows, such as attachments with status 1. The script's attachment has
    // status 2, so the rows can be expected back unchanged.
    EXPECT_EQ(rowsByConnection(moved), before);
    std::string checks;
    const auto collect = [&](const Rurezizer::SqlRow& row) {
        checks += std::string(row[0] ? row[0] : "NULL") + "\n";
    };
    EXPECT_TRUE(moved.exec("PRAGMA integrity_check", collect));
    EXPECT_TRUE(moved.exec("PRAGMA foreign_key_check", collect));
    EXPECT_EQ(checks, "ok\n");
    // Nothing left to move a second time.
    EXPECT_EQ(moveToConfidential(kstring(plain), kstring(sdb), view(key), true), ConfidentialMoveOutcome::nothingToMove);
}

TEST(EventHistoryConfidentialMove, PlainFileStaysWhenTheMoveCannotFinish) {
    const std::vector<unsigned char> key = bytesOf("confidential key");
    enum Kind { wrongKey, otherHistory, plainLocked, alreadyCopied };
    const struct {
        const char* name;
        Kind kind;
        ConfidentialMoveOutcome expected;
    } cases[] = {
        {"the encrypted file is under another key", wrongKey, ConfidentialMoveOutcome::failed},
        {"the encrypted file holds a history of its own", otherHistory, ConfidentialMoveOutcome::failed},
        {"a second sqlite3 locks the plain file", plainLocked, ConfidentialMoveOutcome::failed},
        {"an earlier move stopped after its commit", alreadyCopied, ConfidentialMoveOutcome::moved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string plain = folder / "eventHistory.db";
        const std::string sdb = folder / "eventHistory.sdb";
        { SqlDatabase database(kstring(plain), true, true, {}); }
        ASSERT_EQ(cli(plain, historyRows), "");
        {
            const std::vector<unsigned char> another = bytesOf("another");
            // The encrypted file exists before the move in every case here. With the right key and
            // no added stream it holds just what the set-up gives, and the move accepts such a
            // file as a target, as the first move for alreadyCopied shows.
            SqlDatabase other(kstring(sdb), true, true, c.kind == wrongKey ? view(another) : view(key));
            ASSERT_TRUE(other.is_open());
            if (c.kind == otherHistory) {
                // One stream the plain file does not have is enough to make this a history of its
                // own, which the move must not mix with the other.
                ASSERT_TRUE(other.exec("INSERT INTO Streams(streamKey) VALUES('single:other')"));
            }
        }
        if (c.kind == alreadyCopied) {
            // The first move fills the encrypted file and removes the plain one. Building the
            // plain file again with the same rows then gives the state of a move that committed
            // its copy but never got to the removal.
            ASSERT_EQ(moveToConfidential(kstring(plain), kstring(sdb), view(key), true), ConfidentialMoveOutcome::moved);
            { SqlDatabase database(kstring(plain), true, true, {}); }
            ASSERT_EQ(cli(plain, historyRows), "");
        }
        // Both images are taken after the preparation, so they show what the move under test
        // changes and nothing else.
        const std::string plainBefore = read_file(plain);
        const std::string sdbBefore = read_file(sdb);
        ConfidentialMoveOutcome outcome;
        if (c.kind == plainLocked) {
            // The lock lasts for the move alone and is released before the plain file is read and
            // checked below.
            LockingShell shell(plain);
            ASSERT_TRUE(shell.locked());
            outcome = moveToConfidential(kstring(plain), kstring(sdb), view(key), true);
        } else {
            outcome = moveToConfidential(kstring(plain), kstring(sdb), view(key), true);
        }
        EXPECT_EQ(outcome, c.expected);
        // Holds for the successful case too: the rows are already there, so finishing the earlier
        // move means removing the plain file without writing to the encrypted one.
        EXPECT_EQ(read_file(sdb), sdbBefore);
        if (c.expected == ConfidentialMoveOutcome::moved) {
            EXPECT_FALSE(krel_test::file_exists(plain));
            continue;
        }
        // After a failed move the plain file is still the history in use, so it must be the same
        // to the byte.
        EXPECT_EQ(read_file(plain), plainBefore);
        expectConsistent(plain);
    }
}

} // namespace
