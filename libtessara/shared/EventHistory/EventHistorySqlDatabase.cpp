/*
 * Opens the event history's SQLite file, brings its tables to the present layout and, for an
 * unencrypted file that is damaged, can set it aside and start a new one. The constructor drives
 * it all: openAndSetUp connects and calls createSchema, which runs in one transaction either the
 * full list of set-up steps or, when the file carries the current mark, just the steps due at
 * every start. A failure leaves its SQLite code in _failure, and that code decides whether the
 * constructor goes on to backUp, deletion and a second attempt. The statement texts feed the mark,
 * so editing one makes existing files run the full set-up again.
 */
#include "shared/EventHistory/EventHistorySqlDatabase.h"

#include "krel_file.h"
#include "krel_filesystem_path.h"
#include "krel_folder.h"
#include "krel_incident.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace Rurezizer::EventHistory {

namespace {

// The set-up statements, in the order they run. Existing files carry these texts in their schema
// (the trigger "StreamtAttr_trgInsert" with its extra letter included), so they stay as they are.
const char* const createStreams = "CREATE TABLE IF NOT EXISTS Streams(streamKey TEXT PRIMARY KEY NOT NULL,eventId INTEGER REFERENCES Events(eventId) ON DELETE SET NULL,lastEventTimestamp REAL, lastSeenTimestamp REAL,unreadCount INTEGER DEFAULT 0,isOpen INTEGER DEFAULT 1)";
// Deleting a stream deletes its events with it, while deleting an event merely clears the eventId
// of a stream that points at it. AUTOINCREMENT keeps the identifier of a deleted event from being
// given out again.
const char* const createEvents = "CREATE TABLE IF NOT EXISTS Events(eventId INTEGER PRIMARY KEY AUTOINCREMENT,streamKey TEXT NOT NULL REFERENCES Streams(streamKey) ON DELETE CASCADE,timestamp REAL NOT NULL,eventType INTEGER NOT NULL,direction INTEGER NOT NULL,accountId TEXT,sender TEXT, unread INTEGER DEFAULT 1,hidden INTEGER DEFAULT 0)";
const char* const addHiddenColumn = "ALTER TABLE Events ADD COLUMN hidden INTEGER DEFAULT 0";
// UNIQUE(streamKey) allows one draft per stream. SQLite treats NULLs as distinct in a unique
// constraint, so several drafts without a stream can exist side by side.
const char* const createDraftsAndRemoteUsers[] = {
    "CREATE TABLE IF NOT EXISTS Drafts(eventId INTEGER PRIMARY KEY AUTOINCREMENT,streamKey TEXT REFERENCES Streams(streamKey) ON DELETE CASCADE,timestamp REAL NOT NULL,eventType INTEGER NOT NULL,direction INTEGER NOT NULL,accountId TEXT,sender TEXT, UNIQUE(streamKey))",
    "CREATE TABLE IF NOT EXISTS RemoteUsers(eventId INTEGER NOT NULL REFERENCES Events(eventId) ON DELETE CASCADE,genericUri TEXT NOT NULL,transportUri TEXT NOT NULL,displayName TEXT,contactLabel TEXT,status TEXT NOT NULL,externalId TEXT,contactId TEXT,contactSource TEXT,quickDialRecordId TEXT,buddyUri TEXT,timeSent REAL,timeDelivered REAL,timeRead REAL,UNIQUE(eventId,transportUri))",
    "CREATE TABLE IF NOT EXISTS DraftRemoteUsers(eventId INTEGER NOT NULL REFERENCES Drafts(eventId) ON DELETE CASCADE,genericUri TEXT NOT NULL,transportUri TEXT NOT NULL,displayName TEXT,contactLabel TEXT,status TEXT NOT NULL,externalId TEXT,contactId TEXT,contactSource TEXT,quickDialRecordId TEXT,buddyUri TEXT, timeSent REAL,timeDelivered REAL,timeRead REAL,UNIQUE(eventId,transportUri))",
    "CREATE TABLE IF NOT EXISTS StreamAttributes(streamKey TEXT NOT NULL REFERENCES Streams(streamKey) ON DELETE CASCADE,key TEXT NOT NULL,type INTEGER NOT NULL,value TEXT,UNIQUE(streamKey,key))",
};
const char* const createStreamParties = "CREATE TABLE StreamParties(streamPartyId INTEGER PRIMARY KEY AUTOINCREMENT,streamKey TEXT NOT NULL REFERENCES Streams(streamKey) ON DELETE CASCADE,genericUri TEXT NOT NULL,currentTransportUri TEXT NOT NULL,displayName TEXT,contactLabel TEXT,externalId TEXT,contactId TEXT,contactSource TEXT,quickDialRecordId TEXT,buddyUri TEXT,UNIQUE(streamKey,genericUri))";
const char* const addPartyQuickDialColumn = "ALTER TABLE StreamParties ADD COLUMN quickDialRecordId TEXT";
// Carries the older qdTag value over as text: 0 becomes an empty string and 7 becomes '7'. On a
// table without qdTag the statement fails, which the callers tolerate by running it through
// optional.
const char* const fillPartyQuickDialColumn = "UPDATE StreamParties SET quickDialRecordId=CASE WHEN qdTag=0 THEN '' else qdTag END";
// SQLite cannot add a primary key column to an existing table, so the table is renamed, created
// anew, filled and the old one dropped. The rowid of each old row becomes its streamPartyId. The
// INSERT names no target columns, so its SELECT list must stay in the column order of the CREATE
// above it.
const char* const rebuildStreamParties[] = {
    "ALTER TABLE StreamParties RENAME TO StreamParties2",
    "CREATE TABLE StreamParties(streamPartyId INTEGER PRIMARY KEY AUTOINCREMENT,streamKey TEXT NOT NULL REFERENCES Streams(streamKey) ON DELETE CASCADE,genericUri TEXT NOT NULL,currentTransportUri TEXT NOT NULL,displayName TEXT,contactLabel TEXT,externalId TEXT,contactId TEXT,contactSource TEXT,quickDialRecordId TEXT,buddyUri TEXT,UNIQUE(streamKey,genericUri))",
    "INSERT INTO StreamParties SELECT rowid,streamKey,genericUri,currentTransportUri,displayName,contactLabel,externalId,contactId,contactSource,quickDialRecordId,buddyUri FROM StreamParties2",
    "DROP TABLE StreamParties2",
};
const char* const createAttributeTables[] = {
    "CREATE TABLE IF NOT EXISTS EventAttributes(eventId INTEGER REFERENCES Events(eventId) ON DELETE CASCADE,key TEXT,type INTEGER NOT NULL,value TEXT,UNIQUE(eventId,key))",
    "CREATE TABLE IF NOT EXISTS DraftAttributes(eventId INTEGER REFERENCES Drafts(eventId) ON DELETE CASCADE,key TEXT, type INTEGER NOT NULL,value TEXT,UNIQUE(eventId,key))",
    "CREATE TABLE IF NOT EXISTS RemoteUserAttributes(eventId INTEGER REFERENCES Events(eventId) ON DELETE CASCADE,transportUri TEXT,key TEXT,type INTEGER NOT NULL,value TEXT,UNIQUE(eventId,transportUri,key))",
    "CREATE TABLE IF NOT EXISTS Attachments(value TEXT NOT NULL,type INTEGER NOT NULL,refCount INTEGER DEFAULT 0,UNIQUE(value,type))",
    "CREATE TABLE IF NOT EXISTS EventAttachments(eventAttachmentId INTEGER PRIMARY KEY AUTOINCREMENT,eventId INTEGER NOT NULL REFERENCES Events(eventId) ON DELETE CASCADE,status INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS DraftEventAttachments(eventAttachmentId INTEGER PRIMARY KEY AUTOINCREMENT,eventId INTEGER NOT NULL REFERENCES Drafts(eventId) ON DELETE CASCADE,status INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS EventAttachmentAttributes(eventAttachmentId INTEGER NOT NULL REFERENCES EventAttachments(eventAttachmentId) ON DELETE CASCADE,key TEXT,type INTEGER NOT NULL,value TEXT,UNIQUE(eventAttachmentId,key))",
    "CREATE TABLE IF NOT EXISTS DraftEventAttachmentAttributes(eventAttachmentId INTEGER NOT NULL REFERENCES DraftEventAttachments(eventAttachmentId) ON DELETE CASCADE,key TEXT,type INTEGER NOT NULL,value TEXT,UNIQUE(eventAttachmentId,key))",
    "CREATE TABLE IF NOT EXISTS StreamPartyAttributes(streamPartyId INTEGER NOT NULL REFERENCES StreamParties(streamPartyId) ON DELETE CASCADE,key TEXT,type INTEGER NOT NULL,value TEXT,UNIQUE(streamPartyId,key))",
};

// Several of these cover foreign-key columns: without such an index, SQLite searches the whole
// child table for each parent row that is deleted.
const char* const createIndexes[] = {
    "CREATE INDEX IF NOT EXISTS Events_idxStreamKey ON Events(streamKey)",
    "CREATE INDEX IF NOT EXISTS Events_idxTimestamp ON Events(timestamp)",
    "CREATE INDEX IF NOT EXISTS Streams_idxStreamKey ON Streams(streamKey)",
    "CREATE INDEX IF NOT EXISTS RemoteUsers_idxEventId ON RemoteUsers(eventId)",
    "CREATE INDEX IF NOT EXISTS DraftRemoteUsers_idxEventId ON DraftRemoteUsers(eventId)",
    "CREATE INDEX IF NOT EXISTS EventsAttributes_idxEventId ON EventAttributes(eventId)",
    "CREATE INDEX IF NOT EXISTS StreamAttributes_idxStreamKey ON StreamAttributes(streamKey)",
    "CREATE INDEX IF NOT EXISTS DraftAttributes_idxEventId ON DraftAttributes(eventId)",
    "CREATE INDEX IF NOT EXISTS RemoteUserAttributes_idxEventId ON RemoteUserAttributes(eventId)",
    "CREATE INDEX IF NOT EXISTS EventAttachments_idxEventId ON EventAttachments(eventId)",
    "CREATE INDEX IF NOT EXISTS EventAttachmentAttributes_idxEventAttachmentId ON EventAttachmentAttributes(eventAttachmentId)",
    "CREATE INDEX IF NOT EXISTS StreamPartyAttributes_idxStreamPartyId ON StreamPartyAttributes(streamPartyId)",
};

// Every save of an event reads its stream's newest visible event and counts the unread ones newer than
// the stream was seen; all calls share one stream, so without this index both read every call the
// history holds (and the first sorts them). It names the last columns a migration adds.
const char* const createStreamVisibleIndex =
    "CREATE INDEX IF NOT EXISTS Events_idxStreamVisible ON Events(streamKey,hidden,timestamp,unread)";
// Holds only the rows whose count is 0, so finding attachments that nothing refers to any more
// does not read the whole table.
const char* const createPartialIndex = "CREATE INDEX IF NOT EXISTS Attachments_idxDeleted ON Attachments(refCount) WHERE refCount=0";
// Attributes whose type has bit 1024 set are counted in Attachments. An insert makes the row if it
// is missing, at count 0, and then adds 1; a delete takes 1 off and leaves the row in place. Two
// events with the same value and type give a count of 2, and once both attributes are deleted the
// row stays at 0.
const char* const createAttributeTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS EventAttr_trgDelete AFTER DELETE ON EventAttributes FOR EACH ROW  WHEN (OLD.type & 1024) != 0 BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS EventAttr_trgInsert AFTER INSERT ON EventAttributes FOR EACH ROW  WHEN (NEW.type & 1024) != 0 BEGIN INSERT OR IGNORE INTO Attachments (value,type) VALUES(NEW.value,NEW.type); UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS EventAttr_trgUpdate AFTER UPDATE ON EventAttributes FOR EACH ROW  WHEN (((OLD.type & 1024) != 0 OR (NEW.type & 1024) != 0)) AND NOT (OLD.type=NEW.type AND OLD.value=NEW.value) BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS StreamAttr_trgDelete AFTER DELETE ON StreamAttributes FOR EACH ROW  WHEN (OLD.type & 1024) != 0 BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS StreamtAttr_trgInsert AFTER INSERT ON StreamAttributes FOR EACH ROW  WHEN (NEW.type & 1024) != 0 BEGIN INSERT OR IGNORE INTO Attachments (value,type) VALUES(NEW.value,NEW.type); UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS StreamAttr_trgUpdate AFTER UPDATE ON StreamAttributes FOR EACH ROW  WHEN ((OLD.type & 1024) != 0 OR (NEW.type & 1024) != 0) AND NOT (OLD.type=NEW.type AND OLD.value=NEW.value) BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS DraftAttr_trgDelete AFTER DELETE ON DraftAttributes FOR EACH ROW  WHEN (OLD.type & 1024) != 0 BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS DraftAttr_trgInsert AFTER INSERT ON DraftAttributes FOR EACH ROW  WHEN (NEW.type & 1024) != 0 BEGIN INSERT OR IGNORE INTO Attachments (value,type) VALUES(NEW.value,NEW.type); UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS DraftAttr_trgUpdate AFTER UPDATE ON DraftAttributes FOR EACH ROW  WHEN ((OLD.type & 1024) != 0 OR (NEW.type & 1024) != 0) AND NOT (OLD.type=NEW.type AND OLD.value=NEW.value) BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
};


