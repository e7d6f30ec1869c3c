// The SDK's welcome wizard service: only the acceptance flag; a desktop module may register a
// variant that also decides the wizard's pages.
//
// Registration (SDK module, ContextFree stage): under WelcomeWizardService.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"

#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/WelcomeWizard/WelcomeWizardService.h"

namespace Rurezizer {

class WelcomeWizardServiceImpl : public virtual WelcomeWizardService {
public:
    static void registerService(krel::service_collection& bundle);

    // WelcomeWizardService
    bool isEulaAgreementNeeded() override;
    krel::belts::belt<bool> eulaAgreedOnBelt() override;

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>> _keys;
};

} // namespace Rurezizer
