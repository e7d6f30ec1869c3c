// Re-matching streams after contacts changed, and repairing incoming events without a sender.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "contact_matcher_support.h"
#include "event_history_test_support.h"
#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "shared/EventHistory/ContactMatcher.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"

namespace {

using namespace Rurezizer::EventHistory;
using matcher_test::Contact;
using matcher_test::kstr;
using matcher_test::str;

// The recording store with a rename that moves the rows of a stream to the new key (or fails when
// told to), the storage base's re-matching, and the last query and page of a read.
class RenamingStorage final : public event_test::RecordingStorage {
public:
    bool failRename = false;
    std::vector<std::pair<std::string, std::string>> renames;
    Query lastQuery;
    std::int32_t lastOrder = -1;
    bool lastPageHasLimit = false;

    bool renameEventStream(krel::array_const_ref<char> oldKey, krel::array_const_ref<char> newKey) override {
        renames.emplace_back(str(oldKey), str(newKey));
        if (failRename)
            return false;
        for (auto& [id, row] : events)
            if (row.streamKey == str(oldKey))
                row.streamKey = str(newKey);
        streams.erase(str(oldKey));
        movedStreams.set(krel::string(oldKey), krel::string(newKey));
        noteChange();
        return true;
    }
    krel::string rematchEventStream(krel::array_const_ref<char> key) override { return Storage::rematchEventStream(key); }
    // The summary of the last write of each stream: latest event, unread count, last event time.
    struct Summary {
        std::uint32_t eventId = 0;
        std::uint32_t unreadCount = 0;
        double lastEventTimestamp = 0;
    };
    std::map<std::string, Summary> summaries;
    bool saveEventStream(EventStream& stream) override {
        const bool saved = RecordingStorage::saveEventStream(stream);
        if (saved)
            summaries[str(stream.streamKey)] = Summary{stream.eventId, stream.unreadCount, stream.lastEventTimestamp};
        return saved;
    }
    bool getEvents(EventList& out, const Query& query, const QueryPage& page) override {
        lastQuery = query;
        lastOrder = page.order;
        lastPageHasLimit = page.limit.has_value() || page.offset.has_value();
        return RecordingStorage::getEvents(out, query, page);
    }
};

StreamParty party(const char* genericUri, const char* transport) {
    StreamParty p{krel::string_ref(transport)};
    p.genericUri = kstr(genericUri);
    p.displayName = kstr(transport);
    return p;
}

class RematchTest : public ::testing::Test {
protected:
    krel::message_pump pump;
    RenamingStorage storage;
    ScopedStorage scoped{storage};
    matcher_test::World world;
    std::unique_ptr<ContactMatcher> matcher;
    std::unique_ptr<ScopedContactMatcher> scopedMatcher;

    void SetUp() override {
        world.accounts["acc"] = ContactMatcher::AccountSettings{kstr("example.com"), false, 0};
        world.defaultAccount = "acc";
        matcher = std::make_unique<ContactMatcher>(world.environment());
        scopedMatcher = std::make_unique<ScopedContactMatcher>(*matcher);
    }
    void TearDown() override {
        scopedMatcher.reset();
        matcher.reset();
        EXPECT_EQ(Event::liveCount(), 0);
        EXPECT_EQ(EventStream::liveCount(), 0);
    }