const char* const createAttachmentTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS EventAttAttr_trgDelete AFTER DELETE ON EventAttachmentAttributes FOR EACH ROW  WHEN (OLD.type & 1024) != 0 BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS EventAttAttr_trgInsert AFTER INSERT ON EventAttachmentAttributes FOR EACH ROW  WHEN (NEW.type & 1024) != 0 BEGIN INSERT OR IGNORE INTO Attachments (value,type) VALUES(NEW.value,NEW.type); UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS EventAttAttr_trgUpdate AFTER UPDATE ON EventAttachmentAttributes FOR EACH ROW  WHEN (((OLD.type & 1024) != 0 OR (NEW.type & 1024) != 0)) AND NOT (OLD.type=NEW.type AND OLD.value=NEW.value) BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS DraftEventAttAttr_trgDelete AFTER DELETE ON DraftEventAttachmentAttributes FOR EACH ROW  WHEN (OLD.type & 1024) != 0 BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS DraftEventAttAttr_trgInsert AFTER INSERT ON DraftEventAttachmentAttributes FOR EACH ROW  WHEN (NEW.type & 1024) != 0 BEGIN INSERT OR IGNORE INTO Attachments (value,type) VALUES(NEW.value,NEW.type); UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
    "CREATE TRIGGER IF NOT EXISTS DraftEventAttAttr_trgUpdate AFTER UPDATE ON DraftEventAttachmentAttributes FOR EACH ROW  WHEN (((OLD.type & 1024) != 0 OR (NEW.type & 1024) != 0)) AND NOT (OLD.type=NEW.type AND OLD.value=NEW.value) BEGIN UPDATE Attachments SET refCount=refCount-1 WHERE value=OLD.value AND type=OLD.type; UPDATE Attachments SET refCount=refCount+1 WHERE value=NEW.value AND type=NEW.type; END; ",
};

