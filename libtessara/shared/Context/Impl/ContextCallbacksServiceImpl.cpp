#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"

#include "krel_incident.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

void announce(krel::array_const_ref<char> message, const krel::location& where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where)) {
        s.message("Context status changed");
        s.add_field("Message", message);
    }
}

} // namespace

ContextCallbacksServiceImpl::ContextCallbacksServiceImpl()
    : _resolverSource([]() -> const krel::service_resolver* {
          return SdkServiceHolder::instance().serviceLocator();
      }) {}

ContextCallbacksServiceImpl::~ContextCallbacksServiceImpl() = default;

void ContextCallbacksServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ContextCallbacksServiceImpl, ContextCallbacksService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ContextCallbacksServiceImpl>()); }));
}

void ContextCallbacksServiceImpl::changeState(ContextState next) {
    // Both texts first: a state without one raises before anything changes.
    const krel::array_const_ref<char> nextName = next.to_string();
    const krel::array_const_ref<char> currentName = _state.to_string();
    announce(krel::string::format("Context state changed from <%{}> to <%{}>", currentName, nextName));
    _state = next;
}

void ContextCallbacksServiceImpl::fireWithServices(WeakCallbackList<void(const krel::service_resolver*)>& list) {
    const krel::service_resolver* resolver = _resolverSource ? _resolverSource() : nullptr;
    list.invokeAll(resolver);
}

void ContextCallbacksServiceImpl::onInitialContextCreated() {
    changeState(ContextState::InitialContextCreated());
    _initialContextCreated.invokeAll();
}

void ContextCallbacksServiceImpl::onSoftphoneContextCreated() {
    changeState(ContextState::SoftphoneContextCreated());
    _contextCreated.invokeAll();
    fireWithServices(_contextCreatedServices);
}

void ContextCallbacksServiceImpl::onSoftphonePrefKeysReady() {
    announce("Rurezizer pref keys ready");
    _prefKeysReady.invokeAll();
    fireWithServices(_prefKeysReadyServices);
}

void ContextCallbacksServiceImpl::onSoftphoneContextInitialized() {
    changeState(ContextState::SoftphoneContextInitialized());
    _contextInitialized.invokeAll();
    fireWithServices(_contextInitializedServices);
}

void ContextCallbacksServiceImpl::onSoftphoneContextDestroyed() {
    changeState(ContextState::SoftphoneContextDestroyed());
    _contextDestroyed.invokeAll();
}

void ContextCallbacksServiceImpl::onContextNotification() {
    _contextNotification.invokeAll();
}

void ContextCallbacksServiceImpl::onSettingsChanged() {
    announce("Settings changed");
    _settingsChanged.invokeAll();
}

void ContextCallbacksServiceImpl::onAccountSettingsChanged(const krel::string& account) {
    announce("Account settings changed");
    _accountSettingsChanged.invokeAll(account);
}

void ContextCallbacksServiceImpl::onAccountCreated(const krel::string& account) {
    announce("Account created");
    _accountCreated.invokeAll(account);
}

void ContextCallbacksServiceImpl::onAccountDeleted(const krel::string& account) {
    announce("Account deleted");
    _accountDeleted.invokeAll(account);
}

void ContextCallbacksServiceImpl::onBeforeApplicationReset() {
    announce("Before application reset");
    _beforeApplicationReset.invokeAll();
}

ContextCallbacksService::Handle ContextCallbacksServiceImpl::addSettingsChangedCallback(Callback&& callback) {
    return _settingsChanged.add(std::move(callback));
}
ContextCallbacksService::AccountHandle
ContextCallbacksServiceImpl::addAccountSettingsChangedCallback(AccountCallback&& callback) {
    return _accountSettingsChanged.add(std::move(callback));
}
ContextCallbacksService::AccountHandle ContextCallbacksServiceImpl::addAccountCreatedCallback(AccountCallback&& callback) {
    return _accountCreated.add(std::move(callback));
}
ContextCallbacksService::AccountHandle ContextCallbacksServiceImpl::addAccountDeletedCallback(AccountCallback&& callback) {
    return _accountDeleted.add(std::move(callback));
}
ContextCallbacksService::Handle ContextCallbacksServiceImpl::addBeforeApplicationResetCallback(Callback&& callback) {
    return _beforeApplicationReset.add(std::move(callback));
}
ContextCallbacksService::Handle ContextCallbacksServiceImpl::addContextNotificationCallback(Callback&& callback) {
    Handle handle = _contextNotification.add(std::move(callback));
    if (handle)
        _contextNotificationWanted.invokeAll();
    return handle;
}
ContextCallbacksService::Handle
ContextCallbacksServiceImpl::addContextNotificationWantedCallback(Callback&& callback) {
    return _contextNotificationWanted.add(std::move(callback));
}
ContextCallbacksService::Handle ContextCallbacksServiceImpl::addInitialContextCreatedCallback(Callback&& callback) {
    return _initialContextCreated.add(std::move(callback));
}
ContextCallbacksService::Handle ContextCallbacksServiceImpl::addSoftphoneContextCreatedCallback(Callback&& callback) {
    return _contextCreated.add(std::move(callback));
}
ContextCallbacksService::Handle ContextCallbacksServiceImpl::addSoftphonePrefKeysReadyCallback(Callback&& callback) {
    return _prefKeysReady.add(std::move(callback));
}
ContextCallbacksService::Handle ContextCallbacksServiceImpl::addSoftphoneContextInitializedCallback(Callback&& callback) {
    return _contextInitialized.add(std::move(callback));
}
ContextCallbacksService::ServicesHandle
ContextCallbacksServiceImpl::addSoftphoneContextCreatedServicesCallback(ServicesCallback&& callback) {
    return _contextCreatedServices.add(std::move(callback));
}
ContextCallbacksService::ServicesHandle
ContextCallbacksServiceImpl::addSoftphonePrefKeysReadyServicesCallback(ServicesCallback&& callback) {
    return _prefKeysReadyServices.add(std::move(callback));
}
ContextCallbacksService::ServicesHandle
ContextCallbacksServiceImpl::addSoftphoneContextInitializedServicesCallback(ServicesCallback&& callback) {
    return _contextInitializedServices.add(std::move(callback));
}
ContextCallbacksService::Handle ContextCallbacksServiceImpl::addSoftphoneContextDestroyedCallback(Callback&& callback) {
    return _contextDestroyed.add(std::move(callback));
}

} // namespace Rurezizer
