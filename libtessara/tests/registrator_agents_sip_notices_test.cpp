// What the collection hears of the SIP agents it makes: their busy-lamp changes on the dialog-info
// notice and their account changes on the account-notice registry, each with the account id, until
// the agent is retired; the presence feature's storage follows the account. No user agent is made:
// the lamps are reported to the agent's busy-lamp field directly.

#include "registrator_agents_test_support.h"

#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"
#include "shared/Registrator/RegistratorAgentWithPresence.h"

namespace {

using agents_test::Fixture;
using agents_test::str;

class NoUserAgents final : public Registrator::AgentHost {
public:
    std::unique_ptr<Registrator::SipUserAgent> createUserAgent(Registrator::SipUserAgent::Settings,
                                                               const Registrator::Account&) override {
        return nullptr;
    }
};

// The fixed id "a" is the one the tests look up, and the single lamp entry "bob" is the one lamp()
// asks about. The arguments go into the XML unescaped, so they must not hold markup characters.
std::string account(const std::string& username, const std::string& presenceMethod) {
    return "<account id=\"a\"><username>" + username +
           "</username><host>sip.example.org</host><blf><e><uri>bob</uri></e></blf><presenceMethod>" +
           presenceMethod + "</presenceMethod></account>";
}

// Each report is a full one carrying the same dialog "d1", so a later report replaces the state of
// that dialog instead of adding a second one. Callers pass rising versions (1, 2, 3), as
// successive dialog-info documents carry them.
Rurezizer::BusyLampField::DialogInfo bobIs(Rurezizer::BusyLampField::DialogState state, std::int32_t version) {
    Rurezizer::BusyLampField::DialogInfo info;
    info.updateType = Rurezizer::BusyLampField::UpdateType::Full;
    info.version = version;
    info.entity = krel::stable_array<char>(std::string_view("sip:bob@sip.example.org"));
    Rurezizer::BusyLampField::Dialog dialog;
    dialog.id = krel::stable_array<char>(std::string_view("d1"));
    dialog.state = state;
    info.dialogs.push_back(dialog);
    return info;
}

std::string text(const krel::array<char>& id) { return std::string(id.data(), static_cast<std::size_t>(id.size())); }

struct SipNotices : Fixture {
    SipNotices() {
        agents->setSipAgentMaker([this](Registrator::Agents& owner, const Registrator::Account& made) {
            // The owner handed in becomes the agent's collection, so a lamp change in the agent
            // can find its way back to the notice slot set below.
            return std::unique_ptr<Registrator::AgentBase>(
                std::make_unique<Registrator::Agent>(host, nullptr, &owner, made, nullptr, &keys()));
        });
        agents->setDialogInfoCallback([this](const krel::array<char>& id) { lamps.push_back(text(id)); });
    }
    // The members here are destroyed before the Fixture base that has the collection. Emptying the
    // slot first keeps a late notice from writing to a lamps vector that no longer exists.
    ~SipNotices() { agents->setDialogInfoCallback({}); }

    // The cast gives null for an agent of another class, so the tests assert the result before
    // they use it.
    Registrator::Agent* sip() { return dynamic_cast<Registrator::Agent*>(agents->agentById(krel::string_ref("a"))); }
    // Asks the collection by account id instead of the agent, so the answer also shows whether the
    // account still has a live agent.
    std::string lamp() {
        return str(agents->dialogInfoFor(krel::string_ref("a"), krel::string_ref("bob")).state.to_string());
    }

    NoUserAgents host;
    std::vector<std::string> lamps;
};

TEST(RegistratorAgentsSipNotices, LampChangesReachTheDialogInfoNoticeUntilTheAgentIsRetired) {
    SipNotices f;
    f.store(account("alice", "none"));
    f.agents->updateAccount(krel::string(std::string_view("a")));
    Registrator::Agent* agent = f.sip();
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(agent->dialogInfoFeature(), nullptr);

    // Two reports before the loop turns: one notice.
    agent->dialogInfoFeature()->handleIncomingDialogInfo(bobIs(Rurezizer::BusyLampField::DialogState::Early, 1));
    agent->dialogInfoFeature()->handleIncomingDialogInfo(bobIs(Rurezizer::BusyLampField::DialogState::Confirmed, 2));
    // Notices are delivered from the loop, so the list is compared after the pump has run.
    f.pump->run_until_idle();
    EXPECT_EQ(f.lamps, (std::vector<std::string>{"a"}));
    EXPECT_EQ(f.lamp(), "Established");

    // Removal retires the agent into the dying list instead of deleting it at once, which lets the
    // test go on reporting lamps to its feature.
    f.agents->removeAccount(krel::string(std::string_view("a")));
    ASSERT_EQ(Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().size(), 1u);
    Registrator::AgentBase& dying = *Registrator::AgentsTestAccess::sweep(*f.agents).dyingAgents().front();
    dying.dialogInfoFeature()->handleIncomingDialogInfo(bobIs(Rurezizer::BusyLampField::DialogState::Terminated, 3));
    f.pump->run_until_idle();
    EXPECT_EQ(f.lamps, (std::vector<std::string>{"a"})) << "a retired agent's lamps are not the account's";
    // With no live agent under "a" the lookup answers "Unknown", neither the earlier "Established"
    // nor the retired agent's Terminated.
    EXPECT_EQ(f.lamp(), "Unknown");
}

TEST(RegistratorAgentsSipNotices, AnAccountChangeIsNoticedOnceTakenAndThePresenceStorageFollowsIt) {
    SipNotices f;
    f.store(account("alice", "publish"));
    f.agents->updateAccount(krel::string(std::string_view("a")));
    Registrator::Agent* agent = f.sip();
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(agent->presenceFeature(), nullptr);
    EXPECT_TRUE(agent->isPresenceEnabled());
    EXPECT_NE(agent->storage(), nullptr) << "presence published: a contact-list storage";

    std::vector<std::string> noticed;
    // The registration lasts as long as the returned handle, so it must be kept in a variable; an
    // empty callback, as tried below, gets a handle that tests false.
    krel::handle2 held = f.agents->addAccountNoticeCallback([&](const krel::array<char>& id) {
        // Told after the agent has taken the account.
        noticed.push_back(text(id) + " " + str(f.sip()->getAccount().username));
    });
    EXPECT_FALSE(f.agents->addAccountNoticeCallback({}));
    f.pump->run_until_idle();
    // Drops whatever the agent's creation produced, so the later comparison sees the notice of the
    // change alone.
    noticed.clear();

    // A change of the user name updates the agent in place.
    f.store(account("alicia", "none"));
    f.agents->updateAccount(krel::string(std::string_view("a")));
    // The same pointer shows that the agent was kept, not retired and made anew; the checks on
    // agent below depend on it.
    ASSERT_EQ(f.sip(), agent);
    EXPECT_TRUE(noticed.empty()) << "not inside the update";
    f.pump->run_until_idle();
    EXPECT_EQ(noticed, (std::vector<std::string>{"a alicia"}));
    EXPECT_FALSE(agent->isPresenceEnabled());
    EXPECT_EQ(agent->storage(), nullptr);

    // Released: nobody is told any more.
    held = krel::handle2();
    f.store(account("alice", "p2p"));
    f.agents->updateAccount(krel::string(std::string_view("a")));
    f.pump->run_until_idle();
    // Still the one notice from before the release, although the agent did take the change: "p2p"
    // brings its storage back.
    EXPECT_EQ(noticed.size(), 1u);
    EXPECT_NE(agent->storage(), nullptr);
}

} // namespace