// Rows that exist when the column is added read as "ab". On a table that already has the column
// the statement fails with a duplicate name and changes nothing.
const char* const addContactSourceColumns[] = {
    "ALTER TABLE RemoteUsers ADD COLUMN contactSource TEXT DEFAULT \"ab\"",
    "ALTER TABLE DraftRemoteUsers ADD COLUMN contactSource TEXT DEFAULT \"ab\"",
    "ALTER TABLE StreamParties ADD COLUMN contactSource TEXT DEFAULT \"ab\"",
};

// Each pair adds a column and then fills it. The second statement runs only if the first
// succeeded, so values in a column that was already there are not overwritten.
const char* const addRemoteUserQuickDial[][2] = {
    {"ALTER TABLE RemoteUsers ADD COLUMN quickDialRecordId TEXT",
     "UPDATE RemoteUsers SET quickDialRecordId=CASE WHEN qdTag=0 THEN '' else qdTag END"},
    {"ALTER TABLE DraftRemoteUsers ADD COLUMN quickDialRecordId TEXT",
     "UPDATE DraftRemoteUsers SET quickDialRecordId=CASE WHEN qdTag=0 THEN '' else qdTag END"},
};
const char* const addUnreadColumn = "ALTER TABLE Events ADD COLUMN unread INTEGER DEFAULT 1";
// An event is unread when it is newer than the stream was last seen, is incoming and is either no
// call or a missed call. In SQL, unlike in C, & binds tighter than !=, so the bit test needs no
// parentheses. With the stream last seen at 10, an incoming call at 20 whose callResult is 2 gives
// 1, and the same call with callResult 1 gives 0.
const char* const computeUnreadFormat = "UPDATE Events SET unread = (SELECT Events.timestamp > s.lastSeenTimestamp AND direction == %d AND ((eventType == %d AND value & %d != 0) OR eventType != %d) FROM Streams s LEFT JOIN EventAttributes a ON Events.eventId = a.eventId AND a.key = \"callResult\" WHERE Events.streamKey = s.streamKey)";
const char* const computeUnreadCounts = "UPDATE Streams SET unreadCount = (SELECT SUM(unread) FROM Events e WHERE e.streamKey = Streams.streamKey)";
// The key is the table's primary key, so this insert fails when the stream is already there and
// leaves its row as it was. %q doubles the quotes in the key.
const char* const insertLegacyStreamFormat = "INSERT INTO Streams(streamKey,eventId,lastEventTimestamp,lastSeenTimestamp,unreadCount) VALUES('%q',NULL,0,0,0)";

