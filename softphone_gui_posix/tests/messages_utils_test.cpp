// Whether messaging is offered: the SMS-tab rule over policy, activation state and the accounts'
// capability, its belts re-emitting on each input, the keypad's contact-filter gate, and a
// provisioned "showSmsTab" that names no policy.
#include "screen_helpers_test_support.h"
#include "source_log_test_support.h"

#include "Utils/MessagesUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using MessagesUtils::ActivationState;
using MessagesUtils::Policy;

// Both fixed policies win over the other inputs. Under the automatic policy the accounts decide,
// except that a disabled activation turns the tab off even when some account can send messages.
// Five states times two account flags give ten combinations.
TEST(MessagesUtils, TheSmsTabRule) {
    const ActivationState states[] = {ActivationState::not_required(), ActivationState::disabled(),
                                      ActivationState::inactive(), ActivationState::active(),
                                      ActivationState::unknown()};
    for (const ActivationState& state : states)
        for (const bool any : {false, true}) {
            // The label is built from pointer and length, so it does not rely on the state's text
            // ending in a zero.
            SCOPED_TRACE(std::string(state.to_string().data(), static_cast<std::size_t>(state.to_string().size())) +
                         (any ? " some account" : " no account"));
            EXPECT_TRUE(MessagesUtils::evaluateShowSmsTabPolicy(Policy::always(), state, any));
            EXPECT_FALSE(MessagesUtils::evaluateShowSmsTabPolicy(Policy::never(), state, any));
            // For example, inactive with a capable account gives true, as do not_required and
            // unknown, while disabled with the same account gives false.
            const bool automatic = state == ActivationState::disabled() ? false : any;
            EXPECT_EQ(MessagesUtils::evaluateShowSmsTabPolicy(Policy::automatic(), state, any), automatic);
        }
}

TEST(MessagesUtils, AProvisionedTextThatNamesNoPolicyIsAutoWithAWarning) {
    desktop_test::SourceLog log("MessagesUtils.cpp");
    const struct {
        const char* text;
        Policy expected;
        bool warns;
    } cases[] = {
        {"auto", Policy::automatic(), false}, {"ALWAYS", Policy::always(), false}, {"Never", Policy::never(), false},
        {"sometimes", Policy::automatic(), true}, {"", Policy::automatic(), true},   {" auto", Policy::automatic(), true},
    };
    // The running total is compared after each text, so a stray warning is caught at the text that
    // caused it. The expected totals go 0, 0, 0, 1, 2, 3.
    std::size_t warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MessagesUtils::showSmsTabPolicyOf(krel::string_ref(c.text)), c.expected);
        warnings += c.warns ? 1 : 0;
        EXPECT_EQ(log.lines().size(), warnings);
    }
    // The last text was " auto", so the blank after the equals sign belongs to the value. It also
    // shows that policy words are not trimmed, although their case is ignored.
    EXPECT_EQ(log.lines().back(),
              "Warning MessagesUtils::shouldShowSmsTab - Unknown showSmsTab value, auto used Value= auto");
}

TEST(MessagesUtils, TheBeltFollowsEachInputAndSurvivesABadPolicy) {
    krel::belts::stateful_producer<krel::string> policy;
    krel::belts::stateful_producer<ActivationState> state;
    krel::belts::stateful_producer<bool> any;
    krel::belts::stateful_producer<bool> filtered;
    std::vector<bool> tab, keypad;
    // This one belt feeds two subscribers, the tab list directly and the keypad belt below, so one
    // input change can add to both lists.
    const krel::belts::belt<bool> rule = MessagesUtils::shouldShowSmsTabOnBelt(policy.as_belt(), state.as_belt(), any.as_belt());
    const krel::handle2 h1 = rule.subscribe([&](bool v) { tab.push_back(v); });
    const krel::handle2 h2 = MessagesUtils::shouldShowMessagingButtonOnKeypadOnBelt(rule, filtered.as_belt())
                                 .subscribe([&](bool v) { keypad.push_back(v); });
    policy.next(krel::string("auto"));
    state.next(ActivationState::not_required());
    EXPECT_TRUE(tab.empty()) << "nothing until all three inputs have a value";
    // The third input completes the rule and the tab gets its first true. The keypad stays empty
    // until the filter has a value too, on the next line.
    any.next(true);
    filtered.next(false);
    any.next(false);
    policy.next(krel::string("always"));
    // The policy is "always", so the result stays true, yet it is emitted again. Equal results in
    // a row are not merged, hence the two trues side by side in both lists.
    state.next(ActivationState::disabled());
    policy.next(krel::string("no such policy")); // auto, disabled
    // A filter change reaches the keypad belt alone, which is why it ends with six values and the
    // tab with five.
    filtered.next(true);
    EXPECT_EQ(tab, (std::vector<bool>{true, false, true, true, false}));
    EXPECT_EQ(keypad, (std::vector<bool>{true, false, true, true, false, false}));
}

TEST(MessagesUtils, WithoutAnSdkNothingIsOfferedAndNothingThrows) {
    EXPECT_FALSE(MessagesUtils::shouldShowSmsTab());
    EXPECT_FALSE(MessagesUtils::getJaxterMessagingUIHost());
    EXPECT_FALSE(MessagesUtils::isJaxterMessagingAvailable());
    EXPECT_FALSE(MessagesUtils::canDefaultAccountSendMessages());
    std::vector<bool> seen;
    const krel::handle2 h =
        MessagesUtils::shouldShowMessagingButtonOnKeypadOnBelt().subscribe([&](bool v) { seen.push_back(v); });
    // The belt delivers one false during the subscription itself, with no event loop run in
    // between.
    EXPECT_EQ(seen, std::vector<bool>{false});
}

TEST(MessagesUtils, NoDefaultAccountCannotSend) {
    screen_helpers_test::Services sdk;
    // Adding an account does not make it the default, so the first check fails for want of a
    // default account and the second for want of a registration.
    sdk.accounts->add("acc1");
    EXPECT_FALSE(MessagesUtils::canDefaultAccountSendMessages());
    sdk.accounts->defaultId = "acc1";
    EXPECT_FALSE(MessagesUtils::canDefaultAccountSendMessages()) << "no registration: no messaging";
}

} // namespace
