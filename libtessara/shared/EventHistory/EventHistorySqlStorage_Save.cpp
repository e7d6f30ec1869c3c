// Writing events: the event row with its attributes, remote users and attachments, moving a stored
// event to another stream, the explicit transaction of the interface and the list of attachment files
// nothing references any more.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include "krel_incident.h"

#include <cstring>
#include <string>
#include <utility>

#include "krel_peer_address.h"

#include <sqlite3.h>

namespace Rurezizer::EventHistory {

namespace {

// Saving an event starts by working out what changed and whether it counts as unread; a nested
// transaction then writes the event row, its sub-records and the stream summary. The event row
// comes first because the other rows need its identifier. The event object takes its identifier
// and stored state only after the nested commit, so a failed save leaves it due for another try. A
// move rewrites the stored stream key, refreshes the summaries of both streams and removes the old
// stream once it is empty. Statements with a fixed text come from this table and stay prepared
// between calls.
const char* const preparedTexts[] = {
    "UPDATE Events SET streamKey=?,timestamp=?,eventType=?,direction=?,accountId=?,sender=?,unread=?,hidden=? "
    "WHERE eventId=?",
    "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction,accountId,sender,unread,hidden) "
    "VALUES(?,?,?,?,?,?,?,?,?)",
    "DELETE FROM EventAttributes WHERE eventId=?",
    "INSERT INTO EventAttributes(eventId,key,type,value) VALUES (?,?,?,?)",
    "INSERT OR REPLACE INTO RemoteUsers(eventId,genericUri,transportUri,displayName,contactLabel,status,"
    "externalId,contactId,contactSource,quickDialRecordId,buddyUri,timeSent,timeDelivered,timeRead) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
    "DELETE FROM RemoteUserAttributes WHERE eventId=? AND transportUri=?",
    "INSERT INTO RemoteUserAttributes(eventId,transportUri,key,type,value) VALUES(?,?,?,?,?)",
    "REPLACE INTO EventAttachments(eventAttachmentId,eventId,status) VALUES(?, ?, ?)",
    "DELETE FROM EventAttachmentAttributes WHERE eventAttachmentId=?",
    "INSERT INTO EventAttachments(eventId,status) VALUES(?, ?)",
    "INSERT INTO EventAttachmentAttributes(eventAttachmentId,key,type,value) VALUES(?,?,?,?)",
    "INSERT OR IGNORE INTO Streams(streamKey, lastEventTimestamp) VALUES (?,?)",
    "UPDATE Streams SET isOpen=?,lastSeenTimestamp=? WHERE streamKey=?",
    "UPDATE Events SET unread=0 WHERE timestamp<=? AND streamKey=?",
    "DELETE FROM StreamParties WHERE streamKey=?",
    "DELETE FROM StreamAttributes WHERE streamKey=?",
    "INSERT INTO StreamParties(streamKey,genericUri,currentTransportUri,displayName,contactLabel,externalId,"
    "contactId,contactSource,quickDialRecordId,buddyUri) VALUES(?,?,?,?,?,?,?,?,?,?)",
    "INSERT INTO StreamPartyAttributes(streamPartyId,key,type,value) VALUES(?,?,?,?)",
    "INSERT INTO StreamAttributes(streamKey,key,type,value) VALUES(?,?,?,?)",
    "SELECT lastSeenTimestamp, unreadCount FROM Streams WHERE streamKey=?",
    "SELECT eventId,timestamp FROM Events WHERE streamKey=? AND hidden=0 ORDER BY timestamp DESC LIMIT 1",
    "SELECT COUNT(*) FROM Events WHERE streamKey=? AND unread = 1 AND hidden = 0 AND timestamp > ?",
    "UPDATE Streams SET eventId=?,lastEventTimestamp=?,lastSeenTimestamp=?,unreadCount=? WHERE streamKey=?",
    "UPDATE Streams SET eventId=NULL,unreadCount=0 WHERE streamKey=?",
};
// A Prepared value is the index into the table, so the texts must stand in the order of that
// enumeration. The count catches a missing or extra text, but two swapped ones would still compile
// and run the wrong statement.
static_assert(sizeof(preparedTexts) / sizeof(preparedTexts[0]) == 24);

std::string_view sv(krel::array_const_ref<char> text) {
    return {text.data(), static_cast<std::size_t>(text.size())};
}

// These two states mean that the row in the database is absent or out of date; a record in another
// state is skipped unless all sub-records are rewritten.
bool changedState(std::uint32_t state) {
    return state == New || state == Modified;
}

// Remote users are stored under the text the address parser gives back. The list of kept users and
// the row itself must both use it, or the clean-up in saveEventRows would delete a user that is
// still on the event.
krel::string addressText(krel::array_const_ref<char> uri) {
    return krel::generic_peer_address::parse(krel::string(uri)).text;
}

krel::array_const_ref<char> sourceName(const krel::optional<Contacts::ContactSourceType>& source) {
    return source ? source->to_string() : krel::array_const_ref<char>();
}

// Identifiers SQLite hands out are kept as 32-bit values; one beyond them cannot name an event.
bool rowIdFits(sqlite3_int64 id) {
    // Zero stands for "not stored yet" and is refused as well. The upper bound matters because of
    // the later cast: 4294967295 still fits, while 4294967296 would be cut down to 0.
    return id > 0 && id <= 0xffffffffLL;
}

// A NULL type reads as 0 and a NULL value as the empty text, so a row with two columns still
// yields an entry.
void readTypedValueRow(krel::array<Storage::TypedValue>& values, const SqlRow& row) {
    if (row.columns() < 2)
        return;
    Storage::TypedValue value;
    value.type = row[0] ? strictInt32(krel::array_const_ref<char>(row[0])) : 0;
    value.value = krel::string(krel::array_const_ref<char>(row[1] ? row[1] : ""));
    values.push_back(std::move(value));
}

} // namespace

// Binds the values in order, steps the statement to its end and hands each result row to the
// reader, if there is one. False means no connection, a text that would not prepare, a wrong
// number of values, or a failed bind or step. Rows handed over before a failure are not taken
// back, so a caller must drop what it collected when it gets false.
bool SqlStorage::runPrepared(Prepared which, std::initializer_list<Bound> values, RowReader<sqlite3_stmt*>* row) {
    sqlite3* const connection = _database.handle();
    if (!connection)
        return false;
    // Counted before preparing, so a statement that then fails is included.
    ++_statementsRun;
    // A reference, so that the statement prepared below stays in the slot for the next call.
    krel::sqlite::statement& slot = _prepared[which];
    if (!slot.get()) {
        sqlite3_stmt* statement = nullptr;
        // The persistent flag tells SQLite that the statement will be kept for long, so it does
        // not tie up the connection's small pool of fast memory.
        if (sqlite3_prepare_v3(connection, preparedTexts[which], -1, SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK ||
            !statement) {
            sqlite3_finalize(statement);
            return false;
        }
        slot.reset(statement);
    }
    sqlite3_stmt* const statement = slot.get();
    // SQLite treats an unbound parameter as NULL, so one value too few would otherwise be written
    // silently. updateEvent, for example, has nine marks and needs eight columns plus the
    // identifier. On a mismatch both loops are skipped, but the reset below still runs.
    bool ok = sqlite3_bind_parameter_count(statement) == static_cast<int>(values.size());
    int index = 0;
    for (const Bound& value : values) {
        if (!ok)
            break;
        // SQLite numbers parameters from 1, hence the increment before the first bind.
        ++index;
        int code = SQLITE_OK;
        switch (value.kind) {
        case Bound::Null:
            code = sqlite3_bind_null(statement, index);
            break;
        case Bound::Text: {
            // Texts end at their first NUL, as every reader of these columns sees them.
            const void* nul = value.size > 0 ? std::memchr(value.text, 0, static_cast<std::size_t>(value.size)) : nullptr;
            // Five bytes "ab", NUL, "cd" are bound with size 2.
            const int size = nul ? static_cast<int>(static_cast<const char*>(nul) - value.text) : value.size;
            // A null pointer would be bound as SQL NULL, so it is replaced by the empty text.
            // SQLITE_STATIC makes SQLite keep the pointer without copying; the caller's texts must
            // therefore live until this call returns.
            code = sqlite3_bind_text(statement, index, value.text ? value.text : "", size, SQLITE_STATIC);
            break;
        }
        case Bound::Integer:
            code = sqlite3_bind_int64(statement, index, value.integer);
            break;
        case Bound::Real:
            code = sqlite3_bind_double(statement, index, value.real);
            break;
        }
        ok = code == SQLITE_OK;
    }
    // A write normally finishes on the first step, while a query comes round once for each row.
    while (ok) {
        const int code = sqlite3_step(statement);
        if (code == SQLITE_DONE)
            break;
        // Broken constraints and a locked database end here too, not only device errors.
        if (code != SQLITE_ROW) {
            ok = false;
            // A full disk or a failing device shows up here first; the caller only learns "false".
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Rurezizer::EventHistory::SqlStorage::runPrepared\nA history statement failed");
                s.add_field("Path", _database.path());
                // The code and message describe the connection's latest failure, so they are read
                // before the reset below makes another call on it.
                s.add_field("Code", static_cast<std::int64_t>(sqlite3_extended_errcode(connection)));
                s.add_field("Reason", krel::string_ref(sqlite3_errmsg(connection)));
                s.add_field("Errno", static_cast<std::int64_t>(sqlite3_system_errno(connection)));
            }
            break;
        }
        if (row)
            (*row)(statement);
    }
    // Done after success and failure alike. A query left unreset would hold its read lock, and the
    // next bind on the kept statement would be refused.
    sqlite3_reset(statement);
    // The texts were bound without a copy; none may stay behind the step.
    sqlite3_clear_bindings(statement);
    return ok;
}

// After false from here callers do not roll back again, unlike after a statement that failed
// inside the nested block.
bool SqlStorage::endNested() {
    return _database.commit_nested_or_roll_back();
}

// Returns true when there is nothing to write, which includes a removed event or one being
// removed: writing that one would bring its row back. On false the event keeps its states, so the
// next save tries the same rows again.
bool SqlStorage::saveEvent(Event& event) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (event.state == Removed || event.state == Removing)
        return true;
    const bool eventChanged = changedState(event.state);
    bool changed = eventChanged;
    // Sub-records carry their own state. One changed attachment is enough for a save, and the
    // event row itself is then left alone.
    for (const RemoteUser& user : event.remoteUsers)
        changed = changed || changedState(user.state);
    for (const EventAttachment& attachment : event.attachments)
        changed = changed || changedState(attachment.state);
    if (!changed) {
        // Nothing to write; the change is still counted, as after every save.
        noteChange();
        return true;
    }

