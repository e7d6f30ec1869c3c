#include "shared/Translations/LocaleService.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace Rurezizer::Translations {

namespace {

// "pt_BR.UTF-8@euro" gives "pt_BR"; the C and POSIX locales name no language.
std::string_view environmentLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string_view code(value);
        code = code.substr(0, code.find_first_of(".@"));
        if (code == "C" || code == "POSIX")
            return {};
        return code;
    }
    return {};
}

} // namespace

krel::string LocaleService::platformLanguageCode() {
    return krel::string(environmentLanguage());
}

krel::string LocaleService::applicationLanguageCode() {
    std::string tag(environmentLanguage());
    for (char& c : tag)
        if (c == '_')
            c = '-';
    return krel::string(std::string_view(tag));
}

} // namespace Rurezizer::Translations
