#include "shared/Translations/Impl/TranslationsProvider.h"

#include "krel_incident.h"

namespace Rurezizer::Translations {

krel::optional<krel::stable_array<char>>
TranslationsProviderImpl::getTranslation(const krel::stable_array<char>& id,
                                         krel::optional<int> count) const {
    if (!count) {
        const auto found = _translations.singulars.find(id);
        if (found != _translations.singulars.end())
            return found->second.text;
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message(krel::array_const_ref<char>("Unresolved singular translation: %{}"), id);
        return {};
    }
    const auto found = _translations.plurals.find(id);
    if (found == _translations.plurals.end()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message(krel::array_const_ref<char>("Unresolved plural translation: %{}"), id);
        return {};
    }
    const PluralTranslation& record = found->second;
    const auto plurals = _pluralProvider.lock();
    if (!plurals) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Could not get plural provider to resolve translation!");
        return id;
    }
    // Tables read back from a damaged cache may point past the list; such a record has no locale to
    // choose a form by, and "other" is the one form every record has.
    if (record.localeIndex >= _translations.localePriorityList.size())
        return record.other;
    krel::array_const_ref<char> locale = _translations.localePriorityList[record.localeIndex].view();
    if (locale == krel::array_const_ref<char>(defaultKey))
        locale = krel::array_const_ref<char>(defaultLocale);
    const Plurality plurality = plurals->getPlurality(locale, *count);
    if (auto text = record.get(plurality))
        return text;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Could not find translation for specified plurality");
        s.add_field("translationId", id);
        s.add_field("locale", locale);
        s.add_field("count", *count);
        s.add_field("plurality", plurality.to_string());
    }
    return record.other;
}

krel::array<krel::stable_array<char>> TranslationsProviderImpl::getAvailableLocales() const {
    return _translations.availableLocales;
}

krel::array<krel::stable_array<char>> TranslationsProviderEmpty::getAvailableLocales() const {
    krel::array<krel::stable_array<char>> out;
    out.push_back(krel::stable_array<char>(defaultKey));
    return out;
}

krel::shared_ptr<TranslationsProvider> makeTranslationsProvider(krel::weak_ptr<PluralProviderService> plurals,
                                                                ProcessedTranslations translations) {
    return krel::shared_ptr<TranslationsProvider>(
        krel::make_shared<TranslationsProviderImpl>(std::move(plurals), std::move(translations)));
}

} // namespace Rurezizer::Translations
