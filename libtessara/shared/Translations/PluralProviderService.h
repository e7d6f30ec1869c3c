// The plural form that a count takes in a locale, by the locale's CLDR cardinal rules.
//
// Thread: any thread (the implementation serialises its own caches).
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "shared/Translations/TranslationDefinitions.h"

#include <cstdint>

namespace Rurezizer::Translations {

class PluralProviderService : public virtual krel::service_base {
public:
    // Always one of the seven values; a locale without rules answers "other". "_default" is read as
    // the default locale ("en"): the default texts are English.
    virtual Plurality getPlurality(krel::array_const_ref<char> locale, std::int32_t count) = 0;
};

} // namespace Rurezizer::Translations
