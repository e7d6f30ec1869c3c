/*
 * Turns query objects into SQL conditions and reads events, counts and distinct values through
 * them. A condition travels as text plus bound values, and the two must grow in step, because the
 * nth value answers the nth question mark. An event page is read in stages: the matches are
 * counted, the event rows are read, then loaders fill in the sub-records of events that were not
 * already live in memory. Rows arrive as column texts, which row readers turn into fields by
 * position. Prepared statements are kept in a small cache and reused; without an open connection a
 * run answers false.
 */
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/EventHistory/EventHistorySqlStorage_Rows.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "krel_incident.h"
#include "krel_peer_address.h"

#include <sqlite3.h>

namespace Rurezizer::EventHistory {

namespace {

// Timestamps are compared with this much slack: stored times went through text and back.
constexpr double timeSlack = 0.0001;

// The view owns nothing: it is valid only as long as the text it was made from. The length is
// taken over as it is, so a NUL inside the text stays part of the view.
std::string_view sv(krel::array_const_ref<char> text) {
    return {text.data(), static_cast<std::size_t>(text.size())};
}

// Ends the text before its first NUL, so "ab\0cd" becomes "ab"; a text without a NUL comes back
// whole. The result still points into the caller's text.
std::string_view cut(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// The prefix has to match how the surrounding statement names the table. Once a statement says
// "FROM Events e", SQLite no longer resolves "Events.eventId", so the reads below need the "e."
// form, while a statement on the bare table needs the full name.
const char* eventPrefix(EventColumns columns) {
    return columns == EventColumns::table ? "Events." : "e.";
}
const char* streamPrefix(StreamColumns columns) {
    return columns == StreamColumns::table ? "Streams." : "s.";
}

// SQLite refuses LIKE patterns above this many bytes (its compiled-in limit).
constexpr std::size_t likePatternLimit = 50000;

// `column` starts with (or, `anywhere`, contains) the text, ASCII letters compared without regard to
// case. Up to SQLite's pattern limit an escaped LIKE; beyond it, and for a text holding a NUL (LIKE
// ends its pattern there), the same test through instr(), which compares by length, has no limit
// and, over lower(), folds the same letters as LIKE does.
void likeClause(SqlCondition& out, const std::string& column, std::string_view text, bool anywhere) {
    // Two forms of one test. For the text "50%" the LIKE pattern is "50\%%" as a prefix and
    // "%50\%%" anywhere: the escaped sign is literal and the last one is the wildcard. The size
    // limit is checked on the finished pattern, because escaping can nearly double the length of
    // the text.
    if (text.find('\0') == std::string_view::npos) {
        std::string pattern = (anywhere ? "%" : "") + escapeLike(text) + "%";
        if (pattern.size() <= likePatternLimit) {
            out.text += column + " LIKE ? ESCAPE '\\'";
            out.values.push_back(SqlValue::ofText(pattern));
            return;
        }
    }
    // instr() gives the 1-based position of the first match and 0 for none, so "=1" means that the
    // column starts with the text and ">0" that it contains it. The text is bound whole here,
    // because a NUL in it may be the very reason for taking this branch.
    out.text += "instr(lower(" + column + "),lower(?))" + (anywhere ? ">0" : "=1");
    out.values.push_back(SqlValue::ofWholeText(text));
}

// "(a.value=? OR a.value=?)" or its prefix form, with the values appended.
void valueCondition(SqlCondition& out, const krel::array<krel::string>& values, bool prefix) {
    // The parentheses keep the OR list together inside the AND chain around it. Callers must not
    // pass an empty list: the result would be "()", which is not valid SQL.
    out.text += "(";
    bool first = true;
    for (const krel::string& value : values) {
        if (!first)
            out.text += " OR ";
        first = false;
        if (prefix) {
            likeClause(out, "a.value", sv(value), false);
        } else {
            out.text += "a.value=?";
            out.values.push_back(SqlValue::ofWholeText(sv(value)));
        }
    }
    out.text += ")";
}

// A sub-select counting matching rows of `from` (its owner link written with the prefix), then `test`.
void attributeClause(SqlCondition& out, const char* from, const char* link, const char* prefix,
                     const char* ownerColumn, const krel::string& key,
                     const krel::array<krel::string>* values, bool prefixValues, const char* test) {
    // With two values and the prefix "e." this yields: AND (SELECT COUNT(*) FROM EventAttributes a
    // WHERE a.eventId=e.eventId AND a.key=? AND (a.value=? OR a.value=?)) != 0. The key is bound
    // before the values because its question mark comes first. With no values the presence of the
    // key alone decides, so "== 0" then means that the owner lacks the key altogether.
    out.text += " AND (SELECT COUNT(*) FROM ";
    out.text += from;
    out.text += " WHERE ";
    out.text += link;
    out.text += prefix;
    out.text += ownerColumn;
    out.text += " AND a.key=?";
    out.values.push_back(SqlValue::ofWholeText(sv(key)));
    if (values && !values->empty()) {
        out.text += " AND ";
        valueCondition(out, *values, prefixValues);
    }
    out.text += ") ";
    out.text += test;
    out.text += " ";
}

// An event matches when at least one of its remote users has the text in one of three columns: the
// generic address, the transport address or the display name. The inner parentheses keep the OR
// terms tied to the event link; without them a match on another event's user would count. The text
// is bound three times, once for each column.
void remoteUserClause(SqlCondition& out, const char* prefix, const krel::string& text, bool anywhere) {
    out.text += " AND (SELECT COUNT(*) FROM RemoteUsers u WHERE u.eventId=";
    out.text += prefix;
    out.text += "eventId AND (";
    likeClause(out, "u.genericUri", sv(text), anywhere);
    out.text += " OR ";
    likeClause(out, "u.transportUri", sv(text), anywhere);
    out.text += " OR ";
    likeClause(out, "u.displayName", sv(text), anywhere);
    out.text += ")) > 0 ";
}

// Column texts as values (NULL and malformed numbers give 0).
std::int32_t intColumn(const char* text) {
    if (!text)
        return 0;
    return strictInt32(krel::array_const_ref<char>(text));
}

using sqlRows::idColumn;
using sqlRows::realColumn;

// A NULL column and an empty text both become an empty string; a caller that must tell them apart
// has to test the column pointer first, as readEventRow does for the stream key.
krel::string textColumn(const char* text) {
    return text ? krel::string(krel::array_const_ref<char>(text)) : krel::string();
}

// Sub-record rows of an event page, by the event id in their first column.
struct EventOwners {
    using List = EventList;
    // Sub-record statements select the event id first, and this is what ties a row to its event.
    // An entry is the owner only when the ids are equal; otherwise the answer is null.
    static std::uint32_t key(const char* text) { return idColumn(text); }
    static Event* owned(const EventList::Entry& entry, std::uint32_t eventId) {
        return entry.event->eventId == eventId ? entry.event.get() : nullptr;
    }
};
using EventSubRecords = sqlRows::SubRecordRows<EventOwners>;

// Column positions follow the SELECT list in getEvents; changing one means changing the other. A
// row with fewer than eight columns is ignored.
void readEventRow(EventList& list, const SqlRow& row) {
    if (row.columns() < 8)
        return;
    const std::uint32_t id = idColumn(row[0]);
    // An event already live in memory is used as it stands and the row's values are dropped, so
    // changes made to the object are not overwritten by the stored state. The true flag marks the
    // entry as live, which keeps the sub-record loaders away from it.
    if (Event* live = Event::findLive(id)) {
        list.entries.push_back({EventPointer<Event>(live), true});
        return;
    }
    // A row of an unknown kind cannot be shown or written back; leave it out of the page.
    EventPointer<Event> event = Event::create(static_cast<std::uint32_t>(intColumn(row[3])));
    if (!event)
        return;
    // A NULL stream key leaves the value the new event was created with, instead of replacing it
    // by an empty string.
    if (row[1])
        event->streamKey = textColumn(row[1]);
    event->timestamp = realColumn(row[2]);
    event->direction = static_cast<std::uint32_t>(intColumn(row[4]));
    event->accountId = textColumn(row[5]);
    event->sender = textColumn(row[6]);
    event->hidden = intColumn(row[7]) != 0;
    event->setEventId(id);
    event->markStored();
    list.entries.push_back({std::move(event), false});
}

using SubRecordReader = sqlRows::SubRecordReader<Event>;

void readRemoteUserRow(Event& event, const SqlRow& row) {
    RemoteUser user;
    user.genericUri = textColumn(row[1]);
    user.transportUri = textColumn(row[2]);
    user.displayName = textColumn(row[3]);
    user.contactLabel = textColumn(row[4]);
    user.status = static_cast<std::uint32_t>(intColumn(row[5]));
    user.externalId = textColumn(row[6]);
    // A contact id is taken over only together with a source that is recognised. The source text
    // is tried twice, first with the flag set and then with it clear; if neither attempt gives a
    // type, both the contact id and the source keep their defaults.
    if (row[8]) {
        const krel::array_const_ref<char> source(row[8]);
        auto type = Contacts::ContactSourceType::from_string(source, true);
        if (!type)
            type = Contacts::ContactSourceType::from_string(source, false);
        if (type) {
            user.contactId = textColumn(row[7]);
            user.contactSource = *type;
        }
    }
    user.quickDialRecordId = textColumn(row[9]);
    user.buddyUri = textColumn(row[10]);
    user.timeSent = realColumn(row[11]);
    user.timeDelivered = realColumn(row[12]);
    user.timeRead = realColumn(row[13]);
    user.state = Modified;
    event.remoteUsers.push_back(std::move(user));
    event.markModified();
}
// The number equals the count of columns in the matching SELECT: fourteen here, read as row[0] to
// row[13]. A column added to the statement must be added to the number and to the reader together.
// The readers below follow the same pattern.
constexpr SubRecordReader remoteUserRows{14, readRemoteUserRow};

// The remote users must already be loaded, since a row whose address matches none of them is
// dropped. Both addresses are parsed before the comparison, so it is their parsed texts that have
// to agree. The loop does not stop at the first match: users sharing one transport address all
// receive the attribute.
void readRemoteUserAttributeRow(Event& event, const SqlRow& row) {
    const krel::generic_peer_address rowAddress = krel::generic_peer_address::parse(textColumn(row[1]));
    for (RemoteUser& user : event.remoteUsers) {
        if (krel::generic_peer_address::parse(krel::string(user.transportUri.view())).text !=
            rowAddress.text.view())
            continue;
        // Remote-user attributes are plain texts; the stored type is not read.
        putAttribute(user.attributes, krel::array_const_ref<char>(row[2] ? row[2] : ""),
                     krel::array_const_ref<char>(row[3] ? row[3] : ""), AttributeText);
        user.markModified();
    }
}
constexpr SubRecordReader remoteUserAttributeRows{4, readRemoteUserAttributeRow};

// The columns are key, type and value in that order after the event id, while putAttribute takes
// the value before the type; hence row[3] comes ahead of row[2]. NULL keys and values are passed
// as empty texts.
void readEventAttributeRow(Event& event, const SqlRow& row) {
    putAttribute(event.attributes, krel::array_const_ref<char>(row[1] ? row[1] : ""),
                 krel::array_const_ref<char>(row[3] ? row[3] : ""), static_cast<std::uint32_t>(intColumn(row[2])));
    event.markModified();
}
constexpr SubRecordReader eventAttributeRows{4, readEventAttributeRow};

void readAttachmentRow(Event& event, const SqlRow& row) {
    EventAttachment attachment;
    attachment.state = Modified;
    attachment.id = idColumn(row[1]);
    // A status of 0, which is also what NULL and malformed text give, leaves the default status of
    // a new attachment in place.
    if (const std::int32_t status = intColumn(row[2]); status != 0)
        attachment.status = static_cast<std::uint32_t>(status);
    event.attachments.push_back(std::move(attachment));
}
constexpr SubRecordReader attachmentRows{3, readAttachmentRow};

// Finds the attachment by its id within the event, so the attachment rows must have been read
// before these. An attribute whose attachment is not in the list is dropped.
void readAttachmentAttributeRow(Event& event, const SqlRow& row) {
    const std::uint32_t attachmentId = idColumn(row[1]);
    for (EventAttachment& attachment : event.attachments) {
        if (attachment.id != attachmentId)
            continue;
        putAttribute(attachment.attributes, krel::array_const_ref<char>(row[2] ? row[2] : ""),
                     krel::array_const_ref<char>(row[4] ? row[4] : ""),
                     static_cast<std::uint32_t>(intColumn(row[3])));
        attachment.markModified();
    }
}
constexpr SubRecordReader attachmentAttributeRows{5, readAttachmentAttributeRow};

} // namespace

// For values that end at their first NUL, like a C string; what follows the NUL is not compared.
// Stream keys in streamCondition and LIKE patterns are bound this way.
SqlValue SqlValue::ofText(std::string_view value) {
    SqlValue out;
    out.text = std::string(cut(value));
    return out;
}

// Keeps the text to its full length, so that two values differing only after a NUL stay different.
// runRows binds with the length, which carries this through to SQLite.
SqlValue SqlValue::ofWholeText(std::string_view value) {
    SqlValue out;
    out.text = std::string(value);
    return out;
}

// Makes the two wildcards and the escape sign itself literal: "a_b\c" becomes "a\_b\\c". It works
// only in a LIKE that names the backslash in its ESCAPE clause, as likeClause does. The text is
// cut at its first NUL.
std::string escapeLike(std::string_view text) {
    std::string out;
    for (const char c : cut(text)) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Gives "3,7,12" for three ids, ready for an IN list. No ids give an empty string, so
// eventCondition adds its clause only for a set that has members.
std::string eventIdList(const krel::array_set<std::uint32_t>& ids) {
    std::string out;
    for (const std::uint32_t id : ids) {
        if (!out.empty())
            out += ',';
        out += std::to_string(id);
    }
    return out;
}

// Names the events whose sub-records still have to be read. Live entries are left out because they
// already hold their own; the row readers append, so loading them again would list remote users
// and attachments twice.
std::string unloadedEventIdList(const EventList& list) {
    std::string out;
    for (const EventList::Entry& entry : list.entries) {
        if (entry.live || !entry.event)
            continue;
        if (!out.empty())
            out += ',';
        out += std::to_string(entry.event->eventId);
    }
    return out;
}

// The database is opened while the object is being constructed, with repair left at its default of
// allowed. A failed opening does not stop construction: the connection is then missing, and
// runRows answers false for each statement.
SqlStorage::SqlStorage(krel::string path, bool useLegacyStream, krel::array_const_ref<unsigned char> key,
                       krel::weak_ptr<Filesystem::PathService> pathService,
                       krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : Storage(useLegacyStream, dispatcher),
      _database(std::move(path), useLegacyStream, true, key, std::move(pathService)),
      _turnCommit(std::move(dispatcher)) {}

SqlStorage::~SqlStorage() {
    // A turn still open at the end is committed, not lost with the connection.
    (void)commitDeferredWrites();
}

// Starts from a condition that is always true, so that each filter can simply add its own AND and
// an empty query selects all events. Filters combine, meaning that an event has to pass each one
// set. A value must be pushed right where its question mark is written, or later values shift to
// the wrong filter.
SqlCondition SqlStorage::eventCondition(const Query& query, EventColumns columns) {
    const char* const p = eventPrefix(columns);
    SqlCondition out;
    out.text = "(1=1)";
    auto column = [&](const char* before, const char* name, const char* after) {
        out.text += before;
        out.text += p;
        out.text += name;
        out.text += after;
    };
    if (!query.eventIds.empty()) {
        // Identifiers are numbers of our own making; they go into the text as digits.
        column(" AND ", "eventId", " IN (");
        out.text += eventIdList(query.eventIds);
        out.text += ")";
    }
    // The slack is applied so that a time equal to the bound counts as equal. For a bound of 100,
    // "from" tests >= 99.9999, "after" tests > 100.0001 and "before" tests < 99.9999. A stored
    // 100.00005 is therefore inside "from" but outside both "after" and "before", and "from" and
    // "before" with the same bound never share an event.
    if (query.timestampFrom) {
        column(" AND ", "timestamp", " >= ? ");
        out.values.push_back(SqlValue::ofReal(*query.timestampFrom - timeSlack));
    }
    if (query.timestampAfter) {
        column(" AND ", "timestamp", " > ? ");
        out.values.push_back(SqlValue::ofReal(*query.timestampAfter + timeSlack));
    }
    if (query.timestampBefore) {
        column(" AND ", "timestamp", " < ? ");
        out.values.push_back(SqlValue::ofReal(*query.timestampBefore - timeSlack));
    }
    if (query.streamKey) {
        column(" AND ", "streamKey", "=? ");
        out.values.push_back(SqlValue::ofWholeText(sv(*query.streamKey)));
    }
    if (query.eventType) {
        column(" AND ", "eventType", "=? ");
        out.values.push_back(SqlValue::ofInteger(*query.eventType));
    }
    if (query.accountId) {
        column(" AND ", "accountId", "=? ");
        out.values.push_back(SqlValue::ofWholeText(sv(*query.accountId)));
    }
    // Any common bit is enough: a mask of 3 accepts directions 1 and 2, while a direction of 0
    // matches no mask.
    if (query.directionMask) {
        column(" AND (", "direction", " & ?) != 0 ");
        out.values.push_back(SqlValue::ofInteger(*query.directionMask));
    }
    if (query.hidden) {
        column(" AND ", "hidden", "=? ");
        out.values.push_back(SqlValue::ofInteger(*query.hidden ? 1 : 0));
    }
    if (query.unread) {
        column(" AND ", "unread", "=? ");
        out.values.push_back(SqlValue::ofInteger(*query.unread ? 1 : 0));
    }
    if (query.hasAttachments) {
        column(" AND (SELECT COUNT(*) FROM EventAttachments a WHERE a.eventId=", "eventId",
               *query.hasAttachments ? ") > 0 " : ") == 0 ");
    }
    for (const auto& [key, values] : query.withAttributes)
        attributeClause(out, "EventAttributes a", "a.eventId=", p, "eventId", key, &values, false, "!= 0");
    const char* const attachmentTables = "EventAttachmentAttributes a, EventAttachments ea";
    const char* const attachmentLink = "a.eventAttachmentId=ea.eventAttachmentId AND ea.eventId=";
    for (const auto& [key, values] : query.withAttachmentAttributes)
        attributeClause(out, attachmentTables, attachmentLink, p, "eventId", key, &values, false, "!= 0");
    // A key with no prefixes is skipped here, unlike in the exact filter above, where a key with
    // no values still requires the attribute to exist.
    for (const auto& [key, values] : query.withAttachmentAttributePrefixes)
        if (!values.empty())
            attributeClause(out, attachmentTables, attachmentLink, p, "eventId", key, &values, true, "!= 0");
    for (const auto& [key, values] : query.withoutAttributes)
        attributeClause(out, "EventAttributes a", "a.eventId=", p, "eventId", key, &values, false, "== 0");
    appendAttributeBounds(out, query, p);
    if (!query.remoteUserPrefix.empty())
        remoteUserClause(out, p, query.remoteUserPrefix, false);
    if (!query.remoteUserText.empty())
        remoteUserClause(out, p, query.remoteUserText, true);
    return out;
}

// Builds the stream filter in the same way, but may run a statement of its own to resolve party
// addresses. The condition then holds the stream keys as they were at that moment, so it should be
// used at once rather than kept.
SqlCondition SqlStorage::streamCondition(const StreamQuery& query, StreamColumns columns) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const char* const p = streamPrefix(columns);
    SqlCondition out;
    out.text = "1";
    auto keyList = [&](const auto& keys, const char* test, const char* joint) {
        out.text += " AND (";
        bool first = true;
        for (const krel::string& key : keys) {
            if (!first)
                out.text += joint;
            first = false;
            out.text += p;
            out.text += "streamKey";
            out.text += test;
            out.values.push_back(SqlValue::ofText(sv(key)));
        }
        out.text += ")";
    };
    if (!query.streamKeys.empty())
        keyList(query.streamKeys, "=?", " OR ");
    // Exclusions are joined with AND because the stream key must differ from all of them. With OR,
    // two different excluded keys would let every key through, as each key differs from at least
    // one of the two.
    if (!query.excludedStreamKeys.empty())
        keyList(query.excludedStreamKeys, "!=?", " AND ");
    if (query.lastEventAfter) {
        out.text += std::string(" AND ") + p + "lastEventTimestamp > ? ";
        out.values.push_back(SqlValue::ofReal(*query.lastEventAfter));
    }
    if (query.lastEventBefore) {
        out.text += std::string(" AND ") + p + "lastEventTimestamp < ? ";
        out.values.push_back(SqlValue::ofReal(*query.lastEventBefore));
    }
    if (!query.partyUris.empty()) {
        std::string sql = "SELECT streamKey FROM StreamParties WHERE genericUri IN (";
        std::vector<SqlValue> uris;
        for (const krel::string& uri : query.partyUris) {
            sql += uris.empty() ? "?" : ",?";
            uris.push_back(SqlValue::ofText(sv(uri)));
        }
        sql += ")";
        std::vector<std::string> keys;
        const auto readKey = [&](const SqlRow& row) {
            if (row.columns() >= 1)
                keys.emplace_back(row[0] ? row[0] : "");
        };
        if (run(sql, uris, readKey)) {
            // When no stream has such a party the list stays empty; SQLite accepts "IN ()" and it
            // matches nothing, which is the wanted answer.
            out.text += std::string(" AND ") + p + "streamKey IN (";
            for (std::size_t i = 0; i < keys.size(); ++i) {
                out.text += i == 0 ? "?" : ",?";
                out.values.push_back(SqlValue::ofText(keys[i]));
            }
            out.text += ")";
        }
    }
    for (const auto& [key, values] : query.withAttributes)
        attributeClause(out, "StreamAttributes a", "a.streamKey=", p, "streamKey", key, &values, false,
                        "!= 0");
    for (const auto& [key, values] : query.withoutAttributes)
        attributeClause(out, "StreamAttributes a", "a.streamKey=", p, "streamKey", key, &values, false,
                        "== 0");
    // The open flag is prefixed too, so that the condition stays unambiguous inside a join.
    if (query.openState == 1)
        out.text += std::string(" AND ") + p + "isOpen=1";
    else if (query.openState == 2)
        out.text += std::string(" AND ") + p + "isOpen=0";
    return out;
}

// Runs one statement to its end and hands each row to the reader, if there is one. Rows delivered
// before a failure are not taken back, so a caller must check the result before trusting what its
// reader collected; readCount and getDistinctValues discard it on false.
bool SqlStorage::runRows(const std::string& sql, const std::vector<SqlValue>& values,
                         RowReader<const SqlRow&>* reader) {
    sqlite3* const connection = _database.handle();
    if (!connection)
        return false;
    ++_statementsRun;
    bool cached = false;
    sqlite3_stmt* const statement = cachedStatement(sql, cached);
    if (!statement)
        return false;
    // SQLite treats an unbound parameter as NULL, and a comparison with NULL is never true. A
    // mismatch between text and values would thus quietly give wrong rows, so it is made a
    // failure.
    bool ok = sqlite3_bind_parameter_count(statement) == static_cast<int>(values.size());
    for (std::size_t i = 0; ok && i < values.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const SqlValue& value = values[i];
        int code = SQLITE_OK;
        switch (value.kind) {
        // SQLITE_STATIC means that SQLite does not copy the text. This holds because the values
        // outlive the loop below and the bindings are cleared, or the statement finalized, before
        // this method returns.
        case SqlValue::Text:
            // With its length: a text is compared whole, a NUL in it included.
            code = sqlite3_bind_text(statement, index, value.text.data(), static_cast<int>(value.text.size()),
                                     SQLITE_STATIC);
            break;
        case SqlValue::Integer:
            code = sqlite3_bind_int64(statement, index, value.integer);
            break;
        case SqlValue::Real:
            code = sqlite3_bind_double(statement, index, value.real);
            break;
        }
        ok = code == SQLITE_OK;
    }
    if (ok) {
        const int columns = sqlite3_column_count(statement);
        std::vector<const char*> texts(static_cast<std::size_t>(columns));
        for (;;) {
            const int code = sqlite3_step(statement);
            if (code == SQLITE_DONE)
                break;
            if (code != SQLITE_ROW) {
                ok = false;
                break;
            }
            if (!reader)
                continue;
            // The pointers belong to SQLite and last only until the next step, so a reader has to
            // copy what it wants to keep. A NULL column gives a null pointer.
            for (int c = 0; c < columns; ++c)
                texts[static_cast<std::size_t>(c)] =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            (*reader)(SqlRow(columns, texts.data()));
        }
    }
    // The error details are read before the statement is reset or finalized, as further calls on
    // the connection may replace them. The statement text is limited to its first 80 bytes and the
    // bound values are not logged.
    if (!ok) {
        // A full disk or a failing device shows up here first; the caller only learns "false".
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::EventHistory::SqlStorage::run\nA history statement failed");
            s.add_field("Path", _database.path());
            s.add_field("Statement", krel::string_ref(sql.data(), static_cast<std::int32_t>(std::min<std::size_t>(sql.size(), 80))));
            s.add_field("Code", static_cast<std::int64_t>(sqlite3_extended_errcode(connection)));
            s.add_field("Reason", krel::string_ref(sqlite3_errmsg(connection)));
            s.add_field("Errno", static_cast<std::int64_t>(sqlite3_system_errno(connection)));
        }
    }
    if (cached) {
        // Ready for the next run, holding no lock and no bound text of this one.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    } else {
        sqlite3_finalize(statement);
    }
    return ok;
}

// Returns a statement ready for binding, or null when it cannot be prepared. `cached` must come in
// as false and is set only when the cache owns the result; otherwise the caller has to finalize
// it. The entry with the smallest use number is the one to give way, so the least recently used
// statement goes first.
sqlite3_stmt* SqlStorage::cachedStatement(const std::string& sql, bool& cached) {
    sqlite3* const connection = _database.handle();
    CachedStatement* oldest = nullptr;
    for (CachedStatement& entry : _statementCache) {
        if (entry.text == sql) {
            // A row sink that asks the same question again while this one runs gets a statement of
            // its own.
            if (sqlite3_stmt_busy(entry.statement.get()))
                break;
            entry.lastUse = ++_statementUses;
            cached = true;
            return entry.statement.get();
        }
        if (!oldest || entry.lastUse < oldest->lastUse)
            oldest = &entry;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(connection, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK ||
        !statement) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    // The same text can still be in the cache here only if its statement was busy above. The
    // second copy stays out, so that a text has one entry at most.
    for (const CachedStatement& entry : _statementCache)
        if (entry.text == sql)
            return statement; // the running one stays cached; this one is finalized after its run
    CachedStatement* slot = nullptr;
    if (_statementCache.size() < statementCacheSize) {
        _statementCache.emplace_back();
        slot = &_statementCache.back();
    } else if (oldest && !sqlite3_stmt_busy(oldest->statement.get())) {
        slot = oldest;
    }
    if (!slot)
        return statement;
    // Reached only after a successful prepare, so a faulty statement never costs a cached one its
    // place. When the cache is full and its oldest entry is running, no slot is found and the new
    // statement is used once, uncached.
    slot->text = sql;
    slot->statement.reset(statement);
    slot->lastUse = ++_statementUses;
    cached = true;
    return statement;
}

// An empty result means that the statement failed, which callers must keep apart from a true count
// of 0.
krel::optional<std::int32_t> SqlStorage::readCount(const std::string& sql, const std::vector<SqlValue>& values) {
    std::int32_t count = 0;
    if (!run(sql, values, [&](const SqlRow& row) {
            if (row.columns() >= 1)
                count = intColumn(row[0]);
        }))
        return {};
    return count;
}

// Adds the bounds of one page to a condition written with the "e." prefix. It is separate from
// eventCondition so that getEvents can count all matches before narrowing them to a page.
void SqlStorage::appendRange(SqlCondition& condition, const QueryPage& page) {
    if (page.timestampBefore) {
        condition.text += " AND e.timestamp < ? ";
        condition.values.push_back(SqlValue::ofReal(*page.timestampBefore - timeSlack));
    }
    if (page.timestampFrom) {
        condition.text += " AND e.timestamp >= ? ";
        condition.values.push_back(SqlValue::ofReal(*page.timestampFrom - timeSlack));
    }
    // Continues a page from a known event, with the event id deciding between equal times. For an
    // event at 10 with id 7 it takes times below 9.9999, and times up to 10.0001 if their id is
    // below 7. Event 7 itself is excluded, and neighbours with the same time are neither repeated
    // nor skipped.
    if (page.beforeEvent) {
        condition.text += " AND (e.timestamp < ? OR (e.timestamp <= ? AND e.eventId < ?))";
        condition.values.push_back(SqlValue::ofReal(page.beforeEvent->timestamp - timeSlack));
        condition.values.push_back(SqlValue::ofReal(page.beforeEvent->timestamp + timeSlack));
        condition.values.push_back(SqlValue::ofInteger(page.beforeEvent->eventId));
    }
    if (page.afterEvent) {
        condition.text += " AND (e.timestamp > ? OR (e.timestamp >= ? AND e.eventId > ?))";
        condition.values.push_back(SqlValue::ofReal(page.afterEvent->timestamp + timeSlack));
        condition.values.push_back(SqlValue::ofReal(page.afterEvent->timestamp - timeSlack));
        condition.values.push_back(SqlValue::ofInteger(page.afterEvent->eventId));
    }
}

// Must come after ORDER BY and after all condition values, since its question marks are last in
// the text. An offset of 20 without a limit gives " LIMIT ? OFFSET ?" with the values -1 and 20.
void SqlStorage::appendLimit(std::string& sql, std::vector<SqlValue>& values, const QueryPage& page) {
    // SQLite takes OFFSET only after a LIMIT; -1 is "no limit".
    if (page.limit || page.offset) {
        sql += " LIMIT ?";
        values.push_back(SqlValue::ofInteger(page.limit ? *page.limit : -1));
    }
    if (page.offset) {
        sql += " OFFSET ?";
        values.push_back(SqlValue::ofInteger(*page.offset));
    }
}

bool SqlStorage::getEvents(EventList& out, const Query& query, const QueryPage& page) {
    KREL_ASSERT_SEQUENCE(_sequence);
    SqlCondition condition = eventCondition(query);
    // Counted before the page bounds are added, so totalCount covers all events matching the
    // query: with 500 matches and a limit of 50 it is 500.
    const krel::optional<std::int32_t> total =
        readCount("SELECT COUNT(*) FROM Events e WHERE " + condition.text, condition.values);
    if (!total) {
        out.clear();
        return false;
    }
    if (*total == 0)
        return true;
    appendRange(condition, page);
    // The same direction is used for time and id, so that events with equal times keep one fixed
    // order, the one the id comparison in appendRange relies on. With no order chosen SQLite sorts
    // ascending.
    const char* const direction = page.order == QueryPage::Ascending    ? "ASC "
                                  : page.order == QueryPage::Descending ? "DESC "
                                                                        : "";
    std::string sql = "SELECT e.eventId,e.streamKey,e.timestamp,e.eventType,e.direction,e.accountId,e.sender,"
                      "e.hidden FROM Events e WHERE " +
                      condition.text + " ORDER BY e.timestamp " + direction + ", e.eventId " + direction;
    appendLimit(sql, condition.values, page);
    EventList list;
    list.totalCount = *total;
    if (!run(sql, condition.values, [&](const SqlRow& row) { readEventRow(list, row); })) {
        out = std::move(list);
        return false;
    }
    if (list.entries.empty())
        return true;
    (void)loadRemoteUsers(list);
    (void)loadRemoteUserAttributes(list);
    (void)loadEventAttributes(list);
    (void)loadEventAttachments(list);
    (void)loadEventAttachmentAttributes(list);
    // What the loaders filled in is what is stored: nothing to write back.
    for (EventList::Entry& entry : list.entries)
        if (!entry.live)
            entry.event->markStored();
    out = std::move(list);
    return true;
}

// Each loader reads one kind of sub-record for the whole page in a single statement, and runs none
// when no entry needs loading. Order matters to the caller: remote users before their attributes
// and attachments before theirs, because the attribute readers look up a parent that must already
// be there.
#define SUBRECORD_LOADER(name, head, tail, rowKind)                                                          \
    bool SqlStorage::name(EventList& list) {                                                                 \
        const std::string ids = unloadedEventIdList(list);                                                   \
        if (ids.empty())                                                                                     \
            return true;                                                                                     \
        EventSubRecords rows(list);                                                                          \
        return run(std::string(head) + ids + (tail), {}, rows.reader(rowKind));                               \
    }

SUBRECORD_LOADER(
    loadRemoteUsers,
    "SELECT eventId,genericUri,transportUri,displayName,contactLabel,status,externalId,contactId,"
    "contactSource,quickDialRecordId,buddyUri,timeSent,timeDelivered,timeRead FROM RemoteUsers "
    "WHERE eventId in (",
    ") ORDER BY eventId", remoteUserRows)
SUBRECORD_LOADER(loadRemoteUserAttributes,
                 "SELECT eventId,transportUri,key,value FROM RemoteUserAttributes WHERE eventId in (",
                 ") ORDER BY eventId", remoteUserAttributeRows)
SUBRECORD_LOADER(loadEventAttributes, "SELECT eventId,key,type,value FROM EventAttributes WHERE eventId in (",
                 ") ORDER BY eventId", eventAttributeRows)
SUBRECORD_LOADER(loadEventAttachments,
                 "SELECT eventId, eventAttachmentId, status FROM EventAttachments WHERE eventId in (",
                 ") ORDER BY eventId, eventAttachmentId", attachmentRows)
SUBRECORD_LOADER(
    loadEventAttachmentAttributes,
    "SELECT a.eventId,a.eventAttachmentId,aa.key,aa.type,aa.value FROM EventAttachmentAttributes aa, "
    "EventAttachments a WHERE aa.eventAttachmentId = a.eventAttachmentId AND a.eventId in (",
    ") ORDER BY a.eventId, a.eventAttachmentId", attachmentAttributeRows)

// Drafts keep their sub-records in tables of their own, read by the same row readers.
SUBRECORD_LOADER(loadDraftAttributes, "SELECT eventId,key,type,value FROM DraftAttributes WHERE eventId in (",
                 ") ORDER BY eventId", eventAttributeRows)
SUBRECORD_LOADER(
    loadDraftRemoteUsers,
    "SELECT eventId,genericUri,transportUri,displayName,contactLabel,status,externalId,contactId,"
    "contactSource,quickDialRecordId,buddyUri,timeSent,timeDelivered,timeRead FROM DraftRemoteUsers "
    "WHERE eventId in (",
    ") ORDER BY eventId", remoteUserRows)
SUBRECORD_LOADER(loadDraftEventAttachments,
                 "SELECT eventId, eventAttachmentId, status FROM DraftEventAttachments WHERE eventId in (",
                 ") ORDER BY eventId, eventAttachmentId", attachmentRows)
SUBRECORD_LOADER(
    loadDraftEventAttachmentAttributes,
    "SELECT a.eventId,a.eventAttachmentId,aa.key,aa.type,aa.value FROM DraftEventAttachmentAttributes aa, "
    "DraftEventAttachments a WHERE aa.eventAttachmentId = a.eventAttachmentId AND a.eventId in (",
    ") ORDER BY a.eventId, a.eventAttachmentId", attachmentAttributeRows)

#undef SUBRECORD_LOADER

std::int32_t SqlStorage::countEventsInRange(const Query& query, const QueryPage& page) {
    // Counts only what lies within the page's bounds; its limit and offset play no part. A failure
    // gives -1, which cannot be mistaken for an empty range.
    KREL_ASSERT_SEQUENCE(_sequence);
    SqlCondition condition = eventCondition(query);
    appendRange(condition, page);
    return readCount("SELECT COUNT(*) FROM Events e WHERE " + condition.text, condition.values).value_or(-1);
}

// Here a failed statement also gives 0, so a caller that must notice failures cannot rely on this
// count alone.
std::int32_t SqlStorage::countEvents(const Query& query) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const SqlCondition condition = eventCondition(query);
    return readCount("SELECT COUNT(*) FROM Events e WHERE " + condition.text, condition.values).value_or(0);
}

bool SqlStorage::getDistinctValues(krel::array_set<krel::string>& out, const Query& query,
                                   krel::array_const_ref<char> key) {
    KREL_ASSERT_SEQUENCE(_sequence);
    SqlCondition condition = eventCondition(query);
    // Column names come from this table only; any other key is an attribute key, bound as a value.
    static const char* const columns[] = {"accountId", "sender", "streamKey"};
    std::string sql;
    for (const char* column : columns)
        if (sv(key) == column)
            sql = std::string("SELECT DISTINCT e.") + column + " FROM Events e WHERE " + condition.text;
    if (sql.empty()) {
        sql = "SELECT DISTINCT ea.value FROM Events e, EventAttributes ea WHERE e.eventId = ea.eventId AND "
              "ea.key=? AND " +
              condition.text;
        // The key goes to the front because its question mark stands before the condition in the
        // text. Appended at the end, it would shift each of the condition's values by one place.
        condition.values.insert(condition.values.begin(), SqlValue::ofWholeText(sv(key)));
    }
    // Collected apart and moved over only on success, so a failure partway leaves the caller's set
    // as it was.
    krel::array_set<krel::string> values;
    if (!run(sql, condition.values, sqlRows::textsInto(values)))
        return false;
    out = std::move(values);
    return true;
}


} // namespace Rurezizer::EventHistory
