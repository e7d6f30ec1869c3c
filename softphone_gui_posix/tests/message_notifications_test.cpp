// New-message notifications: which toast (or tone) an examination of the conversations gives, the
// burst rule while the default account synchronises, the read-mark rule for new events, and what the
// toast's buttons do. The conversations are real streams over a recording store; their unread counts
// follow the messages' times against the streams' read marks, as the store counts them.
#include "Rurezizer/Notifications/MessageNotifications.h"

#include "DesktopApplication.h"
#include "app_test_support.h"
#include "event_history_test_support.h"
#include "key_translator_support.h"
#include "toast_test_support.h"

#include "shared/EventHistory/EventAttachment.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::MessageNotifications;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventStream;
using Rurezizer::EventHistory::EventType;
using Rurezizer::Tone::ToneType;
using toast_test::waitForEvents;

// The key serves as storage row, stream key and index into both of the fixture's maps, and the
// table below expects it as the toast's tag too. The last three members have defaults, so a row
// that lists only key, name and times describes a conversation whose last event is the text
// "hello".
struct Conversation {
    const char* key;
    const char* name;
    // The times of its incoming messages; those after the read mark are unread.
    std::vector<double> messages;
    // Its last event: a text, a number of attachments, or none to be found.
    const char* body = "hello";
    // When above zero, the first attachment is named plan.pdf and the others photo.jpg. The rows
    // that use it pass an empty body, so that the toast's text has to come from the attachments.
    int attachments = 0;
    // When false, no entry is made in lastEvents, and the lookup there yields a
    // default-constructed pointer. The stream and its unread times are still set up.
    bool lastEventFound = true;
};

// Runs a notifier against a private bus with a notification server on it. The environment's
// lambdas read the fixture's members at the time of the call, so a test can change messagesTab,
// syncing, times and the rest after SetUp and the next examination sees the new values.
class MessageNotificationsTest : public ::testing::Test {
protected:
    // The order matters: the server and the scope need the bus, and the notifier comes last, when
    // everything its environment refers to exists. The skip comes before anything is built.
    void SetUp() override {
        if (!toast_test::dbusmockAvailable())
            GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
        application.emplace();
        bus.emplace();
        server.emplace(*bus);
        scope.emplace(bus->connection);
        scopedStorage.emplace(storage);
        notifier.emplace();
        // Starts from the environment that sdkEnvironment gives and replaces members of it, so one
        // that is not assigned here keeps its behaviour from there.
        MessageNotifications::Environment environment = MessageNotifications::sdkEnvironment(&*notifier);
        environment.hasMessagesTab = [this] { return messagesTab; };
        environment.defaultAccountSyncing = [this] { return syncing; };
        environment.streams = [this] { return streams; };
        // Counted afresh on each call against the stream's current read mark, so moving the mark
        // changes the count without touching times. The comparison is strict: with the mark at
        // 100, a message at 100 is read and one at 150 is unread.
        environment.unreadCount = [this](const EventStream& stream) {
            std::int32_t count = 0;
            for (const double time : times[std::string(stream.streamKey.data(), stream.streamKey.size())])
                count += time > stream.lastSeenTimestamp ? 1 : 0;
            return count;
        };
        // A key without an entry gets a default-constructed pointer from the map's operator[],
        // which is how a last event that cannot be found is played.
        environment.lastEvent = [this](const EventStream& stream) {
            return lastEvents[std::string(stream.streamKey.data(), stream.streamKey.size())];
        };
        environment.notificationNeeded = [this](const EventStream&) { return notificationNeeded; };
        environment.playTone = [this](ToneType type) { tones.push_back(type); };
        // A fixed clock, later than the message times used in these tests, so that a conversation
        // marked as read now has nothing unread left. The exact value is checked as the stored
        // read mark.
        environment.now = [] { return 5000.0; };
        // No timer runs. The delay is noted and the callback kept until the test calls it; a
        // further request would replace the one held.
        environment.later = [this](krel::callback<void()> again, std::int32_t ms) {
            delays.push_back(ms);
            pendingRun = std::move(again);
        };
        notifier->setEnvironment(std::move(environment));
    }
    // Undoes SetUp from the notifier backwards, since its environment captures the fixture. The
    // streams and events go before the storage scope, and the bus after its users. GoogleTest
    // calls this after a skip as well, when the optionals are empty and resetting them does
    // nothing.
    void TearDown() override {
        notifier.reset();
        streams.clear();
        lastEvents.clear();
        pendingRun = {};
        scopedStorage.reset();
        scope.reset();
        server.reset();
        bus.reset();
        application.reset();
    }

