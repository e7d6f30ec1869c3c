// A recording event store for the tests of the event model and streams: it keeps "rows" (copies of
// what was written) in memory, reads them back as new objects the way a database loader does
// (reusing live objects, marking them Stored), counts its calls, and can be told to fail writes or
// to take and drop handles of the object it writes (as loaders and stream summaries do).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "krel_time.h"
#include "shared/EventHistory/EventHistoryStorage.h"

namespace event_test {

using namespace Rurezizer::EventHistory;

// Uses the size of the reference, so the text needs no terminating NUL and may contain one.
inline std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
inline krel::string kstr(const std::string& s) {
    return krel::string(krel::string_ref(s));
}

// The rows, logs and switches are public, so a test can seed, inspect and steer the store
// directly. A successful save copies the object into its row, marks the object stored, logs the
// key, adds it to the changed keys and then calls noteChange.
class RecordingStorage : public Storage {
public:
    // Holds only the fields that saveEvent copies and append restores. Whatever else an event
    // carries, such as its account, sender, hidden flag or attachments, does not survive a round
    // trip through this store.
    struct EventRow {
        std::uint32_t type = 0;
        std::uint32_t direction = 0;
        double timestamp = 0;
        std::string streamKey;
        AttributeMap attributes;
        krel::array<RemoteUser> remoteUsers;
    };
    struct StreamRow {
        krel::array<StreamParty> parties;
        AttributeMap attributes;
        double lastSeen = 0;
    };

    explicit RecordingStorage(bool legacyStream = false,
                              krel::shared_ptr<krel::message::dispatcher> dispatcher = {})
        : Storage(legacyStream, std::move(dispatcher)) {}

    // Keyed by id, so reads without an id list return events in ascending id order, whatever their
    // timestamps.
    std::map<std::uint32_t, EventRow> events;
    std::map<std::string, StreamRow> streams;
    // Handed out to events whose id is still 0. Rows that a test inserts itself do not advance it,
    // so their ids must be kept clear of it.
    std::uint32_t nextId = 1;
    // Ids in the order they were written.
    std::vector<std::uint32_t> eventWrites;
    std::vector<std::string> streamWrites;
    int getEventsCalls = 0;
    // One entry for each getEvents call that named ids, with the ids asked for, whether or not
    // rows exist for them.
    std::vector<std::vector<std::uint32_t>> idQueries;
    int getStreamsCalls = 0;
    // Makes saveEvent and saveEventStream return false; the deletes do not look at it.
    bool failWrites = false;
    // Takes and drops a handle of the event or stream while writing it.
    bool touchWhileWriting = false;

    // --- reads ---
    bool getEvents(EventList& out, const Query& query, const QueryPage&) override {
        ++getEventsCalls;
        // A list of ids decides alone: the other criteria are not applied, and ids without a row
        // are skipped without turning the answer into a failure.
        if (!query.eventIds.empty()) {
            idQueries.emplace_back(query.eventIds.begin(), query.eventIds.end());
            for (const std::uint32_t id : query.eventIds)
                if (events.count(id))
                    append(out, id);
            return true;
        }
        // Only stream, type, direction, upper time bound and attribute keys are checked here.
        // Other criteria and the page are ignored, so limits and offsets have no effect.
        for (const auto& [id, row] : events) {
            if (query.streamKey && row.streamKey != str(query.streamKey->view()))
                continue;
            if (query.eventType && row.type != *query.eventType)
                continue;
            // One shared bit between the row's direction and the mask is enough to match.
            if (query.directionMask && (row.direction & static_cast<std::uint32_t>(*query.directionMask)) == 0)
                continue;
            // The bound is exclusive: a row at exactly this time is left out.
            if (query.timestampBefore && !(row.timestamp < *query.timestampBefore))
                continue;
            // A row must have all the keys asked for; the values listed with a key are not
            // compared.
            bool all = true;
            for (const auto& filter : query.withAttributes)
                all = all && row.attributes.contains(filter.first.view());
            if (all)
                append(out, id);
        }
        return true;
    }
    bool getEventStreams(EventStreamList& out, const StreamQuery& query, const QueryPage&) override {
        ++getStreamsCalls;
        // Streams are found by key only, so a query without keys returns none, whatever its other
        // criteria.
        for (const krel::string& key : query.streamKeys) {
            auto row = streams.find(str(key.view()));
            if (row == streams.end())
                continue;
            // A live stream is returned as it is, so unsaved changes are not overwritten by the
            // row. It still needs a row, because that was checked first.
            if (EventStream* live = EventStream::findLive(key.view())) {
                out.entries.push_back({StreamPointer(live), true});
                continue;
            }
            StreamPointer stream(new EventStream(key.view(), 0));
            stream->parties = row->second.parties;
            stream->attributes = row->second.attributes;
            stream->lastSeenTimestamp = row->second.lastSeen;
            stream->state = Stored;
            out.entries.push_back({std::move(stream), false});
        }
        out.totalCount = out.entries.size();
        return true;
    }

