// The one interface through which the SDK stores, finds and removes history events and streams.
//
// Storage is abstract: the SQLite store and the in-memory stand-by implement the operations; the
// base part keeps the summary of what changed since the last change notification and the listener
// lists through which the rest of the SDK learns of changes. Every operation that changes history
// updates the summary, increments changeCount and calls scheduleChangeNotification; the held
// message (at most one) is posted and runs later on the message loop, so all changes made before it
// runs share one notification, never delivered inside the operation that changed history.
//
// Implementations report every failure through their answer (false, an empty pointer, -1 or 0 for
// counts) and raise nothing; a failed write leaves the live object in its state so that the next
// release or flush tries again.
//
// Thread: the thread that runs the SDK context (its message loop); no lock.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer::EventHistory {

// The result of event reads: the number of matching events before paging and the page's events.
// `live` tells an event that was already in memory when its row was read (it keeps its in-memory
// sub-records). Releasing the list releases its handles, last first.
struct EventList {
    struct Entry {
        EventPointer<Event> event;
        bool live = false;
    };
    std::int32_t totalCount = 0;
    krel::array<Entry> entries;

    EventList() = default;
    EventList(EventList&&) noexcept = default;
    EventList& operator=(EventList&&) noexcept = default;
    ~EventList() { clear(); }
    // Releases the handles last first, each entry leaving the list before its handle is released
    // (a release may write, and the write may read the list).
    void clear() noexcept;
};

// The same for streams.
struct EventStreamList {
    struct Entry {
        StreamPointer stream;
        bool live = false;
    };
    std::int32_t totalCount = 0;
    krel::array<Entry> entries;

    EventStreamList() = default;
    EventStreamList(EventStreamList&&) noexcept = default;
    EventStreamList& operator=(EventStreamList&&) noexcept = default;
    ~EventStreamList() { clear(); }
    void clear() noexcept;
};

class Storage {
public:
    // An attribute key and its accepted values (none listed: any value).
    using AttributeFilters = krel::array_map<krel::string, krel::array<krel::string>>;

    // Criteria of event operations; an absent field or an empty collection sets no condition.
    struct Query {
        krel::optional<krel::string> streamKey;
        // An EventType::Type, compared as an integer.
        krel::optional<std::uint32_t> eventType;
        krel::optional<double> timestampFrom;   // at or after
        krel::optional<double> timestampAfter;  // after
        krel::optional<double> timestampBefore; // before
        krel::array_set<std::uint32_t> eventIds;
        krel::optional<krel::string> accountId;
        // The direction shares a bit with the mask.
        krel::optional<std::int32_t> directionMask;
        krel::optional<bool> hidden;
        krel::optional<bool> unread;
        krel::optional<bool> hasAttachments;
        // Every listed attribute, with one of its values when values are listed.
        AttributeFilters withAttributes;
        // None of the listed attributes (with those values, when listed).
        AttributeFilters withoutAttributes;
        // An attachment with every listed attribute (values compared exactly).
        AttributeFilters withAttachmentAttributes;
        // An attachment with every listed attribute whose value starts with a listed value; keys
        // without values are ignored.
        AttributeFilters withAttachmentAttributePrefixes;
        // A remote user whose generic address, transport address or display name starts with /
        // contains the text.
        krel::string remoteUserPrefix;
        krel::string remoteUserText;

        // ---- numeric attribute bounds (the context's message auto-delete)
        // Every listed attribute is present with a value that, read as a number, is not 0 and lies
        // below the bound; so that only what is due is fetched, however much is due later.
        krel::array_map<krel::string, double> withAttributesBelow;

        // Selects calls by their "callResult": each of the twelve lowest bits in the mask becomes a
        // decimal value of a "callResult" filter, unless the query already has one (which stays).
        // Returns the query, for chaining.
        Query& withCallResults(std::int32_t mask);
    };

    // Criteria of stream operations.
    struct StreamQuery {
        krel::array_set<krel::string> streamKeys;
        krel::array<krel::string> excludedStreamKeys;
        krel::optional<double> lastEventAfter;
        krel::optional<double> lastEventBefore;
        // A party whose generic address is one of these.
        krel::array<krel::string> partyUris;
        AttributeFilters withAttributes;
        AttributeFilters withoutAttributes;
        // 0 any, 1 open streams only, 2 closed streams only.
        std::int32_t openState = 0;
    };

