// The agent base: state names and keys, the account update (refusal, listeners before the change,
// the belt, the refresh), the messaging transports chosen by the account's keys and dropped when the
// account calls for another kind, the media agent registries, the delayed re-send of pending delivery
// notifications, retirement and the push-token subscriptions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "event_history_test_support.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PushToken/PushTokenService.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentBase.h"

namespace {

using namespace Registrator;
using Rurezizer::Messaging::MessagingTransportFactory;
using Rurezizer::Messaging::TransportKind;
namespace Messaging = Rurezizer::Messaging;

// A text that does not parse is a non-fatal failure that prints the text; the tree is returned
// anyway and the test goes on with it.
krel::xml::tree parse(const std::string& text) {
    krel::xml::tree doc;
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
    return doc;
}

// Copies by length, so the view needs no terminating NUL and the result may outlive it.
std::string str(krel::string_ref t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Answers the agent's questions to its owner: no account is to be registered, and communication is
// allowed until a test clears the flag.
class Controller final : public AgentController {
public:
    bool shouldRegister(const Account&) override { return false; }
    bool isCommunicationAllowed(const Account&) override { return allowed; }
    bool allowed = true;
};

// An agent that accepts only accounts with a user name and counts its refreshes.
class TestAgent final : public AgentBase {
public:
    TestAgent(std::string_view kind, AgentController* controller, const Account& account)
        : AgentBase(kind, account.id().view(), nullptr, controller, account) {}
    void refresh() override {
        // Counted in the override, so refreshes that the base starts itself, from updateAccount or
        // retire, show up as well as direct calls.
        ++refreshes;
        AgentBase::refresh();
    }
    std::unique_ptr<Call::Base> call(CallEventPointer, CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    State::Type getCurrentState() const override { return State::Type::NotRegistered; }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    // The rule behind updateAccount's refusals in these tests: a body without a username element
    // gives an invalid account.
    bool isAccountValid(const Account& account) const override { return !account.username.empty(); }
    int refreshes = 0;
};

// Transports that write down what the agent does with them.
struct TransportLog {
    // Both makers append here, so the list holds outgoing and incoming kinds together, in the
    // order they were made.
    std::vector<TransportKind> made;
    // Only outgoing transports are counted; the incoming one has no destructor that reports.
    int destroyed = 0;
    int accountsHanded = 0;
    std::vector<std::uint32_t> delivered;
    std::vector<std::uint32_t> displayed;
    int fetches = 0;
};

// Holds a reference to the fixture's log and writes to it even while being destroyed, so the log
// must outlive every transport.
class RecordingOutgoing final : public Messaging::OutgoingTransport::Base {
public:
    RecordingOutgoing(TransportLog& log, TransportKind kind) : log(log), kind(kind) {}
    ~RecordingOutgoing() override { ++log.destroyed; }
    void setAccount(const Account&) override { ++log.accountsHanded; }
    void sendDeliveredNotification(MessageEventPointer event) override { log.delivered.push_back(event->eventId); }
    void sendDisplayedNotification(MessageEventPointer event) override { log.displayed.push_back(event->eventId); }
    bool isWorkInProgress() override { return busy; }
    TransportLog& log;
    TransportKind kind;
    bool busy = false;
};

class RecordingIncoming final : public Messaging::IncomingTransport::Base {
public:
    explicit RecordingIncoming(TransportLog& log) : log(log) {}
    // Completes within the call, before the empty handle is returned, so a caller sees the result
    // without running the pump.
    krel::handle2 fetchNewMessages(FetchCompletion completion) override {
        ++log.fetches;
        completion(Messaging::IncomingTransport::FetchMessageCompletionInfo{true, 2});
        return {};
    }
    TransportLog& log;
};

// Swaps the transport makers for recording ones, so an agent under test reaches no network, and
// puts the old ones back afterwards. The makers are static state shared with other tests, which is
// why the destructor's order matters.
class AgentBaseTest : public ::testing::Test {
protected:
    AgentBaseTest() {
        // The loop is acquired before the pump is made and released after the pump is gone; the
        // destructor mirrors this order.
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        Messaging::MessagingTransportFactory::Makers makers;
        makers.outgoing = [this](TransportKind kind, const Account&) -> std::unique_ptr<Messaging::OutgoingTransport::Base> {
            log.made.push_back(kind);
            auto made = std::make_unique<RecordingOutgoing>(log, kind);
            // A plain pointer beside the agent's ownership: it dangles once the agent drops the
            // transport, so use it only after asking the agent for a current one.
            lastOutgoing = made.get();
            return made;
        };
        makers.incoming = [this](TransportKind kind, const Account&) -> std::unique_ptr<Messaging::IncomingTransport::Base> {
            log.made.push_back(kind);
            return std::make_unique<RecordingIncoming>(log);
        };
        // The makers capture this fixture, so the former ones are kept here and must be back in
        // place before the fixture ends.
        previous = MessagingTransportFactory::setMakers(std::move(makers));
    }
    ~AgentBaseTest() override {
        // The agent goes first: its transports still write to the log, and its delayed work must
        // be cancelled before the pump runs below.
        agent.reset();
        MessagingTransportFactory::setMakers(std::move(previous));
        // Left on for the tests that follow, whatever this one did with it.
        MessagingTransportFactory::setMessagingEnabled(true);
        // Lets work that is still queued run while the pump exists.
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // The body is pasted in as it stands, so it must be well-formed XML:
    // "<username>alice</username>" becomes an account element with id a1 and one child.
    Account account(const std::string& body, const std::string& id = "a1") {
        return Account(parse("<account id=\"" + id + "\">" + body + "</account>"), keys);
    }
    // A second call in the same test destroys the earlier agent, so references returned before it
    // are dead.
    TestAgent& make(const std::string& body, std::string_view kind = AgentKind::regular) {
        agent = std::make_unique<TestAgent>(kind, &controller, account(body));
        return *agent;
    }

    std::unique_ptr<krel::message_pump> pump;
    prefs_test::MemoryContainer ring;
    // Built on the ring, so the ring must stay declared above it.
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    Controller controller;
    TransportLog log;
    RecordingOutgoing* lastOutgoing = nullptr;
    MessagingTransportFactory::Makers previous;
    // Declared last, so that even without the explicit reset it would be destroyed before the
    // controller and log it refers to.
    std::unique_ptr<TestAgent> agent;
};

TEST(AgentStateTexts, NamesAndTranslationKeysAndInvalidValues) {
    const struct {
        std::int32_t value;
        const char* name;
        const char* key;
    } cases[] = {
        {0, "None", "tarvento_registration_state_none"},
        {1, "Discovering", "tarvento_registration_state_discovering"},
        {2, "NotRegistered", "tarvento_registration_state_not_registered"},
        {3, "PushHandshake", "tarvento_registration_state_push_handshake"},
        {4, "Registering", "tarvento_registration_state_registering"},
        {5, "Registered", "tarvento_registration_state_registered"},
        {6, "Unregistering", "tarvento_registration_state_unregistering"},
        {7, "Unauthorized", "tarvento_registration_state_unauthorized"},
        {8, "Error", "tarvento_registration_state_error"},
        {9, "!!Invalid!!", "!!Invalid!!"},
        {-1, "!!Invalid!!", "!!Invalid!!"},
    };
    for (const auto& c : cases) {
        // The cast lets the table hold numbers without an enumerator: 9 and -1 lie just outside
        // the valid 0 to 8, and both lookups must answer with the invalid text.
        const auto state = static_cast<State::Type>(c.value);
        EXPECT_STREQ(State::stateName(state), c.name) << c.value;
        EXPECT_STREQ(State::stateTranslationKey(state), c.key) << c.value;
    }
}

TEST_F(AgentBaseTest, UpdateAccountRefusesInvalidAccountsAndShowsListenersTheOldOne) {
    TestAgent& a = make("<username>alice</username><host>example.com</host>");
    std::vector<std::string> belt;
    // The belt passes a reference to an account, so the name is copied at once; reading it later
    // could show a newer account.
    auto subscription = a.getAccountBelt().subscribe(
        [&](const std::reference_wrapper<Account>& account) { belt.push_back(str(account.get().username.view())); });
    struct Heard {
        std::string previous, next, currentDuringCall;
        bool unchanged;
    };
    std::vector<Heard> heard;
    // Only its address matters: it is the key under which the listener is added and later removed.
    int owner = 0;
    a.addAccountListener(&owner, [&](const Account* previous, const Account& next, bool unchanged) {
        // Asks the agent for its account during the call, which shows whether the listener runs
        // before or after the replacement.
        heard.push_back({str(previous->username.view()), str(next.username.view()),
                         str(a.getAccount().username.view()), unchanged});
    });

    // No user name, so the update is refused as a whole: no listener, no belt value, no refresh,
    // and alice stays.
    EXPECT_FALSE(a.updateAccount(account("<host>example.com</host>")));
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(belt.empty()) << "the belt has no value before the first accepted update";
    EXPECT_EQ(a.refreshes, 0);
    EXPECT_EQ(str(a.getAccount().username.view()), "alice");

    // A new object with equal contents. The listener is told it is unchanged, yet the belt still
    // carries alice again and a refresh follows.
    EXPECT_TRUE(a.updateAccount(account("<username>alice</username><host>example.com</host>")));
    EXPECT_TRUE(a.updateAccount(account("<username>bob</username><host>example.com</host>")));
    // Fatal on failure, because the next lines index into the list.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].unchanged);
    EXPECT_FALSE(heard[1].unchanged);
    EXPECT_EQ(heard[1].previous, "alice");
    EXPECT_EQ(heard[1].next, "bob");
    EXPECT_EQ(heard[1].currentDuringCall, "alice") << "raised before the account is replaced";
    EXPECT_EQ(a.refreshes, 2) << "an unchanged account still refreshes";
    EXPECT_EQ(belt, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(str(a.getAccount().username.view()), "bob");

    a.removeAccountListener(&owner);
    // The update is still accepted; only the removed listener no longer hears of it, so the count
    // stays at two.
    EXPECT_TRUE(a.updateAccount(account("<username>carol</username><host>example.com</host>")));
    EXPECT_EQ(heard.size(), 2u);
}

// Only the choosing functions are asked here; no transport is made, so the fixture is not needed.
TEST(MessagingTransportKinds, ChosenByTheAccountsKeysAndTheAgentsKind) {
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    const auto account = [&](const std::string& body) { return Account(parse("<account id=\"a\">" + body + "</account>"), keys); };
    const std::string sms = "<genericSmsFetchUrl>https://g/f</genericSmsFetchUrl><genericSmsSendUrl>https://g/s</genericSmsSendUrl>";
    const std::string tarvento = "<tarventoMessagingUrl>https://t</tarventoMessagingUrl>";
    const std::string sip = "<allowMessage>1</allowMessage>";
    const std::string stream = "<genericFetchStreamInfoUrl>https://s</genericFetchStreamInfoUrl>";
    // Each direction is chosen by itself. Incoming prefers the SMS fetch URL, then tarvento, then
    // SIP; outgoing does the same with the send URL. In the third row only the send URL is given,
    // so outgoing is genericSms while incoming falls to tarvento. Group management takes tarvento,
    // else the stream URL. An empty URL counts as absent, as the last row shows, and SIP serves
    // neither the push nor the GSM kind.
    const struct {
        std::string body;
        std::string_view kind;
        TransportKind incoming, outgoing, group;
    } cases[] = {
        {"", AgentKind::regular, TransportKind::none, TransportKind::none, TransportKind::none},
        {sms + tarvento + sip, AgentKind::regular, TransportKind::genericSms, TransportKind::genericSms, TransportKind::tarvento},
        {"<genericSmsSendUrl>https://g/s</genericSmsSendUrl>" + tarvento, AgentKind::regular, TransportKind::tarvento,
         TransportKind::genericSms, TransportKind::tarvento},
        {tarvento + sip, AgentKind::regular, TransportKind::tarvento, TransportKind::tarvento, TransportKind::tarvento},
        {sip + stream, AgentKind::regular, TransportKind::sipMessage, TransportKind::sipMessage,
         TransportKind::genericStreamInfo},
        {sip, AgentKind::forPush, TransportKind::none, TransportKind::none, TransportKind::none},
        {sip, AgentKind::gsm, TransportKind::none, TransportKind::none, TransportKind::none},
        {"<genericSmsFetchUrl></genericSmsFetchUrl>" + sip, AgentKind::regular, TransportKind::sipMessage,
         TransportKind::sipMessage, TransportKind::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " / " + std::string(c.kind));
        const Account a = account(c.body);
        EXPECT_EQ(MessagingTransportFactory::incomingKind(a, c.kind), c.incoming);
        EXPECT_EQ(MessagingTransportFactory::outgoingKind(a, c.kind), c.outgoing);
        EXPECT_EQ(MessagingTransportFactory::groupManagementKind(a, c.kind), c.group);
    }
    // The switch overrides the keys: an account that has all of them still gets none in each
    // direction.
    MessagingTransportFactory::setMessagingEnabled(false);
    const Account all = account(sms + tarvento + sip + stream);
    EXPECT_EQ(MessagingTransportFactory::incomingKind(all, AgentKind::regular), TransportKind::none);
    EXPECT_EQ(MessagingTransportFactory::outgoingKind(all, AgentKind::regular), TransportKind::none);
    EXPECT_EQ(MessagingTransportFactory::groupManagementKind(all, AgentKind::regular), TransportKind::none);
    // Static state with no fixture here to restore it. The checks above are non-fatal, so this
    // line is reached even when one fails.
    MessagingTransportFactory::setMessagingEnabled(true);
}

TEST_F(AgentBaseTest, TransportOfAnotherKindIsDroppedAtRefreshAndMadeAgainOnRequest) {
    TestAgent& a = make("<username>alice</username><genericSmsSendUrl>https://g/s</genericSmsSendUrl>");
    EXPECT_TRUE(a.hasOutgoingMessaging());
    Messaging::OutgoingTransport::Base* first = a.getOutgoingMessagingTransport();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(a.getOutgoingMessagingTransport(), first) << "kept once made";
    // One question and two requests made a single transport.
    EXPECT_EQ(log.made, (std::vector<TransportKind>{TransportKind::genericSms}));

    a.refresh();
    EXPECT_EQ(log.accountsHanded, 1) << "the same kind keeps the transport and hands it the account";
    EXPECT_EQ(log.destroyed, 0);

    // The kind changes from genericSms to tarvento. The refresh inside the update destroys the old
    // transport, so the pointer held in first is dead from here on.
    ASSERT_TRUE(a.updateAccount(account("<username>alice</username><tarventoMessagingUrl>https://t</tarventoMessagingUrl>")));
    EXPECT_EQ(log.destroyed, 1);
    ASSERT_NE(a.getOutgoingMessagingTransport(), nullptr);
    EXPECT_EQ(log.made.back(), TransportKind::tarvento);
    EXPECT_EQ(lastOutgoing->kind, TransportKind::tarvento);

    // The agent has no other work in this test, so its answer follows the transport's busy flag
    // alone.
    lastOutgoing->busy = true;
    EXPECT_TRUE(a.hasPendingWork());
    lastOutgoing->busy = false;
    EXPECT_FALSE(a.hasPendingWork());

    // Without a messaging key the kind is none: the transport is dropped and a request gives null
    // instead of a new one.
    ASSERT_TRUE(a.updateAccount(account("<username>alice</username>")));
    EXPECT_EQ(log.destroyed, 2);
    EXPECT_FALSE(a.hasOutgoingMessaging());
    EXPECT_EQ(a.getOutgoingMessagingTransport(), nullptr);
}

TEST_F(AgentBaseTest, FetchNewMessagesGoesToTheIncomingTransportOrNowhere) {
    TestAgent& none = make("<username>alice</username>");
    bool called = false;
    krel::handle2 handle = none.fetchNewMessages([&](const Messaging::IncomingTransport::FetchMessageCompletionInfo&) {
        called = true;
    });
    EXPECT_TRUE(handle.empty());
    // Without this, a completion that was merely queued would go unnoticed.
    pump->run_until_idle();
    EXPECT_FALSE(called) << "dropped uncalled";

    // Replaces the first agent; the reference called none must not be used below.
    TestAgent& sms = make("<username>alice</username><genericSmsFetchUrl>https://g/f</genericSmsFetchUrl>");
    std::int32_t count = 0;
    (void)sms.fetchNewMessages([&](const Messaging::IncomingTransport::FetchMessageCompletionInfo& info) {
        count = info.count;
    });
    // The recording transport completes inside the call, so the count of 2 has arrived although
    // the pump was not run.
    EXPECT_EQ(log.fetches, 1);
    EXPECT_EQ(count, 2);
}

// A delivery notification that could not go out makes the agent look again 10 s later; each look
// sends what the history still marks pending, and only a look that finds nothing ends the looking.
TEST_F(AgentBaseTest, PendingDeliveryNotificationsAreSentAgainTenSecondsLater) {
    // Time stands still except for advance_ms, which makes the ten-second limit exact to the
    // millisecond.
    krel::time::fake_clock clock;
    using namespace Rurezizer::EventHistory;
    event_test::RecordingStorage storage;
    TestAgent& a = make("<username>alice</username><tarventoMessagingUrl>https://t</tarventoMessagingUrl>");
    a.useEventHistoryStorage(&storage);
    // Puts a message row straight into the history. Both kinds carry the same text; the
    // attribute's name decides whether a delivered or a displayed notification is owed.
    const auto pending = [&](std::uint32_t id, const char* attribute) {
        event_test::RecordingStorage::EventRow row;
        row.type = EventType::Message;
        row.attributes.set(krel::string(attribute), Attribute{AttributeText, krel::string("x")});
        storage.events[id] = row;
    };
    pending(1, "pendingDeliveredDnInfo");
    pending(2, "pendingDisplayedDnInfo");

    // The cast holds because the fixture's maker produces no other outgoing type.
    RecordingOutgoing* transport = static_cast<RecordingOutgoing*>(a.getOutgoingMessagingTransport());
    ASSERT_NE(transport, nullptr);
    ASSERT_TRUE(transport->onDeliveryNotification);
    // Plays the transport reporting that a notification could not go out. The event pointer is
    // null: the re-send finds its events in the history, not through this call.
    const auto notificationPending = [&] {
        transport->onDeliveryNotification(*transport, Messaging::OutgoingTransport::Base::MessageEventPointer(),
                                          Messaging::OutgoingTransport::Base::NotificationType::delivered);
    };
    // Made at 0 ms, so due at 10000. The second report comes at 9999 and is due at 19999.
    notificationPending();
    clock.advance_ms(9999);
    pump->run_until_idle();
    EXPECT_TRUE(log.delivered.empty()) << "not before 10 s";
    notificationPending(); // a second one while the first waits: its own re-send
    clock.advance_ms(1);
    pump->run_until_idle();
    // One look serves both kinds: event 1 goes out as delivered, event 2 as displayed.
    EXPECT_EQ(log.delivered, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(log.displayed, (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(a.pendingNotificationsPossible()) << "it found some: it may find more";

    storage.events.clear();
    // Brings the clock from 10000 to 19999 ms, exactly when the second re-send is due.
    clock.advance_ms(9999);
    pump->run_until_idle();
    EXPECT_FALSE(a.pendingNotificationsPossible()) << "the second re-send found nothing";
    EXPECT_EQ(log.delivered.size(), 1u);

    // Nothing is looked up while the flag is down or communication is not allowed.
    pending(3, "pendingDeliveredDnInfo");
    // A baseline rather than a fixed number, since one look may read the history more than once.
    const int reads = storage.getEventsCalls;
    // The last look lowered the flag, so event 3 stays unsent and the history is not even read.
    a.resendPendingNotifications();
    EXPECT_EQ(storage.getEventsCalls, reads);
    controller.allowed = false;
    // Raises the flag again. When the delay ends, communication is forbidden, so nothing is read,
    // but the flag stays up for the network change below.
    notificationPending();
    clock.advance_ms(10000);
    pump->run_until_idle();
    EXPECT_EQ(storage.getEventsCalls, reads);
    controller.allowed = true;
    // Looks at once, without delay or pump, and finds event 3 now that communication is allowed.
    a.networkChanged(Rurezizer::Network::Type::Wifi, krel::network::interface_snapshot());
    EXPECT_EQ(log.delivered, (std::vector<std::uint32_t>{1, 3})) << "a network change looks again";
}

// A history that cannot be read has not shown that nothing is pending: the agent keeps looking.
TEST_F(AgentBaseTest, AFailedHistoryReadKeepsThePendingNotificationsPending) {
    struct FailingStorage final : event_test::RecordingStorage {
        bool getEvents(Rurezizer::EventHistory::EventList& out, const Query& query, const QueryPage& page) override {
            if (!failReads)
                return RecordingStorage::getEvents(out, query, page);
            // This path bypasses the base class, so the attempt is counted here.
            ++getEventsCalls;
            return false;
        }
        bool failReads = true;
    } storage;
    TestAgent& a = make("<username>alice</username><tarventoMessagingUrl>https://t</tarventoMessagingUrl>");
    a.useEventHistoryStorage(&storage);
    // No notification was reported before this call, so the reads below show that a new agent
    // starts with the flag up.
    a.resendPendingNotifications();
    // One look makes two reads, and the second is tried although the first failed.
    EXPECT_EQ(storage.getEventsCalls, 2);
    EXPECT_TRUE(a.pendingNotificationsPossible());
    storage.failReads = false;
    a.resendPendingNotifications();
    EXPECT_FALSE(a.pendingNotificationsPossible()) << "read, and nothing found";
}

// A delayed re-send refers to the agent: destroying the agent cancels it.
TEST_F(AgentBaseTest, DestroyedAgentsPendingResendNeverRuns) {
    krel::time::fake_clock clock;
    event_test::RecordingStorage storage;
    TestAgent& a = make("<username>alice</username><tarventoMessagingUrl>https://t</tarventoMessagingUrl>");
    a.useEventHistoryStorage(&storage);
    RecordingOutgoing* transport = static_cast<RecordingOutgoing*>(a.getOutgoingMessagingTransport());
    // Here the report is of the displayed kind; it starts the same delayed re-send.
    transport->onDeliveryNotification(*transport, {}, Messaging::OutgoingTransport::Base::NotificationType::displayed);
    // Also destroys the transport, so its pointer is dead. The storage stays alive, so a re-send
    // that still ran would be counted.
    agent.reset();
    clock.advance_ms(10000);
    pump->run_until_idle();
    EXPECT_EQ(storage.getEventsCalls, 0);
}

// Writes to a counter that belongs to the test, so the agent must be gone before the counter is.
class CountingUpload final : public Messaging::MediaUpload::Agent {
public:
    CountingUpload(int id, int& accounts) : id(id), accounts(accounts) {}
    void setAccount(const Account&) override { ++accounts; }
    int id;
    int& accounts;
};

// The first factory, by descending priority, that makes an agent wins and is asked first next time
// among its equals; an account no factory accepts loses its agent.
TEST_F(AgentBaseTest, MediaAgentFactoriesChooseByPriorityAndTheWinnerMovesToTheFront) {
    auto& registry = Messaging::MediaUpload::factories();
    int accounts = 0;
    // Every entry's accept check reads this one variable, so clearing it makes all factories
    // refuse at once.
    bool accepts = true;
    std::vector<int> asked;
    // Number 9 gets priority 5, the others 1. The id and makes values are copied into the factory,
    // which outlives this call; the other captures are the test's own locals.
    const auto entry = [&](int id, bool makes) {
        return registry.add(
            id == 9 ? 5 : 1, [&](const Account&) { return accepts; },
            [&, id, makes](const Account&) -> std::unique_ptr<Messaging::MediaUpload::Agent> {
                // Noted before the decision, so factories that return null are listed too.
                asked.push_back(id);
                return makes ? std::make_unique<CountingUpload>(id, accounts) : nullptr;
            });
    };
    const std::int32_t first = entry(1, false), second = entry(2, true), third = entry(3, true), top = entry(9, false);
    // Added last but first in order through its priority; equals keep the order in which they were
    // added.
    EXPECT_EQ(registry.order(), (std::vector<std::int32_t>{top, first, second, third}));

    TestAgent& a = make("<username>alice</username>");
    std::vector<std::int64_t> progress;
    // Set before any upload agent exists; the agent made by the refresh below must still report
    // through it.
    a.setUploadProgressNotification([&](const Messaging::AttachmentProgressInfo& info) { progress.push_back(info.done); });
    a.refresh();
    ASSERT_NE(a.getMediaUploadAgent(), nullptr);
    EXPECT_EQ(static_cast<CountingUpload*>(a.getMediaUploadAgent())->id, 2);
    // 9 and 1 return null, 2 makes an agent, and 3 is therefore not asked.
    EXPECT_EQ(asked, (std::vector<int>{9, 1, 2}));
    // The winner passes its equal, first, but not top, whose priority is higher.
    EXPECT_EQ(registry.order(), (std::vector<std::int32_t>{top, second, first, third}));
    a.getMediaUploadAgent()->onProgress(Messaging::AttachmentProgressInfo{krel::string("e"), 0, 10, 20});
    EXPECT_EQ(progress, (std::vector<std::int64_t>{10}));

    a.refresh();
    // Making the agent did not count as handing over an account; only this second refresh did.
    EXPECT_EQ(accounts, 1) << "an accepted account goes to the existing agent";
    accepts = false;
    a.refresh();
    EXPECT_EQ(a.getMediaUploadAgent(), nullptr);

    // The agent goes before the entries, and the entries before the locals they capture, since the
    // registry outlives this test.
    agent.reset();
    for (std::int32_t id : {first, second, third, top})
        registry.remove(id);
    EXPECT_TRUE(registry.order().empty());
}

TEST_F(AgentBaseTest, AnyAgentPreferenceSetReadsTheAgentsSwitches) {
    TestAgent& a = make("<username>alice</username>");
    EXPECT_FALSE(a.anyAgentPreferenceSet()) << "no keys known";
    a.useSharedKeys(&keys);
    EXPECT_FALSE(a.anyAgentPreferenceSet());
    // Each switch is set alone and put back to "0" before the next, so each must raise the answer
    // by itself. The agent sees a change in the ring without being told, and "0" counts as not
    // set.
    for (const char* name : {"sipTrafficLogging", "messageProtectionEnabled", "jaxterMessagingEnabled"}) {
        SCOPED_TRACE(name);
        ring.stored[name] = "1";
        EXPECT_TRUE(a.anyAgentPreferenceSet());
        ring.stored[name] = "0";
        EXPECT_FALSE(a.anyAgentPreferenceSet());
    }
}

// Ignores the callbacks and only counts the subscriptions still held, so a test can tell when the
// agent lets one go.
class RecordingPushTokens final : public Rurezizer::PushToken::PushTokenService {
public:
    krel::handle2 subscribeForReporting(ReportCallback) override { return track(); }
    krel::handle2 subscribe(Callback) override { return track(); }
    // The handle's cancel object counts down when the last reference lets go.
    struct Release {
        explicit Release(int& counter) : live(counter) {}
        // A copy would count down a second time for one subscription.
        Release(const Release&) = delete;
        ~Release() { --live; }
        int& live;
    };
    krel::handle2 track() {
        // Paired with the decrement in the destructor of Release; all copies of one handle count
        // as one.
        ++live;
        return krel::handle2(krel::make_shared<Release>(live));
    }
    int live = 0;
};

// Retiring releases the first push-token subscription and hands the agent an account that neither
// receives calls nor needs a registration to call out; the second subscription lives with the agent.
TEST_F(AgentBaseTest, RetireSwitchesTheAccountOffAndReleasesTheReportingSubscription) {
    RecordingPushTokens tokens;
    TestAgent& a = make("<username>alice</username><icm>push</icm><needsRegistrationToCallOut>1</needsRegistrationToCallOut>"
                        "<smartContactsEnabled2>1</smartContactsEnabled2>");
    // Checks the starting values first, so that the changes after retiring prove something: the
    // mode goes from 1 to 3 and the flag from set to clear.
    ASSERT_EQ(a.getAccount().incomingCallsMode().value, 1);
    ASSERT_TRUE(a.getAccount().needsRegistrationToCallOut);
    a.registerForPushTokenServiceUpdate(tokens);
    EXPECT_EQ(tokens.live, 2);
    a.retire();
    EXPECT_EQ(tokens.live, 1);
    EXPECT_EQ(a.getAccount().incomingCallsMode().value, 3);
    EXPECT_FALSE(a.getAccount().needsRegistrationToCallOut);
    EXPECT_FALSE(a.getAccount().smartContactsEnabled2);
    // The switched-off account is followed by exactly one refresh.
    EXPECT_EQ(a.refreshes, 1);
    // Done by hand while tokens still exists, because letting go of the second handle writes to
    // its counter.
    agent.reset();
    EXPECT_EQ(tokens.live, 0);
}

} // namespace
