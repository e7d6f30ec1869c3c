// The in-memory event store: the store the SDK runs on when the history is not to be kept on disk.
//
// It writes nothing anywhere. Reads answer from the objects that are live in memory (the live-event
// and live-stream maps); whatever is not live is absent, so the history ends with the process.
// Writes keep the change summary and notifications of the Storage base working, and deletions retire
// live objects the way the SQL store does (the event-removed listeners hear of each one).
//
// Event ids come from one process-wide counter: the first event saved in a run gets 1, ids are never
// reused within a run and start at 1 again after a restart. Saving does not change an event's state:
// a New event stays New (there is no row it could equal), so releasing it never writes.
//
// Every operation succeeds except renameEventStream and getDistinctValues; counts are 0.
//
// Thread: the thread that runs the SDK context; no lock.
#pragma once

#include <cstdint>

#include "shared/EventHistory/EventHistoryStorage.h"

namespace Rurezizer::EventHistory {

class EmptyStorage final : public Storage {
public:
    // A null dispatcher means the default message loop.
    explicit EmptyStorage(bool useLegacyStream, krel::shared_ptr<krel::message::dispatcher> dispatcher = {});
    ~EmptyStorage() override;

    // --- Storage ---
    // The live events named by the query's ids, ascending; every other criterion and the page are
    // ignored.
    [[nodiscard]] bool getEvents(EventList& out, const Query& query, const QueryPage& page) override;
    std::int32_t countEventsInRange(const Query& query, const QueryPage& page) override;
    [[nodiscard]] bool saveEvent(Event& event) override;
    [[nodiscard]] bool beginTransaction() override;
    [[nodiscard]] bool commitTransaction() override;
    [[nodiscard]] bool rollbackTransaction() override;
    std::int32_t countEvents(const Query& query) override;
    std::int32_t getUnreadCount(const StreamQuery& query) override;
    [[nodiscard]] bool renameEventStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) override;
    krel::string rematchEventStream(krel::array_const_ref<char> streamKey) override;
    // The live streams of the query's keys, ascending; the shared call stream is made when it is not
    // live. Every other criterion and the page are ignored.
    [[nodiscard]] bool getEventStreams(EventStreamList& out, const StreamQuery& query, const QueryPage& page) override;
    [[nodiscard]] bool saveEventStream(EventStream& stream) override;
    [[nodiscard]] bool moveEventToStream(EventPointer<Event>&& event, krel::array_const_ref<char> newStreamKey) override;
    std::int32_t countEventStreams(const StreamQuery& query) override;
    [[nodiscard]] bool deleteEventStream(krel::array_const_ref<char> streamKey) override;
    // Nothing in memory can be matched against criteria: only reported as "anything changed".
    [[nodiscard]] bool deleteMatchingEventStreams(const StreamQuery& query) override;
    // Every live stream and every live event but the New ones.
    [[nodiscard]] bool deleteAllEvents() override;
    [[nodiscard]] bool deleteMatchingEvents(const Query& query) override;
    [[nodiscard]] bool deleteEvents(const krel::array_set<std::uint32_t>& eventIds) override;
    [[nodiscard]] bool getUnreferencedAttachments(krel::array<TypedValue>& out, std::int32_t limit) override;
    [[nodiscard]] bool deleteUnreferencedAttachment(std::uint32_t type, krel::array_const_ref<char> value) override;
    [[nodiscard]] bool deleteUnreferencedAttachments() override;
    EventPointer<Event> getDraft(const krel::optional<krel::string>& streamKey) override;
    [[nodiscard]] bool getDrafts(EventList& out) override;
    [[nodiscard]] bool saveDraft(Event& event) override;
    [[nodiscard]] bool deleteDraft(const krel::optional<krel::string>& streamKey) override;
    [[nodiscard]] bool getDistinctValues(krel::array_set<krel::string>& out, const Query& query,
                                         krel::array_const_ref<char> key) override;

private:
    // Removing, the removed listeners told, Removed; the live-map entry stays until the walk ends.
    void retire(Event& event);
};

} // namespace Rurezizer::EventHistory
