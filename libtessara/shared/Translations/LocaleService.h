// The user interface's language as the SDK sees it, as far as the layers built so far ask: the current
// locale tag. The translations subsystem implements it; until it is registered the SDK reads "no
// locale".
//
// Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Translations {

class LocaleService : public virtual krel::service_base {
public:
    // The current locale tag ("de-AT"), or none when no locale is chosen.
    virtual krel::optional<krel::string> currentLocale() = 0;
};

} // namespace Rurezizer::Translations
