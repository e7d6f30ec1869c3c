// The registration feature of an agent: when the account registers, registers again or unregisters,
// the reconnect and relay hand-off delays on a fake clock, the pre-registration actions that hold a
// registration back, and the first location that lets one go. The agent is a small scripted agent
// base composed with the feature; its protocol side only counts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/PreRegAction.h"
#include "shared/Registrator/PreRegAction_WaitForLocation.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"

namespace {

using namespace Registrator;
using Lifecycle = Application::Lifecycle::State;

// A parse error is recorded as a test failure together with the text, but EXPECT does not stop the
// test, so the caller still gets the tree as the parser left it.
krel::xml::tree parse(const std::string& text) {
    krel::xml::tree doc;
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
    return doc;
}

// The collection's answer, as a switch. It starts at no, and flipping it tells the agent nothing:
// a test has to call refresh() or cause some other event before the agent acts on the new value.
class Controller final : public AgentController {
public:
    bool shouldRegister(const Account&) override { return wanted; }
    bool isCommunicationAllowed(const Account&) override { return true; }
    bool wanted = false;
};

// The order of the bases matters: AgentBase is constructed first, and the feature is then handed a
// reference to it. Nothing here talks to a server, so the state moves only when a test assigns it.
class RegAgent final : public AgentBase, public AgentWithRegistration {
public:
    // The empty factory list means no action holds a registration back, so refresh() reaches
    // doRegister() before it returns and tests can read the counter without running the pump. The
    // two lambdas capture this, so the agent has to stay at its address.
    RegAgent(AgentController& controller, const Account& account, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys)
        : AgentBase(AgentKind::regular, account.id().view(), nullptr, &controller, account),
          AgentWithRegistration(static_cast<AgentBase&>(*this)) {
        useSharedKeys(keys);
        usePreRegActionFactories({});
        useLifecycleState([this] { return lifecycle; });
        setRegistrationStateNotification([this](const AgentId&) { ++notices; });
    }

