#include "Services/Translations/LocaleServiceImpl_Posix.h"

#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "Services/Storage/QSettingsStorageService.h"
#include "krel_incident.h"
#include "shared/Translations/TranslationDefinitions.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>
#include <string_view>

namespace Rurezizer::Translations {

namespace {

const char* processVariable(const char* name) {
    return std::getenv(name);
}

// "pt_BR.UTF-8@euro" gives "pt-BR"; the C locale's names give the default language.
std::string tagOfLocaleName(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return std::string(defaultLocale);
    std::string tag(name);
    for (char& c : tag)
        if (c == '_')
            c = '-';
    return tag;
}

const char* firstSet(const LocaleServiceImpl_Posix::Environment& environment,
                     std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = environment(name);
        if (value && *value)
            return value;
    }
    return nullptr;
}

} // namespace

LocaleServiceImpl_Posix::LocaleServiceImpl_Posix() : LocaleServiceImpl_Posix(Environment(&processVariable)) {}

LocaleServiceImpl_Posix::LocaleServiceImpl_Posix(Environment environment)
    : _environment(std::move(environment)) {}

void LocaleServiceImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LocaleServiceImpl_Posix, LocaleService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LocaleServiceImpl_Posix>()); }));
}

LocaleService::LocaleList
LocaleServiceImpl_Posix::localePriorityListFromEnvironment(const Environment& environment) {
    std::vector<std::string> names;
    if (const char* language = environment("LANGUAGE"); language && *language) {
        std::string_view rest(language);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view name = rest.substr(0, colon);
            if (!name.empty())
                names.emplace_back(name);
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (names.empty())
        if (const char* name = firstSet(environment, {"LC_ALL", "LC_MESSAGES", "LANG"}))
            names.emplace_back(name);
    LocaleList out;
    for (const std::string& name : names) {
        const std::string tag = tagOfLocaleName(name);
        bool seen = false;
        for (const auto& existing : out)
            seen |= existing.view() == krel::array_const_ref<char>(std::string_view(tag));
        if (!seen)
            out.push_back(krel::stable_array<char>(std::string_view(tag)));
    }
    if (out.empty())
        out.push_back(krel::stable_array<char>(defaultLocale));
    return out;
}

bool LocaleServiceImpl_Posix::uses24HourClockInLocale(const char* name) {
    locale_t locale = ::newlocale(LC_TIME_MASK, name ? name : "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return true;
    const std::string format = ::nl_langinfo_l(T_FMT, locale);
    ::freelocale(locale);
    for (const char* field : {"%p", "%P", "%r", "%I", "%l"})
        if (format.find(field) != std::string::npos)
            return false;
    return true;
}

template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

void LocaleServiceImpl_Posix::acquire_dependencies(const krel::service_resolver* resolver) {
    _settings = resolveOptional<Storage::QSettingsStorageService>(resolver);
    _bus = resolveOptional<Events::GenericBus<Events::SdkEvent>>(resolver);
}

void LocaleServiceImpl_Posix::services_started() {
    LocaleServiceImpl::services_started();
    if (const auto bus = _bus.lock())
        add(krel::handle2(
            bus->onAny(Events::GenericBus<Events::SdkEvent>::Callback([this](const Events::SdkEvent& event) {
                if (event.holds<Events::Event::RestoreSuccess>())
                    refreshLocalePriorityList();
            }))));
    if (!migrateLanguageSettings())
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Failed to migrate language settings from regular storage to persistent storage");
    refreshLocalePriorityList();
}

bool LocaleServiceImpl_Posix::migrateLanguageSettings() {
    const auto settings = _settings.lock();
    if (!settings)
        return false;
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
    if (regular.contains(autoSelected)) {
        persistent.setBoolValue(autoSelected, regular.boolValue(autoSelected));
        regular.remove(autoSelected);
    }
    krel::string language = regular.stringValue(languageKey);
    if (!language.empty()) {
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
    removeIfThere(regular, languageKey);
    removeIfThere(regular, "USER_SELECTED_LANGUAGE_KEY");
    removeIfThere(persistent, "USER_SELECTED_LANGUAGE_KEY");
    return true;
}

void LocaleServiceImpl_Posix::refreshLocalePriorityList() {
    LocaleList list = localePriorityListFromEnvironment(_environment);
    if (const auto settings = _settings.lock()) {
        krel::string chosen;
        try {
            chosen = settings->getPersistentStorage().stringValue(Storage::StorageKeys::language().to_string());
        } catch (const krel::exception&) {
            // No store without the path service: the session's languages alone.
        }
        if (!chosen.empty())
            list.insert(0, krel::stable_array<char>(chosen.view()));
    }
    publishLocalePriorityList(list);
}

bool LocaleServiceImpl_Posix::uses24HourClock() {
    return uses24HourClockInLocale(firstSet(_environment, {"LC_ALL", "LC_TIME", "LANG"}));
}

} // namespace Rurezizer::Translations
