// Live events and streams whose rows a deletion took: after a deletion expressed as a query the
// store cannot tell from the statement which rows went, so it asks the database which live objects
// still have a row and retires the others.

#include "shared/EventHistory/EventHistorySqlStorage.h"

#include <algorithm>
#include <string>

#include <sqlite3.h>

namespace Rurezizer::EventHistory {

namespace {

std::string_view sv(krel::array_const_ref<char> text) {
    return {text.data(), static_cast<std::size_t>(text.size())};
}

// The keys and ids that still have a row; a NULL is no row's.
auto keysInto(krel::array_set<krel::string>& keys) {
    return [&keys](const SqlRow& row) {
        if (row.columns() >= 1 && row[0])
            keys.insert(krel::string(krel::array_const_ref<char>(row[0])));
    };
}

auto idsInto(krel::array_set<std::uint32_t>& ids) {
    return [&ids](const SqlRow& row) {
        if (row.columns() >= 1 && row[0])
            ids.insert(static_cast<std::uint32_t>(strictInteger(krel::array_const_ref<char>(row[0]), 0, 0xffffffffLL)));
    };
}

} // namespace

void SqlStorage::markRemovedEventStreams() {
    krel::array<krel::string> asked;
    for (const krel::string& key : EventStream::liveKeys()) {
        const EventStream* stream = EventStream::findLive(key);
        if (stream && stream->state != Removed)
            asked.push_back(key);
    }
    if (asked.empty())
        return;
    // One statement for all keys, bound; only beyond SQLite's limit of bound values are there more.
    sqlite3* const connection = _database.handle();
    const std::int32_t batch =
        std::max(1, connection ? sqlite3_limit(connection, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 1);
    krel::array_set<krel::string> kept;
    for (std::int32_t first = 0; first < asked.size(); first += batch) {
        std::string sql = "SELECT streamKey FROM Streams WHERE streamKey IN (";
        std::vector<SqlValue> values;
        for (std::int32_t i = first; i < asked.size() && i < first + batch; ++i) {
            sql += values.empty() ? "?" : ",?";
            values.push_back(SqlValue::ofText(sv(asked[i])));
        }
        sql += ")";
        if (!run(sql, values, keysInto(kept)))
            return;
    }
    for (const krel::string& key : asked) {
        if (kept.contains(key))
            continue;
        if (EventStream* stream = EventStream::findLive(key))
            stream->markRemoved(true);
    }
}

void SqlStorage::markRemovedEvents() {
    krel::array<std::uint32_t> asked;
    for (const std::uint32_t id : Event::liveIds()) {
        const Event* event = Event::findLive(id);
        if (event && event->state != New && event->state != Removed)
            asked.push_back(id);
    }
    if (asked.empty())
        return;
    // Identifiers are numbers of our own making; they go into the text as digits.
    std::string sql = "SELECT eventId FROM Events WHERE eventId IN (";
    for (std::int32_t i = 0; i < asked.size(); ++i) {
        if (i != 0)
            sql += ',';
        sql += std::to_string(asked[i]);
    }
    sql += ")";
    krel::array_set<std::uint32_t> kept;
    if (!run(sql, {}, idsInto(kept)))
        return;
    for (const std::uint32_t id : asked) {
        if (kept.contains(id))
            continue;
        Event* event = Event::findLive(id);
        if (!event)
            continue;
        // Held while the listeners run: one of them may drop the last other handle.
        const EventPointer<Event> hold(event);
        event->markRemoving();
        notifyEventRemoved(*event);
        event->markRemoved(true);
    }
}

} // namespace Rurezizer::EventHistory
