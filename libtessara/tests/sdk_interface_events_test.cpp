// The facade's events area over a running SDK context: the answers of post for events it must
// refuse, queries, paging and deletion over a stored history with the observer told of the
// changes, and every operation's neutral answer once the context is gone.

#include "sdk_observer_test_support.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "context_start_test_support.h"
#include "sdk_call_baresip_test_support.h"
#include "storage_test_support.h"

#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/Interface/Events.h"
#include "shared/Interface/Observer.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NetworkStatusService.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::Context;
using Rurezizer::Instance;
using Rurezizer::Observer;
using namespace Rurezizer::EventHistory;

// Flattens each notice into running lists: ids and stream keys are appended in the order they
// arrive and can repeat when several notices name the same event. The tests therefore search the
// lists and do not compare them whole.
class EventsObserver : public sdk_test::QuietObserver {
public:
    // The paging test clears this before it deletes a2, because a2's id is already here from the
    // moment the message was saved.
    std::vector<std::uint32_t> changedIds;
    std::vector<std::string> changedStreams;
    int notices = 0;

    void onEventsChanged(const krel::array_set<std::uint32_t>& ids, const krel::array_set<krel::string>& keys) override {
        ++notices;
        for (std::uint32_t id : ids)
            changedIds.push_back(id);
        for (const krel::string& key : keys)
            changedStreams.push_back(sdk_test::text(key.view()));
    }
};

// A started context with the account "acc1" (its agent never reaches a network) and a facade
// observed by `observer`.
struct Started {
    // The members are initialised in their declared order, so `sdk` is complete when
    // withStoredAccount pumps its queue. The body then needs its own order: createInstance must
    // have run before instance() has something to give the observer to.
    explicit Started(const std::string& home)
        : sdk(home), context(withStoredAccount(sdk)) {
        service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        service->createPreferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        service->createInstance();
        observer = new EventsObserver();
        service->instance()->setObserver(observer);
    }
    // The account is stored by a first context, so that the second one's collection finds it at its
    // start.
    static Context& withStoredAccount(context_test::Sdk& sdk) {
        // This context only writes the account. Its queue is run until idle and the context
        // destroyed before the next one is created, so the second context starts with the account
        // already in the store.
        Context::create<context_test::NoAgentsContext>(context_test::xml("<config/>"))
            .saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(sdk_call_test::accountDocument(9))));
        sdk.pump.run_until_idle();
        Context::destroyCurrent();
        // Its agent registers at a closed port on 127.0.0.1 and never gets an answer.
        return Context::create<Context>(context_test::xml("<config/>"));
    }
    // The body runs before the members are destroyed, so the facade is taken down while `sdk`
    // still exists. It also runs in the test that has destroyed the context itself, where the
    // facade goes after the context.
    ~Started() {
        if (service)
            service->destroyInstance();
    }
    // The reference points into the current instance. It survives the end of the context, which
    // the last test relies on, but not destroyInstance.
    Instance::Events& events() { return *service->instance()->events; }

    // `sdk` has to stay declared before `context`, whose initialiser uses it.
    context_test::Sdk sdk;
    Context& context;
    krel::shared_ptr<Rurezizer::SdkApiService> service;
    EventsObserver* observer = nullptr;
};

// A service that is not registered counts as no network, just like one that reports the type None.
bool networkUp() {
    const auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
    return status && status->getNetworkType() != Rurezizer::Network::Type::None;
}

// Builds an event that is not yet stored, with no stream key and no account. The number of
// addresses picks the case: none gives a message to nobody, one a one-to-one message, and two a
// group that post cannot place without a key.
Event::Pointer message(std::initializer_list<const char*> to, const char* body = "hi") {
    Event::Pointer event = Event::create(EventType::Message);
    for (const char* address : to) {
        RemoteUser user;
        user.transportUri = krel::string(krel::string_ref(address));
        // Both URIs carry the same text, so the helper does not depend on which of the two the
        // code under test compares.
        user.genericUri = user.transportUri;
        event->remoteUsers.push_back(std::move(user));
    }
    event->setAttribute(MessageEvent::bodyKey, krel::string_ref(body));
    return event;
}

// The address is taken as it stands, without a check, which lets a test pass a bare name such as
// "bob" as well as a full SIP URI.
Event::Pointer call(const char* to) {
    Event::Pointer event = Event::create(EventType::Call);
    RemoteUser user;
    user.transportUri = krel::string(krel::string_ref(to));
    user.genericUri = user.transportUri;
    event->remoteUsers.push_back(std::move(user));
    return event;
}