    void refresh() override { AgentBase::refresh(); }
    std::unique_ptr<Call::Base> call(CallEventPointer, CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    State::Type getCurrentState() const override { return state; }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    void setLocation(krel::optional<RegistrationLocation> l) override { location = l; }
    krel::optional<RegistrationLocation> getLocation() const override { return location; }
    const AgentWithRegistration* registrationFeature() const override { return this; }
    AgentWithRegistration* registrationFeature() override { return this; }

    std::int32_t registrationIntervalMs() const override { return 0; }
    // The result tells the feature who reports the outcome. With true an unregistration is under
    // way and its state change reports it; with false nothing was started, and the feature posts
    // the notification itself.
    bool doUnregister() override {
        ++unregisters;
        return unregisterStarts;
    }
    // Counts without touching the state: after a registration the agent is still NotRegistered
    // unless the test sets something else, and checks that depend on the state must do so.
    void doRegister() override { ++registers; }

    State::Type state = State::Type::NotRegistered;
    Lifecycle lifecycle = Lifecycle::Active();
    krel::optional<RegistrationLocation> location;
    bool unregisterStarts = true;
    int registers = 0;
    int unregisters = 0;
    int notices = 0;
};

class RegistrationFeature : public ::testing::Test {
protected:
    // The loop has to exist before a pump is made on it. Members are built before this body runs,
    // so the pump is a pointer filled here and not a plain member.
    RegistrationFeature() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    // The agent goes first because it refers to the controller and the keys. The pump then runs
    // what the agent left in the queue, and the loop is released only when no pump uses it any
    // more.
    ~RegistrationFeature() override {
        agent.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Each call builds a new record with the same id, title, user and host, so two records differ
    // only in the child elements given in extra. With "<expires>600</expires>" the expiry alone is
    // new to the agent.
    Account account(const std::string& extra = "") {
        return Account(parse("<account id=\"a1\"><title>Work</title><username>alice</username><host>example.com</host>" +
                             extra + "</account>"),
                       keys);
    }
    // The new agent is built before the assignment destroys the former one, so both exist for a
    // moment. A test that makes agents in a loop resets the pointer itself at the end of each
    // turn. The reference is good until the next make() or reset.
    RegAgent& make(const std::string& extra = "") {
        agent = std::make_unique<RegAgent>(controller, account(extra), &keys);
        return *agent;
    }
    // Tests pin a timer to the millisecond with two calls: for a delay of 500, advance(499) must
    // change nothing and advance(1) must fire it.
    void advance(std::int32_t ms) {
        clock.advance_ms(ms);
        pump->run_until_idle();
    }

    // Declared first, so the fake time is in place before the other members are built and lasts
    // until they are destroyed.
    krel::time::fake_clock clock;
    std::unique_ptr<krel::message_pump> pump;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    Controller controller;
    std::unique_ptr<RegAgent> agent;
};

// Only a change of the collection's answer, of the lifecycle mode or of the account acts; an agent in
// Error, or a keepAwake account in the background, is told to register again at every refresh.
TEST_F(RegistrationFeature, RefreshActsOnChangesAndRetriesAnErrorEveryTime) {
    RegAgent& a = make();
    a.refresh();
    EXPECT_EQ(a.registers, 0) << "not wanted: nothing to register";
    EXPECT_EQ(a.unregisters, 1) << "the first refresh decides";
    EXPECT_FALSE(a.wantsRegistration());

    controller.wanted = true;
    a.refresh();
    EXPECT_TRUE(a.wantsRegistration());
    EXPECT_EQ(a.registers, 1);
    a.refresh();
    EXPECT_EQ(a.registers, 1) << "nothing changed";

    // An agent in Error needs no change to act: the two refreshes add one registration each, 1 + 2
    // = 3.
    a.state = State::Type::Error;
    a.refresh();
    a.refresh();
    EXPECT_EQ(a.registers, 3);
    // Leaves Error again, so that the next registration can only come from the lifecycle change
    // and not from the retry of an error.
    a.state = State::Type::Registered;

    a.lifecycle = Lifecycle::Background();
    a.refresh();
    EXPECT_EQ(a.registers, 4) << "the lifecycle mode changed";
    a.refresh();
    EXPECT_EQ(a.registers, 4) << "not keepAwake: the background alone does not register again";

    // Only a key the agents compare counts as a change of the account.
    EXPECT_TRUE(a.updateAccount(account("<sipRegistrationState><callId>x</callId></sipRegistrationState>")));
    // updateAccount() answers true for this change and for the next one, so its result does not
    // say whether the agent registered again; only the counter does.
    EXPECT_EQ(a.registers, 4);
    EXPECT_TRUE(a.updateAccount(account("<expires>600</expires>")));
    EXPECT_EQ(a.registers, 5);

    controller.wanted = false;
    a.refresh();
    // The first of the two dates from the very first refresh, which had no earlier answer to
    // compare with.
    EXPECT_EQ(a.unregisters, 2);
    EXPECT_EQ(a.registers, 5);
    // A notification would be a posted message, so the queue has to run before a count of zero
    // means anything.
    pump->run_until_idle();
    EXPECT_EQ(a.notices, 0) << "an unregistration under way reports through its state change";

    // Nothing to unregister: the collection hears of the state at once, from a posted message.
    controller.wanted = true;
    // Registers once more, because only a change from yes to no makes the following refresh
    // unregister.
    a.refresh();
    a.unregisterStarts = false;
    controller.wanted = false;
    a.refresh();
    EXPECT_EQ(a.notices, 0);
    pump->run_until_idle();
    EXPECT_EQ(a.notices, 1);
}

TEST_F(RegistrationFeature, KeepAwakeAccountInTheBackgroundRegistersAgainAtEveryRefresh) {
    RegAgent& a = make("<icm>keepAwake</icm>");
    controller.wanted = true;
    a.lifecycle = Lifecycle::Background();
    a.state = State::Type::Registered;
    // The first refresh registers because the answer changed from no to yes; the two after it
    // change nothing and register only because of keepAwake in the background.
    a.refresh();
    a.refresh();
    a.refresh();
    EXPECT_EQ(a.registers, 3);
    a.lifecycle = Lifecycle::Active();
    a.refresh();
    a.refresh();
    EXPECT_EQ(a.registers, 4) << "in front again: only the mode change registers";
}

// A failed registration is retried after 500, 1000, 2000, seven times 4000, then every 20000 ms; a
// success starts the sequence again; a refused password waits an hour.
TEST_F(RegistrationFeature, ReconnectsGrowToTwentySecondsAndAWrongPasswordWaitsAnHour) {
    RegAgent& a = make();
    controller.wanted = true;
    a.refresh();
    ASSERT_EQ(a.registers, 1);
    // Twelve failures in a row: entries 0 to 2 double from 500 to 2000, entries 3 to 9 are the
    // seven waits of 4000, and from entry 10 on the wait stays at 20000.
    const std::vector<std::int32_t> expected{500, 1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 20000, 20000};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // No success is ever reported inside the loop, so each round counts as one more failure
        // and moves one step along the list, although the registration itself was started.
        ASSERT_TRUE(a.scheduleReconnect(State::Type::Error));
        EXPECT_EQ(a.scheduledReconnectMs(), krel::optional<std::int32_t>(expected[i]));
        const int before = a.registers;
        advance(expected[i] - 1);
        EXPECT_EQ(a.registers, before) << "not before its time";
        advance(1);
        EXPECT_EQ(a.registers, before + 1);
        EXPECT_FALSE(a.scheduledReconnectMs());
    }
    // The result only says whether a reconnect was waiting. The call starts the sequence again in
    // either case: the next Error gets 500, where a thirteenth failure in a row would have waited
    // 20000.
    EXPECT_FALSE(a.cancelReconnect()) << "nothing scheduled";
    ASSERT_TRUE(a.scheduleReconnect(State::Type::Error));
    EXPECT_EQ(a.scheduledReconnectMs(), krel::optional<std::int32_t>(500)) << "a success started again";

