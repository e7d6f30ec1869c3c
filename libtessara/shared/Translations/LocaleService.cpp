#include "shared/Translations/LocaleService.h"

#include "shared/Translations/LocaleTags.h"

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

krel::belts::belt<LocaleService::LocaleList> LocaleService::getBCP47LocalePriorityListOnBelt() {
    return krel::belts::just_hanging(getBCP47LocalePriorityList());
}

krel::belts::belt<LocaleService::LocaleList> LocaleService::getBCP47LocalePriorityListOnBeltWithFallbacks() {
    return getBCP47LocalePriorityListOnBelt().map(
        [](const LocaleList& list) { return localePriorityListWithFallbacks(list); });
}

LocaleService::LocaleList LocaleService::getBCP47LocalePriorityList() {
    LocaleList out;
    for (const krel::string& locale : locales())
        out.push_back(krel::stable_array<char>(locale));
    return out;
}

krel::optional<krel::stable_array<char>> LocaleService::getPreferredBCP47Locale() {
    const LocaleList list = getBCP47LocalePriorityList();
    if (list.empty())
        return {};
    return list[0];
}

krel::string LocaleService::getLanguage() {
    if (const auto preferred = getPreferredBCP47Locale())
        return krel::string(preferred->view());
    return applicationLanguageCode();
}

krel::string LocaleService::getAcceptLanguage() {
    return getLanguage();
}

} // namespace Rurezizer::Translations
