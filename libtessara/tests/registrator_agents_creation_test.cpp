// The agents collection's reconciliation with the settings file: which documents make which agents,
// updates in place and replacements, retirement, push-only agents, the licence condition, and the
// per-account call and video queries.

#include "registrator_agents_test_support.h"

#include "shared/EventHistory/Event.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgentForGsm.h"

namespace {

using agents_test::Fixture;
using agents_test::str;
using agents_test::TestAgent;
using Registrator::State::Type;

// Both optional parts are pasted in unescaped. The attributes follow the id's closing quote
// directly and so must begin with a space, as in " disabled=\"1\""; the extra elements come after
// the host.
std::string sipAccount(const std::string& id, const std::string& extra = "", const std::string& attributes = "") {
    return "<account id=\"" + id + "\"" + attributes + "><username>alice</username><host>sip.example.org</host>" + extra +
           "</account>";
}

TEST(RegistratorAgentsCreation, TheTypeChoosesTheAgentAndInvalidDocumentsMakeNone) {
    struct {
        const char* document;
        const char* kind; // nullptr: no agent
    } cases[] = {
        {"<account id='a'><username>u</username><host>h.example</host></account>", "regular"},
        {"<account id='a' type='sip'><username>u</username><host>h.example</host></account>", "regular"},
        {"<account id='a' type='SIP'><username>u</username><host>h.example</host></account>", nullptr},
        {"<account id='a' type='xmpp'><username>u</username><host>h.example</host></account>", "xmpp"},
        {"<account id='a' type='xmpp'><host>h.example</host></account>", nullptr},
        {"<account id='a' type='sip'><username>u</username></account>", nullptr},
        {"<account id='a'><username>u</username><host>0.0.0.0</host></account>", nullptr},
        {"<account id='a'><username>u</username><host>10.1.2.3</host></account>", "regular"},
        // A cellular account is never tested for a user name or a host.
        {"<account id='a' type='gsm'/>", "GSM"},
        {"<account id='a' type='fax'><username>u</username><host>h.example</host></account>", nullptr},
    };
    // One fixture serves all rows although they share the id "a", because newAgentForXml() leaves
    // the collection as it was.
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto agent = f.agents->newAgentForXml(agents_test::xml(c.document));
        if (!c.kind) {
            EXPECT_EQ(agent, nullptr);
            continue;
        }
        ASSERT_NE(agent, nullptr);
        EXPECT_EQ(agent->getKind(), std::string_view(c.kind));
        EXPECT_EQ(str(agent->getAgentId()), "a");
        // Made, not filed.
        EXPECT_EQ(f.filed(), "");
    }
    // Every agent made through a maker was refreshed once.
    for (const auto& trace : f.traces["a"])
        EXPECT_EQ(trace->refreshes, 1);
}

