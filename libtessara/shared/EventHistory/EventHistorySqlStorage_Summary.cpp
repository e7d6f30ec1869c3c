// A stream row's summary after its events changed: the newest visible event and the number of unread
// events after the seen time, written to the row and to the live stream.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include <algorithm>
#include <climits>

#include "shared/EventHistory/EventHistorySqlStorage_Rows.h"

namespace Rurezizer::EventHistory {

namespace {

// The defaults stand when the stream has no row: with a seen time of 0, every visible unread event
// with a positive timestamp counts as unread.
struct UnreadState {
    double seen = 0;
    std::int64_t unread = 0;
};

void readUnreadState(void* context, int columns, const char* const* values) {
    if (columns < 2)
        return;
    auto& state = *static_cast<UnreadState*>(context);
    state.seen = sqlRows::realColumn(values[0]);
    state.unread = sqlRows::integerColumn(values[1]);
}

// A stream without visible events yields no row, so found stays false and eventId stays 0.
struct Latest {
    bool found = false;
    std::uint32_t eventId = 0;
    double timestamp = 0;
};

void readLatest(void* context, int columns, const char* const* values) {
    if (columns < 2)
        return;
    auto& latest = *static_cast<Latest*>(context);
    latest.found = true;
    latest.eventId = sqlRows::idColumn(values[0]);
    latest.timestamp = sqlRows::realColumn(values[1]);
}

} // namespace

// Each failed statement returns before the live stream, the change summary or the listeners are
// touched, so these never run ahead of a failed write.
bool SqlStorage::updateStreamSummary(const krel::string& key) {
    const std::vector<SqlValue> keyValue{SqlValue::ofText(sqlRows::view(key.view()))};
    EventStream* const live = EventStream::findLive(key.view());
    UnreadState previous;
    // A live stream's own values take precedence over its row, and the UPDATE below writes its
    // seen time back.
    if (live) {
        previous.seen = live->lastSeenTimestamp;
        previous.unread = live->unreadCount;
    } else if (!run("SELECT lastSeenTimestamp, unreadCount FROM Streams WHERE streamKey=?", keyValue,
                    readUnreadState, &previous)) {
        return false;
    }
    Latest latest;
    if (!run("SELECT eventId,timestamp FROM Events WHERE streamKey=? AND hidden=0 "
             "ORDER BY timestamp DESC, eventId DESC LIMIT 1",
             keyValue, readLatest, &latest))
        return false;
    std::int64_t unread = 0;
    // Without a visible event only the event id and the count are reset; the row and the live
    // stream keep their last event time.
    if (latest.found) {
        // The comparison is strict: with a seen time of 100, unread events at 100 and 105 give a
        // count of 1.
        if (!run("SELECT COUNT(*) FROM Events WHERE streamKey=? AND unread=1 AND hidden=0 AND timestamp>?",
                 {keyValue[0], SqlValue::ofReal(previous.seen)}, sqlRows::integer, &unread))
            return false;
        if (!run("UPDATE Streams SET "
                 "eventId=NULLIF(?,0),lastEventTimestamp=?,lastSeenTimestamp=?,unreadCount=? "
                 "WHERE streamKey=?",
                 {SqlValue::ofInteger(latest.eventId), SqlValue::ofReal(latest.timestamp),
                  SqlValue::ofReal(previous.seen), SqlValue::ofInteger(unread), keyValue[0]},
                 nullptr, nullptr))
            return false;
    } else if (!run("UPDATE Streams SET eventId=NULL,unreadCount=0 WHERE streamKey=?", keyValue, nullptr,
                    nullptr)) {
        return false;
    }
    if (live) {
        if (latest.found)
            live->lastEventTimestamp = latest.timestamp;
        // Only a different newest event marks the stream modified; a new time or count alone does
        // not.
        if (live->eventId != latest.eventId) {
            live->eventId = latest.eventId;
            live->markModified();
        }
        live->unreadCount = static_cast<std::uint32_t>(std::clamp<std::int64_t>(unread, 0, UINT32_MAX));
    }
    // This only adds to the summary; noteChange is not called here, so posting the notification is
    // up to the caller.
    changedStreamKeys.insert(key);
    // Listeners run inside this call, after the live count is set, so they read the new value.
    if (unread != previous.unread)
        notifyUnreadCountChanged(key.view());
    return true;
}

} // namespace Rurezizer::EventHistory
