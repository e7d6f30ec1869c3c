/*
 * Keeps the published locale list in two places: _current for the direct getters and _producer for
 * subscribers. Both are fed by publishLocalePriorityList, so a new list has to go through it or
 * the two would disagree. The first entry counts as the preferred locale, and the getters for it
 * give none while the list is empty.
 */
#include "shared/Translations/Impl/LocaleServiceImpl.h"

#include "shared/Translations/TranslationDefinitions.h"

namespace Rurezizer::Translations {

LocaleServiceImpl::LocaleServiceImpl() = default;
LocaleServiceImpl::~LocaleServiceImpl() = default;

void LocaleServiceImpl::services_started() {
    add(_producer.subscribe([this](const LocaleList& list) { _current = list; }));
}

void LocaleServiceImpl::publishLocalePriorityList(const LocaleList& list) {
    // The service's own copy is taken first, so that a subscriber asking back already reads the new list
    // even before services_started subscribed.
    _current = list;
    _producer.next(list);
}

krel::optional<krel::string> LocaleServiceImpl::currentLocale() {
    if (_current.empty())
        return {};
    return krel::string(_current[0].view());
}

// The tags come out in priority order as they were published; an empty list gives an empty array.
krel::array<krel::string> LocaleServiceImpl::locales() {
    krel::array<krel::string> out;
    for (const auto& locale : _current)
        out.push_back(krel::string(locale.view()));
    return out;
}

krel::belts::belt<LocaleService::LocaleList> LocaleServiceImpl::getBCP47LocalePriorityListOnBelt() {
    return _producer.as_belt();
}

LocaleService::LocaleList LocaleServiceImpl::getBCP47LocalePriorityList() {
    return _current;
}

krel::optional<krel::stable_array<char>> LocaleServiceImpl::getPreferredBCP47Locale() {
    if (_current.empty())
        return {};
    return _current[0];
}

LocaleService::LocaleList LocaleServiceImpl::getDefaultBCP47LocalePriorityList() {
    LocaleList out;
    out.push_back(krel::stable_array<char>(defaultLocale));
    return out;
}

} // namespace Rurezizer::Translations
