// The event-history database file: choosing its name, opening it (plain, or encrypted through the
// connection's own file system), giving it the full set of tables, indexes and triggers, bringing files
// of older layouts up to date, and repairing a file that SQLite finds damaged.
//
// The file carries no schema version: every opening runs the whole set-up, inside one transaction, so
// that a set-up cut short (a full disk, a lock held by another process, a wrong key) leaves the file
// exactly as it was. Only a plain file that SQLite reports as damaged (SQLITE_CORRUPT, SQLITE_NOTADB)
// is repaired: it is first copied beside itself to a backup of a new name ("eventHistoryBackup.db",
// then "eventHistoryBackup.2.db", ...; earlier backups are never replaced) and deleted only when that
// copy is complete. Every other failure leaves the object without database and the file untouched, to
// be tried again at the next start.
//
// Thread: the thread that created it (the SDK context's).
#pragma once

#include "shared/Storage/BaseSqliteStorage.h"

#include "krel_array.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::EventHistory {

enum class DatabaseOpenOutcome : std::int32_t {
    opened = 0,   // the file opened and its set-up succeeded
    repaired = 1, // the file was damaged: backed up, deleted and created afresh
    failed = 2,   // no database; the file is as it was (or, after a repair, the fresh one is gone)
};

class SqlDatabase : public BaseSqliteStorage {
public:
    // The file names the history uses in the platform data folder.
    static constexpr const char* plainFileName = "eventHistory.db";
    static constexpr const char* confidentialFileName = "eventHistory.sdb";
    static constexpr const char* legacyCallsStreamKey = "legacy:calls";

    // Opens or repairs the file at `path` (UTF-8). With a key the file is read and written through the
    // encrypting file system; such a file is never repaired (a wrong key and a damaged header look the
    // same). `mayRepair` false turns the repair off for plain files too (for a file that is only read
    // to be moved elsewhere). A database that did not open still makes a valid object.
    SqlDatabase(krel::string path, bool useLegacyStream, bool transactional,
                krel::array_const_ref<unsigned char> key,
                krel::weak_ptr<Filesystem::PathService> pathService = {}, bool mayRepair = true);
    ~SqlDatabase() override;

    DatabaseOpenOutcome openOutcome() const noexcept { return _outcome; }
    // The SQLite result code that failed the first opening (SQLITE_OK when it opened).
    int openFailure() const noexcept { return _openFailure; }
    krel::string_ref path() const noexcept { return _path.view(); }
    // The backup a repair made; empty when none.
    krel::string_ref backupPath() const noexcept { return _backupPath.view(); }
    bool useLegacyStream() const noexcept { return _useLegacyStream; }

    // With `useLegacyStream`: inserts the stream "legacy:calls" when it is missing. Answers whether the
    // stream exists afterwards.
    bool ensureLegacyCallsStream();

    // "eventHistoryBackup" with the extension of the file name of `path` (the text after its last "."),
    // in the same folder, numbered from 2 on when `attempt` is above 1.
    static krel::string backupPathFor(krel::string_ref path, std::int32_t attempt);
    // The file and the journals SQLite may keep beside it (-journal, -wal, -shm); true when none of
    // them is left.
    static bool deleteDatabaseFiles(krel::string_ref path);

private:
    // Opens the connection, switches foreign keys on and runs the set-up; false with the connection
    // closed on failure.
    bool openAndSetUp();
    // The whole set-up in one transaction; rolled back on any failure of a required statement.
    bool createSchema();
    bool runSchemaSteps();
    // A file set up by this set-up (its mark in user_version) runs only these: the legacy stream
    // where one is kept, and the rewrites every start makes.
    bool runStartSteps();
    bool runStartRewrites();
    bool hasSetUpMark();
    bool writeSetUpMark();
    // Copies the damaged file (and a journal beside it) to a fresh backup name; false, with nothing
    // left of a partial copy, when that is impossible.
    bool backUp();
    bool columnMissing(const char* table, const char* column);
    // A statement whose failure is ignored, except when it ended the set-up's transaction.
    bool optional(const char* sql);

    krel::string _path;
    krel::string _backupPath;
    bool _useLegacyStream;
    DatabaseOpenOutcome _outcome = DatabaseOpenOutcome::failed;
    int _openFailure = 0;
    // The code that failed the last openAndSetUp.
    int _failure = 0;
};

} // namespace Rurezizer::EventHistory
