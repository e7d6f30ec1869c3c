#include "shared/Storage/BaseSqliteStorage.h"

#include <cstdio>
#include <cstring>

#include "shared/Filesystem/PathService.h"
#include "shared/Storage/SqliteProcessSettings.h"

#include "krel_file.h"
#include "krel_incident.h"
#include "krel_filesystem_path.h"
#include "krel_random_string.h"
#include "krel_sqlite_confidential_vfs.h"
#include "krel_sqlite_journal_buffer_vfs.h"

#include <sqlite3.h>

#include <mutex>

namespace Rurezizer {

namespace {

// This layer's own count of live storages; the temporary folder and the file-system names are shared
// with the object mapping's driver (SqliteProcessSettings.h).
struct ProcessState {
    std::mutex mutex;
    std::int32_t live = 0;
};

ProcessState& processState() {
    static ProcessState state;
    return state;
}

void acquire(const krel::weak_ptr<Filesystem::PathService>& pathService) {
    try {
        SqliteProcess::holdTempDirectory(pathService);
    } catch (...) {
        // Without the setting SQLite falls back to its own choice of folder; that is no reason to fail,
        // but the storage still counts as one holding the folder.
        SqliteProcess::holdTempDirectory({});
    }
    std::lock_guard<std::mutex> lock(processState().mutex);
    ++processState().live;
}

void release() noexcept {
    {
        std::lock_guard<std::mutex> lock(processState().mutex);
        --processState().live;
    }
    SqliteProcess::releaseTempDirectory();
}

} // namespace

BaseSqliteStorage::BaseSqliteStorage(bool transactional, krel::weak_ptr<Filesystem::PathService> pathService)
    : _transactional(transactional ? 1 : 0), _creatingThread(std::this_thread::get_id()) {
    acquire(pathService);
    _counted = true;
}

BaseSqliteStorage::~BaseSqliteStorage() {
    close();
    if (_counted)
        release();
}

std::int32_t BaseSqliteStorage::live_count() {
    ProcessState& s = processState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.live;
}

bool BaseSqliteStorage::use_encryption_key(krel::array_const_ref<unsigned char> key) {
    if (key.empty())
        return false;
    close();
    const krel::array_const_ref<char> password(reinterpret_cast<const char*>(key.data()), key.size());
    return SqliteProcess::registerConfidentialVfs(password, _vfs, _vfsRegistration);
}

krel::string_ref BaseSqliteStorage::vfs_name() const noexcept {
    return _vfs ? krel::string_ref(_vfs->vfs()->zName) : krel::string_ref();
}

bool BaseSqliteStorage::open_connection(krel::string_ref path) {
    close_connection();
    // SQLite would make a missing file readable by everyone; made here first it is the user's alone,
    // and SQLite gives its journals the database file's permissions.
    if (krel::filesystem2::get_kind(path) == krel::filesystem2::kind::not_found) {
        krel::filesystem2::file::file_handle created = krel::filesystem2::file::open(
            path, krel::filesystem2::file::create_new | krel::filesystem2::file::access_write);
        (void)krel::filesystem2::file::close(created);
    }
    krel::string_ref through = vfs_name();
    if (_bufferJournal && prepareJournalBuffer())
        through = krel::string_ref(_journalBuffer->vfs()->zName);
    int code = SQLITE_OK;
    krel::sqlite::connection_handle opened =
        krel::sqlite::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, through, &code);
    _lastResult = code & 0xff;
    if (code != SQLITE_OK)
        return false;
    _connection = std::move(opened);
    return true;
}

bool BaseSqliteStorage::prepareJournalBuffer() noexcept {
    sqlite3_vfs* below = _vfs ? _vfs->vfs() : sqlite3_vfs_find(nullptr);
    if (_journalBuffer && _journalBuffer->base() == below)
        return true;
    releaseJournalBuffer();
    try {
        // Named after this storage: each storage's file system lives and goes with it.
        char name[48];
        std::snprintf(name, sizeof name, "journal-buffer:%p", static_cast<void*>(this));
        _journalBuffer = krel::sqlite::journal_buffer_vfs::create(
            krel::array_const_ref<char>(name, static_cast<std::int32_t>(std::strlen(name))), vfs_name());
        if (_journalBuffer)
            _journalBufferRegistration = krel::sqlite::vfs_registration(_journalBuffer->vfs());
    } catch (...) {
        // Without it the file is written through its own file system, as before.
        releaseJournalBuffer();
    }
    return _journalBuffer != nullptr && _journalBufferRegistration.get() != nullptr;
}

void BaseSqliteStorage::releaseJournalBuffer() noexcept {
    _journalBufferRegistration = krel::sqlite::vfs_registration();
    _journalBuffer.reset();
}

bool BaseSqliteStorage::open_existing(krel::string_ref path) {
    close_connection();
    int code = SQLITE_OK;
    krel::sqlite::connection_handle opened = krel::sqlite::open(path, SQLITE_OPEN_READWRITE, {}, &code);
    _lastResult = code & 0xff;
    if (code != SQLITE_OK)
        return false;
    _connection = std::move(opened);
    return true;
}