    // The page of a read. The stream reads use offset, limit and order only.
    struct QueryPage {
        enum Order : std::int32_t { Ascending = 0, Descending = 1 };

        krel::optional<std::int32_t> offset;
        krel::optional<std::int32_t> limit;
        // Ascending, Descending; any other value adds no direction.
        std::int32_t order = Descending;
        krel::optional<double> timestampFrom;
        krel::optional<double> timestampBefore;
        // Only events sorting before / after this one by (timestamp, eventId); may be empty.
        EventPointer<Event> beforeEvent;
        EventPointer<Event> afterEvent;
    };

    // A stored value of an unreferenced attachment attribute.
    struct TypedValue {
        std::int32_t type = 0;
        krel::string value;
    };

    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage();

    // --- operations of the stores ---
    [[nodiscard]] virtual bool getEvents(EventList& out, const Query& query, const QueryPage& page) = 0;
    // -1 on error.
    virtual std::int32_t countEventsInRange(const Query& query, const QueryPage& page) = 0;
    [[nodiscard]] virtual bool saveEvent(Event& event) = 0;
    [[nodiscard]] virtual bool beginTransaction() = 0;
    [[nodiscard]] virtual bool commitTransaction() = 0;
    [[nodiscard]] virtual bool rollbackTransaction() = 0;
    virtual std::int32_t countEvents(const Query& query) = 0;
    virtual std::int32_t getUnreadCount(const StreamQuery& query) = 0;
    [[nodiscard]] virtual bool renameEventStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) = 0;
    // Runs contact matching again over the stream's parties (StreamRematch.cpp): a one-to-one stream
    // whose party now resolves to another identity is renamed to that identity's key. The key that
    // holds the stream afterwards (the given one when nothing moved or the rename failed).
    virtual krel::string rematchEventStream(krel::array_const_ref<char> streamKey);
    [[nodiscard]] virtual bool getEventStreams(EventStreamList& out, const StreamQuery& query, const QueryPage& page) = 0;
    [[nodiscard]] virtual bool saveEventStream(EventStream& stream) = 0;
    // Takes the handle over.
    [[nodiscard]] virtual bool moveEventToStream(EventPointer<Event>&& event, krel::array_const_ref<char> newStreamKey) = 0;
    virtual std::int32_t countEventStreams(const StreamQuery& query) = 0;
    [[nodiscard]] virtual bool deleteEventStream(krel::array_const_ref<char> streamKey) = 0;
    [[nodiscard]] virtual bool deleteMatchingEventStreams(const StreamQuery& query) = 0;
    [[nodiscard]] virtual bool deleteAllEvents() = 0;
    [[nodiscard]] virtual bool deleteMatchingEvents(const Query& query) = 0;
    [[nodiscard]] virtual bool deleteEvents(const krel::array_set<std::uint32_t>& eventIds) = 0;
    [[nodiscard]] virtual bool getUnreferencedAttachments(krel::array<TypedValue>& out, std::int32_t limit) = 0;
    [[nodiscard]] virtual bool deleteUnreferencedAttachment(std::uint32_t type, krel::array_const_ref<char> value) = 0;
    [[nodiscard]] virtual bool deleteUnreferencedAttachments() = 0;
    virtual EventPointer<Event> getDraft(const krel::optional<krel::string>& streamKey) = 0;
    [[nodiscard]] virtual bool getDrafts(EventList& out) = 0;
    [[nodiscard]] virtual bool saveDraft(Event& event) = 0;
    [[nodiscard]] virtual bool deleteDraft(const krel::optional<krel::string>& streamKey) = 0;
    // A column name or an attribute key.
    [[nodiscard]] virtual bool getDistinctValues(krel::array_set<krel::string>& out, const Query& query,
                                                 krel::array_const_ref<char> key) = 0;

    // --- one commit per call step (the call path) ---
    // Lets the event and stream writes and the reads from now on share one transaction, which a
    // posted message commits once the turn's other work (a provisional response, an INVITE) has
    // been handed on: a call step then pays for one durable commit after its signalling instead of
    // one per write before it. With `delayMs` above 0 the commit waits that long (for a placed call
    // whose INVITE is still being prepared by later messages); each request sets the commit's time
    // anew, and commitDeferredWrites commits at once. Nothing for a store without transactions,
    // while a caller's own transaction is open, or without a message loop to run the commit.
    // Writes still answer at once and live objects are marked Stored when their own step ends;
    // should the shared commit fail, each of them is written again by itself at once.
    virtual void deferCommit(std::int32_t delayMs = 0) { (void)delayMs; }
    // Commits what deferCommit holds open, now; nothing when nothing is held. Whether every write
    // held is in the file afterwards.
    virtual bool commitDeferredWrites() { return true; }

    // --- re-matching and repair (StreamRematch.cpp) ---
    // Repairs an incoming event with no usable sender before it is written: the sender and the first
    // remote user without an address become "nx:unknown" (the user named "Unknown"), each marked
    // modified; the caller writes the event. Any other event is left untouched.
    static void fixEvent(Event& event);
    // The messages whose "displayed" (or, with `displayed` false, "delivered") notification for the
    // value is still pending, newest first; the answer of getEvents.
    [[nodiscard]] bool findEventsWithPendingDnInfo(EventList& out, krel::array_const_ref<char> value, bool displayed);

    // --- the base part ---
    // Posts the prepared notification, if one is held, to run deliverChangeNotification.
    void scheduleChangeNotification();
    // Counts one reported change and schedules the notification.
    void noteChange();
    void notifyEventRemoved(const Event& event);
    void notifyAttachmentRemoved(const Event& event, std::uint32_t attachmentId);
    // The empty key stands for several streams.
    void notifyUnreadCountChanged(krel::array_const_ref<char> streamKey);

    using ChangeCallbacks = WeakCallbackList<void()>;
    using StorageChangedListener = krel::callback<void(Storage&)>;
    using EventRemovedListener = krel::callback<void(const Event&)>;
    using AttachmentRemovedListener = krel::callback<void(const Event&, std::uint32_t)>;
    using UnreadCountListener = krel::callback<void(krel::array_const_ref<char>)>;
    // Listener maps are keyed by the owner's address; a listener registers under its own address
    // (replacing an earlier callback of the same owner) and erases its own entry when it goes.
    template <class L> using ListenerMap = krel::array_map<std::uintptr_t, L>;
    static std::uintptr_t ownerKey(const void* owner) noexcept { return reinterpret_cast<std::uintptr_t>(owner); }

    // From the preference of that name: all calls share the stream "legacy:calls".
    const bool useLegacyStream;
    // Starts at 1; one more for every reported change.
    std::int32_t changeCount = 1;

    // The change summary, complete while a notification is delivered and empty again afterwards.
    bool allEventsChanged = false;
    krel::array_set<std::uint32_t> changedEventIds;
    bool allStreamsChanged = false;
    krel::array_set<krel::string> changedStreamKeys;
    // Old stream key -> new key of moved or re-keyed streams.
    krel::array_map<krel::string, krel::string> movedStreams;

    ChangeCallbacks changeCallbacks;
    ListenerMap<StorageChangedListener> storageChangedListeners;
    ListenerMap<EventRemovedListener> eventRemovedListeners;
    ListenerMap<AttachmentRemovedListener> attachmentRemovedListeners;
    ListenerMap<UnreadCountListener> unreadCountListeners;

protected:
    // A null dispatcher means the default message loop.
    explicit Storage(bool useLegacyStream, krel::shared_ptr<krel::message::dispatcher> dispatcher = {});

private:
    void prepareChangeNotification();
    void deliverChangeNotification();

    // Last: destroying it first cancels a pending notification before any member it reads goes.
    krel::message::holder _changeNotification;
};

// The storage the events and streams write through: the SDK context's, or the one installed by a
// ScopedStorage for a history run without a context (tools, tests). Null when there is none.
Storage* currentStorage() noexcept;

// Makes a storage the current one for its lifetime (restoring the previous one afterwards); it
// takes precedence over the context's.
class ScopedStorage {
public:
    explicit ScopedStorage(Storage& storage) noexcept;
    ~ScopedStorage();
    ScopedStorage(const ScopedStorage&) = delete;
    ScopedStorage& operator=(const ScopedStorage&) = delete;

private:
    Storage* _previous;
};

} // namespace Rurezizer::EventHistory
