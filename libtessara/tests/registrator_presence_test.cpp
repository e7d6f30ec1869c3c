// The presence feature on a small test agent: presence URIs through the account's rewriting, the
// contact-list storage configuration derived from the account's settings, the storage replaced or
// removed with it, and account ids that must not name the local contact-list file.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "registrator_feature_test_support.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Registrator/RegistratorAgentWithPresence.h"
#include "shared/Registrator/RegistratorPresenceHolder.h"

namespace {

using feature_test::str;
using Registrator::AgentWithPresence;

// TestAgent is listed first, so it is built before the presence feature, which is handed this same
// object as its AgentBase. With the bases swapped, the feature's constructor would run before
// TestAgent(account) had set anything up.
class PresenceAgent final : public feature_test::TestAgent, public Registrator::AgentWithRlsPresence {
public:
    // The pointer comes in by reference. The fixture passes its own member, not a temporary, so
    // the reference stays valid as long as the fixture lives.
    PresenceAgent(const Registrator::Account& account, Rurezizer::Presence* const& presence,
                  Services services)
        : TestAgent(account), AgentWithRlsPresence(static_cast<Registrator::AgentBase&>(*this), presence,
                                                   nullptr, std::move(services)) {}
    // Any non-zero method counts as on, so "publish" and "p2p" act alike here. An account without
    // a presenceMethod element is off, and buildPresenceSettings then returns null.
    bool isPresenceEnabled() const override { return getAccount().presenceMethod != 0; }
    void withdrawPresence() override {}
    bool hasPresenceSession() const override { return false; }
    void presenceSettingsApplied() override {}
    const AgentWithPresence* presenceFeature() const override { return this; }
    AgentWithPresence* presenceFeature() override { return this; }
};

// Collects the text of log entries so that a test can count them. It has to exist before the code
// that logs runs, which is why the test creates it ahead of the agent.
class Warnings final : public krel::incident::consumer {
public:
    Warnings()
        : consumer(
              krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
                  // The scope is compared by address, so entries of other scopes are dropped
                  // whatever their level, and a level 2 entry of this scope is dropped too.
                  return in.scope == &Rurezizer::sdkLogScope && in.level >= 3
                             ? krel::incident::filter_result::deliver
                             : krel::incident::filter_result::none;
              })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        lines.push_back(str(e->message.view()));
    }
    std::vector<std::string> lines;
};