void BaseSqliteStorage::close_connection() noexcept {
    // SQLite refuses to close a connection with statements left.
    finalizeControls();
    if (_journalKept && _connection.get())
        (void)sqlite3_exec(_connection.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    _journalKept = false;
    _connection.reset();
    _inTransaction = false;
    _inSavepoint = false;
}

void BaseSqliteStorage::close() noexcept {
    close_connection();
    releaseJournalBuffer();
    _vfsRegistration = krel::sqlite::vfs_registration();
    _vfs.reset();
}

bool BaseSqliteStorage::keep_journal_between_commits() {
    bool truncating = false;
    const bool ran = exec("PRAGMA journal_mode=TRUNCATE", [&](const SqlRow& row) {
        truncating = row.columns() == 1 && row[0] && std::strcmp(row[0], "truncate") == 0;
    });
    _journalKept = ran && truncating;
    return _journalKept;
}

bool BaseSqliteStorage::execRows(krel::string_ref sql, RowReader<const SqlRow&>* reader) {
    if (!_connection.get()) {
        _lastResult = SQLITE_MISUSE;
        return false;
    }
    const krel::string text(sql);
    char* error = nullptr;
    // SQLite's C callback carries the reader through its context pointer.
    const auto callback = [](void* context, int columns, char** values, char**) {
        (*static_cast<RowReader<const SqlRow&>*>(context))(SqlRow(columns, values));
        return 0;
    };
    const int code = sqlite3_exec(_connection.get(), text.c_str(), reader ? +callback : nullptr, reader, &error);
    sqlite3_free(error);
    _lastResult = code & 0xff;
    return code == SQLITE_OK;
}

void BaseSqliteStorage::finalizeControls() noexcept {
    for (sqlite3_stmt*& statement : _controls) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

bool BaseSqliteStorage::run(Control which) {
    static constexpr const char* texts[controlCount] = {"BEGIN TRANSACTION", "COMMIT",  "ROLLBACK",
                                                        "SAVEPOINT sp",      "RELEASE sp", "ROLLBACK TO sp"};
    if (!_connection.get()) {
        _lastResult = SQLITE_MISUSE;
        return false;
    }
    sqlite3_stmt*& statement = _controls[which];
    if (statement == nullptr) {
        const int prepared =
            sqlite3_prepare_v3(_connection.get(), texts[which], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (prepared != SQLITE_OK) {
            sqlite3_finalize(statement);
            statement = nullptr;
            _lastResult = prepared & 0xff;
            return false;
        }
    }
    const int stepped = sqlite3_step(statement);
    // The reset repeats a failed step's code; after SQLITE_DONE it answers SQLITE_OK.
    const int reset = sqlite3_reset(statement);
    const int code = stepped == SQLITE_DONE || stepped == SQLITE_ROW ? SQLITE_OK : (reset != SQLITE_OK ? reset : stepped);
    _lastResult = code & 0xff;
    if (code != SQLITE_OK && (which == controlCommit || which == controlRelease)) {
        // Where a full disk or a failing device stops a transaction's writes; the caller sees only false.
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            const char* file = sqlite3_db_filename(_connection.get(), "main");
            s.message("Rurezizer::Storage::BaseSqliteStorage::run\nA database's changes could not be written");
            s.add_field("Path", krel::string_ref(file != nullptr ? file : ""));
            s.add_field("Statement", krel::string_ref(texts[which]));
            s.add_field("Code", static_cast<std::int64_t>(code));
            s.add_field("Reason", krel::string_ref(sqlite3_errstr(code)));
            s.add_field("Errno", static_cast<std::int64_t>(sqlite3_system_errno(_connection.get())));
        }
    }
    return code == SQLITE_OK;
}

bool BaseSqliteStorage::begin() {
    if (!_transactional)
        return true;
    const bool ok = run(controlBegin);
    if (ok)
        _inTransaction = true;
    return ok;
}

bool BaseSqliteStorage::commit() {
    if (!_transactional)
        return true;
    const bool ok = run(controlCommit);
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY) or rolled back (an I/O error):
    // the connection says which.
    _inTransaction = _connection.get() && sqlite3_get_autocommit(_connection.get()) == 0;
    if (!_inTransaction)
        _inSavepoint = false;
    return ok;
}

bool BaseSqliteStorage::rollback() {
    if (!_transactional)
        return true;
    const bool ok = run(controlRollback);
    _inTransaction = _connection.get() && sqlite3_get_autocommit(_connection.get()) == 0;
    if (!_inTransaction)
        _inSavepoint = false;
    return ok;
}

bool BaseSqliteStorage::begin_nested() {
    if (!_inTransaction)
        return begin();
    const bool ok = run(controlSavepoint);
    if (ok)
        _inSavepoint = true;
    return ok;
}

bool BaseSqliteStorage::commit_nested() {
    if (!_inSavepoint)
        return commit();
    _inSavepoint = false;
    return run(controlRelease);
}

bool BaseSqliteStorage::commit_nested_or_roll_back() {
    const bool savepoint = _inSavepoint;
    if (commit_nested())
        return true;
    if (savepoint) {
        _inSavepoint = true;
        (void)rollback_nested();
    } else if (_inTransaction) {
        (void)rollback();
    }
    return false;
}

bool BaseSqliteStorage::rollback_nested() {
    if (!_inSavepoint)
        return rollback();
    _inSavepoint = false;
    // ROLLBACK TO keeps the savepoint on SQLite's stack; RELEASE ends it so that the next
    // begin_nested starts a fresh one instead of nesting deeper.
    const bool ok = run(controlRollbackTo);
    return run(controlRelease) && ok;
}

} // namespace Rurezizer
