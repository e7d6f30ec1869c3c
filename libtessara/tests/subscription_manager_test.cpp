// The subscription manager over real SIP subscriptions: an account's SIP user agent on a recording
// transport with the real transaction layer and a fake clock; the diriziv repository is a test belt
// whose account states the tests push. The notifier is scripted: responses are built from the
// SUBSCRIBEs that went out, its NOTIFYs are wire text.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../siplib/tests/sip_shared_test_support.h"
#include "../../siplib/tests/sip_test_support.h"
#include "Sip_UserAgent.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "message_loop_test_support.h"
#include "shared/Diriziv/SubscribableAccounts.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Subscription/SubscriptionManager.h"
#include "sip/sip_parser.h"

namespace {

using Rurezizer::Diriziv::SubscribableAccount;
using Rurezizer::Subscription::Manager;
using Rurezizer::Subscription::Request;
using AgentState = Registrator::State::Type;
using SipState = Sip::Subscription::State;

std::string str(krel::array_const_ref<char> t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string str(const krel::string& t) { return str(t.view()); }
krel::string kstr(const std::string& s) { return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()))); }

// Keeps the last state of each account by id, so lookups for different accounts can be answered.
// The tests change it through set(), which also tells the manager.
class Repository final : public Rurezizer::Diriziv::SubscribableAccounts {
public:
    krel::belts::belt<SubscribableAccount> accountStates() const override { return producer.as_belt(); }
    SubscribableAccount lookup(const krel::string& accountId) const override {
        const auto found = accounts.find(str(accountId));
        // An account that was not set yet is answered with no diriziv and the state None, not with
        // a failure.
        return found == accounts.end() ? SubscribableAccount{accountId, {}, AgentState::None} : found->second;
    }
    // The map is updated before the belt, so a lookup made in reaction to the change finds the new
    // state.
    void set(const std::string& id, krel::shared_ptr<Rurezizer::Diriziv::Diriziv> diriziv, AgentState state) {
        SubscribableAccount a{kstr(id), std::move(diriziv), state};
        accounts[id] = a;
        producer.next(a);
    }

    std::map<std::string, SubscribableAccount> accounts;
    krel::belts::producer<SubscribableAccount> producer;
};

// The manager's entries as "message|field=value|...", the message's first line left out.
class ManagerLog final : public krel::incident::consumer {
public:
    ManagerLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::sdkLogScope ? krel::incident::filter_result::deliver
                                                         : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string message = str(e->message.view());
        // With the position 0, rfind looks at the very start of the text and nowhere else, which
        // makes it a test for a prefix. Entries from other parts of the SDK are dropped here.
        if (message.rfind("Rurezizer::Subscription::Manager::", 0) != 0)
            return;
        // "::Manager::" is 11 characters long, so "Rurezizer::Subscription::Manager::reset"
        // becomes "reset". A second line of the message stays in the text behind its newline, and
        // the tests match on it.
        std::string line = message.substr(message.find("::Manager::") + 11);
        for (const auto* field : e->data)
            line += "|" + str(field->key.view()) + "=" + str(field->value.view());
        lines.push_back(line);
    }
    // Hands over the lines and leaves the log empty, so the next call returns only what was logged
    // in between. Tests also call it just to discard the entries of their preparation.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    std::vector<std::string> lines;
};

// Joins a real manager and a real user agent to a transport that only records. A test changes the
// account or the requests, lets the queued work run with settle() or advance(), reads the
// SUBSCRIBEs that went out and plays the notifier with answer() and notify(). Nothing happens in
// the background: timers and queued work move when one of these helpers moves them.
class SubscriptionManagerTest : public ::testing::Test {
protected:
    SubscriptionManagerTest() {
        pump = std::make_unique<krel::message_pump>();
        clock = krel::make_shared<Sip::test::virtual_clock_dispatcher>();
        transport = krel::make_shared<Sip::test::recording_transport>(clock);
        transport->pre_send = true;
        Sip::Settings s = Sip::test::account_settings();
        Sip::test::add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        // The user agent and the manager share one dispatcher, through the transport and directly,
        // so one call drives the SIP timers and the manager's passes alike.
        userAgent = std::make_unique<Sip::UserAgent>(nullptr, global, transport,
                                                     krel::auto_ptr<Sip::Settings>(new Sip::Settings(std::move(s))), "Test");
        diriziv = krel::make_shared<Rurezizer::Diriziv::SipUserAgentDiriziv>(*userAgent);
        repository = krel::make_shared<Repository>();
        manager = std::make_unique<Manager>(random, clock);
        // The manager gets a weak pointer; the fixture's member is what keeps the repository
        // alive.
        manager->setSubscribableAccounts(krel::weak_ptr<Rurezizer::Diriziv::SubscribableAccounts>(repository));
    }
    // Records go first, while their manager still exists, then the manager, then the user agent
    // that its SIP subscriptions run on.
    ~SubscriptionManagerTest() override {
        records.clear();
        manager.reset();
        userAgent.reset();
    }