    // The flag goes into the event row and nowhere else, so the stream is looked up only when that
    // row will be written.
    bool unread = false;
    if (eventChanged && event.countsAsUnread()) {
        // Without a stream there is no seen time: the event counts as unread.
        double seen = 0;
        if (!event.streamKey.empty())
            if (const StreamPointer stream = EventStream::load(event.streamKey))
                seen = stream->lastSeenTimestamp;
        // An event at exactly the seen time counts as read: with 100.0 seen, an event at 100.0 is
        // read and one at 100.5 is unread.
        unread = event.timestamp > seen;
    }

    if (!_database.begin_nested())
        return false;
    // A working copy that receives the new identifier. The event keeps its old one until the
    // commit, so that a rollback leaves no identifier without a row.
    std::uint32_t id = event.eventId;
    krel::array<std::int32_t> assigned;
    const bool written = saveEventRows(event, eventChanged, id, unread, assigned);
    if (!written)
        (void)_database.rollback_nested();
    if (!written || !endNested()) {
        // The rows that received these identifiers are gone with the transaction; another event may be
        // given them next, and a later REPLACE under a stale one would take that event's attachment.
        for (const std::int32_t index : assigned)
            event.attachments[index].id = 0;
        // The event was not marked stored, so its changes are still pending.
        return false;
    }
    // Must come before setEventId: an identifier of 0 on the object is what still tells a first
    // save from a later one.
    if (_turn.open)
        noteDeferredEvent(id, event.eventId == 0);
    event.setEventId(id);
    event.markStored();
    changedEventIds.insert(id);
    noteChange();
    return true;
}

