#include "shared/Translations/Impl/TranslationsProviderWrapper.h"

#include "krel_formatter.h"
#include "shared/Translations/Impl/Processor.h"
#include "shared/Translations/Impl/TranslationsCacheReader.h"

#include <chrono>

namespace Rurezizer::Translations {

namespace {

// Step durations are measured on the monotonic clock: a wall-clock step must not show in them.
class Stopwatch {
public:
    std::int32_t milliseconds() const {
        return static_cast<std::int32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _start)
                .count());
    }

private:
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

krel::string joined(const krel::array<krel::stable_array<char>>& list) {
    krel::string out;
    for (std::int32_t i = 0; i < list.size(); ++i) {
        if (i)
            out.append(krel::array_const_ref<char>(", "));
        out.append(list[i].view());
    }
    return out;
}

} // namespace

TranslationsProviderWrapper::TranslationsProviderWrapper(krel::weak_ptr<PluralProviderService> plurals,
                                                         krel::weak_ptr<TranslationsCache> cache,
                                                         ChangedCallback onChanged, ErrorCallback onError)
    : _onChanged(std::move(onChanged)), _onError(std::move(onError)), _plurals(std::move(plurals)),
      _cache(std::move(cache)) {
    loadFromCache();
}

void TranslationsProviderWrapper::loadFromCache() {
    TranslationsReport report("Loading translations from cache", KREL_LOCATION);
    const auto cache = _cache.lock();
    if (!cache)
        return;
    const krel::optional<krel::string> text = cache->loadText(report);
    const Stopwatch watch;
    ProcessedTranslations translations;
    // The writer's own form is read straight into the tables; anything else goes the general way,
    // which also gives a damaged file its verdict.
    bool read = text && readCachedTranslationsText(text->view(), translations);
    krel::optional<krel::json2::object> value;
    if (!read && text)
        value = parseCachedTranslations(report, text->view());
    if (!read && !value) {
        report.blockf("%{}No cached translations found", errPrefix);
        return;
    }
    try {
        if (!read)
            translations = readProcessedTranslations(*value);
        report.blockf("%{}Cached translations loaded successfully", okPrefix);
        report.linef(1, "Duration: %{} ms", watch.milliseconds());
        report.linef(1, "Singulars: %{}", static_cast<std::int32_t>(translations.singulars.size()));
        report.linef(1, "Plurals: %{}", static_cast<std::int32_t>(translations.plurals.size()));
        report.linef(1, "Languages: %{}", joined(translations.localePriorityList));
        report.linef(1, "Hash: %{}", hexText(translations.hash.view()));
        install(makeTranslationsProvider(_plurals, std::move(translations)));
    } catch (const krel::json::parse_exception& e) {
        krel::string reason;
        e.message(reason);
        report.blockf("%{}Failed to parse cached translations!", errPrefix);
        report.linef(1, "Reason: %{}", reason);
        report.linef(1, "Duration: %{} ms", watch.milliseconds());
        report.block("Discarding cache...");
        cache->remove(report);
    }
    report.block("Done");
}

void TranslationsProviderWrapper::update(const krel::array<FragmentData>& fragments,
                                         const krel::array<krel::stable_array<char>>& locales) {
    const auto cache = _cache.lock();
    if (cache && cache->useCacheOnly()) {
        installEmptyIfNone();
        return;
    }
    if (const auto provider = currentProvider()) {
        const krel::string hash = translationsInputHash(locales, desktopTargetSystems, fragments);
        if (provider->getHash() == hash.view())
            return;
    }
    merge(fragments, locales);
}

bool TranslationsProviderWrapper::installEmptyIfNone() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_provider)
            return false;
        _provider = krel::shared_ptr<TranslationsProvider>(krel::make_shared<TranslationsProviderEmpty>());
    }
    if (_onChanged)
        _onChanged();
    return true;
}