    // A complete presence request that the manager accepts; tests overwrite single fields to break
    // it. The default account is the one that registered() reports on.
    static Request request(const std::string& user, const std::string& account = "a1") {
        Request r;
        r.accountId = kstr(account);
        r.requestUri = kstr("sip:" + user + "@example.com");
        r.to = kstr("sip:" + user + "@example.com");
        r.package = kstr("presence");
        krel::mime::content_type pidf;
        EXPECT_TRUE(pidf.parse(krel::string_ref("application/pidf+xml")));
        r.accept.push_back(pidf);
        r.supported.push_back(kstr("eventlist"));
        return r;
    }

    // A record whose state notifications are written down under its index.
    krel::shared_ptr<Manager::SubscriptionInfo> add(Request r) {
        // Taken before the record is appended, so it equals the record's position, and captured by
        // value, so later additions do not change where the states go.
        const std::size_t index = records.size();
        auto record = manager->addSubscription(
            std::move(r), [](krel::auto_ptr<Sip::tree>, krel::string) {},
            [this, index](Rurezizer::Subscription::State s) { told[index].push_back(str(s.to_string())); });
        // The fixture holds a reference of its own. A test that wants a record released has to
        // drop this one as well as the returned one.
        records.push_back(record);
        return record;
    }

    // Runs the dispatcher first and the pump after it, since the dispatched work is what queues
    // the callbacks. No time passes, so a timer that is not yet due stays where it is.
    void settle() {
        clock->run_pending();
        pump->run_until_idle();
    }
    // Moves two clocks by the same amount: the one that code reads the time from and the one that
    // fires timers. The first goes ahead, so a timer that fires already sees the new time.
    void advance(std::int64_t ms) {
        time.advance_ms(ms);
        clock->advance_to(clock->now + ms);
        pump->run_until_idle();
    }
    // Reports a state of account "a1" with its diriziv present, whatever the state is. Taking the
    // diriziv away needs a direct call of the repository's set().
    void registered(AgentState state = AgentState::Registered) {
        repository->set("a1", diriziv, state);
        settle();
    }

