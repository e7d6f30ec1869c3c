/*
 * Wraps SQLite's C calls so that handles have owners and failures carry readable names. Statement
 * failures pass through throw_exception, which adds the connection's extended code, while open and
 * the BLOB transfers hand SQLite's code back to the caller. A statement is compiled by prepare,
 * given its parameters by the bind overloads and then run by step. BLOB transfers open a handle,
 * move the bytes through one wiped buffer and close the handle on each path out. The code names
 * come from two sorted tables whose order is checked at compile time.
 */
#include "krel_sqlite.h"

#include "krel_formatter.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace krel::sqlite {

namespace {

struct code_name {
    std::int32_t code;
    const char* name;
};

// Entries must stay in ascending code order, because look_up searches this table by halving it.
constexpr code_name primary_names[] = {
    {SQLITE_OK, "OK"},
    {SQLITE_ERROR, "ERROR"},
    {SQLITE_INTERNAL, "INTERNAL"},
    {SQLITE_PERM, "PERM"},
    {SQLITE_ABORT, "ABORT"},
    {SQLITE_BUSY, "BUSY"},
    {SQLITE_LOCKED, "LOCKED"},
    {SQLITE_NOMEM, "NOMEM"},
    {SQLITE_READONLY, "READONLY"},
    {SQLITE_INTERRUPT, "INTERRUPT"},
    {SQLITE_IOERR, "IOERR"},
    {SQLITE_CORRUPT, "CORRUPT"},
    {SQLITE_NOTFOUND, "NOTFOUND"},
    {SQLITE_FULL, "FULL"},
    {SQLITE_CANTOPEN, "CANTOPEN"},
    {SQLITE_PROTOCOL, "PROTOCOL"},
    {SQLITE_EMPTY, "EMPTY"},
    {SQLITE_SCHEMA, "SCHEMA"},
    {SQLITE_TOOBIG, "TOOBIG"},
    {SQLITE_CONSTRAINT, "CONSTRAINT"},
    {SQLITE_MISMATCH, "MISMATCH"},
    {SQLITE_MISUSE, "MISUSE"},
    {SQLITE_NOLFS, "NOLFS"},
    {SQLITE_AUTH, "AUTH"},
    {SQLITE_FORMAT, "FORMAT"},
    {SQLITE_RANGE, "RANGE"},
    {SQLITE_NOTADB, "NOTADB"},
    {SQLITE_NOTICE, "NOTICE"},
    {SQLITE_WARNING, "WARNING"},
    {SQLITE_ROW, "ROW"},
    {SQLITE_DONE, "DONE"},
};

// Ordered by code, so a look-up is a binary search. SQLITE_OK_SYMLINK (512) is SQLite's internal code
// and deliberately has no name.
constexpr code_name extended_names[] = {
    {SQLITE_OK_LOAD_PERMANENTLY, "OK_LOAD_PERMANENTLY"},
    {SQLITE_ERROR_MISSING_COLLSEQ, "ERROR_MISSING_COLLSEQ"},
    {SQLITE_BUSY_RECOVERY, "BUSY_RECOVERY"},
    {SQLITE_LOCKED_SHAREDCACHE, "LOCKED_SHAREDCACHE"},
    {SQLITE_READONLY_RECOVERY, "READONLY_RECOVERY"},
    {SQLITE_IOERR_READ, "IOERR_READ"},
    {SQLITE_CORRUPT_VTAB, "CORRUPT_VTAB"},
    {SQLITE_CANTOPEN_NOTEMPDIR, "CANTOPEN_NOTEMPDIR"},
    {SQLITE_CONSTRAINT_CHECK, "CONSTRAINT_CHECK"},
    {SQLITE_AUTH_USER, "AUTH_USER"},
    {SQLITE_NOTICE_RECOVER_WAL, "NOTICE_RECOVER_WAL"},
    {SQLITE_WARNING_AUTOINDEX, "WARNING_AUTOINDEX"},
    {SQLITE_ERROR_RETRY, "ERROR_RETRY"},
    {SQLITE_ABORT_ROLLBACK, "ABORT_ROLLBACK"},
    {SQLITE_BUSY_SNAPSHOT, "BUSY_SNAPSHOT"},
    {SQLITE_LOCKED_VTAB, "LOCKED_VTAB"},
    {SQLITE_READONLY_CANTLOCK, "READONLY_CANTLOCK"},
    {SQLITE_IOERR_SHORT_READ, "IOERR_SHORT_READ"},
    {SQLITE_CORRUPT_SEQUENCE, "CORRUPT_SEQUENCE"},
    {SQLITE_CANTOPEN_ISDIR, "CANTOPEN_ISDIR"},
    {SQLITE_CONSTRAINT_COMMITHOOK, "CONSTRAINT_COMMITHOOK"},
    {SQLITE_NOTICE_RECOVER_ROLLBACK, "NOTICE_RECOVER_ROLLBACK"},
    {SQLITE_ERROR_SNAPSHOT, "ERROR_SNAPSHOT"},
    {SQLITE_BUSY_TIMEOUT, "BUSY_TIMEOUT"},
    {SQLITE_READONLY_ROLLBACK, "READONLY_ROLLBACK"},
    {SQLITE_IOERR_WRITE, "IOERR_WRITE"},
    {SQLITE_CORRUPT_INDEX, "CORRUPT_INDEX"},
    {SQLITE_CANTOPEN_FULLPATH, "CANTOPEN_FULLPATH"},
    {SQLITE_CONSTRAINT_FOREIGNKEY, "CONSTRAINT_FOREIGNKEY"},
    {SQLITE_READONLY_DBMOVED, "READONLY_DBMOVED"},
    {SQLITE_IOERR_FSYNC, "IOERR_FSYNC"},
    {SQLITE_CANTOPEN_CONVPATH, "CANTOPEN_CONVPATH"},
    {SQLITE_CONSTRAINT_FUNCTION, "CONSTRAINT_FUNCTION"},
    {SQLITE_READONLY_CANTINIT, "READONLY_CANTINIT"},
    {SQLITE_IOERR_DIR_FSYNC, "IOERR_DIR_FSYNC"},
    {SQLITE_CANTOPEN_DIRTYWAL, "CANTOPEN_DIRTYWAL"},
    {SQLITE_CONSTRAINT_NOTNULL, "CONSTRAINT_NOTNULL"},
    {SQLITE_READONLY_DIRECTORY, "READONLY_DIRECTORY"},
    {SQLITE_IOERR_TRUNCATE, "IOERR_TRUNCATE"},
    {SQLITE_CANTOPEN_SYMLINK, "CANTOPEN_SYMLINK"},
    {SQLITE_CONSTRAINT_PRIMARYKEY, "CONSTRAINT_PRIMARYKEY"},
    {SQLITE_IOERR_FSTAT, "IOERR_FSTAT"},
    {SQLITE_CONSTRAINT_TRIGGER, "CONSTRAINT_TRIGGER"},
    {SQLITE_IOERR_UNLOCK, "IOERR_UNLOCK"},
    {SQLITE_CONSTRAINT_UNIQUE, "CONSTRAINT_UNIQUE"},
    {SQLITE_IOERR_RDLOCK, "IOERR_RDLOCK"},
    {SQLITE_CONSTRAINT_VTAB, "CONSTRAINT_VTAB"},
    {SQLITE_IOERR_DELETE, "IOERR_DELETE"},
    {SQLITE_CONSTRAINT_ROWID, "CONSTRAINT_ROWID"},
    {SQLITE_IOERR_BLOCKED, "IOERR_BLOCKED"},
    {SQLITE_CONSTRAINT_PINNED, "CONSTRAINT_PINNED"},
    {SQLITE_IOERR_NOMEM, "IOERR_NOMEM"},
    {SQLITE_CONSTRAINT_DATATYPE, "CONSTRAINT_DATATYPE"},
    {SQLITE_IOERR_ACCESS, "IOERR_ACCESS"},
    {SQLITE_IOERR_CHECKRESERVEDLOCK, "IOERR_CHECKRESERVEDLOCK"},
    {SQLITE_IOERR_LOCK, "IOERR_LOCK"},
    {SQLITE_IOERR_CLOSE, "IOERR_CLOSE"},
    {SQLITE_IOERR_DIR_CLOSE, "IOERR_DIR_CLOSE"},
    {SQLITE_IOERR_SHMOPEN, "IOERR_SHMOPEN"},
    {SQLITE_IOERR_SHMSIZE, "IOERR_SHMSIZE"},
    {SQLITE_IOERR_SHMLOCK, "IOERR_SHMLOCK"},
    {SQLITE_IOERR_SHMMAP, "IOERR_SHMMAP"},
    {SQLITE_IOERR_SEEK, "IOERR_SEEK"},
    {SQLITE_IOERR_DELETE_NOENT, "IOERR_DELETE_NOENT"},
    {SQLITE_IOERR_MMAP, "IOERR_MMAP"},
    {SQLITE_IOERR_GETTEMPPATH, "IOERR_GETTEMPPATH"},
    {SQLITE_IOERR_CONVPATH, "IOERR_CONVPATH"},
    {SQLITE_IOERR_VNODE, "IOERR_VNODE"},
    {SQLITE_IOERR_AUTH, "IOERR_AUTH"},
    {SQLITE_IOERR_BEGIN_ATOMIC, "IOERR_BEGIN_ATOMIC"},
    {SQLITE_IOERR_COMMIT_ATOMIC, "IOERR_COMMIT_ATOMIC"},
    {SQLITE_IOERR_ROLLBACK_ATOMIC, "IOERR_ROLLBACK_ATOMIC"},
    {SQLITE_IOERR_DATA, "IOERR_DATA"},
    {SQLITE_IOERR_CORRUPTFS, "IOERR_CORRUPTFS"},
};

// True when the codes rise strictly. The comparison is >=, so a code listed twice fails as well as
// one out of place. Tables of zero or one entry pass, since the loop starts at the second entry.
constexpr bool ordered_by_code(const code_name* table, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i)
        if (table[i - 1].code >= table[i].code)
            return false;
    return true;
}
static_assert(ordered_by_code(primary_names, std::size(primary_names)));
static_assert(ordered_by_code(extended_names, std::size(extended_names)));
// Pins the number of names, so an entry dropped or added by accident stops the build. Change the
// number together with the table.
static_assert(std::size(extended_names) == 74);