    // --- writes ---
    bool saveEvent(Event& event) override {
        // An event that is being removed is reported as saved without writing a row, so a late
        // save cannot bring a deleted event back.
        if (event.state == Removed || event.state == Removing)
            return true;
        if (touchWhileWriting) {
            // The handle is dropped again at the end of this block, before the row is written.
            EventPointer<Event> held(&event);
        }
        // Fails before an id is given out, so a new event keeps the id 0 and the store stays
        // unchanged.
        if (failWrites)
            return false;
        if (event.eventId == 0)
            event.setEventId(nextId++);
        // Creates the row or overwrites it in place, so saving the same event twice leaves one row
        // but two entries in eventWrites.
        EventRow& row = events[event.eventId];
        row.type = event.eventType;
        row.direction = event.direction;
        row.timestamp = event.timestamp;
        row.streamKey = str(event.streamKey.view());
        row.attributes = event.attributes;
        row.remoteUsers = event.remoteUsers;
        event.markStored();
        eventWrites.push_back(event.eventId);
        changedEventIds.insert(event.eventId);
        noteChange();
        return true;
    }
    bool saveEventStream(EventStream& stream) override {
        if (touchWhileWriting) {
            StreamPointer held(&stream);
        }
        if (failWrites)
            return false;
        // The row is found by the stream key, so a stream saved under a changed key gets a second
        // row.
        StreamRow& row = streams[str(stream.streamKey.view())];
        row.parties = stream.parties;
        row.attributes = stream.attributes;
        row.lastSeen = stream.lastSeenTimestamp;
        stream.state = Stored;
        streamWrites.push_back(str(stream.streamKey.view()));
        changedStreamKeys.insert(stream.streamKey);
        noteChange();
        return true;
    }
    bool deleteEvents(const krel::array_set<std::uint32_t>& ids) override {
        for (const std::uint32_t id : ids) {
            events.erase(id);
            // A live object goes through Removing, then the notification, then Removed, so
            // listeners still meet it in the Removing state.
            if (Event* live = Event::findLive(id)) {
                live->markRemoving();
                notifyEventRemoved(*live);
                live->markRemoved(true);
            }
            // Noted even when no row had this id, and noteChange follows once for the whole batch.
            changedEventIds.insert(id);
        }
        noteChange();
        return true;
    }

    // --- the rest answers as an empty store ---
    std::int32_t countEventsInRange(const Query&, const QueryPage&) override { return 0; }
    bool beginTransaction() override { return true; }
    bool commitTransaction() override { return true; }
    bool rollbackTransaction() override { return true; }
    // Rows of the query's stream (all rows without one).
    std::int32_t countEvents(const Query& query) override {
        std::int32_t n = 0;
        for (const auto& entry : events)
            n += !query.streamKey || entry.second.streamKey == str(query.streamKey->view());
        // Only the stream key narrows this count, so with other criteria it can exceed what
        // getEvents returns.
        return n;
    }
    std::int32_t getUnreadCount(const StreamQuery&) override { return 0; }
    bool renameEventStream(krel::array_const_ref<char>, krel::array_const_ref<char>) override { return false; }
    krel::string rematchEventStream(krel::array_const_ref<char> key) override { return krel::string(key); }
    bool moveEventToStream(EventPointer<Event>&&, krel::array_const_ref<char>) override { return false; }
    std::int32_t countEventStreams(const StreamQuery& query) override {
        std::int32_t n = 0;
        // A stream counts once if it has a row or is live, so one that was never saved is found
        // here though getEventStreams would skip it.
        for (const krel::string& key : query.streamKeys)
            n += streams.count(str(key.view())) != 0 || EventStream::findLive(key.view()) != nullptr;
        return n;
    }
    std::vector<std::string> deletedStreams;
    // The key is logged even if there was no such stream. The events of the stream and a live
    // stream object stay untouched.
    bool deleteEventStream(krel::array_const_ref<char> key) override {
        deletedStreams.push_back(str(key));
        streams.erase(str(key));
        return true;
    }
    bool deleteMatchingEventStreams(const StreamQuery&) override { return false; }
    bool deleteAllEvents() override { return false; }
    bool deleteMatchingEvents(const Query&) override { return false; }
    bool getUnreferencedAttachments(krel::array<TypedValue>&, std::int32_t) override { return true; }
    bool deleteUnreferencedAttachment(std::uint32_t, krel::array_const_ref<char>) override { return false; }
    bool deleteUnreferencedAttachments() override { return false; }
    EventPointer<Event> getDraft(const krel::optional<krel::string>&) override { return {}; }
    bool getDrafts(EventList&) override { return true; }
    bool saveDraft(Event&) override { return false; }
    bool deleteDraft(const krel::optional<krel::string>&) override { return false; }
    bool getDistinctValues(krel::array_set<krel::string>&, const Query&, krel::array_const_ref<char>) override {
        return true;
    }

private:
    void append(EventList& out, std::uint32_t id) {
        // The live object wins over the row and keeps its unsaved changes; the flag in the entry
        // tells the caller which case it was.
        if (Event* live = Event::findLive(id)) {
            out.entries.push_back({EventPointer<Event>(live), true});
            ++out.totalCount;
            return;
        }
        const EventRow& row = events[id];
        EventPointer<Event> event = Event::create(row.type);
        event->direction = row.direction;
        event->timestamp = row.timestamp;
        event->streamKey = kstr(row.streamKey);
        event->attributes = row.attributes;
        event->remoteUsers = row.remoteUsers;
        event->setEventId(id);
        // Comes after the fields and the id are filled in, so the new object leaves here as
        // stored.
        event->markStored();
        out.entries.push_back({std::move(event), false});
        ++out.totalCount;
    }
};

} // namespace event_test
