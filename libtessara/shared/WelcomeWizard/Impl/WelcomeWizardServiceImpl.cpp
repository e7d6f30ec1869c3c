/*
 * Answers whether the end-user agreement still needs accepting, from a preference key set it holds
 * only weakly. acquire_dependencies must run first to fill the pointer; each query then locks it
 * for the duration of the call and checks that the keys are loaded. Without them the two queries
 * differ: one answers true, the other an empty belt.
 */
#include "shared/WelcomeWizard/Impl/WelcomeWizardServiceImpl.h"

namespace Rurezizer {

void WelcomeWizardServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<WelcomeWizardServiceImpl, WelcomeWizardService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<WelcomeWizardServiceImpl>()); }));
}

void WelcomeWizardServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _keys = resolver->resolve<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>();
}

bool WelcomeWizardServiceImpl::isEulaAgreementNeeded() {
    const auto keys = _keys.lock();
    // Without the keys nothing says the agreement was accepted, so the wizard asks for it.
    if (!keys || !keys->isLoaded())
        return true;
    return !keys->keys().eulaAgreed.getCurrentValue();
}

krel::belts::belt<bool> WelcomeWizardServiceImpl::eulaAgreedOnBelt() {
    const auto keys = _keys.lock();
    if (!keys || !keys->isLoaded())
        return {};
    return keys->keys().eulaAgreed.getCurrentValueBelt();
}

} // namespace Rurezizer
