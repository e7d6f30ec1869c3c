/*
 * Opens SQLite databases, plain or through an encrypting file system, and runs queries on them.
 * openEncryptedDatabase and openDatabase hand a factory to openWith, which turns a krel exception
 * raised by a driver's constructor into an ORMError. The driver gives a cursor its connection and
 * its statement cache; the cursor takes or prepares a statement, binds the values, steps it, and
 * gives it back when destroyed. Teardown keeps one order: cached statements, connection, file
 * system, then the process-wide state.
 */
#include "shared/ORM/SharedPlatformDriver.h"

#include "shared/Filesystem/PathService.h"
#include "shared/Storage/SqliteProcessSettings.h"

#include "krel_file.h"
#include "krel_formatter.h"
#include "krel_sqlite_confidential_vfs.h"
#include "krel_system_random.h"

#include <sqlite3.h>

#include <mutex>

namespace ORM::Database {

namespace {

// The driver's own count of live drivers; the temporary folder and the file-system names are shared
// with the SDK's other databases (SqliteProcessSettings.h).
struct Shared {
    // Guards `liveDrivers` alone; the calls into SqliteProcess are made without holding it.
    std::mutex mutex;
    std::int32_t liveDrivers = 0;
};

Shared& shared() {
    static Shared state;
    return state;
}

void acquireProcessState(const krel::weak_ptr<Rurezizer::Filesystem::PathService>& pathService) {
    // Comes before the count and outside the constructors' try blocks: if it raises, the count has
    // not moved and there is nothing of the driver's to undo.
    Rurezizer::SqliteProcess::holdTempDirectory(pathService);
    std::lock_guard<std::mutex> lock(shared().mutex);
    ++shared().liveDrivers;
}

void releaseProcessState() {
    {
        // Locked in a block of its own, so the mutex is free again before releaseTempDirectory
        // runs.
        std::lock_guard<std::mutex> lock(shared().mutex);
        --shared().liveDrivers;
    }
    Rurezizer::SqliteProcess::releaseTempDirectory();
}

void fullyStep(krel::sqlite::statement& statement) {
    // `step` returns true once the statement has finished; rows on the way are passed over unread.
    while (!krel::sqlite::step(statement)) {
    }
}

} // namespace

SharedPlatformDriver::SharedPlatformDriver(const krel::string& path, krel::array_const_ref<unsigned char> key,
                                           krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService) {
    acquireProcessState(pathService);
    _counted = true;
    try {
        const krel::sensitive_pod_buffer<unsigned char> scratch(key);
        // A view of the bytes in `scratch`, not a copy, so `scratch` has to live until the
        // registration has returned.
        const krel::array_const_ref<char> password(reinterpret_cast<const char*>(scratch.data()), scratch.size());
        // A refusal is raised as an SQLite error, so openWith reports it with a result code like
        // any failure of SQLite itself.
        if (!Rurezizer::SqliteProcess::registerConfidentialVfs(password, _vfs, _vfsRegistration))
            krel::raise(krel::sqlite::exception(SQLITE_ERROR, 0), KREL_LOCATION);
        open(path, _vfs->vfs()->zName);
    } catch (...) {
        // The destructor does not run for a constructor that throws, and the members would be
        // destroyed only after this handler. They are taken down by hand so that the connection is
        // closed before the process state is released.
        _statements.clear();
        _connection.reset();
        _vfsRegistration = krel::sqlite::vfs_registration();
        _vfs.reset();
        releaseProcessState();
        _counted = false;
        throw;
    }
}

SharedPlatformDriver::SharedPlatformDriver(const krel::string& path,
                                           krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService) {
    acquireProcessState(pathService);
    _counted = true;
    try {
        // With no file-system name `_vfs` stays null, which is also why vfsName() is empty for
        // such a driver.
        open(path, nullptr);
    } catch (...) {
        _statements.clear();
        _connection.reset();
        releaseProcessState();
        _counted = false;
        throw;
    }
}

namespace hidden {

StatementCache::Entry StatementCache::take(krel::string_ref sql) noexcept {
    // Searched from the back, where give() appends, so of several statements with the same text
    // the latest returned is found first. Such duplicates arise when two cursors run the same SQL
    // at once.
    for (std::int32_t i = _entries.size() - 1; i >= 0; --i) {
        if (_entries[i].sql == sql) {
            Entry found = std::move(_entries[i]);
            // The entry leaves the cache while in use, so two cursors can't step the same
            // statement.
            _entries.erase(i, 1);
            return found;
        }
    }
    return {};
}

void StatementCache::give(Entry entry) noexcept {
    if (!entry.statement)
        return;
    try {
        if (_entries.size() >= capacity) {
            // Finds the smallest stamp: with stamps 5, 2, 9 `oldest` moves from 0 to 1 and stays
            // there, and the second entry is finalized.
            std::int32_t oldest = 0;
            for (std::int32_t i = 1; i < _entries.size(); ++i) {
                if (_entries[i].returned < _entries[oldest].returned)
                    oldest = i;
            }
            sqlite3_finalize(_entries[oldest].statement);
            _entries.erase(oldest, 1);
        }
        entry.returned = ++_clock;
        // Moving an Entry merely copies the raw pointer, so the handler below can still finalize
        // the statement if the array can't grow.
        _entries.push_back(std::move(entry));
    } catch (...) {
        // Out of memory: the statement is simply not kept.
        sqlite3_finalize(entry.statement);
    }
}

void StatementCache::clear() noexcept {
    for (Entry& e : _entries)
        sqlite3_finalize(e.statement);
    // Emptied after finalizing, so a second call, such as the one from the cache's own destructor,
    // finds nothing to finalize twice.
    _entries.clear();
}

} // namespace hidden

SharedPlatformDriver::~SharedPlatformDriver() {
    // SQLite refuses to close a connection with unfinalized statements, and an open connection
    // still calls into its file system. Hence this order.
    _statements.clear();
    _connection.reset();
    _vfsRegistration = krel::sqlite::vfs_registration();
    _vfs.reset();
    if (_counted)
        releaseProcessState();
}

void SharedPlatformDriver::open(const krel::string& path, const char* vfsName) {
    // SQLite would create a missing file readable by everyone (0644); made here first, it is the
    // user's alone (0600), and SQLite gives its journals the database file's permissions. An existing
    // file is left as it is; any other failure shows in the open below.
    const bool onDisk = !path.empty() && path[0] != ':' && path.view().sub(0, 5) != krel::string_ref("file:");
    if (onDisk && krel::filesystem2::get_kind(path) == krel::filesystem2::kind::not_found) {
        // Only the file's existence matters, so it is closed at once; SQLite takes an empty file
        // as a new database.
        krel::filesystem2::file::file_handle created = krel::filesystem2::file::open(
            path, krel::filesystem2::file::create_new | krel::filesystem2::file::access_write);
        (void)krel::filesystem2::file::close(created);
    }
    int code = SQLITE_OK;
    _connection = krel::sqlite::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                     vfsName ? krel::string_ref(vfsName) : krel::string_ref(), &code);
    if (code != SQLITE_OK)
        krel::sqlite::throw_exception(_connection.get(), code, KREL_LOCATION);
    krel::sqlite::statement pragma;
    // SQLite keeps this setting per connection and not in the file, so it has to be made at each
    // open.
    krel::sqlite::prepare(_connection.get(), "PRAGMA foreign_keys = ON;", pragma);
    fullyStep(pragma);
    pragma.reset();
    // Reading the schema touches the first page: a file that is no database of ours fails here,
    // where the connection builder can still decide what to do with it.
    krel::sqlite::statement schema;
    krel::sqlite::prepare(_connection.get(), "SELECT count(*) FROM sqlite_master;", schema);
    fullyStep(schema);
}

