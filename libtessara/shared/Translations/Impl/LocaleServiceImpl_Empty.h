// The stand-by locale service: no locale is chosen, so no "Accept-Language" is sent. Registered by
// the SDK module in the ContextFree stage until the translations subsystem registers its own.
#pragma once

#include "krel_service_locator.h"
#include "shared/Translations/LocaleService.h"

namespace Rurezizer::Translations {

class LocaleServiceImpl_Empty final : public LocaleService {
public:
    // Under LocaleService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // LocaleService
    krel::optional<krel::string> currentLocale() override;
};

} // namespace Rurezizer::Translations
