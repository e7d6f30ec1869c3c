// deleteEvents of 10,000 call events from an eventHistory.db (the SDK's SQL store; calls only, so no
// prompt), beside SQLite itself deleting the same rows from a copy of the same file in one
// transaction, as a program that knows the schema would. Each iteration starts from a fresh copy of
// one fixture file (copied outside the timing); both results are checked: no event left, and the
// other tables emptied alike by the cascades.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui.softphone/shared/EventHistory/Impl/DeletionServiceImpl.h"
#include "krel_message_pump.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/EventHistory/EventStream.h"

namespace {

using namespace Rurezizer::EventHistory;

// Used both to fill the fixture and, through i % 100, to spread the events evenly: 100 for each of
// the 100 streams.
constexpr int eventCount = 10000;

// mkdtemp overwrites the X characters in place, which is why the template is a writable array and
// not a pointer to a literal. The static keeps one folder for the whole process; if none can be
// made, /tmp itself is used.
std::string folder() {
    static const std::string path = [] {
        char name[] = "/tmp/deletion_bench_XXXXXX";
        const char* made = ::mkdtemp(name);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return path;
}

// Passes pointer and length, so the conversion does not depend on a terminator. The length is
// narrowed to 32 bits.
krel::string kstring(const std::string& s) {
    return krel::string(krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size())));
}

// The fixture, written once: 10,000 incoming call events in 100 streams, each with a remote user
// and three attributes.
const std::string& fixture() {
    // Any failure while filling aborts the program, since a partial fixture would distort both
    // benchmarks. The storage object is destroyed before the initialiser finishes, so no copy is
    // taken while it still exists.
    static const std::string path = [] {
        const std::string file = folder() + "/fixture.db";
        SqlStorage storage(kstring(file), false);
        for (int s = 0; s < 100; ++s) {
            StreamPointer stream(new EventStream(kstring("sip:peer" + std::to_string(s) + "@example.org"), 0));
            if (!storage.saveEventStream(*stream))
                std::abort();
        }
        (void)storage.beginTransaction();
        for (int i = 0; i < eventCount; ++i) {
            EventPointer<Event> call = Event::create(EventType::Call);
            call->streamKey = kstring("sip:peer" + std::to_string(i % 100) + "@example.org");
            call->timestamp = 1000 + i;
            call->direction = DirectionIncoming;
            call->accountId = "account-1";
            call->setAttribute(CallEvent::callResultKey, i % 2 ? "1" : "2");
            call->setAttribute(CallEvent::callDurationKey, "93");
            call->setAttribute(CallEvent::callIdKey, kstring("call-" + std::to_string(i)));
            RemoteUser peer;
            peer.transportUri = call->streamKey;
            peer.genericUri = call->streamKey;
            peer.displayName = "Peer";
            call->remoteUsers.push_back(std::move(peer));
            if (!storage.saveEvent(*call))
                std::abort();
        }
        if (!storage.commitTransaction())
            std::abort();
        return file;
    }();
    return path;
}

// Each iteration reuses the same name, so overwriting must be allowed. The first call also builds
// the fixture, which happens while the caller's timing is paused.
std::string freshCopy(const char* name) {
    const std::string copy = folder() + "/" + name;
    std::filesystem::copy_file(fixture(), copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// Returns -1 if opening, preparing or stepping fails, so an unreadable file is not mistaken for an
// empty table. The table name is pasted into the text because SQLite cannot bind identifiers;
// callers pass literals.
int count(const std::string& file, const char* table) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int(statement, 0);
        // The statement must be finalized before the close, which would otherwise report the
        // connection as busy. Finalizing null, after a failed prepare, does nothing.
        sqlite3_finalize(statement);
    }
    // Stands outside the condition because sqlite3_open can hand back a handle even when it fails.
    sqlite3_close(db);
    return n;
}

void DeleteCallEventsThroughTheService(benchmark::State& state) {
    krel::message_pump pump;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string copy = freshCopy("ours.db");
        state.ResumeTiming();
        {
            // The inner block destroys the service and the storage before the timing pauses, so
            // opening and tearing down are measured, and the row counts are read after the storage
            // has gone.
            SqlStorage storage(kstring(copy), false);
            DeletionServiceImpl::Environment environment = DeletionServiceImpl::defaultEnvironment();
            // The callback refers to the local storage, so the storage is declared before the
            // service and outlives it.
            environment.storage = krel::callback<Storage*()>([&] { return static_cast<Storage*>(&storage); });
            DeletionServiceImpl service(std::move(environment));
            bool done = false, ok = false;
            Storage::Query calls;
            calls.eventType = EventType::Call;
            const krel::handle2 handle = service.deleteEvents(calls, {}, DeletionService::CompletionCallback([&](bool r) {
                done = true;
                ok = r;
            }));
            // The completion sets both flags while the pump runs. If the wait ends without it, ok
            // is still false and the run is reported as failed.
            pump.run_until([&] { return done; }, 60000);
            if (!ok)
                state.SkipWithError("the deletion failed");
        }
        state.PauseTiming();
        // Remote users and attributes are never deleted by name; they vanish only if the deletion
        // of their events cascades. Counting them catches a deletion that leaves such rows behind.
        if (count(copy, "Events") != 0 || count(copy, "RemoteUsers") != 0 || count(copy, "EventAttributes") != 0)
            state.SkipWithError("rows left");
        state.ResumeTiming();
    }
}
// Wall time is the reported measure, and the CPU figure covers the whole process instead of the
// benchmark thread alone.
BENCHMARK(DeleteCallEventsThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void DeleteCallEventsWithSqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string copy = freshCopy("peer.db");
        state.ResumeTiming();
        sqlite3* db = nullptr;
        if (sqlite3_open(copy.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA foreign_keys=ON; BEGIN; DELETE FROM Events WHERE eventType=1; COMMIT;", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            state.SkipWithError("sqlite failed");
        sqlite3_close(db);
        state.PauseTiming();
        if (count(copy, "Events") != 0 || count(copy, "RemoteUsers") != 0 || count(copy, "EventAttributes") != 0)
            state.SkipWithError("rows left");
        state.ResumeTiming();
    }
}
BENCHMARK(DeleteCallEventsWithSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
