// The deletion service over a real eventHistory.db (the SDK's SQL store in a fresh folder): which
// messages go for everyone, for the user on the server or only locally (direction, "messageResult",
// the transport's capabilities and the stream's rights, as a table); what the prompt offers and what
// each answer deletes; waiting for the deletion requests, with the time-out when a server never
// answers; and the faults that would report success for what was left undeleted.

#include "gui.softphone/shared/EventHistory/Impl/DeletionServiceImpl.h"

#include "gui_events_test_support.h"
#include "lifecycle_test_support.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;
using gui_events_test::RecordingApp;
using gui_events_test::registerFake;
using gui_events_test::str;
using gui_events_test::TableTranslations;
using storage_test::kstring;
using storage_test::TempFolder;

// A transport with the capabilities asked for; each request is a new hidden outgoing message the
// test resolves by setting its "messageResult" and telling the storage's observers.
class FakeTransport final : public DeletionTransport {
public:
    // Both capabilities are off by default. An entry made just by naming an account in the map
    // therefore supports nothing until a test turns one on.
    bool local = false;
    bool remote = false;
    bool makesRequests = true;
    // One record per requestMessageDeletion call, with events and attachments as parallel lists.
    // An attachment id of 0 or empty input is not filtered here.
    struct Batch {
        std::vector<std::uint32_t> events;
        std::vector<std::uint32_t> attachments;
        bool forMe;
    };
    std::vector<Batch> batches;
    std::vector<std::string> streams;
    // The service is handed the same event objects that are kept here. A test can therefore change
    // a request's result later and the service will see it.
    std::vector<EventPointer<MessageEvent>> requests;

    bool isLocalDeleteSupported() override { return local; }
    bool isRemoteDeleteSupported() override { return remote; }
    EventPointer<MessageEvent> requestMessageDeletion(const krel::array<Item>& items) override {
        // forMe is read from the first item and recorded for the whole batch, so the record says
        // nothing about later items that might differ. A call without items is recorded as forMe.
        Batch batch{{}, {}, items.empty() ? true : items[0].forMe};
        for (const Item& item : items) {
            batch.events.push_back(item.message->eventId);
            batch.attachments.push_back(item.attachmentId);
        }
        batches.push_back(batch);
        return made();
    }
    EventPointer<MessageEvent> requestStreamDeletion(const StreamPointer& stream) override {
        streams.push_back(str(stream->streamKey.view()));
        return made();
    }

private:
    EventPointer<MessageEvent> made() {
        if (!makesRequests)
            return {};
        EventPointer<Event> event = Event::create(EventType::Message);
        // The id grows with the number of requests made, 90000 then 90001, so the service can tell
        // them apart in a change notice. The event is not saved to the store, and so it does not
        // affect the counts the tests take.
        event->eventId = 90000 + static_cast<std::uint32_t>(requests.size());
        event->direction = DirectionOutgoing;
        event->hidden = true;
        // A request starts in the state the tests treat as still being sent. It has to be resolved
        // to "8" or "4", or time out, before the deletion can report.
        event->setAttribute(MessageEvent::messageResultKey, "2");
        EventPointer<MessageEvent> request(static_cast<MessageEvent*>(event.get()));
        requests.push_back(request);
        return request;
    }
};

// Each test calls start first, then fills the real store and the transports, asks the service to
// delete, answers the recorded prompt with app->pick and, for a server deletion, plays the answer
// with resolve. The loop and the clock come from the base fixture and move only when a test drives
// them.
class Deletion : public lifecycle_test::LifecycleFixture {
protected:
    // Declaration order matters: the path needs the folder and the store needs the path.
    // Destruction runs the other way, so the store is closed before its folder goes.
    TempFolder folder;
    const std::string db = folder / "eventHistory.db";
    std::unique_ptr<SqlStorage> storage = std::make_unique<SqlStorage>(kstring(db), false);
    krel::shared_ptr<RecordingApp> app = krel::make_shared<RecordingApp>();
    krel::shared_ptr<TableTranslations> translations = krel::make_shared<TableTranslations>();
    // The service is given raw pointers into this map. Adding accounts leaves them valid, but
    // clear ends them, so the service must look a transport up again rather than keep it across a
    // prompt.
    std::map<std::string, FakeTransport> transports;
    // The store the service sees, kept apart from the one the helpers write to, so that a test can
    // swap in a failing store after start.
    Storage* current = nullptr;
    krel::shared_ptr<DeletionServiceImpl> service;

