// The desktop's locale service: the user's languages as the session names them, in the order gettext
// reads them: LANGUAGE (a colon list) when set, else the first of LC_ALL, LC_MESSAGES and LANG. Each
// name loses its codeset and modifier ("pt_BR.UTF-8@euro" gives "pt-BR"); "C", "POSIX" and an empty
// name mean the default language, "en". The list is published when the services have started.
//
// The language the user chose in the program ("language" in the persistent settings store) goes first,
// before the session's. At each start the old settings move from the regular store to the persistent
// one ("AUTO_LANGUAGE_SELECTED"; "language" with its first "_" made "-"), and the obsolete
// "USER_SELECTED_LANGUAGE_KEY" goes from both; a restored backup publishes the list again.
//
// The clock style follows the session's LC_TIME locale (LC_ALL, LC_TIME, LANG): 24 hours unless its
// time format uses a 12-hour field or an AM/PM marker (%p, %r, %I, %l).
//
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_service_locator.h"
#include "shared/Events/GenericBus.h"
#include "shared/Translations/Impl/LocaleServiceImpl.h"

namespace Rurezizer::Storage {
class QSettingsStorageService;
}

namespace Rurezizer::Translations {

class LocaleServiceImpl_Posix final : public LocaleServiceImpl {
public:
    // Reads a variable; null when it is not set.
    using Environment = krel::callback<const char*(const char* name)>;

    // The process environment.
    LocaleServiceImpl_Posix();
    explicit LocaleServiceImpl_Posix(Environment environment);

    // Under LocaleService, ahead of the SDK's stand-by.
    static void registerService(krel::service_collection& bundle);

    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;
    bool uses24HourClock() override;

    // The published list for an environment (never empty).
    static LocaleList localePriorityListFromEnvironment(const Environment& environment);
    // The clock style of a locale by its name as setlocale takes it; a locale the system does not
    // have reads as the C locale's (24 hours).
    static bool uses24HourClockInLocale(const char* name);

private:
    // False when the settings service is gone (logged at Error).
    bool migrateLanguageSettings();
    void refreshLocalePriorityList();

    Environment _environment;
    krel::weak_ptr<Storage::QSettingsStorageService> _settings;
    krel::weak_ptr<Events::GenericBus<Events::SdkEvent>> _bus;
};

} // namespace Rurezizer::Translations