void TranslationsProviderWrapper::merge(const krel::array<FragmentData>& fragments,
                                        const krel::array<krel::stable_array<char>>& locales) {
    TranslationsReport report("Updating translations", KREL_LOCATION);
    report.linef(1, "New locales: %{}", joined(locales));
    report.block("New fragments:");
    for (const FragmentData& fragment : fragments) {
        report.line(fragment.name.view(), 1);
        report.linef(2, "Hash: %{}", hexText(fragment.hash.view()));
        const std::int32_t ids = fragment.content && fragment.content->is_dict()
                                     ? fragment.content->get<krel::json2::dictionary>().size()
                                     : 0;
        report.linef(2, "Ids: %{}", ids);
    }
    const Stopwatch watch;
    std::int32_t corrected = 0;
    try {
        ProcessedTranslations translations =
            processTranslations(report, locales, desktopTargetSystems, fragments, _plurals.lock());
        report.blockf("%{}Merging successful", okPrefix);
        report.linef(1, "Input errors corrected: %{}", translations.errorCount);
        report.linef(1, "New hash: %{}", hexText(translations.hash.view()));
        report.linef(1, "Duration: %{} ms", watch.milliseconds());
        report.line("Merged data:", 1);
        report.linef(2, "Singulars: %{}", static_cast<std::int32_t>(translations.singulars.size()));
        report.linef(2, "Plurals: %{}", static_cast<std::int32_t>(translations.plurals.size()));
        corrected = translations.errorCount;
        saveAndInstall(report, std::move(translations));
    } catch (const GenericTranslationException& e) {
        krel::string reason;
        e.message(reason);
        report.blockf("%{}Merging failed!", errPrefix);
        report.linef(1, "Reason: %{}", reason);
        report.linef(1, "Duration: %{} ms", watch.milliseconds());
        report.commit();
        if (_onError)
            _onError(e);
        return;
    }
    if (corrected > 0 && _onError) {
        krel::string text;
        krel::format(text, "Recovered from %{} errors in translations", corrected);
        _onError(RecoverableErrorsFoundException(text.view()));
    }
}

void TranslationsProviderWrapper::saveAndInstall(TranslationsReport& report,
                                                 ProcessedTranslations translations) {
    report.block("Saving translations to cache");
    const Stopwatch watch;
    if (const auto cache = _cache.lock()) {
        if (cache->save(report, writeProcessedTranslations(translations))) {
            report.linef(1, "%{}Translations saved to cache successfully", okPrefix);
            report.linef(1, "Duration: %{} ms", watch.milliseconds());
        }
    } else {
        report.linef(1, "%{}Translations cache is not available, skipping...", errPrefix);
    }
    install(makeTranslationsProvider(_plurals, std::move(translations)));
    if (_onChanged)
        _onChanged();
    report.commit();
}

void TranslationsProviderWrapper::install(krel::shared_ptr<TranslationsProvider> provider) {
    krel::shared_ptr<TranslationsProvider> previous;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        previous = std::move(_provider);
        _provider = std::move(provider);
    }
    // The old provider goes outside the lock: its tables may be large.
}

void TranslationsProviderWrapper::setTranslationsMode(bool enabled) {
    if (_translationsMode.exchange(enabled) == enabled)
        return;
    if (_onChanged)
        _onChanged();
}

krel::shared_ptr<TranslationsProvider> TranslationsProviderWrapper::currentProvider() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _provider;
}

bool TranslationsProviderWrapper::hasProvider() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<bool>(_provider);
}

krel::optional<krel::stable_array<char>>
TranslationsProviderWrapper::getTranslation(const krel::stable_array<char>& id,
                                            krel::optional<int> count) const {
    if (translationsMode())
        return getMarkedTranslation(id, count);
    const auto provider = currentProvider();
    if (!provider)
        return id;
    return provider->getTranslation(id, count);
}

krel::stable_array<char> TranslationsProviderWrapper::getMarkedTranslation(const krel::stable_array<char>& id,
                                                                           krel::optional<int> count) const {
    const auto provider = currentProvider();
    krel::string out;
    if (!provider)
        krel::format(out, "\xE2\x9D\x93\xEF\xB8\x8F%{}\xE2\x9D\x93\xEF\xB8\x8F", id);
    else if (provider->getTranslation(id, count))
        krel::format(out, "\xE2\x9C\x94\xEF\xB8\x8F%{}\xE2\x9C\x94\xEF\xB8\x8F", id);
    else if (!count)
        krel::format(out, "\xE2\x9D\x97%{}\xE2\x9D\x97", id);
    else
        krel::format(out, "\xE2\x80\xBC\xEF\xB8\x8F%{}\xE2\x80\xBC\xEF\xB8\x8F", id);
    return krel::stable_array<char>(std::move(out));
}

std::int32_t TranslationsProviderWrapper::getErrorCount() const {
    const auto provider = currentProvider();
    return provider ? provider->getErrorCount() : 0;
}

krel::array<krel::stable_array<char>> TranslationsProviderWrapper::getAvailableLocales() const {
    if (const auto provider = currentProvider())
        return provider->getAvailableLocales();
    krel::array<krel::stable_array<char>> out;
    out.push_back(krel::stable_array<char>(defaultKey));
    return out;
}

} // namespace Rurezizer::Translations
