// The Linux telephony service: the country is the territory of the user's locale, its calling code
// libphonenumber's, and the C locale names none. ICU fixes its default locale at first use, so each
// case runs in a fresh process with its own environment.

#include "shared/Telephony/Posix/TelephonyServiceImpl_Posix.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/SettingsStartup.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using Rurezizer::Telephony::TelephonyServiceImpl_Posix;
using sdk_test::inFreshProcess;

std::string str(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

void useLocale(const char* lcAll, const char* lang) {
    ::unsetenv("LC_MESSAGES");
    if (lcAll)
        ::setenv("LC_ALL", lcAll, 1);
    else
        ::unsetenv("LC_ALL");
    if (lang)
        ::setenv("LANG", lang, 1);
    else
        ::unsetenv("LANG");
}

TEST(TelephonyPosix, TheLocalesTerritoryGivesTheCountryAndItsCallingCode) {
    const struct {
        const char* lcAll;
        const char* lang;
        const char* country;
        const char* callingCode;
    } cases[] = {
        {"de_AT.UTF-8", nullptr, "AT", "43"},
        {nullptr, "en_GB.UTF-8", "GB", "44"},
        {"pt_BR", "de_DE.UTF-8", "BR", "55"}, // LC_ALL wins over LANG
        {"en_US.UTF-8@euro", nullptr, "US", "1"},
        {"C", nullptr, "", ""},
        {"POSIX", nullptr, "", ""},
        {nullptr, nullptr, "", ""},
        {"fr", nullptr, "", ""},          // a language without a territory
        {"es_419.UTF-8", nullptr, "", ""}, // a region that is no country
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " / " + (c.lang ? c.lang : "-"));
        inFreshProcess([&c] {
            useLocale(c.lcAll, c.lang);
            TelephonyServiceImpl_Posix telephony;
            EXPECT_EQ(str(telephony.countryCode()), c.country);
            EXPECT_EQ(str(telephony.countryCallingCode()), c.callingCode);
            EXPECT_EQ(str(telephony.mobileCountryCode(true, 0)), "");
            EXPECT_EQ(str(telephony.mobileNetworkCode(false, 1)), "");
        });
    }
}

// The SDK module registers the service, and the shared key set takes its default country code from it.
TEST(TelephonyPosix, TheSharedKeysCountryCodeDefaultsToTheLocales) {
    inFreshProcess([] {
        const sdk_test::PrivateHome home;
        useLocale("de_CH.UTF-8", nullptr);
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        Rurezizer::PreferenceKeys::startSettings();
        const auto keys = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PreferenceKeysService<
            Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>()
                              .lock();
        ASSERT_TRUE(keys);
        EXPECT_EQ(str(keys->keys().defaultCC.defaultValue()), "41");
    });
}

} // namespace