    // Replaces the conversations of the test. Rows of the storage are not removed, but a key used
    // again gets fresh parties and its read mark back, so cases that share "single:bob" do not
    // affect each other.
    void converse(const std::vector<Conversation>& conversations) {
        streams.clear();
        lastEvents.clear();
        times.clear();
        for (const Conversation& c : conversations) {
            auto& row = storage.streams[c.key];
            // A new array, not an addition to the old one: otherwise a key used in several cases
            // would gather one more party each time.
            row.parties = krel::array<Rurezizer::EventHistory::StreamParty>();
            Rurezizer::EventHistory::StreamParty party{krel::string_ref("sip:someone@example.org")};
            party.displayName = krel::string(c.name);
            row.parties.push_back(std::move(party));
            // The read mark that the tables count from: times such as 50 and 90 are read, 120 and
            // 150 unread.
            row.lastSeen = 100;
            // Loaded after the row is filled in, so that the stream starts with this party and
            // read mark.
            streams.push_back(EventStream::load(krel::string_ref(c.key)));
            times[c.key] = c.messages;
            if (!c.lastEventFound)
                continue;
            Event::Pointer last = Event::create(EventType::Message);
            last->direction = Rurezizer::EventHistory::DirectionIncoming;
            last->setAttribute(krel::string_ref("body"), krel::string_ref(c.body));
            for (int i = 0; i < c.attachments; ++i) {
                Rurezizer::EventHistory::EventAttachment attachment;
                attachment.setAttribute(krel::string_ref("originalFilename"),
                                        krel::string_ref(i == 0 ? "plan.pdf" : "photo.jpg"));
                last->addAttachment(std::move(attachment));
            }
            lastEvents[c.key] = last;
        }
    }

    // Returns the notify calls beyond the first `before`, once the toast calls are answered.
    // `before` must not exceed the number of calls made; 0 gives those since the test began. The
    // wait is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    std::vector<toast_test::NotifyCall> notifiedAfter(std::size_t before) {
        EXPECT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
        auto calls = server->notifyCalls();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
        return calls;
    }

    // With this in place the expected texts are translation keys with their arguments, such as
    // "incoming_message_from_1(Bob)", and do not depend on a language.
    key_translator::KeyTranslatorScope translations;
    std::optional<app_test::Application> application;
    std::optional<toast_test::PrivateBus> bus;
    std::optional<toast_test::NotificationServer> server;
    std::optional<toast_test::ToastBusScope> scope;
    // A plain member, so it outlives the scope that installs it and stays readable for the checks
    // on rows and writes.
    event_test::RecordingStorage storage;
    std::optional<Rurezizer::EventHistory::ScopedStorage> scopedStorage;
    std::optional<MessageNotifications> notifier;

    bool messagesTab = true;
    bool syncing = false;
    bool notificationNeeded = true;
    std::vector<EventStream::Pointer> streams;
    std::map<std::string, Event::Pointer> lastEvents;
    std::map<std::string, std::vector<double>> times;
    std::vector<ToneType> tones;
    // The milliseconds of each call to later, in order; its size tells how often an examination
    // was put off.
    std::vector<std::int32_t> delays;
    krel::callback<void()> pendingRun;
};

