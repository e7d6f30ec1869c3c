// Saving one new call event (one remote user, five attributes) into a conversation through the SQL
// event store, beside bare SQLite running the same statements, prepared once as a program of its own
// would keep them: the transaction, the event row, its attributes, the remote user and the stream's
// summary (newest visible event and unread count). The gap is what building the bound values, the
// live-map registration and the change summary cost.
//
// Argument 0 runs both files with synchronous=OFF and the journal in memory, so that the CPU cost
// shows rather than the journal file's creation and removal; 1 with SQLite's defaults (a journal file,
// synchronous=FULL), where each commit waits for the disk, as the store does in use.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include "krel_message_pump.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace Rurezizer::EventHistory;

const char* const streamKey = "single:nx:sip:alice@example.org";

void must(bool ok) {
    if (!ok)
        std::abort();
}

// A history file of its own for each run, with the conversation's stream in it.
struct Folder {
    std::string path;
    Folder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/event_save_bench.XXXXXX";
        must(::mkdtemp(pattern.data()) != nullptr);
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string db() const { return path + "/eventHistory.db"; }
};

const char* synchronousPragma(const benchmark::State& state) {
    return state.range(0) == 0 ? "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY" : "PRAGMA synchronous=FULL";
}

const char* const attributeKeys[] = {"callResult", "callDuration", "callId", "hangupReason", "incomingVideo"};
const char* const attributeValues[] = {"1", "93", "a84b4c76e66710", "BYE", "0"};

void BM_EventSave_SqlStorage(benchmark::State& state) {
    krel::message_pump pump;
    Folder folder;
    SqlStorage storage(krel::string(krel::string_ref(folder.db())), false);
    ScopedStorage scope(storage);
    must(storage.database().exec(krel::string_ref(synchronousPragma(state))));
    StreamPointer stream(new EventStream(krel::string_ref(streamKey), 0));
    must(storage.saveEventStream(*stream));
    double time = 700000000;
    for (auto _ : state) {
        EventPointer<Event> call = Event::create(EventType::Call);
        call->streamKey = krel::string_ref(streamKey);
        call->timestamp = ++time;
        call->direction = DirectionIncoming;
        call->accountId = "account-1";
        call->sender = "sip:me@example.org";
        for (int i = 0; i < 5; ++i)
            putAttribute(call->attributes, krel::array_const_ref<char>(attributeKeys[i]),
                         krel::array_const_ref<char>(attributeValues[i]));
        RemoteUser peer;
        peer.transportUri = "sip:alice@example.org";
        peer.genericUri = "nx:sip:alice@example.org";
        peer.displayName = "Alice";
        call->remoteUsers.push_back(std::move(peer));
        must(storage.saveEvent(*call));
    }
    must(stream->unreadCount == 0 && stream->eventId != 0);
}
// Both sides save the same number of events: the summary's statements scan the stream's events, so a
// save costs more the longer the conversation already is.
constexpr int savesPerRun = 2000;
BENCHMARK(BM_EventSave_SqlStorage)->Arg(0)->Arg(1)->Iterations(savesPerRun)->Unit(benchmark::kMicrosecond);

