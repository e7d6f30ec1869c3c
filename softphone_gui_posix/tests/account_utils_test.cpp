// Account titles (title, else user name, else the selector's id, else "---"), the title belt that
// follows both properties, and the flag of a network and an enabled account, over fakes of the SDK's
// account and network services.
#include "screen_helpers_test_support.h"

#include "Utils/AccountUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using screen_helpers_test::FakeAccounts;
namespace Account = Rurezizer::Account;

std::string text(const QString& s) {
    return s.toStdString();
}

// One set of services lasts for all the cases, so each pass sets both properties again, null
// included, and no title or user name carries over from the case before.
TEST(AccountUtils, TitlesFallFromTitleToUserNameToIdToDashes) {
    screen_helpers_test::Services sdk;
    const struct {
        const char* name;
        const char* title;    // null: absent
        const char* username; // null: absent
        Account::AccountSelector selector;
        const char* expected;
    } cases[] = {
        {"title wins", "Office", "1001", krel::string("acc1"), "Office"},
        {"empty title: the user name", "", "1001", krel::string("acc1"), "1001"},
        {"neither: the id", nullptr, nullptr, krel::string("acc1"), "acc1"},
        {"neither, shared id form", nullptr, "", krel::stable_array<char>("acc1"), "acc1"},
        {"an id no account has", nullptr, nullptr, krel::string("acc7"), "acc7"},
        {"the default account by marker", "Home", nullptr, Account::DefaultAccountMarker{}, "Home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccounts::Entry& entry = sdk.accounts->add("acc1");
        // Only the last case selects by the marker, which carries no id of its own and needs this
        // one to reach acc1.
        sdk.accounts->defaultId = "acc1";
        FakeAccounts::set(entry.title, c.title);
        FakeAccounts::set(entry.username, c.username);
        EXPECT_EQ(text(AccountUtils::getAccountTitle(c.selector)), c.expected);
    }
    // Without a default id the marker leads to no account and offers no id to show, so the dashes
    // are all that remains.
    sdk.accounts->defaultId.clear();
    EXPECT_EQ(text(AccountUtils::getAccountTitle(Account::DefaultAccountMarker{})), "---");
}

TEST(AccountUtils, TheTitleBeltWaitsForBothPropertiesThenFollowsEither) {
    screen_helpers_test::Services sdk;
    FakeAccounts::Entry& entry = sdk.accounts->add("acc1");
    std::vector<std::string> seen;
    // The handle is declared after the vector its callback fills, so it is destroyed first.
    const krel::handle2 h = AccountUtils::getAccountTitleOnBelt(krel::string("acc1"))
                                .subscribe([&](const QString& title) { seen.push_back(text(title)); });
    EXPECT_TRUE(seen.empty());
    FakeAccounts::set(entry.title, "Office");
    EXPECT_TRUE(seen.empty()) << "the user name has not come yet";
    FakeAccounts::set(entry.username, "1001");
    // A property set to null has still come, unlike one never set: the belt moves on to the user
    // name instead of waiting.
    FakeAccounts::set(entry.title, nullptr);
    FakeAccounts::set(entry.username, "");
    // The whole list is compared, so each change after the first title must give exactly one
    // value: title cleared gives 1001, user name emptied gives acc1.
    EXPECT_EQ(seen, (std::vector<std::string>{"Office", "1001", "acc1"}));
}

TEST(AccountUtils, TheFlagNeedsANetworkAndAnEnabledAccount) {
    screen_helpers_test::Services sdk;
    using Rurezizer::Network::Type;
    std::vector<bool> seen;
    sdk.accounts->add("acc1", false);
    const krel::handle2 h =
        AccountUtils::hasNetworkAndEnabledAccountOnBelt().subscribe([&](bool flag) { seen.push_back(flag); });
    // The steps build on each other and their order matters: the cellular step gives true only
    // because the account enabled three steps in is still enabled.
    const struct {
        const char* name;
        std::function<void()> step;
        bool expected;
    } steps[] = {
        {"no network, none enabled", [&] { sdk.network->setType(Type::None); }, false},
        {"a network, none enabled", [&] { sdk.network->setType(Type::Wifi); }, false},
        {"the account enabled", [&] { sdk.accounts->setEnabled("acc1", true); }, true},
        {"the network gone", [&] { sdk.network->setType(Type::None); }, false},
        {"a cellular network", [&] { sdk.network->setType(Type::Cellular); }, true},
        {"the account disabled", [&] { sdk.accounts->setEnabled("acc1", false); }, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.step();
        // Stops the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(seen.empty());
        // Only the latest value counts; a step may deliver several or repeat one.
        EXPECT_EQ(seen.back(), s.expected);
    }
}

// No Services object is created here, unlike in the tests above.
TEST(AccountUtils, WithoutTheServicesTitlesFallBackAndTheFlagIsFalse) {
    EXPECT_EQ(text(AccountUtils::getAccountTitle(krel::string("acc9"))), "acc9");
    EXPECT_EQ(text(AccountUtils::getAccountTitle(Account::DefaultAccountMarker{})), "---");
    std::vector<bool> seen;
    const krel::handle2 h =
        AccountUtils::hasNetworkAndEnabledAccountOnBelt().subscribe([&](bool flag) { seen.push_back(flag); });
    // Exactly one false arrives during the subscription itself, so a subscriber is not left
    // waiting.
    EXPECT_EQ(seen, std::vector<bool>{false});
    EXPECT_FALSE(AccountUtils::getMessageSendAccountTooltip(krel::string("acc9")).isEmpty());
}

} // namespace
