// The event model: counted handles and the write-on-release rule, one live object per stored event,
// lifecycle states, loading, cloning, flushing, attributes and the account of an event.
#include "shared/EventHistory/Event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "sdk_test_support.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SdkServiceHolder.h"

namespace {

using namespace Rurezizer::EventHistory;
using event_test::kstr;
using event_test::RecordingStorage;
using event_test::str;

// 2001-01-01 00:00 UTC on the Unix clock, and a time 1,000,000 s later.
constexpr std::int64_t epoch2001 = 978307200;
// SetUp adds this to epoch2001 and scales to microseconds, so the fake clock reads 979307200 s on
// the Unix clock. Event timestamps count from 2001, which is why a fresh event is expected to
// carry exactly 1000000.
constexpr double startTime = 1000000;

// Member order matters here. The scoped registration refers to the storage, so it is declared
// after it and destroyed before it, and the clock and pump outlive both.
class EventModelTest : public ::testing::Test {
protected:
    krel::time::fake_clock clock;
    krel::message_pump pump;
    RecordingStorage storage;
    ScopedStorage scoped{storage};

    void SetUp() override { clock.set_realtime_us((epoch2001 + static_cast<std::int64_t>(startTime)) * 1000000); }
    // This runs after the test body's local handles are gone but while the storage member still
    // exists, so a release that writes has already found a working storage. A handle parked in a
    // longer-lived place would show up here as a live object.
    void TearDown() override {
        // Every test lets go of its events and streams: nothing may stay live for the next one.
        EXPECT_EQ(Event::liveCount(), 0);
        EXPECT_EQ(EventStream::liveCount(), 0);
    }

