// The stream side of the event-history store: pages of streams with their attributes and parties,
// counts and unread sums, writing a stream, and the summary (newest visible event, unread count) that
// every write of events or streams ends with.

#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/EventHistory/EventHistorySqlStorage_Rows.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <utility>

#include <sqlite3.h>

namespace Rurezizer::EventHistory {

namespace {

// A page of streams is built in steps: the matching rows are counted, the page is read, and three
// loaders add attributes, parties and party attributes. Streams that are already live are used as
// they are, and the loaders pass them over. Parties must be loaded before their attributes, which
// are attached by looking the party up. Saving a stream rewrites its parties and attributes in one
// nested transaction and ends with the summary. The summary is worked out again from the event
// rows, then written to the stream's row and copied into the live object if there is one.
std::string_view sv(krel::array_const_ref<char> text) {
    return {text.data(), static_cast<std::size_t>(text.size())};
}

// A NULL column becomes the empty text, so the row readers below need no test of their own.
krel::array_const_ref<char> text(const char* value) {
    return krel::array_const_ref<char>(value ? value : "");
}

using sqlRows::idColumn;
using sqlRows::realColumn;

// Sub-record rows of a stream page, by the stream key in their first column.
struct StreamOwners {
    using List = EventStreamList;
    static krel::array_const_ref<char> key(const char* value) { return text(value); }
    // Would match a live entry too, but the loaders do not ask for the keys of live streams, so no
    // sub-record rows arrive for them.
    static EventStream* owned(const EventStreamList::Entry& entry, krel::array_const_ref<char> key) {
        return sv(entry.stream->streamKey) == sv(key) ? entry.stream.get() : nullptr;
    }
};
using StreamSubRecords = sqlRows::SubRecordRows<StreamOwners>;

// Needs all six columns and a key; other rows are skipped, so a page can hold fewer entries than
// rows were read.
void readStreamRow(EventStreamList& list, const SqlRow& row) {
    if (row.columns() < 6 || !row[0])
        return;
    const krel::array_const_ref<char> key(row[0]);
    // A live object may carry changes that are not written yet, so it is not overwritten from the
    // row. The flag true keeps the loaders from adding its parties and attributes a second time.
    if (EventStream* live = EventStream::findLive(key)) {
        list.entries.push_back({StreamPointer(live), true});
        return;
    }
    // The constructor registers the stream in the live-stream map.
    StreamPointer stream(new EventStream(key, idColumn(row[1])));
    stream->lastEventTimestamp = realColumn(row[2]);
    stream->lastSeenTimestamp = realColumn(row[3]);
    stream->unreadCount = idColumn(row[4]);
    // NULL and 0 both read as closed.
    stream->isOpen = row[5] && strictInt32(krel::array_const_ref<char>(row[5])) != 0;
    stream->state = Stored;
    list.entries.push_back({std::move(stream), false});
}

using SubRecordReader = sqlRows::SubRecordReader<EventStream>;

// Column 0 is the owner's key, already used to find the stream; the name, type and value follow. A
// NULL type becomes 0.
void readStreamAttributeRow(EventStream& stream, const SqlRow& row) {
    putAttribute(stream.attributes, text(row[1]), text(row[3]),
                 row[2] ? static_cast<std::uint32_t>(strictInt32(krel::array_const_ref<char>(row[2]))) : 0);
    // Only a passing mark while a page is loaded: getEventStreams sets the state back to Stored at
    // the end.
    stream.markModified();
}
// The number is the least count of columns a row must have. It has to stay above the highest index
// the reader uses, here 3, because the reader does not check again.
constexpr SubRecordReader streamAttributeRows{4, readStreamAttributeRow};

// The party is built from its current transport address in column 2; the generic address in column
// 1 is what its attributes are matched by later.
void readStreamPartyRow(EventStream& stream, const SqlRow& row) {
    StreamParty party(text(row[2]));
    party.genericUri = krel::string(text(row[1]));
    party.displayName = krel::string(text(row[3]));
    party.contactLabel = krel::string(text(row[4]));
    party.externalId = krel::string(text(row[5]));
    // A contact id is kept only together with a source that from_string recognises in one of its
    // two modes. With a NULL or unknown source both fields stay as the constructor left them.
    if (row[7]) {
        auto source = Contacts::ContactSourceType::from_string(text(row[7]), true);
        if (!source)
            source = Contacts::ContactSourceType::from_string(text(row[7]), false);
        if (source) {
            party.contactId = krel::string(text(row[6]));
            party.contactSource = *source;
        }
    }
    party.quickDialRecordId = krel::string(text(row[8]));
    party.buddyUri = krel::string(text(row[9]));
    stream.addParty(std::move(party));
}
constexpr SubRecordReader streamPartyRows{10, readStreamPartyRow};

// The query joins the party table so that column 1 brings the party's generic address, by which
// the party is found here. An index at or past the end means that there is no such party, and the
// row is dropped.
void readStreamPartyAttributeRow(EventStream& stream, const SqlRow& row) {
    const std::int32_t index = stream.findParty(text(row[1]));
    if (index >= stream.parties.size())
        return;
    // Party attributes come back as plain texts: the stored type is not read.
    putAttribute(stream.parties[index].attributes, text(row[2]), text(row[3]), AttributeText);
    stream.markModified();
}
constexpr SubRecordReader streamPartyAttributeRows{4, readStreamPartyAttributeRow};

// The keys of the streams read from rows (not already live), as bound values of an "IN (...)" list.
std::string unloadedKeys(const EventStreamList& list, std::vector<SqlValue>& values) {
    std::string marks;
    for (const EventStreamList::Entry& entry : list.entries) {
        if (entry.live || !entry.stream)
            continue;
        // Two streams give "?,?". An empty result means that there is nothing to load, and the
        // loaders then run no query. The marks and the values grow together, so their numbers
        // agree.
        marks += marks.empty() ? "?" : ",?";
        values.push_back(SqlValue::ofText(sv(entry.stream->streamKey)));
    }
    return marks;
}

// The seen time and unread count as they stood before a summary is worked out again; the old count
// is later compared with the new one.
struct UnreadState {
    bool found = false;
    double seen = 0;
    std::uint32_t unread = 0;
};

void readUnreadState(UnreadState& state, sqlite3_stmt* row) {
    state.found = true;
    state.seen = sqlite3_column_double(row, 0);
    const sqlite3_int64 count = sqlite3_column_int64(row, 1);
    // A count outside the 32-bit range, or a negative one, reads as 0 instead of being cut to an
    // unrelated number.
    state.unread = count > 0 && count <= 0xffffffffLL ? static_cast<std::uint32_t>(count) : 0;
}

// The flag tells a stream with no visible event from one whose newest event has the timestamp 0.
struct LatestEvent {
    bool found = false;
    std::uint32_t id = 0;
    double timestamp = 0;
};

void readLatestEvent(LatestEvent& latest, sqlite3_stmt* row) {
    latest.found = true;
    const sqlite3_int64 id = sqlite3_column_int64(row, 0);
    latest.id = id > 0 && id <= 0xffffffffLL ? static_cast<std::uint32_t>(id) : 0;
    latest.timestamp = sqlite3_column_double(row, 1);
}

} // namespace

// The total covers all streams that match the query, not just those on the page. If counting
// fails, out is emptied; if reading the page fails, out holds the total and the rows read so far.
// A failing loader does not make the call fail: the page is returned with what could be read.
bool SqlStorage::getEventStreams(EventStreamList& out, const StreamQuery& query, const QueryPage& page) {
    KREL_ASSERT_SEQUENCE(_sequence);
    SqlCondition condition = streamCondition(query);
    const krel::optional<std::int32_t> total =
        readCount("SELECT count(*) from Streams s WHERE " + condition.text, condition.values);
    if (!total) {
        out.clear();
        out.totalCount = 0;
        return false;
    }
    // readStreamRow picks these six columns by position, so the two must change together.
    std::string sql = "SELECT s.streamKey,s.eventId,s.lastEventTimestamp,s.lastSeenTimestamp,s.unreadCount,"
                      "s.isOpen FROM Streams s WHERE " +
                      condition.text + " ORDER BY s.lastEventTimestamp ";
    // With neither order set, no direction is written and SQLite sorts ascending.
    if (page.order == QueryPage::Ascending)
        sql += "ASC ";
    else if (page.order == QueryPage::Descending)
        sql += "DESC ";
    // Follows the count query, which uses the same values and must not see those of the limit.
    appendLimit(sql, condition.values, page);
    EventStreamList list;
    list.totalCount = *total;
    if (!run(sql, condition.values, [&](const SqlRow& row) { readStreamRow(list, row); })) {
        out = std::move(list);
        return false;
    }
    (void)loadStreamAttributes(list);
    (void)loadStreamParties(list);
    (void)loadStreamPartyAttributes(list);
    // What the loaders filled in is what is stored: nothing to write back.
    for (EventStreamList::Entry& entry : list.entries)
        if (!entry.live)
            entry.stream->state = Stored;
    out = std::move(list);
    return true;
}

bool SqlStorage::loadStreamAttributes(EventStreamList& list) {
    std::vector<SqlValue> keys;
    const std::string marks = unloadedKeys(list, keys);
    if (marks.empty())
        return true;
    StreamSubRecords rows(list);
    // Sorting by stream key keeps the rows of one owner together, so the entry found last usually
    // matches the next row without a search.
    return run("SELECT streamKey,key,type,value FROM StreamAttributes WHERE streamKey in (" + marks +
                   ") ORDER BY streamKey",
               keys, rows.reader(streamAttributeRows));
}

bool SqlStorage::loadStreamParties(EventStreamList& list) {
    std::vector<SqlValue> keys;
    const std::string marks = unloadedKeys(list, keys);
    if (marks.empty())
        return true;
    StreamSubRecords rows(list);
    return run("SELECT streamKey,genericUri,currentTransportUri,displayName,contactLabel,externalId,contactId,"
               "contactSource,quickDialRecordId,buddyUri FROM StreamParties WHERE streamKey in (" +
                   marks + ") ORDER BY streamKey",
               keys, rows.reader(streamPartyRows));
}

// Must run after loadStreamParties: a row whose party is not yet in the stream is dropped by its
// reader.
bool SqlStorage::loadStreamPartyAttributes(EventStreamList& list) {
    std::vector<SqlValue> keys;
    const std::string marks = unloadedKeys(list, keys);
    if (marks.empty())
        return true;
    StreamSubRecords rows(list);
    return run("SELECT streamKey,genericUri,key,value FROM StreamPartyAttributes spa, StreamParties sp WHERE "
               "spa.streamPartyId = sp.streamPartyId AND streamKey in (" +
                   marks + ") ORDER BY streamKey, spa.streamPartyId",
               keys, rows.reader(streamPartyAttributeRows));
}

// A failed query gives 0 as well, so the result does not tell an error from an empty store.
std::int32_t SqlStorage::countEventStreams(const StreamQuery& query) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const SqlCondition condition = streamCondition(query);
    return readCount("SELECT COUNT(*) FROM Streams s WHERE " + condition.text, condition.values).value_or(0);
}

