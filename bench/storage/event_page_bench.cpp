// The newest page of 50 events, with their remote users and attributes, from a history of 100,000
// events: the SQL event store beside bare SQLite reading the same rows (the count, the page, and the
// five sub-record tables for the page's ids) with statements of its own into plain structs. The gap
// is what building live Event objects, the bound conditions and the owner look-ups cost.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;

// Each event brings one remote user row and three attribute rows, so the file ends up with 100,000
// users and 300,000 attributes around the 50 events that are read.
constexpr int historySize = 100000;
constexpr int pageSize = 50;

// An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters inside the
// string itself, so the returned pattern is the name of the folder just created.
std::string benchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/event_page_bench.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// Accepts SQLITE_DONE as well as SQLITE_OK, so it can wrap both a prepare and the step of an
// insert. SQLITE_ROW aborts, so the steps of a SELECT are tested separately.
void must(int code) {
    if (code != SQLITE_OK && code != SQLITE_DONE)
        std::abort();
}

// The history file: the store creates the schema, bare SQLite fills it in one transaction.
struct History {
    // Must stay declared before path: members are initialised in declaration order, and path is
    // built from folder.
    std::string folder = benchFolder();
    std::string path = folder + "/eventHistory.db";

    // The inner block destroys the store as soon as the schema exists, before the bare connection
    // opens the same file.
    History() {
        { SqlStorage schema(krel::string(krel::string_ref(path)), false); }
        sqlite3* db = nullptr;
        must(sqlite3_open(path.c_str(), &db));
        // Without the explicit transaction every insert would commit on its own, and filling the
        // file would take far longer. The one stream 's' is the stream of all the events below.
        must(sqlite3_exec(db, "BEGIN; INSERT INTO Streams(streamKey) VALUES('s');", nullptr, nullptr,
                          nullptr));
        sqlite3_stmt* event = nullptr;
        sqlite3_stmt* user = nullptr;
        sqlite3_stmt* attribute = nullptr;
        must(
            sqlite3_prepare_v2(db,
                               "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction,accountId,"
                               "sender) VALUES(?,'s',?,?,1,'account','sip:me@example.org')",
                               -1, &event, nullptr));
        must(sqlite3_prepare_v2(db,
                                "INSERT INTO RemoteUsers(eventId,genericUri,transportUri,displayName,status,"
                                "timeSent) VALUES(?,?,?,'Some Peer','2',1.5)",
                                -1, &user, nullptr));
        must(sqlite3_prepare_v2(db, "INSERT INTO EventAttributes VALUES(?,?,0,?)", -1, &attribute, nullptr));
        // Ids are given explicitly and the timestamp grows with them, so the newest page is known:
        // ids 100000 down to 99951. The type alternates, 2 for odd ids and 1 for even ones.
        for (int id = 1; id <= historySize; ++id) {
            sqlite3_bind_int(event, 1, id);
            sqlite3_bind_double(event, 2, 600000000.0 + id);
            sqlite3_bind_int(event, 3, 1 + id % 2);
            must(sqlite3_step(event));
            sqlite3_reset(event);
            const std::string uri = "sip:" + std::to_string(id % 500) + "@example.org";
            sqlite3_bind_int(user, 1, id);
            // SQLITE_TRANSIENT makes SQLite copy the text. A reset keeps the bindings, so without
            // the copy they would still point at uri after it is destroyed at the end of the pass.
            sqlite3_bind_text(user, 2, uri.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(user, 3, uri.c_str(), -1, SQLITE_TRANSIENT);
            must(sqlite3_step(user));
            sqlite3_reset(user);
            for (const char* key : {"callResult", "callDuration", "body"}) {
                sqlite3_bind_int(attribute, 1, id);
                // Key and value are string literals that live as long as the program, so SQLite
                // may keep the pointer without copying.
                sqlite3_bind_text(attribute, 2, key, -1, SQLITE_STATIC);
                sqlite3_bind_text(attribute, 3, "some value of an attribute", -1, SQLITE_STATIC);
                must(sqlite3_step(attribute));
                sqlite3_reset(attribute);
            }
        }
        // Statements are finalized before the close, since sqlite3_close refuses a connection that
        // still has any.
        sqlite3_finalize(event);
        sqlite3_finalize(user);
        sqlite3_finalize(attribute);
        must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    ~History() {
        // The error_code overload reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

History& history() {
    // Built on the first call and shared by both benchmarks, which each reach it before their
    // timed loop, so the filling is never measured. The folder is removed when the program exits.
    static History h;
    return h;
}

struct BareUser {
    std::string genericUri, transportUri, displayName, status;
    double timeSent = 0;
};
struct BareEvent {
    std::int64_t id = 0;
    std::string streamKey, accountId, sender;
    double timestamp = 0;
    int type = 0, direction = 0, hidden = 0;
    std::vector<BareUser> users;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// SQLite returns a null pointer for a NULL column, which becomes an empty string here. The text is
// copied because its pointer is valid only until the statement moves on.
std::string text(sqlite3_stmt* s, int column) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return t ? std::string(t) : std::string();
}

// Each query has the event id as its first column and stops after the opening bracket, where
// load() adds the ids. The order matters: load() knows remote users as index 0 and event
// attributes as index 2.
constexpr const char* subRecords[] = {
    "SELECT "
    "eventId,genericUri,transportUri,displayName,contactLabel,status,externalId,contactId,contactSource,"
    "quickDialRecordId,buddyUri,timeSent,timeDelivered,timeRead FROM RemoteUsers WHERE eventId in (",
    "SELECT eventId,transportUri,key,value FROM RemoteUserAttributes WHERE eventId in (",
    "SELECT eventId,key,type,value FROM EventAttributes WHERE eventId in (",
    "SELECT eventId, eventAttachmentId, status FROM EventAttachments WHERE eventId in (",
    "SELECT a.eventId,a.eventAttachmentId,aa.key,aa.type,aa.value FROM EventAttachmentAttributes aa, "
    "EventAttachments a WHERE aa.eventAttachmentId = a.eventAttachmentId AND a.eventId in (",
};

// The page as bare SQLite reads it: the count, the page and the sub-records of its ids, with the
// count and page statements prepared once, as a program of its own would keep them.
class BarePage {
public:
    BarePage() {
        must(sqlite3_open(history().path.c_str(), &db));
        must(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Events e WHERE (1=1)", -1, &count, nullptr));
        must(sqlite3_prepare_v2(
            db,
            "SELECT e.eventId,e.streamKey,e.timestamp,e.eventType,e.direction,e.accountId,"
            "e.sender,e.hidden FROM Events e ORDER BY e.timestamp DESC, e.eventId DESC LIMIT ?",
            -1, &rows, nullptr));
    }
    ~BarePage() {
        sqlite3_finalize(count);
        sqlite3_finalize(rows);
        sqlite3_close(db);
    }

    std::vector<BareEvent> load() {
        if (sqlite3_step(count) != SQLITE_ROW)
            std::abort();
        benchmark::DoNotOptimize(sqlite3_column_int(count, 0));
        // The reset ends the read and readies the prepared statement for the next load.
        sqlite3_reset(count);
        std::vector<BareEvent> events;
        sqlite3_bind_int(rows, 1, pageSize);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            BareEvent e;
            e.id = sqlite3_column_int64(rows, 0);
            e.streamKey = text(rows, 1);
            e.timestamp = sqlite3_column_double(rows, 2);
            e.type = sqlite3_column_int(rows, 3);
            e.direction = sqlite3_column_int(rows, 4);
            e.accountId = text(rows, 5);
            e.sender = text(rows, 6);
            e.hidden = sqlite3_column_int(rows, 7);
            events.push_back(std::move(e));
        }
        sqlite3_reset(rows);
        // Becomes the text "100000,99999,...,99951" for the newest page.
        std::string ids;
        for (const BareEvent& e : events)
            ids += (ids.empty() ? "" : ",") + std::to_string(e.id);
        // The ids are part of the SQL text, so these five statements are prepared again on every
        // load. All five run, but only tables 0 and 2 are kept; the history is filled without rows
        // for the other three.
        for (int table = 0; table < 5; ++table) {
            const std::string sql = std::string(subRecords[table]) + ids + ") ORDER BY 1";
            sqlite3_stmt* s = nullptr;
            must(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr));
            while (sqlite3_step(s) == SQLITE_ROW) {
                const std::int64_t id = sqlite3_column_int64(s, 0);
                BareEvent* owner = nullptr;
                // Sub-records arrive by ascending id while the page runs newest first, so the
                // owner is searched for by id. The pointer stays valid because events no longer
                // grows.
                for (BareEvent& e : events)
                    if (e.id == id)
                        owner = &e;
                if (!owner)
                    continue;
                // Column 4, contactLabel, is skipped, so status is column 5 and timeSent column
                // 11. For attributes, column 2 is the type, and the value is column 3.
                if (table == 0)
                    owner->users.push_back(
                        {text(s, 1), text(s, 2), text(s, 3), text(s, 5), sqlite3_column_double(s, 11)});
                else if (table == 2)
                    owner->attributes.emplace_back(text(s, 1), text(s, 3));
            }
            sqlite3_finalize(s);
        }
        return events;
    }

private:
    sqlite3* db = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* rows = nullptr;
};

void BM_EventPage_BareSqlite(benchmark::State& state) {
    // Opening the file and preparing the count and page statements happen before the loop and are
    // not timed.
    BarePage bare;
    for (auto _ : state) {
        const std::vector<BareEvent> events = bare.load();
        if (events.size() != pageSize)
            std::abort();
        benchmark::DoNotOptimize(events.data());
    }
}
BENCHMARK(BM_EventPage_BareSqlite)->Unit(benchmark::kMicrosecond);

// Both sides must read the same page before either is timed: ids in order, each event's remote users
// and its attributes.
void checkSamePage(const EventList& ours, const std::vector<BareEvent>& bare) {
    // Equal sizes are established first, because the loop uses one index for both lists.
    if (ours.entries.size() != static_cast<std::int32_t>(bare.size()))
        std::abort();
    for (std::int32_t i = 0; i < ours.entries.size(); ++i) {
        const Event& e = *ours.entries[i].event;
        const BareEvent& b = bare[static_cast<std::size_t>(i)];
        // Comparing ids position by position also proves the order. Attributes are compared by
        // number only, remote users by number and then by genericUri.
        if (static_cast<std::int64_t>(e.eventId) != b.id ||
            e.remoteUsers.size() != static_cast<std::int32_t>(b.users.size()) ||
            e.attributes.size() != static_cast<std::int32_t>(b.attributes.size()))
            std::abort();
        for (std::int32_t u = 0; u < e.remoteUsers.size(); ++u)
            if (std::string(e.remoteUsers[u].genericUri.view().data(), e.remoteUsers[u].genericUri.size()) !=
                b.users[static_cast<std::size_t>(u)].genericUri)
                std::abort();
    }
}

void BM_EventPage_SqlStorage(benchmark::State& state) {
    SqlStorage storage(krel::string(krel::string_ref(history().path)), false);
    Storage::QueryPage page;
    page.limit = pageSize;
    {
        // The block ends the second connection and frees both lists before timing starts. It also
        // keeps the store's first read of the page out of the measurement.
        EventList first;
        BarePage bare;
        if (!storage.getEvents(first, {}, page))
            std::abort();
        checkSamePage(first, bare.load());
    }
    for (auto _ : state) {
        // A new list for each pass, so building the events and releasing the list are both timed,
        // as with the vector on the bare side.
        EventList list;
        // A failed or short read aborts instead of giving a misleadingly fast time, and a full
        // page guarantees that entries[0] exists.
        if (!storage.getEvents(list, {}, page) || list.entries.size() != pageSize)
            std::abort();
        benchmark::DoNotOptimize(list.entries[0].event->remoteUsers.size());
    }
}
BENCHMARK(BM_EventPage_SqlStorage)->Unit(benchmark::kMicrosecond);

} // namespace
