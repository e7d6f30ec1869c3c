/*
 * Checks how a list of factories picks the agent for an account, and how the wait-for-location
 * variant is offered through such a list. Variants builds registrations whose callbacks read the
 * account's id, and the tests compare which factories were asked, who won and how the list stands
 * afterwards. Sorting happens on the first use of a list, not on construction, and a win among
 * equal priorities changes the later order, so the calls within a test build on each other. The
 * last test runs in a process of its own, because it registers a module in a registry shared by
 * the whole program.
 */
#include "shared/AgentFactory/AgentFactoryRegistration.h"
#include "shared/Registrator/PreRegAction_WaitForLocation.h"

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SdkServiceHolder.h"

#include "data_sync_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::AgentFactoryList;
using Rurezizer::AgentFactoryRegistration;

struct TestAgent {
    explicit TestAgent(std::string variant) : variant(std::move(variant)) {}
    std::string variant;
};
using Registration = AgentFactoryRegistration<TestAgent>;

// Variants whose factories give an agent when the account's id names them ("a,b"), recording
// every variant asked.
struct Variants {
    std::vector<std::unique_ptr<Registration>> owned;
    std::vector<Registration*> entries;
    std::vector<std::string> asked;

    // The factories capture this to record into asked, so a Variants has to stay where it was
    // built: a copied or moved one would still have its factories writing to the old object. It
    // must also outlive the list made from its entries.
    Variants(std::initializer_list<std::pair<const char*, int>> rows) {
        for (const auto& [name, priority] : rows) {
            const std::string variant = name;
            names.push_back(variant);
            auto wants = [variant](const Registrator::Account& a) {
                // Commas around both sides make this a whole-name match: the id "a,b" becomes
                // ",a,b,", which holds ",b,", while the id "ab" gives ",ab," and matches neither
                // "a" nor "b". An empty id gives ",," and no variant accepts it.
                return ("," + sdk_test::text(a.id().view()) + ",").find("," + variant + ",") != std::string::npos;
            };
            owned.push_back(std::make_unique<Registration>(
                priority, Registration::Test(wants), Registration::Test(wants),
                Registration::Factory([this, variant, wants](const Registrator::Account& a) {
                    // Recorded before the decision, so a factory that declines shows up in asked
                    // as well as the one that wins.
                    asked.push_back(variant);
                    return wants(a) ? krel::auto_ptr<TestAgent>(new TestAgent(variant)) : krel::auto_ptr<TestAgent>();
                })));
            entries.push_back(owned.back().get());
        }
        // The list is handed only a pointer to the entries and no count, so a null entry marks the
        // end.
        entries.push_back(nullptr);
    }
    // Recognises each registration by its address, which works because the list hands out the very
    // objects owned here and not copies.
    std::vector<std::string> order(AgentFactoryList<TestAgent>& list) const {
        std::vector<std::string> out;
        for (std::int32_t i = 0; i < list.size(); ++i)
            for (const auto& o : owned)
                if (o.get() == &list.at(i))
                    out.push_back(variantOf(*o));
        return out;
    }
    // names and owned grow together in the constructor, so one index serves both; "?" stands for a
    // registration that isn't from this set.
    std::string variantOf(const Registration& r) const {
        for (std::size_t i = 0; i < owned.size(); ++i)
            if (owned[i].get() == &r)
                return names[i];
        return "?";
    }
    std::vector<std::string> names;
};

// The accepting text becomes the account's id, which is what the factories search for their own
// name.
std::string chosen(AgentFactoryList<TestAgent>& list, const char* accepting) {
    const krel::auto_ptr<TestAgent> agent = list.chooseAgent(Registrator::Account(krel::string(accepting)));
    return agent ? agent->variant : "<none>";
}