// Values of the unread computation: incoming direction, the call event type, and the bit of the
// "callResult" attribute that marks a missed call.
constexpr int incomingDirection = 1;
constexpr int callEventType = 1;
constexpr int missedCallBit = 2;

// Journals SQLite may keep beside a database file.
const char* const journalSuffixes[] = {"-journal", "-wal", "-shm"};

// Owns a text made by sqlite3_mprintf, which returns null when memory runs out, so users test text
// before running it. Copying is disabled because two owners would free the same buffer.
struct SqlText {
    char* text;
    explicit SqlText(char* t) : text(t) {}
    SqlText(const SqlText&) = delete;
    SqlText& operator=(const SqlText&) = delete;
    ~SqlText() { sqlite3_free(text); }
};

// The set-up's mark, kept in the file's user_version: a digest of every set-up statement, of the
// SQLite library (which decides the partial index) and of a revision counted up when the set-up's
// steps change without their texts. A file that carries it was set up by this very set-up and
// opens with the start's own steps alone; a file of any other build or layout runs the whole set-up.
constexpr const char* setUpRevision = "1";

// Computed once per process. The numbers put into the formats, such as missedCallBit, are not part
// of the digest, so changing one of them needs a new setUpRevision. The statements of
// runStartRewrites are left out because they run at every start, marked file or not.
std::int32_t setUpMark() {
    static const std::int32_t mark = [] {
        std::uint32_t h = 2166136261u;
        const auto add = [&h](const char* text) {
            for (; *text != '\0'; ++text) {
                h ^= static_cast<unsigned char>(*text);
                h *= 16777619u;
            }
            h ^= 0xffu; // between texts, so that no two lists of texts run together alike
            h *= 16777619u;
        };
        add(setUpRevision);
        add(createStreams);
        add(createEvents);
        add(addHiddenColumn);
        for (const char* sql : createDraftsAndRemoteUsers)
            add(sql);
        add(createStreamParties);
        add(addPartyQuickDialColumn);
        add(fillPartyQuickDialColumn);
        for (const char* sql : rebuildStreamParties)
            add(sql);
        for (const char* sql : createAttributeTables)
            add(sql);
        for (const char* sql : createIndexes)
            add(sql);
        add(createStreamVisibleIndex);
        add(createPartialIndex);
        for (const char* sql : createAttributeTriggers)
            add(sql);
        for (const char* sql : createAttachmentTriggers)
            add(sql);
        for (const char* sql : addContactSourceColumns)
            add(sql);
        for (const auto& pair : addRemoteUserQuickDial) {
            add(pair[0]);
            add(pair[1]);
        }
        add(addUnreadColumn);
        add(computeUnreadFormat);
        add(computeUnreadCounts);
        add(insertLegacyStreamFormat);
        add(std::to_string(sqlite3_libversion_number()).c_str());
        // Dropping the top bit keeps the mark positive in user_version, which is a signed 32-bit
        // field. A new file reports 0 there, so 0 is replaced by 1 to keep an untouched file from
        // passing as set up.
        const std::int32_t m = static_cast<std::int32_t>(h & 0x7fffffffu);
        return m == 0 ? 1 : m;
    }();
    return mark;
}