    // The SUBSCRIBEs that open or refresh a subscription (the un-SUBSCRIBEs left out), in order.
    std::vector<std::size_t> subscribes() const {
        // The results are positions in the transport's record, not the messages themselves, and
        // answer() uses the same positions to find the parsed request. A SUBSCRIBE without an
        // Expires header counts as an opening one, because only the value "0" is left out.
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < transport->texts.size(); ++i)
            if (transport->texts[i].rfind("SUBSCRIBE ", 0) == 0 && header(i, "Expires") != "0")
                out.push_back(i);
        return out;
    }
    std::string header(std::size_t index, const std::string& name) const {
        const std::string& m = transport->texts.at(index);
        // Requiring the line break before the name keeps it from matching inside another header or
        // in the request line. The spelling has to be exact, including case and the single blank
        // after the colon.
        const std::size_t at = m.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        // The 4 covers the line break before the name and the colon and blank after it. For
        // "Event" the value starts 9 characters after the match.
        const std::size_t from = at + name.size() + 4;
        return m.substr(from, m.find("\r\n", from) - from);
    }
    // Builds the response from the request that was really sent, so it belongs to that
    // transaction, and feeds it in where the transport would deliver it.
    void answer(std::size_t index, const std::string& code) {
        std::vector<std::pair<std::string, std::string>> headers;
        // Only a success carries a lifetime and a contact. The 600 seconds decide when a refresh
        // is due, and the contact is the address for later requests in the dialog.
        if (code[0] == '2')
            headers = {{"Expires", "600"}, {"Contact", "<sip:notifier@127.0.0.1:5070>"}};
        userAgent->engine().transactionLayer().receive_response(
            Sip::test::response_to(*transport->sent.at(index), code, headers));
        settle();
    }
    // A NOTIFY of the notifier in the dialog that the SUBSCRIBE at `index` opened.
    void notify(std::size_t index, const std::string& subscriptionState) {
        // Shared by all tests of the program, so each NOTIFY gets a new branch and a higher CSeq.
        // With a repeated branch it would look like a retransmission, with a lower CSeq like a
        // request out of order.
        static int sequence = 0;
        ++sequence;
        const std::string& first = transport->texts.at(index);
        // The NOTIFY travels the other way, so the subscriber's From, with its tag, becomes the
        // To. Together with the copied Call-ID this ties it to the subscriber's side of the
        // dialog.
        const std::string from = header(index, "From");
        const std::string text = "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKm" +
                                 std::to_string(sequence) + "\r\nFrom: <sip:bob@example.com>;tag=uas\r\nTo: " + from +
                                 "\r\nCall-ID: " + header(index, "Call-ID") + "\r\nCSeq: " + std::to_string(sequence) +
                                 " NOTIFY\r\nContact: <sip:notifier@127.0.0.1:5070>\r\nEvent: presence\r\n"
                                 "Subscription-State: " + subscriptionState + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        (void)first;
        auto parsed = Sip::test::parse_datagram(text);
        // The text has to be one whole message, or the access to the first element below would not
        // be valid.
        ASSERT_EQ(parsed.size(), 1u);
        krel::auto_ptr<Sip::tree> m = std::move(parsed[0].message);
        // The message does not pass through the transport, so where it came from is filled in by
        // hand, matching the Via and Contact in the text.
        Sip::set_attribute(*m, "transport", "udp");
        Sip::set_attribute(*m, "host", "127.0.0.1");
        Sip::set_attribute(*m, "port", "5070");
        userAgent->engine().transactionLayer().receive_request(std::move(m));
        settle();
    }

    // Counts the lines that start with the prefix; each comparison adds 0 or 1. "reset" finds
    // "reset|Reset Type=Soft" but not a line that has the word further on.
    static std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // Declared first, so the message loop exists before the pump and the other members are made
    // and goes away after them.
    sdk_test::HeldMessageLoop loop;
    // Comes before the manager, whose retry times are measured on it.
    krel::time::fake_clock time;
    std::unique_ptr<krel::message_pump> pump;
    ManagerLog log;
    // The retry delays have a random part; the fixed seed repeats the same ones in each run.
    krel::random::uniform::generator random{20261220};
    Sip::global_info global;
    krel::shared_ptr<Sip::test::virtual_clock_dispatcher> clock;
    krel::shared_ptr<Sip::test::recording_transport> transport;
    std::unique_ptr<Sip::UserAgent> userAgent;
    krel::shared_ptr<Rurezizer::Diriziv::Diriziv> diriziv;
    krel::shared_ptr<Repository> repository;
    std::unique_ptr<Manager> manager;
    std::vector<krel::shared_ptr<Manager::SubscriptionInfo>> records;
    // States by the index of the record. Reading an index that has no entry yet creates an empty
    // list, so a check that nothing was told works without a search.
    std::map<std::size_t, std::vector<std::string>> told;
};

