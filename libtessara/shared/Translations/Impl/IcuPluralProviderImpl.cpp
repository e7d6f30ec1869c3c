/*
 * Answers which plural form a count takes in a locale by asking ICU for a keyword and mapping that
 * to a Plurality. getPlurality tries the remembered answers first, then the locale's rules object,
 * which it opens when needed; both maps use the same key, so "_default" shares its entries with
 * the default locale.
 */
#include "shared/Translations/Impl/IcuPluralProviderImpl.h"

#include <string_view>

namespace Rurezizer::Translations {

void IcuPluralProviderImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<IcuPluralProviderImpl, PluralProviderService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<IcuPluralProviderImpl>()); }));
}

// The keyword "other" has no branch of its own and reaches the last line like an unknown one.
Plurality pluralityOfKeyword(krel::array_const_ref<char> keyword) {
    const std::string_view text(keyword.data(), static_cast<std::size_t>(keyword.size()));
    if (text == "one")
        return Plurality::one();
    if (text == "many")
        return Plurality::many();
    if (text == "few")
        return Plurality::few();
    if (text == "two")
        return Plurality::two();
    if (text == "zero")
        return Plurality::zero();
    if (text == "singular")
        return Plurality::singular();
    return Plurality::other();
}

Plurality IcuPluralProviderImpl::getPlurality(krel::array_const_ref<char> locale, std::int32_t count) {
    std::string key(locale.data(), static_cast<std::size_t>(locale.size()));
    // ICU reads "_default" as its root locale, whose rules put 1 under "other"; the default texts are
    // English.
    if (key == defaultKey)
        key = defaultLocale;
    // The cast folds two tests into one: -1 becomes 4294967295, so negative counts are not cached
    // either.
    const bool cacheable = static_cast<std::uint32_t>(count) <= 10;
    std::lock_guard<std::mutex> lock(_mutex);
    if (cacheable) {
        const auto perLocale = _pluralityCache.find(key);
        if (perLocale != _pluralityCache.end()) {
            const auto hit = perLocale->second.find(count);
            if (hit != perLocale->second.end())
                return hit->second;
        }
    }
    // The first request for a locale inserts an empty slot, filled just below.
    auto& rules = _pluralRules[key];
    if (!rules)
        rules = std::make_unique<krel::icu::plural_rules>(krel::optional<krel::string_ref>(
            krel::string_ref(key.data(), static_cast<std::int32_t>(key.size()))));
    const krel::string keyword = rules->select(static_cast<double>(count));
    const Plurality result = pluralityOfKeyword(keyword.view());
    if (cacheable)
        _pluralityCache[key].insert_or_assign(count, result);
    return result;
}

} // namespace Rurezizer::Translations
