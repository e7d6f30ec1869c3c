// The event-history store over eventHistory.db: criteria records turned into WHERE conditions, and
// event pages read back as live objects with their remote users, attributes and attachments.
//
// Nothing the caller gives is ever written into statement text: every text, number and list item of
// a criterion travels as a bound parameter, column and table names come from fixed tables, and the
// user's search text inside LIKE has its "%", "_" and "\" escaped (ESCAPE '\'), so it is searched for
// as typed. Texts are bound as C strings: a criterion text ends at its first NUL byte.
//
// An event whose id is live in memory is returned as that very object, untouched (it keeps its unsaved
// changes); any other row becomes a new Stored event registered in the live-event map. A row whose
// eventType names no event kind is skipped.
//
// Failures are answers (false, -1 or 0 for counts); nothing throws. The writing operations of the
// interface are not served yet: they log and answer failure.
//
// Thread: the thread that runs the SDK context; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/EventHistorySqlDatabase.h"
#include "shared/EventHistory/EventHistoryStorage.h"

namespace Rurezizer::EventHistory {

// One bound parameter of a condition.
struct SqlValue {
    enum Kind : std::int32_t { Text = 0, Integer = 1, Real = 2 };
    Kind kind = Text;
    std::string text;
    std::int64_t integer = 0;
    double real = 0;

    static SqlValue ofText(std::string_view value);
    static SqlValue ofInteger(std::int64_t value) { return {Integer, {}, value, 0}; }
    static SqlValue ofReal(double value) { return {Real, {}, 0, value}; }
};

// A WHERE condition: its text with "?" placeholders, and their values in order.
struct SqlCondition {
    std::string text;
    std::vector<SqlValue> values;
};

// The column prefixes a condition may carry: the alias of a SELECT or the table of a DELETE.
enum class EventColumns : std::int32_t { alias = 0, table = 1 };  // "e." / "Events."
enum class StreamColumns : std::int32_t { alias = 0, table = 1 }; // "s." / "Streams."

// `text` with the LIKE wildcards "%", "_" and the escape character "\" escaped by "\", cut at its
// first NUL byte.
std::string escapeLike(std::string_view text);

// The identifiers in decimal, ascending, joined by "," ("1,2,3"); empty for an empty set.
std::string eventIdList(const krel::array_set<std::uint32_t>& ids);
// The identifiers of the entries not flagged live, in list order, joined by ",".
std::string unloadedEventIdList(const EventList& list);

class SqlStorage final : public Storage {
public:
    // Opens (or repairs) the database at `path`; with a key through the encrypting file system.
    // A database that did not open still makes a store, whose every operation fails.
    SqlStorage(krel::string path, bool useLegacyStream, krel::array_const_ref<unsigned char> key = {},
               krel::weak_ptr<Filesystem::PathService> pathService = {},
               krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    ~SqlStorage() override;

    SqlDatabase& database() noexcept { return _database; }

    // --- query translation ---
    static SqlCondition eventCondition(const Query& query, EventColumns columns = EventColumns::alias);
    // ---- numeric attribute bounds (EventHistorySqlStorage_Bounds.cpp)
    // The clauses of Query::withAttributesBelow, the event columns prefixed with `prefix`.
    static void appendAttributeBounds(SqlCondition& out, const Query& query, const char* prefix);
    // May look the party addresses up in the database; a failed look-up drops that criterion.
    SqlCondition streamCondition(const StreamQuery& query, StreamColumns columns = StreamColumns::alias);

    // --- reads ---
    [[nodiscard]] bool getEvents(EventList& out, const Query& query, const QueryPage& page) override;
    std::int32_t countEventsInRange(const Query& query, const QueryPage& page) override;
    std::int32_t countEvents(const Query& query) override;
    [[nodiscard]] bool getDistinctValues(krel::array_set<krel::string>& out, const Query& query,
                                         krel::array_const_ref<char> key) override;

    // --- not served yet: logged, answering failure ---
    [[nodiscard]] bool saveEvent(Event& event) override;
    [[nodiscard]] bool beginTransaction() override;
    [[nodiscard]] bool commitTransaction() override;
    [[nodiscard]] bool rollbackTransaction() override;
    std::int32_t getUnreadCount(const StreamQuery& query) override;
    [[nodiscard]] bool renameEventStream(krel::array_const_ref<char> oldKey,
                                         krel::array_const_ref<char> newKey) override;
    krel::string rematchEventStream(krel::array_const_ref<char> streamKey) override;
    [[nodiscard]] bool getEventStreams(EventStreamList& out, const StreamQuery& query,
                                       const QueryPage& page) override;
    [[nodiscard]] bool saveEventStream(EventStream& stream) override;
    [[nodiscard]] bool moveEventToStream(EventPointer<Event>&& event,
                                         krel::array_const_ref<char> newStreamKey) override;
    std::int32_t countEventStreams(const StreamQuery& query) override;
    [[nodiscard]] bool deleteEventStream(krel::array_const_ref<char> streamKey) override;
    [[nodiscard]] bool deleteMatchingEventStreams(const StreamQuery& query) override;
    [[nodiscard]] bool deleteAllEvents() override;
    [[nodiscard]] bool deleteMatchingEvents(const Query& query) override;
    [[nodiscard]] bool deleteEvents(const krel::array_set<std::uint32_t>& eventIds) override;
    [[nodiscard]] bool getUnreferencedAttachments(krel::array<TypedValue>& out, std::int32_t limit) override;
    [[nodiscard]] bool deleteUnreferencedAttachment(std::uint32_t type,
                                                    krel::array_const_ref<char> value) override;
    [[nodiscard]] bool deleteUnreferencedAttachments() override;
    EventPointer<Event> getDraft(const krel::optional<krel::string>& streamKey) override;
    [[nodiscard]] bool getDrafts(EventList& out) override;
    [[nodiscard]] bool saveDraft(Event& event) override;
    [[nodiscard]] bool deleteDraft(const krel::optional<krel::string>& streamKey) override;

    // For tests and benchmarks: statements run since construction.
    std::int32_t statementsRun() const noexcept { return _statementsRun; }

private:
    // A row: column count and texts (null for NULL).
    using RowSink = void (*)(void* context, int columns, const char* const* values);
    // Prepares, binds, steps to the end and finalizes; false on any failure (rows read before it
    // were handed on).
    bool run(const std::string& sql, const std::vector<SqlValue>& values, RowSink sink, void* context);
    bool readCount(const std::string& sql, const std::vector<SqlValue>& values, std::int32_t& count);
    // The page and range clauses of getEvents, appended to the condition.
    static void appendRange(SqlCondition& condition, const QueryPage& page);

    bool loadRemoteUsers(EventList& list);
    bool loadRemoteUserAttributes(EventList& list);
    bool loadEventAttributes(EventList& list);
    bool loadEventAttachments(EventList& list);
    bool loadEventAttachmentAttributes(EventList& list);

    bool unsupported(const char* operation);

    SqlDatabase _database;
    std::int32_t _statementsRun = 0;
};

} // namespace Rurezizer::EventHistory
