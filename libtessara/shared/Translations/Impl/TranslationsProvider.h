// Look-ups of translation ids in one fixed set of processed translations. A provider never changes;
// new translations make a new provider, which the wrapper swaps in.
//
// Thread: any thread (immutable; plural look-ups go to the plural provider, which serialises itself).
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "shared/Translations/Impl/ProcessedTranslations.h"
#include "shared/Translations/PluralProviderService.h"

#include <cstdint>

namespace Rurezizer::Translations {

class TranslationsProvider {
public:
    virtual ~TranslationsProvider() = default;
    // Without a count the singular text, with one the plural form the count takes in the text's
    // locale; empty when the id has no text of that kind.
    virtual krel::optional<krel::stable_array<char>> getTranslation(const krel::stable_array<char>& id,
                                                                    krel::optional<int> count) const = 0;
    virtual std::int32_t getErrorCount() const = 0;
    virtual krel::array<krel::stable_array<char>> getAvailableLocales() const = 0;
    // The input digest the translations were made from; empty for the pass-through provider.
    virtual krel::array_const_ref<char> getHash() const = 0;
};

class TranslationsProviderImpl final : public TranslationsProvider {
public:
    TranslationsProviderImpl(krel::weak_ptr<PluralProviderService> plurals,
                             ProcessedTranslations translations)
        : _pluralProvider(std::move(plurals)), _translations(std::move(translations)) {}

    krel::optional<krel::stable_array<char>> getTranslation(const krel::stable_array<char>& id,
                                                            krel::optional<int> count) const override;
    std::int32_t getErrorCount() const override { return _translations.errorCount; }
    krel::array<krel::stable_array<char>> getAvailableLocales() const override;
    krel::array_const_ref<char> getHash() const override { return _translations.hash.view(); }

    const ProcessedTranslations& translations() const noexcept { return _translations; }

private:
    krel::weak_ptr<PluralProviderService> _pluralProvider;
    ProcessedTranslations _translations;
};

// Used while no translations exist: every id is its own text.
class TranslationsProviderEmpty final : public TranslationsProvider {
public:
    krel::optional<krel::stable_array<char>> getTranslation(const krel::stable_array<char>& id,
                                                            krel::optional<int>) const override {
        return id;
    }
    std::int32_t getErrorCount() const override { return 0; }
    krel::array<krel::stable_array<char>> getAvailableLocales() const override;
    krel::array_const_ref<char> getHash() const override { return {}; }
};

krel::shared_ptr<TranslationsProvider> makeTranslationsProvider(krel::weak_ptr<PluralProviderService> plurals,
                                                                ProcessedTranslations translations);

} // namespace Rurezizer::Translations
