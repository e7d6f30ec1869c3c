#include "shared/Translations/TranslationDefinitions.h"

namespace Rurezizer::Translations {

bool isPlatformName(krel::string_ref member) {
    return static_cast<bool>(Platform::from_string(member, true));
}

bool isPluralityName(krel::string_ref member) {
    return static_cast<bool>(Plurality::from_string(member, true));
}

} // namespace Rurezizer::Translations
