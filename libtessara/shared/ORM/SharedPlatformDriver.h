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
// A cursor prepares its statement anew (no statement cache), binds the values (texts and bytes kept
// by the cursor, which SQLite does not copy) and reports every SQLite failure through isOk/getError:
// the failure's description, ": " and the connection's message. A cursor must be destroyed before its
// driver.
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
    std::int64_t getChangeCount() override;

    // The name the encrypting file system is registered under; empty for a plain database.
    krel::string_ref vfsName() const noexcept;

    // For tests: live drivers of the process.
    static std::int32_t liveDriverCount();

private:
    void open(const krel::string& path, const char* vfsName);

    // Destroyed in reverse order: the connection closes before its file system is unregistered and
    // destroyed.
    std::unique_ptr<krel::sqlite::confidential_vfs> _vfs;
    krel::sqlite::vfs_registration _vfsRegistration;
    krel::sqlite::connection_handle _connection;
    bool _counted = false;
};

class SharedCursor final : public Cursor {
public:
    SharedCursor(sqlite3* connection, const Query& query);
    ~SharedCursor() override = default;

    // Cursor
    bool next() override;
    Row getRow() override;
    bool isOk() override;
    krel::optional<krel::string> getError() override;

private:
    void fail(const krel::exception& e);

    sqlite3* _connection;
    // Texts and bytes of the statement's values: SQLite reads them from here until the statement is
    // finalized (destroyed before them, being declared after).
    krel::array<SQLitePrimitive> _kept;
    krel::sqlite::statement _statement;
    bool _hasRow = false;
    bool _ok = true;
    krel::optional<krel::string> _error;
};

} // namespace ORM::Database