// Finds a code by binary search. The size N is deduced from the array, so the bounds cannot drift
// from the table. The result views a string literal and stays valid for the whole run of the
// program.
template <std::size_t N>
array_const_ref<char> look_up(const code_name (&table)[N], std::int32_t code) noexcept {
    const code_name* end = table + N;
    const code_name* found = std::lower_bound(
        table, end, code, [](const code_name& entry, std::int32_t c) { return entry.code < c; });
    if (found == end || found->code != code)
        return "???";
    return found->name;
}

// Upper limit of one transfer step, and the size of the buffer. It is an int because SQLite's BLOB
// calls take int lengths and offsets.
constexpr int blob_chunk_size = 10240;

// The transfer buffer of one BLOB call; wiped before it is freed since it carries file contents.
struct chunk_buffer {
    unsigned char bytes[blob_chunk_size] = {};
    ~chunk_buffer() { krel::hidden::secure_zero(bytes, sizeof bytes); }
};

// An empty statement has no connection to ask, so it gives null, and throw_exception then reports
// the extended code as 0.
sqlite3* connection_of(statement& s) noexcept {
    return s.get() != nullptr ? sqlite3_db_handle(s.get()) : nullptr;
}

// Shared by the bind overloads. Each passes its own location, so the exception points at the
// overload that failed and not at this helper.
void check_bind(statement& s, int code, const location& where) {
    if (code != SQLITE_OK)
        throw_exception(connection_of(s), code, where);
}

