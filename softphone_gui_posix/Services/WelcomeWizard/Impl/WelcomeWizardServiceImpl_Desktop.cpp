#include "Services/WelcomeWizard/Impl/WelcomeWizardServiceImpl_Desktop.h"

namespace Rurezizer {

void WelcomeWizardServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<WelcomeWizardServiceImpl_Desktop, WelcomeWizardService_Desktop, WelcomeWizardService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<WelcomeWizardServiceImpl_Desktop>()); }));
}

bool WelcomeWizardServiceImpl_Desktop::isEulaAgreementNeeded() {
    return WelcomeWizardServiceImpl::isEulaAgreementNeeded();
}

krel::belts::belt<bool> WelcomeWizardServiceImpl_Desktop::eulaAgreedOnBelt() {
    return WelcomeWizardServiceImpl::eulaAgreedOnBelt();
}

bool WelcomeWizardServiceImpl_Desktop::isWizardInProgress() {
    return false;
}

bool WelcomeWizardServiceImpl_Desktop::isWizardUnfinished() {
    return false;
}

void WelcomeWizardServiceImpl_Desktop::bringWizardToFront() {}

void WelcomeWizardServiceImpl_Desktop::closeWizard() {}

} // namespace Rurezizer
