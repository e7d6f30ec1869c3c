// Deleting events, streams, drafts and unreferenced attachments from the SQL event store, then
// bringing the live objects and the change summary in line.
//
// Every deletion first collects, inside the same nested transaction as its DELETE, what it needs
// afterwards (the ids of the events that go, the keys of the streams that lose events, the unread sum
// before), so that what the live objects are told matches exactly what the database removed. Only a
// transaction that committed changes anything in memory.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "krel_incident.h"
#include "shared/EventHistory/AttachmentPaths.h"
#include "shared/EventHistory/EventHistorySqlStorage_Rows.h"

namespace Rurezizer::EventHistory {

namespace {

using sqlRows::holdsNul;
using sqlRows::view;

// Identifiers bound per statement: far below SQLite's variable limit, large enough that a history of
// thousands of events goes in a few statements.
constexpr std::size_t idsPerStatement = 500;

// "eventId IN (?,?,...)" for ids[start, start + idsPerStatement).
SqlCondition idRange(const std::vector<std::uint32_t>& ids, std::size_t start) {
    SqlCondition out;
    out.text = "eventId IN (";
    const std::size_t end = std::min(ids.size(), start + idsPerStatement);
    for (std::size_t i = start; i < end; ++i) {
        out.text += i == start ? "?" : ",?";
        out.values.push_back(SqlValue::ofInteger(ids[i]));
    }
    out.text += ")";
    return out;
}

struct UnreferencedRow {
    std::uint32_t type = 0;
    krel::string value;
};

void readUnreferencedRow(std::vector<UnreferencedRow>& rows, const SqlRow& row) {
    if (row.columns() < 2 || !row[1])
        return;
    rows.push_back({static_cast<std::uint32_t>(sqlRows::integerColumn(row[0])),
                    krel::string(krel::array_const_ref<char>(row[1]))});
}

SqlCondition streamKeyCondition(krel::array_const_ref<char> key) {
    return {"Streams.streamKey=?", {SqlValue::ofText(view(key))}};
}

} // namespace

std::int32_t SqlStorage::storedUnreadSum(const SqlCondition& condition) {
    std::int64_t sum = 0;
    if (!run("SELECT SUM(unreadCount) FROM Streams WHERE " + condition.text, condition.values,
             sqlRows::integerInto(sum)))
        return -1;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, 0, INT32_MAX));
}

void SqlStorage::retire(Event& event) {
    if (event.state == Removed)
        return;
    // Held while the listeners run: one of them may drop the last other handle.
    const EventPointer<Event> hold(&event);
    event.markRemoving();
    notifyEventRemoved(event);
    event.markRemoved(true);
}

void SqlStorage::retireLiveEvents(const krel::array_set<std::uint32_t>& ids) {
    for (const std::uint32_t id : ids)
        if (Event* live = Event::findLive(id))
            retire(*live);
}

bool SqlStorage::renameEventStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    if (view(oldKey) == view(newKey) || holdsNul(oldKey) || holdsNul(newKey))
        return false;
    if (!_database.begin_nested())
        return false;
    const std::vector<SqlValue> keys{SqlValue::ofText(view(newKey)), SqlValue::ofText(view(oldKey))};
    // The new key's row must exist when events move: Events.streamKey references Streams.
    const bool ok = run("UPDATE Events SET streamKey=? WHERE streamKey=?", keys) &&
                    run("DELETE FROM Streams WHERE streamKey=?", {keys[1]});
    if (!ok) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;

    const krel::string oldText(oldKey);
    const krel::string newText(newKey);
    for (const std::uint32_t id : Event::liveIds())
        if (Event* live = Event::findLive(id); live && live->streamKey == oldText.view())
            live->streamKey = newText;
    changedStreamKeys.insert(oldText);
    changedStreamKeys.insert(newText);
    movedStreams.set(oldText, newText);
    if (EventStream* oldStream = EventStream::findLive(oldKey)) {
        if (EventStream* newStream = EventStream::findLive(newKey)) {
            bool copied = false;
            for (const auto& [key, attribute] : oldStream->attributes) {
                putAttribute(newStream->attributes, key.view(), attribute.value.view(), attribute.type);
                copied = true;
            }
            if (copied)
                newStream->markModified();
        }
        oldStream->markRemoved(true);
    }
    allEventsChanged = true;
    ++changeCount;
    scheduleChangeNotification();
    // The receiving stream's newest event and unread count now include the moved events.
    (void)updateStreamSummary(newText);
    return true;
}

