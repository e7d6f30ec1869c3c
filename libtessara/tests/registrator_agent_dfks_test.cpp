// The SIP agent's feature-key side without a server: reports handed to its client as a server's
// NOTIFY bodies are merged into the stored account and the rebuilt account is applied; reports that
// must change nothing; and the client made, fed and deleted as the account's "dfks" and its
// do-not-disturb and forwarding settings change.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "registrator_dfks_test_support.h"
#include "registrator_feature_test_support.h"
#include "shared/BroadSoft/Dfks.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace {

using Registrator::Agent;
using namespace dfks_test;

const char* const keys[] = {"immediateDnd",
                            "forwardingEnabled",
                            "forwardingNumber",
                            "forwardingNoAnswerEnabled",
                            "forwardingNoAnswerNumber",
                            "forwardingBusyEnabled",
                            "forwardingBusyNumber"};

std::string accountDocument(const std::string& extra) {
    return "<account id=\"acc1\"><username>alice</username><password>secret</password><host>127.0.0.1:5060</host>"
           "<listeningPort>0</listeningPort>" +
           extra + "</account>";
}

class AgentDfks : public ::testing::Test {
protected:
    AgentDfks() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~AgentDfks() override {
        agent.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    Registrator::Account record(const std::string& document) { return feature_test::accountFrom(document, sharedKeys); }
    Agent& make(const std::string& document, bool stored = true) {
        agent.reset();
        stored_.trees.clear();
        if (stored)
            stored_.put(document);
        agent = std::make_unique<Agent>(host, nullptr, &controller, record(document), &stored_, &sharedKeys);
        return *agent;
    }
    // The body as a NOTIFY of the client's subscription brings it, then every posted turn.
    void report(const std::string& body) {
        ASSERT_NE(agent->dfksClient(), nullptr);
        const bool parts = body.rfind("--", 0) == 0;
        agent->dfksClient()->onNotify(
            krel::string_ref(parts ? "multipart/mixed" : "application/x-as-feature-event+xml"),
            krel::string_ref(parts ? eventBoundary : std::string()), krel::string_ref(body));
        pump->run_until_idle();
    }
    std::string stored(const char* key) const { return stored_.key("acc1", key); }

    std::unique_ptr<krel::message_pump> pump;
    Sip::global_info global;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys sharedKeys{ring, {}};
    LoopbackHost host{global};
    feature_test::WantingController controller;
    StoredAccounts stored_;
    std::unique_ptr<Agent> agent;
};

TEST_F(AgentDfks, ReportedFeaturesReachTheStoredAccountUnderTheGuiSourceAndTheAgentsAccount) {
    const std::string before = "<dfks>1</dfks><immediateDnd>0</immediateDnd><forwardingEnabled>1</forwardingEnabled>"
                               "<forwardingNumber>777</forwardingNumber>";
    const struct {
        const char* name;
        std::string body;
        // The seven keys in the table's order: text and source, "-" for none.
        std::vector<std::string> expected;
    } cases[] = {
        {"DndOnAlwaysOffWithANumberOthersNotReported",
         eventParts({dndEvent(true), forwardingEvent("forwardImmediate", false, "999")}),
         {"1 (gui)", "0 (gui)", "777", "-", "-", "-", "-"}},
        {"NoAnswerOnWithANumber", forwardingEvent("forwardNoAns", true, "555"),
         {"0", "1", "777", "1 (gui)", "555 (gui)", "-", "-"}},
        {"AlwaysOnTakesTheServersNumber", forwardingEvent("forwardImmediate", true, "+420 600"),
         {"0", "1 (gui)", "+420 600 (gui)", "-", "-", "-", "-"}},
        {"EveryFeature",
         eventParts({dndEvent(false), forwardingEvent("forwardImmediate", true, "1"), forwardingEvent("forwardBusy", true, "2"),
                     forwardingEvent("forwardNoAns", false, "3")}),
         {"0 (gui)", "1 (gui)", "1 (gui)", "0 (gui)", "-", "1 (gui)", "2 (gui)"}},
        // A body that reports nothing leaves the client unsynchronised, and nothing is written.
        {"NothingReported", "<?xml version=\"1.0\"?><ACDAgentEvent/>", {"0", "1", "777", "-", "-", "-", "-"}},
        {"RefusedBody", eventParts({dndEvent(true), "<broken"}), {"0", "1", "777", "-", "-", "-", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(accountDocument(before));
        report(c.body);
        std::vector<std::string> now;
        for (const char* key : keys)
            now.push_back(stored(key));
        EXPECT_EQ(now, c.expected);
        EXPECT_EQ(stored("username"), "alice") << "the rest of the document stays";

        // The agent runs on the account rebuilt from the stored document.
        const Registrator::Account& applied = agent->account();
        const Registrator::Account expected(*stored_.getAccount(krel::string("acc1")), sharedKeys);
        EXPECT_EQ(applied.immediateDnd, expected.immediateDnd);
        EXPECT_EQ(applied.forwardingEnabled, expected.forwardingEnabled);
        EXPECT_EQ(str(applied.forwardingNumber.text.view()), str(expected.forwardingNumber.text.view()));
        EXPECT_EQ(applied.forwardingNoAnswerEnabled, expected.forwardingNoAnswerEnabled);
        EXPECT_EQ(applied.forwardingBusyEnabled, expected.forwardingBusyEnabled);
        EXPECT_EQ(str(applied.forwardingBusyNumber.text.view()), str(expected.forwardingBusyNumber.text.view()));
        EXPECT_EQ(applied.immediateDnd, c.expected[0].rfind("1", 0) == 0);
    }
}

TEST_F(AgentDfks, ReportsInARowAreEachHandledAndTheClientStaysTheSame) {
    Agent& a = make(accountDocument("<dfks>1</dfks>"));
    Broadsoft::Dfks* client = a.dfksClient();
    report(dndEvent(true));
    EXPECT_EQ(stored("immediateDnd"), "1 (gui)");
    EXPECT_TRUE(a.account().immediateDnd);
    // The server's change came back as an account change: the client is kept, and asks nothing of
    // the server, which already holds the state it reported.
    EXPECT_EQ(a.dfksClient(), client);
    EXPECT_EQ(a.dfksClient()->wanted().doNotDisturb, Broadsoft::featureOn);
    EXPECT_EQ(a.dfksClient()->queuedRequests(), 0);

    report(dndEvent(false));
    EXPECT_EQ(stored("immediateDnd"), "0 (gui)");
    EXPECT_FALSE(a.account().immediateDnd);
    report(forwardingEvent("forwardBusy", true, "42"));
    EXPECT_EQ(stored("forwardingBusyEnabled"), "1 (gui)");
    EXPECT_EQ(stored("forwardingBusyNumber"), "42 (gui)");
    EXPECT_EQ(stored("immediateDnd"), "0 (gui)") << "a feature not reported again stays";
    EXPECT_TRUE(a.account().forwardingBusyEnabled);
}

TEST_F(AgentDfks, WithoutASynchronisedClientOrAStoredAccountNothingChanges) {
    // Not synchronised: the handler run by hand writes nothing.
    Agent& a = make(accountDocument("<dfks>1</dfks><immediateDnd>0</immediateDnd>"));
    ASSERT_EQ(a.dfksClient()->state(), Broadsoft::Dfks::idle);
    a.onDfksUpdate();
    pump->run_until_idle();
    EXPECT_EQ(stored("immediateDnd"), "0");

    // No stored document: the report is lost, the callback stays, and the next report is handled
    // once the document is there again.
    stored_.trees.clear();
    report(dndEvent(true));
    EXPECT_FALSE(a.account().immediateDnd);
    stored_.put(accountDocument("<dfks>1</dfks><immediateDnd>0</immediateDnd>"));
    report(eventParts({dndEvent(true), forwardingEvent("forwardNoAns", true, "9")}));
    EXPECT_EQ(stored("immediateDnd"), "1 (gui)");
    EXPECT_EQ(stored("forwardingNoAnswerNumber"), "9 (gui)");
    EXPECT_TRUE(a.account().immediateDnd);

    // An account without "dfks" has no client to report anything.
    Agent& off = make(accountDocument("<immediateDnd>0</immediateDnd>"));
    EXPECT_EQ(off.dfksClient(), nullptr);
    off.onDfksUpdate();
    EXPECT_EQ(stored("immediateDnd"), "0");
}

TEST_F(AgentDfks, TheClientFollowsTheAccountsSettings) {
    using Broadsoft::featureNotReported;
    using Broadsoft::featureOff;
    using Broadsoft::featureOn;
    const std::string items = "<immediateDnd>1</immediateDnd><forwardingEnabled>1</forwardingEnabled>"
                              "<forwardingNumber>777</forwardingNumber>";
    // Made with the agent: all four items pushed.
    Agent& a = make(accountDocument("<dfks>1</dfks>" + items));
    ASSERT_NE(a.dfksClient(), nullptr);
    const Broadsoft::FeatureStates& wanted = a.dfksClient()->wanted();
    EXPECT_EQ(wanted.doNotDisturb, featureOn);
    EXPECT_EQ(wanted.forwardAlways, featureOn);
    EXPECT_EQ(str(wanted.forwardAlwaysNumber.view()), "777");
    EXPECT_EQ(wanted.forwardBusy, featureOff);
    EXPECT_EQ(wanted.forwardNoAnswer, featureOff);

    // "dfks" off deletes it; on again for the existing account makes a new one with only the items
    // that changed against the previous account.
    ASSERT_TRUE(a.updateAccount(record(accountDocument(items))));
    EXPECT_EQ(a.dfksClient(), nullptr);
    ASSERT_TRUE(a.updateAccount(record(accountDocument("<dfks>1</dfks>" + items +
                                                       "<forwardingBusyEnabled>1</forwardingBusyEnabled>"))));
    ASSERT_NE(a.dfksClient(), nullptr);
    const Broadsoft::FeatureStates& changed = a.dfksClient()->wanted();
    EXPECT_EQ(changed.doNotDisturb, featureNotReported);
    EXPECT_EQ(changed.forwardAlways, featureNotReported);
    EXPECT_EQ(changed.forwardBusy, featureOn);
    EXPECT_EQ(changed.forwardNoAnswer, featureNotReported);

    // A changed number counts as a change of its item; an account the agents see as the same changes
    // nothing.
    Broadsoft::Dfks* client = a.dfksClient();
    ASSERT_TRUE(a.updateAccount(record(accountDocument("<dfks>1</dfks>" + items +
                                                       "<forwardingBusyEnabled>1</forwardingBusyEnabled>"
                                                       "<forwardingNoAnswerNumber>55</forwardingNoAnswerNumber>"))));
    EXPECT_EQ(a.dfksClient(), client);
    EXPECT_EQ(changed.forwardNoAnswer, featureOff);
    EXPECT_EQ(str(changed.forwardNoAnswerNumber.view()), "55");

    // A rebuilt user agent takes a new client with it.
    const int made = host.made;
    ASSERT_TRUE(a.updateAccount(record(accountDocument("<dfks>1</dfks>" + items +
                                                       "<forwardingBusyEnabled>1</forwardingBusyEnabled>"
                                                       "<forwardingNoAnswerNumber>55</forwardingNoAnswerNumber>"
                                                       "<expires>600</expires>"))));
    EXPECT_EQ(host.made, made + 1);
    ASSERT_NE(a.dfksClient(), nullptr);
    EXPECT_EQ(a.dfksClient()->wanted(), Broadsoft::FeatureStates()) << "the old client, with the items pushed into it";
    EXPECT_EQ(a.dfksClient()->state(), Broadsoft::Dfks::idle);
}

} // namespace