std::int32_t SqlStorage::getUnreadCount(const StreamQuery& query) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const SqlCondition condition = streamCondition(query);
    // A sum over no stream is NULL, which reads as 0.
    return readCount("SELECT SUM(unreadCount) FROM Streams s WHERE " + condition.text, condition.values).value_or(0);
}

// Parties and attributes are written in full on each call, whatever the stream's state. A stream
// that has been removed reports true without a write.
bool SqlStorage::saveEventStream(EventStream& stream) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A removed stream has no row to write to, and must not get one back.
    if (stream.state == Removed)
        return true;
    const krel::string& key = stream.streamKey;
    if (!_database.begin_nested())
        return false;
    // Gathers the statements so that a failure in any one of them leads to the single rollback
    // below.
    auto rows = [&]() {
        // The insert has an effect only if the stream has no row yet; the update then sets the
        // open flag and seen time in either case. Events up to the seen time are marked read with
        // a small margin: 100.0 seen covers events up to 100.0001, so a slight difference between
        // two stored times does not leave one unread.
        if (!runPrepared(insertStream, {Bound::of(key), Bound::ofReal(stream.lastEventTimestamp)}) ||
            !runPrepared(updateStreamState, {Bound::of(static_cast<std::int64_t>(stream.isOpen ? 1 : 0)),
                                             Bound::ofReal(stream.lastSeenTimestamp), Bound::of(key)}) ||
            !runPrepared(markStreamEventsRead, {Bound::ofReal(stream.lastSeenTimestamp + 0.0001), Bound::of(key)}) ||
            !runPrepared(deleteStreamParties, {Bound::of(key)}) || !runPrepared(deleteStreamAttributes, {Bound::of(key)}))
            return false;
        for (const StreamParty& party : stream.parties) {
            if (!runPrepared(insertStreamParty,
                             {Bound::of(key), Bound::of(party.genericUri), Bound::of(party.currentTransportUri),
                              Bound::of(party.displayName), Bound::of(party.contactLabel), Bound::of(party.externalId),
                              Bound::of(party.contactId),
                              Bound::of(party.contactSource ? party.contactSource->to_string()
                                                            : krel::array_const_ref<char>()),
                              Bound::of(party.quickDialRecordId), Bound::of(party.buddyUri)}))
                return false;
            // Taken before the attributes are inserted, since each of those inserts changes the
            // value and the next attribute would be tied to the wrong party.
            const sqlite3_int64 partyId = sqlite3_last_insert_rowid(_database.handle());
            for (const auto& [name, attribute] : party.attributes)
                if (!runPrepared(insertStreamPartyAttribute,
                                 {Bound::of(static_cast<std::int64_t>(partyId)), Bound::of(name),
                                  Bound::of(static_cast<std::int64_t>(attribute.type)), Bound::of(attribute.value)}))
                    return false;
        }
        for (const auto& [name, attribute] : stream.attributes)
            if (!runPrepared(insertStreamAttribute, {Bound::of(key), Bound::of(name),
                                                     Bound::of(static_cast<std::int64_t>(attribute.type)),
                                                     Bound::of(attribute.value)}))
                return false;
        // Run inside the nested block, after the events were marked read, so that the new unread
        // count is committed or undone together with the rows.
        return updateStreamSummary(key);
    };
    if (!rows()) {
        (void)_database.rollback_nested();
        return false;
    }
    if (!endNested())
        return false;
    if (_turn.open)
        noteDeferredStream(key);
    changedStreamKeys.insert(key);
    // Set last, since the summary may have marked the live stream modified although its row has
    // just been written.
    stream.state = Stored;
    noteChange();
    return true;
}