// Walks one account through an update in place, two replacements, disabling, enabling and
// deletion. Each step starts from the document the step before it stored, so their order matters.
TEST(RegistratorAgentsCreation, ReconciliationFollowsTheStoreAndKeepsListenersInStep) {
    Fixture f;
    std::vector<std::string> heard;
    krel::handle2 added = f.agents->addAccountAddedListener(
        [&](const Registrator::Account& a) { heard.push_back("+" + str(a.id())); });
    krel::handle2 removed = f.agents->addAccountRemovedListener(
        [&](const Registrator::Account& a) { heard.push_back("-" + str(a.id())); });

    f.store(sipAccount("a"));
    f.store(sipAccount("b", "", " disabled=\"1\""));
    f.store("<account id=\"g\" type=\"gsm\"/>");
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "a:regular,g:GSM");
    // The notices come in another order than the filed list: g is announced before a. The disabled
    // b is neither announced nor filed.
    EXPECT_EQ(heard, (std::vector<std::string>{"+g", "+a"}));
    // Kept to tell an update from a replacement: after an update the collection must still hold
    // this very object.
    TestAgent* first = f.agent("a");
    ASSERT_NE(first, nullptr);

    // A user-name change is an update of the same agent.
    heard.clear();
    f.store("<account id=\"a\"><username>bob</username><host>sip.example.org</host></account>");
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.agent("a"), first);
    EXPECT_EQ(f.traces["a"].back()->updates, 1);
    EXPECT_EQ(str(first->getAccount().username), "bob");
    EXPECT_TRUE(heard.empty());

    // A new selector, or a new relay server, is another registration at the relay: the agent is
    // replaced, the old one retired and kept until it has unregistered.
    struct {
        const char* extra;
    } replacing[] = {{"<selector>S1</selector>"}, {"<selector>S1</selector><pelsoHost>relay.example</pelsoHost>"}};
    // The steps build on each other. The second keeps selector S1 and adds only the relay host, so
    // each replacement is caused by a single changed element.
    for (const auto& step : replacing) {
        SCOPED_TRACE(step.extra);
        heard.clear();
        // Agents retired in earlier steps may still be in the sweep, so the step is measured as
        // one more than before and not as a fixed size.
        const std::size_t dying = Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().size();
        // Taken before the update, because afterwards the last trace is that of the replacement.
        // The copy keeps the old agent's record at hand for the checks on its retirement.
        auto old = f.traces["a"].back();
        f.store(sipAccount("a", step.extra));
        f.agents->updateAllAccounts();
        // The removal is heard before the addition, so a listener never has to hold two agents for
        // one account id.
        EXPECT_EQ(heard, (std::vector<std::string>{"-a", "+a"}));
        EXPECT_EQ(old->retired, 1);
        EXPECT_FALSE(old->destroyed);
        EXPECT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().size(), dying + 1);
        ASSERT_NE(f.agent("a"), nullptr);
        // The filed agent carries the newest trace, so it is the replacement and not the retired
        // agent put back.
        EXPECT_EQ(f.agent("a")->trace, f.traces["a"].back());
        EXPECT_EQ(f.traces["a"].back()->refreshes, 1);
    }

    // Disabling retires; enabling makes a fresh agent; deleting retires again.
    heard.clear();
    // Selector and relay host stay as they were, so the disabled attribute alone is what takes the
    // agent away.
    f.store(sipAccount("a", "<selector>S1</selector><pelsoHost>relay.example</pelsoHost>", " disabled=\"1\""));
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "g:GSM");
    f.store(sipAccount("a"));
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "a:regular,g:GSM");
    f.remove("a");
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "g:GSM");
    EXPECT_EQ(heard, (std::vector<std::string>{"-a", "+a", "-a"}));
    // Four agents were made for this account: the first, one for the selector, one for the relay
    // host and one on enabling. The user name change made none. By now each has been retired, and
    // exactly once.
    for (const auto& trace : f.traces["a"])
        EXPECT_EQ(trace->retired, 1);

    // Released listeners hear nothing more.
    added.reset();
    removed.reset();
    heard.clear();
    // A new enabled account would have been announced as "+c" had the listener still been
    // attached.
    f.store(sipAccount("c"));
    f.agents->updateAllAccounts();
    EXPECT_TRUE(heard.empty());
}

// The import mark outranks the rest of the document: neither the changed user name nor the
// disabled attribute is acted on while it is set.
TEST(RegistratorAgentsCreation, AnAccountWaitingForImportKeepsWhateverAgentItHas) {
    Fixture f;
    f.store(sipAccount("a"));
    f.agents->updateAllAccounts();
    TestAgent* agent = f.agent("a");
    ASSERT_NE(agent, nullptr);
    // Without the import mark, disabled="1" alone would retire the agent, as the reconciliation
    // test shows.
    f.store(sipAccount("a", "<username>other</username>", " import=\"1\" disabled=\"1\""));
    f.agents->updateAccount(krel::string(std::string_view("a")));
    EXPECT_EQ(f.agent("a"), agent);
    EXPECT_EQ(agent->trace->updates, 0);
    EXPECT_EQ(agent->trace->retired, 0);
}

TEST(RegistratorAgentsCreation, TheLicenceConditionRemovesAndRestoresEveryAgent) {
    Fixture f;
    f.store(sipAccount("a"));
    f.store("<account id=\"g\" type=\"gsm\"/>");
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "a:regular,g:GSM");

    // A licence address with no agreement recorded is enough to hold back every kind of agent, the
    // cellular one included.
    f.keys().eulaUrl.overrideDefault(krel::string_ref("https://eula.example/"));
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "");

    // Agreeing is a settings change the collection acts on by itself, and the new agents fetch the
    // messages that waited meanwhile.
    f.keys().eulaAgreed.setValue(true);
    // No updateAllAccounts() here: settingsChanged() has to notice the agreement and reconcile by
    // itself.
    f.agents->settingsChanged();
    EXPECT_EQ(f.filed(), "a:regular,g:GSM");
    EXPECT_EQ(f.traces["a"].back()->fetches, 1);

    // Becoming active reconciles and fetches as well.
    f.keys().eulaAgreed.clearChanged();
    f.agents->activate();
    EXPECT_EQ(f.traces["a"].back()->fetches, 2);
    // Two agents in all: the one the licence took away and the one made on agreement. activate()
    // found that second agent current and kept it, so its fetch count went from 1 to 2 without a
    // third agent being made.
    EXPECT_EQ(f.traces["a"].size(), 2u);
}