    void start(std::int32_t timeoutMs = 60000) {
        current = storage.get();
        DeletionServiceImpl::Environment environment;
        // The callbacks read the fixture when they are called and not when they are made.
        // Transports added or removed after start, and a changed current store, therefore take
        // effect at once.
        environment.storage = krel::callback<Storage*()>([this] { return current; });
        environment.transport = krel::callback<DeletionTransport*(krel::array_const_ref<char>)>(
            [this](krel::array_const_ref<char> account) -> DeletionTransport* {
                const auto at = transports.find(str(account));
                return at == transports.end() ? nullptr : &at->second;
            });
        // Looks the stream up by its key and returns a null pointer if the query fails or finds
        // nothing.
        environment.loadStream = krel::callback<StreamPointer(krel::array_const_ref<char>)>(
            [this](krel::array_const_ref<char> key) {
                StreamPointer found;
                EventStreamList list;
                Storage::StreamQuery query;
                query.streamKeys.insert(krel::string(key));
                if (storage->getEventStreams(list, query, Storage::QueryPage{}) && !list.entries.empty())
                    found = list.entries[0].stream;
                return found;
            });
        environment.requestTimeoutMs = krel::callback<std::int32_t()>([timeoutMs] { return timeoutMs; });
        build([&](krel::service_collection& bundle) {
            registerFake<RecordingApp, Rurezizer::AppInterfaces::AppInterfaceService>(bundle, app);
            registerFake<TableTranslations, Rurezizer::Translations::TranslationsService>(bundle, translations);
            // The factory holds its own copy of the environment and moves it into the service,
            // which is why the lambda is mutable and good for creating one instance.
            bundle.register_service(krel::service_definition::make<DeletionServiceImpl, DeletionService>(
                [environment]() mutable {
                    return krel::shared_ptr<krel::service_base>(
                        krel::make_shared<DeletionServiceImpl>(std::move(environment)));
                }));
        });
        // The tests need the implementation and not just the interface, both for
        // pendingRequestCount and as the key under which its storage listener is found.
        service = krel::dynamic_pointer_cast<DeletionServiceImpl>(locator->resolve<DeletionService>().lock());
        ASSERT_TRUE(service);
        callbacks->onSoftphoneContextInitialized();
    }
    void TearDown() override {
        // The fixture's reference is dropped before the base class takes down the rest, and the
        // loop is run last so that work still queued does not outlive the test.
        service.reset();
        LifecycleFixture::TearDown();
        pump.run_until_idle();
    }

    // The rights are put on the party marked isMe, so they are the user's own rights in the
    // stream. An empty owner leaves the attribute out altogether, which is how the tests make a
    // stream that is not owned. It is saved because the service finds streams through the store.
    StreamPointer stream(const std::string& key, const std::string& owner, std::uint32_t rights) {
        StreamPointer s(new EventStream(kstring(key), 0));
        if (!owner.empty())
            s->setAttribute("owningAccountId", kstring(owner));
        StreamParty me;
        putAttribute(me.attributes, "isMe", "1");
        me.setRights(rights);
        s->parties.push_back(std::move(me));
        EXPECT_TRUE(storage->saveEventStream(*s));
        return s;
    }
    // A null result leaves the attribute unset, which differs from any value and stands for an
    // outgoing message that was never sent.
    EventPointer<MessageEvent> message(const std::string& key, const std::string& account, std::uint32_t direction,
                                       const char* result, int attachments = 0) {
        EventPointer<Event> event = Event::create(EventType::Message);
        event->streamKey = kstring(key);
        event->timestamp = 1000;
        event->direction = direction;
        event->accountId = kstring(account);
        event->setAttribute(MessageEvent::bodyKey, "hello");
        if (result != nullptr)
            event->setAttribute(MessageEvent::messageResultKey, result);
        for (int i = 0; i < attachments; ++i) {
            EventAttachment a;
            putAttribute(a.attributes, EventAttachment::contentTypeKey, "image/png");
            event->addAttachment(std::move(a));
        }
        // Tests take the event and attachment ids from the returned object, so the save has to
        // come before it is handed out.
        EXPECT_TRUE(storage->saveEvent(*event));
        return EventPointer<MessageEvent>(static_cast<MessageEvent*>(event.get()));
    }
    EventPointer<Event> call(const std::string& key) {
        EventPointer<Event> event = Event::create(EventType::Call);
        event->streamKey = kstring(key);
        event->timestamp = 900;
        event->direction = DirectionIncoming;
        event->accountId = "acc";
        event->setAttribute(CallEvent::callResultKey, "2");
        EXPECT_TRUE(storage->saveEvent(*event));
        return event;
    }
    // The query is empty, so messages and calls from each stream are counted together.
    std::int32_t stored() { return storage->countEvents(Storage::Query()); }
    std::vector<std::string> labels(std::size_t alert) {
        std::vector<std::string> out;
        for (const auto& o : app->alerts.at(alert).options)
            out.push_back(str(o.label.view()));
        return out;
    }
    // Sets the request's result and tells the observers, as the store does after a write.
    void resolve(const EventPointer<MessageEvent>& request, const char* result) {
        request->setAttribute(MessageEvent::messageResultKey, result);
        // The request exists only in memory, so the change notice is made by hand: this one id is
        // listed, the service's listener is called, and the list is emptied again so that the next
        // notice does not repeat it. The listener runs directly, and a completion it triggers is
        // visible as soon as resolve returns.
        storage->changedEventIds.clear();
        storage->changedEventIds.insert(request->eventId);
        const auto* listener = storage->storageChangedListeners.find(Storage::ownerKey(service.get()));
        // A service that has stopped listening fails the test here, instead of making a missing
        // reaction look like the right one.
        ASSERT_NE(listener, nullptr);
        (*listener)(*storage);
        storage->changedEventIds.clear();
    }
};

