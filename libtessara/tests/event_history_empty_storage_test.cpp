// The in-memory event store: ids from the process-wide counter, answers from the live objects only,
// the change summary and its one notification per burst, and deletions that retire live objects
// (told to the removal listeners, dropped from the live maps) while New events stay.
#include "shared/EventHistory/EventHistoryEmptyStorage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "krel_message_pump.h"

namespace {

using namespace Rurezizer::EventHistory;
using event_test::str;

class EmptyStorageTest : public ::testing::Test {
protected:
    krel::message_pump pump;
    EmptyStorage storage{true};
    ScopedStorage scoped{storage};

    void TearDown() override {
        pump.run_until_idle();
        EXPECT_EQ(Event::liveCount(), 0);
        EXPECT_EQ(EventStream::liveCount(), 0);
    }

    // An event as a loader would hand it out: live under a fresh id, Stored, in the stream.
    Event::Pointer storedEvent(const char* streamKey) {
        Event::Pointer event = Event::create(EventType::Call);
        event->streamKey = krel::string(krel::string_ref(streamKey));
        EXPECT_TRUE(storage.saveEvent(*event));
        event->markStored();
        return event;
    }

    std::vector<std::uint32_t> changedIds() const {
        return {storage.changedEventIds.begin(), storage.changedEventIds.end()};
    }
    std::vector<std::string> changedKeys() const {
        std::vector<std::string> keys;
        for (const krel::string& key : storage.changedStreamKeys)
            keys.push_back(str(key.view()));
        return keys;
    }
};

TEST_F(EmptyStorageTest, SavingNumbersEventsInTurnAndLeavesThemNew) {
    int notifications = 0;
    storage.storageChangedListeners.set(Storage::ownerKey(this), [&](Storage&) { ++notifications; });
    const std::int32_t before = storage.changeCount;

    Event::Pointer first = Event::create(EventType::Call);
    Event::Pointer second = Event::create(EventType::Message);
    ASSERT_TRUE(storage.saveEvent(*first));
    ASSERT_TRUE(storage.saveEvent(*second));
    const std::uint32_t firstId = first->eventId;
    EXPECT_NE(firstId, 0u);
    EXPECT_EQ(second->eventId, firstId + 1);
    EXPECT_EQ(Event::findLive(firstId), first.get());

    // A second save keeps the id and reports the event again; nothing makes it Stored.
    ASSERT_TRUE(storage.saveEvent(*first));
    EXPECT_EQ(first->eventId, firstId);
    EXPECT_EQ(first->state, New);
    EXPECT_EQ(changedIds(), (std::vector<std::uint32_t>{firstId, firstId + 1}));
    EXPECT_EQ(storage.changeCount, before + 3);

    EXPECT_EQ(notifications, 0);
    pump.run_until_idle();
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(storage.changedEventIds.empty());

    // A Stored event without changes counts as a change but is not reported; one with a new remote
    // user is; a removed one is left alone altogether.
    first->markStored();
    ASSERT_TRUE(storage.saveEvent(*first));
    EXPECT_TRUE(storage.changedEventIds.empty());
    first->remoteUsers.push_back(RemoteUser());
    ASSERT_TRUE(storage.saveEvent(*first));
    EXPECT_EQ(changedIds(), (std::vector<std::uint32_t>{firstId}));
    Event::Pointer removed = Event::create(EventType::Call);
    removed->markRemoved(false);
    const std::int32_t count = storage.changeCount;
    ASSERT_TRUE(storage.saveEvent(*removed));
    EXPECT_EQ(removed->eventId, 0u);
    EXPECT_EQ(storage.changeCount, count);

    // The id counter does not go back for a new store in the same run.
    first.reset();
    second.reset();
    EmptyStorage again{true};
    Event::Pointer third = Event::create(EventType::Call);
    ASSERT_TRUE(again.saveEvent(*third));
    EXPECT_EQ(third->eventId, firstId + 2);
    third.reset();
    storage.storageChangedListeners.erase(Storage::ownerKey(this));
}

TEST_F(EmptyStorageTest, ReadsAnswerOnlyWithLiveObjects) {
    Event::Pointer a = storedEvent("single:nx:a");
    Event::Pointer b = storedEvent("single:nx:b");
    const std::uint32_t gone = b->eventId + 1000;

    Storage::Query query;
    query.eventIds = {gone, b->eventId, a->eventId};
    query.streamKey.emplace(krel::string(krel::string_ref("ignored")));
    Storage::QueryPage page;
    page.limit.emplace(1);
    EventList list;
    list.entries.push_back({Event::create(EventType::Call), false});
    ASSERT_TRUE(storage.getEvents(list, query, page));
    ASSERT_EQ(list.entries.size(), 2);
    EXPECT_EQ(list.totalCount, 2);
    EXPECT_EQ(list.entries[0].event.get(), a.get());
    EXPECT_EQ(list.entries[1].event.get(), b.get());
    EXPECT_TRUE(list.entries[0].live && list.entries[1].live);
    EXPECT_EQ(storage.countEventsInRange(query, page), 2);
    list.clear();

    // The shared call stream is made on demand and registers itself; other absent keys give nothing.
    StreamPointer other(new EventStream(krel::string_ref("single:nx:x"), 0));
    Storage::StreamQuery streams;
    streams.streamKeys = {krel::string(krel::string_ref(EventStream::legacyCallsKey)),
                          krel::string(krel::string_ref("single:nx:absent")),
                          krel::string(krel::string_ref("single:nx:x"))};
    EventStreamList found;
    ASSERT_TRUE(storage.getEventStreams(found, streams, page));
    ASSERT_EQ(found.entries.size(), 2);
    EXPECT_EQ(found.totalCount, 2);
    EXPECT_EQ(str(found.entries[0].stream->streamKey.view()), EventStream::legacyCallsKey);
    EXPECT_EQ(found.entries[0].stream->eventId, 0u);
    EXPECT_EQ(EventStream::findLive(krel::string_ref(EventStream::legacyCallsKey)), found.entries[0].stream.get());
    EXPECT_EQ(found.entries[1].stream.get(), other.get());

    // Writing a stream stores it and reports its key.
    ASSERT_TRUE(storage.saveEventStream(*other));
    EXPECT_EQ(other->state, Stored);
    EXPECT_EQ(changedKeys(), (std::vector<std::string>{"single:nx:x"}));
}

TEST_F(EmptyStorageTest, FixedAnswers) {
    Storage::Query query;
    Storage::StreamQuery streams;
    EXPECT_FALSE(storage.renameEventStream("single:nx:a", "single:nx:b"));
    krel::array_set<krel::string> values;
    values.insert(krel::string(krel::string_ref("kept")));
    EXPECT_FALSE(storage.getDistinctValues(values, query, "sender"));
    EXPECT_EQ(values.size(), 1);
    EXPECT_EQ(storage.countEvents(query), 0);
    EXPECT_EQ(storage.countEventStreams(streams), 0);
    EXPECT_EQ(storage.getUnreadCount(streams), 0);
    EXPECT_EQ(str(storage.rematchEventStream("single:nx:a").view()), "single:nx:a");
    EXPECT_TRUE(storage.beginTransaction() && storage.commitTransaction() && storage.rollbackTransaction());
    EXPECT_FALSE(storage.getDraft(krel::optional<krel::string>()));
    EventList drafts;
    drafts.entries.push_back({Event::create(EventType::Message), false});
    drafts.totalCount = 1;
    ASSERT_TRUE(storage.getDrafts(drafts));
    EXPECT_TRUE(drafts.entries.empty());
    EXPECT_EQ(drafts.totalCount, 0);
    krel::array<Storage::TypedValue> unreferenced;
    ASSERT_TRUE(storage.getUnreferencedAttachments(unreferenced, 10));
    EXPECT_TRUE(unreferenced.empty());

    // Matching deletions cannot match anything in memory: they only say that anything may have gone.
    ASSERT_TRUE(storage.deleteMatchingEvents(query));
    ASSERT_TRUE(storage.deleteMatchingEventStreams(streams));
    EXPECT_TRUE(storage.allEventsChanged);
    EXPECT_FALSE(storage.allStreamsChanged);
}

TEST_F(EmptyStorageTest, MovingAnEventReportsBothStreams) {
    Event::Pointer event = storedEvent("single:nx:old");
    const std::uint32_t id = event->eventId;
    pump.run_until_idle();

    EXPECT_FALSE(storage.moveEventToStream(Event::Pointer(event), "single:nx:old"));
    EXPECT_TRUE(storage.changedStreamKeys.empty());

    ASSERT_TRUE(storage.moveEventToStream(Event::Pointer(event), "single:nx:new"));
    EXPECT_EQ(str(event->streamKey.view()), "single:nx:new");
    EXPECT_EQ(event->state, Stored);
    EXPECT_EQ(changedIds(), (std::vector<std::uint32_t>{id}));
    EXPECT_EQ(changedKeys(), (std::vector<std::string>{"single:nx:new", "single:nx:old"}));
    EXPECT_TRUE(storage.movedStreams.empty());
}

TEST_F(EmptyStorageTest, DeletingAStreamRetiresItsLiveEventsInIdOrder) {
    std::vector<std::uint32_t> removed;
    std::vector<std::uint32_t> stateWhenTold;
    storage.eventRemovedListeners.set(Storage::ownerKey(this), [&](const Event& event) {
        removed.push_back(event.eventId);
        stateWhenTold.push_back(event.state);
    });
    StreamPointer stream(new EventStream(krel::string_ref("single:nx:a"), 0));
    Event::Pointer a1 = storedEvent("single:nx:a");
    Event::Pointer b = storedEvent("single:nx:b");
    Event::Pointer a2 = storedEvent("single:nx:a");
    // A New event of the stream goes as well: only the whole-history deletion spares New events.
    Event::Pointer a3 = Event::create(EventType::Message);
    a3->streamKey = krel::string(krel::string_ref("single:nx:a"));
    ASSERT_TRUE(storage.saveEvent(*a3));
    pump.run_until_idle();

    ASSERT_TRUE(storage.deleteEventStream("single:nx:a"));
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{a1->eventId, a2->eventId, a3->eventId}));
    EXPECT_EQ(stateWhenTold, (std::vector<std::uint32_t>{Removing, Removing, Removing}));
    EXPECT_EQ(a1->state, Removed);
    EXPECT_EQ(a3->state, Removed);
    EXPECT_EQ(b->state, Stored);
    EXPECT_EQ(stream->state, Removed);
    EXPECT_EQ(EventStream::findLive("single:nx:a"), nullptr);
    EXPECT_EQ(Event::findLive(a1->eventId), nullptr);
    EXPECT_EQ(Event::findLive(b->eventId), b.get());
    EXPECT_EQ(Event::liveCount(), 1);
    EXPECT_TRUE(storage.allEventsChanged);
    EXPECT_EQ(changedKeys(), (std::vector<std::string>{"single:nx:a"}));

    // Events that are gone are not written back when let go, nor found by a later read.
    a1.reset();
    Storage::Query query;
    query.eventIds = {a2->eventId};
    EventList list;
    ASSERT_TRUE(storage.getEvents(list, query, Storage::QueryPage()));
    EXPECT_TRUE(list.entries.empty());
    storage.eventRemovedListeners.erase(Storage::ownerKey(this));
}