// Writes the rows inside the nested transaction opened by saveEvent and stops at the first
// failure, leaving the rollback to it. On return id holds the row's identifier, and assigned lists
// the positions of attachments that were given a new one, so that saveEvent can take those back.
bool SqlStorage::saveEventRows(Event& event, bool eventChanged, std::uint32_t& id, bool unread,
                               krel::array<std::int32_t>& assigned) {
    sqlite3* const connection = _database.handle();
    // A row that has to be inserted again (it was deleted under the live object) lost its
    // sub-records by cascade: they are all written again, not only the changed ones.
    bool rewriteAll = false;
    if (eventChanged) {
        // Held in a local because bound texts are not copied and must outlive the statements
        // below.
        const krel::string sender = event.senderAddress().text;
        // The column order shared by both event statements; the update takes the identifier last,
        // the insert takes it first.
        const Bound row[] = {
            Bound::of(event.streamKey),
            Bound::ofReal(event.timestamp),
            Bound::of(static_cast<std::int64_t>(event.eventType)),
            Bound::of(static_cast<std::int64_t>(event.direction)),
            Bound::of(event.accountId),
            Bound::of(sender),
            Bound::of(static_cast<std::int64_t>(unread ? 1 : 0)),
            Bound::of(static_cast<std::int64_t>(event.hidden ? 1 : 0)),
        };
        bool updated = false;
        // An update is tried first because it leaves the row, and with it the unchanged
        // sub-records, in place; replacing the row would remove them by cascade.
        if (id != 0) {
            if (!runPrepared(updateEvent,
                             {row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], Bound::id(id)}))
                return false;
            // SQLite counts the rows matched, even if their values stay the same, so 0 means that
            // the row does not exist. It must be read before another write changes the count.
            updated = sqlite3_changes(connection) > 0;
        }
        if (!updated) {
            if (!runPrepared(insertEvent,
                             {Bound::id(id), row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]}))
                return false;
            // An event with identifier 7 whose row is gone updates 0 rows, is inserted again as 7,
            // and has all its users and attachments written, whatever their states.
            rewriteAll = id != 0;
            if (id == 0) {
                // Read straight after the insert, since the sub-record inserts below would replace
                // the value.
                const sqlite3_int64 rowId = sqlite3_last_insert_rowid(connection);
                if (!rowIdFits(rowId))
                    return false;
                id = static_cast<std::uint32_t>(rowId);
            }
        }
        // The object's own identifier is tested, not id, which by now is set for a new event too.
        // A new event has no older sub-records to clear.
        if (event.eventId != 0) {
            // Attributes have no state of their own, so the old set is deleted and the present one
            // inserted below in full.
            if (!runPrepared(deleteEventAttributes, {Bound::id(id)}))
                return false;
            // Everything is bound, so that the texts differ only by the number of kept rows and their
            // statements stay prepared from one save to the next.
            std::string users = "DELETE FROM RemoteUsers WHERE eventId=?";
            std::vector<SqlValue> kept{SqlValue::ofInteger(id)};
            for (const RemoteUser& user : event.remoteUsers) {
                // While only the event identifier is bound, the list is opened; later users extend
                // it. Two users give "NOT IN(?,?)". With no users the condition is missing and all
                // the event's remote users are deleted.
                users += kept.size() == 1 ? " AND transportUri NOT IN(?" : ",?";
                kept.push_back(SqlValue::ofText(sv(addressText(user.transportUri))));
            }
            if (kept.size() > 1)
                users += ")";
            // Goes through run because the text varies with the number of users, so it has no
            // entry in the table.
            if (!run(users, kept))
                return false;
            std::string attachments = "DELETE FROM EventAttachments WHERE eventId=?";
            std::vector<SqlValue> keptAttachments{SqlValue::ofInteger(id)};
            for (const EventAttachment& attachment : event.attachments) {
                attachments += keptAttachments.size() == 1 ? " AND eventAttachmentId NOT IN(?" : ",?";
                // An attachment not stored yet adds a 0 to the list, a value that rowIdFits does
                // not accept for a new row, so it shields no row from deletion.
                keptAttachments.push_back(SqlValue::ofInteger(attachment.id));
            }
            if (keptAttachments.size() > 1)
                attachments += ")";
            if (!run(attachments, keptAttachments))
                return false;
        }
        for (const auto& [key, attribute] : event.attributes)
            if (!runPrepared(insertEventAttribute, {Bound::id(id), Bound::of(key),
                                                    Bound::of(static_cast<std::int64_t>(attribute.type)),
                                                    Bound::of(attribute.value)}))
                return false;
        (void)updateStreamSummary(event.streamKey);
    }

    for (const RemoteUser& user : event.remoteUsers) {
        if (!rewriteAll && !changedState(user.state))
            continue;
        // The same text keys the user row, the deletion of old attributes and the new attributes;
        // it is held here for all three because binding does not copy it.
        const krel::string transport = addressText(user.transportUri);
        if (!runPrepared(replaceRemoteUser,
                         {Bound::id(id), Bound::of(user.genericUri), Bound::of(transport), Bound::of(user.displayName),
                          Bound::of(user.contactLabel), Bound::of(static_cast<std::int64_t>(user.status)),
                          Bound::of(user.externalId), Bound::of(user.contactId), Bound::of(sourceName(user.contactSource)),
                          Bound::of(user.quickDialRecordId), Bound::of(user.buddyUri), Bound::ofReal(user.timeSent),
                          Bound::ofReal(user.timeDelivered), Bound::ofReal(user.timeRead)}))
            return false;
        // The old attributes go first, so that one dropped from the user does not stay behind in
        // the table.
        if (!runPrepared(deleteRemoteUserAttributes, {Bound::id(id), Bound::of(transport)}))
            return false;
        for (const auto& [key, attribute] : user.attributes)
            if (!runPrepared(insertRemoteUserAttribute,
                             {Bound::id(id), Bound::of(transport), Bound::of(key),
                              Bound::of(static_cast<std::int64_t>(attribute.type)), Bound::of(attribute.value)}))
                return false;
    }

    // Counted by position because assigned records positions, which saveEvent uses to reach the
    // attachments again.
    for (std::int32_t i = 0; i < event.attachments.size(); ++i) {
        EventAttachment& attachment = event.attachments[i];
        if (!rewriteAll && !changedState(attachment.state))
            continue;
        const Bound status = Bound::of(static_cast<std::int64_t>(attachment.status));
        // A known identifier is written back unchanged, also when the whole event is inserted
        // again; only an attachment with 0 lets SQLite choose one.
        if (attachment.id != 0) {
            if (!runPrepared(replaceAttachment, {Bound::id(attachment.id), Bound::id(id), status}) ||
                !runPrepared(deleteAttachmentAttributes, {Bound::id(attachment.id)}))
                return false;
        } else {
            if (!runPrepared(insertAttachment, {Bound::id(id), status}))
                return false;
            const sqlite3_int64 rowId = sqlite3_last_insert_rowid(connection);
            if (!rowIdFits(rowId))
                return false;
            attachment.id = static_cast<EventAttachmentIdType>(rowId);
            // Recorded before the attributes are written, so that a failure there still lets
            // saveEvent set the identifier back to 0.
            assigned.push_back(i);
        }
        for (const auto& [key, attribute] : attachment.attributes)
            if (!runPrepared(insertAttachmentAttribute,
                             {Bound::id(attachment.id), Bound::of(key),
                              Bound::of(static_cast<std::int64_t>(attribute.type)), Bound::of(attribute.value)}))
                return false;
    }
    return true;
}