    // A call written once, so that it is Stored and live.
    Event::Pointer storedCall() {
        // A created event is New, and releasing a New event does not write it. The explicit save
        // is what gives it an id and moves it to Stored.
        Event::Pointer event = Event::create(EventType::Call);
        event->saveIfModified();
        EXPECT_EQ(event->state, Stored);
        return event;
    }
};

// Goes through a krel string and returns a std::string, so that the checks can compare and print
// it.
std::string describe(const Event& event) {
    krel::string out;
    event.describe(out);
    return str(out.view());
}

TEST_F(EventModelTest, CreateGivesTheClassOfEachKindAndNothingForTheOthers) {
    struct Case {
        std::uint32_t type;
        bool made;
        const char* description;
    };
    // Location and ParticipantAction are named kinds, yet they yield an empty handle just like the
    // unnamed number 77. Callers therefore have to test the handle even for a kind that has a
    // name.
    const Case cases[] = {
        {EventType::Unknown, false, ""},
        {EventType::Call, true, "{eventType: Call; mEventId: 0}"},
        {EventType::Message, true, "{eventType: Message; mEventId: 0}"},
        {EventType::FileTransfer, true, "{eventType: FileTransfer; mEventId: 0}"},
        {EventType::Location, false, ""},
        {EventType::ParticipantAction, false, ""},
        {77, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const Event::Pointer event = Event::create(c.type);
        // A fatal check, because the lines below dereference the handle and must not run on an
        // empty one.
        ASSERT_EQ(static_cast<bool>(event), c.made);
        if (!c.made)
            continue;
        EXPECT_EQ(event->eventType, c.type);
        EXPECT_EQ(event->state, New);
        EXPECT_EQ(event->eventId, 0u);
        // The timestamp comes from the fake clock and is in seconds since 2001, not Unix time.
        EXPECT_EQ(event->timestamp, startTime);
        EXPECT_EQ(describe(*event), c.description);
    }
    // Both events are made at the same frozen clock time, so the differing uuids cannot come from
    // the time alone.
    EXPECT_FALSE(Event::create(EventType::Call)->uuid == Event::create(EventType::Call)->uuid);
    // A number without a name gives a placeholder text rather than an empty one.
    EXPECT_EQ(str(EventType::name(9)), "<invalid>");
}

TEST_F(EventModelTest, EveryReleaseOfAChangedStoredEventWritesIt) {
    Event::Pointer first = storedCall();
    const std::uint32_t id = first->eventId;
    // The first save inside storedCall is already recorded. Clearing it leaves just the writes
    // that the releases below cause.
    storage.eventWrites.clear();

    Event::Pointer second = first;
    // Changing an attribute of a Stored event marks it Modified but does not write it yet. The
    // write waits for a release.
    first->setAttribute(CallEvent::callDurationKey, "12");
    EXPECT_EQ(first->state, Modified);
    first.reset();
    // Not only the last release: the first one already makes the change durable.
    EXPECT_EQ(storage.eventWrites, std::vector<std::uint32_t>{id});
    // The write put the shared object back to Stored, so the release of the second handle finds
    // nothing to write and merely ends the object.
    EXPECT_EQ(second->state, Stored);
    EXPECT_EQ(Event::findLive(id), second.get());
    second.reset();
    EXPECT_EQ(storage.eventWrites.size(), 1u);
    // The live map does not keep an event alive: once the last handle is gone the id has no entry.
    EXPECT_EQ(Event::findLive(id), nullptr);

    // With one handle, its release writes the event and then frees it.
    Event::Pointer only = Event::load(id);
    only->setAttribute(CallEvent::callDurationKey, "13");
    only.reset();
    EXPECT_EQ(storage.eventWrites.size(), 2u);
    // The key is spelled out instead of using the constant, so the text that ends up in the
    // storage is checked too.
    EXPECT_EQ(str(storage.events[id].attributes.find(krel::string_ref("callDuration"))->value.view()), "13");
}

// Write on release applies to events that have been stored before. A New event that is dropped
// without a save leaves no trace, which lets code build an event and abandon it.
TEST_F(EventModelTest, NewEventsAreWrittenOnlyByAnExplicitSave) {
    Event::Pointer event = Event::create(EventType::Message);
    event->setAttribute(MessageEvent::bodyKey, "hi");
    // Dropping this copy is a release of a changed event while another handle remains, the same
    // situation that writes a Stored event.
    Event::Pointer copy = event;
    copy.reset();
    EXPECT_TRUE(storage.eventWrites.empty());
    EXPECT_EQ(event->state, New);
    event->saveIfModified();
    EXPECT_EQ(storage.eventWrites.size(), 1u);
    EXPECT_EQ(event->state, Stored);
    // The id is assigned by the first write. Until then it is 0.
    EXPECT_NE(event->eventId, 0u);
}

TEST_F(EventModelTest, ANewRemoteUserAloneMakesAStoredEventWriteOnRelease) {
    Event::Pointer event = storedCall();
    // The array is changed directly, without a setter, so nothing marks the event itself. The
    // converted user arrives in state New, and isModified takes the states of the remote users
    // into account besides the event's own.
    event->remoteUsers.push_back(StreamParty::toRemoteUser(StreamParty("sip:bob@example.org")));
    EXPECT_EQ(event->state, Stored);
    EXPECT_TRUE(event->isModified());
    // storedCall has already written once, so the check is relative to the count at this point.
    const std::size_t before = storage.eventWrites.size();
    event.reset();
    EXPECT_EQ(storage.eventWrites.size(), before + 1);
}

// Neither the release that leaves another handle nor the last one may write an event that is still
// Stored.
TEST_F(EventModelTest, AnUnchangedReleaseWritesNothing) {
    Event::Pointer event = storedCall();
    Event::Pointer other = event;
    const std::size_t before = storage.eventWrites.size();
    other.reset();
    event.reset();
    EXPECT_EQ(storage.eventWrites.size(), before);
}

// The storage takes and drops handles of the event it writes (loaders, stream summaries). During the
// last release this must neither free the event under the release nor write it a second time; a write
// that fails leaves it Modified and the next release tries again.
TEST_F(EventModelTest, HandlesTheStorageTakesWhileWritingNeitherFreeNorRecurse) {
    // Switched on before the first save, so the explicit write and the write during a release both
    // run with the storage touching handles.
    storage.touchWhileWriting = true;
    Event::Pointer event = storedCall();
    const std::uint32_t id = event->eventId;
    event->setAttribute(CallEvent::callResultKey, "2");
    event.reset(); // freed once, after the write (the sanitizer catches a second free)
    EXPECT_EQ(Event::findLive(id), nullptr);
    EXPECT_EQ(str(storage.events[id].attributes.find(krel::string_ref("callResult"))->value.view()), "2");

    storage.failWrites = true;
    Event::Pointer again = Event::load(id);
    // The second handle keeps the object alive past the failed write, so that its state can still
    // be inspected.
    Event::Pointer holder = again;
    again->setAttribute(CallEvent::callResultKey, "3");
    again.reset();
    // A failed write must not pass for a done one. If the state went back to Stored here, the
    // value \"3\" would be lost when the holder goes.
    EXPECT_EQ(holder->state, Modified);
    storage.failWrites = false;
    // Counted after the failed attempt, so the check holds whether or not such attempts are
    // recorded.
    const std::size_t before = storage.eventWrites.size();
    holder.reset();
    EXPECT_EQ(storage.eventWrites.size(), before + 1);
    EXPECT_EQ(str(storage.events[id].attributes.find(krel::string_ref("callResult"))->value.view()), "3");
}

TEST_F(EventModelTest, LifecycleMarksFollowTheirRules) {
    struct Case {
        std::uint32_t from;
        std::uint32_t afterMark;
    };
    // Only Stored moves, to Modified. New stays New because it still needs its first explicit
    // save, and the two removal states stay, so a late change cannot bring an event back.
    const Case cases[] = {{New, New}, {Stored, Modified}, {Modified, Modified}, {Removed, Removed}, {Removing, Removing}};
    for (const Case& c : cases) {
        Event::Pointer event = Event::create(EventType::Call);
        // The state is set directly to reach each row without going through the transitions that
        // normally lead there.
        event->state = c.from;
        // markModified returns the state from before the call, so the caller can tell whether the
        // event was already changed.
        EXPECT_EQ(event->markModified(), c.from);
        EXPECT_EQ(event->state, c.afterMark) << c.from;
        event->state = New; // released without a write
    }

    Event::Pointer event = storedCall();
    const std::uint32_t id = event->eventId;
    // One remote user and one attachment are added to show that the removal marks reach the parts
    // of an event, not just the event.
    event->remoteUsers.push_back(RemoteUser());
    event->attachments.push_back(EventAttachment());
    event->markRemoving();
    EXPECT_EQ(event->remoteUsers[0].state, Removing);
    EXPECT_EQ(event->attachments[0].state, Removing);
    // Removal also takes the id out of the live map at once, although this test still holds a
    // handle to the object.
    event->markRemoved(true);
    EXPECT_EQ(event->state, Removed);
    EXPECT_EQ(event->remoteUsers[0].state, Removed);
    EXPECT_EQ(Event::findLive(id), nullptr);
    // Removed events are never written again.
    event->setAttribute(CallEvent::callResultKey, "2");
    event->saveIfModified();
    const std::size_t before = storage.eventWrites.size();
    event.reset();
    EXPECT_EQ(storage.eventWrites.size(), before);
}

TEST_F(EventModelTest, OneLiveObjectPerStoredEvent) {
    Event::Pointer event = storedCall();
    const std::uint32_t id = event->eventId;
    // Set to zero so that the checks below count the queries made by the loads alone.
    storage.getEventsCalls = 0;
    Event::Pointer loaded = Event::load(id);
    // Two objects for one stored event could overwrite each other's changes when they are
    // released. Sharing the live one rules that out.
    EXPECT_EQ(loaded.get(), event.get());
    EXPECT_EQ(storage.getEventsCalls, 0);
    // An unknown id costs one query and gives an empty handle.
    EXPECT_FALSE(Event::load(999));
    EXPECT_EQ(storage.getEventsCalls, 1);

    // Released, it is read again as one new object, and that object is live from then on.
    loaded.reset();
    // Both handles have to go before the object ends. While either remained, the load below would
    // return the same object without reading the storage.
    event.reset();
    Event::Pointer reread = Event::load(id);
    ASSERT_TRUE(reread);
    // An event that was read counts as Stored, so holding and dropping it unchanged writes
    // nothing.
    EXPECT_EQ(reread->state, Stored);
    EXPECT_EQ(Event::findLive(id), reread.get());
    EXPECT_EQ(Event::load(id).get(), reread.get());
}

TEST_F(EventModelTest, LoadManyAsksOnceForTheIdsNotLive) {
    Event::Pointer seven;
    Event::Pointer eight;
    // A fresh storage numbers events from 1, so the loop makes the ids 1 to 8. The handle of each
    // pass ends with the pass, which leaves 7 and 8 live through the outer handles and the other
    // six in the storage only.
    for (std::uint32_t i = 1; i <= 8; ++i) {
        Event::Pointer e = storedCall();
        if (i == 7)
            seven = e;
        if (i == 8)
            eight = e;
    }
    const std::uint32_t fourId = 4;
    storage.idQueries.clear();
    // 7 is live, 4 is stored but not live, 3000 is nowhere.
    krel::array<std::uint32_t> ids{7, 3000, 7, fourId};
    // The id list is consumed: it is empty afterwards. For {7, 3000, 7, 4} the result is 7, 7, 4:
    // the live event comes first and once for each mention, then what the storage returned, while
    // 3000 is left out without a gap. The result therefore cannot be matched to the request by
    // index.
    const krel::array<Event::Pointer> found = Event::loadMany(ids);
    EXPECT_TRUE(ids.empty());
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found[0].get(), seven.get());
    EXPECT_EQ(found[1].get(), seven.get());
    EXPECT_EQ(found[2]->eventId, fourId);
    ASSERT_EQ(storage.idQueries.size(), 1u);
    // One query covers all the ids that are not live, sorted ascending: 4 comes before 3000
    // although it was asked for last.
    EXPECT_EQ(storage.idQueries[0], (std::vector<std::uint32_t>{fourId, 3000}));
}

TEST_F(EventModelTest, CloneIsANewCopyWithoutIdentity) {
    Event::Pointer event = storedCall();
    // Nearly every field gets a value different from its default, so that the checks can tell a
    // copied field from one that was reset.
    event->streamKey = kstr("single:nx:1");
    event->direction = DirectionIncoming;
    event->sender = kstr("sip:a@b");
    event->accountId = kstr("acc");
    event->hidden = true;
    event->setAttribute(CallEvent::callResultKey, "2");
    RemoteUser user = StreamParty::toRemoteUser(StreamParty("sip:bob@x"));
    // Status and read time record how delivery to this user went. They belong to the original
    // event and must not show up in the copy.
    user.status = DeliveryDisplayed;
    user.timeRead = 5;
    event->remoteUsers.push_back(user);
    EventAttachment attachment;
    // The id and status are tied to the stored attachment. A copy that kept the id would share it
    // with the original.
    attachment.id = 9;
    attachment.status = 4;
    putAttribute(attachment.attributes, "contentUrl", "https://x/y");
    event->attachments.push_back(attachment);
    event->transientData.set(kstr("k"), krel::json::object());
    // Puts the original and its parts back to Stored, so the Modified states seen on the copy's
    // parts below come from clone. It also keeps the release of the original from writing.
    event->markStored();

    const Event::Pointer copy = event->clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->state, New);
    EXPECT_EQ(copy->eventId, 0u);
    // The copy starts visible and without transient data, even though the original is hidden.
    EXPECT_FALSE(copy->hidden);
    EXPECT_TRUE(copy->transientData.empty());
    EXPECT_FALSE(copy->uuid == event->uuid);
    EXPECT_EQ(copy->streamKey, event->streamKey.view());
    EXPECT_EQ(copy->direction, event->direction);
    EXPECT_EQ(copy->timestamp, event->timestamp);
    EXPECT_TRUE(sameAttributes(copy->attributes, event->attributes));
    ASSERT_EQ(copy->remoteUsers.size(), 1);
    // The address of the user is copied, but the delivery progress starts again from nothing.
    EXPECT_EQ(copy->remoteUsers[0].status, DeliveryNone);
    EXPECT_EQ(copy->remoteUsers[0].timeRead, 0);
    // The copied parts are marked Modified while the copy itself is New, so the whole copy is
    // written by its first explicit save.
    EXPECT_EQ(copy->remoteUsers[0].state, Modified);
    EXPECT_EQ(copy->remoteUsers[0].transportUri, krel::string_ref("sip:bob@x"));
    ASSERT_EQ(copy->attachments.size(), 1);
    EXPECT_EQ(copy->attachments[0].id, 0u);
    EXPECT_EQ(copy->attachments[0].status, 0u);
    EXPECT_EQ(copy->attachments[0].state, Modified);
    EXPECT_TRUE(sameAttributes(copy->attachments[0].attributes, attachment.attributes));
}