struct Outcome {
    std::vector<bool> results;
    krel::handle2 handle;
};

TEST_F(Deletion, EachMessageGoesWhereItsDirectionResultTransportAndStreamAllow) {
    // Local means the row leaves the store here, Server a request with forMe set, and Everyone a
    // request without it.
    enum Where { Local, Server, Everyone };
    struct Case {
        const char* what;
        std::uint32_t direction;
        const char* result;
        bool local, remote;
        const char* owner;
        std::uint32_t rights;
        Where where;
    };
    // An outgoing message has to have the result "8" to leave the local path. Then the remote
    // capability gives Everyone, whatever the stream's owner and rights, and the local one alone
    // gives Server. An incoming message needs the remote capability, an owned stream and bit 0 of
    // the rights for Everyone: rights 3 have that bit, rights 2 do not. Failing that, it goes to
    // Server if the transport has the local capability, and is otherwise deleted locally.
    const Case cases[] = {
        {"no transport", DirectionIncoming, nullptr, false, false, "acc", 1, Local},
        {"neither capability", DirectionOutgoing, "8", false, false, "acc", 1, Local},
        {"outgoing still sending", DirectionOutgoing, "2", true, true, "acc", 1, Local},
        {"outgoing failed", DirectionOutgoing, "4", true, true, "acc", 1, Local},
        {"outgoing never sent", DirectionOutgoing, nullptr, true, true, "acc", 1, Local},
        {"outgoing sent, remote", DirectionOutgoing, "8", false, true, "", 0, Everyone},
        {"outgoing sent, both", DirectionOutgoing, "8", true, true, "", 0, Everyone},
        {"outgoing sent, local only", DirectionOutgoing, "8", true, false, "acc", 1, Server},
        {"incoming, owned stream, rights bit 0", DirectionIncoming, nullptr, true, true, "acc", 3, Everyone},
        {"incoming, owned stream, rights even", DirectionIncoming, nullptr, true, true, "acc", 2, Server},
        {"incoming, stream not owned", DirectionIncoming, nullptr, true, true, "", 1, Server},
        {"incoming, remote only, owned", DirectionIncoming, nullptr, false, true, "acc", 1, Everyone},
        {"incoming, remote only, not owned", DirectionIncoming, nullptr, false, true, "", 1, Local},
    };
    start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a stream of its own, so the owner and rights of an earlier row cannot
        // influence it. Messages of server cases stay in the store, which is why counts are
        // compared with a fresh starting value.
        const std::string key = "s" + std::to_string(++n);
        transports.clear();
        // A row with neither capability adds no entry, so the service is handed a null transport
        // for it.
        if (c.local || c.remote) {
            transports["acc"].local = c.local;
            transports["acc"].remote = c.remote;
        }
        stream(key, c.owner, c.rights);
        const EventPointer<MessageEvent> m = message(key, "acc", c.direction, c.result);
        const std::int32_t before = stored();
        // Emptied for each case so that its prompt has index 0.
        app->alerts.clear();
        std::vector<bool> results;
        // The handle has to live until the end of the case, since releasing it calls the deletion
        // off.
        const krel::handle2 handle = service->deleteMessages({MessageDeletionInfo{m, {}}}, {},
                                                             DeletionService::CompletionCallback([&](bool ok) {
                                                                 results.push_back(ok);
                                                             }));
        ASSERT_EQ(app->alerts.size(), 1u);
        // The wider choice is offered only where deletion for everyone is possible. The Local and
        // Server cases share the plain prompt, so the user is not told which of the two will
        // happen.
        if (c.where == Everyone) {
            EXPECT_EQ(labels(0), (std::vector<std::string>{"delete_for_everyone", "delete_for_me", "cancel"}));
            ASSERT_TRUE(app->pick(0, "delete_for_everyone"));
        } else {
            EXPECT_EQ(labels(0), (std::vector<std::string>{"ok", "cancel"}));
            ASSERT_TRUE(app->pick(0, "ok"));
        }
        EXPECT_EQ(app->openAlerts(), 0u) << "the answered prompt is released";
        FakeTransport* t = transports.count("acc") ? &transports["acc"] : nullptr;
        if (c.where == Local) {
            // The row is gone as soon as the prompt is answered, while the completion is checked
            // after the loop has run.
            EXPECT_EQ(stored(), before - 1);
            if (t != nullptr) {
                EXPECT_TRUE(t->batches.empty());
            }
        } else {
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(t->batches.size(), 1u);
            EXPECT_EQ(t->batches[0].forMe, c.where == Server);
            EXPECT_EQ(stored(), before) << "the server deletes it, not we";
            // Success is reported on the strength of the request's result. Until this answer
            // arrives, the deletion counts as pending.
            resolve(t->requests.at(0), "8");
        }
        pump.run_until_idle();
        EXPECT_EQ(results, std::vector<bool>{true});
        EXPECT_EQ(service->pendingRequestCount(), 0);
    }
}