krel::auto_ptr<Cursor> SharedPlatformDriver::query(const Query& query) {
    // A failed prepare or bind does not raise here; the caller gets a cursor whose isOk() is
    // false.
    return krel::auto_ptr<Cursor>(new SharedCursor(_connection.get(), query, &_statements));
}

krel::auto_ptr<Cursor> SharedPlatformDriver::queryInPlace(const Query& query) {
    // `query` must stay alive and unchanged until the cursor is destroyed, since SQLite reads its
    // texts and bytes where they are.
    return krel::auto_ptr<Cursor>(new SharedCursor(_connection.get(), query, &_statements, true));
}

std::int64_t SharedPlatformDriver::getChangeCount() {
    // Counts the rows of the latest INSERT, UPDATE or DELETE on this connection, without those
    // changed by triggers. Other statements leave the number alone, so read it before the next
    // write.
    return sqlite3_changes64(_connection.get());
}

krel::string_ref SharedPlatformDriver::vfsName() const noexcept {
    // A view of the name held by the file system, valid no longer than the driver.
    return _vfs ? krel::string_ref(_vfs->vfs()->zName) : krel::string_ref();
}

std::int32_t SharedPlatformDriver::liveDriverCount() {
    std::lock_guard<std::mutex> lock(shared().mutex);
    return shared().liveDrivers;
}

