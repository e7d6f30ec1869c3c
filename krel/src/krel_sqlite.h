#pragma once

// A thin layer over the SQLite 3 engine: owning handles for connections and prepared statements,
// failures turned into krel::sqlite::exception with readable code names, parameter binding, BLOB
// columns streamed in chunks between SQLite and the library's byte streams, and registration of
// virtual file systems (see krel_sqlite_confidential_vfs.h for the encrypting one).
//
// Results are read and parameterless statements run with SQLite's own functions; the layer adds nothing
// for them and installs no busy handler or busy timeout.
//
// SQL built from outside text must carry that text only through bound parameters (bind below);
// identifiers (table and column names) come from the caller's own fixed tables.
//
// Threads: the layer holds no locks and no global state. A connection is as thread-safe as its open
// flags ask SQLite for; a handle, a BLOB transfer and a registration holder belong to one thread at a
// time.

#include "krel_array.h"
#include "krel_auto_generic_handle.h"
#include "krel_exception.h"
#include "krel_serializer.h"
#include "krel_string.h"

#include <cstddef>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_vfs;

namespace krel::sqlite {

// A failed SQLite call. Its message reads "Sqlite error: 19 (CONSTRAINT) extended: 2067
// (CONSTRAINT_UNIQUE)"; the extended part is left out when the extended code is 0 or equals the result
// code.
class exception : public krel::exception {
public:
    exception(std::int32_t result_code, std::int32_t extended_result_code) noexcept
        : _result_code(result_code), _extended_result_code(extended_result_code) {}

    void message(string& out) const override;

