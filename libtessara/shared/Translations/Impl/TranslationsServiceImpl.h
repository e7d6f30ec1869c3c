// The translations service: combines the fragments storage's fragments with the locale service's
// expanded priority list, hands each new pair to the provider wrapper (which merges only when the
// input digest changed), follows the persistent translations-mode switch, and answers look-ups
// through the wrapper. It is also the core library's translator (krel_translator.h), through which
// the desktop's krel::qt::translate reaches it; it installs the look-up when it starts and puts the
// previous one back when it goes.
//
// A start with neither cached translations nor input that merges (a first start whose baseline
// cannot be merged) serves the keys as their own texts, tells the error listeners, and builds the
// translations when input that merges arrives.
//
// Thread: look-ups from any thread; start, belts and notices on the main thread.
#pragma once

#include "krel_handle.h"
#include "krel_translator.h"
#include "shared/PersistentStorage/PersistentStorageService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Translations/Impl/TranslationsProviderWrapper.h"
#include "shared/Translations/LocaleService.h"
#include "shared/Translations/TranslationsFragmentsStorage.h"
#include "shared/Translations/TranslationsService.h"
#include "shared/WeakCallbackList.h"

#include <memory>

namespace Rurezizer::Translations {

// The localizations offered: with an allowed list, its entries that are among the locales, in its
// order; without one, all the locales in byte order.
krel::array<krel::stable_array<char>>
filterAvailableLocalizations(const krel::array<krel::stable_array<char>>& locales,
                             const krel::array<krel::string>& allowed);

class TranslationsServiceImpl final : public TranslationsService,
                                      public krel::translation::translator,
                                      public krel::enable_handle2_disposer {
public:
    using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

    TranslationsServiceImpl();
    ~TranslationsServiceImpl() override;

    // Under TranslationsService and krel::translation::translator.
    static void registerService(krel::service_collection& bundle);

    // TranslationsService
    krel::optional<Text> getTranslation(const Text& key, krel::optional<int> count) override;
    krel::optional<Text> getTranslationOfRequest(const TranslationRequest& request) override;
    krel::array<Text> getAvailableLocalizations() override;
    Text translateRequest(const TranslationRequest& request) override;
    Text translate(const Text& key) override;
    Text translate(const Text& key, const Arguments& arguments) override;
    krel::optional<Text> tryTranslateRequest(const TranslationRequest& request) override;
    krel::optional<Text> tryTranslate(const Text& key) override;
    krel::optional<Text> tryTranslate(const Text& key, const Arguments& arguments) override;
    Text translatePlural(const Text& key, int count) override;
    Text translatePlural(const Text& key, int count, const Arguments& arguments) override;
    krel::optional<Text> tryTranslatePlural(const Text& key, int count) override;
    krel::optional<Text> tryTranslatePlural(const Text& key, int count, const Arguments& arguments) override;
    krel::handle2 subscribeForTranslationsChanges(krel::callback<void()> listener) override;
    krel::handle2
    subscribeForTranslationErrors(krel::callback<void(const GenericTranslationException&)> listener) override;
    std::int32_t getTranslationErrorCount() override;

    // krel::translation::translator
    krel::stable_array<char> translate(const krel::stable_array<char>& key,
                                       const krel::array<krel::translation::argument>& arguments) override;
    krel::stable_array<char> translate(const krel::stable_array<char>& key, std::int32_t count,
                                       const krel::array<krel::translation::argument>& arguments) override;

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // The wrapper, for checks; null before the start.
    TranslationsProviderWrapper* wrapper() noexcept { return _storage.get(); }

private:
    TranslationsProviderWrapper& storage();
    void notifyChanged();
    void notifyError(const GenericTranslationException& error);

    WeakCallbackList<void()> _changeListeners;
    WeakCallbackList<void(const GenericTranslationException&)> _errorListeners;
    std::unique_ptr<TranslationsProviderWrapper> _storage;
    krel::weak_ptr<LocaleService> _locale;
    krel::weak_ptr<TranslationsFragmentsStorage> _fragments;
    krel::weak_ptr<PersistentStorage::PersistentStorageService> _persistentStorage;
    krel::weak_ptr<PluralProviderService> _plurals;
    krel::weak_ptr<TranslationsCache> _cache;
    krel::weak_ptr<SharedKeysService> _sharedKeys;
    bool _installedLookup = false;
    krel::translation::translator_lookup _previousLookup;
};

} // namespace Rurezizer::Translations