bool exists(const krel::string& path) {
    return krel::filesystem2::get_kind(path) != krel::filesystem2::kind::not_found;
}

} // namespace

// Errors are not thrown from here but left in _outcome and _openFailure. At most two attempts are
// made: the file as found, and a new file once the damaged one has been backed up and deleted.
SqlDatabase::SqlDatabase(krel::string path, bool useLegacyStream, bool transactional,
                         krel::array_const_ref<unsigned char> key,
                         krel::weak_ptr<Filesystem::PathService> pathService, bool mayRepair)
    : BaseSqliteStorage(transactional, std::move(pathService)), _path(std::move(path)),
      _useLegacyStream(useLegacyStream) {
    const bool encrypted = !key.empty();
    // The key has to be in place before the file is opened. If it is refused, nothing on disk has
    // been touched yet, and the code stored is not one of those that count as damage.
    if (encrypted && !use_encryption_key(key)) {
        _openFailure = SQLITE_CANTOPEN;
        return;
    }
    (void)krel::filesystem2::create_parent_directories(krel::filesystem2::path(_path));
    // A call step writes its event before the call's SIP message goes out and commits after it; the
    // journal's copies of the pages it changes wait in memory for that commit instead of costing the
    // step three writes a page.
    buffer_journal_writes();
    if (openAndSetUp()) {
        _outcome = DatabaseOpenOutcome::opened;
        return;
    }
    // Saved now because a second openAndSetUp resets _failure; the reason for the first failure
    // stays readable after a repair.
    _openFailure = _failure;
    // Only damage is repaired. A busy, full or unreadable file is the user's history all the same:
    // deleting it for a passing condition (or for a wrong key, which the encrypting file system
    // cannot tell from a damaged header) would lose it for good.
    const bool damaged = _openFailure == SQLITE_CORRUPT || _openFailure == SQLITE_NOTADB;
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Event history database did not open");
        s.add_field("State", krel::string_ref(damaged && !encrypted && mayRepair ? "repairing" : "left as it is"));
        s.add_field("Path", _path);
        s.add_field("Result", krel::sqlite::result_code_name(_openFailure));
    }
    if (!damaged || encrypted || !mayRepair)
        return;
    // Deletion depends on a complete backup: if the copy fails, the damaged file stays where it
    // is.
    if (!backUp())
        return;
    if (!deleteDatabaseFiles(_path)) {
        close_connection();
        return;
    }
    // The path is free now, so this creates an empty history. The outcome differs from a normal
    // opening so that a caller can tell that the old events are in the backup.
    if (openAndSetUp()) {
        _outcome = DatabaseOpenOutcome::repaired;
        return;
    }
    // What is deleted here is the replacement that could not be set up; the earlier history is
    // already in the backup file.
    close_connection();
    (void)deleteDatabaseFiles(_path);
}