// A message written to the history in the one-to-one stream of its remote user.
std::uint32_t storedMessage(const char* to, const char* body, double time) {
    // ensureStream finds or makes the conversation, and it is the event it returns that is filled
    // in and saved. The id is read only after the save; the tests take 0 to mean that nothing was
    // stored.
    Event::Pointer event = Event::ensureStream(message({to}, body));
    // The caller chooses the time, so the order of the history follows from the test's numbers and
    // not from the clock.
    event->timestamp = time;
    event->direction = DirectionIncoming;
    event->saveIfModified();
    return event->eventId;
}

TEST(SdkEventsInterface, PostRefusesEventsItCannotPlaceWithTheirOwnAnswers) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        // Without a network even a well-formed call is answered NoNetwork. The table below expects
        // other answers, so on such a machine this one is checked and the rest skipped.
        if (!networkUp()) {
            EXPECT_EQ(started.events().post(call("sip:bob@example.com")), Instance::Events::NoNetwork);
            GTEST_SKIP() << "this machine reports no network";
        }
        Storage* storage = Context::currentEventHistoryStorage();
        ASSERT_NE(storage, nullptr);
        const std::uint32_t storedId = storedMessage("sip:carol@example.com", "old", 100);
        ASSERT_NE(storedId, 0u);
        // Counted after carol's stream was made and before the first post, so any stream left by a
        // refused event shows as a difference at the end.
        const std::int32_t streamsBefore = storage->countEventStreams({});

        struct Case {
            const char* name;
            // A function and not a ready event, so that each event is built just before it is
            // posted and the stored one is loaded from the history at that moment.
            std::function<Event::Pointer()> make;
            std::uint32_t expected;
        };
        // Each row has its own flaw and its own answer, which keeps neighbouring refusals apart:
        // "bob" is an address of the wrong form and gives PlainTextAddress, while an empty list of
        // users gives NobodyToReach.
        const Case cases[] = {
            {"no event", [] { return Event::Pointer(); }, Instance::Events::NotCallOrMessage},
            {"a file transfer", [] { return Event::create(EventType::FileTransfer); }, Instance::Events::NotCallOrMessage},
            {"an event loaded from the history", [&] { return Event::load(storedId); }, Instance::Events::AlreadyStored},
            {"a message to two users without a stream key",
             [] { return message({"sip:bob@example.com", "sip:dave@example.com"}); }, Instance::Events::NoStreamForGroup},
            {"a call to a bare name", [] { return call("bob"); }, Instance::Events::PlainTextAddress},
            {"a message to nobody", [] { return message({}); }, Instance::Events::NobodyToReach},
            {"a call to a stream that does not exist",
             [] {
                 // This call names no remote user at all. The key alone says where it should go,
                 // and no such conversation was stored.
                 Event::Pointer event = Event::create(EventType::Call);
                 event->streamKey = krel::string(krel::string_ref("single:sip:nobody@example.com"));
                 return event;
             },
             Instance::Events::NoSuchStream},
            {"an account no agent serves",
             [] {
                 // The address is the well-formed one used elsewhere in this file, so the unknown
                 // account id is the only thing wrong.
                 Event::Pointer event = call("sip:bob@example.com");
                 event->accountId = krel::string(krel::string_ref("nosuch"));
                 return event;
             },
             Instance::Events::NoAccount},
            {"a call to a party other than the stream's",
             [] {
                 // Unlike the row with nobody's key, this key does lead to a stored stream. The
                 // refusal comes from bob not being that stream's party, carol.
                 Event::Pointer event = call("sip:bob@example.com");
                 event->streamKey = krel::string(krel::string_ref("single:sip:carol@example.com"));
                 return event;
             },
             Instance::Events::StreamMismatch},
        };
        for (const Case& c : cases)
            EXPECT_EQ(started.events().post(c.make()), c.expected) << c.name;
        // Runs whatever the posts may have queued, so that a stream created late would still be
        // counted.
        started.sdk.pump.run_until_idle();
        // None of the refusals left a conversation behind.
        EXPECT_EQ(storage->countEventStreams({}), streamsBefore);
        // Loaded afresh from the history: posting the stored event again must not have turned the
        // incoming message into an outgoing one.
        Event::Pointer stored = Event::load(storedId);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->direction, DirectionIncoming);
    });
}