    std::int32_t result_code() const noexcept { return _result_code; }
    // sqlite3_extended_errcode of the connection at the failure, 0 when no connection was known.
    std::int32_t extended_result_code() const noexcept { return _extended_result_code; }

private:
    std::int32_t _result_code;
    std::int32_t _extended_result_code;
};

// The primary code's name without the library prefix ("OK", "ERROR", ... "ROW", "DONE"); "???" for any
// other value, extended codes included.
array_const_ref<char> result_code_name(std::int32_t code) noexcept;
// The name of one of SQLite's extended result codes without the library prefix ("IOERR_SHORT_READ" for
// 522); "???" for any other value, primary codes and SQLite's internal OK_SYMLINK (512) included.
array_const_ref<char> extended_result_code_name(std::int32_t code) noexcept;

// Builds and throws the exception with the extended code of `connection` (null: 0) at `where`.
[[noreturn]] void throw_exception(sqlite3* connection, std::int32_t result_code, const location& where);

namespace connection::hidden {
// A connection handle's traits: closing runs sqlite3_close, which refuses (SQLITE_BUSY, the connection
// left open) while prepared statements or BLOB handles of the connection are alive; finalize them first.
struct wrapper {
    using handle_type = sqlite3*;
    static constexpr sqlite3* invalid() noexcept { return nullptr; }
    // True when SQLite closed the connection.
    static bool close(sqlite3* connection) noexcept;
};
} // namespace connection::hidden

// The owner of one connection. Destruction closes it and cannot report a refusal; call close() to learn
// whether the connection really closed.
using connection_handle = auto_generic_handle<connection::hidden::wrapper>;

namespace hidden {
struct statement_wrapper {
    using handle_type = sqlite3_stmt*;
    static constexpr sqlite3_stmt* invalid() noexcept { return nullptr; }
    // sqlite3_finalize; its answer only repeats the last step's failure, which step already threw, so
    // the release always counts as done.
    static bool close(sqlite3_stmt* statement) noexcept;
};
} // namespace hidden

// The owner of one prepared statement; releasing it finalizes the statement.
using statement = auto_generic_handle<hidden::statement_wrapper>;

// Where a BLOB lives: database ("main"), table, column and row. The texts reach SQLite as they stand;
// take table and column names from the caller's own tables, never from outside input.
struct blob_location {
    string database;
    string table;
    string column;
    std::int64_t row_id = 0;
};

// Opens a connection: sqlite3_open_v2 with the file name (UTF-8, as the system takes it), the flags
// unchanged and the file system named `vfs_name` (SQLite's default when empty). Never throws.
// With `result_code`: the code goes there and the handle is returned as SQLite left it (SQLite may hand
// back a connection in an error state, which still needs closing). Without it, a failure returns an
// empty handle (the connection closed), so that a failure never looks like an open connection.
[[nodiscard]] connection_handle open(array_const_ref<char> file_name, int flags,
                                     array_const_ref<char> vfs_name, int* result_code = nullptr);

// Compiles the first statement of `sql` (need not be zero-terminated) into `out`, releasing what `out`
// held. With `rest`, receives the text after that statement when SQLite reported one. Throws
// krel::sqlite::exception on failure, `out` released. SQL without a statement (blank, a comment) gives
// an empty `out`.
void prepare(sqlite3* connection, array_const_ref<char> sql, statement& out,
             array_const_ref<char>* rest = nullptr);

// Runs the statement one step: false when a row is ready, true when the statement has finished. Any
// other outcome throws krel::sqlite::exception with the statement's connection.
[[nodiscard]] bool step(statement& s);

// A zero-filled BLOB of `size` bytes, bound to give a column its size before write_blob fills it.
struct zero_blob {
    int size = 0;
};

// One-based parameter binding. Every failure (index out of range, too big, misuse) throws
// krel::sqlite::exception with the statement's connection. Texts and bytes are not copied: they must
// stay untouched until the statement is stepped to its end, reset or finalized. An empty text binds ''
// and an empty byte range a zero-length BLOB, never NULL.
void bind(statement& s, int index, double value);
void bind(statement& s, int index, int value);
void bind(statement& s, int index, std::int64_t value);
void bind(statement& s, int index, array_const_ref<char> text);
void bind(statement& s, int index, array_const_ref<unsigned char> bytes);
void bind(statement& s, int index, zero_blob blob);
void bind(statement& s, int index, std::nullptr_t);

// Streams a BLOB into `sink` in chunks of at most 10240 bytes and returns SQLite's result code: 0 when
// every byte reached the sink, the failing call's code otherwise (10, SQLITE_IOERR, when the sink is
// absent or takes fewer bytes than offered). The sink is destroyed before returning, whatever the outcome,
// and keeps what it received. Never throws for SQLite failures.
[[nodiscard]] int read_blob(sqlite3* connection, const blob_location& where, serializer2 sink);

// Streams `source` into an existing BLOB (sized beforehand, see zero_blob) in chunks of at most 10240
// bytes and returns SQLite's result code: 0 when the source ended and every byte was written; the failing
// write's code (1, SQLITE_ERROR, for a source longer than the BLOB); 10 (SQLITE_IOERR) when the source is
// absent or reports a failed read; the close's code when SQLite could not commit the write. The source is
// destroyed before returning. Never throws for SQLite failures.
[[nodiscard]] int write_blob(sqlite3* connection, const blob_location& where, deserializer2 source);

// Keeps one file system registered with SQLite (not as the default) for the holder's life. Moves, never
// copies. The file system object must outlive the holder.
class vfs_registration {
public:
    vfs_registration() noexcept = default;
    // Registers a non-null file system; throws krel::sqlite::exception (extended code 0) when SQLite
    // refuses. A null pointer registers nothing.
    explicit vfs_registration(sqlite3_vfs* vfs);
    vfs_registration(vfs_registration&& other) noexcept;
    vfs_registration& operator=(vfs_registration&& other) noexcept;
    vfs_registration(const vfs_registration&) = delete;
    vfs_registration& operator=(const vfs_registration&) = delete;
    // Unregisters the file system it holds. Connections opened on it must be closed before.
    ~vfs_registration();

    sqlite3_vfs* get() const noexcept { return _vfs; }

private:
    void release() noexcept;
    sqlite3_vfs* _vfs = nullptr;
};

} // namespace krel::sqlite
