// Event streams and their parties, remote users and message delivery with timed deletion, and the
// storage interface's change summary and notifications.
#include "shared/EventHistory/EventStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "preference_keys_test_support.h"
#include "shared/EventHistory/EventHistoryStorage.h"

namespace {

using namespace Rurezizer::EventHistory;
using event_test::kstr;
using event_test::RecordingStorage;
using event_test::str;

constexpr std::int64_t epoch2001 = 978307200;
// Deadlines in the tests below are offsets from this: 60 seconds after it reads \"1000060\".
constexpr double startTime = 1000000;

krel::generic_peer_address address(const char* text) {
    return krel::generic_peer_address::parse(kstr(text));
}

// Fills the fields exactly as given, without normalising them. The tests rely on this to hand
// addParty and updateParty empty or plain text addresses.
StreamParty party(const char* genericUri, const char* transport, const char* name = "") {
    StreamParty p{krel::string_ref(transport)};
    p.genericUri = kstr(genericUri);
    p.displayName = kstr(name);
    return p;
}

// The scoped registration is declared last so that it ends before the storage it refers to.
class HistoryTest : public ::testing::Test {
protected:
    krel::time::fake_clock clock;
    krel::message_pump pump;
    RecordingStorage storage;
    ScopedStorage scoped{storage};

    void SetUp() override { clock.set_realtime_us((epoch2001 + static_cast<std::int64_t>(startTime)) * 1000000); }
    void TearDown() override {
        // The handoff is static and may hold a lambda that captured locals of the finished test.
        // Clearing it keeps the next test from calling into them.
        EventStream::setDisplayedHandoff({});
        EXPECT_EQ(Event::liveCount(), 0);
        EXPECT_EQ(EventStream::liveCount(), 0);
    }

