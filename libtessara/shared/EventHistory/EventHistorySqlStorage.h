// The event-history store over eventHistory.db: criteria records turned into WHERE conditions, event
// pages read back as live objects with their remote users, attributes and attachments, and the
// writes (events, streams, moves, drafts, deletions), each in one transaction whose COMMIT is checked:
// a write that did not commit changes nothing in memory and answers false.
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
// Failures are answers (false, -1 or 0 for counts); nothing throws.
//
// Thread: the thread that runs the SDK context; no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "krel_array.h"
#include "krel_sequence_checker.h"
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

    // Cut at its first NUL byte, as every stored text is.
    static SqlValue ofText(std::string_view value);
    // The whole text, NUL bytes included: what a search compares with, so that "a\0b" finds no "a".
    static SqlValue ofWholeText(std::string_view value);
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

    // --- writes, streams and deletions ---
    [[nodiscard]] bool saveEvent(Event& event) override;
    [[nodiscard]] bool beginTransaction() override;
    [[nodiscard]] bool commitTransaction() override;
    [[nodiscard]] bool rollbackTransaction() override;
    std::int32_t getUnreadCount(const StreamQuery& query) override;
    [[nodiscard]] bool renameEventStream(krel::array_const_ref<char> oldKey,
                                         krel::array_const_ref<char> newKey) override;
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
    void deferCommit(std::int32_t delayMs = 0) override;
    bool commitDeferredWrites() override;

    // --- deleting history; drafts (EventHistorySqlStorage_Delete.cpp, EventHistorySqlStorage_Drafts.cpp) ---
    // The deletions change the database first, in one nested transaction whose end is checked; only
    // when it committed are the live objects retired, the change summary updated and the listeners
    // told. A failed deletion leaves the file, the live objects and the summary as they were. Stream
    // keys and draft keys holding a NUL byte are refused (false): no stored key has one, and the
    // statement would otherwise see the key cut at it, naming another stream.
    //
    // Removes the files of the attachment rows no attribute refers to any more (at most `limit` rows),
    // then those rows. A file is deleted only when the stored path is canonical and inside the SDK's
    // attachment folders (AttachmentPaths.h); a row naming any other path goes without touching the
    // path. A row whose file could not be deleted, or whose expandable path cannot be expanded now,
    // stays for the next run. Answers the number of rows removed, -1 when they could not be read.
    std::int32_t deleteUnreferencedAttachmentFiles(std::int32_t limit);

    // For tests and benchmarks: statements run since construction.
    std::int32_t statementsRun() const noexcept { return _statementsRun; }

    // --- saving events and streams, reconciling live objects (EventHistorySqlStorage_Save.cpp,
    //     _Streams.cpp, _Reconcile.cpp) ---
    // Every write runs in the connection's nested transaction (a savepoint inside a caller's explicit
    // transaction) and counts only when its end succeeded: a COMMIT that fails, or that a commit hook
    // turns into a rollback, fails the write, the transaction is rolled back and the objects keep
    // their state, so the next release or flush writes them again. Inside a caller's transaction the
    // objects are marked Stored when their savepoint is released; a failed commitTransaction leaves
    // them marked so.
    //
    // Live objects whose rows are gone (after a deletion expressed as a query) become Removed and
    // leave their live maps; the event-removed listeners hear of each such event, ascending by id,
    // before it is marked. A failed look-up changes nothing. Run by the deletions.
    void markRemovedEventStreams();
    void markRemovedEvents();