SqlDatabase::~SqlDatabase() = default;

bool SqlDatabase::openAndSetUp() {
    _failure = SQLITE_OK;
    if (!open_connection(_path)) {
        _failure = last_result();
        return false;
    }
    (void)exec("PRAGMA foreign_keys = ON");
    if (createSchema()) {
        // Every call step writes the history; an emptied journal is no hot journal, so any SQLite (and
        // an older build of ours) opens the file as before. Only once the file is open, so that a failed
        // opening leaves no journal beside it.
        (void)keep_journal_between_commits();
        return true;
    }
    close_connection();
    return false;
}

// Puts the backup in the same folder and keeps the extension: for "/data/history.db", attempt 1
// gives "/data/eventHistoryBackup.db" and attempt 3 gives "/data/eventHistoryBackup.3.db".
krel::string SqlDatabase::backupPathFor(krel::string_ref path, std::int32_t attempt) {
    std::int32_t slash = -1;
    for (std::int32_t i = 0; i < path.size(); ++i)
        if (path[i] == '/')
            slash = i;
    // Without a slash the index is still -1, so the name is the whole path and the folder part
    // below is empty.
    const krel::string_ref name = path.sub(slash + 1);
    std::int32_t dot = -1;
    for (std::int32_t i = 0; i < name.size(); ++i)
        if (name[i] == '.')
            dot = i;
    krel::string out(path.sub(0, slash + 1));
    out += "eventHistoryBackup";
    if (attempt > 1) {
        out += ".";
        out += krel::string(std::to_string(attempt).c_str());
    }
    // The dot is searched in the file name alone, so a dot in a folder name is not taken for an
    // extension. A name without a dot gets none.
    if (dot >= 0 && name != krel::string_ref("..")) {
        out += ".";
        out += name.sub(dot + 1);
    }
    return out;
}

// Missing files count as deleted, so the call can be repeated. A failure is remembered but does
// not stop the others from being tried. The journals must go with the file, because SQLite would
// take one left behind as belonging to the next database of that name.
bool SqlDatabase::deleteDatabaseFiles(krel::string_ref path) {
    bool ok = true;
    const krel::string file(path);
    const auto remove = [&ok](const krel::string& p) {
        const auto r = krel::filesystem2::delete_file(p);
        if (r != krel::filesystem2::delete_result::success && r != krel::filesystem2::delete_result::not_found)
            ok = false;
    };
    remove(file);
    for (const char* suffix : journalSuffixes) {
        krel::string journal(file);
        journal += suffix;
        remove(journal);
    }
    return ok;
}

bool SqlDatabase::backUp() {
    // The connection is released before copying and stays closed whatever the result, so this
    // object does not use the file while it is being copied.
    close_connection();
    // A fresh name every time: an earlier backup may be the only copy of an older history.
    for (std::int32_t attempt = 1; attempt <= 100; ++attempt) {
        krel::string target = backupPathFor(_path, attempt);
        // A name is also taken when just a journal lies beside it, since SQLite would apply that
        // journal to the new copy. The "-shm" file is checked here but not copied below, as SQLite
        // rebuilds it from the "-wal" file.
        bool taken = exists(target);
        for (const char* suffix : journalSuffixes) {
            krel::string journal(target);
            journal += suffix;
            taken = taken || exists(journal);
        }
        if (taken)
            continue;
        bool ok = krel::filesystem2::copy_file(_path, target, false) == krel::filesystem2::file_operation_result::success;
        // A hot journal belongs to the file: without it the copy may not be the history that was.
        for (const char* suffix : {"-journal", "-wal"}) {
            krel::string from(_path);
            from += suffix;
            if (!ok || !exists(from))
                continue;
            krel::string to(target);
            to += suffix;
            ok = krel::filesystem2::copy_file(from, to, false) == krel::filesystem2::file_operation_result::success;
        }
        // An incomplete copy is removed so that it cannot be mistaken for a backup, and its name
        // is free for the next try.
        if (!ok) {
            (void)deleteDatabaseFiles(target);
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("Could not back up the damaged event history; it is left as it is");
                s.add_field("State", krel::string_ref("backup failed"));
                s.add_field("Path", target);
            }
            return false;
        }
        // Set only once the file and its journals are copied, so a stored path stands for a
        // complete backup.
        _backupPath = std::move(target);
        return true;
    }
    // All 100 names are in use. The constructor treats this like a failed copy and keeps the
    // damaged file.
    return false;
}

