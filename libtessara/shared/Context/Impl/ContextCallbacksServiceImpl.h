// The context callbacks service: records the context's state, logs each moment (Info, "Context
// status changed" with the field "Message") and fires the registered callbacks.
//
// The locator handed to the lists with services is the SDK service holder's current one; a test
// may give its own (setResolverSource).
//
// Thread: the message loop's; no lock.
#pragma once

#include "krel_service_locator.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer {

class ContextCallbacksServiceImpl final : public ContextCallbacksService, public krel::service_base {
public:
    using ResolverSource = krel::callback<const krel::service_resolver*()>;

    ContextCallbacksServiceImpl();
    ~ContextCallbacksServiceImpl() override;

    // Adds the definition (interface ContextCallbacksService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // Where the lists with services get their resolver from (default: the SDK service holder's
    // current locator).
    void setResolverSource(ResolverSource&& source) { _resolverSource = std::move(source); }

    // ContextCallbacksService
    void onInitialContextCreated() override;
    void onSoftphoneContextCreated() override;
    void onSoftphonePrefKeysReady() override;
    void onSoftphoneContextInitialized() override;
    void onSoftphoneContextDestroyed() override;
    void onContextNotification() override;
    ContextState contextState() const override { return _state; }
    Handle addSettingsChangedCallback(Callback&& callback) override;
    void onSettingsChanged() override;
    AccountHandle addAccountSettingsChangedCallback(AccountCallback&& callback) override;
    void onAccountSettingsChanged(const krel::string& account) override;
    AccountHandle addAccountCreatedCallback(AccountCallback&& callback) override;
    void onAccountCreated(const krel::string& account) override;
    AccountHandle addAccountDeletedCallback(AccountCallback&& callback) override;
    void onAccountDeleted(const krel::string& account) override;
    Handle addBeforeApplicationResetCallback(Callback&& callback) override;
    void onBeforeApplicationReset() override;
    Handle addContextNotificationCallback(Callback&& callback) override;
    bool hasContextNotificationCallbacks() const override { return _contextNotification.liveCount() > 0; }
    Handle addContextNotificationWantedCallback(Callback&& callback) override;
    Handle addInitialContextCreatedCallback(Callback&& callback) override;
    Handle addSoftphoneContextCreatedCallback(Callback&& callback) override;
    Handle addSoftphonePrefKeysReadyCallback(Callback&& callback) override;
    Handle addSoftphoneContextInitializedCallback(Callback&& callback) override;
    ServicesHandle addSoftphoneContextCreatedServicesCallback(ServicesCallback&& callback) override;
    ServicesHandle addSoftphonePrefKeysReadyServicesCallback(ServicesCallback&& callback) override;
    ServicesHandle addSoftphoneContextInitializedServicesCallback(ServicesCallback&& callback) override;
    Handle addSoftphoneContextDestroyedCallback(Callback&& callback) override;

private:
    void changeState(ContextState next);
    void fireWithServices(WeakCallbackList<void(const krel::service_resolver*)>& list);

    WeakCallbackList<void()> _initialContextCreated;
    WeakCallbackList<void()> _contextCreated;
    WeakCallbackList<void()> _prefKeysReady;
    WeakCallbackList<void()> _contextInitialized;
    WeakCallbackList<void(const krel::service_resolver*)> _contextCreatedServices;
    WeakCallbackList<void(const krel::service_resolver*)> _prefKeysReadyServices;
    WeakCallbackList<void(const krel::service_resolver*)> _contextInitializedServices;
    WeakCallbackList<void()> _contextDestroyed;
    WeakCallbackList<void()> _contextNotification;
    WeakCallbackList<void()> _contextNotificationWanted;
    WeakCallbackList<void()> _settingsChanged;
    WeakCallbackList<void(const krel::string&)> _accountSettingsChanged;
    WeakCallbackList<void(const krel::string&)> _accountCreated;
    WeakCallbackList<void(const krel::string&)> _accountDeleted;
    WeakCallbackList<void()> _beforeApplicationReset;
    ContextState _state = ContextState::NotCreated();
    ResolverSource _resolverSource;
};

} // namespace Rurezizer