bool SqlStorage::beginTransaction() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The caller's transaction is its own to end: the turn's writes are settled before it starts.
    settleDeferredTurn();
    return _database.begin();
}

bool SqlStorage::commitTransaction() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _database.commit();
}

bool SqlStorage::rollbackTransaction() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _database.rollback();
}

void SqlStorage::noteStreamMove(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) {
    changedStreamKeys.insert(krel::string(oldKey));
    changedStreamKeys.insert(krel::string(newKey));
    movedStreams.set(krel::string(oldKey), krel::string(newKey));
}

// Takes over the caller's handle. False is returned when there is nothing to move: no event, a
// removed one, or one already in that stream.
bool SqlStorage::moveEventToStream(EventPointer<Event>&& handle, krel::array_const_ref<char> newKey) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Released on return, after the stream handle (a release may write the event under its new key).
    const EventPointer<Event> event = std::move(handle);
    if (!event || event->state == Removed || event->state == Removing)
        return false;
    settleDeferredTurn();
    // A copy, because the event's key is overwritten below while the old one is still needed for
    // the summary and the clean-up.
    const krel::string oldKey = event->streamKey;
    if (sv(oldKey) == sv(newKey))
        return false;
    if (event->eventId == 0) {
        // Nothing stored to move: the key is written with the event's first save.
        event->streamKey = krel::string(newKey);
        return true;
    }
    // Keeps the old stream's object alive during the move, so that updateStreamSummary finds it
    // and leaves the new eventId in it for the test further down.
    StreamPointer oldStream;
    if (!oldKey.empty())
        oldStream = EventStream::load(oldKey);

    if (!_database.begin_nested())
        return false;
    // The identifier is a number and goes in as digits; the key is free text and is bound.
    if (!run("UPDATE Events SET streamKey = ? WHERE eventId = " + std::to_string(event->eventId),
             {SqlValue::ofText(sv(newKey))})) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;
    // Changed only after the commit, so that after a failure the object still names the stream its
    // row is in.
    event->streamKey = krel::string(newKey);
    changedEventIds.insert(event->eventId);
    noteStreamMove(oldKey, newKey);
    (void)updateStreamSummary(newKey);
    // Must follow the committed move: the query for the newest event then no longer finds the
    // moved one in the old stream.
    if (!oldKey.empty())
        (void)updateStreamSummary(oldKey);

    // If the old stream held events 5 and 9 and 9 has moved, its summary now shows 5 and the work
    // ends here. If it held only 9, eventId is 0 and the stream may go.
    if (oldKey.empty() || (oldStream && oldStream->eventId != 0)) {
        noteChange();
        return true;
    }
    // The old stream shows no event any more. Its row goes only when no event at all is left in it:
    // deleting it would take hidden events with it by cascade.
    if (!run("DELETE FROM Streams WHERE streamKey=? AND NOT EXISTS (SELECT 1 FROM Events WHERE streamKey=?)",
             {SqlValue::ofText(sv(oldKey)), SqlValue::ofText(sv(oldKey))}))
        return false;
    // Zero means that hidden events kept the row, and then the live stream stays as well.
    if (sqlite3_changes(_database.handle()) > 0) {
        if (oldStream)
            oldStream->markRemoved(true);
        else if (EventStream* live = EventStream::findLive(oldKey))
            live->markRemoved(true);
        (void)_database.ensureLegacyCallsStream();
    }
    noteChange();
    return true;
}

// The rows are collected in a local list, so out keeps its former content when the query fails.
// SQLite takes a negative limit as no limit.
bool SqlStorage::getUnreferencedAttachments(krel::array<TypedValue>& out, std::int32_t limit) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::array<TypedValue> found;
    if (!run("SELECT type,value from Attachments WHERE refCount=0 LIMIT ?", {SqlValue::ofInteger(limit)},
             [&](const SqlRow& row) { readTypedValueRow(found, row); }))
        return false;
    out = std::move(found);
    return true;
}

} // namespace Rurezizer::EventHistory
