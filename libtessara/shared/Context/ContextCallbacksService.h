// Where the SDK context reports its states and its account and settings events, and where
// ContextFree services (which outlive every context) register to hear of them. Each registration
// returns its handle; releasing it ends the registration. Callbacks of one list run in
// registration order; the plain list of a moment runs before its list with services, whose
// callbacks get the SDK service holder's current locator (ContextBound services included).
//
// Errors: a callback's exception propagates to the caller of the firing operation.
//
// Thread: the thread that creates, initialises and destroys the SDK context (the message loop's);
// no lock.
#pragma once

#include "krel_callback.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer {

class ContextCallbacksService {
public:
    KREL_STRING_ENUM(ContextState,
                     (NotCreated, 0, "NotCreated"),
                     (InitialContextCreated, 1, "InitialContextCreated"),
                     (SoftphoneContextCreated, 2, "SoftphoneContextCreated"),
                     (SoftphoneContextInitialized, 3, "SoftphoneContextInitialized"),
                     (SoftphoneContextDestroyed, 4, "SoftphoneContextDestroyed"));

    using Callback = krel::callback<void()>;
    using ServicesCallback = krel::callback<void(const krel::service_resolver*)>;
    using AccountCallback = krel::callback<void(const krel::string&)>;
    using Handle = krel::shared_ptr<Callback>;
    using ServicesHandle = krel::shared_ptr<ServicesCallback>;
    using AccountHandle = krel::shared_ptr<AccountCallback>;

    virtual ~ContextCallbacksService() = default;

    virtual void onInitialContextCreated() = 0;
    virtual void onSoftphoneContextCreated() = 0;
    virtual void onSoftphonePrefKeysReady() = 0;
    virtual void onSoftphoneContextInitialized() = 0;
    virtual void onSoftphoneContextDestroyed() = 0;
    // The SDK's slow periodic tick (every 5000 ms while a context exists); no state change, no log.
    virtual void onContextNotification() = 0;
    virtual ContextState contextState() const = 0;
    [[nodiscard]] virtual Handle addSettingsChangedCallback(Callback&& callback) = 0;
    virtual void onSettingsChanged() = 0;
    [[nodiscard]] virtual AccountHandle addAccountSettingsChangedCallback(AccountCallback&& callback) = 0;
    virtual void onAccountSettingsChanged(const krel::string& account) = 0;
    [[nodiscard]] virtual AccountHandle addAccountCreatedCallback(AccountCallback&& callback) = 0;
    virtual void onAccountCreated(const krel::string& account) = 0;
    [[nodiscard]] virtual AccountHandle addAccountDeletedCallback(AccountCallback&& callback) = 0;
    virtual void onAccountDeleted(const krel::string& account) = 0;
    [[nodiscard]] virtual Handle addBeforeApplicationResetCallback(Callback&& callback) = 0;
    virtual void onBeforeApplicationReset() = 0;
    [[nodiscard]] virtual Handle addContextNotificationCallback(Callback&& callback) = 0;
    // Whether any registered callback waits for the tick: the context does not run a tick that
    // nobody would hear and that has nothing of its own to do.
    virtual bool hasContextNotificationCallbacks() const { return true; }
    // Called after every addContextNotificationCallback, so that a paused tick is armed again.
    [[nodiscard]] virtual Handle addContextNotificationWantedCallback(Callback&&) { return {}; }
    [[nodiscard]] virtual Handle addInitialContextCreatedCallback(Callback&& callback) = 0;
    [[nodiscard]] virtual Handle addSoftphoneContextCreatedCallback(Callback&& callback) = 0;
    [[nodiscard]] virtual Handle addSoftphonePrefKeysReadyCallback(Callback&& callback) = 0;
    [[nodiscard]] virtual Handle addSoftphoneContextInitializedCallback(Callback&& callback) = 0;
    [[nodiscard]] virtual ServicesHandle addSoftphoneContextCreatedServicesCallback(ServicesCallback&& callback) = 0;
    [[nodiscard]] virtual ServicesHandle addSoftphonePrefKeysReadyServicesCallback(ServicesCallback&& callback) = 0;
    [[nodiscard]] virtual ServicesHandle
    addSoftphoneContextInitializedServicesCallback(ServicesCallback&& callback) = 0;
    [[nodiscard]] virtual Handle addSoftphoneContextDestroyedCallback(Callback&& callback) = 0;

protected:
    ContextCallbacksService() = default;
    ContextCallbacksService(const ContextCallbacksService&) = default;
    ContextCallbacksService& operator=(const ContextCallbacksService&) = default;
};

} // namespace Rurezizer