// A push agent is filed under an id of its own beside the account's agent. Reconciling accounts
// leaves it alone; killPushAgents() removes it, and only once the readiness function given with
// the maker agrees.
TEST(RegistratorAgentsCreation, PushOnlyAgentsLeaveOnlyThroughTheSweepWhenReady) {
    Fixture f;
    std::vector<std::string> made;
    f.agents->setPushAgentMaker(
        [&](Registrator::Agents& owner, krel::string_ref selector, const Registrator::Account& account,
            const Registrator::AgentId& id, Registrator::AgentWithPush*, Registrator::AgentBase* accountAgent) {
            // Notes the arguments of each call, with "-" standing for a missing account agent. The
            // length of the list shows how often the maker ran.
            made.push_back(str(selector) + "/" + str(id) + "/" + (accountAgent ? str(accountAgent->getAgentId()) : "-"));
            return std::unique_ptr<Registrator::AgentBase>(std::make_unique<TestAgent>(
                Registrator::AgentKind::forPush, id.view(), &owner, account, std::make_shared<agents_test::Trace>()));
        },
        [](Registrator::AgentBase& agent) { return static_cast<TestAgent&>(agent).readyToDie; });
    f.store(sipAccount("a", "<selector>SEL</selector>"));
    f.agents->updateAllAccounts();
    // A copy by value, so it doesn't depend on the agent it was read from.
    const Registrator::Account account = f.agents->agentById(krel::string_ref("a"))->getAccount();
    const Registrator::AgentId pushId(std::string_view("@pelso:SEL"));

    Registrator::AgentBase* push = f.agents->pushAgentFor(krel::string_ref("SEL"), account, pushId, nullptr);
    ASSERT_NE(push, nullptr);
    // Asking again with the same id gives the filed agent back. The maker isn't run a second time,
    // which is why the list below has a single entry.
    EXPECT_EQ(f.agents->pushAgentFor(krel::string_ref("SEL"), account, pushId, nullptr), push);
    EXPECT_EQ(made, (std::vector<std::string>{"SEL/@pelso:SEL/a"}));
    EXPECT_EQ(f.filed(), "@pelso:SEL:forPush,a:regular");

    // The account's deletion takes its own agent only.
    f.remove("a");
    f.agents->updateAllAccounts();
    EXPECT_EQ(f.filed(), "@pelso:SEL:forPush");

    // The agent isn't ready yet, so this pass has to leave it filed.
    f.agents->killPushAgents();
    EXPECT_EQ(f.filed(), "@pelso:SEL:forPush");
    // The cast holds because the maker above makes nothing but TestAgent objects.
    static_cast<TestAgent*>(push)->readyToDie = true;
    f.agents->killPushAgents();
    EXPECT_EQ(f.filed(), "");
    // Leaving through killPushAgents() is a retirement like any other: the agent moves to the
    // sweep's list and is told once. It is looked for at the end of that list because the
    // account's own agent was retired before it.
    EXPECT_EQ(
        static_cast<TestAgent*>(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().back().get())
            ->trace->retired,
        1);
}

// The maker's exception leaves updateAccount() with the account's id added to its text, so a
// failure can be traced to one account. Nothing of the failed attempt stays filed.
TEST(RegistratorAgentsCreation, AFailureNamesTheAccountItHappenedFor) {
    Fixture f;
    f.agents->setSipAgentMaker([](Registrator::Agents&, const Registrator::Account&) -> std::unique_ptr<Registrator::AgentBase> {
        krel::raise(krel::runtime_exception("no user agent"), KREL_LOCATION);
    });
    f.store(sipAccount("broken"));
    f.store("<account id=\"g\" type=\"gsm\"/>");
    try {
        f.agents->updateAccount(krel::string(std::string_view("broken")));
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "no exception";
    } catch (const krel::exception& e) {
        const krel::string text = e.to_string();
        EXPECT_NE(str(text).find("updating account broken"), std::string::npos) << str(text);
    }
    // The other accounts are reconciled by their own calls.
    f.agents->updateAccount(krel::string(std::string_view("g")));
    EXPECT_EQ(f.filed(), "g:GSM");
}