TEST_F(EmptyStorageTest, DeletingEverythingSparesNewEvents) {
    std::vector<std::uint32_t> removed;
    StreamPointer first(new EventStream(krel::string_ref("single:nx:a"), 0));
    StreamPointer second(new EventStream(krel::string_ref("gen:0123456789abcdef"), 0));
    // A listener that lets go of a stream while it is told: the stream goes at once.
    StreamPointer third(new EventStream(krel::string_ref("single:nx:c"), 0));
    storage.eventRemovedListeners.set(Storage::ownerKey(this), [&](const Event& event) {
        removed.push_back(event.eventId);
        third.reset();
    });
    Event::Pointer stored = storedEvent("single:nx:a");
    Event::Pointer changed = storedEvent("single:nx:a");
    changed->setAttribute(CallEvent::callResultKey, "2");
    Event::Pointer fresh = Event::create(EventType::Call);
    ASSERT_TRUE(storage.saveEvent(*fresh));

    ASSERT_TRUE(storage.deleteAllEvents());
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{stored->eventId, changed->eventId}));
    EXPECT_EQ(fresh->state, New);
    EXPECT_EQ(Event::findLive(fresh->eventId), fresh.get());
    EXPECT_EQ(Event::liveCount(), 1);
    EXPECT_EQ(first->state, Removed);
    EXPECT_EQ(second->state, Removed);
    EXPECT_EQ(EventStream::liveCount(), 0);
    EXPECT_TRUE(storage.allEventsChanged && storage.allStreamsChanged);

    // A stream of a deleted key made afterwards is a new object in the live map; the removed ones go
    // without touching it.
    StreamPointer again(new EventStream(krel::string_ref("single:nx:a"), 0));
    first.reset();
    EXPECT_EQ(EventStream::findLive("single:nx:a"), again.get());
    storage.eventRemovedListeners.erase(Storage::ownerKey(this));
}