TEST_F(EventModelTest, FlushWritesTheChangedLiveEventsInIdOrder) {
    krel::array<Event::Pointer> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(storedCall());
    // The changes are made to the fourth event first and then to the second, so the order of the
    // writes below cannot be the order of the changes.
    held[3]->setAttribute(CallEvent::callResultKey, "1");
    held[1]->remoteUsers.push_back(RemoteUser());
    // An event being removed stays Removing when an attribute is set, so the flush has to pass
    // over it. held[0] is passed over too, because it has not changed.
    held[2]->markRemoving();
    held[2]->setAttribute(CallEvent::callResultKey, "1");
    storage.eventWrites.clear();
    Event::flushModifiedEvents();
    // held[1] counts as changed through its new remote user alone.
    EXPECT_EQ(storage.eventWrites, (std::vector<std::uint32_t>{held[1]->eventId, held[3]->eventId}));
    // The first flush left both events unmodified, so a second one finds nothing to do.
    Event::flushModifiedEvents();
    EXPECT_EQ(storage.eventWrites.size(), 2u);
}

TEST_F(EventModelTest, SetEventIdRegistersTheObjectOnce) {
    Event::Pointer event = Event::create(EventType::Call);
    // Set by hand, so that the change to Modified can be observed. On a New event the mark would
    // have no visible effect.
    event->state = Stored;
    // Like markModified, this returns the state from before the call, and it enters the object in
    // the live map.
    EXPECT_EQ(event->setEventId(41), Stored);
    EXPECT_EQ(event->state, Modified);
    EXPECT_EQ(Event::findLive(41), event.get());
    event->state = Stored;
    EXPECT_EQ(event->setEventId(41), Stored);
    EXPECT_EQ(event->state, Stored); // unchanged id: nothing happens
    // A new id takes the old one's entry away: it must not keep naming this object.
    event->setEventId(42);
    EXPECT_EQ(Event::findLive(41), nullptr);
    EXPECT_EQ(Event::findLive(42), event.get());
    // A second object registered under the same id is not unregistered by the first one's end.
    Event::Pointer twin = Event::create(EventType::Call);
    // The twin takes over the map entry of id 42 while the first object still exists.
    twin->setEventId(42);
    // The new id left the event Modified. Marking it Stored lets it end without a write.
    event->markStored();
    event.reset();
    // The end of an object may clear the map entry only if the entry still names that object.
    // Otherwise the live twin would become unreachable by id.
    EXPECT_EQ(Event::findLive(42), twin.get());
    twin->markRemoved(true);
    EXPECT_EQ(Event::findLive(42), nullptr);
}