// Two separate effects of settingsChanged(): the preference hooks run on each call, while the
// accounts are compared with the store only when a setting such as the mode has changed.
TEST(RegistratorAgentsCreation, SettingsChangesReachEveryAgentAndReconcileOnModeChanges) {
    Fixture f;
    f.store(sipAccount("a"));
    f.agents->updateAllAccounts();
    int hooks = 0;
    // The address of the counter serves as the hook's key and the counter itself as the result.
    f.agent("a")->addPreferenceHook(&hooks, [&] { ++hooks; });
    f.agents->settingsChanged();
    EXPECT_EQ(hooks, 1);

    // A mode change reconciles: an account disabled meanwhile goes.
    f.store(sipAccount("a", "", " disabled=\"1\""));
    // The account is already disabled in the store, yet its agent stays: no mode has changed, so
    // this call doesn't reconcile.
    f.agents->settingsChanged();
    EXPECT_EQ(f.filed(), "a:regular");
    // The changed mode makes the next settingsChanged() reconcile, and only then is the disabled
    // attribute acted on.
    f.keys().icm.setStringValue(krel::string_ref("push"));
    f.agents->settingsChanged();
    EXPECT_EQ(f.filed(), "");
}

// The relay's agent places a call when three things hold together: the account asks for it,
// registerNow is off and a push agent for the account's selector is filed. If one is missing, the
// account's own agent does it.
TEST(RegistratorAgentsCalls, CallsGoToTheAccountsAgentOrThroughTheRelaysAgent) {
    Fixture f;
    f.agents->setPushAgentMaker(
        [&](Registrator::Agents& owner, krel::string_ref, const Registrator::Account& account, const Registrator::AgentId& id,
            Registrator::AgentWithPush*, Registrator::AgentBase*) {
            return std::unique_ptr<Registrator::AgentBase>(std::make_unique<TestAgent>(
                Registrator::AgentKind::forPush, id.view(), &owner, account, std::make_shared<agents_test::Trace>()));
        },
        {});
    // Account a has both the selector and the relay setting; b has neither and serves as the
    // counter-example.
    f.store(sipAccount("a", "<selector>SEL</selector><outgoingCallsThroughPelso>1</outgoingCallsThroughPelso>"));
    f.store(sipAccount("b"));
    f.agents->updateAllAccounts();
    // The cast relies on the event having been created with type Call. The local pointer holds the
    // event until the call has been handed over.
    const auto callFor = [&](const char* account) {
        auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
        event->accountId = krel::string(std::string_view(account));
        auto* call = static_cast<Rurezizer::EventHistory::CallEvent*>(event.get());
        return f.agents->call(Registrator::Agents::CallEventPointer(call), {});
    };

    // Registering itself, or without a relay agent, the account's own agent places the call.
    f.agents->registerNow = false;
    (void)callFor("a");
    // The relay conditions are met but for the agent itself, which hasn't been made yet, so the
    // call falls back to the account's own.
    EXPECT_EQ(f.agent("a")->trace->calls, 1);
    Registrator::AgentBase* push = f.agents->pushAgentFor(
        krel::string_ref("SEL"), f.agent("a")->getAccount(), Registrator::AgentId(std::string_view("@pelso:SEL")), nullptr);
    ASSERT_NE(push, nullptr);
    (void)callFor("a");
    // Same account and same settings as before; the push agent filed in between is what redirects
    // the call.
    EXPECT_EQ(static_cast<TestAgent*>(push)->trace->calls, 1);
    f.agents->registerNow = true;
    (void)callFor("a");
    // The own agent goes from 1 to 2 calls: the call between was counted by the relay's agent, and
    // turning registerNow on brings calls back although that agent is still filed.
    EXPECT_EQ(f.agent("a")->trace->calls, 2);
    // Without the relay setting the relay's agent is never asked.
    f.agents->registerNow = false;
    (void)callFor("b");
    EXPECT_EQ(f.agent("b")->trace->calls, 1);
    EXPECT_EQ(static_cast<TestAgent*>(push)->trace->calls, 1);
    // With no agent to ask, the call comes back as null and no exception is thrown.
    EXPECT_EQ(callFor("nobody"), nullptr);
}

