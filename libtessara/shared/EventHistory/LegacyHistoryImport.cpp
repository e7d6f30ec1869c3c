/*
 * Drains two SQLite history files into the event store and deletes each file once no row in it is
 * waiting for a retry. importLegacyHistory runs importFile once per file, which opens it, counts
 * the rows and calls importBatch until that returns 0. A batch locks the old file, turns rows into
 * events in memory, then opens the store's transaction, saves the events, deletes the rows that
 * were saved and commits the store before the old file. The steps share _keptRows: once set it
 * stays set, which ends the loop and keeps the file.
 */
#include "shared/EventHistory/LegacyHistoryImport.h"

#include <sqlite3.h>

#include <utility>

#include "krel_file.h"
#include "krel_folder.h"
#include "krel_formatter.h"
#include "krel_time.h"
#include "shared/EventHistory/StorageRepair.h"
#include "shared/Logs/SdkLogScope.h"

namespace Rurezizer::EventHistory {

namespace {

// Bounds both the events held in memory at a time and the work undone when a batch is rolled back.
constexpr std::int32_t batchSize = 100;

// Finalizes on every path out of a batch.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    explicit Statement(sqlite3_stmt* s) noexcept : handle(s) {}
    // Two copies would finalize the same handle twice, so a statement has exactly one owner.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // sqlite3_finalize does nothing for null, so a failed prepare needs no case of its own.
    ~Statement() { sqlite3_finalize(handle); }
    explicit operator bool() const noexcept { return handle != nullptr; }
};

// The lowest of the twelve call-result bits that is set, or 0.
std::int32_t lowestResultBit(std::int32_t result) noexcept {
    // Testing from bit 0 upwards collapses a combined value to its lowest flag: 12 (binary 1100)
    // gives 4. Bits above the twelfth are not looked at, so 4096 gives 0.
    for (std::int32_t bit = 0; bit < 12; ++bit)
        if ((result & (1 << bit)) != 0)
            return 1 << bit;
    return 0;
}

std::uint32_t deliveryStatus(std::int32_t legacy) noexcept {
    // Numbers outside 1 to 5 are not an error; they become DeliveryNone and the recipient is still
    // imported.
    switch (legacy) {
    case 1: return DeliverySending;
    case 2: return DeliveryFailed;
    case 3: return DeliverySent;
    case 4: return DeliveryDelivered;
    case 5: return DeliveryDisplayed;
    default: return DeliveryNone;
    }
}

std::uint32_t directionOf(krel::string_ref text) noexcept {
    // There is no third outcome: whatever does not parse to 1 counts as outgoing.
    return strictInt32(text) == 1 ? DirectionIncoming : DirectionOutgoing;
}

// A plain file name: the legacy value must not lead the move anywhere but into the two folders.
bool isPlainFileName(krel::string_ref value) noexcept {
    if (value.empty() || value == krel::string_ref(".") || value == krel::string_ref(".."))
        return false;
    // A slash would add folders to the path, and a zero byte could cut the name short where it is
    // handed on as a C string. So "rec7" passes, while "../rec7" fails at its slash.
    for (const char c : value)
        if (c == '/' || c == '\0')
            return false;
    return true;
}

} // namespace

// --- the shared part ---

LegacyImporter::LegacyImporter(Storage& storage, const char* mainTable)
    : BaseSqliteStorage(true), _storage(storage), _mainTable(mainTable) {}

LegacyImporter::~LegacyImporter() = default;

bool LegacyImporter::open(krel::string_ref path) {
    return open_existing(path);
}

std::int32_t LegacyImporter::count() {
    std::int32_t rows = 0;
    // SQL cannot bind a table name as a parameter, so it is formatted into the text; the two
    // importers pass fixed literals for it.
    const krel::string sql = krel::string::format("SELECT COUNT(*) FROM %{}", krel::string_ref(_mainTable));
    Statement statement(prepare(sql.c_str()));
    // This value survives only when there is no connection to ask for an error code, and it makes
    // that case count as a hard failure.
    int code = SQLITE_MISUSE;
    // A failed prepare leaves its error on the connection. Masking to the low eight bits turns an
    // extended code into its primary one, for example 261 into 5 (SQLITE_BUSY), so that the
    // comparison below sees primary codes.
    if (statement)
        code = sqlite3_step(statement.handle);
    else if (handle() != nullptr)
        code = sqlite3_errcode(handle()) & 0xff;
    // A COUNT query answers with one row, so SQLITE_ROW is the success case here and is mapped to
    // SQLITE_OK for the test below.
    if (code == SQLITE_ROW) {
        rows = strictInt32(column(statement.handle, 0).view());
        code = SQLITE_OK;
    }
    // A file without the table has nothing to import; any other failure leaves its rows unread.
    _countFailedHard = code != SQLITE_OK && code != SQLITE_ERROR;
    return rows;
}