// Calls are judged by their result text and not by direction: an outgoing \"2\" counts, an
// incoming \"1\" does not. Text that is not a strict number, such as \"abc\" or \" 2\", does not
// count either. Messages need no attribute: incoming counts, outgoing does not.
TEST_F(EventModelTest, CountsAsUnreadByKind) {
    struct Case {
        std::uint32_t type;
        std::uint32_t direction;
        const char* callResult;
        bool unread;
    };
    const Case cases[] = {
        {EventType::Call, DirectionIncoming, "3", true},   {EventType::Call, DirectionIncoming, "1", false},
        {EventType::Call, DirectionIncoming, "abc", false}, {EventType::Call, DirectionOutgoing, "2", true},
        {EventType::Call, DirectionIncoming, " 2", false},  {EventType::Message, DirectionIncoming, nullptr, true},
        {EventType::Message, DirectionOutgoing, nullptr, false}, {EventType::FileTransfer, DirectionIncoming, nullptr, true},
    };
    for (const Case& c : cases) {
        Event::Pointer event = Event::create(c.type);
        event->direction = c.direction;
        // Rows without a result leave the attribute unset. The null pointer must not reach
        // setAttribute, nor the output stream in the failure message below, where it would be
        // undefined behaviour.
        if (c.callResult)
            event->setAttribute(CallEvent::callResultKey, c.callResult);
        EXPECT_EQ(event->countsAsUnread(), c.unread) << c.type << " " << (c.callResult ? c.callResult : "");
    }
}