// SQLite gives SQLITE_ERROR for a missing table as well as for a missing column, so asking for a
// column that every layout of a table has tells whether the table exists. Other codes, such as a
// busy file, do not count as missing.
bool SqlDatabase::columnMissing(const char* table, const char* column) {
    return sqlite3_table_column_metadata(handle(), nullptr, table, column, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_ERROR;
}

// For statements that may fail on a file that is already up to date, such as adding a column it
// has. The result does not say whether the statement worked, only whether the surrounding
// transaction is still open.
bool SqlDatabase::optional(const char* sql) {
    (void)exec(krel::string_ref(sql));
    // An I/O error or a full disk rolls the whole transaction back; what follows would then run
    // outside it and could no longer be undone.
    return sqlite3_get_autocommit(handle()) == 0;
}

// BEGIN IMMEDIATE takes the write lock before the mark is read, so no other connection can change
// the layout between the check and the steps. The mark is written in the same transaction and
// disappears with it on a rollback. A failure without a code from SQLite is kept as SQLITE_ERROR,
// which the constructor does not treat as damage.
bool SqlDatabase::createSchema() {
    // Compiling the 60 set-up statements was most of the file's opening at every start.
    if (exec("BEGIN IMMEDIATE") && (hasSetUpMark() ? runStartSteps() : runSchemaSteps() && writeSetUpMark()) &&
        exec("COMMIT"))
        return true;
    // The failed step's code, not the rollback's, says what went wrong.
    _failure = last_result() == SQLITE_OK ? SQLITE_ERROR : last_result();
    // After an error that already rolled the transaction back there is nothing left to end.
    if (sqlite3_get_autocommit(handle()) == 0)
        (void)exec("ROLLBACK");
    return false;
}

// The order matters, since later steps name tables and columns that earlier ones create. A
// required statement that fails ends the set-up and undoes it as a whole, while one run through
// optional may fail as long as the transaction survives.
bool SqlDatabase::runSchemaSteps() {
    const auto required = [this](const char* sql) { return exec(krel::string_ref(sql)); };
    // Each of these two tables refers to the other. SQLite does not look for the parent table when
    // a foreign key is declared, so Streams can be created first.
    if (!required(createStreams) || !required(createEvents))
        return false;
    if (columnMissing("Events", "hidden") && !required(addHiddenColumn))
        return false;
    for (const char* sql : createDraftsAndRemoteUsers)
        if (!required(sql))
            return false;
    // There are three cases: no such table, which is created directly; a table without
    // streamPartyId, which is rebuilt; and the present layout, which is left alone. This has to
    // come before createAttributeTables, whose StreamPartyAttributes refers to streamPartyId.
    if (columnMissing("StreamParties", "streamKey")) {
        if (!required(createStreamParties))
            return false;
    } else if (columnMissing("StreamParties", "streamPartyId")) {
        // The old table's row identifiers become the party identifiers.
        if (exec(krel::string_ref(addPartyQuickDialColumn)) && !optional(fillPartyQuickDialColumn))
            return false;
        // The copy below names contactSource, which parties older still than this layout lack; without
        // it the copy would fail and the file could not be opened at all.
        if (columnMissing("StreamParties", "contactSource") && !optional(addContactSourceColumns[2]))
            return false;
        // The ALTER above may itself have failed in a way that ended the transaction, and its
        // result alone does not show that. Renaming and dropping tables outside a transaction
        // could not be undone.
        if (sqlite3_get_autocommit(handle()) != 0)
            return false;
        for (const char* sql : rebuildStreamParties)
            if (!required(sql))
                return false;
    }
    for (const char* sql : createAttributeTables)
        if (!required(sql))
            return false;
    for (const char* sql : createIndexes)
        if (!required(sql))
            return false;
    // SQLite writes its version as major * 1000000 + minor * 1000 + release, so 3008001 is 3.8.1.
    // An older library skips the partial index, and because the library's version is part of the
    // mark, a newer one runs the set-up again and adds it.
    if (sqlite3_libversion_number() >= 3008001 && !required(createPartialIndex))
        return false;
    if (_useLegacyStream) {
        const SqlText legacy(sqlite3_mprintf(insertLegacyStreamFormat, legacyCallsStreamKey));
        if (!legacy.text || !optional(legacy.text))
            return false;
    }
    for (const char* sql : createAttributeTriggers)
        if (!required(sql))
            return false;
    if (!runStartRewrites())
        return false;
    for (const char* sql : createAttachmentTriggers)
        if (!required(sql))
            return false;
    for (const char* sql : addContactSourceColumns)
        if (!optional(sql))
            return false;
    for (const auto& pair : addRemoteUserQuickDial) {
        if (exec(krel::string_ref(pair[0])) && !optional(pair[1]))
            return false;
        if (sqlite3_get_autocommit(handle()) != 0)
            return false;
    }
    // The column can be added just once, so success means a file from before it existed, and the
    // unread values and stream counts are worked out from the timestamps. If it was there already,
    // the stored values stand, and all that is checked is that the transaction is still open.
    if (exec(krel::string_ref(addUnreadColumn))) {
        // The arguments fill the placeholders in order: direction 1, event type 1, bit 2 and event
        // type 1 again for the "any other type" branch.
        const SqlText unread(
            sqlite3_mprintf(computeUnreadFormat, incomingDirection, callEventType, missedCallBit, callEventType));
        if (!unread.text || !required(unread.text) || !required(computeUnreadCounts))
            return false;
    } else if (sqlite3_get_autocommit(handle()) != 0) {
        return false;
    }
    // Comes last because the index names hidden and unread, which an older file gains in the steps
    // above; earlier, it would fail there and undo the set-up.
    return required(createStreamVisibleIndex);
}

// What every start does to the rows, set up or not: what was under way when the last process ended
// is marked as failed.
bool SqlDatabase::runStartRewrites() {
    // Running these again changes nothing: results of 2 become 4, statuses 1 and 5 become 6, 3 and
    // 8 become 7, and none of the new values is matched by a later statement. A null text means
    // memory ran out, and the opening then fails.
    const SqlText rewrites[] = {
        SqlText(sqlite3_mprintf("UPDATE EventAttributes SET value=%d WHERE value=%d AND key='%q'", 4, 2, "messageResult")),
        SqlText(sqlite3_mprintf("UPDATE EventAttachments SET status=%d WHERE status=%d OR status=%d", 6, 1, 5)),
        SqlText(sqlite3_mprintf("UPDATE EventAttachments SET status=%d WHERE status=%d OR status=%d", 7, 3, 8)),
        SqlText(sqlite3_mprintf("DELETE FROM EventAttributes WHERE key='%q'", "msgDeleteSending")),
        SqlText(sqlite3_mprintf("DELETE FROM EventAttachmentAttributes WHERE key='%q'", "msgAttachmentDeleteSending")),
    };
    for (const SqlText& sql : rewrites)
        if (!sql.text || !optional(sql.text))
            return false;
    return true;
}

// The short way for a file with the current mark. Whether the shared call stream is wanted is not
// part of the mark, so a file set up without it may need the row now; where the row exists, the
// insert fails harmlessly.
bool SqlDatabase::runStartSteps() {
    if (_useLegacyStream) {
        const SqlText legacy(sqlite3_mprintf(insertLegacyStreamFormat, legacyCallsStreamKey));
        if (!legacy.text || !optional(legacy.text))
            return false;
    }
    return runStartRewrites();
}

bool SqlDatabase::hasSetUpMark() {
    std::int32_t version = 0;
    if (!exec("PRAGMA user_version", [&](const SqlRow& row) {
            if (row.columns() > 0 && row[0] != nullptr)
                version = static_cast<std::int32_t>(std::atol(row[0]));
        }))
        return false;
    return version == setUpMark();
}

bool SqlDatabase::writeSetUpMark() {
    return exec(krel::string_ref(("PRAGMA user_version = " + std::to_string(setUpMark())).c_str()));
}

// The insert's result is ignored, because it also fails when the row is already there; the SELECT
// decides the answer. It spells the key out, so it has to be kept in step with
// legacyCallsStreamKey. Without the shared stream in use, or with no open file, the answer is
// false.
bool SqlDatabase::ensureLegacyCallsStream() {
    if (!_useLegacyStream || !is_open())
        return false;
    const SqlText sql(sqlite3_mprintf(insertLegacyStreamFormat, legacyCallsStreamKey));
    if (sql.text)
        (void)exec(krel::string_ref(sql.text));
    bool found = false;
    (void)exec("SELECT 1 FROM Streams WHERE streamKey='legacy:calls'", [&](const SqlRow&) { found = true; });
    return found;
}

} // namespace Rurezizer::EventHistory