krel::string LegacyImporter::column(sqlite3_stmt* statement, int index) {
    // The text is fetched before its length because fetching may convert the value to UTF-8, and
    // sqlite3_column_bytes then reports the size of the converted text.
    const unsigned char* text = sqlite3_column_text(statement, index);
    const int bytes = sqlite3_column_bytes(statement, index);
    if (text == nullptr)
        return krel::string();
    // The explicit length keeps text that contains zero bytes whole.
    return krel::string(krel::string_ref(reinterpret_cast<const char*>(text), bytes));
}

// The caller owns the returned statement and must finalize it; the callers here hand it straight
// to a Statement.
sqlite3_stmt* LegacyImporter::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (handle() == nullptr)
        return nullptr;
    if (sqlite3_prepare_v2(handle(), sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

bool LegacyImporter::deleteRows(const std::vector<std::int64_t>& rowIds) {
    // An empty list is a success, as in a batch where every message was skipped or no row was
    // read.
    if (rowIds.empty())
        return true;
    const krel::string sql = krel::string::format("DELETE FROM %{} WHERE rowid=?", krel::string_ref(_mainTable));
    Statement statement(prepare(sql.c_str()));
    if (!statement)
        return false;
    for (const std::int64_t rowId : rowIds) {
        // A statement that has been stepped must be reset before SQLite accepts new bindings for
        // it.
        sqlite3_reset(statement.handle);
        sqlite3_bind_int64(statement.handle, 1, rowId);
        // A DELETE that matches nothing also ends with SQLITE_DONE, so the change count is what
        // proves that the row was there and is gone.
        if (sqlite3_step(statement.handle) != SQLITE_DONE || sqlite3_changes(handle()) != 1)
            return false;
    }
    return true;
}

bool LegacyImporter::beginWriting() {
    // sqlite3_db_readonly gives 1 for a read-only database and -1 for an unknown name; only 0
    // means that rows can be deleted.
    if (handle() == nullptr || sqlite3_db_readonly(handle(), "main") != 0)
        return false;
    // Exclusive from the start: no other reader can then make the COMMIT wait for it.
    return exec(krel::string_ref("BEGIN EXCLUSIVE TRANSACTION"));
}

bool LegacyImporter::finish() {
    // A failed COMMIT can leave the transaction open, hence the explicit rollback, which also
    // gives up the lock.
    if (commit())
        return true;
    (void)rollback();
    _keptRows = true;
    return false;
}

void LegacyImporter::abandon() {
    (void)rollback();
    _keptRows = true;
}

void LegacyImporter::beginStoreBatch() {
    // A store that cannot group the writes still takes them one by one, as before.
    _storeBatch = _storage.beginTransaction();
}

bool LegacyImporter::finishBoth() {
    // Without a store transaction the events were saved one by one already, and only the old file
    // is left to commit.
    if (_storeBatch) {
        // Cleared before the commit is tried, since the store's transaction ends here whichever
        // way the commit goes.
        _storeBatch = false;
        if (!_storage.commitTransaction()) {
            (void)_storage.rollbackTransaction();
            abandon();
            return false;
        }
    }
    return finish();
}

void LegacyImporter::abandonBoth() {
    // The flag guards the rollback, so a store that never opened a transaction for this batch is
    // not asked to undo one.
    if (_storeBatch) {
        _storeBatch = false;
        (void)_storage.rollbackTransaction();
    }
    abandon();
}

// --- calls ---

LegacyCallImporter::LegacyCallImporter(Storage& storage, krel::filesystem2::path recordingsDirectory,
                                       krel::filesystem2::path legacyRecordingsDirectory)
    : LegacyImporter(storage, "CallRecords"), _recordingsDirectory(std::move(recordingsDirectory)),
      _legacyRecordingsDirectory(std::move(legacyRecordingsDirectory)) {}

// The value is a name without extension: "rec7" stands for rec7.wav in both folders. When both
// folders are the same, including both empty, source and target are equal and the recording counts
// as reachable without a move. A rejected name or a failed move gives false, and the caller then
// drops the recording attribute but still imports the call.
bool LegacyCallImporter::bringRecording(krel::string_ref value) {
    if (!isPlainFileName(value))
        return false;
    krel::string name(value);
    name.append(krel::string_ref(".wav"));
    const krel::filesystem2::path target = _recordingsDirectory / name.view();
    const krel::filesystem2::path source = _legacyRecordingsDirectory / name.view();
    // Paths compare case-sensitively here, as the file system does.
    if (target == source)
        return true;
    (void)krel::filesystem2::create_parent_directories(target);
    return krel::filesystem2::move_file(source.to_string().view(), target.to_string().view(), true) ==
           krel::filesystem2::file_operation_result::success;
}

std::int32_t LegacyCallImporter::importBatch(std::int32_t limit) {
    if (!is_open())
        return 0;
    Storage::StreamQuery streamQuery;
    streamQuery.streamKeys.insert(krel::string(krel::string_ref(EventStream::legacyCallsKey)));
    Storage::QueryPage streamPage;
    streamPage.order = Storage::QueryPage::Descending;
    EventStreamList found;
    // A failed query and a count other than exactly one are treated alike, because the code below
    // relies on a single stream at entries[0].
    if (!_storage.getEventStreams(found, streamQuery, streamPage) || found.entries.size() != 1) {
        // Without the shared stream the calls have nowhere to go: they wait in the file.
        if (auto s = sdkLogScope.log_warning(KREL_LOCATION))
            s.message("Call Migration: no stream for the imported calls; the call log stays");
        _keptRows = true;
        return 0;
    }
    StreamPointer legacyStream = found.entries[0].stream;
    found.clear();

    // Once this succeeds the old file is locked. Error exits before the store batch is opened go
    // through abandon, and those after it through abandonBoth or finishBoth, so that the lock is
    // released and the rows count as kept.
    if (!beginWriting()) {
        _keptRows = true;
        return 0;
    }
    // The recordId links a call to its rows in CallRecordAttributes, while the rowId is what
    // deleteRows receives once the event is saved.
    struct Row {
        std::int64_t rowId = 0;
        std::int32_t recordId = 0;
        EventPointer<Event> event;
    };
    std::vector<Row> rows;
    {
        // The rowid orders rows of the same time and names the row to delete, whatever its recordId.
        Statement select(prepare("SELECT rowid, recordId, callee, title, callDate, direction, duration, result, "
                                 "contactId FROM CallRecords ORDER BY callDate DESC, rowid DESC LIMIT ?"));
        if (!select) {
            abandon();
            return 0;
        }
        sqlite3_bind_int(select.handle, 1, limit);
        int code;
        while ((code = sqlite3_step(select.handle)) == SQLITE_ROW) {
            Row row;
            // The column numbers follow the order of the SELECT list above, so a change to that
            // list has to be matched here.
            row.rowId = sqlite3_column_int64(select.handle, 0);
            row.recordId = strictInt32(column(select.handle, 1).view());
            const krel::string callee = column(select.handle, 2);
            const double callDate = strictDouble(column(select.handle, 4).view());
            const std::int32_t result = strictInt32(column(select.handle, 7).view());

            row.event = Event::create(EventType::Call);
            Event& event = *row.event;
            RemoteUser user;
            user.displayName = column(select.handle, 3);
            user.transportUri = callee;
            // The old log has a single time per call, so sent, delivered and read all take it.
            user.timeSent = user.timeDelivered = user.timeRead = callDate;
            user.setContact(column(select.handle, 8).view(), Contacts::ContactSourceType::ab());
            event.remoteUsers.push_back(std::move(user));
            event.timestamp = callDate;
            event.direction = directionOf(column(select.handle, 5).view());
            // Only an incoming call names the other side as its sender; for an outgoing one the
            // field stays as the event was created.
            if (event.direction == DirectionIncoming)
                event.sender = callee;
            event.setAttribute(CallEvent::callDurationKey, column(select.handle, 6).view());
            // A single flag is stored even when the log combined several: a result of 6 (binary
            // 110) is written as "2".
            event.setAttribute(CallEvent::callResultKey, krel::string::format("%{}", lowestResultBit(result)).view());
            // The store's setting decides whether imported calls are gathered in the shared stream
            // or each goes to the stream that ensureStream gives it.
            if (_storage.useLegacyStream)
                event.setStream(StreamPointer(legacyStream));
            else
                (void)Event::ensureStream(row.event);
            event.markModified();
            rows.push_back(std::move(row));
        }
        // Any other code means that the read was cut short, so the whole batch is dropped instead
        // of importing part of it.
        if (code != SQLITE_DONE) {
            abandon();
            return 0;
        }
    }
    {
        // One prepared statement serves all rows of the batch; it is reset and bound again for
        // each recordId.
        Statement attributes(prepare("SELECT key, value FROM CallRecordAttributes WHERE recordId=?"));
        if (!attributes) {
            abandon();
            return 0;
        }
        for (Row& row : rows) {
            sqlite3_reset(attributes.handle);
            sqlite3_bind_int(attributes.handle, 1, row.recordId);
            int code;
            while ((code = sqlite3_step(attributes.handle)) == SQLITE_ROW) {
                const krel::string key = column(attributes.handle, 0);
                const krel::string value = column(attributes.handle, 1);
                Event& event = *row.event;
                // The account is a field of the event rather than an attribute, so this key is
                // taken out of the general case below.
                if (key.view() == krel::string_ref("accountId")) {
                    event.accountId = value;
                } else if (key.view() == krel::string_ref(CallEvent::recordingKey)) {
                    // The event refers to the file through a placeholder instead of a fixed path:
                    // "rec7" is stored as "%recording(rec7)%". The two flags mark the value as a
                    // file reference whose path has to be expanded.
                    if (bringRecording(value.view())) {
                        krel::string expandable(krel::string_ref("%recording("));
                        expandable.append(value.view());
                        expandable.append(krel::string_ref(")%"));
                        putAttribute(event.attributes, CallEvent::recordingKey, expandable.view(),
                                     AttributeFileReference | AttributeExpandablePath);
                        event.markModified();
                    } else {
                        // The call is worth keeping without its recording, so only the reference
                        // goes and the row is still imported.
                        event.removeAttribute(CallEvent::recordingKey);
                        event.markModified();
                    }
                } else {
                    event.setAttribute(key.view(), value.view());
                }
            }
            // Unlike unreadable recipients in the message import, an unreadable attribute list
            // stops the batch, and the call waits with its details for the next start.
            if (code != SQLITE_DONE) {
                abandon();
                return 0;
            }
        }
    }

    // Collects only rows whose event was saved, so a failed save never leads to a deleted row.
    std::vector<std::int64_t> imported;
    // Opened only after all reads from the old file have succeeded, which is why the exits above
    // need to roll back just the old file.
    beginStoreBatch();
    for (Row& row : rows) {
        repairBeforeSaving(_storage, *row.event);
        if (_storage.saveEvent(*row.event))
            imported.push_back(row.rowId);
        else
            _keptRows = true;
        row.event.reset();
    }
    if (!_streamSeen) {
        // Every imported call counts as seen.
        legacyStream->markSeen(krel::time::now_seconds_since_2001().value);
        (void)_storage.saveEventStream(*legacyStream);
        _streamSeen = true;
    }
    // The deletion runs while the store's transaction is still open, so a failure here can take
    // the new events back as well.
    if (!deleteRows(imported)) {
        if (auto s = sdkLogScope.log_error(KREL_LOCATION))
            s.message("Call Migration: imported calls could not be removed from the call log");
        abandonBoth();
        return 0;
    }
    // On failure finishBoth has already rolled back and marked the rows as kept; returning 0 is
    // all that is left to do.
    if (!finishBoth())
        return 0;
    // A call that was not written is still first in line: reading on would only read it again.
    return _keptRows ? 0 : static_cast<std::int32_t>(rows.size());
}

// --- messages ---

LegacyMessageImporter::LegacyMessageImporter(Storage& storage) : LegacyImporter(storage, "SMSHistory2") {}

std::int32_t LegacyMessageImporter::importBatch(std::int32_t limit) {
    if (!is_open())
        return 0;
    if (!beginWriting()) {
        _keptRows = true;
        return 0;
    }
    // The messageId finds the rows in SMSRecipients2, the recipients text later names the stream
    // of a group message, and unread decides whether the stream's seen mark moves.
    struct Row {
        std::int64_t rowId = 0;
        std::int32_t messageId = 0;
        krel::string recipients;
        std::int32_t unread = 0;
        EventPointer<Event> event;
    };
    std::vector<Row> rows;
    {
        // The rowid as second sort key gives messages of equal sentDate a fixed order, which
        // OFFSET needs to pass over the same rows in every batch.
        Statement select(prepare("SELECT h.rowid, h.messageId, h.sentDate, h.direction, h.status, h.body, recipients, "
                                 "h.accountId, unread FROM SMSHistory2 h ORDER BY sentDate DESC, h.rowid DESC "
                                 "LIMIT ? OFFSET ?"));
        if (!select) {
            abandon();
            return 0;
        }
        sqlite3_bind_int(select.handle, 1, limit);
        // Skipped rows are the only ones left from earlier batches, and they are the newest, so
        // they come first. If 3 of the first 100 were skipped, the other 97 are deleted and OFFSET
        // 3 starts at what was row 101.
        sqlite3_bind_int(select.handle, 2, _skipped);
        int code;
        while ((code = sqlite3_step(select.handle)) == SQLITE_ROW) {
            Row row;
            row.rowId = sqlite3_column_int64(select.handle, 0);
            row.messageId = strictInt32(column(select.handle, 1).view());
            row.recipients = column(select.handle, 6);
            row.unread = strictInt32(column(select.handle, 8).view());
            row.event = Event::create(EventType::Message);
            Event& event = *row.event;
            event.timestamp = strictDouble(column(select.handle, 2).view());
            event.direction = directionOf(column(select.handle, 3).view());
            event.accountId = column(select.handle, 7);
            event.setAttribute(MessageEvent::bodyKey, column(select.handle, 5).view());
            event.markModified();
            rows.push_back(std::move(row));
        }
        if (code != SQLITE_DONE) {
            abandon();
            return 0;
        }
    }
    {
        // A message whose recipients cannot be read has none, and is skipped below.
        Statement recipients(prepare("SELECT recipient, recipientName, recipientId, status, externalMessageId, "
                                     "sentDate, deliveredDate, readDate FROM SMSRecipients2 WHERE messageId=?"));
        for (Row& row : rows) {
            if (!recipients)
                break;
            sqlite3_reset(recipients.handle);
            sqlite3_bind_int(recipients.handle, 1, row.messageId);
            while (sqlite3_step(recipients.handle) == SQLITE_ROW) {
                RemoteUser user;
                user.transportUri = column(recipients.handle, 0);
                user.displayName = column(recipients.handle, 1);
                const krel::string contactId = column(recipients.handle, 2);
                // A recipientId that reads as 0 attaches no contact; the user then has only its
                // address and name.
                if (strictInt32(contactId.view()) != 0)
                    user.setContact(contactId.view(), Contacts::ContactSourceType::ab());
                user.status = deliveryStatus(strictInt32(column(recipients.handle, 3).view()));
                user.externalId = column(recipients.handle, 4);
                user.timeSent = strictDouble(column(recipients.handle, 5).view());
                user.timeDelivered = strictDouble(column(recipients.handle, 6).view());
                user.timeRead = strictDouble(column(recipients.handle, 7).view());
                row.event->remoteUsers.push_back(std::move(user));
                row.event->markModified();
            }
        }
    }

    // Skipped rows count as well. A batch of 100 messages without recipients has to return 100,
    // because 0 would end the loop before older, importable messages were reached.
    const std::int32_t read = static_cast<std::int32_t>(rows.size());
    std::vector<std::int64_t> imported;
    beginStoreBatch();
    for (Row& row : rows) {
        Event& event = *row.event;
        if (event.remoteUsers.empty()) {
            // Nobody to file it under: it stays in the table, and later batches read past it.
            ++_skipped;
            row.event.reset();
            continue;
        }
        // The first recipient row of an incoming message is taken as its sender; the check above
        // makes sure that there is one.
        if (event.direction == DirectionIncoming)
            event.setSender(event.remoteUsers[0].transportUri.view());
        // A single recipient is filed under the stream for that party, while two or more share one
        // stream looked up by the row's recipients text.
        if (event.remoteUsers.size() == 1) {
            StreamParty party = StreamParty::fromRemoteUser(event.remoteUsers[0]);
            StreamParty::matchAddress(party, event.accountId.view());
            if (StreamPointer stream = EventStream::loadOrCreateSingle(party, true)) {
                event.setStream(StreamPointer(stream));
                (void)_storage.saveEventStream(*stream);
            }
        } else if (StreamPointer stream = EventStream::loadOrCreate(row.recipients.view(), true)) {
            // The same group stream can come up for many messages. Clearing it first makes its
            // party list match this message's recipients instead of growing with each one.
            stream->clearParties();
            for (const RemoteUser& user : event.remoteUsers) {
                StreamParty party = StreamParty::fromRemoteUser(user);
                StreamParty::matchAddress(party, event.accountId.view());
                stream->addParty(std::move(party));
            }
            event.streamKey = stream->streamKey;
            (void)_storage.saveEventStream(*stream);
        }
        // Only a message that was read moves the mark, and only forwards. Rows arrive newest
        // first, so with the mark at 500 an older message at 400 must not pull it back.
        if (row.unread == 0) {
            if (StreamPointer stream = EventStream::load(event.streamKey.view())) {
                if (event.timestamp > stream->lastSeenTimestamp)
                    stream->markSeen(event.timestamp);
                (void)_storage.saveEventStream(*stream);
            }
        }
        // Runs after the recipients and their statuses are in place. The cast holds because the
        // event was created as EventType::Message.
        static_cast<MessageEvent&>(event).updateMessageResult();

        repairBeforeSaving(_storage, event);
        // A failed save does not stop the batch: the remaining rows are still tried, the failed
        // one stays in the table, and the batch returns 0 at its end.
        if (_storage.saveEvent(event))
            imported.push_back(row.rowId);
        else
            _keptRows = true;
        row.event.reset();
    }
    if (!deleteRows(imported)) {
        if (auto s = sdkLogScope.log_error(KREL_LOCATION))
            s.message("Message Migration: imported messages could not be removed from the message history");
        abandonBoth();
        return 0;
    }
    if (!finishBoth())
        return 0;
    return _keptRows ? 0 : read;
}

// --- the context's step ---

namespace {

// Extra holds the constructor arguments that follow the store: the two recording folders for
// calls, nothing for messages.
template <class Importer, class... Extra>
void importFile(Storage& storage, const krel::filesystem2::path& file, const char* logFormat, Extra&&... extra) {
    const krel::string path = file.to_string();
    bool keep = true;
    {
        // The inner block destroys the importer before the file and its side files are deleted
        // below.
        Importer importer(storage, std::forward<Extra>(extra)...);
        // A file that is not there (the import already ran) or cannot be opened is left as it is.
        if (!importer.open(path.view()))
            return;
        const std::int32_t rows = importer.count();
        if (auto s = sdkLogScope.log_info(KREL_LOCATION))
            s.message(krel::string_ref(logFormat), rows);
        // With 250 importable calls the batches return 100, 100 and 50, and then an empty one
        // returns 0 and ends the loop.
        if (rows > 0)
            while (importer.importBatch(batchSize) > 0) {
            }
        // A file with an empty main table, or without that table, sets neither flag and is
        // therefore deleted as well.
        keep = importer.keptRows() || importer.countFailedHard();
    }
    if (keep) {
        if (auto s = sdkLogScope.log_warning(KREL_LOCATION))
            s.message("%{}: rows that could not be imported stay for the next start", file.to_string());
        return;
    }
    (void)krel::filesystem2::delete_file(path.view());
    // SQLite keeps these files next to the database under its full name. Left behind, they could
    // be taken for part of a later file of the same name.
    for (const char* side : {"-journal", "-wal", "-shm"}) {
        krel::string sidePath = path;
        sidePath.append(krel::string_ref(side));
        (void)krel::filesystem2::delete_file(sidePath.view());
    }
}

} // namespace

void importLegacyHistory(Storage& storage, const krel::filesystem2::path& dataDirectory,
                         krel::string_ref historyStorageType, krel::filesystem2::path recordingsDirectory,
                         krel::filesystem2::path legacyRecordingsDirectory) {
    if (historyStorageType != krel::string_ref("sql") && historyStorageType != krel::string_ref("confidentialsql"))
        return;
    // The two imports do not depend on each other: a call log that is absent or has to stay does
    // not hold up the messages.
    importFile<LegacyCallImporter>(storage, dataDirectory / "callhistory.db", "Call Migration: %{} calls to migrate",
                                   std::move(recordingsDirectory), std::move(legacyRecordingsDirectory));
    importFile<LegacyMessageImporter>(storage, dataDirectory / "smshistory.db",
                                      "Message Migration: %{} messages to migrate");
}

} // namespace Rurezizer::EventHistory
