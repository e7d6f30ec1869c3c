// The SDK's initial-context settings: no user-agent override, nothing to apply, no global cookie
// jar. A cloud edition registers its own implementation first and so replaces this one.
//
// Registration (SDK module, ContextFree stage): under InitialContext::SettingsService. No
// dependencies.
#pragma once

#include "krel_service_locator.h"
#include "shared/Context/InitialContextSettingsService.h"

namespace Rurezizer::InitialContext {

class SettingsServiceImpl final : public SettingsService, public krel::service_base {
public:
    SettingsServiceImpl();
    ~SettingsServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // SettingsService
    krel::optional<krel::string> userAgentOverride() override;
    void applyInitialSettings(const krel::xml::tree& settings) override;
    bool useGlobalCookieJar() override;
};

} // namespace Rurezizer::InitialContext