TEST_F(EmptyStorageTest, DeletingEventsByIdReportsEveryIdAndRetiresTheLiveOnes) {
    std::vector<std::uint32_t> removed;
    Event::Pointer a = storedEvent("single:nx:a");
    Event::Pointer b = storedEvent("single:nx:a");
    Event::Pointer c = storedEvent("single:nx:a");
    // A listener that lets go of the last handle of the event it is told about.
    storage.eventRemovedListeners.set(Storage::ownerKey(this), [&](const Event& event) {
        removed.push_back(event.eventId);
        if (&event == a.get())
            a.reset();
    });
    const std::uint32_t aId = a->eventId;
    const std::uint32_t notLive = c->eventId + 50;
    pump.run_until_idle();

    ASSERT_TRUE(storage.deleteEvents(krel::array_set<std::uint32_t>{notLive, c->eventId, aId}));
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{aId, c->eventId}));
    EXPECT_FALSE(a);
    EXPECT_EQ(c->state, Removed);
    EXPECT_EQ(b->state, Stored);
    EXPECT_EQ(changedIds(), (std::vector<std::uint32_t>{aId, c->eventId, notLive}));
    EXPECT_EQ(Event::liveCount(), 1);
    storage.eventRemovedListeners.erase(Storage::ownerKey(this));
}

} // namespace
