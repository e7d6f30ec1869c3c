// The SQLite driver of the object mapping and its cursor.
//
// A driver opens one database file (read-write, created when missing, SQLite's serialized mode), with
// foreign keys switched on, and reads the schema once so that a file that is not a database, or one
// encrypted under another key, fails the open instead of the first query. With a key it registers an
// encrypting file system of its own (krel::sqlite::confidential_vfs) under a name "confidential:XXXX"
// that no registered file system holds, and every file of the database goes through it.
//
// Process-wide state, guarded by one mutex because databases are also opened on worker threads: the
// number of live drivers, and SQLite's temporary directory, which the first driver sets from the path
// service (when it is alive and names one) and the last one clears again.
//
// A cursor takes its statement from the driver's small cache of prepared statements (keyed by the
// exact SQL text, at most `StatementCache::capacity` of them, the least recently returned dropped
// first) or prepares it, binds the values (texts and bytes copied by SQLite, so a cursor may outlive
// its query; in place for the builders, whose query outlives the cursor) and reports every SQLite failure through isOk/getError: the failure's description, ": " and
// the connection's message. A destroyed cursor resets its statement, clears its bindings and hands it
// back, so a returned statement holds no lock and no value. Preparing is most of the cost of a small
// statement, and the stores issue the same few texts over and over. A cursor must be destroyed before
// its driver.
//
// Thread: one driver and its cursors are used by one thread at a time.
#pragma once

#include "shared/ORM/ORM.h"

#include "krel_callback.h"
#include "krel_sqlite.h"

#include <memory>

namespace krel::sqlite {
class confidential_vfs;
}

namespace ORM::Database {

namespace hidden {

// Prepared statements of one connection that no cursor is using.
class StatementCache {
public:
    static constexpr std::int32_t capacity = 16;

    struct Entry {
        krel::string sql;
        sqlite3_stmt* statement = nullptr;
        std::uint64_t returned = 0;
    };

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { clear(); }

    // The cached statement of exactly this text, taken out of the cache; an empty entry when none.
    Entry take(krel::string_ref sql) noexcept;
    // Keeps a statement that is reset and has no bindings, dropping the least recently returned one
    // when full.
    void give(Entry entry) noexcept;
    // Finalizes every statement (before the connection closes).
    void clear() noexcept;

private:
    krel::array<Entry> _entries;
    std::uint64_t _clock = 0;
};

} // namespace hidden

class SharedPlatformDriver final : public PlatformDriver {
public:
    // Both raise on failure (a krel::exception: krel::sqlite::exception for SQLite's refusals), having
    // released whatever they had acquired.
    SharedPlatformDriver(const krel::string& path, krel::array_const_ref<unsigned char> key,
                         krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService);
    SharedPlatformDriver(const krel::string& path, krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService);
    ~SharedPlatformDriver() override;

    SharedPlatformDriver(const SharedPlatformDriver&) = delete;
    SharedPlatformDriver& operator=(const SharedPlatformDriver&) = delete;

    // PlatformDriver
    krel::auto_ptr<Cursor> query(const Query& query) override;
    krel::auto_ptr<Cursor> queryInPlace(const Query& query) override;
    std::int64_t getChangeCount() override;

    // The name the encrypting file system is registered under; empty for a plain database.
    krel::string_ref vfsName() const noexcept;

    // For tests: live drivers of the process.
    static std::int32_t liveDriverCount();

private:
    void open(const krel::string& path, const char* vfsName);

    // Destroyed in reverse order: the cached statements are finalized, then the connection closes,
    // then its file system is unregistered and destroyed.
    std::unique_ptr<krel::sqlite::confidential_vfs> _vfs;
    krel::sqlite::vfs_registration _vfsRegistration;
    krel::sqlite::connection_handle _connection;
    hidden::StatementCache _statements;
    bool _counted = false;
};

class SharedCursor final : public Cursor {
public:
    // Without a cache the statement is prepared and finalized by the cursor alone. In place: the query
    // outlives the cursor, and its texts and bytes are bound where they are rather than copied.
    SharedCursor(sqlite3* connection, const Query& query, hidden::StatementCache* cache = nullptr,
                 bool inPlace = false);
    ~SharedCursor() override;

    // Cursor
    bool next() override;
    Row getRow() override;
    bool isOk() override;
    krel::optional<krel::string> getError() override;

private:
    void fail(const krel::exception& e);

    sqlite3* _connection;
    hidden::StatementCache* _cache;
    // The statement's text, kept while the statement is out of the cache.
    krel::string _sql;
    krel::sqlite::statement _statement;
    bool _hasRow = false;
    bool _ok = true;
    krel::optional<krel::string> _error;
};

} // namespace ORM::Database
