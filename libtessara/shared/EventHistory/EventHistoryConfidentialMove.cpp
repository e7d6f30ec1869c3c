/*
 * Copies an unencrypted event history table by table into an encrypted file and then deletes the
 * source file. Both files are opened through SqlDatabase, which brings them to the same layout, so
 * plain column lists are enough to carry the rows across. Clearing the target's set-up rows,
 * copying the rows and carrying over the identifier counters sit in one transaction on the target,
 * so a failure leaves nothing half copied there. The source is deleted after that commit, once
 * both connections are closed. A later call that finds the rows already in the target goes
 * straight to the deletion.
 */
#include "shared/EventHistory/EventHistoryConfidentialMove.h"

#include "shared/EventHistory/EventHistorySqlDatabase.h"

#include "krel_file.h"
#include "krel_incident.h"
#include "krel_sqlite.h"

#include <sqlite3.h>

namespace Rurezizer::EventHistory {

namespace {

// Every table of the present layout with its columns, parents before children. Attachments comes
// last: the triggers count references while the attribute rows arrive, and the source's counts
// (which include rows already down to 0, still waiting for their files to be deleted) replace them.
struct Table {
    const char* name;
    const char* columns;
};
const Table tables[] = {
    {"Streams", "streamKey,eventId,lastEventTimestamp,lastSeenTimestamp,unreadCount,isOpen"},
    {"Events", "eventId,streamKey,timestamp,eventType,direction,accountId,sender,unread,hidden"},
    {"Drafts", "eventId,streamKey,timestamp,eventType,direction,accountId,sender"},
    {"RemoteUsers", "eventId,genericUri,transportUri,displayName,contactLabel,status,externalId,contactId,"
                    "contactSource,quickDialRecordId,buddyUri,timeSent,timeDelivered,timeRead"},
    {"DraftRemoteUsers", "eventId,genericUri,transportUri,displayName,contactLabel,status,externalId,contactId,"
                         "contactSource,quickDialRecordId,buddyUri,timeSent,timeDelivered,timeRead"},
    {"StreamAttributes", "streamKey,key,type,value"},
    {"StreamParties", "streamPartyId,streamKey,genericUri,currentTransportUri,displayName,contactLabel,externalId,"
                      "contactId,contactSource,quickDialRecordId,buddyUri"},
    {"EventAttributes", "eventId,key,type,value"},
    {"DraftAttributes", "eventId,key,type,value"},
    {"RemoteUserAttributes", "eventId,transportUri,key,type,value"},
    {"EventAttachments", "eventAttachmentId,eventId,status"},
    {"DraftEventAttachments", "eventAttachmentId,eventId,status"},
    {"EventAttachmentAttributes", "eventAttachmentId,key,type,value"},
    {"DraftEventAttachmentAttributes", "eventAttachmentId,key,type,value"},
    {"StreamPartyAttributes", "streamPartyId,key,type,value"},
    {"Attachments", "value,type,refCount"},
};

// The tables whose identifiers are never reused; their counters move along so that an identifier
// deleted before the move is not handed out again after it.
const char* const autoincrementTables[] = {"Events", "Drafts", "StreamParties", "EventAttachments",
                                           "DraftEventAttachments"};

// A step that returns true has no row to give, so a query without a result reads as 0.
std::int64_t single(sqlite3* db, const char* sql) {
    krel::sqlite::statement s;
    krel::sqlite::prepare(db, krel::string_ref(sql), s);
    return krel::sqlite::step(s) ? 0 : sqlite3_column_int64(s.get(), 0);
}

// The column count is the number of commas plus one: "eventAttachmentId,eventId,status" has two
// commas and gets "?,?,?". One list serves both the SELECT and the INSERT, so position i means the
// same column on both sides even where the two tables were built with their columns in a different
// order.
void copyRows(sqlite3* from, sqlite3* to, const Table& table) {
    std::int32_t count = 1;
    for (const char* c = table.columns; *c; ++c)
        count += *c == ',' ? 1 : 0;
    krel::string select("SELECT ");
    select += table.columns;
    select += " FROM ";
    select += table.name;
    krel::string insert("INSERT INTO ");
    insert += table.name;
    insert += "(";
    insert += table.columns;
    insert += ") VALUES(";
    for (std::int32_t i = 0; i < count; ++i)
        insert += i == 0 ? "?" : ",?";
    insert += ")";
    krel::sqlite::statement reader;
    krel::sqlite::statement writer;
    krel::sqlite::prepare(from, select, reader);
    krel::sqlite::prepare(to, insert, writer);
    while (!krel::sqlite::step(reader)) {
        for (std::int32_t i = 0; i < count; ++i) {
            // Binding the value object keeps its storage type, so NULL, numbers and text arrive as
            // they were read. Columns count from 0 but parameters from 1.
            const int code = sqlite3_bind_value(writer.get(), i + 1, sqlite3_column_value(reader.get(), i));
            if (code != SQLITE_OK)
                krel::sqlite::throw_exception(to, code, KREL_LOCATION);
        }
        (void)krel::sqlite::step(writer);
        // A statement that has been stepped must be reset before it can be bound again.
        sqlite3_reset(writer.get());
        sqlite3_clear_bindings(writer.get());
    }
}

// SQLite keeps the highest identifier ever given out in sqlite_sequence, and the copied rows alone
// do not carry it. If the source counter stands at 12 but the highest surviving event is 9, the
// target would hand out 10 next without this step.
void copySequences(sqlite3* from, sqlite3* to) {
    for (const char* name : autoincrementTables) {
        krel::sqlite::statement reader;
        krel::sqlite::prepare(from, "SELECT seq FROM sqlite_sequence WHERE name=?", reader);
        krel::sqlite::bind(reader, 1, krel::string_ref(name));
        if (krel::sqlite::step(reader))
            continue;
        const std::int64_t seq = sqlite3_column_int64(reader.get(), 0);
        krel::sqlite::statement update;
        krel::sqlite::prepare(to, "UPDATE sqlite_sequence SET seq=max(seq,?) WHERE name=?", update);
        krel::sqlite::bind(update, 1, seq);
        krel::sqlite::bind(update, 2, krel::string_ref(name));
        (void)krel::sqlite::step(update);
        // No changed row means the target has no counter for this table yet, as happens when the
        // source table is empty now but once held rows. The counter row is then added by hand.
        if (sqlite3_changes(to) > 0)
            continue;
        krel::sqlite::statement add;
        krel::sqlite::prepare(to, "INSERT INTO sqlite_sequence(name,seq) VALUES(?,?)", add);
        krel::sqlite::bind(add, 1, krel::string_ref(name));
        krel::sqlite::bind(add, 2, seq);
        (void)krel::sqlite::step(add);
    }
}

// All early failures share one message; the State field tells them apart.
void report(const char* state, krel::string_ref path) {
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("The plain event history was not moved to the confidential store");
        s.add_field("State", krel::string_ref(state));
        s.add_field("Path", path);
    }
}

} // namespace

