// The SDK preference-key service over PreferenceKeysService<LibtessaraSharedKeys>.
//
// The streams over the key set follow a stateful producer of the published key set: nothing until
// the services have started, then "none", the key set when the context announces the preference
// keys ready, "none" again when the context is destroyed, and so on. A published key set is used
// only while it lives, so that a subscriber arriving after the key set was replaced or destroyed
// (with no notice from the context in between) never reads a destroyed one.
//
// A write that leaves its key marked changed asks for the context's deferred preference update (the
// scheduler set with setPrefKeysUpdateScheduler; at most one pending is the scheduler's business).
//
// Dependencies (weak): PreferenceKeysService<LibtessaraSharedKeys>, ContextCallbacksService, both
// optional: without the first every operation answers "no key set", without the second the streams
// stay on "none".
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/Context/ContextCallbacksService.h"
#include "shared/PreferenceKeys/LibtessaraPrefKeyService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Rurezizer::PreferenceKeys {

class LibtessaraPrefKeyServiceImpl final : public LibtessaraPrefKeyService {
public:
    using UpdateScheduler = krel::callback<void()>;

    LibtessaraPrefKeyServiceImpl();
    ~LibtessaraPrefKeyServiceImpl() override;

    // Adds the definition (interface LibtessaraPrefKeyService) to a bundle.
    static void registerService(krel::service_collection& bundle);

    // What a write that leaves its key changed calls: the SDK context's schedulePrefKeysUpdate. Until
    // one is set such a change waits, marked, for the next save of the settings file.
    void setPrefKeysUpdateScheduler(UpdateScheduler&& scheduler) { _scheduleUpdate = std::move(scheduler); }

    // LibtessaraPrefKeyService
    bool isWebviewDebugEnabled() override;
    void setLastKnownSsoToken(krel::array_const_ref<char> token) override;
    krel::optional<krel::string> getOffice365RedirectUrl() override;
    krel::optional<krel::string> getGoogleRedirectUrl() override;
    bool isPushNotificationsEnabled() override;
    EulaState getEulaState() override;
    bool isForwardingEnabled() override;
    krel::belts::belt<bool> isForwardingEnabledOnBelt() const override;
    bool isBusiness() override;
    krel::belts::belt<bool> isBusinessOnBelt() override;
    bool isImmediateDndEnabled() override;
    krel::belts::belt<bool> isImmediateDndEnabledOnBelt() override;
    void setImmediateDndEnabled(bool enabled) override;
    int getMaxAccounts() override;
    krel::belts::belt<int> getMaxAccountsOnBelt() override;
    krel::xml::tree getDoNotDisturb() override;
    krel::belts::belt<krel::xml::tree> getDoNotDisturbOnBelt() override;
    void setDoNotDisturb(const krel::xml::tree& plan) override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Publishes "none" and registers for the context's two notices.
    void services_started() override;

private:
    using KeySetService = PreferenceKeysService<LibtessaraSharedKeys>;

    // A published key set: the set (null: none) and what expires when it is destroyed.
    struct Published {
        LibtessaraSharedKeys* keys = nullptr;
        krel::weak_ptr<const char> alive;
    };

    // The key set, or null when the key-set service is gone; raises while it has not loaded.
    LibtessaraSharedKeys* currentKeys() const;
    // The typed stream of the key `member` of every published key set, switched as they come.
    template <class T, class KeyType> krel::belts::belt<T> getKeyValueOnBelt(KeyType LibtessaraSharedKeys::*member);
    // Writes the text through the key's validating setter, then asks for the deferred update when the
    // key is left marked changed.
    template <class KeyType> void writeKeyText(KeyType LibtessaraSharedKeys::*member, krel::string_ref text);
    void onPrefKeysReady();
    void onContextDestroyed();

    krel::weak_ptr<KeySetService> _keySetService;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    UpdateScheduler _scheduleUpdate;
    // The published key set; copies share it, so streams made from it may outlive the service.
    krel::belts::stateful_producer<Published> _keysProducer;
    // Both registrations end with the service, before the producer goes.
    ContextCallbacksService::Handle _readyRegistration;
    ContextCallbacksService::Handle _destroyedRegistration;
};

} // namespace Rurezizer::PreferenceKeys
