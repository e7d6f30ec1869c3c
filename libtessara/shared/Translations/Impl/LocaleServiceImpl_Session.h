// The locale service of a program on a Linux session: the user's languages as the session names them,
// in the order gettext reads them: LANGUAGE (a colon list) when set, else the first of LC_ALL,
// LC_MESSAGES and LANG. Each name loses its codeset and modifier ("pt_BR.UTF-8@euro" gives "pt-BR");
// "C", "POSIX" and an empty name mean the default language, "en"; a name given twice counts once.
// The list is published when the services have started (never empty).
//
// The clock style follows the session's LC_TIME locale (LC_ALL, LC_TIME, LANG): 24 hours unless its
// time format uses a 12-hour field or an AM/PM marker (%p, %P, %r, %I, %l); a locale the system does
// not have reads as the C locale's (24 hours).
//
// Registration: the SDK module's context-free stage, under LocaleService; a program's own locale
// service, registered by a module above, comes first (the desktop's adds the language chosen in it).
//
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_service_locator.h"
#include "shared/Translations/Impl/LocaleServiceImpl.h"

namespace Rurezizer::Translations {

class LocaleServiceImpl_Session : public LocaleServiceImpl {
public:
    // Reads a variable; null when it is not set.
    using Environment = krel::callback<const char*(const char* name)>;

    // The process environment.
    LocaleServiceImpl_Session();
    explicit LocaleServiceImpl_Session(Environment environment);

    static void registerService(krel::service_collection& bundle);

    void services_started() override;
    bool uses24HourClock() override;

    // The published list for an environment (never empty).
    static LocaleList localePriorityListFromEnvironment(const Environment& environment);
    // The clock style of a locale by its name as setlocale takes it.
    static bool uses24HourClockInLocale(const char* name);

protected:
    // The session's list now.
    LocaleList sessionLocalePriorityList() const { return localePriorityListFromEnvironment(_environment); }

private:
    Environment _environment;
};

} // namespace Rurezizer::Translations
