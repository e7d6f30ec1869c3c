// The user interface's language as the SDK sees it, as far as the layers built so far ask: the current
// locale tag. The translations subsystem implements it; until it is registered the SDK reads "no
// locale".
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Translations {

class LocaleService : public virtual krel::service_base {
public:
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
};

} // namespace Rurezizer::Translations