TEST_F(Deletion, AttachmentsAndTheShapesOfThePrompt) {
    start();
    stream("s", "", 0);
    const EventPointer<MessageEvent> two = message("s", "acc", DirectionIncoming, nullptr, 2);
    const EventPointer<MessageEvent> one = message("s", "acc", DirectionIncoming, nullptr, 1);
    // The ids are known only after the save inside message, so they are read from the saved
    // events.
    const std::uint32_t firstOfTwo = two->attachments[0].id;
    const std::uint32_t onlyOne = one->attachments[0].id;
    // Entries missing from the table come back as their key, which is what the other tests compare
    // with. This one gets a text with a placeholder to show that the count, 3 here, is filled in.
    translations->table["do_you_really_want_to_delete_the_selected_message"] = "Delete %d?";
    std::vector<bool> results;
    const DeletionService::CompletionCallback record([&](bool ok) { results.push_back(ok); });
    // A null entry counts in the question and is passed over.
    const krel::handle2 h = service->deleteMessages(
        {MessageDeletionInfo{two, firstOfTwo}, MessageDeletionInfo{one, onlyOne}, MessageDeletionInfo{}}, {}, record);
    ASSERT_EQ(app->alerts.size(), 1u);
    EXPECT_EQ(app->alerts[0].message, "Delete 3?");
    EXPECT_EQ(app->alerts[0].title, "-");
    ASSERT_TRUE(app->pick(0, "ok"));
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{true});
    // The message keeps its other attachment; the one that lost its only attachment is gone.
    EventList left;
    ASSERT_TRUE(storage->getEvents(left, Storage::Query(), Storage::QueryPage()));
    // Two attachments less one leaves a message with one, so it stays. One less one leaves none,
    // and that message is deleted along with its attachment.
    ASSERT_EQ(left.entries.size(), 1u);
    EXPECT_EQ(left.entries[0].event->eventId, two->eventId);
    EXPECT_EQ(left.entries[0].event->attachmentCount(), 1);

    // Nothing to delete: no prompt, false on a later turn.
    results.clear();
    const krel::handle2 empty = service->deleteMessages({}, {}, record);
    // The callback must not run before deleteMessages has returned, as the caller does not yet
    // hold the handle at that point.
    EXPECT_TRUE(results.empty());
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(app->alerts.size(), 1u);
}