SharedCursor::SharedCursor(sqlite3* connection, const Query& query, hidden::StatementCache* cache, bool inPlace)
    : _connection(connection), _cache(cache) {
    // SQLITE_TRANSIENT makes SQLite copy the value during the bind call; SQLITE_STATIC makes it
    // keep the pointer.
    const auto lifetime = inPlace ? SQLITE_STATIC : SQLITE_TRANSIENT;
    try {
        hidden::StatementCache::Entry cached;
        if (_cache)
            cached = _cache->take(query.sql);
        if (cached.statement) {
            // The cursor owns the statement from here on; `_sql` travels with it as the key for
            // giving it back.
            _statement.reset(cached.statement);
            _sql = std::move(cached.sql);
        } else {
            krel::sqlite::prepare(_connection, query.sql, _statement);
            if (_cache)
                _sql = query.sql;
        }
        // Texts and bytes are bound as copies that SQLite makes (from its per-connection pool for small
        // values), so the statement never points into the caller's query.
        for (std::int32_t i = 0; i < query.params.size(); ++i) {
            const SQLitePrimitive& p = query.params[i];
            // SQLite numbers parameters from 1, so params[0] goes to parameter 1. Parameters
            // beyond the given values stay NULL, as a returned statement has its bindings cleared.
            const int n = i + 1;
            switch (p.index()) {
            case SQLitePrimitive::index_of<std::nullptr_t>:
                krel::sqlite::bind(_statement, n, nullptr);
                break;
            case SQLitePrimitive::index_of<std::int64_t>:
                krel::sqlite::bind(_statement, n, p.get<std::int64_t>());
                break;
            case SQLitePrimitive::index_of<double>:
                krel::sqlite::bind(_statement, n, p.get<double>());
                break;
            case SQLitePrimitive::index_of<krel::array<unsigned char>>: {
                const krel::array<unsigned char>& b = p.get<krel::array<unsigned char>>();
                // A valid pointer even for no bytes: a zero-length BLOB, never NULL.
                static const unsigned char none = 0;
                const int code = sqlite3_bind_blob64(_statement.get(), n, b.empty() ? &none : b.data(),
                                                     static_cast<sqlite3_uint64>(b.size()), lifetime);
                if (code != SQLITE_OK)
                    krel::sqlite::throw_exception(_connection, code, KREL_LOCATION);
                break;
            }
            case SQLitePrimitive::index_of<krel::string>: {
                const krel::string& t = p.get<krel::string>();
                // The length is passed explicitly, so a text with a zero byte inside is bound
                // whole.
                const int code = sqlite3_bind_text64(_statement.get(), n, t.c_str(), static_cast<sqlite3_uint64>(t.size()),
                                                     lifetime, SQLITE_UTF8);
                if (code != SQLITE_OK)
                    krel::sqlite::throw_exception(_connection, code, KREL_LOCATION);
                break;
            }
            default:
                krel::raise(krel::runtime_exception("Unsupported SQLitePrimitive type"), KREL_LOCATION);
            }
        }
    } catch (const krel::exception& e) {
        // The connection's message is read before the statement is finalized, because later SQLite
        // calls may replace it. With the statement gone, the destructor gives nothing back to the
        // cache.
        fail(e);
        _statement.reset();
    }
}

SharedCursor::~SharedCursor() {
    if (!_cache || !_statement.valid())
        return;
    // The reset ends the statement's read or write before the values it points into go.
    sqlite3_reset(_statement.get());
    // A reset alone keeps the bindings: the next user of the statement would inherit old values
    // or, after an in-place query, pointers to memory that is gone.
    sqlite3_clear_bindings(_statement.get());
    // `release` keeps the member from finalizing what the cache now owns. The 0 is a placeholder
    // that give() overwrites with its clock.
    _cache->give(hidden::StatementCache::Entry{std::move(_sql), _statement.release(), 0});
}