// The same rows through bare SQLite: the statements the store runs for this event, in its order.
class BareSave {
public:
    explicit BareSave(const std::string& path, const char* pragma) {
        // The store makes the schema; both sides write the same tables, indexes and triggers.
        { SqlStorage schema(krel::string(krel::string_ref(path)), false); }
        must(sqlite3_open(path.c_str(), &_db) == SQLITE_OK);
        must(sqlite3_exec(_db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK);
        must(sqlite3_exec(_db, pragma, nullptr, nullptr, nullptr) == SQLITE_OK);
        must(sqlite3_exec(_db, "INSERT INTO Streams(streamKey, lastEventTimestamp) VALUES('single:nx:sip:alice@example.org',0)",
                          nullptr, nullptr, nullptr) == SQLITE_OK);
        prepare(_begin, "BEGIN TRANSACTION");
        prepare(_commit, "COMMIT");
        prepare(_event, "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction,accountId,sender,unread,"
                        "hidden) VALUES(?,?,?,?,?,?,?,?,?)");
        prepare(_attribute, "INSERT INTO EventAttributes(eventId,key,type,value) VALUES (?,?,?,?)");
        prepare(_latest, "SELECT eventId,timestamp FROM Events WHERE streamKey=? AND hidden=0 ORDER BY timestamp DESC "
                         "LIMIT 1");
        prepare(_count, "SELECT COUNT(*) FROM Events WHERE streamKey=? AND unread = 1 AND hidden = 0 AND timestamp > ?");
        prepare(_summary,
                "UPDATE Streams SET eventId=?,lastEventTimestamp=?,lastSeenTimestamp=?,unreadCount=? WHERE streamKey=?");
        prepare(_user, "INSERT OR REPLACE INTO RemoteUsers(eventId,genericUri,transportUri,displayName,contactLabel,"
                       "status,externalId,contactId,contactSource,quickDialRecordId,buddyUri,timeSent,timeDelivered,"
                       "timeRead) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        prepare(_userAttributes, "DELETE FROM RemoteUserAttributes WHERE eventId=? AND transportUri=?");
    }
    ~BareSave() {
        for (sqlite3_stmt* s : {_begin, _commit, _event, _attribute, _latest, _count, _summary, _user, _userAttributes})
            sqlite3_finalize(s);
        sqlite3_close(_db);
    }

    void save(double time) {
        done(_begin);
        sqlite3_bind_null(_event, 1);
        text(_event, 2, streamKey);
        sqlite3_bind_double(_event, 3, time);
        sqlite3_bind_int(_event, 4, 1);
        sqlite3_bind_int(_event, 5, 1);
        text(_event, 6, "account-1");
        text(_event, 7, "sip:me@example.org");
        sqlite3_bind_int(_event, 8, 0);
        sqlite3_bind_int(_event, 9, 0);
        done(_event);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(_db);
        for (int i = 0; i < 5; ++i) {
            sqlite3_bind_int64(_attribute, 1, id);
            text(_attribute, 2, attributeKeys[i]);
            sqlite3_bind_int(_attribute, 3, 0);
            text(_attribute, 4, attributeValues[i]);
            done(_attribute);
        }
        text(_latest, 1, streamKey);
        must(sqlite3_step(_latest) == SQLITE_ROW);
        const sqlite3_int64 latest = sqlite3_column_int64(_latest, 0);
        const double latestTime = sqlite3_column_double(_latest, 1);
        must(sqlite3_step(_latest) == SQLITE_DONE);
        sqlite3_reset(_latest);
        text(_count, 1, streamKey);
        sqlite3_bind_double(_count, 2, 0);
        must(sqlite3_step(_count) == SQLITE_ROW);
        const int unread = sqlite3_column_int(_count, 0);
        must(sqlite3_step(_count) == SQLITE_DONE);
        sqlite3_reset(_count);
        sqlite3_bind_int64(_summary, 1, latest);
        sqlite3_bind_double(_summary, 2, latestTime);
        sqlite3_bind_double(_summary, 3, 0);
        sqlite3_bind_int(_summary, 4, unread);
        text(_summary, 5, streamKey);
        done(_summary);
        sqlite3_bind_int64(_user, 1, id);
        text(_user, 2, "nx:sip:alice@example.org");
        text(_user, 3, "sip:alice@example.org");
        text(_user, 4, "Alice");
        for (int column : {5, 7, 8, 9, 10, 11})
            text(_user, column, "");
        sqlite3_bind_int(_user, 6, 0);
        for (int column : {12, 13, 14})
            sqlite3_bind_double(_user, column, 0);
        done(_user);
        sqlite3_bind_int64(_userAttributes, 1, id);
        text(_userAttributes, 2, "sip:alice@example.org");
        done(_userAttributes);
        done(_commit);
    }

private:
    void prepare(sqlite3_stmt*& s, const char* sql) {
        must(sqlite3_prepare_v2(_db, sql, -1, &s, nullptr) == SQLITE_OK);
    }
    static void text(sqlite3_stmt* s, int column, const char* value) {
        sqlite3_bind_text(s, column, value, -1, SQLITE_STATIC);
    }
    static void done(sqlite3_stmt* s) {
        must(sqlite3_step(s) == SQLITE_DONE);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }

    sqlite3* _db = nullptr;
    sqlite3_stmt* _begin = nullptr;
    sqlite3_stmt* _commit = nullptr;
    sqlite3_stmt* _event = nullptr;
    sqlite3_stmt* _attribute = nullptr;
    sqlite3_stmt* _latest = nullptr;
    sqlite3_stmt* _count = nullptr;
    sqlite3_stmt* _summary = nullptr;
    sqlite3_stmt* _user = nullptr;
    sqlite3_stmt* _userAttributes = nullptr;
};

void BM_EventSave_BareSqlite(benchmark::State& state) {
    Folder folder;
    BareSave bare(folder.db(), synchronousPragma(state));
    double time = 700000000;
    for (auto _ : state)
        bare.save(++time);
}
BENCHMARK(BM_EventSave_BareSqlite)->Arg(0)->Arg(1)->Iterations(savesPerRun)->Unit(benchmark::kMicrosecond);

} // namespace
