// Rurezizer::BaseSqliteStorage: one SQLite connection for the stores that speak SQL themselves (the
// event history and the importers of older history files): opening a file plainly or through an
// encrypting file system of its own, running statements, and transactions with one level of nesting.
//
// Every failure is an answer (false, or an empty connection), never an exception; the SQLite result
// code of the last statement run through exec, begin, commit or rollback is kept so that the owner can
// tell a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) from one that is only busy, full or unreadable
// under the given key.
//
// Process-wide: the first connection object sets SQLite's temporary-file folder from the path service
// (when one is given and SQLite has none yet) and the last one to go clears the setting again, unless
// someone else had set it.
//
// Thread: the thread that created it; not copyable.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_sqlite.h"
#include "krel_string.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>

namespace krel::sqlite {
class confidential_vfs;
class journal_buffer_vfs;
}

namespace Rurezizer::Filesystem {
class PathService;
}

namespace Rurezizer {

// One result row as the SQL stores read it: the column texts, null for NULL. It lives only while the
// reader it is handed to runs.
class SqlRow {
public:
    SqlRow(std::int32_t columns, const char* const* texts) noexcept : _columns(columns), _texts(texts) {}
    std::int32_t columns() const noexcept { return _columns; }
    // The text of a column below columns(); null for NULL.
    const char* operator[](std::int32_t column) const noexcept { return _texts[column]; }

private:
    std::int32_t _columns;
    const char* const* _texts;
};

// What the statement runners of the SQL stores hand each row to, so that they can stay out of line
// while every reader is a function or lambda of its own types. Row is what one row is to its reader
// (an SqlRow, or the statement itself where the reader wants the stored types). Made from a
// callable by RowReaderOf, on the stack of the run it serves.
template <class Row>
class RowReader {
public:
    virtual void operator()(Row row) = 0;

protected:
    ~RowReader() = default;
};

template <class Row, class Read>
class RowReaderOf final : public RowReader<Row> {
public:
    explicit RowReaderOf(Read& read) noexcept : _read(read) {}
    void operator()(Row row) override { _read(row); }

private:
    Read& _read;
};

class BaseSqliteStorage {
public:

    explicit BaseSqliteStorage(bool transactional,
                               krel::weak_ptr<Filesystem::PathService> pathService = {});
    BaseSqliteStorage(const BaseSqliteStorage&) = delete;
    BaseSqliteStorage& operator=(const BaseSqliteStorage&) = delete;
    virtual ~BaseSqliteStorage();

    // Creates the encrypting file system "confidential:XXXX" (four random letters or digits) over the
    // key and registers it with SQLite, not as the default; it replaces the one held before. False when
    // SQLite refuses it or the key is empty.
    [[nodiscard]] bool use_encryption_key(krel::array_const_ref<unsigned char> key);
    // The name of the registered file system; empty without key.
    krel::string_ref vfs_name() const noexcept;

    // Opens the UTF-8 path read-write, creating it (a new file is the user's alone, 0600), through the
    // registered file system when there is one. Closes a connection held before. False on failure, with
    // no connection held.
    [[nodiscard]] bool open_connection(krel::string_ref path);
    // As open_connection, but only an existing file is opened (never created, not through the
    // registered file system): for files of earlier versions that are read and then removed.
    [[nodiscard]] bool open_existing(krel::string_ref path);
    // Closes the connection (prepared statements of the owner must be finalized before); the
    // registered file system stays.
    void close_connection() noexcept;
    // Closes the connection and unregisters the file system.
    void close() noexcept;

    sqlite3* handle() const noexcept { return _connection.get(); }
    bool is_open() const noexcept { return _connection.get() != nullptr; }

    // From the next open on, the rollback journal's writes stay in memory until the database itself is
    // about to change or the journal is synced (krel::sqlite::journal_buffer_vfs), over the encrypting
    // file system when there is one: for files that a step writes before its reply and commits after
    // it. Durability is unchanged.
    void buffer_journal_writes() noexcept { _bufferJournal = true; }

    // Empties the rollback journal at each commit instead of deleting it, for files written often: no
    // inode is made and removed for every transaction. The close deletes the journal again, so a closed
    // file has no side file left. False when SQLite refuses the mode (the connection keeps its own).
    [[nodiscard]] bool keep_journal_between_commits();

    // Runs the statements of `sql`; true on SQLITE_OK. Without a connection: false (SQLITE_MISUSE kept).
    [[nodiscard]] bool exec(krel::string_ref sql) { return execRows(sql, nullptr); }
    // As exec, handing every result row to `read`, a callable taking a const SqlRow&.
    template <class Read>
    [[nodiscard]] bool exec(krel::string_ref sql, Read&& read) {
        RowReaderOf<const SqlRow&, std::remove_reference_t<Read>> reader(read);
        return execRows(sql, &reader);
    }

    // Transactions; without the transactional flag they do nothing and answer true.
    [[nodiscard]] bool begin();
    [[nodiscard]] bool commit();
    [[nodiscard]] bool rollback();
    // Inside a transaction a savepoint "sp"; otherwise as begin / commit / rollback.
    [[nodiscard]] bool begin_nested();
    [[nodiscard]] bool commit_nested();
    [[nodiscard]] bool rollback_nested();
    // commit_nested; when that fails, undoes what is left of this level (only the savepoint inside a
    // caller's transaction, else the whole transaction unless SQLite already rolled it back) and
    // answers false, so that a refused COMMIT never leaves half a change behind.
    [[nodiscard]] bool commit_nested_or_roll_back();

    bool transactional() const noexcept { return _transactional != 0; }
    bool in_transaction() const noexcept { return _inTransaction; }
    // Inside begin_nested's savepoint of a transaction.
    bool in_savepoint() const noexcept { return _inSavepoint; }
    // The primary result code of the last statement run here (SQLITE_OK after a success).
    int last_result() const noexcept { return _lastResult; }

    // For tests: connection objects alive in the process.
    static std::int32_t live_count();
    std::thread::id creating_thread() const noexcept { return _creatingThread; }

private:
    bool execRows(krel::string_ref sql, RowReader<const SqlRow&>* reader);
    // The journal-buffering file system over the current one, made or remade for it; false when it
    // cannot be had (the file is then opened as before).
    bool prepareJournalBuffer() noexcept;
    void releaseJournalBuffer() noexcept;
    // The transaction statements, kept prepared for the connection: they run a few times for every
    // call step, and sqlite3_exec would parse each anew (with the parser's large allocation).
    enum Control : int { controlBegin, controlCommit, controlRollback, controlSavepoint, controlRelease,
                         controlRollbackTo, controlCount };
    bool run(Control which);
    void finalizeControls() noexcept;
    sqlite3_stmt* _controls[controlCount] = {};

    std::int32_t _transactional;
    bool _journalKept = false;
    bool _inTransaction = false;
    bool _inSavepoint = false;
    // Destroyed after the connection (members go in reverse order): the file system must outlive every
    // connection opened on it.
    std::unique_ptr<krel::sqlite::confidential_vfs> _vfs;
    krel::sqlite::vfs_registration _vfsRegistration;
    // Over _vfs (or SQLite's default), so destroyed before it and after the connection.
    bool _bufferJournal = false;
    std::unique_ptr<krel::sqlite::journal_buffer_vfs> _journalBuffer;
    krel::sqlite::vfs_registration _journalBufferRegistration;
    krel::sqlite::connection_handle _connection;
    std::thread::id _creatingThread;
    int _lastResult = 0;
    bool _counted = false;
};

} // namespace Rurezizer
