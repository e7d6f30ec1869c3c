// The owner of the current translations provider. At construction it installs the cached
// translations; each new input (fragments and locale priority list) whose digest differs from the
// installed one is processed, saved to the cache and swapped in.
//
// Thread: update, setTranslationsMode and the constructor run on the main thread; look-ups run on any
// thread. The mutex guards only the provider pointer: a look-up copies it and resolves outside the
// lock, so it sees the old or the new translations, never a mixture, and never waits for a merge.
#pragma once

#include "krel_callback.h"
#include "krel_shared_ptr.h"
#include "shared/Translations/FragmentData.h"
#include "shared/Translations/Impl/TranslationsProvider.h"
#include "shared/Translations/PluralProviderService.h"
#include "shared/Translations/TranslationExceptions.h"
#include "shared/Translations/TranslationsCache.h"

#include <atomic>
#include <mutex>

namespace Rurezizer::Translations {

class TranslationsProviderWrapper {
public:
    using ChangedCallback = krel::callback<void()>;
    using ErrorCallback = krel::callback<void(const GenericTranslationException&)>;

    TranslationsProviderWrapper(krel::weak_ptr<PluralProviderService> plurals,
                                krel::weak_ptr<TranslationsCache> cache, ChangedCallback onChanged,
                                ErrorCallback onError);

    void update(const krel::array<FragmentData>& fragments,
                const krel::array<krel::stable_array<char>>& locales);
    // Installs the pass-through provider when there is none yet (a first start whose input could not
    // be merged), telling the change listeners; nothing when a provider is installed.
    bool installEmptyIfNone();
    void setTranslationsMode(bool enabled);
    bool translationsMode() const noexcept { return _translationsMode.load(std::memory_order_relaxed); }

    // In translations mode the marked id; otherwise the provider's answer, or the id itself without one.
    krel::optional<krel::stable_array<char>> getTranslation(const krel::stable_array<char>& id,
                                                            krel::optional<int> count) const;
    krel::stable_array<char> getMarkedTranslation(const krel::stable_array<char>& id,
                                                  krel::optional<int> count) const;
    std::int32_t getErrorCount() const;
    krel::array<krel::stable_array<char>> getAvailableLocales() const;
    bool hasProvider() const;
    krel::shared_ptr<TranslationsProvider> currentProvider() const;

private:
    void loadFromCache();
    void merge(const krel::array<FragmentData>& fragments,
               const krel::array<krel::stable_array<char>>& locales);
    void saveAndInstall(TranslationsReport& report, ProcessedTranslations translations);
    void install(krel::shared_ptr<TranslationsProvider> provider);

    mutable std::mutex _mutex;
    krel::shared_ptr<TranslationsProvider> _provider;
    ChangedCallback _onChanged;
    ErrorCallback _onError;
    std::atomic<bool> _translationsMode{false};
    krel::weak_ptr<PluralProviderService> _plurals;
    krel::weak_ptr<TranslationsCache> _cache;
};

} // namespace Rurezizer::Translations