// Sending and receiving are decided separately. In the third row the account's 0 turns sending off
// against a shared true, while receiving, which the account doesn't mention, follows the shared
// key. A value that is neither 0 nor 1, such as "yes", counts as not set.
TEST(RegistratorAgentsCalls, VideoDefaultsTakeTheAccountsNetworkSettingBeforeTheSharedKey) {
    struct {
        const char* extra;
        Rurezizer::Network::Type network;
        bool sharedSend;
        bool sharedReceive;
        bool send;
        bool receive;
    } cases[] = {
        {"", Rurezizer::Network::Type::Wifi, false, true, false, true},
        {"", Rurezizer::Network::Type::Wifi, true, false, true, false},
        {"<autoSendVideoWifi>0</autoSendVideoWifi>", Rurezizer::Network::Type::Wifi, true, true, false, true},
        {"<autoSendVideoWifi>1</autoSendVideoWifi><autoReceiveVideoWifi>0</autoReceiveVideoWifi>",
         Rurezizer::Network::Type::Wifi, false, true, true, false},
        // The cellular settings apply on cellular networks only.
        {"<autoSendVideo3G>1</autoSendVideo3G>", Rurezizer::Network::Type::Wifi, false, true, false, true},
        {"<autoSendVideo3G>1</autoSendVideo3G><autoReceiveVideo3G>0</autoReceiveVideo3G>",
         Rurezizer::Network::Type::Cellular, false, true, true, false},
        {"<autoSendVideoWifi>yes</autoSendVideoWifi>", Rurezizer::Network::Type::Wifi, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // A new fixture for each row, so that no account or key value carries over from the row
        // before.
        Fixture f;
        f.keys().autoSendVideo.setValue(c.sharedSend);
        f.keys().autoReceiveVideo.setValue(c.sharedReceive);
        f.store(sipAccount("a", c.extra));
        f.agents->updateAllAccounts();
        EXPECT_EQ(f.agents->autoSendVideo(krel::string_ref("a"), c.network), c.send);
        EXPECT_EQ(f.agents->autoReceiveVideo(krel::string_ref("a"), c.network), c.receive);
        // An account without agent answers the shared keys.
        EXPECT_EQ(f.agents->autoSendVideo(krel::string_ref("x"), c.network), c.sharedSend);
        EXPECT_EQ(f.agents->autoReceiveVideo(krel::string_ref("x"), c.network), c.sharedReceive);
    }
}

// A change stored during a call waits for callEnded() with true; with false the agent stays as it
// was.
TEST(RegistratorAgentsCalls, AnEndedCallAppliesTheAccountsPendingChange) {
    Fixture f;
    f.store(sipAccount("a"));
    f.agents->updateAllAccounts();
    f.store(sipAccount("a", "", " disabled=\"1\""));
    f.agents->callEnded(krel::string_ref("a"), false);
    EXPECT_EQ(f.filed(), "a:regular");
    f.agents->callEnded(krel::string_ref("a"), true);
    EXPECT_EQ(f.filed(), "");
    // Without an agent for the account the download and the cellular functions start nothing.
    auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message);
    // The event names the account whose agent has just gone, so the refusals below come from the
    // missing agent and not from an unknown id.
    event->accountId = krel::string(std::string_view("a"));
    EXPECT_FALSE(f.agents->downloadAttachment(
        Registrator::Agents::MessageEventPointer(static_cast<Rurezizer::EventHistory::MessageEvent*>(event.get())), 0,
        false));
    EXPECT_FALSE(f.agents->requestCallThrough(krel::string_ref("a"), {}));
    EXPECT_FALSE(f.agents->dialCellular(krel::string_ref("a"), {}));
}