class PresenceFeature : public ::testing::Test {
protected:
    PresenceFeature() {
        // The loop is acquired before the pump is made, and the destructor undoes both in the
        // reverse order.
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~PresenceFeature() override {
        // The agent goes while the pump still exists, so work posted by its destruction is run by
        // the next line. Left to member destruction, it would end only after the loop had been
        // released.
        agent.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Builds an account from XML and puts a new agent in place. The arguments are pasted in
    // unescaped, so settings may hold whole elements while id and user must hold no markup. It can
    // be called again within a test: the new agent is constructed before the old one is destroyed.
    void make(const std::string& settings, const std::string& id = "acc1",
              const std::string& user = "alice") {
        AgentWithPresence::Services services;
        // A fixed folder makes the local file predictable: the id "acc1" has to give
        // "/home/u/.local/share/app/acc1.xml".
        services.dataFolder = [] {
            return krel::filesystem2::path(krel::string_ref("/home/u/.local/share/app"));
        };
        // The id is part of the answer, so a test can tell that the feature asked for the right
        // account: "acc1" gives "Phone/1.0 acc1".
        services.userAgent = [](krel::string_ref id) {
            return krel::string(std::string_view("Phone/1.0 " + str(id)));
        };
        services.rewritingContext = [](krel::string_ref) { return NumberRewriting::Context(); };
        agent = std::make_unique<PresenceAgent>(accounts("<account id=\"" + id + "\"><username>" + user +
                                                         "</username><authUsername>auth-alice</authUsername>"
                                                         "<password>pw</password><host>pbx.example.com</"
                                                         "host><presenceMethod>publish</presenceMethod>" +
                                                         settings + "</account>"),
                                                presence, services);
        // The rewriting rules are taken from the account the agent holds. This comes before a test
        // asks for presence URIs or for settings whose user identifier depends on the rules.
        agent->updateUriRewriting(agent->getAccount());
    }

    std::unique_ptr<krel::message_pump> pump;
    feature_test::Accounts accounts;
    Registrator::PresenceHolder holder;
    // Members are initialised in declaration order, so this has to stay below holder, whose object
    // it points to, and above agent, which is given a reference to it.
    Rurezizer::Presence* presence = holder.presence();
    std::unique_ptr<PresenceAgent> agent;
};

// Replaces a leading "00" with "+", so "0049301" becomes "+49301".
const std::string toUriRules =
    "<toUriRewriting><rule><conditions><condition type=\"startsWith\" param=\"00\"/></conditions>"
    "<actions><action type=\"replace\" param=\"+\"/></actions></rule></toUriRewriting>";
// Removes a leading "9", so "9201" becomes "201". It also turns the user name "9alice" into
// "alice".
const std::string accountRules =
    "<rewriting><rule><conditions><condition type=\"startsWith\" param=\"9\"/></conditions>"
    "<actions><action type=\"replace\" param=\"\"/></actions></rule></rewriting>";

TEST_F(PresenceFeature, PresenceUrisFollowTheAccountsRewriting) {
    struct Case {
        const char* name;
        std::string rules;
        const char* number;
        const char* uri;
    } cases[] = {
        {"NoRulesCompletesTheNumber", "", "201", "sip:201@pbx.example.com"},
        {"ToUriRewritingFirst", toUriRules + accountRules, "0049301", "sip:+49301@pbx.example.com"},
        {"RewritingWhenNoToUri", accountRules, "9201", "sip:201@pbx.example.com"},
        {"UnchangedNumberKeepsItsForm", accountRules, "sip:bob@other.example.org",
         "sip:bob@other.example.org"},
        {"UserPartOnly", "", "alice", "sip:alice@pbx.example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.rules);
        // Either rule list alone is enough for a rewriter. The two cases without rules still get a
        // complete URI, so completion does not depend on one.
        EXPECT_EQ(agent->hasUriRewriter(), !c.rules.empty());
        EXPECT_EQ(str(agent->makePresenceUri(krel::string_ref(c.number))), c.uri);
    }
}

TEST_F(PresenceFeature, StorageSettingsFromTheAccount) {
    // The storage word picks the parts: "local" gives a file, "xcap" the three documents, "both"
    // gives both. A missing or unknown word gives neither, yet the settings object itself is still
    // made because presence is on.
    struct Case {
        const char* name;
        std::string settings;
        std::string localFile; // "" none
        bool xcap;
        const char* user = "";
        const char* password = "";
        const char* xui = "";
        const char* listUri = "";
        const char* listName = "";
        // Entry i of this array and of auids describes the same document, in the order resource
        // lists, presence rules, RLS services. The docs array in the loop below must keep that
        // order.
        const char* documents[3] = {"index", "index", "index"};
        const char* auids[3] = {"resource-lists", "pres-rules", "rls-services"};
        // The word "rcs" gives 1 and also changes the derived list URI, which then ends in
        // ";pres-list=rcs" instead of "_buddies".
        int rcs = 0;
        bool user9 = false; // the account's user name is "9alice"
    } cases[] = {
        {.name = "NoStorageWord", .settings = "", .localFile = "", .xcap = false},
        {.name = "OtherWord",
         .settings = "<contactListStorage>cloud</contactListStorage>",
         .localFile = "",
         .xcap = false},
        {.name = "Local",
         .settings = "<contactListStorage>local</contactListStorage>",
         .localFile = "/home/u/.local/share/app/acc1.xml",
         .xcap = false},
        {.name = "BothWithSipAuth",
         .settings = "<contactListStorage>both</contactListStorage><xcapUrl>https://xcap.example.com/"
                     "xcap-root</xcapUrl>",
         .localFile = "/home/u/.local/share/app/acc1.xml",
         .xcap = true,
         .user = "auth-alice",
         .password = "pw",
         .xui = "sip:alice@pbx.example.com",
         .listUri = "sip:alice@pbx.example.com_buddies",
         .listName = "oma_buddylist"},
        {.name = "OwnCredentialsNamesAndAuids",
         .settings = "<contactListStorage>xcap</contactListStorage><xcapUsesSipAuth>0</xcapUsesSipAuth>"
                     "<xcapUsername>xu</xcapUsername><xcapPassword>xp</xcapPassword>"
                     "<xcapUserIdentifier>sip:me@xcap</xcapUserIdentifier><xcapPresenceRulesDoc>rules.xml</"
                     "xcapPresenceRulesDoc>"
                     "<xcapRlsServicesAuid>org.example.rls</xcapRlsServicesAuid>"
                     "<xcapDefaultSubscribeListUri>sip:list@pbx</xcapDefaultSubscribeListUri>",
         .localFile = "",
         .xcap = true,
         .user = "xu",
         .password = "xp",
         .xui = "sip:me@xcap",
         .listUri = "sip:list@pbx",
         .listName = "oma_buddylist",
         .documents = {"index", "rules.xml", "index"},
         .auids = {"resource-lists", "pres-rules", "org.example.rls"}},
        {.name = "RcsVariant",
         .settings = "<contactListStorage>xcap</contactListStorage><xcapRlsVariant>rcs</xcapRlsVariant>"
                     "<xcapDefaultSubscribeListName>friends</xcapDefaultSubscribeListName>",
         .localFile = "",
         .xcap = true,
         .user = "auth-alice",
         .password = "pw",
         .xui = "sip:alice@pbx.example.com",
         .listUri = "sip:alice@pbx.example.com;pres-list=rcs",
         .listName = "friends",
         .rcs = 1},
        {.name = "XuiThroughTheUriRewriting",
         .settings = "<contactListStorage>xcap</contactListStorage>" + accountRules,
         .localFile = "",
         .xcap = true,
         .user = "auth-alice",
         .password = "pw",
         .xui = "sip:alice@pbx.example.com",
         .listUri = "sip:alice@pbx.example.com_buddies",
         .listName = "oma_buddylist",
         .user9 = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.settings, "acc1", c.user9 ? "9alice" : "alice");
        const auto settings = agent->buildPresenceSettings();
        ASSERT_NE(settings, nullptr) << "presence is on";
        EXPECT_EQ(str(settings->accountId), "acc1");
        EXPECT_EQ(str(settings->localFile.to_string()), c.localFile);
        EXPECT_EQ(settings->rcsVariant, c.rcs);
        // The three documents exist together or not at all. These checks are fatal because the
        // loop below dereferences all three pointers.
        ASSERT_EQ(settings->resourceLists != nullptr, c.xcap);
        ASSERT_EQ(settings->presenceRules != nullptr, c.xcap);
        ASSERT_EQ(settings->rlsServices != nullptr, c.xcap);
        // Without XCAP the document pointers are null, so the case has to end here.
        if (!c.xcap)
            continue;
        EXPECT_EQ(str(settings->subscribeListUri), c.listUri);
        EXPECT_EQ(str(settings->subscribeListName), c.listName);
        const Rurezizer::XcapDocumentConfig* docs[] = {
            settings->resourceLists.get(), settings->presenceRules.get(), settings->rlsServices.get()};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // Without an xcapUsesSipAuth element the account's SIP credentials are used, giving
            // "auth-alice" and "pw". The value "0" switches to xcapUsername and xcapPassword.
            EXPECT_EQ(str(docs[i]->userName), c.user);
            EXPECT_EQ(str(docs[i]->password), c.password);
            EXPECT_EQ(str(docs[i]->xui), c.xui);
            EXPECT_EQ(str(docs[i]->userAgent), "Phone/1.0 acc1");
            EXPECT_EQ(str(docs[i]->documentName), c.documents[i]);
            EXPECT_EQ(str(docs[i]->auid), c.auids[i]);
        }
    }
}

// Account ids come from provisioning: one that would leave the data folder, or hide its file, gets
// no local contact list (and says so), while the XCAP part of its settings stays.
TEST_F(PresenceFeature, AccountIdsThatCannotNameTheContactListFile) {
    // Separators of both kinds, a leading dot, an embedded NUL and an empty id are refused, while
    // dots further in are fine, as in "a..b". The NUL case gives its length of 3, since a plain
    // literal would end at "a".
    struct Case {
        std::string id;
        bool safe;
    } cases[] = {
        {"acc1", true},       {"4f2a-99.b", true}, {"../../.bashrc", false},        {"a/b", false},
        {"..\\..\\x", false}, {".hidden", false},  {std::string("a\0b", 3), false}, {"", false},
        {"a..b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The view carries the length of the string, so the check sees the characters after an
        // embedded NUL as well.
        EXPECT_EQ(Registrator::isSafeContactListName(krel::string_ref(std::string_view(c.id))), c.safe);
    }
    Warnings warnings;
    make("<contactListStorage>both</contactListStorage>", "../../evil");
    const auto settings = agent->buildPresenceSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->localFile.empty());
    EXPECT_NE(settings->rlsServices, nullptr);
    // The pump is drained before the lines are counted, so an entry delivered through the message
    // loop has arrived by then.
    pump->run_until_idle();
    // Building the settings once must warn once. The check is fatal because the next line reads
    // the first entry.
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_NE(warnings.lines[0].find("no local contact list"), std::string::npos);
}

TEST_F(PresenceFeature, StorageIsRebuiltWithEachUpdateAndGoesWithPresence) {
    make("<contactListStorage>local</contactListStorage>");
    agent->applyPresenceSettings(agent->buildPresenceSettings());
    // This pointer is borrowed from the agent. Applying new settings replaces the storage, so the
    // test asks for it again after the update instead of using this one.
    ResourceLists::Storage* first = agent->storage();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->presence(), holder.presence()) << "attached to the shared builder";
    EXPECT_EQ(str(holder.presence()->namespacePrefix()), "tarvento");
    EXPECT_EQ(str(first->settings().localFile.to_string()), "/home/u/.local/share/app/acc1.xml");

    agent->updateAccount(accounts(
        "<account id=\"acc1\"><username>alice</username><host>pbx.example.com</host>"
        "<presenceMethod>p2p</presenceMethod><contactListStorage>xcap</contactListStorage></account>"));
    // The settings are built from the account as it is now, so this has to follow updateAccount.
    // The change from "local" to "xcap" must leave no file behind from the earlier storage.
    agent->applyPresenceSettings(agent->buildPresenceSettings());
    ASSERT_NE(agent->storage(), nullptr);
    EXPECT_TRUE(agent->storage()->settings().localFile.empty());
    EXPECT_NE(agent->storage()->settings().resourceLists, nullptr);

    agent->updateAccount(
        accounts("<account id=\"acc1\"><username>alice</username><host>pbx.example.com</host></account>"));
    EXPECT_EQ(agent->buildPresenceSettings(), nullptr) << "presence off";
    // Null is a valid argument here: it means presence is off and removes the storage.
    agent->applyPresenceSettings(agent->buildPresenceSettings());
    EXPECT_EQ(agent->storage(), nullptr);
}

} // namespace
