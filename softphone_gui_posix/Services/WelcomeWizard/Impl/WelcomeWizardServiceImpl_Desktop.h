// The desktop's welcome wizard until the wizard's pages are built: the wizard counts as finished and
// never shows; the acceptance flag is the SDK's, unchanged.
//
// Registration (desktop module, ContextFree stage): one object under WelcomeWizardService_Desktop and
// WelcomeWizardService, ahead of the SDK's own, which then drops out of the stage.
//
// Thread: the GUI thread.
#pragma once

#include "Services/WelcomeWizard/WelcomeWizardService_Desktop.h"
#include "shared/WelcomeWizard/Impl/WelcomeWizardServiceImpl.h"

namespace Rurezizer {

class WelcomeWizardServiceImpl_Desktop final : public WelcomeWizardServiceImpl, public WelcomeWizardService_Desktop {
public:
    static void registerService(krel::service_collection& bundle);

    // WelcomeWizardService
    bool isEulaAgreementNeeded() override;
    krel::belts::belt<bool> eulaAgreedOnBelt() override;

    // WelcomeWizardService_Desktop
    bool isWizardInProgress() override;
    bool isWizardUnfinished() override;
    void bringWizardToFront() override;
    void closeWizard() override;
};

} // namespace Rurezizer