TEST_F(MessageNotificationsTest, ExaminationTellsOfOneConversationOrSumsUpSeveral) {
    // Identifiers and labels alternate. These are the buttons of a toast about a single
    // conversation; the summary over several has no "mark_as_read".
    const QStringList conversationActions{"default", "", "6", "show", "7", "mark_as_read", "8", "dismiss"};
    const struct {
        const char* name;
        std::vector<Conversation> conversations;
        bool messagesTab;
        bool notificationNeeded;
        // Null: no toast.
        const char* summary;
        const char* body;
        const char* tag;
        // Stands for two things checked below: the toast carries the suppress-sound hint, and it
        // has the buttons of a single conversation. In the rows where it is true, the notifier
        // plays the tone itself.
        bool silent;
        std::vector<ToneType> tones;
    } cases[] = {
        {"one unread text", {{"single:bob", "Bob", {150}}}, true, true, "incoming_message_from_1(Bob)", "hello",
         "single:bob", true, {ToneType::TextTone}},
        {"one unread, one attachment", {{"single:bob", "Bob", {150}, "", 1}}, true, true,
         "incoming_message_from_1(Bob)", "plan.pdf", "single:bob", true, {ToneType::TextTone}},
        {"one unread, three attachments", {{"single:bob", "Bob", {150}, "", 3}}, true, true,
         "incoming_message_from_1(Bob)", "n_files(3)#3", "single:bob", true, {ToneType::TextTone}},
        {"three unread in one", {{"single:bob", "Bob", {150, 160, 170}}}, true, true, "unread_messages",
         "you_have_1_unread_messages_from_2(3,Bob)", "single:bob", true, {ToneType::TextTone}},
        {"read ones do not count", {{"single:bob", "Bob", {50, 150}}, {"single:eve", "Eve", {90}}}, true, true,
         "incoming_message_from_1(Bob)", "hello", "single:bob", true, {ToneType::TextTone}},
        // The summary is filed under the least recently active of the counted conversations.
        {"two with two each", {{"single:bob", "Bob", {150, 160}}, {"single:eve", "Eve", {120, 130}}}, true, true,
         "unread_messages", "you_have_1_unread_messages_from_2_contacts(4,2)", "single:eve", false, {}},
        {"the conversation is being read", {{"single:bob", "Bob", {150}}}, true, false, nullptr, nullptr, nullptr,
         false, {ToneType::MessagePop}},
        {"its last event is not found", {{"single:bob", "Bob", {150}, "", 0, false}}, true, true, nullptr, nullptr,
         nullptr, false, {}},
        {"no messages tab", {{"single:bob", "Bob", {150}}, {"single:eve", "Eve", {120}}}, false, true, nullptr,
         nullptr, nullptr, false, {}},
        {"nothing unread", {{"single:bob", "Bob", {50}}}, true, true, nullptr, nullptr, nullptr, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converse(c.conversations);
        messagesTab = c.messagesTab;
        notificationNeeded = c.notificationNeeded;
        tones.clear();
        // The server keeps its calls across the cases, so each case looks only at those added
        // after this count.
        const std::size_t before = server->notifyCalls().size();
        notifier->processNewMessageEvents();
        const auto notified = notifiedAfter(before);
        // Checked before the rows without a toast leave the loop, because one of them, the
        // conversation being read, still expects a tone.
        EXPECT_EQ(tones, c.tones);
        if (c.summary == nullptr) {
            EXPECT_TRUE(notified.empty());
            continue;
        }
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0].summary, QString::fromUtf8(c.summary));
        EXPECT_EQ(notified[0].body, QString::fromUtf8(c.body));
        EXPECT_EQ(notified[0].hints.contains("suppress-sound"), c.silent);
        // The identifiers go by position: "7" is mark_as_read on a single conversation's toast but
        // dismiss on the summary.
        EXPECT_EQ(notified[0].actions, c.silent ? conversationActions : (QStringList{"default", "", "6", "show", "7", "dismiss"}));
        // A later toast of the same conversation takes this one's place: it is filed under its key.
        EXPECT_TRUE(Notification::Toast::removeToast(krel::string(c.tag)));
        ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
        EXPECT_FALSE(server->closeCalls().empty());
    }
}

TEST_F(MessageNotificationsTest, ABurstDuringTheDefaultAccountsSyncGivesOneExaminationAfterIt) {
    converse({{"single:bob", "Bob", {}}});
    syncing = true;
    for (int i = 0; i < 50; ++i) {
        // The time is added before the event is handed over, so that an examination started by it
        // would already count the message.
        times["single:bob"].push_back(200.0 + i);
        Event::Pointer message = Event::create(EventType::Message);
        message->direction = Rurezizer::EventHistory::DirectionIncoming;
        message->streamKey = krel::string("single:bob");
        message->timestamp = 200.0 + i;
        notifier->onNewEvent(message);
    }
    // One examination was put off; the others found it waiting.
    EXPECT_EQ(delays, (std::vector<std::int32_t>{200}));
    EXPECT_TRUE(notifier->checkPending());
    // Still syncing at the next step: put off again.
    krel::callback<void()> run = std::move(pendingRun);
    // Moved out of the member first, because the run calls later again, and that assigns
    // pendingRun while the callback is still executing.
    run();
    EXPECT_EQ(delays, (std::vector<std::int32_t>{200, 200}));
    syncing = false;
    run = std::move(pendingRun);
    run();
    EXPECT_FALSE(notifier->checkPending());
    // Counting from 0 also shows that no toast was sent during the burst: the single one sums up
    // the 50 messages, timed 200 to 249, all past the read mark of 100.
    const auto notified = notifiedAfter(0);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].body, QStringLiteral("you_have_1_unread_messages_from_2(50,Bob)"));
    EXPECT_EQ(delays.size(), 2u);
}