// The four refusals go from no event, through one never saved, to two stored ones that each miss a
// single condition: result 3 with the outgoing direction, and result 4 with the incoming one.
TEST(SdkEventsInterface, ResendTakesOnlyStoredFailedOutgoingMessages) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        auto stored = [](std::int32_t result, std::uint32_t direction) {
            Event::Pointer event = Event::ensureStream(message({"sip:bob@example.com"}));
            event->direction = direction;
            // The attribute takes a view of text, so the number is turned into a string first.
            // That temporary lives until the end of the whole statement, which covers the call.
            event->setAttribute(MessageEvent::messageResultKey, krel::string(std::to_string(result).c_str()).view());
            event->saveIfModified();
            return event;
        };
        EXPECT_FALSE(started.events().resendMessage(Event::Pointer()));
        EXPECT_FALSE(started.events().resendMessage(message({"sip:bob@example.com"}))) << "never stored";
        EXPECT_FALSE(started.events().resendMessage(stored(3, DirectionOutgoing))) << "not failed";
        EXPECT_FALSE(started.events().resendMessage(stored(4, DirectionIncoming))) << "incoming";
        started.sdk.pump.run_until_idle();
    });
}

// The steps build on one another: the counts after each deletion are derived from the four
// messages saved at the start, so a message added here changes the numbers further down.
TEST(SdkEventsInterface, QueriesPageAndDeleteOverAStoredHistoryAndTheObserverHearsOfIt) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Instance::Events& events = started.events();
        // Ben's time, 150, lies between ann's first two, so a query that ignored the stream key
        // would show b1 among her events. Ann also has the latest message, 300, which decides the
        // order of the streams below.
        const std::uint32_t a1 = storedMessage("sip:ann@example.com", "a1", 100);
        const std::uint32_t a2 = storedMessage("sip:ann@example.com", "a2", 200);
        const std::uint32_t a3 = storedMessage("sip:ann@example.com", "a3", 300);
        const std::uint32_t b1 = storedMessage("sip:ben@example.com", "b1", 150);
        ASSERT_TRUE(a1 && a2 && a3 && b1);
        // The notices are looked for only after the queue has run. How many there are is left
        // open, since four saves may be reported together; only the ids must all turn up.
        started.sdk.pump.run_until_idle();
        EXPECT_GE(started.observer->notices, 1);
        for (std::uint32_t id : {a1, a2, a3, b1})
            EXPECT_NE(std::find(started.observer->changedIds.begin(), started.observer->changedIds.end(), id),
                      started.observer->changedIds.end()) << id;

        // The messages were saved without a key of their own; ensureStream gave them this one,
        // "single:" followed by the remote address.
        const std::string annKey = "single:sip:ann@example.com";
        Instance::Events::Query ann;
        ann.streamKey = krel::string(annKey.c_str());
        struct PageCase {
            const char* name;
            // An empty optional leaves the page's bound unset, so the query returns everything
            // from the start or up to the end.
            krel::optional<std::int32_t> offset, limit;
            std::int32_t order;
            std::vector<std::uint32_t> expected;
        };
        // Newest first the events are a3, a2, a1, so offset 1 with limit 1 leaves a2. Offset 5
        // lies beyond the three events and gives an empty list, not an error.
        const PageCase pages[] = {
            {"all, newest first", {}, {}, Instance::Events::QueryPage::Descending, {a3, a2, a1}},
            {"all, oldest first", {}, {}, Instance::Events::QueryPage::Ascending, {a1, a2, a3}},
            {"second page of one", 1, 1, Instance::Events::QueryPage::Descending, {a2}},
            {"past the end", 5, 2, Instance::Events::QueryPage::Ascending, {}},
        };
        for (const PageCase& p : pages) {
            Instance::Events::QueryPage page;
            page.offset = p.offset;
            page.limit = p.limit;
            page.order = p.order;
            EventList list = events.queryEvents(ann, page);
            // totalCount is the number of events that match the query and not the size of the
            // page: it is 3 even for the page holding only a2. For the page past the end the total
            // is not checked.
            if (!p.expected.empty()) {
                EXPECT_EQ(list.totalCount, 3) << p.name;
            }
            std::vector<std::uint32_t> ids;
            for (const EventList::Entry& entry : list.entries)
                ids.push_back(entry.event->eventId);
            EXPECT_EQ(ids, p.expected) << p.name;
        }

        Instance::Events::QueryPage newestFirst;
        EventStreamList streams = events.queryStreams({}, newestFirst);
        // An assertion that stops the test, because the first entry is indexed below.
        ASSERT_GE(streams.entries.size(), 2);
        EXPECT_EQ(streams.totalCount, streams.entries.size());
        // Streams are ordered by their latest event: ann's 300 comes before ben's 150.
        EXPECT_EQ(sdk_test::text(streams.entries[0].stream->streamKey.view()), annKey);
        const std::int32_t streamCount = streams.totalCount;
        // All four messages are incoming and none was marked as read.
        EXPECT_EQ(events.unreadCount({}), 4);

        // The unknown id 999999 is left out without failing the request. The result keeps the
        // order asked for: b1, at time 150, comes before a1, at time 100.
        krel::array<std::uint32_t> ids{b1, 999999, a1};
        krel::array<Event::Pointer> loaded = events.eventsByIds(std::move(ids));
        ASSERT_EQ(loaded.size(), 2);
        EXPECT_EQ(loaded[0]->eventId, b1);
        EXPECT_EQ(loaded[1]->eventId, a1);
        loaded.clear();

        started.observer->changedIds.clear();
        EXPECT_TRUE(events.deleteEventsById(krel::array_set<std::uint32_t>{a2}));
        started.sdk.pump.run_until_idle();
        // Of ann's three events a1 and a3 remain.
        EXPECT_EQ(events.queryEvents(ann, {}).totalCount, 2);
        EXPECT_NE(std::find(started.observer->changedIds.begin(), started.observer->changedIds.end(), a2),
                  started.observer->changedIds.end());

        EXPECT_TRUE(events.deleteStream(krel::string_ref(annKey.c_str())));
        started.sdk.pump.run_until_idle();
        // The conversation is gone, and its events with it. A query that finds nothing answers 0;
        // the value -1 is kept for a missing context, as the next test shows.
        EXPECT_EQ(events.queryEvents(ann, {}).totalCount, 0);
        // Exactly one stream fewer: ben's must survive the deletion of ann's.
        EXPECT_EQ(events.queryStreams({}, {}).totalCount, streamCount - 1);
        EXPECT_TRUE(events.deleteAllStreams());
        started.sdk.pump.run_until_idle();
        // An empty query has no stream key and so covers the events of every conversation.
        EXPECT_EQ(events.queryEvents({}, {}).totalCount, 0);
    });
}