    // A stored one-to-one stream of an unknown number with two calls; held live, as the summary is
    // not part of the recorded rows.
    StreamPointer storeUnknownConversation() {
        StreamPointer stream(new EventStream(krel::string_ref("single:nx:+49301234567"), 7));
        stream->addParty(party("nx:+49301234567", "+49301234567"));
        stream->unreadCount = 2;
        stream->lastEventTimestamp = 5000;
        stream->lastSeenTimestamp = 4000;
        stream->saveIfModified();
        for (std::uint32_t id : {6u, 7u}) {
            event_test::RecordingStorage::EventRow row;
            row.type = EventType::Call;
            row.streamKey = "single:nx:+49301234567";
            storage.events[id] = row;
        }
        return stream;
    }
};

TEST_F(RematchTest, AConversationFollowsItsPartyToTheNewContact) {
    const StreamPointer old = storeUnknownConversation();
    // Not yet a contact: nothing moves.
    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("single:nx:+49301234567"))), "single:nx:+49301234567");
    EXPECT_TRUE(storage.renames.empty());

    world.index.contacts = {Contact{"ab", "1", "Alice", {{"e1", "", "+49301234567"}}, "", ""}};
    matcher->clearCache();
    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("single:nx:+49301234567"))), "single:ab:1");
    ASSERT_EQ(storage.renames.size(), 1u);
    EXPECT_EQ(storage.renames[0], std::make_pair(std::string("single:nx:+49301234567"), std::string("single:ab:1")));
    for (const auto& [id, row] : storage.events)
        EXPECT_EQ(row.streamKey, "single:ab:1");
    EXPECT_EQ(str(*storage.movedStreams.find(krel::string_ref("single:nx:+49301234567"))), "single:ab:1");

    const RenamingStorage::Summary& written = storage.summaries["single:ab:1"];
    EXPECT_EQ(written.eventId, 7u);
    EXPECT_EQ(written.unreadCount, 2u);
    EXPECT_EQ(written.lastEventTimestamp, 5000);
    EXPECT_EQ(storage.streams["single:ab:1"].lastSeen, 4000);
    ASSERT_EQ(storage.streams["single:ab:1"].parties.size(), 1);
    EXPECT_EQ(str(storage.streams["single:ab:1"].parties[0].displayName), "Alice");
}

TEST_F(RematchTest, AnExistingTargetWithTheSameLatestEventStillTakesTheSummary) {
    const StreamPointer old = storeUnknownConversation();
    world.index.contacts = {Contact{"ab", "1", "Alice", {{"e1", "", "+49301234567"}}, "", ""}};
    StreamPointer existing(new EventStream(krel::string_ref("single:ab:1"), 7));
    // The party exactly as the matcher gives it, so that finding the stream again changes nothing.
    StreamParty alice{krel::string_ref("+49301234567")};
    StreamParty::matchAddress(alice, krel::string_ref());
    existing->addParty(std::move(alice));
    existing->saveIfModified();
    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("single:nx:+49301234567"))), "single:ab:1");
    EXPECT_EQ(storage.summaries["single:ab:1"].unreadCount, 2u);
    EXPECT_EQ(storage.summaries["single:ab:1"].lastEventTimestamp, 5000);
    EXPECT_EQ(storage.streams["single:ab:1"].lastSeen, 4000);
}

TEST_F(RematchTest, AFailedRenameLeavesTheNewStreamUnwritten) {
    const StreamPointer old = storeUnknownConversation();
    world.index.contacts = {Contact{"ab", "1", "Alice", {{"e1", "", "+49301234567"}}, "", ""}};
    storage.failRename = true;
    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("single:nx:+49301234567"))), "single:nx:+49301234567");
    // Created for the party, but never given the old stream's summary.
    EXPECT_EQ(storage.streams["single:ab:1"].lastSeen, 0);
    EXPECT_EQ(storage.summaries["single:ab:1"].unreadCount, 0u);
    EXPECT_EQ(storage.summaries["single:ab:1"].eventId, 0u);
    for (const auto& [id, row] : storage.events)
        EXPECT_EQ(row.streamKey, "single:nx:+49301234567");
}

TEST_F(RematchTest, StreamsThatCannotMoveKeepTheirKey) {
    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("single:nobody"))), "single:nobody");

    // A stream owned by an account is not matched at all.
    world.index.contacts = {Contact{"ab", "1", "Alice", {{"e1", "", "+49301234567"}}, "", ""}};
    StreamPointer owned(new EventStream(krel::string_ref("single:nx:+49301234567"), 0));
    owned->addParty(party("nx:+49301234567", "+49301234567"));
    owned->setAttribute(EventStream::owningAccountIdKey, krel::string_ref("acc"));
    owned->saveIfModified();
    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("single:nx:+49301234567"))), "single:nx:+49301234567");
    EXPECT_EQ(world.index.searches, 0);
    EXPECT_TRUE(storage.renames.empty());
}