// Finds the newest visible event, counts the unread ones, writes both to the stream's row and then
// brings the live object into line. It opens no transaction of its own; saveEventStream calls it
// within one.
bool SqlStorage::updateStreamSummary(krel::array_const_ref<char> key) {
    EventStream* const live = EventStream::findLive(key);
    UnreadState previous;
    // The live object is preferred to the row because its seen time may be newer than the stored
    // one.
    if (live) {
        previous.seen = live->lastSeenTimestamp;
        previous.unread = live->unreadCount;
    } else if (!readPrepared(selectStreamUnreadState, {Bound::of(key)},
                             [&](sqlite3_stmt* row) { readUnreadState(previous, row); })) {
        return false;
    }
    LatestEvent latest;
    if (!readPrepared(selectLatestEvent, {Bound::of(key)}, [&](sqlite3_stmt* row) { readLatestEvent(latest, row); }))
        return false;
    // Stays 0 without a query if there is no visible event, because hidden events are not counted
    // either.
    std::uint32_t unread = 0;
    if (latest.found) {
        sqlite3_int64 count = 0;
        // An event counts if it is flagged unread and is later than the seen time. With 100 seen
        // and flagged events at 90, 110 and 120, the count is 2.
        if (!readPrepared(countUnreadEvents, {Bound::of(key), Bound::ofReal(previous.seen)},
                          [&](sqlite3_stmt* row) { count = sqlite3_column_int64(row, 0); }))
            return false;
        unread = count > 0 && count <= 0xffffffffLL ? static_cast<std::uint32_t>(count) : 0;
        // The seen time is written back too, so one known only to the live object reaches the row
        // here.
        if (!runPrepared(updateStreamSummaryRow,
                         {Bound::id(latest.id), Bound::ofReal(latest.timestamp), Bound::ofReal(previous.seen),
                          Bound::of(static_cast<std::int64_t>(unread)), Bound::of(key)}))
            return false;
        if (live) {
            live->lastEventTimestamp = latest.timestamp;
            // A new count or timestamp alone does not mark the stream modified; only a different
            // newest event does.
            if (live->eventId != latest.id) {
                live->eventId = latest.id;
                live->markModified();
            }
            live->unreadCount = unread;
        }
    } else {
        // Clears the event and the count but leaves both times in the row as they were.
        if (!runPrepared(clearStreamSummaryRow, {Bound::of(key)}))
            return false;
        if (live) {
            if (live->eventId != 0) {
                live->eventId = 0;
                live->markModified();
            }
            live->unreadCount = 0;
        }
    }
    changedStreamKeys.insert(krel::string(key));
    // Told only when the number differs, for example 3 before and 2 now, and after the row and the
    // live object have the new value, so that a listener reading the stream sees it.
    if (unread != previous.unread)
        notifyUnreadCountChanged(key);
    return true;
}

} // namespace Rurezizer::EventHistory
