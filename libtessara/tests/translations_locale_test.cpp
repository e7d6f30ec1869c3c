// The locale tag tables and the locale service's shared part: canonical spellings, the fallback
// chains a priority list expands to, and the published list as value and belts.
#include "translations_test_support.h"

#include "shared/Translations/Impl/LocaleServiceImpl.h"
#include "shared/Translations/Impl/LocaleServiceImpl_Empty.h"
#include "shared/Translations/LocaleTags.h"

namespace {

using namespace Rurezizer::Translations;
using translations_test::expanded;
using translations_test::str;
using translations_test::strings;
using List = std::vector<std::string>;

TEST(LocaleTags, TablesAndCanonicalSpellings) {
    // The sizes pin both tables: an entry added or dropped fails here even if no case below
    // touches it.
    EXPECT_EQ(localeFallbackTableSize(), 545);
    EXPECT_EQ(canonicalLocaleTableSize(), 746);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"ar-jo", "ar-JO"},    {"ZH-HANT-HK", "zh-Hant-HK"}, {"en-us-posix", "en-US-POSIX"},
        {"EN", "_default"},    {"_DEFAULT", "_default"},     {"de-at-1996", "de"},
        {"de-CH-x-foo", "de"}, {"pt-br", "pt-BR"},
    };
    // The look-up ignores case and answers the table's own spelling. That can be a shorter tag,
    // "de-at-1996" giving "de", or "_default" itself, which "EN" gives.
    for (const auto& [tag, canonical] : cases) {
        const auto found = canonicalLocaleTag(krel::string_ref(tag));
        ASSERT_TRUE(found) << tag;
        EXPECT_EQ(str(found->view()), canonical) << tag;
    }
    // An underscore does not stand for a hyphen, so "en_US" is unknown although "en-us-posix" is
    // found; the empty tag is unknown too.
    for (const char* unknown : {"xx", "en_US", ""})
        EXPECT_FALSE(canonicalLocaleTag(krel::string_ref(unknown))) << unknown;
}

TEST(LocaleTags, PriorityListsExpandWithTheirFallbacks) {
    // Unknown tags drop out and "_default" closes the list. A fallback that two tags share stays
    // at its first place: "fr-CA", "fr-BE" gives "fr-FR" and "fr" once, before "fr-BE". A
    // requested "en" turns into "_default" and keeps its rank, so "de" follows it, while the "en"
    // reached from "en-US" stays as it is.
    const std::vector<std::pair<krel::array<krel::stable_array<char>>, List>> cases = {
        {expanded({}), {"_default"}},
        {expanded({"xx"}), {"_default"}},
        {expanded({"en_US"}), {"_default"}},
        {expanded({"EN"}), {"_default"}},
        {expanded({"en-US"}), {"en-US", "en", "_default"}},
        {expanded({"EN-gb"}), {"en-GB", "en-US-POSIX", "en-US", "en", "_default"}},
        {expanded({"de-AT"}), {"de-AT", "de", "_default"}},
        {expanded({"de-at-1996"}), {"de", "_default"}},
        {expanded({"pt-BR"}), {"pt-BR", "pt", "_default"}},
        {expanded({"fr-CA", "fr-BE"}), {"fr-CA", "fr-FR", "fr", "fr-BE", "_default"}},
        {expanded({"en", "de"}), {"_default", "de"}},
        {expanded({"az-Cyrl-AZ"}), {"az-Cyrl-AZ", "ru", "_default"}},
        {expanded({"nn-NO"}), {"nn-NO", "no-NO", "no", "_default"}},
        {expanded({"ja-JP"}), {"ja-JP", "ja-JP-u-ca-japanese-x-lvariant-JP", "ja", "_default"}},
        {expanded({"zh-Hant-HK"}),
         {"zh-Hant-HK", "zh-HK", "zh-Hant-MO", "zh-TW", "zh-Hant", "zh-Hant-TW", "zh", "_default"}},
        {expanded({"_DEFAULT"}), {"_default"}},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(strings(got), want);
    // The longest chain of the table: from en-MS, 94 steps to "_default".
    EXPECT_EQ(expanded({"en-MS"}).size(), 95);
    // The size counts the tag itself and "_default", so 78 entries are 77 steps.
    EXPECT_EQ(expanded({"en-AU"}).size(), 78);
}

// Makes the publishing and start calls public, so a test can drive the service without a service
// locator.
class Published final : public LocaleServiceImpl {
public:
    void publish(const std::vector<const char*>& tags) {
        publishLocalePriorityList(translations_test::list(tags));
    }
    using LocaleServiceImpl::services_started;
};

TEST(LocaleService, PublishedListsAsValueAndBelts) {
    Published service;
    // Called by hand, since no locator starts this service.
    service.services_started();
    // Declared before the handles, so the vectors the lambdas write to are destroyed after them.
    std::vector<List> raw, withFallbacks;
    const krel::handle2 a = service.getBCP47LocalePriorityListOnBelt().subscribe(
        [&](const LocaleService::LocaleList& l) { raw.push_back(strings(l)); });
    const krel::handle2 b = service.getBCP47LocalePriorityListOnBeltWithFallbacks().subscribe(
        [&](const LocaleService::LocaleList& l) { withFallbacks.push_back(strings(l)); });
    // Nothing before the first publication.
    EXPECT_TRUE(raw.empty());
    EXPECT_FALSE(service.getPreferredBCP47Locale());
    EXPECT_FALSE(service.currentLocale());
    service.publish({"fr-CA", "en"});
    service.publish({"de-AT"});
    // The raw belt hands on each list as published, in order and without fallbacks.
    EXPECT_EQ(raw, (std::vector<List>{{"fr-CA", "en"}, {"de-AT"}}));
    EXPECT_EQ(withFallbacks.back(), (List{"de-AT", "de", "_default"}));
    // The preferred locale is the first published tag, not one of its fallbacks.
    EXPECT_EQ(str(service.getPreferredBCP47Locale()->view()), "de-AT");
    EXPECT_EQ(str(service.currentLocale()->view()), "de-AT");
    EXPECT_EQ(str(service.getLanguage().view()), "de-AT");
    // An empty publication takes the preferred locale away again, yet the expanded list still ends
    // in "_default".
    service.publish({});
    EXPECT_FALSE(service.getPreferredBCP47Locale());
    EXPECT_EQ(withFallbacks.back(), (List{"_default"}));
    // The default list does not follow the publications: it is "en" even after an empty one.
    EXPECT_EQ(strings(service.getDefaultBCP47LocalePriorityList()), (List{"en"}));
}

// The headless stand-by knows no locale; its list expands to the default texts alone.
TEST(LocaleService, StandByHasNoLocale) {
    LocaleServiceImpl_Empty standBy;
    std::vector<List> got;
    const krel::handle2 h = standBy.getBCP47LocalePriorityListOnBeltWithFallbacks().subscribe(
        [&](const LocaleService::LocaleList& l) { got.push_back(strings(l)); });
    // The value arrives during the subscription; nothing was published here.
    EXPECT_EQ(got, (std::vector<List>{{"_default"}}));
    EXPECT_TRUE(standBy.getBCP47LocalePriorityList().empty());
}

} // namespace