TEST(AgentFactoryList, HighestPriorityThatGivesAnAgentWins) {
    const struct {
        const char* accepting;
        const char* winner;
        std::vector<std::string> asked;
    } cases[] = {
        {"generic,placetel,broadsoft", "broadsoft", {"broadsoft"}},
        {"generic,placetel", "generic", {"broadsoft", "generic"}},
        {"placetel", "placetel", {"broadsoft", "generic", "placetel"}},
        {"", "<none>", {"broadsoft", "generic", "placetel"}}, // all decline: no agent, no error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accepting);
        // Rows are given out of priority order, so the expected order can only come from sorting.
        // With "generic,placetel", broadsoft (110) is asked first and declines, generic (100)
        // gives an agent, and placetel (0) is never asked. The list is rebuilt for each case, so
        // no case inherits a sorted one.
        Variants v{{"generic", 100}, {"placetel", 0}, {"broadsoft", 110}};
        AgentFactoryList<TestAgent> list(v.entries.data());
        EXPECT_FALSE(list.isSorted());
        EXPECT_EQ(chosen(list, c.accepting), c.winner);
        EXPECT_EQ(v.asked, c.asked);
        // Distinct priorities: nothing moves after the sort.
        EXPECT_EQ(v.order(list), (std::vector<std::string>{"broadsoft", "generic", "placetel"}));
    }
}

// Three entries share priority 100 between a higher and a lower one. If the run sorts as a, b, c,
// then c wins and changes places with a, leaving c, b, a; top and low stay at the ends, because
// the swap keeps within the run.
TEST(AgentFactoryList, AWinnerAmongEqualsIsAskedFirstNextTime) {
    Variants v{{"top", 200}, {"a", 100}, {"b", 100}, {"c", 100}, {"low", 0}};
    AgentFactoryList<TestAgent> list(v.entries.data());
    list.sortOnce();
    // The order among equal priorities is read from the sorted list instead of being assumed, and
    // the last of the run is made the winner, so that the swap has the longest way to go.
    const std::vector<std::string> run = {v.order(list)[1], v.order(list)[2], v.order(list)[3]};
    const std::string last = run[2];

    EXPECT_EQ(chosen(list, last.c_str()), last);
    const std::vector<std::string> after = v.order(list);
    EXPECT_EQ(after[0], "top");
    EXPECT_EQ(after[1], last) << "the winner trades places with the first of its run";
    EXPECT_EQ(after[3], run[0]);
    EXPECT_EQ(after[4], "low");

    // Cleared so that only the second choice is recorded: top still declines first, then the
    // earlier winner is reached at once, without asking the other two.
    v.asked.clear();
    EXPECT_EQ(chosen(list, last.c_str()), last);
    EXPECT_EQ(v.asked, (std::vector<std::string>{"top", last}));
    EXPECT_EQ(v.order(list), after) << "sorted once: the swap is not undone";

    // The run's first entry winning moves nothing.
    EXPECT_EQ(chosen(list, last.c_str()), last);
    EXPECT_EQ(v.order(list), after);
}

TEST(AgentFactoryList, OneEntryNeverMovesAndTestsFollowTheSortedOrder) {
    Variants one{{"only", 5}};
    AgentFactoryList<TestAgent> single(one.entries.data());
    // Even a choice that ends with no agent leaves the list marked as sorted.
    EXPECT_EQ(chosen(single, "x"), "<none>");
    EXPECT_TRUE(single.isSorted());
    EXPECT_EQ(chosen(single, "only"), "only");
    EXPECT_EQ(single.size(), 1);

    Variants v{{"generic", 100}, {"placetel", 0}, {"broadsoft", 110}};
    AgentFactoryList<TestAgent> list(v.entries.data());
    // The order of names in the id has no influence: generic (100) ranks ahead of placetel (0),
    // though the id names placetel first.
    EXPECT_EQ(list.firstAccepting(Registrator::Account(krel::string("placetel,generic"))), v.owned[0].get());
    EXPECT_EQ(list.firstAccepting(Registrator::Account(krel::string("nobody"))), nullptr);
    EXPECT_TRUE(v.asked.empty()) << "the tests decide without making agents";
}

// Named entries carry no priority. The second round asks "Declines" first again, so a win moves
// nothing, and "Other" is never reached although it would give an agent.
TEST(AgentFactoryList, NamedListsKeepTheirBuiltOrder) {
    using Named = Rurezizer::NamedAgentFactory<TestAgent>;
    std::vector<std::string> asked;
    auto named = [&](const char* name, bool gives) {
        // "Declines" appears in asked although its test answers false, so the choice rests on what
        // the factory returns and not on the test.
        return Named{krel::array_const_ref<char>(name), Registration::Test([gives](const Registrator::Account&) { return gives; }),
                     Registration::Factory([&asked, name, gives](const Registrator::Account&) {
                         asked.push_back(name);
                         return gives ? krel::auto_ptr<TestAgent>(new TestAgent(name)) : krel::auto_ptr<TestAgent>();
                     })};
    };
    Named declines = named("Declines", false), first = named("Generic", true), second = named("Other", true);
    Named* entries[] = {&declines, &first, &second, nullptr};
    for (int round = 0; round < 2; ++round) {
        auto agent = Rurezizer::chooseNamedAgent<TestAgent>(entries, Registrator::Account());
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->variant, "Generic");
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"Declines", "Generic", "Declines", "Generic"}));
    EXPECT_EQ(entries[0], &declines);
}