TEST_F(SubscriptionManagerTest, FollowsTheAccountsRegistration) {
    auto record = add(request("bob"));
    settle();
    // Active means that the manager wants the subscription, not that one exists: no SUBSCRIBE has
    // gone out at this point.
    EXPECT_EQ(record->state(), Manager::SubscriptionState::Active());
    EXPECT_TRUE(subscribes().empty()) << "no diriziv yet";

    registered();
    ASSERT_EQ(subscribes().size(), 1u);
    const std::size_t first = subscribes()[0];
    EXPECT_EQ(transport->texts[first].rfind("SUBSCRIBE sip:bob@example.com SIP/2.0\r\n", 0), 0u);
    EXPECT_EQ(header(first, "Event"), "presence");
    EXPECT_EQ(header(first, "Accept"), "application/pidf+xml");
    answer(first, "200");
    EXPECT_EQ(told[0], (std::vector<std::string>{"Subscribing", "Subscribed"}));
    // Empties the log, so that the reset below is the first entry in it.
    log.take();

    // Registering neither starts nor stops anything.
    registered(AgentState::Registering);
    EXPECT_EQ(record->sipSubscription()->state(), SipState::Subscribed);

    // Losing the registration keeps the SIP subscription (Soft) and restarts it as a pending
    // transaction once the account is registered again.
    const Sip::Subscription* kept = record->sipSubscription();
    registered(AgentState::NotRegistered);
    EXPECT_EQ(record->state(), Manager::SubscriptionState::Inactive());
    EXPECT_EQ(record->sipSubscription(), kept);
    EXPECT_EQ(kept->state(), SipState::NotSubscribed);
    EXPECT_EQ(told[0].back(), "NotSubscribed");
    // A second reset of the Inactive record does nothing, not even a log entry.
    registered(AgentState::Unauthorized);
    std::vector<std::string> lines = log.take();
    EXPECT_EQ(count(lines, "reset"), 1u);
    // The entry shows the state at the moment of the reset, before the subscription was ended,
    // hence Subscribed and not NotSubscribed.
    EXPECT_NE(lines.front().find("|Reset Type=Soft|Subscription State=Subscribed"), std::string::npos) << lines.front();

    registered();
    // The count goes from one to two although an un-SUBSCRIBE was sent in between, because
    // subscribes() leaves that one out.
    ASSERT_EQ(subscribes().size(), 2u);
    EXPECT_EQ(record->sipSubscription(), kept);
    lines = log.take();
    // The kept SIP subscription object is what makes this a pending transaction; a new one would
    // have needed a new object.
    EXPECT_EQ(count(lines, "subscriptionsChanged\nInitiating pending transaction."), 1u);
    EXPECT_EQ(count(lines, "subscriptionsChanged\nInitiating new transaction."), 0u);
    answer(subscribes()[1], "200");

    // Losing the diriziv throws the SIP subscription away (Hard): the restart is a new transaction.
    repository->set("a1", {}, AgentState::None);
    settle();
    EXPECT_EQ(record->sipSubscription(), nullptr);
    registered();
    ASSERT_EQ(subscribes().size(), 3u);
    EXPECT_NE(record->sipSubscription(), nullptr);
    lines = log.take();
    EXPECT_EQ(count(lines, "subscriptionsChanged\nInitiating new transaction."), 1u);
    // The whole history of one record through both kinds of reset. It ends at "Subscribing", since
    // the third SUBSCRIBE is not answered.
    EXPECT_EQ(told[0], (std::vector<std::string>{"Subscribing", "Subscribed", "NotSubscribed", "Subscribing",
                                                 "Subscribed", "NotSubscribed", "Subscribing"}));
}

TEST_F(SubscriptionManagerTest, RequestsOfOneTurnShareOnePass) {
    registered();
    // Drops the entries that the registration caused, so the first pass found below belongs to the
    // requests.
    log.take();
    // The three are added with no settle() in between, so they are all waiting when the pass runs.
    add(request("bob"));
    add(request("carol"));
    add(request("dave"));
    settle();
    EXPECT_EQ(subscribes().size(), 3u);
    const std::vector<std::string> lines = log.take();
    // The bar in the prefix picks the summary of a pass and skips the entries about single
    // transactions, which go on with a newline.
    const auto pass = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("subscriptionsChanged|", 0) == 0;
    });
    ASSERT_NE(pass, lines.end());
    // The counts are taken before the pass starts anything. That is why all three are new and none
    // is active, although three SUBSCRIBEs have gone out by now.
    EXPECT_EQ(*pass, "subscriptionsChanged|Subscriptions=----|Total Subscription Count=3|Active Subscription Count=3|"
                     "Inactive Subscription Count=0|Transactions=----|Active Transaction Count=0|New Transaction Count=3|"
                     "Pending Transaction Count=0|----=----|Is Heart Beat=No");
}

TEST_F(SubscriptionManagerTest, KeepsTransactionsUnderTheLimitAndAHeartBeatLetsOneMoreThrough) {
    registered();
    // Five more than the default limit of 15, which this test leaves unchanged.
    for (int i = 0; i < 20; ++i)
        add(request("user" + std::to_string(i)));
    settle();
    ASSERT_EQ(subscribes().size(), 15u);
    log.take();

    // An ordinary pass with 15 unanswered transactions finds the limit reached and starts nothing.
    manager->subscriptionsChanged(false);
    settle();
    EXPECT_EQ(subscribes().size(), 15u);
    std::vector<std::string> lines = log.take();
    EXPECT_EQ(count(lines, "subscriptionsChanged\nMax active transaction count limit reached."), 1u);

    // The heart beat goes one over the limit, to 16, so transactions that hang cannot hold up the
    // waiting requests for good.
    manager->subscriptionsChanged(true);
    settle();
    EXPECT_EQ(subscribes().size(), 16u);

    // Answered transactions make room for the rest.
    for (std::size_t i : subscribes())
        answer(i, "200");
    // The loop answers the 16 that were out when it began. The first answer leaves 15, still the
    // limit, and later ones make room for the remaining four: 16 + 4 = 20. Those four are not
    // answered.
    EXPECT_EQ(subscribes().size(), 20u);
}