bool SqlStorage::deleteEventStream(krel::array_const_ref<char> streamKey) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    if (holdsNul(streamKey))
        return false;
    const SqlCondition stream = streamKeyCondition(streamKey);
    if (!_database.begin_nested())
        return false;
    krel::array_set<std::uint32_t> ids;
    const std::int32_t before = storedUnreadSum(stream);
    // Events, attributes, parties and the draft of the stream go by cascade.
    const bool ok =
        before >= 0 &&
        run("SELECT eventId FROM Events WHERE streamKey=?", stream.values, sqlRows::idsInto(ids)) &&
        run("DELETE FROM Streams WHERE streamKey=?", stream.values);
    if (!ok) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;

    changedStreamKeys.insert(krel::string(streamKey));
    if (EventStream* live = EventStream::findLive(streamKey))
        live->markRemoved(true);
    retireLiveEvents(ids);
    allEventsChanged = true;
    ++changeCount;
    (void)_database.ensureLegacyCallsStream();
    scheduleChangeNotification();
    if (storedUnreadSum(stream) != before)
        notifyUnreadCountChanged(streamKey);
    return true;
}

bool SqlStorage::deleteMatchingEventStreams(const StreamQuery& query) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    // The party criterion goes into the DELETE as a sub-select: a party look-up that failed on its own
    // would otherwise drop the criterion and widen the deletion.
    StreamQuery rest = query;
    rest.partyUris.clear();
    SqlCondition condition = streamCondition(rest, StreamColumns::table);
    if (!query.partyUris.empty()) {
        condition.text +=
            " AND Streams.streamKey IN (SELECT streamKey FROM StreamParties WHERE genericUri IN (";
        for (std::int32_t i = 0; i < query.partyUris.size(); ++i) {
            condition.text += i == 0 ? "?" : ",?";
            condition.values.push_back(SqlValue::ofText(view(query.partyUris[i])));
        }
        condition.text += "))";
    }
    if (!_database.begin_nested())
        return false;
    krel::array_set<krel::string> keys;
    krel::array_set<std::uint32_t> ids;
    const std::int32_t before = storedUnreadSum(condition);
    const bool ok = before >= 0 &&
                    run("SELECT streamKey FROM Streams WHERE " + condition.text, condition.values,
                        sqlRows::textsInto(keys)) &&
                    run("SELECT eventId FROM Events WHERE Events.streamKey IN (SELECT Streams.streamKey FROM "
                        "Streams WHERE " +
                            condition.text + ")",
                        condition.values, sqlRows::idsInto(ids)) &&
                    run("DELETE FROM Streams WHERE " + condition.text, condition.values);
    if (!ok) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;

    for (const krel::string& key : keys)
        if (EventStream* live = EventStream::findLive(key.view()))
            live->markRemoved(true);
    retireLiveEvents(ids);
    allStreamsChanged = true;
    allEventsChanged = true;
    ++changeCount;
    (void)_database.ensureLegacyCallsStream();
    scheduleChangeNotification();
    if (storedUnreadSum(condition) != before)
        notifyUnreadCountChanged({});
    return true;
}

bool SqlStorage::deleteAllEvents() {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    const SqlCondition everything{"1", {}};
    if (!_database.begin_nested())
        return false;
    const std::int32_t before = storedUnreadSum(everything);
    // Drafts without a stream stay: they belong to no conversation.
    const bool ok = before >= 0 && run("DELETE FROM Streams", {});
    if (!ok) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;

    for (const krel::string& key : EventStream::liveKeys())
        if (EventStream* live = EventStream::findLive(key.view()))
            live->markRemoved(true);
    // New events were never stored and stay in use.
    for (const std::uint32_t id : Event::liveIds())
        if (Event* live = Event::findLive(id); live && live->state != New)
            retire(*live);
    allStreamsChanged = true;
    allEventsChanged = true;
    ++changeCount;
    (void)_database.ensureLegacyCallsStream();
    scheduleChangeNotification();
    if (storedUnreadSum(everything) != before)
        notifyUnreadCountChanged({});
    return true;
}

