#include "shared/Translations/Impl/TranslationsServiceImpl.h"

#include "krel_belts.h"
#include "krel_incident.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Translations/TranslationFormatting.h"

#include <algorithm>

namespace Rurezizer::Translations {

namespace {

struct InputData {
    krel::array<FragmentData> fragments;
    krel::array<krel::stable_array<char>> localePriorityList;
};

krel::array<krel::printf_argument> toPrintf(const krel::array<krel::translation::argument>& arguments) {
    krel::array<krel::printf_argument> out;
    out.reserve(arguments.size());
    for (const auto& argument : arguments) {
        if (const auto* text = argument.get_if<krel::string>())
            out.push_back(krel::printf_argument(*text));
        else if (const auto* integer = argument.get_if<std::int32_t>())
            out.push_back(krel::printf_argument(static_cast<int>(*integer)));
        else if (const auto* real = argument.get_if<double>())
            out.push_back(krel::printf_argument(*real));
        else if (const auto* literal = argument.get_if<const char*>())
            out.push_back(krel::printf_argument(*literal));
    }
    return out;
}

} // namespace

TranslationsServiceImpl::TranslationsServiceImpl() = default;

TranslationsServiceImpl::~TranslationsServiceImpl() {
    if (_installedLookup)
        krel::translation::set_translator_lookup(std::move(_previousLookup));
}

void TranslationsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TranslationsServiceImpl, TranslationsService,
                                                           krel::translation::translator>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TranslationsServiceImpl>()); }));
}

void TranslationsServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _locale = resolver->resolve<LocaleService>();
    _fragments = resolver->resolve<TranslationsFragmentsStorage>();
    _persistentStorage = resolver->resolve<PersistentStorage::PersistentStorageService>();
    _plurals = resolver->resolve<PluralProviderService>();
    _cache = resolver->resolve<TranslationsCache>();
    _sharedKeys = resolver->resolve<SharedKeysService>();
}

void TranslationsServiceImpl::services_started() {
    _storage.reset();
    _storage = std::make_unique<TranslationsProviderWrapper>(
        _plurals, _cache, TranslationsProviderWrapper::ChangedCallback([this] { notifyChanged(); }),
        TranslationsProviderWrapper::ErrorCallback(
            [this](const GenericTranslationException& e) { notifyError(e); }));

    const auto fragments = _fragments.lock();
    const auto locale = _locale.lock();
    if (fragments && locale) {
        add(krel::belts::combine_latest(
                fragments->getAllFragmentsOnBelt(), locale->getBCP47LocalePriorityListOnBeltWithFallbacks(),
                [](const krel::array<FragmentData>& f, const krel::array<krel::stable_array<char>>& l) {
                    return InputData{f, l};
                })
                .subscribe([this](const InputData& input) {
                    storage().update(input.fragments, input.localePriorityList);
                }));
    }
    if (const auto persistent = _persistentStorage.lock())
        add(persistent->translationsModeKey().getCurrentValueBelt().subscribe(
            [this](const bool& enabled) { storage().setTranslationsMode(enabled); }));

    if (!_storage->hasProvider()) {
        // Neither a cache nor input that merges: the keys stand for their texts until input arrives
        // (the pass-through provider's empty digest never equals an input's, so that input merges).
        _storage->installEmptyIfNone();
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Translations storage is not initialized");
        notifyError(GenericTranslationException({}, "Translations storage is not initialized"));
    }

    if (!_installedLookup) {
        _previousLookup = krel::translation::set_translator_lookup(
            krel::translation::translator_lookup([](const krel::location& where) {
                return SdkServiceHolder::get<krel::translation::translator>(where);
            }));
        _installedLookup = true;
    }
}

TranslationsProviderWrapper& TranslationsServiceImpl::storage() {
    if (!_storage)
        krel::raise(krel::optional_is_null_exception(), KREL_LOCATION);
    return *_storage;
}

void TranslationsServiceImpl::notifyChanged() {
    _changeListeners.invokeAll();
}

void TranslationsServiceImpl::notifyError(const GenericTranslationException& error) {
    _errorListeners.invokeAll(error);
}

krel::optional<TranslationsService::Text> TranslationsServiceImpl::getTranslation(const Text& key,
                                                                                  krel::optional<int> count) {
    return storage().getTranslation(translationKeyFromIdentifier(key), count);
}