TEST_F(EventModelTest, AttributesStaySortedAndNumbersAreReadStrictly) {
    Event::Pointer event = Event::create(EventType::Message);
    // The second \"a\" replaces the first instead of adding an entry, so five calls leave four
    // keys.
    for (const char* key : {"b", "a", "ab", "B", "a"})
        event->setAttribute(key, key);
    std::vector<std::string> keys;
    for (const auto& entry : event->attributes)
        keys.push_back(str(entry.first.view()));
    // The order is by byte value: \"B\" (66) comes before \"a\" (97), and \"a\" before its
    // extension \"ab\".
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
    // The addresses are compared: a missing key gives a reference to one shared empty attribute.
    // Callers can read its value without a null check, and the lookup adds no entry.
    EXPECT_EQ(&event->attribute("missing"), &emptyAttribute());
    EXPECT_FALSE(event->removeAttribute("missing"));

    struct Case {
        const char* text;
        std::int32_t value;
    };
    // The whole text must be a decimal number that fits a signed 32-bit integer, with an optional
    // sign. Anything else reads as 0: a blank on either side, a trailing letter, a fraction. One
    // past the limit is not clamped, so \"2147483648\" gives 0. Leading zeros are allowed and do
    // not mean octal.
    const Case cases[] = {
        {"42", 42},          {"-7", -7},         {"+5", 5},      {"2147483647", 2147483647},
        {"2147483648", 0},   {"-2147483649", 0}, {"", 0},        {" 1", 0},
        {"1 ", 0},           {"0x10", 0},        {"12abc", 0},   {"1.5", 0},
        {"-", 0},            {"007", 7},
    };
    for (const Case& c : cases) {
        event->setAttribute("n", c.text);
        EXPECT_EQ(event->intAttribute("n"), c.value) << "'" << c.text << "'";
        // Each text of the table is also handed on as a fuzz seed. The time text cases of the
        // stream tests use the same seed name.
        record_fuzz_seed("event_attribute_text_fuzz", c.text);
    }
}