void SharedCursor::fail(const krel::exception& e) {
    _ok = false;
    krel::string text = ORM::hidden::describe(e);
    text.append(": ");
    text.append(krel::string_ref(sqlite3_errmsg(_connection)));
    _error = std::move(text);
}

// False means either the end of the rows or a failure; isOk() tells them apart. The end is not
// remembered, so callers stop at the first false rather than step a finished statement again.
bool SharedCursor::next() {
    if (!_ok)
        return false;
    try {
        if (!_statement.valid()) {
            // SQL without a statement (blank, only a comment) runs nothing.
            _hasRow = false;
            return false;
        }
        const bool done = krel::sqlite::step(_statement);
        _hasRow = !done;
        return _hasRow;
    } catch (const krel::exception& e) {
        fail(e);
        return false;
    }
}

Row SharedCursor::getRow() {
    if (!_hasRow)
        krel::raise(krel::runtime_exception("No row to return"), KREL_LOCATION);
    // Needed besides the check above: a step that fails after a row leaves `_hasRow` true.
    if (!_ok)
        krel::raise(krel::runtime_exception("Cursor is not ok"), KREL_LOCATION);
    sqlite3_stmt* s = _statement.get();
    const int columns = sqlite3_column_count(s);
    Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
        SQLitePrimitive value(nullptr);
        // The type belongs to the value, not the column, so it may change from row to row. It is
        // asked first because SQLite leaves it undefined once a value has been converted.
        switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
            value = static_cast<std::int64_t>(sqlite3_column_int64(s, c));
            break;
        case SQLITE_FLOAT:
            value = sqlite3_column_double(s, c);
            break;
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            // Asked after the text, so it is the length in bytes of the UTF-8 form just fetched.
            const int size = sqlite3_column_bytes(s, c);
            value = text ? krel::string(krel::string_ref(text, size)) : krel::string();
            break;
        }
        case SQLITE_BLOB: {
            const int size = sqlite3_column_bytes(s, c);
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
            // SQLite returns a null pointer for a zero-length BLOB; it becomes an empty array, so
            // it stays distinct from NULL.
            value = bytes ? krel::array<unsigned char>(krel::array_const_ref<unsigned char>(bytes, size))
                          : krel::array<unsigned char>();
            break;
        }
        // SQLITE_NULL ends here and keeps the null that `value` began with.
        default:
            break;
        }
        const char* name = sqlite3_column_name(s, c);
        row.set(krel::string_ref(name ? name : ""), std::move(value));
    }
    return row;
}

namespace {

template <class Make>
krel::result<krel::auto_ptr<Db>, ORMError> openWith(Make make) {
    using Result = krel::result<krel::auto_ptr<Db>, ORMError>;
    try {
        // `make` runs inside the try, so a constructor's failure becomes a result; exceptions
        // outside krel::exception pass through to the caller.
        return Result::success(krel::auto_ptr<Db>(new Db(krel::auto_ptr<PlatformDriver>(make()))));
    } catch (const krel::sqlite::exception& e) {
        return Result::failure(ORMError(krel::string::format("Failed to create database, because: %{}",
                                                             ORM::hidden::describe(e)),
                                        e.result_code(), e.extended_result_code()));
    } catch (const krel::exception& e) {
        return Result::failure(
            ORMError(krel::string::format("Failed to create database, because: %{}", ORM::hidden::describe(e))));
    }
}

} // namespace

krel::result<krel::auto_ptr<Db>, ORMError>
openEncryptedDatabase(const krel::string& path, krel::array_const_ref<unsigned char> key,
                      krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService) {
    // Capturing by reference is enough, as openWith calls the lambda before it returns.
    return openWith([&] { return new SharedPlatformDriver(path, key, pathService); });
}

krel::result<krel::auto_ptr<Db>, ORMError>
openDatabase(const krel::string& path, krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService) {
    return openWith([&] { return new SharedPlatformDriver(path, pathService); });
}

bool SharedCursor::isOk() {
    return _ok;
}

krel::optional<krel::string> SharedCursor::getError() {
    return _error;
}

} // namespace ORM::Database