// The callbacks are named variables so that they can be looked at after the move: each must be
// left empty, with the registration holding the only working one.
TEST(AgentFactoryRegistration, TakesTheCallbacksOverAndDefaultsToPriorityZero) {
    Registration::Test test([](const Registrator::Account&) { return true; });
    Registration::Test second([](const Registrator::Account&) { return true; });
    Registration::Factory factory([](const Registrator::Account&) { return krel::auto_ptr<TestAgent>(); });
    const Registration r(std::move(test), std::move(second), std::move(factory));
    EXPECT_EQ(r.priority, 0);
    EXPECT_FALSE(test);
    EXPECT_FALSE(second);
    EXPECT_FALSE(factory);
    EXPECT_TRUE(r.test && r.secondTest && r.factory);
}

// The comparison is exact, so "None" and even an empty policy count as wanting a location.
TEST(WaitForLocation, WantedUnlessThePolicyIsExactlyNone) {
    const struct {
        const char* policy;
        bool active;
    } rows[] = {{"none", false}, {"optional", true}, {"optionalWithWait", true}, {"required", true}, {"None", true}, {"", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.policy);
        EXPECT_EQ(Registrator::PreRegAction::isLocationPolicyActive(krel::array_const_ref<char>(r.policy)), r.active);
    }
}

// Through the SDK's service holder, as the registration agents will ask.
TEST(WaitForLocation, TheRegisteredVariantFollowsTheSharedPreference) {
    sdk_test::inFreshProcess([] {
        // Static, so that the service lambda below can reach it without a capture.
        static krel::shared_ptr<data_sync_test::MemoryKeySetService> keys;
        keys = krel::make_shared<data_sync_test::MemoryKeySetService>();
        sdk_test::ScriptedModule<41>::slots = sdk_test::ScriptedSlots{.contextFree = [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<data_sync_test::MemoryKeySetService,
                                                              Rurezizer::PreferenceKeys::PreferenceKeysService<data_sync_test::SharedKeys>>(
                [] { return krel::shared_ptr<krel::service_base>(keys); }));
        }};
        Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<41>>();
        auto& list = Registrator::PreRegAction::preRegActionFactories();
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list.at(0).priority, 0);
        const Registrator::Account account(krel::string("acc"));

        EXPECT_FALSE(list.chooseAgent(account)) << "default \"none\"";
        // Changes the key set that the service already hands out. The next question sees the new
        // policy with no new registration, so the policy is read at each ask and not kept from the
        // first one.
        keys->keySet->regLocationPolicy.setStringValue("required");
        EXPECT_TRUE(list.at(0).test(account));
        EXPECT_TRUE(list.at(0).secondTest(account));
        krel::auto_ptr<Registrator::PreRegAction::Agent> agent = list.chooseAgent(account);
        ASSERT_TRUE(agent);
        // The list gives only the base agent type, so the cast proves which variant was made. The
        // checks after it pin down an agent that has just been created: id -1, no inner agent, no
        // completion, and a wait of 15 seconds.
        auto* wait = dynamic_cast<Registrator::PreRegAction::WaitForLocation*>(agent.get());
        ASSERT_NE(wait, nullptr);
        EXPECT_EQ(wait->getId(), -1);
        EXPECT_EQ(wait->agent(), nullptr);
        EXPECT_EQ(wait->timeoutMs(), 15000);
        EXPECT_FALSE(wait->hasCompletion());

        // The policy text is still "required" here, so it is the unloaded store alone that turns
        // the variant off.
        keys->store.loaded = false; // keys not loaded: as "none"
        EXPECT_FALSE(list.chooseAgent(account));
        keys->store.loaded = true;
        keys->keySet->regLocationPolicy.setStringValue("none");
        EXPECT_FALSE(list.at(0).test(account));
        keys.reset();
    });
}

} // namespace