TEST(SdkEventsInterface, NeutralValuesOnceTheContextIsGone) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Started started(home.text());
        Instance::Events& events = started.events();
        // Only the context goes. The service and the facade stay, so `events` is still a valid
        // reference and each call below has to notice the missing context by itself.
        Context::destroyCurrent();
        // Only success is ruled out, since which refusal comes first is left open.
        EXPECT_NE(events.post(call("sip:bob@example.com")), Instance::Events::Posted);
        EXPECT_FALSE(events.resendMessage(message({"sip:bob@example.com"})));
        // The total -1 tells "could not ask" from the 0 of an empty history.
        EXPECT_EQ(events.queryStreams({}, {}).totalCount, -1);
        EXPECT_EQ(events.queryEvents({}, {}).totalCount, -1);
        EXPECT_EQ(events.unreadCount({}), 0);
        EXPECT_FALSE(events.renameStream(krel::string_ref("a"), krel::string_ref("b")));
        // Without a context the key comes back as it was given, so a caller still has a usable
        // key.
        EXPECT_EQ(sdk_test::text(events.canonicalStreamKey(krel::string_ref("single:x")).view()), "single:x");
        krel::array<std::uint32_t> ids{1, 2};
        EXPECT_TRUE(events.eventsByIds(std::move(ids)).empty());
        EXPECT_FALSE(events.deleteStreams({}));
        EXPECT_FALSE(events.deleteStream(krel::string_ref("single:x")));
        EXPECT_FALSE(events.deleteEvents({}));
        // This one returns nothing; the test is that the call comes back.
        events.removeAttachment(message({"sip:bob@example.com"}), 7);
        EXPECT_FALSE(events.deleteEventsById(krel::array_set<std::uint32_t>{1}));
        EXPECT_FALSE(events.deleteAllStreams());
        EXPECT_FALSE(events.saveDraft(message({"sip:bob@example.com"})));
        EXPECT_FALSE(events.queryDrafts({}));
        EXPECT_EQ(events.allDrafts().totalCount, -1);
        EXPECT_FALSE(events.deleteDraft({}));
        EXPECT_FALSE(events.downloadAttachment(message({"sip:bob@example.com"}), -1, false));
        EXPECT_FALSE(events.downloadAttachmentWithCallback(message({"sip:bob@example.com"}), 0, [](bool) {}));
        EXPECT_FALSE(events.addUploadProgressListener([](const Rurezizer::Messaging::AttachmentProgressInfo&) {}));
        EXPECT_FALSE(events.addDownloadProgressListener([](const Rurezizer::Messaging::AttachmentProgressInfo&) {}));
        // Both the stream key and the account are filled in, so the refusal cannot be put down to
        // an incomplete request.
        Instance::Events::ComposingState typing;
        typing.streamKey = krel::string(krel::string_ref("single:x"));
        typing.accountId = krel::string(krel::string_ref("acc1"));
        EXPECT_FALSE(events.sendComposingState(typing));
        EXPECT_TRUE(events.inboundComposingStates().empty());
    });
}

} // namespace
