// A store for the history-import tests and fuzz target: the in-memory store, with every written
// event and stream kept alive (the store itself forgets them as soon as they are let go), writes that
// can be made to fail and a store that has no streams at all.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/EventHistory/EventHistoryEmptyStorage.h"

namespace legacy_import_test {

using namespace Rurezizer::EventHistory;

class CapturingStorage final : public Storage {
public:
    explicit CapturingStorage(bool legacyStream = true) : Storage(legacyStream), inner(legacyStream) {}

    EmptyStorage inner;
    std::vector<EventPointer<Event>> saved;
    std::function<bool(const Event&)> failSave;
    bool noStreams = false;
    // What the last write of each stream held.
    struct StreamSnapshot {
        double lastSeen = 0;
        std::vector<std::string> parties;
    };
    std::map<std::string, StreamSnapshot> streams;
    // Written streams stay live, so that later loads find them as a database would.
    std::map<std::string, StreamPointer> keptStreams;

    bool saveEvent(Event& event) override {
        if (failSave && failSave(event))
            return false;
        if (!inner.saveEvent(event))
            return false;
        saved.emplace_back(&event);
        return true;
    }
    bool getEventStreams(EventStreamList& out, const StreamQuery& query, const QueryPage& page) override {
        if (noStreams) {
            out.clear();
            return true;
        }
        return inner.getEventStreams(out, query, page);
    }
    bool getEvents(EventList& out, const Query& query, const QueryPage& page) override {
        return inner.getEvents(out, query, page);
    }
    std::int32_t countEventsInRange(const Query& q, const QueryPage& p) override { return inner.countEventsInRange(q, p); }
    bool beginTransaction() override { return inner.beginTransaction(); }
    bool commitTransaction() override { return inner.commitTransaction(); }
    bool rollbackTransaction() override { return inner.rollbackTransaction(); }
    std::int32_t countEvents(const Query& q) override { return inner.countEvents(q); }
    std::int32_t getUnreadCount(const StreamQuery& q) override { return inner.getUnreadCount(q); }
    bool renameEventStream(krel::array_const_ref<char> a, krel::array_const_ref<char> b) override {
        return inner.renameEventStream(a, b);
    }
    krel::string rematchEventStream(krel::array_const_ref<char> key) override { return inner.rematchEventStream(key); }
    bool saveEventStream(EventStream& stream) override {
        const std::string key(stream.streamKey.view().data(), stream.streamKey.size());
        keptStreams[key] = StreamPointer(&stream);
        StreamSnapshot& snapshot = streams[key];
        snapshot.lastSeen = stream.lastSeenTimestamp;
        snapshot.parties.clear();
        for (const StreamParty& party : stream.parties)
            snapshot.parties.emplace_back(party.currentTransportUri.view().data(), party.currentTransportUri.size());
        return inner.saveEventStream(stream);
    }
    bool moveEventToStream(EventPointer<Event>&& e, krel::array_const_ref<char> key) override {
        return inner.moveEventToStream(std::move(e), key);
    }
    std::int32_t countEventStreams(const StreamQuery& q) override { return inner.countEventStreams(q); }
    bool deleteEventStream(krel::array_const_ref<char> key) override { return inner.deleteEventStream(key); }
    bool deleteMatchingEventStreams(const StreamQuery& q) override { return inner.deleteMatchingEventStreams(q); }
    bool deleteAllEvents() override { return inner.deleteAllEvents(); }
    bool deleteMatchingEvents(const Query& q) override { return inner.deleteMatchingEvents(q); }
    bool deleteEvents(const krel::array_set<std::uint32_t>& ids) override { return inner.deleteEvents(ids); }
    bool getUnreferencedAttachments(krel::array<TypedValue>& out, std::int32_t limit) override {
        return inner.getUnreferencedAttachments(out, limit);
    }
    bool deleteUnreferencedAttachment(std::uint32_t t, krel::array_const_ref<char> v) override {
        return inner.deleteUnreferencedAttachment(t, v);
    }
    bool deleteUnreferencedAttachments() override { return inner.deleteUnreferencedAttachments(); }
    EventPointer<Event> getDraft(const krel::optional<krel::string>& key) override { return inner.getDraft(key); }
    bool getDrafts(EventList& out) override { return inner.getDrafts(out); }
    bool saveDraft(Event& event) override { return inner.saveDraft(event); }
    bool deleteDraft(const krel::optional<krel::string>& key) override { return inner.deleteDraft(key); }
    bool getDistinctValues(krel::array_set<krel::string>& out, const Query& q, krel::array_const_ref<char> k) override {
        return inner.getDistinctValues(out, q, k);
    }
};

// The input of the legacy-rows fuzz target: a kind byte (callRows or messageRows), then rows
// separated by '\n' and fields by '\t'. A main row holds the main table's columns after its id
// (calls: callee, title, callDate, direction, duration, result, contactId; messages: sentDate,
// direction, status, body, recipients, accountId, unread). A row whose first field is "@" is a child
// row (calls: key, value; messages: recipient, recipientName, recipientId, status, externalMessageId,
// sentDate, deliveredDate, readDate) of the main row whose position is its second field (decimal,
// modulo the number of main rows). A missing field is NULL; ids are the main rows' positions + 1.
inline constexpr char callRows = 0;
inline constexpr char messageRows = 1;

inline std::string legacyRowsInput(char kind, const std::vector<std::vector<std::string>>& rows) {
    std::string input(1, kind);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0)
            input += '\n';
        for (std::size_t f = 0; f < rows[r].size(); ++f) {
            if (f > 0)
                input += '\t';
            input += rows[r][f];
        }
    }
    return input;
}

} // namespace legacy_import_test