    // A sooner reconnect replaces a later one; a later one is ignored.
    EXPECT_TRUE(a.cancelReconnect());
    ASSERT_TRUE(a.scheduleReconnect(State::Type::Unauthorized));
    EXPECT_EQ(a.scheduledReconnectMs(), krel::optional<std::int32_t>(3600 * 1000));
    // The hour for a refused password uses up no step of the growing sequence, as the Error right
    // after it still gets the first delay. With 500 below 3600000, the new reconnect takes the
    // place of the waiting one.
    EXPECT_TRUE(a.scheduleReconnect(State::Type::Error));
    EXPECT_EQ(a.scheduledReconnectMs(), krel::optional<std::int32_t>(500));
    EXPECT_FALSE(a.scheduleReconnect(State::Type::Unauthorized));
    const std::string text(a.reconnect().text().view());
    // The time in the middle of the text depends on the clock, so only the fixed start and the
    // fixed end are compared; rfind with position 0 is a test for a prefix.
    EXPECT_EQ(text.rfind("ReconnectMessage{ interval: 500, nextUpdateTime: ", 0), 0u) << text;
    EXPECT_NE(text.find(" GMT, armed: 1 }"), std::string::npos) << text;
    const int before = a.registers;
    advance(500);
    EXPECT_EQ(a.registers, before + 1);
    // Runs past the moment at which the hour-long reconnect would have fired had it stayed armed
    // beside the sooner one.
    advance(3600 * 1000);
    EXPECT_EQ(a.registers, before + 1) << "the replaced hour-long wait is gone";