TEST_F(SubscriptionManagerTest, ALimitBelowOneCountsAsOne) {
    // The last value given is 1, so the rest of the test runs with a limit of one whatever the
    // earlier rounds did.
    for (const std::int32_t given : {0, -3, 1}) {
        SCOPED_TRACE(given);
        manager->setMaxActiveTransactions(given);
        EXPECT_EQ(manager->maxActiveTransactions(), 1);
    }
    registered();
    add(request("bob"));
    add(request("carol"));
    settle();
    // Both requests are wanted, but the first one is unanswered and takes up the single place.
    EXPECT_EQ(subscribes().size(), 1u);
}

TEST_F(SubscriptionManagerTest, ErrorsBackOffWithinBoundsAndASubscribedStartsAgain) {
    registered();
    auto record = add(request("bob"));
    settle();
    // The delay of the round before, from which the next bounds follow. Starting at 0, the first
    // delay lies between 30000 and 60000; had it been 45000, the second would lie between 75000
    // and 105000. Even at the smallest step, nine errors reach 9 * 30000 = 270000, so twelve
    // rounds are enough to get to the cap.
    std::int32_t previous = 0;
    // Each error waits 30 to 60 s more than the one before, up to 270 to 300 s.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::size_t sent = subscribes().size();
        answer(subscribes().back(), "500");
        const std::int32_t delay = record->retryDelayMs();
        // The lower bound stops growing at 270000 and the upper one at 300000, so the delays keep
        // varying in that range after the cap is reached.
        EXPECT_GE(delay, std::min(previous + 30000, 270000));
        EXPECT_LE(delay, std::min(previous + 60000, 300000));
        EXPECT_EQ(record->sipSubscription()->state(), SipState::NotSubscribed);
        // Not before the retry time, even on a heart beat.
        advance(delay - 1);
        // A heart beat may exceed the transaction limit, but it has to respect the retry time. One
        // millisecond is still missing here.
        manager->subscriptionsChanged(true);
        settle();
        EXPECT_EQ(subscribes().size(), sent);
        // Now exactly the full delay has passed, since settle() does not move the clocks. The next
        // pass has to send one more SUBSCRIBE.
        advance(1);
        manager->subscriptionsChanged(true);
        settle();
        ASSERT_EQ(subscribes().size(), sent + 1);
        previous = delay;
    }
    EXPECT_GE(previous, 270000);
    answer(subscribes().back(), "200");
    // A success clears both the delay and the time of the next try, so a later error does not
    // continue from the cap.
    EXPECT_EQ(record->retryDelayMs(), 0);
    EXPECT_EQ(record->retryTimeMs(), 0);
    // The refresh fails: the sequence starts again.
    advance(600 * 1000);
    // The lifetime granted by answer() is 600 seconds, so by now the newest SUBSCRIBE is the
    // refresh, and this answers that one.
    answer(subscribes().back(), "500");
    // Back in the range of a first error; continuing from the old delay would have given at least
    // 270000.
    EXPECT_GE(record->retryDelayMs(), 30000);
    EXPECT_LE(record->retryDelayMs(), 60000);
    EXPECT_EQ(told[0].back(), "Error");
}

TEST_F(SubscriptionManagerTest, ATerminatedSubscriptionRestartsOnTheNextPass) {
    registered();
    auto record = add(request("bob"));
    settle();
    answer(subscribes()[0], "200");
    // Ends the subscription from the notifier's side, within the dialog of the first SUBSCRIBE.
    notify(subscribes()[0], "terminated;reason=noresource");
    // The termination's own pass restarts it at once.
    ASSERT_EQ(subscribes().size(), 2u);
    EXPECT_EQ(told[0], (std::vector<std::string>{"Subscribing", "Subscribed", "Terminated", "Subscribing"}));
    // Unlike an error, a termination sets no time to wait for, which is why the restart could
    // follow without advancing the clock.
    EXPECT_EQ(record->retryTimeMs(), 0);
}