TEST_F(EventModelTest, EnsureStreamGivesAnEventTheStreamOfItsFirstParty) {
    Event::Pointer event = Event::create(EventType::Message);
    RemoteUser user = StreamParty::toRemoteUser(StreamParty("sip:carol@example.org"));
    // The transport address alone is not enough: the stream key is built as \"single:\" followed
    // by this generic address.
    user.genericUri = kstr("nx:sip:carol@example.org");
    event->remoteUsers.push_back(user);
    // The handle that comes back is to the same event, which now has its key filled in.
    const Event::Pointer same = Event::ensureStream(event);
    EXPECT_EQ(same.get(), event.get());
    EXPECT_EQ(str(event->streamKey.view()), "single:nx:sip:carol@example.org");
    EXPECT_EQ(event->state, New); // the event itself is not marked
    // The stream was not just named but also created and written, with the remote user turned into
    // its single party.
    ASSERT_EQ(storage.streams.count("single:nx:sip:carol@example.org"), 1u);
    const auto& parties = storage.streams["single:nx:sip:carol@example.org"].parties;
    ASSERT_EQ(parties.size(), 1);
    EXPECT_EQ(parties[0].currentTransportUri, krel::string_ref("sip:carol@example.org"));

    // A key already set stays; an event without remote users gets the dummy party's stream.
    event->streamKey = kstr("gen:x");
    Event::ensureStream(event);
    EXPECT_EQ(str(event->streamKey.view()), "gen:x");
    // The dummy remote user has an empty generic address, so the key is the bare prefix
    // \"single:\".
    Event::Pointer lonely = Event::create(EventType::Call);
    Event::ensureStream(lonely);
    EXPECT_EQ(str(lonely->streamKey.view()), "single:");
}

