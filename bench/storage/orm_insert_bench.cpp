// 10,000 inserts in one transaction: through the object mapping (a QueryBuilder of one typed INSERT
// per row) beside bare SQLite (one prepared
// statement bound, stepped and reset per row), on a plain file and on the encrypting file system.
// Both write the same rows into the same table; each iteration starts from an empty table.

#include "shared/ORM/ORM.h"

#include "krel_sqlite.h"
#include "krel_sqlite_confidential_vfs.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int rowCount = 10000;

struct Entry {
    static constexpr krel::meta::string_literal tableName = "entry";
    ORM::Field<krel::string, "id", "TEXT PRIMARY KEY NOT NULL"> id;
    ORM::Field<std::int64_t, "size", "INTEGER NOT NULL"> size;
    ORM::Field<krel::array<unsigned char>, "digest", "BLOB NOT NULL"> digest;
    static constexpr auto columns() { return std::tuple(&Entry::id, &Entry::size, &Entry::digest); }
};

const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string benchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orm_bench.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

std::string idOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "entry-%08d", i);
    return text;
}

krel::array<unsigned char> digestOf(int i) {
    krel::array<unsigned char> d;
    d.resize(32);
    for (int k = 0; k < 32; ++k)
        d[k] = static_cast<unsigned char>(i + k);
    return d;
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        std::abort();
}

void BM_orm_insert_query_builder(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    const std::string folder = benchFolder();
    const krel::string path{std::string_view(folder + "/orm.db")};
    auto opened = encrypted ? ORM::Database::openEncryptedDatabase(path, key, {}) : ORM::Database::openDatabase(path, {});
    if (!opened)
        std::abort();
    auto db = opened.take_value();
    if (!ORM::QueryBuilder().createTable<Entry>().execute(*db))
        std::abort();
    for (auto _ : state) {
        ORM::QueryBuilder builder;
        for (int i = 0; i < rowCount; ++i) {
            Entry row = ORM::defaults<Entry>();
            row.id = krel::string(std::string_view(idOf(i)));
            row.size = i;
            row.digest = digestOf(i);
            builder = std::move(builder).with(ORM::insert(ORM::InsertValues<Entry>().add(std::move(row))));
        }
        auto done = builder.execute(*db);
        if (!done)
            state.SkipWithError("insert failed");
        state.PauseTiming();
        // Both sides leave the same rows behind.
        if (auto counted = ORM::fetchAggregate(*db, ORM::count<Entry>()); !counted || counted.value() != rowCount)
            state.SkipWithError("the rows are not all there");
        if (!ORM::QueryBuilder().with(ORM::deleteFrom<Entry>().toQuery()).execute(*db))
            std::abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rowCount);
    db.reset();
    std::filesystem::remove_all(folder);
}

void BM_sqlite_insert_prepared(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    const std::string folder = benchFolder();
    std::unique_ptr<krel::sqlite::confidential_vfs> vfs;
    krel::sqlite::vfs_registration registration;
    if (encrypted) {
        vfs = krel::sqlite::confidential_vfs::create(
            krel::array_const_ref<char>(reinterpret_cast<const char*>(key), 32), "bench-confidential", {});
        registration = krel::sqlite::vfs_registration(vfs->vfs());
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((folder + "/bare.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        encrypted ? "bench-confidential" : nullptr) != SQLITE_OK)
        std::abort();
    exec(db, "PRAGMA foreign_keys = ON;");
    exec(db, "CREATE TABLE IF NOT EXISTS \"entry\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"size\" INTEGER NOT NULL, "
             "\"digest\" BLOB NOT NULL);");
    sqlite3_stmt* insert = nullptr;
    const char* sql = "INSERT INTO \"entry\" (\"id\", \"size\", \"digest\") VALUES (?, ?, ?);";
    if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK)
        std::abort();
    for (auto _ : state) {
        exec(db, "BEGIN TRANSACTION;");
        for (int i = 0; i < rowCount; ++i) {
            // The caller's own values, made per row as the mapping's caller makes them.
            const std::string id = idOf(i);
            const krel::array<unsigned char> digest = digestOf(i);
            sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, i);
            sqlite3_bind_blob(insert, 3, digest.data(), digest.size(), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            sqlite3_reset(insert);
        }
        exec(db, "COMMIT;");
        state.PauseTiming();
        sqlite3_stmt* counting = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM \"entry\";", -1, &counting, nullptr);
        if (sqlite3_step(counting) != SQLITE_ROW || sqlite3_column_int(counting, 0) != rowCount)
            state.SkipWithError("the rows are not all there");
        sqlite3_finalize(counting);
        exec(db, "DELETE FROM \"entry\";");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rowCount);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    registration = krel::sqlite::vfs_registration();
    vfs.reset();
    std::filesystem::remove_all(folder);
}

} // namespace

// Argument: 0 plain, 1 encrypted.
BENCHMARK(BM_orm_insert_query_builder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_insert_prepared)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