    // The cast is unchecked and holds because the event is created as a Message two words earlier.
    // The result is New, so it can be dropped without a write as long as a test does not mark it
    // Stored.
    MessageEvent::Pointer message(std::uint32_t direction, std::initializer_list<const char*> transports) {
        auto event = krel::static_pointer_cast<MessageEvent>(Event::create(EventType::Message));
        event->direction = direction;
        for (const char* t : transports)
            event->remoteUsers.push_back(StreamParty::toRemoteUser(StreamParty(krel::string_ref(t))));
        return event;
    }
};

// --- streams ---

TEST_F(HistoryTest, AKeyHasOneLiveStream) {
    // Placed straight into the storage's map, so that the first load has to read it and no write
    // is recorded.
    storage.streams["single:nx:1"].attributes.set(kstr("name"), Attribute{0, kstr("n")});
    EventStream::Pointer first = EventStream::load("single:nx:1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, Stored);
    EXPECT_EQ(storage.getStreamsCalls, 1);
    EventStream::Pointer second = EventStream::load("single:nx:1");
    EXPECT_EQ(second.get(), first.get());
    // The second load is answered from the live map: the same object and still one read.
    EXPECT_EQ(storage.getStreamsCalls, 1);
    // A missing key gives an empty handle, the shared call key included, because this storage does
    // not keep that stream.
    EXPECT_FALSE(EventStream::load("single:nx:2"));
    EXPECT_FALSE(EventStream::load(EventStream::legacyCallsKey));
    // Unchanged releases write nothing.
    first.reset();
    second.reset();
    EXPECT_TRUE(storage.streamWrites.empty());
}

TEST_F(HistoryTest, CreatedStreamsAreWrittenAtOnceAndOnlyOnce) {
    EventStream::Pointer generic = EventStream::createGeneric();
    const std::string key = str(generic->streamKey.view());
    // Four characters of prefix and sixteen generated ones.
    ASSERT_EQ(key.size(), 4u + 16u);
    EXPECT_EQ(key.substr(0, 4), "gen:");
    EXPECT_EQ(storage.streamWrites, std::vector<std::string>{key});
    // This temporary stream is written when created and dropped at the end of the statement. It
    // accounts for the second write counted below.
    EXPECT_NE(str(EventStream::createGeneric()->streamKey.view()), key);
    generic.reset();
    // Releasing the first stream added nothing, because the write at creation had left it Stored.
    EXPECT_EQ(storage.streamWrites.size(), 2u);

    EXPECT_FALSE(EventStream::loadOrCreate("a,b", false));
    EventStream::Pointer text = EventStream::loadOrCreate("a,b", true);
    // A plain text key gets a colon in front, which sets it apart from keys such as \"gen:\" and
    // \"single:\".
    EXPECT_EQ(str(text->streamKey.view()), ":a,b");
    EXPECT_EQ(text->state, Stored);
    // The lookup applies the same prefix, so the raw text finds the live stream again.
    EXPECT_EQ(EventStream::loadOrCreate("a,b", true).get(), text.get());
    // Two generic streams and one text stream make three writes. The repeated lookup made none.
    EXPECT_EQ(storage.streamWrites.size(), 3u);
}

TEST_F(HistoryTest, LoadOrCreateSingleMakesOrUpdatesOnlyWhenAsked) {
    const StreamParty bob = party("nx:sip:bob@x", "sip:bob@x", "Bob");
    // Without create, an unknown party gives an empty handle and leaves the storage untouched.
    EXPECT_FALSE(EventStream::loadOrCreateSingle(bob, false));
    EXPECT_TRUE(storage.streamWrites.empty());

    EventStream::Pointer stream = EventStream::loadOrCreateSingle(bob, true);
    ASSERT_TRUE(stream);
    EXPECT_EQ(str(stream->streamKey.view()), "single:nx:sip:bob@x");
    ASSERT_EQ(stream->parties.size(), 1);
    EXPECT_EQ(stream->state, Stored);

    // Same generic address and therefore the same stream key, with just the name changed.
    StreamParty renamed = bob;
    renamed.displayName = kstr("Robert");
    EventStream::loadOrCreateSingle(renamed, false);
    EXPECT_EQ(str(stream->parties[0].displayName.view()), "Bob"); // without create: never changed
    // The returned handle is dropped at the end of this statement. The outer handle still exists,
    // but any release of a Modified stream writes it, so the new name is stored here.
    EventStream::loadOrCreateSingle(renamed, true);
    EXPECT_EQ(str(stream->parties[0].displayName.view()), "Robert");
    EXPECT_EQ(storage.streamWrites.size(), 2u); // the update was written on release
}

TEST_F(HistoryTest, PartiesAreNormalisedKeptSortedAndUniqueByGenericAddress) {
    // Constructed directly, not through a create function, so it has not been written and starts
    // Modified.
    EventStream::Pointer stream(new EventStream("gen:t", 0));
    // Set to Stored so that the mark left by addParty can be seen.
    stream->state = Stored;
    stream->addParty(party("nx:c", "sip:c@x", "C"));
    stream->addParty(party("nx:a", "", ""));      // plain text: the generic address stands in
    stream->addParty(party("nx:b", "Bob", ""));   // a name is plain text too
    // Same generic address as the first party, so this one is dropped although its transport
    // address and name differ.
    stream->addParty(party("nx:c", "sip:other@x", "Other"));
    EXPECT_EQ(stream->state, Modified);
    ASSERT_EQ(stream->parties.size(), 3);
    // Added as c, a, b and kept as a, b, c. Lookups and the indexes below depend on that order.
    EXPECT_EQ(str(stream->parties[0].genericUri.view()), "nx:a");
    EXPECT_EQ(str(stream->parties[0].currentTransportUri.view()), "nx:a");
    // An empty display name is filled in as well, once the transport address has been.
    EXPECT_EQ(str(stream->parties[0].displayName.view()), "nx:a");
    EXPECT_EQ(str(stream->parties[1].currentTransportUri.view()), "nx:b");
    EXPECT_EQ(str(stream->parties[2].displayName.view()), "C"); // the first party of a generic address stays
    EXPECT_EQ(stream->findParty("nx:b"), 1);
    // A missing party gives the size of the list, 3 here, and not -1 as the remote user searches
    // of an event do. Check against the size before indexing.
    EXPECT_EQ(stream->findParty("nx:zz"), 3);

    stream->state = Stored;
    stream->addParty(party("nx:c", "sip:c@x", "C"));
    EXPECT_EQ(stream->state, Modified); // marked even when nothing was inserted

    stream->state = Stored;
    stream->updateParty(party("nx:c", "sip:c@x", "C"));
    EXPECT_EQ(stream->state, Stored); // equal: nothing changes
    // updateParty leaves an unknown address out of the list but still marks the stream, so an
    // update that changed nothing can cause a write.
    stream->updateParty(party("nx:new", "sip:new@x", "N"));
    EXPECT_EQ(stream->parties.size(), 3); // not added
    EXPECT_EQ(stream->state, Modified);
    stream->state = Stored;
    // Differs from the stored party only in its contact source, which shows that the comparison
    // covers that field.
    StreamParty changed = party("nx:c", "sip:c@x", "C");
    changed.contactSource = Rurezizer::Contacts::ContactSourceType::ab();
    stream->updateParty(std::move(changed));
    EXPECT_EQ(stream->state, Modified);
    EXPECT_TRUE(stream->parties[2].contactSource.has_value());

    stream->clearParties();
    EXPECT_TRUE(stream->parties.empty());
    // A removed stream is not written on release, so this ends the test without a write.
    stream->markRemoved(true);
}

TEST_F(HistoryTest, StreamStatesAndWritesFollowTheirRules) {
    EventStream::Pointer stream(new EventStream("gen:s", 3));
    // Unlike an event, a stream has no New stage here: it starts Modified, so the first flush or
    // release writes it without an explicit save.
    EXPECT_EQ(stream->state, Modified);
    EXPECT_EQ(stream->eventId, 3u);
    EXPECT_TRUE(stream->isOpen);
    EXPECT_EQ(stream->lastEventTimestamp, startTime);
    // The constructor itself enters the stream in the live map.
    EXPECT_EQ(EventStream::findLive("gen:s"), stream.get());
    EventStream::flushModifiedStreams();
    EXPECT_EQ(storage.streamWrites, std::vector<std::string>{"gen:s"});
    // The first flush left it Stored, so nothing is written twice.
    EventStream::flushModifiedStreams();
    EXPECT_EQ(storage.streamWrites.size(), 1u);

    // A failed write stays Modified and the next release tries again.
    storage.failWrites = true;
    // The storage also takes and drops handles of the stream during a write. Those releases must
    // not start another write or free the stream.
    storage.touchWhileWriting = true;
    stream->setAttribute(EventStream::nameKey, "n");
    // A second handle, so that one release can fail while the stream stays alive to be checked.
    EventStream::Pointer other = stream;
    other.reset();
    EXPECT_EQ(stream->state, Modified);
    storage.failWrites = false;
    // The last release retries and succeeds. With the flush above that makes two writes.
    stream.reset();
    EXPECT_EQ(storage.streamWrites.size(), 2u);
    EXPECT_EQ(EventStream::findLive("gen:s"), nullptr);

    // A newer object of a key replaces the older one in the live map; the older one's end leaves it.
    EventStream::Pointer older(new EventStream("gen:twin", 0));
    EventStream::Pointer newer(new EventStream("gen:twin", 0));
    EXPECT_EQ(EventStream::findLive("gen:twin"), newer.get());
    older->state = Stored; // released unchanged: its destructor looks at the live map
    older.reset();
    EXPECT_EQ(EventStream::findLive("gen:twin"), newer.get());
    // Marked removed so that its release writes nothing, which keeps the count of two valid at the
    // end.
    newer->markRemoved(true);
    newer.reset();

    EventStream::Pointer removed(new EventStream("gen:r", 0));
    removed->markRemoved(true);
    EXPECT_EQ(EventStream::findLive("gen:r"), nullptr);
    // Removed is final: a later change does not make the stream writable again.
    removed->markModified();
    EXPECT_EQ(removed->state, Removed);
    removed.reset();
    // Neither the twins nor the removed stream added a write.
    EXPECT_EQ(storage.streamWrites.size(), 2u);
}

TEST_F(HistoryTest, AttentionIsRaisedOnStoredStreamsOnly) {
    // Raising attention on an unknown key must not create a stream for it.
    EventStream::setAttention("single:none");
    EXPECT_TRUE(storage.streamWrites.empty());
    // An empty entry is enough for the stream to count as stored.
    storage.streams["single:nx:1"];
    EventStream::setAttention("single:nx:1");
    // No handle is held here, so the attribute is set on a loaded stream and written when that
    // stream is released.
    ASSERT_EQ(storage.streamWrites.size(), 1u);
    EXPECT_EQ(str(findAttribute(storage.streams["single:nx:1"].attributes, "attention").value.view()), "Attention");
}

TEST_F(HistoryTest, SeeingAStreamHandsOnDisplayedNoticesAndStartsDeletionTimers) {
    const std::string key = "single:nx:1";
    // Stores one message and returns its id. The handle ends with the call, so none of these
    // events is live and markSeen has to read them from the storage.
    auto add = [&](std::uint32_t direction, double time, const char* attribute, const char* value) {
        Event::Pointer e = Event::create(EventType::Message);
        e->streamKey = kstr(key);
        e->direction = direction;
        e->timestamp = time;
        if (attribute)
            e->setAttribute(attribute, value);
        e->saveIfModified();
        return e->eventId;
    };
    // Of the four events just this one qualifies for the handoff: it is incoming, not later than
    // the seen time, and carries the notice attribute.
    const std::uint32_t notice = add(DirectionIncoming, startTime - 10, MessageEvent::displayedDnInfoKey, "x");
    add(DirectionOutgoing, startTime - 10, MessageEvent::displayedDnInfoKey, "x");
    add(DirectionIncoming, startTime + 10, MessageEvent::displayedDnInfoKey, "x"); // after the seen time
    // Has a countdown but no notice, so it is not handed on. Its timer starts all the same.
    const std::uint32_t timed = add(DirectionIncoming, startTime - 5, MessageEvent::deleteAfterDisplayedInSecondsKey, "60");
    std::vector<std::uint32_t> handed;
    // Keeps ids rather than handles. A kept handle would hold the event live and fail the check in
    // TearDown.
    EventStream::setDisplayedHandoff([&](const Event::Pointer& e) { handed.push_back(e->eventId); });

    storage.streams[key];
    EventStream::Pointer stream = EventStream::load(krel::string_ref(key));
    // The seen time is passed in and serves as the upper limit for the messages as well as the
    // start of their countdowns.
    stream->markSeen(startTime);
    EXPECT_EQ(stream->lastSeenTimestamp, startTime);
    EXPECT_EQ(stream->state, Modified);
    EXPECT_EQ(handed, std::vector<std::uint32_t>{notice});
    // The timer started relative to the seen time and was written when the page was released.
    const AttributeMap& stored = storage.events[timed].attributes;
    // 1000000 + 60. The relative countdown is replaced by an absolute deadline, so seeing the
    // stream again later cannot push it back.
    EXPECT_EQ(str(findAttribute(stored, "timeToDelete").value.view()), "1000060");
    EXPECT_FALSE(stored.contains(krel::string_ref("deleteAfterDisplayedInSeconds")));
}

TEST(EventStreamLog, OnlyAMissingSharedCallStreamAndAnAddresslessPartyAreLogged) {
    // Created before the calls under test, so that their log entries are kept.
    prefs_test::KeptEntries log;
    RecordingStorage storage;
    ScopedStorage scoped(storage);
    EXPECT_FALSE(EventStream::load("single:nobody"));
    // An ordinary missing key is a normal result and stays silent. The shared call stream is
    // expected to exist, so its absence is logged.
    EXPECT_FALSE(EventStream::load(EventStream::legacyCallsKey));
    EXPECT_TRUE(log.withMessage("EventStream::load for key: single:nobody returned no results").empty());
    EXPECT_EQ(log.withMessage("EventStream::load for key: legacy:calls returned no results").size(), 1u);

    EventStream::Pointer stream(new EventStream("gen:log", 0));
    stream->addParty(party("nx:x", "sip:x@y", "X"));
    // The empty transport address is what triggers the warning. The update itself is still carried
    // out.
    StreamParty plain = party("nx:x", "", "X");
    plain.contactId = kstr("c9");
    plain.contactSource = Rurezizer::Contacts::ContactSourceType::google();
    stream->updateParty(std::move(plain));
    // Has neither contact id nor source, to show how the log renders their absence.
    StreamParty unsourced = party("nx:x", "", "Y");
    stream->updateParty(std::move(unsourced));
    const auto warnings = log.withMessage("Updating Stream Party with Empty Transport Uri");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(prefs_test::KeptEntries::field(*warnings[0], "Generic Uri"), "nx:x");
    // The field joins contact id and source with a colon. With both missing it reads
    // \":optional{nullptr}\", as the second warning shows.
    EXPECT_EQ(prefs_test::KeptEntries::field(*warnings[0], "Contact Id"), "c9:google");
    EXPECT_EQ(prefs_test::KeptEntries::field(*warnings[1], "Contact Id"), ":optional{nullptr}");
    EXPECT_EQ(prefs_test::KeptEntries::field(*warnings[1], "Display Name"), "Y");
    // Still stored, normalised: the generic address stands in for the transport address.
    EXPECT_EQ(str(stream->parties[0].currentTransportUri.view()), "nx:x");
    // The second update replaced the name \"X\" left by the first.
    EXPECT_EQ(str(stream->parties[0].displayName.view()), "Y");
    stream->markRemoved(true);
}

// --- remote users and parties ---

TEST_F(HistoryTest, PartiesAndRemoteUsersConvertFieldByField) {
    StreamParty p = party("qd:7", "sip:dan@x", "Dan");
    p.contactLabel = kstr("work");
    p.contactId = kstr("c1");
    p.contactSource = Rurezizer::Contacts::ContactSourceType::dav();
    p.externalId = kstr("e");
    p.quickDialRecordId = kstr("7");
    p.buddyUri = kstr("sip:dan@buddy");
    p.cloudUsername = kstr("dan");
    p.networkId = kstr("n");
    // Stored as a file reference on purpose: the conversion has to bring it over as plain text.
    putAttribute(p.attributes, StreamParty::fullTransportUriKey, "sip:dan@x;transport=tls", AttributeFileReference);
    // An attribute that the conversion leaves behind.
    putAttribute(p.attributes, StreamParty::colorIndexKey, "3");

    const RemoteUser user = StreamParty::toRemoteUser(p);
    EXPECT_EQ(str(user.transportUri.view()), "sip:dan@x");
    // New, whatever the source was. This is why adding a converted user to a Stored event is
    // enough to get the event written.
    EXPECT_EQ(user.state, New);
    ASSERT_EQ(user.attributes.size(), 1); // only the full transport address crosses, as plain text
    EXPECT_EQ(findAttribute(user.attributes, "fullTransportUri").type, AttributeText);

    StreamParty back = StreamParty::fromRemoteUser(user);
    // Some fields do not survive the round trip. The user name, the network id and the attributes
    // are put back by hand below, and after that the two parties must be equal in everything else.
    EXPECT_TRUE(back.cloudUsername.empty());
    back.cloudUsername = p.cloudUsername;
    back.networkId = p.networkId;
    back.attributes = p.attributes;
    EXPECT_TRUE(back == p);
    // Removing one field that did cross must break the equality, which guards the check above
    // against a comparison that leaves it out.
    back.contactSource.reset();
    EXPECT_FALSE(back == p);

    // An event without remote users gives a reference to one shared dummy, so callers need no
    // empty check. It is the same object for each such event and should not be changed.
    EXPECT_EQ(&getRemoteUser(*Event::create(EventType::Call)), &dummyRemoteUser());
    EXPECT_EQ(str(dummyRemoteUser().transportUri.view()), "__dummy__");
    // The empty generic address leads to the bare \"single:\" key when such an event is given a
    // stream.
    EXPECT_TRUE(dummyRemoteUser().genericUri.empty());

    struct Rights {
        const char* text;
        std::uint32_t value;
    };
    // Read as an unsigned 32-bit number. 4294967295 is the largest that fits, one more gives 0,
    // and \"-1\" gives 0 instead of wrapping round to the largest value.
    for (const Rights& r : {Rights{"4294967295", 4294967295u}, Rights{"4294967296", 0}, Rights{"-1", 0}, Rights{"7", 7}}) {
        putAttribute(p.attributes, StreamParty::rightsKey, r.text);
        EXPECT_EQ(p.rights(), r.value) << r.text;
    }
    p.setRights(12);
    EXPECT_EQ(str(findAttribute(p.attributes, "rights").value.view()), "12");
}

TEST_F(HistoryTest, RemoteUsersAreFoundByAddressAliasAndExternalId) {
    // The first and last user share an address, so the searches below have to show which of them
    // they return.
    auto event = message(DirectionOutgoing, {"sip:a@x", "+49 30 123", "sip:a@x"});
    // An alias in the attributes is matched like the user's own address.
    putAttribute(event->remoteUsers[1].attributes, RemoteUser::smartUriKey, "sip:smart@x");
    event->remoteUsers[2].externalId = kstr("m2");
    EXPECT_EQ(event->findRemoteUser(address("sip:a@x")), 0);
    // The second argument is the index to start from. Passing the last hit plus one walks through
    // the users of one address.
    EXPECT_EQ(event->findRemoteUser(address("sip:a@x"), 1), 2);
    // Blanks in a phone number do not matter for the match.
    EXPECT_EQ(event->findRemoteUser(address("+4930123")), 1);
    EXPECT_EQ(event->findRemoteUser(address("sip:smart@x")), 1);
    EXPECT_EQ(event->findRemoteUser(address("sip:b@x")), -1);
    EXPECT_EQ(event->findRemoteUserByExternalId("m2"), 2);
    // Starting at 3, the number of users, is allowed and simply finds nothing.
    EXPECT_EQ(event->findRemoteUserByExternalId("m2", 3), -1);
    // By external id and a looser address match (user parts, unless both carry a domain).
    EXPECT_EQ(event->findRemoteUser("m2", address("sip:a@x")), 2);
    // \"a\" has no domain, so the user part decides. In the next check both sides have one and x
    // differs from y. User 0 has the same address but not the id, so it is not returned.
    EXPECT_EQ(event->findRemoteUser("m2", address("a")), 2);
    EXPECT_EQ(event->findRemoteUser("m2", address("sip:a@y")), -1);
}

TEST_F(HistoryTest, DeliveryMovesForwardAndMarksTheEvent) {
    auto event = message(DirectionOutgoing, {"sip:a@x", "sip:b@x"});
    // Marks the remote users Stored along with the event, so that the checks below can tell which
    // of them a call touched.
    event->markStored();
    EXPECT_TRUE(event->setExternalId("id1", address("sip:a@x")));
    // The same id again changes nothing. These methods return whether something changed, not
    // whether the user was found.
    EXPECT_FALSE(event->setExternalId("id1", address("sip:a@x")));
    EXPECT_EQ(event->state, Modified);
    EXPECT_EQ(event->remoteUsers[0].state, Modified);
    // Only the user that got the id is marked; the other one needs no rewrite.
    EXPECT_EQ(event->remoteUsers[1].state, Stored);

    EXPECT_TRUE(event->markSending(0));
    EXPECT_FALSE(event->markSending(0));
    // An index past the two users is refused with false rather than read.
    EXPECT_FALSE(event->markSending(5));
    EXPECT_TRUE(event->markSent(address("sip:a@x")));
    EXPECT_EQ(event->remoteUsers[0].timeSent, startTime);
    EXPECT_TRUE(event->markDelivered("id1", 10, address("sip:a@x")));
    // Reports can arrive out of order. A late \"sent\" must not take back a delivery that is
    // already known.
    EXPECT_FALSE(event->markSent(address("sip:a@x"))); // Delivered stays Delivered
    EXPECT_EQ(event->remoteUsers[0].status, DeliveryDelivered);
    EXPECT_FALSE(event->markDelivered("id1", 11, address("sip:a@x")));
    EXPECT_TRUE(event->markDisplayed("id1", 12, address("zz@other")));  // no exact match: every one with the id
    // The fallback reached user 0, the one that carries \"id1\", and recorded the reported time
    // and not the clock's.
    EXPECT_EQ(event->remoteUsers[0].timeRead, 12);
    EXPECT_FALSE(event->markDisplayed("id1", 13, address("sip:a@x")));
    // A user who has reached Displayed counts as sent to. The other one has not started sending at
    // this point.
    EXPECT_TRUE(event->isSentTo(0));
    EXPECT_FALSE(event->isSentTo(1));
    EXPECT_FALSE(event->markDelivered("unknown", 1, address("sip:a@x")));

    EXPECT_TRUE(event->markSending(1));
    EXPECT_TRUE(event->failSending(address("sip:b@x")));
    EXPECT_FALSE(event->failSending(address("sip:b@x")));
    EXPECT_EQ(event->remoteUsers[1].status, DeliveryFailed);
    // Takes just the id and fails the user carrying it, although that user had already reached
    // Displayed. The rule of moving forward does not hold a failure back.
    EXPECT_TRUE(event->markFailed("id1"));
    EXPECT_FALSE(event->markFailed("id1"));
    // The event is Modified by now and would be written on release. New prevents that.
    event->state = New;
}

TEST_F(HistoryTest, MessageResultsFollowTheRemoteUsers) {
    // Attention is raised on stored streams only, so the stream has to exist before a failure can
    // mark it.
    storage.streams["single:nx:1"];
    auto event = message(DirectionOutgoing, {"sip:a@x", "sip:b@x"});
    event->streamKey = kstr("single:nx:1");
    event->remoteUsers[0].status = DeliveryDelivered;
    event->remoteUsers[1].status = DeliveryFailed;
    event->updateMessageResult();
    // One failed user is enough for result 4, even though the other one was delivered.
    EXPECT_EQ(event->messageResult(), 4);
    EXPECT_EQ(str(findAttribute(storage.streams["single:nx:1"].attributes, "attention").value.view()), "Attention");
    event->remoteUsers[1].status = DeliverySent;
    event->updateMessageResult();
    // With the failure gone the result is worked out afresh from the users, so it does not stick
    // at 4.
    EXPECT_EQ(event->messageResult(), 8);

    auto none = message(DirectionOutgoing, {});
    none->updateMessageResult();
    // With no users there is no failure, so the result is the same as for a message that went out.
    EXPECT_EQ(none->messageResult(), 8);
    // Results describe outgoing messages. For an incoming one the attribute is not even created.
    auto incoming = message(DirectionIncoming, {"sip:a@x"});
    incoming->updateMessageResult();
    EXPECT_FALSE(incoming->attributes.contains(krel::string_ref("messageResult")));

    // One call sets three things: the code as an attribute, the result 4, and the failed status on
    // the users.
    event->setGenericErrorCode(403);
    EXPECT_EQ(event->messageResult(), 4);
    EXPECT_EQ(event->intAttribute(MessageEvent::genericErrorCodeKey), 403);
    EXPECT_EQ(event->remoteUsers[0].status, DeliveryFailed);
    event->clearGenericErrorCode();
    EXPECT_FALSE(event->attributes.contains(krel::string_ref("genericErrorCode")));

    krel::optional<krel::mime::content_type> type;
    // The content type is parsed in place inside the optional, so it has to be filled before parse
    // is called.
    type.emplace();
    ASSERT_TRUE(type->parse("text/plain;charset=utf-8"));
    event->setContentType(type);
    // setContentType empties the optional it is given. The same variable can therefore stand for
    // \"no type\" further down.
    EXPECT_FALSE(type.has_value());
    EXPECT_EQ(str(event->attribute(MessageEvent::contentTypeKey).value.view()), "text/plain;charset=utf-8");
    ASSERT_TRUE(event->contentType().has_value());
    EXPECT_EQ(str(event->contentType()->subtype.view()), "plain");
    event->setAttribute(MessageEvent::contentTypeKey, "not a type");
    // Text that does not parse reads as no content type, although the attribute is there.
    EXPECT_FALSE(event->contentType().has_value());
    // The optional is still empty from the first call, and an empty one removes the attribute.
    event->setContentType(type);
    EXPECT_FALSE(event->attributes.contains(krel::string_ref("contentType")));
}

TEST_F(HistoryTest, TimedDeletionFiresOnceAndKeepsTheEarliestDeadline) {
    auto event = message(DirectionOutgoing, {"sip:a@x"});
    // A missing attribute reads as empty text, so \"\" means that no deadline is set.
    auto deadline = [&] { return str(event->attribute(MessageEvent::timeToDeleteKey).value.view()); };

    event->setAttribute(MessageEvent::deleteAfterSentInSecondsKey, "0");
    // A countdown of zero is used up without setting a deadline: the attribute goes and the
    // message stays.
    event->scheduleDeletionAfterSent(0);
    EXPECT_FALSE(event->attributes.contains(krel::string_ref("deleteAfterSentInSeconds")));
    EXPECT_EQ(deadline(), "");

    event->setAttribute(MessageEvent::deleteAfterSentInSecondsKey, "30");
    event->scheduleDeletionAfterSent(0);
    // With argument 0 the countdown runs from the clock: 1000000 + 30.
    EXPECT_EQ(deadline(), "1000030");
    event->setAttribute(MessageEvent::deleteAfterSentInSecondsKey, "60");
    event->scheduleDeletionAfterSent(0);
    // The second countdown would end at 1000060. A deadline can move closer but not further away.
    EXPECT_EQ(deadline(), "1000030"); // the earlier deadline stays
    event->setAttribute(MessageEvent::deleteAfterDisplayedInSecondsKey, "10");
    event->scheduleDeletionAfterDisplayed(startTime + 0.25);
    // 1000000.25 + 10 is earlier than 1000030 and replaces it. A time with a fraction is written
    // with eight digits.
    EXPECT_EQ(deadline(), "1000010.25000000");

    event->setAttribute(MessageEvent::deleteAfterSentInSecondsKey, "soon");
    event->scheduleDeletionAfterSent(0);
    // A countdown that is not a number is left in place and sets no deadline.
    EXPECT_EQ(str(event->attribute(MessageEvent::deleteAfterSentInSecondsKey).value.view()), "soon");
    // Cleared away so that the following steps start without a countdown.
    event->removeAttribute(MessageEvent::deleteAfterSentInSecondsKey);

    // A malformed stored deadline reads as 0 and is replaced.
    event->setAttribute(MessageEvent::timeToDeleteKey, "later");
    event->setAttribute(MessageEvent::deleteAfterSentInSecondsKey, "5");
    event->scheduleDeletionAfterSent(0);
    // 1000000 + 5. If the 0 read from \"later\" were taken as a real time, it would be the
    // earliest one and no deadline could replace it.
    EXPECT_EQ(deadline(), "1000005");

    // The displayed report runs the rule even when it changes no remote user.
    event->remoteUsers[0].status = DeliveryDisplayed;
    event->remoteUsers[0].externalId = kstr("m");
    event->setAttribute(MessageEvent::deleteAfterDisplayedInSecondsKey, "2");
    EXPECT_FALSE(event->markDisplayed("m", startTime + 1, address("sip:a@x")));
    // The report gives startTime + 1, and 2 seconds more make 1000003, which is earlier than
    // 1000005.
    EXPECT_EQ(deadline(), "1000003");
}

TEST_F(HistoryTest, ADeadlineInThePastWipesTheMessage) {
    auto event = message(DirectionIncoming, {"sip:a@x"});
    event->setAttribute(MessageEvent::bodyKey, "secret");
    event->setAttribute(MessageEvent::transportIdKey, "t-1");
    event->attachments.push_back(EventAttachment());
    event->setAttribute(MessageEvent::deleteAfterDisplayedInSecondsKey, "30");
    // Displayed at 999940 with 30 seconds to live gives 999970. The clock already reads 1000000,
    // so the content goes at once and no deadline is stored.
    event->scheduleDeletionAfterDisplayed(startTime - 60);
    EXPECT_TRUE(event->hidden);
    // The body, the countdown and the attachments are gone. The transport id and the remote users
    // stay, so the hidden event can still be matched to its message.
    ASSERT_EQ(event->attributes.size(), 1);
    EXPECT_EQ(str(event->attribute(MessageEvent::transportIdKey).value.view()), "t-1");
    EXPECT_TRUE(event->attachments.empty());
    EXPECT_EQ(event->remoteUsers.size(), 1);
}

TEST(EventTimeText, FractionsAreWrittenWithEightDigitsOrNone) {
    struct Case {
        double seconds;
        const char* text;
    };
    // The value is rounded to eight digits first, and a fraction that becomes zero is dropped.
    // 1.000000004 rounds down to \"1\", 1.0000000051 rounds up in the last digit, and 1.999999999
    // carries into \"2\". A tiny negative value gives \"0\" without a sign. 1e15 + 0.5 is exact in
    // a double and must not turn into exponent form.
    const Case cases[] = {
        {0, "0"},
        {30, "30"},
        {1.5, "1.50000000"},
        {1.000000004, "1"},
        {1.0000000051, "1.00000001"},
        {1.999999999, "2"},
        {-2.5, "-2.50000000"},
        {-0.000000001, "0"},
        {1e15 + 0.5, "1000000000000000.50000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(timeText(c.seconds).view()), c.text) << c.seconds;
        record_fuzz_seed("event_attribute_text_fuzz", c.text);
    }
    struct Read {
        const char* text;
        double value;
    };
    // The whole text must be a finite decimal number; an exponent or a missing leading zero is
    // fine. Blanks, trailing letters, hexadecimal forms, \"nan\", \"inf\" and values too large for
    // a double give 0, so a damaged attribute cannot put a non-finite time into the arithmetic.
    for (const Read& r : {Read{"12.5", 12.5}, Read{"-3", -3}, Read{"1e3", 1000}, Read{"", 0}, Read{" 1", 0},
                          Read{"1x", 0}, Read{"nan", 0}, Read{"inf", 0}, Read{"1e999", 0}, Read{"0x10", 0}, Read{"-0X1p3", 0}, Read{".5", 0.5}}) {
        // Exact comparison works because the expected values can all be represented exactly in a
        // double.
        EXPECT_EQ(strictDouble(r.text), r.value) << r.text;
        record_fuzz_seed("event_attribute_text_fuzz", r.text);
    }
}

// --- the storage interface ---

TEST_F(HistoryTest, ChangesBeforeTheLoopRunsShareOneNotification) {
    int told = 0;
    std::vector<std::uint32_t> seenIds;
    std::vector<std::string> seenKeys;
    storage.storageChangedListeners.set(Storage::ownerKey(this), [&](Storage& s) {
        ++told;
        // Copied during the call, because the storage empties its lists once the listeners have
        // been told.
        seenIds.assign(s.changedEventIds.begin(), s.changedEventIds.end());
        seenKeys.clear();
        for (const krel::string& k : s.changedStreamKeys)
            seenKeys.push_back(str(k.view()));
    });
    int callbacks = 0;
    // The registration lasts as long as this handle does, so the handle has to be kept. The second
    // one is released right away and must not be called.
    auto handle = storage.changeCallbacks.add([&] { ++callbacks; });
    auto expired = storage.changeCallbacks.add([&] { ADD_FAILURE() << "released callbacks are not called"; });
    expired.reset();

    const std::int32_t before = storage.changeCount;
    Event::Pointer a = Event::create(EventType::Call);
    a->saveIfModified();
    Event::Pointer b = Event::create(EventType::Call);
    b->saveIfModified();
    // Contributes the single stream key seen in the notification. The temporary stream itself is
    // gone after this line.
    EventStream::createGeneric();
    EXPECT_TRUE(storage.deleteEvents(krel::array_set<std::uint32_t>{a->eventId}));
    // Two event writes, one stream write and one deletion.
    EXPECT_EQ(storage.changeCount, before + 4);
    EXPECT_EQ(told, 0); // never inside the operation
    pump.run_until_idle();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(callbacks, 1);
    // The first event was written and then deleted, yet its id appears once.
    EXPECT_EQ(seenIds, (std::vector<std::uint32_t>{a->eventId, b->eventId}));
    EXPECT_EQ(seenKeys.size(), 1u);
    EXPECT_TRUE(storage.changedEventIds.empty());
    EXPECT_TRUE(storage.changedStreamKeys.empty());
    // Deleting by id also reaches the live object, so this handle sees that its event is gone.
    EXPECT_EQ(a->state, Removed);

    b->setAttribute(CallEvent::callResultKey, "1");
    // The write made by this release is a change like any other and leads to a second
    // notification, with just this id.
    b.reset();
    pump.run_until_idle();
    EXPECT_EQ(told, 2);
    EXPECT_EQ(seenIds.size(), 1u);

    // A later registration of the same owner replaces the earlier one; erasing it ends it.
    storage.storageChangedListeners.set(Storage::ownerKey(this), [&](Storage&) { told += 100; });
    storage.noteChange();
    pump.run_until_idle();
    // 2 + 100: the new listener ran and the old one did not, which would have made it 103.
    EXPECT_EQ(told, 102);
    storage.storageChangedListeners.erase(Storage::ownerKey(this));
    storage.noteChange();
    pump.run_until_idle();
    EXPECT_EQ(told, 102);
}

// A listener that writes history while it is told (a badge recount marking events read, say) must
// not have its change wiped with the summary it was shown: a further notification follows.
TEST_F(HistoryTest, ChangesMadeByAListenerAreAnnouncedByTheNextNotification) {
    Event::Pointer event = Event::create(EventType::Message);
    event->saveIfModified();
    std::vector<bool> allEvents;
    storage.storageChangedListeners.set(Storage::ownerKey(this), [&](Storage& s) {
        allEvents.push_back(s.allEventsChanged);
        // Writes just the first time. A listener that changed something on each call would cause a
        // new notification each time, and run_until_idle would not come to an end.
        if (allEvents.size() == 1) {
            event->setAttribute(MessageEvent::readElsewhereKey, "1");
            event->saveIfModified();
        }
    });
    pump.run_until_idle();
    // The change made during the first notification is announced by a second one that reports all
    // events as changed, so a listener must be ready to re-read everything.
    EXPECT_EQ(allEvents, (std::vector<bool>{false, true}));
    // Nothing is left pending after the second notification.
    pump.run_until_idle();
    EXPECT_EQ(allEvents.size(), 2u);
}

TEST_F(HistoryTest, RemovalAndUnreadListenersAreToldAtOnceInOwnerOrder) {
    std::vector<std::string> calls;
    // The addresses serve as owner keys. Elements of one array have a fixed address order, so the
    // order of the two owners is known.
    int owners[2];
    // Registered before the listener of the lower address, so that calling in order of
    // registration would fail the last check.
    storage.eventRemovedListeners.set(Storage::ownerKey(&owners[1]), [&](const Event&) { calls.push_back("removed-1"); });
    storage.eventRemovedListeners.set(Storage::ownerKey(&owners[0]), [&](const Event& e) {
        calls.push_back("removed-0");
        // Listeners run while the event is still Removing, before it becomes Removed, so they can
        // still read what is about to go.
        EXPECT_EQ(e.state, Removing);
    });
    storage.unreadCountListeners.set(Storage::ownerKey(&owners[0]),
                                     [&](krel::array_const_ref<char> key) { calls.push_back("unread:" + str(key)); });
    storage.attachmentRemovedListeners.set(Storage::ownerKey(&owners[0]), [&](const Event&, std::uint32_t id) {
        calls.push_back("attachment:" + std::to_string(id));
    });
    Event::Pointer event = Event::create(EventType::Message);
    event->saveIfModified();
    EXPECT_TRUE(storage.deleteEvents(krel::array_set<std::uint32_t>{event->eventId}));
    storage.notifyUnreadCountChanged("single:x");
    storage.notifyAttachmentRemoved(*event, 5);
    // The pump has not run in this test: these listeners are called inside the operation, unlike
    // the change notifications.
    EXPECT_EQ(calls, (std::vector<std::string>{"removed-0", "removed-1", "unread:single:x", "attachment:5"}));
}

TEST(EventStorageQuery, CallResultsBecomeOneFilterOfSortedDecimalTexts) {
    // Without a filter for the key, find gives null and the result is empty.
    auto values = [](const Storage::Query& q) {
        std::vector<std::string> out;
        if (const auto* filter = q.withAttributes.find(krel::string_ref("callResult")))
            for (const krel::string& v : *filter)
                out.push_back(str(v.view()));
        return out;
    };
    Storage::Query query;
    // 20 is 16 + 4 and yields one text for each bit. The second call finds the filter in place and
    // neither adds to it nor replaces it, so 2 does not appear.
    query.withCallResults(20).withCallResults(2);
    // Sorted as text, where \"16\" comes before \"4\".
    EXPECT_EQ(values(query), (std::vector<std::string>{"16", "4"}));

    Storage::Query high;
    // Bits 12 and 13 lie above the known results. No bit is left, so no filter is made at all, and
    // an empty one does not take its place.
    high.withCallResults(4096 | 8192);
    EXPECT_TRUE(high.withAttributes.empty());
    Storage::Query all;
    all.withCallResults(-1);
    // With all bits set, bits 0 to 11 remain, 1 to 2048. In text order \"1\" comes first and \"8\"
    // last, after \"64\".
    EXPECT_EQ(values(all).size(), 12u);
    EXPECT_EQ(values(all).front(), "1");
    EXPECT_EQ(values(all).back(), "8");
}

} // namespace