TEST_F(SubscriptionManagerTest, AddressesTheDirizivCannotParseFailUntilTheAccountRegistersAgain) {
    registered();
    // Each case spoils one address and leaves the other valid, so the logged reason shows which of
    // the two was rejected. The second To consists of blanks only.
    struct Case {
        const char* uri;
        const char* to;
        const char* reason;
    } cases[] = {
        {"", "sip:bob@example.com", "Failed to parse request URI."},
        {"sip:bob@example.com", " \t ", "Failed to parse requested To header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Both lists are emptied, so the record of each case has index 0 again. Releasing the
        // previous record also keeps it from reacting to the new registration below.
        told.clear();
        records.clear();
        log.take();
        Request r = request("bob");
        r.requestUri = kstr(c.uri);
        r.to = kstr(c.to);
        const std::size_t before = subscribes().size();
        auto record = add(std::move(r));
        settle();
        // The failure comes before any request is built, so nothing reaches the transport.
        EXPECT_EQ(subscribes().size(), before);
        EXPECT_EQ(record->state(), Manager::SubscriptionState::Inactive());
        // The error is told through the same callback as a SIP failure, but the record becomes
        // Inactive and has no retry.
        EXPECT_EQ(told[0], (std::vector<std::string>{"Error"}));
        EXPECT_EQ(count(log.take(), std::string("subscriptionsChanged\n") + c.reason), 1u);
        // Nothing retries it, not even a heart beat; a new registration does.
        manager->subscriptionsChanged(true);
        settle();
        EXPECT_EQ(record->state(), Manager::SubscriptionState::Inactive());
        registered();
        // The second "Error" is the sign of the new attempt: the address is still bad, so it fails
        // in the same way.
        EXPECT_EQ(told[0], (std::vector<std::string>{"Error", "Error"}));
    }
}

TEST_F(SubscriptionManagerTest, ARequestWithoutNotifyCallbackIsRefused) {
    Request r = request("bob");
    // The state callback is empty too, but the refusal below names only the missing notify
    // callback.
    auto record = manager->addSubscription(std::move(r), {}, {});
    // The refusal shows as a null record, so a caller has to check what it gets back.
    EXPECT_FALSE(record);
    settle();
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    // The request is logged before it is checked, so a refused one can still be found in the log.
    // The keys "To " and "Package " end in a blank, which shows as "To =".
    EXPECT_EQ(lines[0], "addSubscription|AccountId=a1|Request Uri=sip:bob@example.com|To =sip:bob@example.com|"
                        "Package =presence|Accept=application/pidf+xml|Supported=eventlist");
    EXPECT_EQ(lines[1], "addSubscription\nPrecondition failure.|Reason=notify.is_null()");
    // The refused request leaves nothing behind in the manager.
    EXPECT_EQ(manager->subscriptionCount(), 0);
}

TEST_F(SubscriptionManagerTest, AReleasedRecordLosesItsQueuedNotificationAndLeavesTheCount) {
    registered();
    auto record = add(request("bob"));
    add(request("carol"));
    // The heart beat runs the pass at once; its notifications wait for the loop.
    manager->subscriptionsChanged(true);
    // Both SUBSCRIBEs are out, yet nothing was told so far, as settle() has not run since. This is
    // the moment in which a release can overtake a notification.
    ASSERT_EQ(subscribes().size(), 2u);
    record.reset();
    // The fixture's reference has to go as well. The slot is cleared and not erased, so the second
    // record keeps its index 1.
    records[0].reset();
    settle();
    // The "Subscribing" of the released record was queued but is not delivered, while the one of
    // the other record arrives.
    EXPECT_TRUE(told[0].empty());
    EXPECT_EQ(told[1], (std::vector<std::string>{"Subscribing"}));
    EXPECT_EQ(manager->subscriptionCount(), 1);
    log.take();
    manager->subscriptionsChanged(false);
    settle();
    const std::vector<std::string> lines = log.take();
    ASSERT_FALSE(lines.empty());
    // The summary of the new pass agrees with subscriptionCount(): the released record is no
    // longer looked at.
    EXPECT_NE(lines[0].find("|Total Subscription Count=1|"), std::string::npos) << lines[0];
}

} // namespace
