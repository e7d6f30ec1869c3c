// The user's languages as the SDK sees them: the BCP 47 locale priority list (most preferred first),
// as a current value, as a belt and expanded with the fallbacks the translations are looked up under
// (LocaleTags.h); the preferred locale; the language texts for requests to servers; the clock style.
//
// The platform's locale service (LocaleServiceImpl and its platform class) answers all of it. The
// defaults below make a service that only knows its current locale (the headless stand-by, test
// doubles) answer the rest consistently: the list is that locale alone, its belt holds it once.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace Rurezizer::Translations {

class LocaleService : public virtual krel::service_base {
public:
    using LocaleList = krel::array<krel::stable_array<char>>;

    // The current locale tag ("de-AT"), or none when no locale is chosen.
    virtual krel::optional<krel::string> currentLocale() = 0;
    // The user's locales in order of preference ("de-DE", "en-US"); by default the current one alone.
    virtual krel::array<krel::string> locales() {
        krel::array<krel::string> out;
        if (auto current = currentLocale())
            out.push_back(std::move(*current));
        return out;
    }
    // The language of the platform in its own form ("pt_BR") and the application's language as a
    // language tag ("pt-BR"); empty when there is none. By default both come from the process
    // locale's environment (LC_ALL, LC_MESSAGES, LANG), since the program itself runs in the C locale.
    virtual krel::string platformLanguageCode();
    virtual krel::string applicationLanguageCode();

    // The published priority lists, unchanged; by default the list of locales(), once.
    virtual krel::belts::belt<LocaleList> getBCP47LocalePriorityListOnBelt();
    // Each published list expanded with its fallbacks, ending with "_default".
    virtual krel::belts::belt<LocaleList> getBCP47LocalePriorityListOnBeltWithFallbacks();
    virtual LocaleList getBCP47LocalePriorityList();
    // The first entry of the list; none while it is empty.
    virtual krel::optional<krel::stable_array<char>> getPreferredBCP47Locale();
    // The language texts put into requests; by default the first entry of the list, else the
    // application's language.
    virtual krel::string getLanguage();
    virtual krel::string getAcceptLanguage();
    // Whether times are shown without an AM/PM marker; by default true.
    virtual bool uses24HourClock() { return true; }
};

} // namespace Rurezizer::Translations
