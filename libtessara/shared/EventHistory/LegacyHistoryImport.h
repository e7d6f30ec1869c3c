// The import of the history files of earlier versions: the call log callhistory.db and the text
// messages smshistory.db, both in the data folder, become call and message events of the event
// store, once.
//
// Each file is drained in batches of at most 100 rows, newest first, each batch in one transaction
// of the old file and one of the store, the store's committed first. A row leaves the old file only
// after its event was written to the store, and a
// file is removed only when nothing that could still be imported is left in it: a failed write, a
// failed statement, a failed delete or commit, a file that cannot be read (locked, unreadable, not a
// database) and a store without the shared call stream all keep the rows and the file, and the next
// start tries again. Rows that can never become events (messages without recipients) do not hold
// the file back.
//
// The old files are only read and have rows deleted; nothing else writes them. Statements take
// their values as bound parameters.
//
// Thread: the thread that starts the SDK context; the importers are confined to it.
#pragma once

#include <cstdint>
#include <vector>

#include "krel_filesystem_path.h"
#include "krel_string.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Storage/BaseSqliteStorage.h"

struct sqlite3_stmt;

namespace Rurezizer::EventHistory {

// What both importers share: the connection, the target store and the bookkeeping of rows kept.
class LegacyImporter : public BaseSqliteStorage {
public:
    LegacyImporter(const LegacyImporter&) = delete;
    LegacyImporter& operator=(const LegacyImporter&) = delete;
    ~LegacyImporter() override;

    // Opens an existing file read-write (a missing one is not created); false without a connection.
    [[nodiscard]] bool open(krel::string_ref path);
    // The rows of the file's main table; 0 when the statement fails (see countFailedHard).
    std::int32_t count();
    // Imports at most `limit` rows, newest first. The number of rows the batch took out of the
    // way (imported, or skipped as impossible to import); 0 ends the import, also after a failure.
    virtual std::int32_t importBatch(std::int32_t limit) = 0;

    // A row stayed behind for a reason that may pass: the file must stay.
    bool keptRows() const noexcept { return _keptRows; }
    // The count failed for another reason than a missing table (busy, unreadable, not a database).
    bool countFailedHard() const noexcept { return _countFailedHard; }

protected:
    LegacyImporter(Storage& storage, const char* mainTable);

    // One column of the current row of a statement, as text (NULL reads as empty).
    static krel::string column(sqlite3_stmt* statement, int index);
    // Prepares `sql`; null on failure.
    sqlite3_stmt* prepare(const char* sql);
    // Deletes the main table's rows of those rowids; false when a delete fails or finds no row.
    bool deleteRows(const std::vector<std::int64_t>& rowIds);
    // Begins the batch's transaction holding the file's lock, so that a file the batch could not
    // delete rows from (read-only, in use) fails here, before any event is written; otherwise every
    // start would write the same rows again.
    bool beginWriting();
    // Commits, or rolls back when the commit fails; the rows then count as kept.
    bool finish();
    // Rolls the batch back; its rows count as kept.
    void abandon();
    // The batch's writes to the store go in one store transaction, committed before the old file's
    // deletions: a start killed half-way through a batch then leaves neither its events in the store
    // nor its rows gone, so the next start imports each row once.
    void beginStoreBatch();
    // Commits the store's part, then the old file's (finish); a store that fails its commit keeps
    // the rows. False when either failed.
    bool finishBoth();
    // Rolls both back; the rows count as kept.
    void abandonBoth();

    Storage& _storage;
    const char* const _mainTable;
    bool _keptRows = false;
    bool _countFailedHard = false;
    // The store's transaction of the current batch is open.
    bool _storeBatch = false;
};

class LegacyCallImporter final : public LegacyImporter {
public:
    // Recorded calls are moved from the legacy recordings folder into the recordings folder; two
    // empty paths (this platform) leave the files where they are.
    LegacyCallImporter(Storage& storage, krel::filesystem2::path recordingsDirectory = {},
                       krel::filesystem2::path legacyRecordingsDirectory = {});

    std::int32_t importBatch(std::int32_t limit) override;

private:
    // Whether the recording named by the legacy value is where the event can reach it.
    bool bringRecording(krel::string_ref value);

    krel::filesystem2::path _recordingsDirectory;
    krel::filesystem2::path _legacyRecordingsDirectory;
    // The shared call stream was marked seen by this importer (once, after the first batch).
    bool _streamSeen = false;
};

class LegacyMessageImporter final : public LegacyImporter {
public:
    explicit LegacyMessageImporter(Storage& storage);

    std::int32_t importBatch(std::int32_t limit) override;

private:
    // Rows left in the table because they can never be imported; later batches read past them.
    std::int32_t _skipped = 0;
};

// The context's step: imports callhistory.db and smshistory.db of the data folder into the store
// and removes each file that has nothing importable left. Only a store that keeps history on disk
// ("sql", "confidentialsql") receives them: imported into memory, the rows would be gone at exit.
void importLegacyHistory(Storage& storage, const krel::filesystem2::path& dataDirectory,
                         krel::string_ref historyStorageType, krel::filesystem2::path recordingsDirectory = {},
                         krel::filesystem2::path legacyRecordingsDirectory = {});

} // namespace Rurezizer::EventHistory