TEST(EventModelLegacyStream, CallsShareTheLegacyStreamWhenTheStorageKeepsOne) {
    krel::message_pump pump;
    // The flag makes this storage one that keeps the shared call stream. The fixture's storage is
    // made without it, which is why this test sets up its own.
    RecordingStorage storage(true);
    ScopedStorage scoped(storage);
    // Indexing the map inserts an empty stream entry, so that the key exists in the storage.
    storage.streams["legacy:calls"];
    Event::Pointer call = Event::create(EventType::Call);
    // The call has a party of its own, so without the shared stream it would get a \"single:\"
    // key.
    call->remoteUsers.push_back(StreamParty::toRemoteUser(StreamParty("123")));
    Event::ensureStream(call);
    EXPECT_EQ(str(call->streamKey.view()), "legacy:calls");
    // The shared stream is for calls. A message in the same storage still gets its stream from its
    // party.
    Event::Pointer message = Event::create(EventType::Message);
    Event::ensureStream(message);
    EXPECT_EQ(str(message->streamKey.view()), "single:");
}

// --- the account of an event, through the SDK's account service ---

class Accounts final : public Rurezizer::Account::AccountService {
public:
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const Rurezizer::Account::AccountSelector& account) override {
        // A selector that holds no text stands for the default account, which is \"a1\" here.
        std::string id = "a1";
        if (const auto* text = std::get_if<krel::string>(&account))
            id = str(text->view());
        // An empty pointer tells the caller that the account is unknown. \"zz\" in the test below
        // takes this path.
        if (id != "a1" && id != "a2")
            return {};
        krel::xml::tree root;
        EXPECT_TRUE(root.parse(krel::string_ref("<account id=\"" + id + "\"/>")));
        return krel::shared_ptr<const Rurezizer::Account::Xml>(new Rurezizer::Account::Xml(
            root, Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10}));
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    // Answers just for \"title\" and just for a selector that names an account. The default
    // account therefore gets its title only if the caller has first resolved it to \"a1\".
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref name, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector& account) override {
        const auto* text = std::get_if<krel::string>(&account);
        if (name != krel::string_ref("title") || text == nullptr)
            return {};
        // Any id other than \"a1\" would be called \"Home\" here, \"zz\" included. That the test
        // expects \"Work\" to remain for \"zz\" shows that this answer is not used for an unknown
        // account.
        return krel::string(krel::string_ref(str(text->view()) == "a1" ? "Work" : "Home"));
    }
};

TEST(EventAccount, TheEffectiveAccountAndItsTitle) {
    // The module registry is one shared instance. In a process of its own, this registration
    // cannot reach other tests.
    sdk_test::inFreshProcess([] {
        // The slots are static to the module type and are filled before the module is registered,
        // so the service is in place when the module is used.
        sdk_test::ScriptedModule<31>::slots = sdk_test::ScriptedSlots{.contextFree = [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<Accounts, Rurezizer::Account::AccountService>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Accounts>()); }));
        }};
        Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<31>>();
        krel::message_pump pump;
        RecordingStorage storage;
        ScopedStorage scoped(storage);

        Event::Pointer event = Event::create(EventType::Call);
        // Starts from Stored so that the change to Modified shows.
        event->markStored();
        event->setAccountId("a2");
        EXPECT_EQ(str(event->accountId.view()), "a2");
        EXPECT_EQ(str(event->attribute(Event::accountNameKey).value.view()), "Home");
        EXPECT_EQ(event->state, Modified);

        // Empty: the default account.
        event->markStored();
        // The empty id is not stored as such: the event gets the real id of the default account
        // along with its title.
        event->setAccountId("");
        EXPECT_EQ(str(event->accountId.view()), "a1");
        EXPECT_EQ(str(event->attribute(Event::accountNameKey).value.view()), "Work");
        // Already the default account's: nothing changes, nothing is marked.
        event->markStored();
        event->setAccountId("");
        EXPECT_EQ(event->state, Stored);
        // An account the service does not know keeps the last title.
        event->setAccountId("zz");
        // The unknown id itself is still recorded. Only the title is left as it was.
        EXPECT_EQ(str(event->accountId.view()), "zz");
        EXPECT_EQ(str(event->attribute(Event::accountNameKey).value.view()), "Work");
        // Back to New, so that the handle's release does not write the event.
        event->state = New;
    });
}

} // namespace
