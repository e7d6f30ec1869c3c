// The welcome wizard's agreement flag over the real shared keys, as the SDK module registers it.

#include "sdk_start_test_support.h"

#include "shared/WelcomeWizard/WelcomeWizardService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::SdkServiceHolder;
using Rurezizer::WelcomeWizardService;

// Text is stored as a raw string, so the rows pin the parsing: "1" and "on" in the listed letter
// cases count as agreed, while "true" and "yes" do not.
TEST(WelcomeWizard, TheAgreementIsNeededUntilEulaAgreedReadsTrue) {
    const struct {
        const char* text;
        bool needed;
    } cases[] = {
        {"", true},   {"0", true},   {"yes", true}, {"true", true}, {"off", true},
        {"1", false}, {"on", false}, {"On", false}, {"ON", false},
    };
    sdk_test::inFreshProcess([&] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto wizard = SdkServiceHolder::get<WelcomeWizardService>().lock();
        ASSERT_TRUE(wizard);
        // Checked before the loop writes anything, because later rows overwrite the key in this
        // same process.
        EXPECT_TRUE(wizard->isEulaAgreementNeeded()) << "the default";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            sdk_test::sharedKeys().eulaAgreed.setStringValue(c.text);
            EXPECT_EQ(wizard->isEulaAgreementNeeded(), c.needed);
            // Declared before the subscription so that it outlives the callback holding a
            // reference to it.
            std::vector<bool> got;
            const auto subscription =
                wizard->eulaAgreedOnBelt().subscribe([&](const bool& v) { got.push_back(v); });
            // The stream carries agreed, the opposite of needed: "yes" must give exactly one
            // false, "on" exactly one true.
            EXPECT_EQ(got, std::vector<bool>{!c.needed}) << "the current value first";
        }
    });
}

TEST(WelcomeWizard, TheStreamFollowsTheKey) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto wizard = SdkServiceHolder::get<WelcomeWizardService>().lock();
        ASSERT_TRUE(wizard);
        std::vector<bool> got;
        const auto subscription =
            wizard->eulaAgreedOnBelt().subscribe([&](const bool& v) { got.push_back(v); });
        sdk_test::sharedKeys().eulaAgreed.setStringValue("1");
        sdk_test::sharedKeys().eulaAgreed.setStringValue("0");
        // The leading false is the unset key's value, delivered on subscribing; "1" and "0" add
        // the rest. Nothing waits here, so each change must arrive before setStringValue returns.
        EXPECT_EQ(got, (std::vector<bool>{false, true, false}));
    });
}

} // namespace