TEST_F(RematchTest, AGroupConversationUpdatesOnlyThePartiesThatNowMatch) {
    StreamPointer group(new EventStream(krel::string_ref("gen:abcdefghijklmnop"), 0));
    group->addParty(party("nx:+49301234567", "+49301234567"));
    group->addParty(party("nx:sip:zed@other.org", "sip:zed@other.org"));
    group->saveIfModified();
    world.index.contacts = {Contact{"ab", "1", "Alice", {{"e1", "", "+49301234567"}}, "", ""}};

    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("gen:abcdefghijklmnop"))), "gen:abcdefghijklmnop");
    ASSERT_EQ(group->parties.size(), 2);
    EXPECT_EQ(str(group->parties[0].genericUri), "ab:1");
    EXPECT_EQ(str(group->parties[0].displayName), "Alice");
    EXPECT_EQ(str(group->parties[1].genericUri), "nx:sip:zed@other.org");
    // Written when the re-matching let go of it.
    ASSERT_EQ(storage.streams["gen:abcdefghijklmnop"].parties.size(), 2);
    EXPECT_EQ(str(storage.streams["gen:abcdefghijklmnop"].parties[0].genericUri), "ab:1");
    EXPECT_TRUE(storage.renames.empty());

    // Nothing new: the stream is not touched.
    const std::size_t writes = storage.streamWrites.size();
    EXPECT_EQ(str(storage.rematchEventStream(krel::string_ref("gen:abcdefghijklmnop"))), "gen:abcdefghijklmnop");
    EXPECT_EQ(storage.streamWrites.size(), writes);
    EXPECT_EQ(group->state, Stored);
}

// --- repair ---

TEST_F(RematchTest, OnlyIncomingEventsWithoutASenderAreRepaired) {
    struct Case {
        const char* name;
        std::uint32_t direction;
        const char* sender;
        std::vector<const char*> users;
        bool fixed;
    } cases[] = {
        {"outgoing", DirectionOutgoing, "", {""}, false},
        {"no remote user", DirectionIncoming, "", {}, false},
        {"a SIP sender", DirectionIncoming, "sip:a@b", {""}, false},
        {"a number", DirectionIncoming, "+4930", {""}, false},
        {"no sender", DirectionIncoming, "", {"sip:known@x", "", ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs_test::KeptEntries log;
        Event::Pointer event = Event::create(EventType::Message);
        event->direction = c.direction;
        event->sender = kstr(c.sender);
        for (const char* user : c.users)
            event->remoteUsers.push_back(StreamParty::toRemoteUser(StreamParty(krel::string_ref(user))));
        Storage::fixEvent(*event);
        EXPECT_EQ(str(event->sender), c.fixed ? "nx:unknown" : c.sender);
        EXPECT_EQ(log.withMessage("Fixing event").size(), c.fixed ? 1u : 0u);
        if (c.fixed) {
            EXPECT_EQ(str(event->remoteUsers[0].transportUri), "sip:known@x");
            EXPECT_EQ(str(event->remoteUsers[1].transportUri), "nx:unknown");
            EXPECT_EQ(str(event->remoteUsers[1].genericUri), "nx:unknown");
            EXPECT_EQ(str(event->remoteUsers[1].displayName), "Unknown");
            EXPECT_EQ(str(event->remoteUsers[2].transportUri), "");
            const auto entry = log.withMessage("Fixing event")[0];
            EXPECT_EQ(prefs_test::KeptEntries::field(*entry, "Reason"), "Missing sender");
            EXPECT_EQ(prefs_test::KeptEntries::field(*entry, "Action"), "Setting sender to 'Unknown'");
        }
    }
}

TEST_F(RematchTest, PendingNotificationsAreFoundByTheirAttributeNewestFirst) {
    EventList out;
    ASSERT_TRUE(storage.findEventsWithPendingDnInfo(out, krel::string_ref("imdn-1"), false));
    const auto* delivered = storage.lastQuery.withAttributes.find(krel::string_ref(MessageEvent::pendingDeliveredDnInfoKey));
    ASSERT_NE(delivered, nullptr);
    ASSERT_EQ(delivered->size(), 1);
    EXPECT_EQ(str((*delivered)[0]), "imdn-1");
    EXPECT_EQ(storage.lastQuery.withAttributes.size(), 1);
    EXPECT_EQ(storage.lastOrder, Storage::QueryPage::Descending);
    EXPECT_FALSE(storage.lastPageHasLimit);

    ASSERT_TRUE(storage.findEventsWithPendingDnInfo(out, krel::string_ref("imdn-2"), true));
    EXPECT_TRUE(storage.lastQuery.withAttributes.contains(krel::string_ref(MessageEvent::pendingDisplayedDnInfoKey)));
    EXPECT_FALSE(storage.lastQuery.withAttributes.contains(krel::string_ref(MessageEvent::pendingDeliveredDnInfoKey)));
}

} // namespace
