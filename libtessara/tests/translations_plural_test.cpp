// Plural forms: the provider's category for a count is ICU's own (uplrules_select called directly),
// the default texts follow English rules, and a processed fixture fragment hands out the text of that
// category in each language.
#include "translations_test_support.h"

#include <unicode/upluralrules.h>
#include <unicode/ustring.h>

#include <thread>

#include "shared/Translations/Impl/IcuPluralProviderImpl.h"
#include "shared/Translations/Impl/Processor.h"
#include "shared/Translations/Impl/TranslationsProvider.h"

namespace {

using namespace Rurezizer::Translations;
using translations_test::str;

std::string icuCategory(const char* locale, int count) {
    UErrorCode status = U_ZERO_ERROR;
    UPluralRules* rules = uplrules_open(locale, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << locale;
    UChar keyword[32];
    const int32_t length = uplrules_select(rules, count, keyword, 32, &status);
    uplrules_close(rules);
    char utf8[64];
    int32_t written = 0;
    u_strToUTF8(utf8, sizeof utf8, &written, keyword, length, &status);
    return std::string(utf8, static_cast<std::size_t>(written));
}

const char* const languages[] = {"en", "ru", "uk", "pl", "cs", "ar", "ja", "_default"};
const int counts[] = {0, 1, 2, 3, 5, 11, 21, 22, 25, 101, 111};

TEST(IcuPluralProvider, CategoriesAreIcusOwnAndTheDefaultTextsAreEnglish) {
    IcuPluralProviderImpl provider;
    for (const char* language : languages) {
        // The default texts are English: ICU's root rules would put 1 under "other".
        const char* icuLocale = std::string(language) == "_default" ? "en" : language;
        for (const int count : counts) {
            const std::string expected = icuCategory(icuLocale, count);
            // Asked twice: the second answer of a small count comes from the cache.
            for (int round = 0; round < 2; ++round)
                EXPECT_EQ(str(provider.getPlurality(krel::string_ref(language), count).to_string()), expected)
                    << language << " " << count << " round " << round;
        }
    }
    EXPECT_EQ(provider.getPlurality("_default", 1).value(), Plurality::one().value());
    // Counts outside the cached range ask the rules each time, negative ones included.
    EXPECT_EQ(str(provider.getPlurality("_default", -1).to_string()), icuCategory("en", -1));
    EXPECT_EQ(str(provider.getPlurality("ru", -21).to_string()), icuCategory("ru", -21));
    // A locale without rules of its own falls to ICU's root rules: everything is "other".
    EXPECT_EQ(provider.getPlurality("", 1).value(), Plurality::other().value());
}

TEST(IcuPluralProvider, KeywordsOutsideTheTableAreOther) {
    EXPECT_EQ(pluralityOfKeyword("few").value(), Plurality::few().value());
    EXPECT_EQ(pluralityOfKeyword("").value(), Plurality::other().value());
    EXPECT_EQ(pluralityOfKeyword("ONE").value(), Plurality::other().value());
}

// Each language's forms in a fixture fragment; the processed text of a count is the text of ICU's
// category for it in that language.
TEST(IcuPluralProvider, ProcessedFragmentHandsOutTheTextOfIcusCategory) {
    const auto plurals = krel::make_shared<IcuPluralProviderImpl>();
    std::string entry = "{";
    const char* forms[] = {"zero", "one", "two", "few", "many", "other"};
    for (std::size_t f = 0; f < std::size(forms); ++f) {
        entry +=
            std::string(f ? "," : "") + "\"" + forms[f] + "\":{\"_default\":\"_default:" + forms[f] + "\"";
        for (const char* language : {"ru", "uk", "pl", "cs", "ar", "ja"})
            entry += std::string(",\"") + language + "\":\"" + language + ":" + forms[f] + "\"";
        entry += "}";
    }
    entry += "}";
    const krel::array<FragmentData> fragments{
        translations_test::fragment("plural.json", "{\"items\":" + entry + "}")};
    for (const char* language : languages) {
        TranslationsReport report("test", KREL_LOCATION);
        const auto locales = translations_test::expanded({language});
        ProcessedTranslations processed =
            processTranslations(report, locales, desktopTargetSystems, fragments,
                                krel::shared_ptr<PluralProviderService>(plurals));
        EXPECT_EQ(processed.errorCount, 0) << language << str(report.text().view());
        const TranslationsProviderImpl provider(krel::weak_ptr<PluralProviderService>(plurals),
                                                std::move(processed));
        const std::string key = std::string(language) == "en" ? "_default" : language;
        const char* icuLocale = key == "_default" ? "en" : language;
        for (const int count : counts) {
            const auto text = provider.getTranslation("items", count);
            ASSERT_TRUE(text) << language << " " << count;
            EXPECT_EQ(str(text->view()), key + ":" + icuCategory(icuLocale, count))
                << language << " " << count;
        }
    }
}

// Look-ups come from any thread: the rules objects keep scratch state, and the caches grow.
TEST(IcuPluralProvider, ConcurrentLookUpsAgreeWithOneThread) {
    IcuPluralProviderImpl shared;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                const char* language = languages[(t + i) % std::size(languages)];
                const int count = (i * 7 + t) % 130;
                if (shared.getPlurality(krel::string_ref(language), count).value() !=
                    Plurality::from_string(
                        krel::string_ref(
                            icuCategory(std::string(language) == "_default" ? "en" : language, count)
                                .c_str()))
                        ->value())
                    ++mismatches;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