ConfidentialMoveOutcome moveToConfidential(krel::string_ref plainPath, krel::string_ref confidentialPath,
                                           krel::array_const_ref<unsigned char> key, bool useLegacyStream,
                                           krel::weak_ptr<Filesystem::PathService> pathService) {
    if (krel::filesystem2::get_kind(plainPath) == krel::filesystem2::kind::not_found)
        return ConfidentialMoveOutcome::nothingToMove;
    // An empty key makes SqlDatabase open its file unencrypted, so going on would write the
    // history in plain form to the confidential path.
    if (key.empty()) {
        report("no key", confidentialPath);
        return ConfidentialMoveOutcome::failed;
    }
    bool copied = false;
    {
        // The last argument forbids repair: a damaged source must be reported and kept, not backed
        // up and replaced by an empty file that would then pass for the history to move.
        SqlDatabase source(krel::string(plainPath), useLegacyStream, true, {}, pathService, false);
        if (!source.is_open()) {
            report("plain file did not open", plainPath);
            return ConfidentialMoveOutcome::failed;
        }
        SqlDatabase target(krel::string(confidentialPath), useLegacyStream, true, key, pathService);
        if (!target.is_open()) {
            report("confidential file did not open", confidentialPath);
            return ConfidentialMoveOutcome::failed;
        }
        sqlite3* from = source.handle();
        sqlite3* to = target.handle();
        try {
            // The shared call stream is left out of the count because opening a file can itself
            // create that row. A freshly made target therefore counts as 0 and takes the copy.
            const char* heldHistory = "SELECT (SELECT count(*) FROM Events) + (SELECT count(*) FROM Drafts) + "
                                      "(SELECT count(*) FROM Streams WHERE streamKey<>'legacy:calls')";
            if (single(to, heldHistory) > 0) {
                // Only the same events as the plain file's mean that an earlier move got as far as
                // its commit; anything else is a history of its own that a copy would mix with this one.
                const char* fingerprint = "SELECT count(*) * 4294967296 + coalesce(max(eventId), 0) FROM Events";
                // The fingerprint packs the event count above the highest event id: 3 events with
                // highest id 7 give 3 * 4294967296 + 7 = 12884901895. A source without any history
                // is refused too, since it cannot be where the target's rows came from.
                if (single(to, fingerprint) != single(from, fingerprint) || single(from, heldHistory) == 0) {
                    report("confidential file holds another history", confidentialPath);
                    return ConfidentialMoveOutcome::failed;
                }
                copied = true;
            } else {
                // Streams and Events refer to each other, so no table order satisfies the foreign
                // keys row by row; the checks are put off until the commit. That setting ends with
                // the transaction, so it has to be made after BEGIN. Deleting the streams removes
                // the call stream made by the set-up, whose key would collide with the copied one.
                if (!target.exec("BEGIN IMMEDIATE") || !target.exec("PRAGMA defer_foreign_keys = ON") ||
                    !target.exec("DELETE FROM Streams")) {
                    (void)target.exec("ROLLBACK");
                    report("confidential file is busy", confidentialPath);
                    return ConfidentialMoveOutcome::failed;
                }
                for (const Table& table : tables) {
                    // The rows the triggers have just made would clash with the copied ones under
                    // UNIQUE(value,type), so they are cleared right before this last table is
                    // copied.
                    if (krel::string_ref(table.name) == krel::string_ref("Attachments") &&
                        !target.exec("DELETE FROM Attachments"))
                        krel::sqlite::throw_exception(to, target.last_result(), KREL_LOCATION);
                    copyRows(from, to, table);
                }
                // Runs after the rows, because inserting them moves the target's own counters as
                // well.
                copySequences(from, to);
                if (!target.exec("COMMIT")) {
                    (void)target.exec("ROLLBACK");
                    report("commit failed", confidentialPath);
                    return ConfidentialMoveOutcome::failed;
                }
                copied = true;
            }
        } catch (const krel::exception& e) {
            // Some SQLite errors roll the transaction back by themselves, and autocommit is then
            // on again with nothing left to undo.
            if (sqlite3_get_autocommit(to) == 0)
                (void)target.exec("ROLLBACK");
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("Copying the event history to the confidential store failed");
                s.add_field("State", krel::string_ref("copy failed"));
                s.add_field("exception", e.to_string());
            }
            return ConfidentialMoveOutcome::failed;
        }
    }
    // Both databases were closed at the end of the block above, so no connection is open on the
    // files being deleted. If the deletion fails, the rows are already committed, and the next
    // call recognises them by the fingerprint and tries the deletion again.
    if (copied && !SqlDatabase::deleteDatabaseFiles(plainPath)) {
        report("plain file could not be deleted", plainPath);
        return ConfidentialMoveOutcome::failed;
    }
    return ConfidentialMoveOutcome::moved;
}

} // namespace Rurezizer::EventHistory