// The whole text with a terminating zero, as SQLite's name parameters want it.
string zero_terminated(array_const_ref<char> text) {
    return string(text);
}

} // namespace

void exception::message(string& out) const {
    string::append_formatted(out, "Sqlite error: %{d} (%{})", _result_code, result_code_name(_result_code));
    if (_extended_result_code != 0 && _extended_result_code != _result_code)
        string::append_formatted(out, " extended: %{d} (%{})", _extended_result_code,
                                 extended_result_code_name(_extended_result_code));
}

array_const_ref<char> result_code_name(std::int32_t code) noexcept {
    return look_up(primary_names, code);
}

array_const_ref<char> extended_result_code_name(std::int32_t code) noexcept {
    return look_up(extended_names, code);
}

void throw_exception(sqlite3* connection, std::int32_t result_code, const location& where) {
    // SQLite keeps this code per connection and later calls on the connection can replace it, so
    // read it before anything else uses the connection.
    const std::int32_t extended = connection != nullptr ? sqlite3_extended_errcode(connection) : 0;
    krel::raise(exception(result_code, extended), where);
}

bool connection::hidden::wrapper::close(sqlite3* connection) noexcept {
    return sqlite3_close(connection) == SQLITE_OK;
}

bool hidden::statement_wrapper::close(sqlite3_stmt* statement) noexcept {
    (void)sqlite3_finalize(statement);
    return true;
}

