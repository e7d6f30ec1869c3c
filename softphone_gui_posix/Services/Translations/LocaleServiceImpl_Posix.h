// The desktop's locale service: the SDK's session locale service (the user's languages as LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG name them, and the clock style of LC_TIME's locale; see
// shared/Translations/Impl/LocaleServiceImpl_Session.h), with the program's own choice in front. The
// list is published when the services have started.
//
// The language the user chose in the program ("language" in the persistent settings store) goes first,
// before the session's. At each start the old settings move from the regular store to the persistent
// one ("AUTO_LANGUAGE_SELECTED"; "language" with its first "_" made "-"), and the obsolete
// "USER_SELECTED_LANGUAGE_KEY" goes from both; a restored backup publishes the list again.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "shared/Events/GenericBus.h"
#include "shared/Translations/Impl/LocaleServiceImpl_Session.h"

namespace Rurezizer::Storage {
class QSettingsStorageService;
}

namespace Rurezizer::Translations {

class LocaleServiceImpl_Posix final : public LocaleServiceImpl_Session {
public:
    // The process environment.
    LocaleServiceImpl_Posix();
    explicit LocaleServiceImpl_Posix(Environment environment);

    // Under LocaleService, ahead of the SDK's.
    static void registerService(krel::service_collection& bundle);

    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    // False when the settings service is gone (logged at Error).
    bool migrateLanguageSettings();
    void refreshLocalePriorityList();

    krel::weak_ptr<Storage::QSettingsStorageService> _settings;
    krel::weak_ptr<Events::GenericBus<Events::SdkEvent>> _bus;
};

} // namespace Rurezizer::Translations