// The conversation has an unread message at 150 throughout, so an examination started by whichever
// event would give a toast. No toast therefore means that the event started none; the event's own
// time is compared with the read mark but not added to times.
TEST_F(MessageNotificationsTest, OnlyAnIncomingMessageNewerThanItsReadMarkStartsAnExamination) {
    converse({{"single:bob", "Bob", {150}}});
    const struct {
        const char* name;
        EventType::Type type;
        std::uint32_t direction;
        const char* streamKey;
        double time;
        bool examined;
    } cases[] = {
        {"newer than the read mark", EventType::Message, Rurezizer::EventHistory::DirectionIncoming, "single:bob", 150, true},
        {"at the read mark", EventType::Message, Rurezizer::EventHistory::DirectionIncoming, "single:bob", 100, false},
        {"outgoing", EventType::Message, Rurezizer::EventHistory::DirectionOutgoing, "single:bob", 150, false},
        {"without a stream", EventType::Message, Rurezizer::EventHistory::DirectionIncoming, "", 150, false},
        {"of an unknown stream", EventType::Message, Rurezizer::EventHistory::DirectionIncoming, "single:nobody", 150, false},
        {"a call", EventType::Call, Rurezizer::EventHistory::DirectionIncoming, "single:bob", 150, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server->notifyCalls().size();
        Event::Pointer event = Event::create(c.type);
        event->direction = c.direction;
        event->streamKey = krel::string(c.streamKey);
        event->timestamp = c.time;
        notifier->onNewEvent(event);
        EXPECT_EQ(notifiedAfter(before).size(), c.examined ? 1u : 0u);
    }

    // The application object hands its message events on.
    const std::size_t before = server->notifyCalls().size();
    // The application's own notifier, separate from the fixture's. It needs its own streams, count
    // and last event here; the fixed count of 1 makes an examination find something unread.
    Rurezizer::MessageNotifications& programs = application->app().messageNotifications();
    programs.setEnvironment([this] {
        auto environment = MessageNotifications::sdkEnvironment(&application->app());
        environment.hasMessagesTab = [] { return true; };
        environment.streams = [this] { return streams; };
        environment.unreadCount = [](const EventStream&) { return 1; };
        environment.lastEvent = [this](const EventStream&) { return lastEvents["single:bob"]; };
        environment.playTone = [](ToneType) {};
        return environment;
    }());
    Event::Pointer event = Event::create(EventType::Message);
    event->direction = Rurezizer::EventHistory::DirectionIncoming;
    event->streamKey = krel::string("single:bob");
    event->timestamp = 150;
    application->app().onNewEvent(event);
    EXPECT_EQ(notifiedAfter(before).size(), 1u);
    // Drops the lambdas that capture the fixture from an object that belongs to the application.
    programs.setEnvironment(MessageNotifications::sdkEnvironment(&application->app()));
}

TEST_F(MessageNotificationsTest, MarkAsReadStoresTheConversationAsReadAndShowAsksForIt) {
    converse({{"single:bob", "Bob", {150}}});
    std::vector<QString> requested;
    QObject::connect(&*notifier, &MessageNotifications::conversationRequested,
                     [&](const QString& key) { requested.push_back(key); });

    notifier->processNewMessageEvents();
    ASSERT_EQ(notifiedAfter(0).size(), 1u);
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    // The first toast has the id 1, and "default" is the action of the toast itself rather than of
    // a button. It must ask for the conversation by its key.
    server->emitActionInvoked(1, QStringLiteral("default"));
    ASSERT_TRUE(waitForEvents([&] { return !requested.empty(); }));
    EXPECT_EQ(requested, (std::vector<QString>{QStringLiteral("single:bob")}));

    notifier->processNewMessageEvents();
    ASSERT_EQ(notifiedAfter(0).size(), 2u);
    // Cleared after the examination, so that the writes checked below are those the button causes.
    storage.streamWrites.clear();
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    // If the second toast replaced the first, it kept the id 1; otherwise it got the next one, 2.
    // On a single conversation's toast "7" is mark_as_read.
    server->emitActionInvoked(server->notifyCalls().back().replacesId == 0 ? 2 : 1, QStringLiteral("7"));
    ASSERT_TRUE(waitForEvents([&] { return streams[0]->lastSeenTimestamp == 5000.0; }));
    // Stored as read, so that a later examination no longer counts its messages.
    EXPECT_EQ(storage.streams["single:bob"].lastSeen, 5000.0);
    EXPECT_EQ(storage.streamWrites, (std::vector<std::string>{"single:bob"}));
    tones.clear();
    notifier->processNewMessageEvents();
    // Still the two calls from before: the message at 150 now lies behind the read mark of 5000,
    // so the examination finds nothing unread and gives neither toast nor tone.
    EXPECT_EQ(notifiedAfter(0).size(), 2u);
    EXPECT_TRUE(tones.empty());
}

} // namespace