connection_handle open(array_const_ref<char> file_name, int flags, array_const_ref<char> vfs_name,
                       int* result_code) {
    sqlite3* connection = nullptr;
    // Stays in force if copying a name throws before SQLite is reached; the connection is then
    // still null.
    int code = SQLITE_NOMEM;
    try {
        const string name = zero_terminated(file_name);
        const string vfs = zero_terminated(vfs_name);
        // A null file system name selects SQLite's default, which an empty string would not do.
        code = sqlite3_open_v2(name.c_str(), &connection, flags, vfs.empty() ? nullptr : vfs.c_str());
    } catch (...) {
        // Only copying the names can fail, before SQLite was asked: report it as SQLite would.
        code = SQLITE_NOMEM;
    }
    // Takes ownership before the code is examined, because SQLite can return a connection that
    // needs closing even when opening failed.
    connection_handle handle(connection);
    if (result_code != nullptr)
        *result_code = code;
    else if (code != SQLITE_OK)
        handle.reset();
    return handle;
}

// The old statement is finalized first, so `out` loses it even when the new SQL does not compile.
// On failure `rest` is left unwritten.
void prepare(sqlite3* connection, array_const_ref<char> sql, statement& out, array_const_ref<char>* rest) {
    out.reset();
    sqlite3_stmt* compiled = nullptr;
    const char* tail = nullptr;
    // The length is passed explicitly, so SQLite stops at the end of the view even without a
    // terminating zero.
    const int code = sqlite3_prepare_v2(connection, sql.data(), sql.size(), &compiled, &tail);
    out.reset(compiled);
    if (code != SQLITE_OK) {
        out.reset();
        throw_exception(connection, code, KREL_LOCATION);
    }
    if (rest != nullptr && tail != nullptr) {
        // The tail points into the caller's own text, so `rest` is a view that lives no longer
        // than that text. For "SELECT 1; SELECT 2" (18 characters) the first statement consumes 9,
        // leaving the 9 characters " SELECT 2".
        const std::int32_t consumed = static_cast<std::int32_t>(tail - sql.data());
        *rest = array_const_ref<char>(tail, sql.size() - consumed);
    }
}

// The result means "finished", not "has a row", so rows are read in a loop of the form while
// (!step(s)). A busy or locked database also arrives as an exception.
bool step(statement& s) {
    const int code = sqlite3_step(s.get());
    if (code == SQLITE_ROW)
        return false;
    if (code == SQLITE_DONE)
        return true;
    throw_exception(connection_of(s), code, KREL_LOCATION);
}

void bind(statement& s, int index, double value) {
    check_bind(s, sqlite3_bind_double(s.get(), index, value), KREL_LOCATION);
}

void bind(statement& s, int index, int value) {
    check_bind(s, sqlite3_bind_int(s.get(), index, value), KREL_LOCATION);
}

void bind(statement& s, int index, std::int64_t value) {
    check_bind(s, sqlite3_bind_int64(s.get(), index, value), KREL_LOCATION);
}

void bind(statement& s, int index, array_const_ref<char> text) {
    // A view's data pointer is never null, so an empty text binds '' rather than NULL.
    check_bind(s, sqlite3_bind_text(s.get(), index, text.data(), text.size(), SQLITE_STATIC), KREL_LOCATION);
}

void bind(statement& s, int index, array_const_ref<unsigned char> bytes) {
    // SQLite binds NULL for a null pointer whatever the length, so a zero-length BLOB depends on
    // the view's data pointer being non-null.
    check_bind(s, sqlite3_bind_blob(s.get(), index, bytes.data(), bytes.size(), SQLITE_STATIC),
               KREL_LOCATION);
}

void bind(statement& s, int index, zero_blob blob) {
    // Incremental BLOB writes cannot change a BLOB's size, so the size bound here is the most that
    // write_blob can fill.
    check_bind(s, sqlite3_bind_zeroblob(s.get(), index, blob.size), KREL_LOCATION);
}

void bind(statement& s, int index, std::nullptr_t) {
    check_bind(s, sqlite3_bind_null(s.get(), index), KREL_LOCATION);
}

namespace {

// Returns null exactly when `code` holds a failure. Otherwise the caller owns the handle and must
// close it once. The argument 1 opens the BLOB for both reading and writing.
sqlite3_blob* open_blob(sqlite3* connection, const blob_location& where, int& code) {
    sqlite3_blob* blob = nullptr;
    code = sqlite3_blob_open(connection, where.database.c_str(), where.table.c_str(), where.column.c_str(),
                             where.row_id, 1, &blob);
    if (code != SQLITE_OK) {
        // SQLite sets the handle to null on failure; close it anyway should a version leave one.
        if (blob != nullptr)
            (void)sqlite3_blob_close(blob);
        return nullptr;
    }
    return blob;
}

// Closing a BLOB handle can report a failure of its own (committing the implicit transaction of a
// write); it must not be lost behind an earlier success.
int close_blob(sqlite3_blob* blob, int code) {
    // SQLite releases the handle even when closing reports an error, so it must not be closed
    // again. The first failure wins: a write code of 1 stays 1, while a write code of 0 followed
    // by a close code of 5 gives 5.
    const int closed = sqlite3_blob_close(blob);
    return code == SQLITE_OK ? closed : code;
}

} // namespace

