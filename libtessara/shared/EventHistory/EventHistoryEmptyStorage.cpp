/*
 * Serves the event store interface from the objects alive in memory, without a database behind it.
 * Lookups walk the ids or keys named in the query and ask the live maps of Event and EventStream
 * for each. Writes record what changed in the sets and flags inherited from Storage and then call
 * noteChange, so a change has to be recorded before that call. Deletions walk the live ids, retire
 * the matching events one by one and compact the live map after the walk, because retiring runs
 * listeners that may release objects on the way.
 */
#include "shared/EventHistory/EventHistoryEmptyStorage.h"

#include <utility>

namespace Rurezizer::EventHistory {

namespace {

// Process-wide, like the live maps the ids index.
std::uint32_t& lastEventId() noexcept {
    // The reference lets saveEvent increment the counter in place. It starts at 0, the value that
    // marks an event without an id, so the first id given out is 1.
    static std::uint32_t last = 0;
    return last;
}

} // namespace

EmptyStorage::EmptyStorage(bool legacyStream, krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : Storage(legacyStream, std::move(dispatcher)) {}

EmptyStorage::~EmptyStorage() = default;

// Listeners run while the event is in the Removing state. saveEvent ignores events in that state,
// so a listener that saves the event being removed does not record it as changed again.
void EmptyStorage::retire(Event& event) {
    // A listener may drop the last handle it held: ours keeps the object until the retirement ends.
    const EventPointer<Event> hold(&event);
    event.markRemoving();
    notifyEventRemoved(event);
    event.markRemoved(false);
}

// --- Storage ---

bool EmptyStorage::getEvents(EventList& out, const Query& query, const QueryPage&) {
    // The result is built aside and moved into out at the end, so whatever out held before is
    // replaced and not added to.
    EventList found;
    for (const std::uint32_t id : query.eventIds)
        if (Event* live = Event::findLive(id))
            found.entries.push_back({EventPointer<Event>(live), true});
    found.totalCount = found.entries.size();
    out = std::move(found);
    return true;
}

std::int32_t EmptyStorage::countEventsInRange(const Query& query, const QueryPage&) {
    std::int32_t count = 0;
    for (const std::uint32_t id : query.eventIds)
        count += Event::findLive(id) != nullptr;
    return count;
}

bool EmptyStorage::saveEvent(Event& event) {
    if (event.state == Removed || event.state == Removing)
        return true;
    // An event that already has an id keeps it; only id 0 draws a new one. This comes before the
    // change is recorded, which would otherwise note id 0.
    if (event.eventId == 0)
        event.setEventId(++lastEventId());
    // A New event stays New here, so each save of it is reported as a change, whether or not it
    // was modified since the last one.
    if (event.state == New || event.isModified())
        changedEventIds.insert(event.eventId);
    noteChange();
    return true;
}

bool EmptyStorage::beginTransaction() {
    return true;
}

bool EmptyStorage::commitTransaction() {
    return true;
}

bool EmptyStorage::rollbackTransaction() {
    return true;
}

std::int32_t EmptyStorage::countEvents(const Query&) {
    return 0;
}

std::int32_t EmptyStorage::getUnreadCount(const StreamQuery&) {
    return 0;
}

bool EmptyStorage::renameEventStream(krel::array_const_ref<char>, krel::array_const_ref<char>) {
    return false;
}

// There is no stored stream to match against, so the key comes back unchanged.
krel::string EmptyStorage::rematchEventStream(krel::array_const_ref<char> streamKey) {
    return krel::string(streamKey);
}

bool EmptyStorage::getEventStreams(EventStreamList& out, const StreamQuery& query, const QueryPage&) {
    EventStreamList found;
    for (const krel::string& key : query.streamKeys) {
        if (EventStream* live = EventStream::findLive(key.view())) {
            found.entries.push_back({StreamPointer(live), true});
            continue;
        }
        // The shared call stream always exists, so that calls have somewhere to go; the constructor
        // registers it in the live-stream map.
        if (key.view() == krel::string_ref(EventStream::legacyCallsKey))
            found.entries.push_back({StreamPointer(new EventStream(key.view(), 0)), true});
    }
    found.totalCount = found.entries.size();
    out = std::move(found);
    return true;
}

bool EmptyStorage::saveEventStream(EventStream& stream) {
    changedStreamKeys.insert(stream.streamKey);
    // Unlike saveEvent, which leaves the state alone, saving a stream marks it as stored.
    stream.state = Stored;
    noteChange();
    return true;
}

bool EmptyStorage::moveEventToStream(EventPointer<Event>&& event, krel::array_const_ref<char> newStreamKey) {
    EventPointer<Event> held(std::move(event));
    if (!held)
        return false;
    if (held->streamKey.view() == newStreamKey)
        return false;
    // The old key is taken out before the field is overwritten, because both streams have changed:
    // the one that lost the event and the one that gained it.
    krel::string oldKey = std::move(held->streamKey);
    held->streamKey = krel::string(newStreamKey);
    changedEventIds.insert(held->eventId);
    changedStreamKeys.insert(std::move(oldKey));
    changedStreamKeys.insert(held->streamKey);
    noteChange();
    return true;
}

std::int32_t EmptyStorage::countEventStreams(const StreamQuery&) {
    return 0;
}

bool EmptyStorage::deleteEventStream(krel::array_const_ref<char> streamKey) {
    // A copy: the key may live in an object this deletion releases.
    const krel::string key(streamKey);
    changedStreamKeys.insert(key);
    if (EventStream* live = EventStream::findLive(key.view()))
        live->markRemoved(true);
    for (const std::uint32_t id : Event::liveIds()) {
        // Each id is looked up again at its turn, since a listener called for an earlier event may
        // have released this one. New events of the stream are retired too, while deleteAllEvents
        // spares them.
        Event* event = Event::findLive(id);
        if (event != nullptr && event->state != Removed && event->streamKey == key.view())
            retire(*event);
    }
    Event::compactLiveEvents();
    allEventsChanged = true;
    noteChange();
    return true;
}

bool EmptyStorage::deleteMatchingEventStreams(const StreamQuery&) {
    allEventsChanged = true;
    noteChange();
    return true;
}

bool EmptyStorage::deleteAllEvents() {
    // Streams go first and their map is compacted before the events are walked, because retiring
    // events calls listeners.
    for (const krel::string& key : EventStream::liveKeys())
        if (EventStream* stream = EventStream::findLive(key.view()))
            stream->markRemoved(false);
    // Before any listener runs: a removed stream let go by a listener leaves its entry behind, which
    // must not outlive it.
    EventStream::compactLiveStreams();
    for (const std::uint32_t id : Event::liveIds()) {
        Event* event = Event::findLive(id);
        if (event != nullptr && event->state != New && event->state != Removed)
            retire(*event);
    }
    Event::compactLiveEvents();
    allStreamsChanged = true;
    allEventsChanged = true;
    noteChange();
    return true;
}

bool EmptyStorage::deleteMatchingEvents(const Query&) {
    allEventsChanged = true;
    noteChange();
    return true;
}

bool EmptyStorage::deleteEvents(const krel::array_set<std::uint32_t>& eventIds) {
    // A copy: a listener told of a removal may change the set it was handed.
    const krel::array_set<std::uint32_t> ids = eventIds;
    // Every requested id is reported as changed, including those with no live event; the walk
    // below then retires the ones that are live.
    for (const std::uint32_t id : ids)
        changedEventIds.insert(id);
    for (const std::uint32_t id : Event::liveIds()) {
        if (!ids.contains(id))
            continue;
        Event* event = Event::findLive(id);
        if (event != nullptr && event->state != Removed)
            retire(*event);
    }
    Event::compactLiveEvents();
    noteChange();
    return true;
}

bool EmptyStorage::getUnreferencedAttachments(krel::array<TypedValue>&, std::int32_t) {
    return true;
}

bool EmptyStorage::deleteUnreferencedAttachment(std::uint32_t, krel::array_const_ref<char>) {
    return true;
}

bool EmptyStorage::deleteUnreferencedAttachments() {
    return true;
}

EventPointer<Event> EmptyStorage::getDraft(const krel::optional<krel::string>&) {
    return EventPointer<Event>();
}

// An empty list is a successful answer here, and earlier contents of out are cleared.
bool EmptyStorage::getDrafts(EventList& out) {
    out.clear();
    return true;
}

bool EmptyStorage::saveDraft(Event&) {
    return true;
}

bool EmptyStorage::deleteDraft(const krel::optional<krel::string>&) {
    return true;
}

bool EmptyStorage::getDistinctValues(krel::array_set<krel::string>&, const Query&, krel::array_const_ref<char>) {
    return false;
}

} // namespace Rurezizer::EventHistory
