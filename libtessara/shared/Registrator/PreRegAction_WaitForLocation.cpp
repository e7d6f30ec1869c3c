#include "shared/Registrator/PreRegAction_WaitForLocation.h"

#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator::PreRegAction {

namespace {

bool wantsAccount(const Account&) {
    return isLocationPolicyActive(currentLocationPolicy().view());
}

} // namespace

bool WaitForLocation::triggerNow(Completion) {
    return false;
}

void WaitForLocation::cancel() {
    _completion = Completion();
}

bool isLocationPolicyActive(krel::array_const_ref<char> policy) noexcept {
    return policy != krel::array_const_ref<char>("none");
}

krel::string currentLocationPolicy() {
    using Service = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
    const auto service = Rurezizer::SdkServiceHolder::get<Service>().lock();
    if (!service || !service->isLoaded())
        return krel::string("none");
    return service->keys().regLocationPolicy.getCurrentValue();
}

krel::auto_ptr<Agent> createWaitForLocation(const Account& account) {
    if (!wantsAccount(account))
        return {};
    return krel::auto_ptr<Agent>(new WaitForLocation());
}

// Built on first use rather than by a static initialiser, so that no start-up order can find the
// list half made.
Rurezizer::AgentFactoryList<Agent>& preRegActionFactories() {
    using Registration = Rurezizer::AgentFactoryRegistration<Agent>;
    static Registration waitForLocation(0, Registration::Test(&wantsAccount), Registration::Test(&wantsAccount),
                                        Registration::Factory(&createWaitForLocation));
    static Registration* entries[] = {&waitForLocation, nullptr};
    static Rurezizer::AgentFactoryList<Agent> list(entries);
    return list;
}

} // namespace Registrator::PreRegAction
