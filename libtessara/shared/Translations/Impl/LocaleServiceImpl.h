// The locale service's shared part: it keeps the last locale priority list its platform class
// published and answers from it. The platform class finds the user's languages, publishes them with
// publishLocalePriorityList (at start and whenever they change) and answers the clock style.
//
// Before the first publication the list is empty, the preferred locale none, and the belts wait.
//
// Thread: the main thread.
#pragma once

#include "krel_belts.h"
#include "krel_handle.h"
#include "shared/Translations/LocaleService.h"

namespace Rurezizer::Translations {

class LocaleServiceImpl : public LocaleService, public krel::enable_handle2_disposer {
public:
    LocaleServiceImpl();
    ~LocaleServiceImpl() override;

    // LocaleService: everything from the published list.
    krel::optional<krel::string> currentLocale() override;
    krel::array<krel::string> locales() override;
    krel::belts::belt<LocaleList> getBCP47LocalePriorityListOnBelt() override;
    LocaleList getBCP47LocalePriorityList() override;
    krel::optional<krel::stable_array<char>> getPreferredBCP47Locale() override;

    // The list a platform starts from when it can tell nothing: "en" alone.
    virtual LocaleList getDefaultBCP47LocalePriorityList();

    void services_started() override;

protected:
    void publishLocalePriorityList(const LocaleList& list);

private:
    krel::belts::stateful_producer<LocaleList> _producer;
    LocaleList _current;
};

} // namespace Rurezizer::Translations