// The end of a call on an account nobody changed reaches the agent as an unchanged account (its
// listeners, a refresh) without a record built and compared; any difference, the registration state
// the agent writes back included, still goes through the full update.
TEST(RegistratorAgentsCalls, AnEndedCallOnAnUnchangedAccountIsHeardAsUnchanged) {
    Fixture f;
    f.store(sipAccount("a", "<expires>600</expires>"));
    f.agents->updateAllAccounts();
    TestAgent* agent = f.agent("a");
    ASSERT_NE(agent, nullptr);
    struct Heard {
        bool unchanged;
        bool sameRecord;
        std::string expires;
    };
    std::vector<Heard> heard;
    int marker = 0;
    // The address of the marker is the key under which the listener is taken off again at the end.
    agent->addAccountListener(&marker, [&](const Registrator::Account* previous, const Registrator::Account& next,
                                           bool unchanged) {
        // The two records are compared by address while the listener runs, and the text is copied
        // out, because the references needn't outlast the call.
        heard.push_back({unchanged, previous == &next, str(next.expires.view())});
    });
    // Making the agent has already refreshed it, so the refresh at the end of the call is counted
    // from here.
    const int refreshes = agent->trace->refreshes;
    f.agents->callEnded(krel::string_ref("a"), true);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].unchanged);
    EXPECT_TRUE(heard[0].sameRecord) << "the held record, not a copy";
    EXPECT_EQ(agent->trace->refreshes, refreshes + 1);
    EXPECT_EQ(f.agent("a"), agent);

    // A real difference: expires goes from 600 to 900, so the listener gets the old and the new
    // record as two objects.
    f.store(sipAccount("a", "<expires>900</expires>"));
    f.agents->callEnded(krel::string_ref("a"), true);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_FALSE(heard[1].unchanged);
    EXPECT_FALSE(heard[1].sameRecord);
    EXPECT_EQ(heard[1].expires, "900");
    EXPECT_EQ(str(agent->getAccount().expires.view()), "900");

    // A key the agent writes back is not a change of the account, but the record is built anew.
    f.store(sipAccount("a", "<expires>900</expires><sipRegistrationState>x</sipRegistrationState>"));
    f.agents->callEnded(krel::string_ref("a"), true);
    ASSERT_EQ(heard.size(), 3u);
    // The two answers part here: the account counts as unchanged although previous and next are
    // different objects. A listener therefore can't take "unchanged" to mean that the record it
    // knew is still the one held.
    EXPECT_TRUE(heard[2].unchanged);
    EXPECT_FALSE(heard[2].sameRecord);
    // The listener writes to locals of this test, so it is taken off while they still exist.
    agent->removeAccountListener(&marker);
}

// A cellular account is held as an agent like the others, but it has no registration and places no
// calls: its answers are null, false or NotRegistered throughout.
TEST(RegistratorAgentForGsm, NeverRegistersAndReleasesTheCallEventItIsGiven) {
    Fixture f;
    f.store("<account id=\"g\" type=\"gsm\"><title>SIM</title></account>");
    f.agents->updateAllAccounts();
    Registrator::AgentBase* agent = f.agents->agentById(krel::string_ref("g"));
    ASSERT_NE(agent, nullptr);
    // The cast shows that the collection made the real cellular class here and not one of the test
    // agents.
    EXPECT_NE(dynamic_cast<Registrator::AgentForGsm*>(agent), nullptr);

    auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
    EXPECT_EQ(agent->call(Registrator::Agents::CallEventPointer(static_cast<Rurezizer::EventHistory::CallEvent*>(event.get())), {}),
              nullptr);
    EXPECT_EQ(agent->readIncomingCall(), nullptr);

    // Refreshing must not start a registration; the state is read again after the title change for
    // the same reason.
    agent->refresh();
    EXPECT_EQ(agent->getCurrentState(), Type::NotRegistered);
    f.store("<account id=\"g\" type=\"gsm\"><title>SIM 2</title></account>");
    f.agents->updateAllAccounts();
    // A new title is an update in place, so the agent keeps its identity and only its account
    // record changes.
    EXPECT_EQ(f.agents->agentById(krel::string_ref("g")), agent);
    EXPECT_EQ(str(agent->getAccount().title), "SIM 2");
    EXPECT_EQ(agent->getCurrentState(), Type::NotRegistered);
    EXPECT_FALSE(agent->readyForIncoming());
    EXPECT_FALSE(agent->readyForOutgoing());
    // Null is the regular answer for a feature an agent lacks, so callers have to test for it.
    // That goes for the cellular functions too: being of the GSM kind doesn't bring them.
    EXPECT_EQ(agent->gsmFunctionsFeature(), nullptr);
    EXPECT_EQ(agent->registrationFeature(), nullptr);
    EXPECT_EQ(agent->pushFeature(), nullptr);
}

} // namespace