    // Unregistering cancels the reconnect and starts the delays again.
    ASSERT_TRUE(a.scheduleReconnect(State::Type::Error));
    controller.wanted = false;
    a.refresh();
    EXPECT_FALSE(a.scheduledReconnectMs());
    // 20000 is the longest delay after an error, so a reconnect that survived the unregistration
    // would fire within this step.
    advance(20000);
    EXPECT_EQ(a.registers, before + 1);
}

// A pre-registration action that reports from a later message, as actions must.
class ScriptedAction final : public PreRegAction::Agent {
public:
    // The counter belongs to the test and is shared by its actions, so it can still be read when
    // the actions themselves have been destroyed.
    explicit ScriptedAction(int& cancels, bool starts = true) : _cancels(cancels), _starts(starts) {}
    // Keeps the completion even when it answers false; it is for the caller to treat such an
    // action as done.
    bool triggerNow(Completion completion) override {
        _done = std::move(completion);
        return _starts;
    }
    // Dropping the completion also silences a finish() whose message is already in the queue: that
    // message finds nothing to call.
    void cancel() override {
        _done = Completion();
        ++_cancels;
    }
    // The completion is moved out and the member emptied before the call. The callable thus
    // survives if the action is cancelled or destroyed while it runs, and a second finish() has
    // nothing left to report.
    void finish(bool ok) {
        _source.post(krel::make_message([this, ok] {
            Completion done = std::move(_done);
            _done = Completion();
            if (done)
                done(this, ok);
        }));
    }
    // True while a completion is held, so it turns false again after cancel() or once the report
    // has been made.
    bool triggered() const { return static_cast<bool>(_done); }

private:
    int& _cancels;
    bool _starts;
    Completion _done;
    krel::message::source _source;
};

TEST_F(RegistrationFeature, PreRegistrationActionsHoldTheRegistrationUntilAllSayYes) {
    RegAgent& a = make();
    // Plain pointers for looking at the actions; the auto_ptr returned by the factory hands
    // ownership to the feature. An entry may be used only while the feature still keeps that
    // action.
    std::vector<ScriptedAction*> made;
    int cancels = 0;
    const auto factory = [&](const Account&) {
        auto* action = new ScriptedAction(cancels);
        made.push_back(action);
        return krel::auto_ptr<PreRegAction::Agent>(action);
    };
    // Three factories give two actions, and the ids 0 and 1 checked below number the actions made,
    // not the factories asked.
    a.usePreRegActionFactories({factory, [](const Account&) { return krel::auto_ptr<PreRegAction::Agent>(); }, factory});
    controller.wanted = true;
    a.refresh();
    ASSERT_EQ(made.size(), 2u) << "a factory answering null adds no action";
    EXPECT_TRUE(made[0]->triggered());
    EXPECT_TRUE(made[1]->triggered());
    EXPECT_EQ(made[0]->getId(), 0);
    EXPECT_EQ(made[1]->getId(), 1);
    EXPECT_EQ(made[0]->agent(), static_cast<AgentBase*>(&a));
    EXPECT_TRUE(a.preRegActionRunning());
    EXPECT_EQ(a.registers, 0);

    made[1]->finish(true);
    pump->run_until_idle();
    EXPECT_EQ(a.registers, 0) << "one action still runs";
    made[0]->finish(true);
    pump->run_until_idle();
    EXPECT_EQ(a.registers, 1);
    EXPECT_FALSE(a.preRegActionRunning());
    EXPECT_EQ(a.notices, 1);

    // A no ends the attempt; the next reregister builds the actions again, and cancels a running set.
    made.clear();
    a.reregister();
    ASSERT_EQ(made.size(), 2u);
    // Both answers are queued before the pump runs. The yes that follows the no must not revive
    // the attempt, so the count stays at 1.
    made[0]->finish(false);
    made[1]->finish(true);
    pump->run_until_idle();
    EXPECT_EQ(a.registers, 1);
    EXPECT_FALSE(a.preRegActionRunning());

    made.clear();
    a.reregister();
    ASSERT_EQ(made.size(), 2u);
    // Starts the count afresh, so that only the cancellations caused by the next reregister() are
    // seen.
    cancels = 0;
    a.reregister();
    EXPECT_EQ(cancels, 2) << "the running set was cancelled";
    EXPECT_EQ(made.size(), 4u);
    // Entries 0 and 1 belong to the cancelled set and are not touched again; 2 and 3 are the set
    // that now decides.
    made[2]->finish(true);
    made[3]->finish(true);
    pump->run_until_idle();
    EXPECT_EQ(a.registers, 2);
}

TEST(PreRegActionCollection, StartsAllReportsOnceAndNeverAfterCancel) {
    // This test has no fixture, so it holds the loop itself. The inner block makes sure the pump
    // and the collections are gone before the loop is released.
    krel::message_loop::acquire();
    {
        krel::message_pump pump;
        int cancels = 0;
        // Makes one action per flag, in order. The collection owns the actions, while out keeps
        // plain pointers through which the test can finish them.
        const auto build = [&](std::vector<ScriptedAction*>& out, std::vector<bool> starts) {
            std::vector<krel::auto_ptr<PreRegAction::Agent>> actions;
            for (bool s : starts) {
                out.push_back(new ScriptedAction(cancels, s));
                actions.emplace_back(out.back());
            }
            return std::make_unique<PreRegAction::AgentCollection>(std::move(actions));
        };
        std::vector<ScriptedAction*> members;
        auto collection = build(members, {true, false});
        int reports = 0;
        bool result = true;
        // False does not mean that nothing runs. With {true, false} the first member is still
        // waited for, and its yes alone makes the result yes, so a member that did not start does
        // not count as a no.
        EXPECT_FALSE(collection->triggerNow([&](PreRegAction::Agent* who, bool ok) {
            EXPECT_EQ(who, collection.get());
            ++reports;
            result = ok;
        })) << "one member did not start";
        EXPECT_EQ(collection->memberCount(), 1u) << "the member that did not start is done";
        members[0]->finish(true);
        EXPECT_EQ(reports, 0) << "never from inside";
        pump.run_until_idle();
        EXPECT_EQ(reports, 1);
        EXPECT_TRUE(result);
        EXPECT_EQ(collection->memberCount(), 0u);

        // Nothing started: done at once, from a later message.
        members.clear();
        collection = build(members, {false});
        reports = 0;
        EXPECT_FALSE(collection->triggerNow([&](PreRegAction::Agent*, bool ok) {
            ++reports;
            result = ok;
        }));
        EXPECT_EQ(reports, 0);
        pump.run_until_idle();
        EXPECT_EQ(reports, 1);
        EXPECT_TRUE(result);

        // Starts from 1, so a report that came in spite of the cancellation would show as 2.
        reports = 1;
        cancels = 0;
        members.clear();
        collection = build(members, {true, true});
        EXPECT_TRUE(collection->triggerNow([&](PreRegAction::Agent*, bool) { ++reports; }));
        members[0]->finish(true);
        pump.run_until_idle();
        collection->cancel();
        EXPECT_EQ(cancels, 1) << "only the member still running";
        pump.run_until_idle();
        EXPECT_EQ(reports, 1) << "cancelled: no report";
        // The queue runs once more after the collection is gone, in case a message left in it
        // still led to a report.
        collection.reset();
        pump.run_until_idle();
    }
    krel::message_loop::release();
}

// The position source the feature and the wait subscribe to, delivering by hand.
class ManualLocationEngine final : public Rurezizer::LocationEngine {
public:
    struct Subscription {
        const void* key;
        SubscriptionOptions options;
    };
    // The key stands for the subscriber and may be in the list once: a second subscription under
    // it is refused and leaves the first one's options as they were.
    bool subscribeForLocationChanges(const void* key, SubscriptionOptions options) override {
        if (find(key))
            return false;
        subscriptions.push_back({key, std::move(options)});
        return true;
    }
    void unsubscribeFromLocationChanges(const void* key) override {
        std::erase_if(subscriptions, [&](const Subscription& s) { return s.key == key; });
    }
    bool isSupported() override { return true; }
    Status status() override { return Status::Running; }
    krel::optional<Rurezizer::Location> location() override { return last; }