krel::optional<TranslationsService::Text>
TranslationsServiceImpl::getTranslationOfRequest(const TranslationRequest& request) {
    if (const auto* raw = request.get_if<RawTranslationRequest>()) {
        if (raw->args.empty())
            return Text(raw->raw);
        return Text(formatTranslation(raw->raw.view(), toPrintfArguments(raw->args)));
    }
    const auto* keyed = request.get_if<KeyedTranslationRequest>();
    if (!keyed)
        return {};
    auto found = storage().getTranslation(Text(keyed->key), keyed->count);
    if (!found || keyed->args.empty())
        return found;
    return Text(formatTranslation(found->view(), toPrintfArguments(keyed->args)));
}

krel::array<krel::stable_array<char>>
filterAvailableLocalizations(const krel::array<krel::stable_array<char>>& locales,
                             const krel::array<krel::string>& allowed) {
    krel::array<krel::stable_array<char>> out;
    if (!allowed.empty()) {
        for (const krel::string& entry : allowed)
            if (std::any_of(locales.begin(), locales.end(),
                            [&](const krel::stable_array<char>& l) { return l.view() == entry.view(); }))
                out.push_back(krel::stable_array<char>(entry));
        return out;
    }
    out = locales;
    std::sort(out.begin(), out.end());
    return out;
}

krel::array<TranslationsService::Text> TranslationsServiceImpl::getAvailableLocalizations() {
    const krel::array<Text> locales = storage().getAvailableLocales();
    krel::array<krel::string> allowed;
    if (const auto keys = _sharedKeys.lock(); keys && keys->isLoaded())
        allowed = keys->keys().allowedLocalizations.getCurrentValue();
    return filterAvailableLocalizations(locales, allowed);
}

TranslationsService::Text TranslationsServiceImpl::translateRequest(const TranslationRequest& request) {
    if (auto text = tryTranslateRequest(request))
        return *text;
    if (const auto* keyed = request.get_if<KeyedTranslationRequest>())
        return Text(keyed->key);
    if (const auto* raw = request.get_if<RawTranslationRequest>())
        return Text(raw->raw);
    return Text("unknown_translation_request");
}

krel::optional<TranslationsService::Text>
TranslationsServiceImpl::tryTranslateRequest(const TranslationRequest& request) {
    return getTranslationOfRequest(request);
}

TranslationsService::Text TranslationsServiceImpl::translate(const Text& key) {
    return translate(key, Arguments());
}

TranslationsService::Text TranslationsServiceImpl::translate(const Text& key, const Arguments& arguments) {
    if (auto text = tryTranslate(key, arguments))
        return *text;
    return key;
}

krel::optional<TranslationsService::Text> TranslationsServiceImpl::tryTranslate(const Text& key) {
    return tryTranslate(key, Arguments());
}

krel::optional<TranslationsService::Text> TranslationsServiceImpl::tryTranslate(const Text& key,
                                                                                const Arguments& arguments) {
    const auto found = getTranslation(key, {});
    if (!found)
        return {};
    return Text(formatTranslation(found->view(), arguments));
}

TranslationsService::Text TranslationsServiceImpl::translatePlural(const Text& key, int count) {
    return translatePlural(key, count, Arguments());
}

TranslationsService::Text TranslationsServiceImpl::translatePlural(const Text& key, int count,
                                                                   const Arguments& arguments) {
    if (auto text = tryTranslatePlural(key, count, arguments))
        return *text;
    return key;
}

krel::optional<TranslationsService::Text> TranslationsServiceImpl::tryTranslatePlural(const Text& key,
                                                                                      int count) {
    return tryTranslatePlural(key, count, Arguments());
}

krel::optional<TranslationsService::Text>
TranslationsServiceImpl::tryTranslatePlural(const Text& key, int count, const Arguments& arguments) {
    const auto found = getTranslation(key, count);
    if (!found)
        return {};
    return Text(formatTranslation(found->view(), arguments));
}

krel::handle2 TranslationsServiceImpl::subscribeForTranslationsChanges(krel::callback<void()> listener) {
    return krel::handle2(_changeListeners.add(std::move(listener)));
}

krel::handle2 TranslationsServiceImpl::subscribeForTranslationErrors(
    krel::callback<void(const GenericTranslationException&)> listener) {
    return krel::handle2(_errorListeners.add(std::move(listener)));
}

std::int32_t TranslationsServiceImpl::getTranslationErrorCount() {
    return _storage ? _storage->getErrorCount() : 0;
}

krel::stable_array<char>
TranslationsServiceImpl::translate(const krel::stable_array<char>& key,
                                   const krel::array<krel::translation::argument>& arguments) {
    return translate(key, toPrintf(arguments));
}

krel::stable_array<char>
TranslationsServiceImpl::translate(const krel::stable_array<char>& key, std::int32_t count,
                                   const krel::array<krel::translation::argument>& arguments) {
    return translatePlural(key, count, toPrintf(arguments));
}

} // namespace Rurezizer::Translations