int read_blob(sqlite3* connection, const blob_location& where, serializer2 sink) {
    int code = SQLITE_OK;
    sqlite3_blob* blob = open_blob(connection, where, code);
    if (blob == nullptr)
        return code;
    try {
        // Lives inside the try block, so it is wiped and freed before the BLOB is closed, also
        // when the sink throws.
        auto buffer = std::make_unique<chunk_buffer>();
        const int size = sqlite3_blob_bytes(blob);
        for (int offset = 0;;) {
            // A BLOB of 25000 bytes goes in chunks of 10240, 10240 and 4520; the next chunk is 0
            // and ends the loop. An empty BLOB ends it at once without touching the sink.
            const int chunk = std::min(blob_chunk_size, size - offset);
            if (chunk < 1)
                break;
            code = sqlite3_blob_read(blob, buffer->bytes, chunk, offset);
            if (code != SQLITE_OK)
                break;
            // A short write counts as failure and is not retried, since the sink could not take
            // the rest.
            if (!sink || sink.write(array_const_ref<unsigned char>(buffer->bytes, chunk)) != chunk) {
                code = SQLITE_IOERR;
                break;
            }
            offset += chunk;
        }
    } catch (...) {
        (void)sqlite3_blob_close(blob);
        // The BLOB handle is a raw pointer with no owner, so it is closed by hand before the
        // exception travels on.
        throw;
    }
    return close_blob(blob, code);
}

int write_blob(sqlite3* connection, const blob_location& where, deserializer2 source) {
    int code = SQLITE_OK;
    sqlite3_blob* blob = open_blob(connection, where, code);
    if (blob == nullptr)
        return code;
    try {
        if (!source) {
            code = SQLITE_IOERR;
        } else {
            auto buffer = std::make_unique<chunk_buffer>();
            // Ends on a failed write through the loop condition, or on the source's end or failure
            // through a break. If the source is shorter than the BLOB, the bytes after its end
            // keep their earlier values.
            for (int offset = 0; code == SQLITE_OK;) {
                const std::int32_t n = source.read(array_ref<unsigned char>(buffer->bytes, blob_chunk_size));
                if (n == 0)
                    break;
                if (n < 0) {
                    // A failed read of the source must not leave a half-filled BLOB reported as written.
                    code = SQLITE_IOERR;
                    break;
                }
                // Writes just the n bytes read, as a source may deliver less than a full buffer
                // before its end. With a BLOB of 15000 bytes and 20000 bytes read in full chunks,
                // the first 10240 go in; the next 9760 would pass the end, so SQLite refuses that
                // whole chunk with code 1.
                code = sqlite3_blob_write(blob, buffer->bytes, n, offset);
                offset += n;
            }
        }
    } catch (...) {
        (void)sqlite3_blob_close(blob);
        throw;
    }
    return close_blob(blob, code);
}

vfs_registration::vfs_registration(sqlite3_vfs* vfs) {
    if (vfs == nullptr)
        return;
    // The 0 keeps SQLite's default file system in place, so this one is used only when named, as
    // through open's `vfs_name`.
    const int code = sqlite3_vfs_register(vfs, 0);
    if (code != SQLITE_OK)
        throw_exception(nullptr, code, KREL_LOCATION);
    // Set only after success, so a holder never has a file system that SQLite refused.
    _vfs = vfs;
}

// Empties the source, so that only one of the two holders unregisters the file system.
vfs_registration::vfs_registration(vfs_registration&& other) noexcept
    : _vfs(std::exchange(other._vfs, nullptr)) {}

vfs_registration& vfs_registration::operator=(vfs_registration&& other) noexcept {
    // Without this test, moving a holder onto itself would unregister its file system and leave it
    // empty.
    if (this != &other) {
        release();
        _vfs = std::exchange(other._vfs, nullptr);
    }
    return *this;
}

vfs_registration::~vfs_registration() {
    release();
}

// Clears the pointer as it unregisters, so a repeated call, or one on an empty or moved-from
// holder, does nothing.
void vfs_registration::release() noexcept {
    // Unregistering a registered file system cannot fail once SQLite is initialised, which the
    // registration itself did.
    if (_vfs != nullptr)
        (void)sqlite3_vfs_unregister(std::exchange(_vfs, nullptr));
}

} // namespace krel::sqlite
