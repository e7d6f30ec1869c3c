/*
 * Turns the session's environment variables into a list of language tags and tells whether its
 * time format uses a 24-hour clock. At start services_started publishes the list from
 * localePriorityListFromEnvironment, which splits LANGUAGE or takes one fallback variable,
 * converts each name with tagOfLocaleName and drops repeats. uses24HourClock works its answer out
 * afresh on each call and does not touch that list.
 */
#include "shared/Translations/Impl/LocaleServiceImpl_Session.h"

#include "shared/Translations/TranslationDefinitions.h"

#include <cstdlib>
#include <locale.h>
#include <langinfo.h>
#include <string>
#include <string_view>
#include <vector>

namespace Rurezizer::Translations {

namespace {

const char* processVariable(const char* name) {
    return std::getenv(name);
}

// "pt_BR.UTF-8@euro" gives "pt-BR"; the C locale's names give the default language.
std::string tagOfLocaleName(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    // The cut comes first, so "C.UTF-8" is already "C" here and ".UTF-8" is empty; both give the
    // default language.
    if (name.empty() || name == "C" || name == "POSIX")
        return std::string(defaultLocale);
    std::string tag(name);
    for (char& c : tag)
        if (c == '_')
            c = '-';
    return tag;
}

// An empty value counts as unset: with LC_ALL empty and LANG "de_DE", asking for both gives
// "de_DE". Null means that none of the names has a value.
const char* firstSet(const LocaleServiceImpl_Session::Environment& environment,
                     std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = environment(name);
        if (value && *value)
            return value;
    }
    return nullptr;
}

} // namespace

LocaleServiceImpl_Session::LocaleServiceImpl_Session() : LocaleServiceImpl_Session(Environment(&processVariable)) {}

LocaleServiceImpl_Session::LocaleServiceImpl_Session(Environment environment) : _environment(std::move(environment)) {}

void LocaleServiceImpl_Session::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LocaleServiceImpl_Session, LocaleService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LocaleServiceImpl_Session>()); }));
}

void LocaleServiceImpl_Session::services_started() {
    LocaleServiceImpl::services_started();
    publishLocalePriorityList(sessionLocalePriorityList());
}

LocaleService::LocaleList
LocaleServiceImpl_Session::localePriorityListFromEnvironment(const Environment& environment) {
    std::vector<std::string> names;
    if (const char* language = environment("LANGUAGE"); language && *language) {
        std::string_view rest(language);
        // "de::fr" gives "de" and "fr", since empty parts are skipped; a lone ":" leaves names
        // empty, and the LC_ variables and LANG are asked next.
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view name = rest.substr(0, colon);
            if (!name.empty())
                names.emplace_back(name);
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (names.empty())
        if (const char* name = firstSet(environment, {"LC_ALL", "LC_MESSAGES", "LANG"}))
            names.emplace_back(name);
    LocaleList out;
    for (const std::string& name : names) {
        const std::string tag = tagOfLocaleName(name);
        // Tags are compared after conversion, so "pt_BR" and "pt_BR.UTF-8" both become "pt-BR" and
        // the first one is kept.
        bool seen = false;
        for (const auto& existing : out)
            seen |= existing.view() == krel::array_const_ref<char>(std::string_view(tag));
        if (!seen)
            out.push_back(krel::stable_array<char>(std::string_view(tag)));
    }
    if (out.empty())
        out.push_back(krel::stable_array<char>(defaultLocale));
    return out;
}

bool LocaleServiceImpl_Session::uses24HourClockInLocale(const char* name) {
    // With a null name the empty string makes newlocale choose from the process's own environment,
    // not from _environment.
    locale_t locale = ::newlocale(LC_TIME_MASK, name ? name : "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return true;
    // The format is copied because the string nl_langinfo_l returns may not outlive the locale
    // freed next.
    const std::string format = ::nl_langinfo_l(T_FMT, locale);
    ::freelocale(locale);
    for (const char* field : {"%p", "%P", "%r", "%I", "%l"})
        if (format.find(field) != std::string::npos)
            return false;
    return true;
}

bool LocaleServiceImpl_Session::uses24HourClock() {
    return uses24HourClockInLocale(firstSet(_environment, {"LC_ALL", "LC_TIME", "LANG"}));
}

} // namespace Rurezizer::Translations