    // The result points into the vector, so it is good only until the next subscription or
    // unsubscription.
    const Subscription* find(const void* key) const {
        for (const Subscription& s : subscriptions)
            if (s.key == key)
                return &s;
        return nullptr;
    }
    // To every subscriber, as the engine does; a subscriber may leave while it is called.
    void deliver(krel::optional<Rurezizer::Location> location) {
        // Callbacks may unsubscribe, which erases from the vector, so the loop runs over a copy.
        // The lookup before each call then skips a subscriber that an earlier callback of the same
        // delivery removed.
        const std::vector<Subscription> snapshot = subscriptions;
        for (const Subscription& s : snapshot)
            if (find(s.key) && s.options.callback)
                s.options.callback(location);
    }
    void deliver(double latitude, double longitude) { deliver(Rurezizer::Location{latitude, longitude, 25, 0}); }

    std::vector<Subscription> subscriptions;
    // What location() answers when asked. deliver() does not set it, so a test can tell a position
    // pushed to the subscribers from one the engine merely knows.
    krel::optional<Rurezizer::Location> last;
};

TEST_F(RegistrationFeature, FirstValidLocationStartsTheRegistration) {
    ring.stored["regLocationPolicy"] = "required";
    ring.stored["regLocationPolicyIntervalSeconds"] = "30";
    ManualLocationEngine engine;
    RegAgent& a = make();
    a.useLocationEngine(&engine);
    a.refresh();
    EXPECT_EQ(engine.find(&a), nullptr) << "not wanted: no location asked for";
    controller.wanted = true;
    a.refresh();
    // The feature subscribes under its own address. As the second base it lies at another address
    // than the agent, so the pointer has to be cast to that base before it becomes a const void*
    // key.
    const ManualLocationEngine::Subscription* subscription =
        engine.find(static_cast<AgentWithRegistration*>(&a));
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(subscription->options.minimumIntervalSeconds, 30);
    EXPECT_EQ(subscription->options.option, 1);
    // Read after the refresh, which has already registered once, so that the checks below count
    // only what the locations cause.
    const int registers = a.registers;

    // One position just past each bound: latitude runs from -90 to 90 and longitude from -180 to
    // 180. Such a position is not stored and does not use up the first location either, since the
    // valid one below still registers.
    const struct {
        double latitude, longitude;
        bool stored;
    } outside[] = {{91, 0, false}, {-90.5, 0, false}, {0, 180.01, false}, {0, -181, false}};
    for (const auto& c : outside) {
        engine.deliver(c.latitude, c.longitude);
        EXPECT_FALSE(a.location) << c.latitude << "," << c.longitude;
    }
    EXPECT_EQ(a.registers, registers);

    engine.deliver(90, -180);
    ASSERT_TRUE(a.location) << "the bounds are valid";
    EXPECT_EQ(a.location->latitude, 90);
    EXPECT_EQ(a.location->uncertainty, 25);
    EXPECT_EQ(a.registers, registers + 1);
    engine.deliver(50, 14);
    EXPECT_EQ(a.location->latitude, 50) << "later fixes only update the location";
    EXPECT_EQ(a.registers, registers + 1);

    controller.wanted = false;
    a.refresh();
    EXPECT_TRUE(engine.subscriptions.empty());
    // The engine is local to the test and the agent holds a pointer to it, so the agent has to go
    // here and not in the fixture's destructor, which runs later.
    agent.reset();
}

TEST_F(RegistrationFeature, FirstLocationWaitsNotForARegistrationUnderWay) {
    ring.stored["regLocationPolicy"] = "optional";
    ManualLocationEngine engine;
    for (State::Type state : {State::Type::Registered, State::Type::Registering}) {
        RegAgent& a = make();
        a.useLocationEngine(&engine);
        controller.wanted = true;
        a.refresh();
        // Set after the refresh has made its own registration. From either state the location is
        // stored, but no second registration is started.
        a.state = state;
        const int registers = a.registers;
        engine.deliver(10, 10);
        EXPECT_TRUE(a.location);
        EXPECT_EQ(a.registers, registers) << State::name(state);
        agent.reset();
    }
}

// While the relay may still hold the registration, the about-to-register request is repeated after
// growing delays; once the relay lets go, the agent registers.
TEST_F(RegistrationFeature, RelayHandoffRetriesGrowByHalfUntilTheRelayLetsGo) {
    RegAgent& a = make("<icm>push</icm>");
    int retries = 0;
    a.useHandoffRetry([&] { ++retries; });
    controller.wanted = true;
    a.state = State::Type::PushHandshake;
    a.refresh();
    EXPECT_EQ(a.registers, 0) << "push handshake: the relay may hold the registration";
    // The delays are 500 times 1.5 to the power n, cut to whole milliseconds only at the end: n =
    // 4 gives 2531.25 and so 2531, where half as much again as the already cut 1687 would give
    // 2530. From n = 7 on the delay stays at 8542.
    for (std::int32_t delay : {500, 750, 1125, 1687, 2531, 3796, 5695, 8542, 8542}) {
        SCOPED_TRACE(delay);
        // Each round reports the state anew, and that arms the one retry the round then waits for.
        a.onPelsoStateChanged(1);
        const int before = retries;
        advance(delay - 1);
        EXPECT_EQ(retries, before);
        advance(1);
        EXPECT_EQ(retries, before + 1);
    }
    a.state = State::Type::NotRegistered;
    a.onPelsoStateChanged(2);
    EXPECT_EQ(a.registers, 1);
    EXPECT_EQ(a.handoffRetryIndex(), 0);
    a.state = State::Type::PushHandshake;
    a.onPelsoStateChanged(1);
    advance(499);
    // Nine retries came from the loop above; the tenth is due at 500 and not at 8542, because the
    // registration in between set the index back to 0.
    EXPECT_EQ(retries, 9);
    advance(1);
    EXPECT_EQ(retries, 10) << "the delays started again";
}

TEST_F(RegistrationFeature, UserAgentOverrideChangeRegistersAgainOnlyWhenWanted) {
    RegAgent& a = make();
    a.refresh();
    keys.userAgentOverride.setStringValue("Phone/2");
    EXPECT_EQ(a.registers, 0);
    controller.wanted = true;
    a.refresh();
    EXPECT_EQ(a.registers, 1);
    // The change of the key alone registers again, with no refresh and no run of the pump in
    // between.
    keys.userAgentOverride.setStringValue("Phone/3");
    EXPECT_EQ(a.registers, 2);
    agent.reset();
    // The keys outlive the agent, so this change would reach a destroyed object if the agent had
    // left its listener behind.
    keys.userAgentOverride.setStringValue("Phone/4");
}

// The wait for a location: how each policy ends it, what the agent is given, and that a cancelled
// wait reports nothing.
TEST_F(RegistrationFeature, WaitForLocationEndsAtTheFirstUsableUpdateOrAfterFifteenSeconds) {
    using Wait = PreRegAction::WaitForLocation;
    const krel::optional<Rurezizer::Location> none;
    const krel::optional<Rurezizer::Location> valid = Rurezizer::Location{48.1, 11.5, 10, 0};
    const krel::optional<Rurezizer::Location> invalid = Rurezizer::Location{95, 0, 10, 0};
    // The policy decides what an update without a usable position means. An empty one ends the
    // wait with yes under "optional" but is ignored under "required", while an invalid one under
    // "required" ends it with no.
    const struct {
        const char* name;
        const char* policy;
        krel::optional<Rurezizer::Location> update; // delivered at once, when set
        // Kept apart from update, because an empty update is a case of its own: none with true is
        // an update without a position, none with false is no update at all.
        bool deliver;
        krel::optional<Rurezizer::Location> lastAtTick;
        std::int32_t endsAfterMs; // 0: ends with the update
        bool proceed;
        bool locationGiven;
    } cases[] = {
        {"valid update", "required", valid, true, none, 0, true, true},
        {"empty update, optional", "optional", none, true, none, 0, true, false},
        {"invalid update, required", "required", invalid, true, none, 0, false, false},
        {"empty update ignored under required, then the limit", "required", none, true, none, 15000, false, false},
        {"nothing comes, optionalWithWait", "optionalWithWait", none, false, none, 15000, true, false},
        {"the engine knows one at the third tick", "required", none, false, valid, 3000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ring.stored["regLocationPolicy"] = c.policy;
        ring.stored["regLocationPolicyIntervalSeconds"] = "45";
        ManualLocationEngine engine;
        RegAgent& a = make();
        auto wait = std::make_unique<Wait>();
        wait->setAgent(&a);
        wait->useLocationEngine(&engine);
        int reports = 0;
        // Starts as the opposite of what is expected, so the check below passes only if the report
        // really set it.
        bool proceed = !c.proceed;
        ASSERT_TRUE(wait->triggerNow([&](PreRegAction::Agent* who, bool ok) {
            EXPECT_EQ(who, wait.get());
            ++reports;
            proceed = ok;
        }));
        ASSERT_NE(engine.find(wait.get()), nullptr);
        EXPECT_EQ(engine.find(wait.get())->options.minimumIntervalSeconds, 45);
        EXPECT_EQ(engine.find(wait.get())->options.option, 1);
        if (c.deliver)
            engine.deliver(c.update);
        if (c.endsAfterMs == 0) {
            EXPECT_EQ(reports, 0) << "never from inside";
            pump->run_until_idle();
        } else {
            // The wait looks at the engine once a second. For 15000 it is still silent at 14000;
            // for 3000 the position is put into the engine at 2000, so that the third tick is the
            // one to find it.
            advance(c.endsAfterMs - 1000);
            EXPECT_EQ(reports, 0) << "still waiting a tick before the end";
            engine.last = c.lastAtTick;
            advance(1000);
        }
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(proceed, c.proceed);
        EXPECT_EQ(a.location.has_value(), c.locationGiven);
        EXPECT_TRUE(engine.subscriptions.empty() || !engine.find(wait.get())) << "unsubscribed";
        EXPECT_FALSE(wait->waiting());
        // Longer than the whole limit of 15000, so a timer that was still running would report a
        // second time here.
        advance(20000);
        EXPECT_EQ(reports, 1) << "once";
        wait.reset();
        agent.reset();
    }

    // Cancelled: the agent still gets the location, the completion never comes.
    ring.stored["regLocationPolicy"] = "optional";
    ManualLocationEngine engine;
    RegAgent& a = make();
    Wait wait;
    wait.setAgent(&a);
    wait.useLocationEngine(&engine);
    int reports = 0;
    wait.triggerNow([&](PreRegAction::Agent*, bool) { ++reports; });
    engine.deliver(valid);
    // The delivery has already ended the wait, but its report is still in the queue; the
    // cancellation has to withdraw it before the pump runs.
    wait.cancel();
    pump->run_until_idle();
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(a.location);
    agent.reset();
}

// The built-in wait under "required" holds the registration until a location comes, then lets it go.
TEST_F(RegistrationFeature, RequiredLocationHoldsTheRegistrationUntilOneComes) {
    ring.stored["regLocationPolicy"] = "required";
    ManualLocationEngine engine;
    RegAgent& a = make();
    a.useLocationEngine(&engine);
    // The factory returns the base type, so the wait is cast back to be given the engine. It is
    // the same engine the agent's own feature listens to.
    a.usePreRegActionFactories({[&](const Account&) {
        auto wait = krel::auto_ptr<PreRegAction::Agent>(new PreRegAction::WaitForLocation());
        static_cast<PreRegAction::WaitForLocation*>(wait.get())->useLocationEngine(&engine);
        return wait;
    }});
    controller.wanted = true;
    a.refresh();
    EXPECT_TRUE(a.preRegActionRunning());
    advance(14000);
    EXPECT_EQ(a.registers, 0);
    advance(1000);
    EXPECT_EQ(a.registers, 0) << "no location by the limit: required blocks";
    EXPECT_FALSE(a.preRegActionRunning());

    a.reregister();
    engine.last = Rurezizer::Location{1, 2, 3, 0};
    engine.deliver(engine.last);
    // Allows up to three ticks and stops at the first registration. The feature and the wait both
    // hear of the position, and together they must start one registration, not two.
    for (int tick = 0; tick < 3 && a.registers == 0; ++tick)
        advance(1000);
    EXPECT_EQ(a.registers, 1);
    ASSERT_TRUE(a.location);
    EXPECT_EQ(a.location->longitude, 2);
    agent.reset();
}

} // namespace
