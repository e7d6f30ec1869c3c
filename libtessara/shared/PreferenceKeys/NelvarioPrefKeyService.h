// The cloud edition's access to two of its keys. Where the cloud edition's keys are absent the stand-by
// implementation answers: no code, no user name, and a belt that never gives a value.
#pragma once

#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

#include "shared/Provisioning/ProvisioningCode.h"

namespace Rurezizer::PreferenceKeys {

class NelvarioPrefKeyService : public virtual krel::service_base {
public:
    // The cloud key "provCode".
    virtual krel::optional<Provisioning::Code> getProvCode() = 0;
    // The cloud key "globalUsername".
    virtual krel::optional<krel::string> getGlobalUsername() = 0;
    // The code and its later changes.
    virtual krel::belts::belt<krel::optional<Provisioning::Code>> getProvCodeOnBelt() = 0;
};

// Registration (the SDK module, ContextFree stage, beside the settings service): under
// NelvarioPrefKeyService. No dependencies.
class NelvarioPrefKeyServiceImpl_Empty final : public NelvarioPrefKeyService {
public:
    static void registerService(krel::service_collection& bundle);

    // NelvarioPrefKeyService
    krel::optional<Provisioning::Code> getProvCode() override;
    krel::optional<krel::string> getGlobalUsername() override;
    krel::belts::belt<krel::optional<Provisioning::Code>> getProvCodeOnBelt() override;
};

} // namespace Rurezizer::PreferenceKeys