private:
    // Checks the public operations' thread (the context's) in debug builds.
    [[no_unique_address]] krel::sequence_checker _sequence;
    // Prepares, binds, steps to the end and finalizes; false on any failure (rows read before it
    // were handed on to `read`, a callable taking a const SqlRow&).
    template <class Read>
    bool run(const std::string& sql, const std::vector<SqlValue>& values, Read&& read) {
        RowReaderOf<const SqlRow&, std::remove_reference_t<Read>> reader(read);
        return runRows(sql, values, &reader);
    }
    // A statement whose rows, if any, nobody reads.
    bool run(const std::string& sql, const std::vector<SqlValue>& values) { return runRows(sql, values, nullptr); }
    bool runRows(const std::string& sql, const std::vector<SqlValue>& values, RowReader<const SqlRow&>* reader);
    // The first column of the statement's row as a number (0 for NULL or no row); nothing when the
    // statement failed.
    krel::optional<std::int32_t> readCount(const std::string& sql, const std::vector<SqlValue>& values);
    // The page and range clauses of getEvents, appended to the condition.
    static void appendRange(SqlCondition& condition, const QueryPage& page);
    // The page's LIMIT and OFFSET, appended to the statement with their values.
    static void appendLimit(std::string& sql, std::vector<SqlValue>& values, const QueryPage& page);

    bool loadRemoteUsers(EventList& list);
    bool loadRemoteUserAttributes(EventList& list);
    bool loadEventAttributes(EventList& list);
    bool loadEventAttachments(EventList& list);
    bool loadEventAttachmentAttributes(EventList& list);

    SqlDatabase _database;
    std::int32_t _statementsRun = 0;

    // --- saving events and streams, reconciling live objects ---
    // A value bound to a prepared statement; texts are not copied (they outlive the step).
    struct Bound {
        enum Kind : std::int32_t { Null = 0, Text = 1, Integer = 2, Real = 3 };
        Kind kind = Null;
        const char* text = nullptr;
        std::int32_t size = 0;
        std::int64_t integer = 0;
        double real = 0;

        static Bound null() { return {}; }
        static Bound of(krel::array_const_ref<char> value) { return {Text, value.data(), value.size(), 0, 0}; }
        static Bound of(std::int64_t value) { return {Integer, nullptr, 0, value, 0}; }
        static Bound ofReal(double value) { return {Real, nullptr, 0, 0, value}; }
        // 0 is NULL.
        static Bound id(std::uint32_t value) { return value == 0 ? null() : of(static_cast<std::int64_t>(value)); }
    };
    // The statements run once per written object, prepared on first use and kept.
    enum Prepared : std::int32_t {
        updateEvent,
        insertEvent,
        deleteEventAttributes,
        insertEventAttribute,
        replaceRemoteUser,
        deleteRemoteUserAttributes,
        insertRemoteUserAttribute,
        replaceAttachment,
        deleteAttachmentAttributes,
        insertAttachment,
        insertAttachmentAttribute,
        insertStream,
        updateStreamState,
        markStreamEventsRead,
        deleteStreamParties,
        deleteStreamAttributes,
        insertStreamParty,
        insertStreamPartyAttribute,
        insertStreamAttribute,
        selectStreamUnreadState,
        selectLatestEvent,
        countUnreadEvents,
        updateStreamSummaryRow,
        clearStreamSummaryRow,
        preparedCount
    };
    // Binds the values, steps to the end (rows to `row`), resets and clears the bindings. True only
    // when the statement ended with SQLITE_DONE; a statement that did not prepare is tried again at
    // its next use.
    bool runPrepared(Prepared which, std::initializer_list<Bound> values, RowReader<sqlite3_stmt*>* row = nullptr);
    // As runPrepared, handing every row to `read`, a callable taking the statement: these readers
    // want the stored types, not texts.
    template <class Read>
    bool readPrepared(Prepared which, std::initializer_list<Bound> values, Read&& read) {
        RowReaderOf<sqlite3_stmt*, std::remove_reference_t<Read>> reader(read);
        return runPrepared(which, values, &reader);
    }
    // Ends the nested transaction; when that fails, rolls back whatever is still open. Whether it
    // committed.
    bool endNested();
    // The newest visible event, unread count and seen time of the stream's row (and of the live
    // stream); unread-count listeners are told of a changed count.
    bool updateStreamSummary(krel::array_const_ref<char> key);
    void noteStreamMove(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey);
    bool loadStreamAttributes(EventStreamList& list);
    bool loadStreamParties(EventStreamList& list);
    bool loadStreamPartyAttributes(EventStreamList& list);
    bool saveEventRows(Event& event, bool eventChanged, std::uint32_t& id, bool unread,
                       krel::array<std::int32_t>& assignedAttachments);

    // Finalized before the connection closes (members go in reverse order).
    krel::sqlite::statement _prepared[preparedCount];
    // The statements of run(), kept by their text: the reads of a call (its conversation, its
    // stream, their parties) ask the same questions every time, and compiling them each time cost
    // more than running them. The texts hold only placeholders for the caller's values, so a
    // handful of entries serve; the least recently used one goes when another is needed. Finalized
    // with the others, before the connection closes.
    struct CachedStatement {
        std::string text;
        krel::sqlite::statement statement;
        std::uint64_t lastUse = 0;
    };
    static constexpr std::size_t statementCacheSize = 24;
    std::vector<CachedStatement> _statementCache;
    std::uint64_t _statementUses = 0;
    // A prepared statement of that text, from the cache when it holds one that is not running; null
    // when SQLite refuses the text. `cached` tells the caller whether the cache owns it.
    sqlite3_stmt* cachedStatement(const std::string& sql, bool& cached);

    // --- one commit per call step (EventHistorySqlStorage_Turn.cpp) ---
    // What the open turn wrote, to be written again one by one should its commit fail: the events
    // (with those it gave their ids apart, as a failed insert leaves an event unsaved) and streams.
    struct DeferredTurn {
        bool open = false;
        krel::array_set<std::uint32_t> events;
        krel::array_set<std::uint32_t> inserted;
        krel::array_set<krel::string> streams;
    };
    // Called by the operations that need their own outcome settled in the file (deletions, moves,
    // renames, drafts, a caller's transaction): commits the open turn first.
    void settleDeferredTurn() { (void)commitDeferredWrites(); }
    void noteDeferredEvent(std::uint32_t id, bool inserted);
    void noteDeferredStream(krel::array_const_ref<char> key);
    // After a failed commit: every object of the turn becomes Modified and is written again.
    void rewriteDeferredTurn(DeferredTurn& turn);
    DeferredTurn _turn;
    // Declared after what it reads, so that it goes (cancelling a pending commit) first.
    krel::message::holder _turnCommit;
    // --- deleting history; drafts ---
    // SUM(unreadCount) over the streams of a condition written for the "Streams." prefix; -1 on failure.
    std::int32_t storedUnreadSum(const SqlCondition& condition);
    // Takes a live event out of use: Removing, told to the event-removed listeners, Removed (and out of
    // the live-event map).
    void retire(Event& event);
    void retireLiveEvents(const krel::array_set<std::uint32_t>& ids);
    bool loadDraftAttributes(EventList& list);
    bool loadDraftRemoteUsers(EventList& list);
    bool loadDraftEventAttachments(EventList& list);
    bool loadDraftEventAttachmentAttributes(EventList& list);
    // Draft rows read into `list` (never consulting or joining the live-event map).
    bool readDrafts(EventList& list, const std::string& sql, const std::vector<SqlValue>& values);
    // The inserts of saveDraft after the old draft went; new attachment ids collected in order.
    bool insertDraft(const Event& draft, std::vector<std::pair<std::int32_t, std::uint32_t>>& newAttachmentIds);
};

} // namespace Rurezizer::EventHistory