TEST_F(Deletion, CancelAndReleasingTheHandleDeleteNothingAndCallNothing) {
    start();
    stream("s", "", 0);
    const EventPointer<MessageEvent> m = message("s", "acc", DirectionIncoming, nullptr);
    std::vector<bool> results;
    const DeletionService::CompletionCallback record([&](bool ok) { results.push_back(ok); });
    {
        const krel::handle2 h = service->deleteMessages({MessageDeletionInfo{m, {}}}, {}, record);
        // The handle is still held here, so the silence that follows comes from the answer and not
        // from a release.
        ASSERT_TRUE(app->pick(0, "cancel"));
        EXPECT_EQ(app->openAlerts(), 0u);
    }
    krel::handle2 released = service->deleteMessages({MessageDeletionInfo{m, {}}}, {}, record);
    released.reset();
    // The prompt can still be answered after the handle has gone. Picking "ok" must then find
    // nothing to do: the message stays stored, no request is pending and the callback stays
    // silent.
    ASSERT_TRUE(app->pick(1, "ok"));
    pump.run_until_idle();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(stored(), 1);
    EXPECT_EQ(service->pendingRequestCount(), 0);
}

TEST_F(Deletion, AServerThatNeverAnswersTimesOutWithFalse) {
    // The time-out is 50 ms on the fixture's clock, which the test moves by hand. The local
    // capability sends the incoming message down the server path, so there is a request to wait
    // for.
    start(50);
    transports["acc"].local = true;
    stream("s", "", 0);
    const EventPointer<MessageEvent> m = message("s", "acc", DirectionIncoming, nullptr);
    std::vector<bool> results;
    std::vector<std::size_t> requested;
    const krel::handle2 h = service->deleteMessages(
        {MessageDeletionInfo{m, {}}},
        DeletionService::RequestMessagesCallback(
            [&](const krel::array<EventPointer<MessageEvent>>& r) { requested.push_back(static_cast<std::size_t>(r.size())); }),
        DeletionService::CompletionCallback([&](bool ok) { results.push_back(ok); }));
    ASSERT_TRUE(app->pick(0, "ok"));
    // The requests are handed over while the prompt is being answered, before the loop runs, in
    // one call that carries one request.
    EXPECT_EQ(requested, std::vector<std::size_t>{1});
    pump.run_until_idle();
    EXPECT_TRUE(results.empty());
    // Still being sent: nothing changes.
    resolve(transports["acc"].requests.at(0), "2");
    EXPECT_TRUE(results.empty());
    // 49 ms is just short of the limit of 50 and nothing may be reported. The next 2 ms bring the
    // total to 51, and the wait ends with false.
    clock.advance_ms(49);
    pump.run_until_idle();
    EXPECT_TRUE(results.empty());
    clock.advance_ms(2);
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(service->pendingRequestCount(), 0);
    // A late answer changes nothing.
    resolve(transports["acc"].requests.at(0), "8");
    EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(Deletion, AFailedSendReportsFalse) {
    start();
    transports["acc"].local = true;
    stream("s", "", 0);
    const EventPointer<MessageEvent> m = message("s", "acc", DirectionIncoming, nullptr);
    std::vector<bool> results;
    const krel::handle2 h = service->deleteMessages({MessageDeletionInfo{m, {}}}, {},
                                                    DeletionService::CompletionCallback([&](bool ok) { results.push_back(ok); }));
    ASSERT_TRUE(app->pick(0, "ok"));
    resolve(transports["acc"].requests.at(0), "4");
    // Checked without running the loop: a failed request is reported from within the store's
    // change notice.
    EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(Deletion, AnAccountThatLostItsTransportIsDeletedLocallyAndAFailedLocalDeleteIsFalse) {
    start();
    transports["acc"].local = true;
    stream("s", "", 0);
    const EventPointer<MessageEvent> m = message("s", "acc", DirectionIncoming, nullptr);
    std::vector<bool> results;
    const DeletionService::CompletionCallback record([&](bool ok) { results.push_back(ok); });
    const krel::handle2 h = service->deleteMessages({MessageDeletionInfo{m, {}}}, {}, record);
    // The transport disappears between the prompt and its answer. Its fake object is destroyed
    // here, so the answer has to look the account up anew and, finding none, delete from the
    // store.
    transports.clear();
    ASSERT_TRUE(app->pick(0, "ok"));
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(stored(), 0) << "confirmed, so deleted here rather than passed over";

    // A store whose every write fails: its folder is a plain file.
    const EventPointer<MessageEvent> other = message("s", "acc", DirectionIncoming, nullptr);
    // A path below a plain file cannot be opened as a database, which makes the writes fail
    // without touching the working store. The message itself was saved there beforehand.
    storage_test::writeFile(folder / "plain", "x");
    SqlStorage broken(kstring(folder / "plain/eventHistory.db"), false);
    current = &broken;
    results.clear();
    const krel::handle2 h2 = service->deleteMessages({MessageDeletionInfo{other, {}}}, {}, record);
    // Alerts are kept across calls within a test, so the second prompt has index 1.
    ASSERT_TRUE(app->pick(1, "ok"));
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{false});
    // The failing store is a local of this test, while the service lives on until TearDown.
    // Pointing back to the fixture's store keeps the service from reaching a destroyed one.
    current = storage.get();
}

TEST_F(Deletion, DeleteEventsAsksOnlyForMessagesAndDeletesTheCallsAfterThem) {
    start();
    stream("s", "", 0);
    call("s");
    call("s");
    std::vector<bool> results;
    const DeletionService::CompletionCallback record([&](bool ok) { results.push_back(ok); });
    Storage::Query calls;
    // With the query limited to calls there is no message to ask about, so both calls are deleted
    // without a prompt.
    calls.eventType = EventType::Call;
    const krel::handle2 h = service->deleteEvents(calls, {}, record);
    EXPECT_TRUE(app->alerts.empty());
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(stored(), 0);

    call("s");
    message("s", "acc", DirectionIncoming, nullptr);
    results.clear();
    const krel::handle2 h2 = service->deleteEvents(Storage::Query(), {}, record);
    ASSERT_EQ(app->alerts.size(), 1u);
    // The call could have been deleted without asking, but it waits for the answer about the
    // message. A user who cancels therefore does not lose half of the selection.
    EXPECT_EQ(stored(), 2) << "nothing before the answer";
    ASSERT_TRUE(app->pick(0, "ok"));
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(stored(), 0);

    results.clear();
    const krel::handle2 h3 = service->deleteEvents(Storage::Query(), {}, record);
    pump.run_until_idle();
    // An empty result of a query counts as done, unlike an empty list given to deleteMessages or
    // deleteStreams, which reports false.
    EXPECT_EQ(results, std::vector<bool>{true}) << "a query selecting nothing";
}

TEST_F(Deletion, StreamsAreConfirmedThenDeletedOnTheServerOrLocally) {
    start();
    // Only this account can delete on a server, so stream a, whose message belongs to it, goes
    // there, and stream b is deleted from the store.
    transports["srv"].local = true;
    const StreamPointer a = stream("a", "", 0);
    const StreamPointer b = stream("b", "", 0);
    // The third stream keeps a and b from being the whole history, which would bring up the other
    // question.
    stream("c", "", 0);
    message("a", "srv", DirectionIncoming, nullptr);
    message("b", "acc", DirectionIncoming, nullptr);
    std::vector<bool> results;
    const DeletionService::CompletionCallback record([&](bool ok) { results.push_back(ok); });
    const krel::handle2 h = service->deleteStreams({a, b}, {}, record);
    ASSERT_EQ(app->alerts.size(), 1u);
    EXPECT_EQ(app->alerts[0].message, "do_you_really_want_to_delete_the_selected_thread");
    EXPECT_EQ(labels(0), (std::vector<std::string>{"ok", "cancel"}));
    ASSERT_TRUE(app->pick(0, "ok"));
    EXPECT_EQ(transports["srv"].streams, std::vector<std::string>{"a"});
    // Three streams less b leaves a and c. Stream a stays until its server has dealt with it, just
    // as single messages do.
    EXPECT_EQ(storage->countEventStreams(Storage::StreamQuery()), 2) << "b went locally";
    // The local part is finished by now, yet one result is reported for both streams, and only
    // once the request for a has been answered.
    resolve(transports["srv"].requests.at(0), "8");
    EXPECT_EQ(results, std::vector<bool>{true});

    // Every stream of the history: the question without a count.
    EventStreamList all;
    ASSERT_TRUE(storage->getEventStreams(all, Storage::StreamQuery(), Storage::QueryPage()));
    krel::array<StreamPointer> streams;
    // The list is read back from the store, so it holds a and c, the complete history at this
    // point, and the service can recognise it as such.
    for (const auto& e : all.entries)
        streams.push_back(e.stream);
    const krel::handle2 h2 = service->deleteStreams(streams, {}, record);
    // This prompt is left unanswered. It is there for its wording, and nothing is deleted before
    // an answer.
    EXPECT_EQ(app->alerts.back().message, "do_you_want_to_delete_threads_complete_history");

    results.clear();
    const krel::handle2 h3 = service->deleteStreams({}, {}, record);
    pump.run_until_idle();
    EXPECT_EQ(results, std::vector<bool>{false});
}

} // namespace