bool SqlStorage::deleteMatchingEvents(const Query& query) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    const SqlCondition condition = eventCondition(query, EventColumns::table);
    if (!_database.begin_nested())
        return false;
    krel::array_set<krel::string> keys;
    krel::array_set<std::uint32_t> ids;
    const bool ok =
        run("SELECT streamKey FROM Events WHERE " + condition.text + " GROUP BY streamKey", condition.values,
            sqlRows::textsInto(keys)) &&
        run("SELECT eventId FROM Events WHERE " + condition.text, condition.values, sqlRows::idsInto(ids)) &&
        run("DELETE FROM Events WHERE " + condition.text, condition.values);
    if (!ok) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;

    retireLiveEvents(ids);
    allEventsChanged = true;
    for (const krel::string& key : keys)
        (void)updateStreamSummary(key);
    ++changeCount;
    scheduleChangeNotification();
    return true;
}

bool SqlStorage::deleteEvents(const krel::array_set<std::uint32_t>& eventIds) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    if (eventIds.empty())
        return true;
    const std::vector<std::uint32_t> ids(eventIds.begin(), eventIds.end());
    if (!_database.begin_nested())
        return false;
    krel::array_set<krel::string> keys;
    bool ok = true;
    for (std::size_t start = 0; ok && start < ids.size(); start += idsPerStatement) {
        const SqlCondition range = idRange(ids, start);
        ok = run("SELECT streamKey FROM Events WHERE " + range.text + " GROUP BY streamKey", range.values,
                 sqlRows::textsInto(keys)) &&
             run("DELETE FROM Events WHERE " + range.text, range.values);
    }
    if (!ok) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;

    // Every asked id, whether or not it had a row: the caller's view of it may be stale.
    for (const std::uint32_t id : eventIds)
        changedEventIds.insert(id);
    retireLiveEvents(eventIds);
    ++changeCount;
    scheduleChangeNotification();
    for (const krel::string& key : keys)
        (void)updateStreamSummary(key);
    return true;
}

bool SqlStorage::deleteUnreferencedAttachment(std::uint32_t type, krel::array_const_ref<char> value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    if (holdsNul(value))
        return false;
    return run("DELETE FROM Attachments WHERE type=? AND value=? AND refCount=0",
               {SqlValue::ofInteger(type), SqlValue::ofText(view(value))});
}

bool SqlStorage::deleteUnreferencedAttachments() {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    return run("DELETE FROM Attachments WHERE refCount=0", {});
}

bool SqlStorage::deleteDraft(const krel::optional<krel::string>& streamKey) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    if (!streamKey)
        return run("DELETE FROM Drafts WHERE streamKey IS NULL", {});
    if (holdsNul(streamKey->view()))
        return false;
    // Its remote users, attributes and attachments go by cascade.
    return run("DELETE FROM Drafts WHERE streamKey=?", {SqlValue::ofText(view(streamKey->view()))});
}

std::int32_t SqlStorage::deleteUnreferencedAttachmentFiles(std::int32_t limit) {
    KREL_ASSERT_SEQUENCE(_sequence);
    settleDeferredTurn();
    std::vector<UnreferencedRow> rows;
    if (!run("SELECT type,value FROM Attachments WHERE refCount=0 LIMIT ?", {SqlValue::ofInteger(limit)},
             [&](const SqlRow& row) { readUnreferencedRow(rows, row); }))
        return -1;
    const krel::array<krel::filesystem2::path> folders = attachmentFolders();
    std::int32_t removed = 0;
    for (const UnreferencedRow& row : rows) {
        Attribute stored;
        stored.type = row.type;
        stored.value = row.value;
        const bool expandable = (row.type & AttributeExpandablePath) != 0;
        const krel::filesystem2::path file = attributePath(stored);
        // Without the expanding service now, the path may still be ours later: keep the row.
        if (expandable && file.empty())
            continue;
        // Only the canonical text of a path inside our folders names a file we may delete; any other
        // row is dropped without touching what it names.
        const krel::string text = file.to_string();
        const bool canonical = expandable || text == row.value.view();
        if (!file.empty() && canonical && isAttachmentFilePath(file, folders)) {
            const std::string name(text.data(), static_cast<std::size_t>(text.size()));
            if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
                const int error = errno;
                if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                    s.message("Unreferenced attachment file not deleted");
                    s.add_field("State", krel::string_ref("kept"));
                    s.add_field("Errno", error);
                }
                continue;
            }
        }
        if (deleteUnreferencedAttachment(row.type, row.value.view()))
            ++removed;
    }
    return removed;
}

} // namespace Rurezizer::EventHistory
