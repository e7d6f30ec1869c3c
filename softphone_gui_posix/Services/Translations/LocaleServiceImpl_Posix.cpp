/*
 * Publishes the session's languages with the language chosen in the program in front. Order
 * matters in services_started: the old settings are moved first, then the list is built, since
 * refreshLocalePriorityList reads the persistent store that the migration has just written. Both
 * dependencies are weak and may be missing; the session's languages are published even then.
 */
#include "Services/Translations/LocaleServiceImpl_Posix.h"

#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "krel_incident.h"

namespace Rurezizer::Translations {

LocaleServiceImpl_Posix::LocaleServiceImpl_Posix() = default;

LocaleServiceImpl_Posix::LocaleServiceImpl_Posix(Environment environment)
    : LocaleServiceImpl_Session(std::move(environment)) {}

void LocaleServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LocaleServiceImpl_Posix, LocaleService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LocaleServiceImpl_Posix>()); }));
}

namespace {

// A service that is not registered gives an empty pointer instead of stopping the start; other
// exceptions from the resolver pass through.
template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

} // namespace

void LocaleServiceImpl_Posix::acquire_dependencies(const krel::service_resolver* resolver) {
    _settings = resolveOptional<Storage::QSettingsStorageService>(resolver);
    _bus = resolveOptional<Events::GenericBus<Events::SdkEvent>>(resolver);
}

void LocaleServiceImpl_Posix::services_started() {
    // Not the session service's own publication: the list below holds the session's languages behind
    // the program's choice, and one publication of it is enough.
    LocaleServiceImpl::services_started();
    // A restore can change the stored language, so the list is built again from the store; the
    // migration is not repeated.
    if (const auto bus = _bus.lock())
        add(krel::handle2(
            bus->onAny(Events::GenericBus<Events::SdkEvent>::Callback([this](const Events::SdkEvent& event) {
                if (event.holds<Events::Event::RestoreSuccess>())
                    refreshLocalePriorityList();
            }))));
    // A failed migration is logged and does not stop the start: the list is still published.
    if (!migrateLanguageSettings())
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Failed to migrate language settings from regular storage to persistent storage");
    refreshLocalePriorityList();
}

bool LocaleServiceImpl_Posix::migrateLanguageSettings() {
    const auto settings = _settings.lock();
    if (!settings)
        return false;
    // Both stores are fetched before anything is changed, so a failure on the second leaves the
    // first untouched.
    QSettingsStorage* regularStore = nullptr;
    QSettingsStorage* persistentStore = nullptr;
    try {
        regularStore = &settings->getRegularStorage();
        persistentStore = &settings->getPersistentStorage();
    } catch (const krel::exception&) {
        return false; // the stores need the path service, which has gone
    }
    QSettingsStorage& regular = *regularStore;
    QSettingsStorage& persistent = *persistentStore;
    const krel::string_ref autoSelected = Storage::StorageKeys::AUTO_LANGUAGE_SELECTED().to_string();
    const krel::string_ref languageKey = Storage::StorageKeys::language().to_string();
    // Copied only when present: on later starts the key is gone from here and the persistent value
    // must stay as it is.
    if (regular.contains(autoSelected)) {
        persistent.setBoolValue(autoSelected, regular.boolValue(autoSelected));
        regular.remove(autoSelected);
    }
    krel::string language = regular.stringValue(languageKey);
    // An empty value means there is nothing to move; writing it would wipe the choice already in
    // the persistent store.
    if (!language.empty()) {
        // Only the first underscore changes: "pt_BR" becomes "pt-BR", "zh_Hans_CN" becomes
        // "zh-Hans_CN".
        for (char& c : language)
            if (c == '_') {
                c = '-';
                break;
            }
        persistent.setStringValue(languageKey, language.view());
    }
    // Each removal rewrites the file; a key that is not there needs none.
    const auto removeIfThere = [](QSettingsStorage& storage, krel::string_ref key) {
        if (storage.contains(key))
            storage.remove(key);
    };
    // Removed only after the copy above. Left here, the old language would overwrite a newer
    // choice at the next start.
    removeIfThere(regular, languageKey);
    removeIfThere(regular, "USER_SELECTED_LANGUAGE_KEY");
    removeIfThere(persistent, "USER_SELECTED_LANGUAGE_KEY");
    return true;
}

void LocaleServiceImpl_Posix::refreshLocalePriorityList() {
    LocaleList list = sessionLocalePriorityList();
    if (const auto settings = _settings.lock()) {
        krel::string chosen;
        try {
            chosen = settings->getPersistentStorage().stringValue(Storage::StorageKeys::language().to_string());
        } catch (const krel::exception&) {
            // No store without the path service: the session's languages alone.
        }
        // With "de" chosen and the session's "en", "de", the list becomes "de", "en", "de"; the
        // repeat is not removed here.
        if (!chosen.empty())
            list.insert(0, krel::stable_array<char>(chosen.view()));
    }
    publishLocalePriorityList(list);
}

} // namespace Rurezizer::Translations
