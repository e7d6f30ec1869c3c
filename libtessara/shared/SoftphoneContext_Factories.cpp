#include "shared/SoftphoneContext.h"

#include "shared/Call/EmptySoftphoneAppInterface.h"
#include "shared/EventHistory/EventProcessor.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Provisioning/InfoManagement.h"
#include "shared/PushNotificationProcessor/Processor.h"

namespace Rurezizer {

namespace {

template <class T> Context::Owned<T> owned(T* object) {
    return Context::Owned<T>(object, [](T* o) { delete o; });
}

} // namespace

const PreferenceKeys::LibtessaraSharedKeys& Context::sharedKeys() const {
    const auto service = _sharedKeysService.lock();
    if (!service)
        krel::raise(krel::runtime_exception("PreferenceKeys::LibtessaraSharedKeys::Service not available"),
                    KREL_LOCATION);
    // The keys live as long as the service, which the registry keeps for the stage.
    return service->keys();
}

void Context::createEventProcessor() {
    _eventProcessor = owned<EventHistory::EventProcessor>(new EventHistory::EventProcessor());
}

void Context::createPushNotificationProcessor() {
    if (_pushNotificationProcessor)
        return;
    // Adopted by the shared pointer here, which gives the processor its weak reference to itself.
    if (sharedKeys().pelsoDisabled.getCurrentValue())
        _pushNotificationProcessor = krel::shared_ptr<PushNotificationProcessor::Base>(
            new PushNotificationProcessor::Direct(_registratorAgents.get()));
    else
        _pushNotificationProcessor =
            krel::shared_ptr<PushNotificationProcessor::Base>(new PushNotificationProcessor::Pelso());
}

void Context::createAppInterface() {
    if (!_appInterface)
        _appInterface = owned<SoftphoneAppInterface>(new EmptySoftphoneAppInterface());
}

void Context::setAppInterface(Owned<SoftphoneAppInterface> appInterface) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _appInterface = std::move(appInterface);
}

void Context::createSipinfoManagement() {
    if (!_sipinfoManagement)
        _sipinfoManagement = owned<SipinfoManagement::Interface>(new SipinfoManagement::Default());
}

void Context::createProvlinkManagement() {
    if (!_provlinkManagement)
        _provlinkManagement = owned<ProvlinkManagement::Interface>(new ProvlinkManagement::Default());
}

} // namespace Rurezizer
