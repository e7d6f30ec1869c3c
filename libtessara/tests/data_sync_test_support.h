#pragma once

// The data-sync state service among the services it follows: a lifecycle the test drives, the
// context's callbacks and an SDK shared key set over an in-memory store, on a fake clock and a real
// pump (lifecycle_test::LifecycleFixture). bringUp() walks the context through the start-up moments
// that let synchronisation resume at the next housekeeping run.

#include "krel_exception.h"
#include "krel_service_locator.h"

#include "shared/DataSync/Impl/DataSyncStateServiceImpl.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include "lifecycle_test_support.h"
#include "preference_keys_test_support.h"

#include <functional>

namespace data_sync_test {

using SharedKeys = Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using SyncState = Rurezizer::DataSync::DataSyncStateService::DataSyncState;

// A shared key set over a map; the test sets whether it counts as loaded.
class MemoryKeySetService final : public Rurezizer::PreferenceKeys::PreferenceKeysService<SharedKeys> {
public:
    MemoryKeySetService() : keySet(new SharedKeys(store, {})) {
        store.forEachKey(krel::callback<void(const ::PreferenceKeys::BasicKey&)>(
            [this](const ::PreferenceKeys::BasicKey& key) {
                store.stored.emplace(prefs_test::str(key.name().view()), prefs_test::str(key.defaultValue().view()));
            }));
    }
    ~MemoryKeySetService() override { keySet = krel::auto_ptr<SharedKeys>(); }

    SharedKeys& keys() override {
        if (!isLoaded())
            krel::raise(krel::runtime_exception("Trying to access keys before they are loaded"), KREL_LOCATION);
        return *keySet;
    }
    bool isLoaded() const override { return store.loaded; }
    SharedKeys* keysPointer() const override { return keySet.get(); }

    prefs_test::MemoryContainer store;
    krel::auto_ptr<SharedKeys> keySet;
};

class DataSyncFixture : public lifecycle_test::LifecycleFixture {
protected:
    using Extra = std::function<void(krel::service_collection&)>;

    void buildSync(const Extra& more = {}) {
        build([this, more](krel::service_collection& bundle) {
            bundle.register_service(
                krel::service_definition::make<MemoryKeySetService,
                                               Rurezizer::PreferenceKeys::PreferenceKeysService<SharedKeys>>(
                    [this] { return krel::shared_ptr<krel::service_base>(keySetService); }));
            Rurezizer::DataSync::DataSyncStateServiceImpl::registerService(bundle);
            if (more)
                more(bundle);
        });
        sync = locator->resolve<Rurezizer::DataSync::DataSyncStateService>().lock();
    }

    // Context created and initialized with the key set ready and the application active; the state
    // turns Resumed only at the housekeeping run that follows (housekeeping()).
    void bringUp() {
        callbacks->onInitialContextCreated();
        callbacks->onSoftphoneContextCreated();
        callbacks->onSoftphonePrefKeysReady();
        callbacks->onSoftphoneContextInitialized();
    }
    void housekeeping() { callbacks->onContextNotification(); }

    SharedKeys& keys() { return *keySetService->keySet; }

    void TearDown() override {
        sync.reset();
        LifecycleFixture::TearDown();
        keySetService.reset();
    }

    krel::shared_ptr<MemoryKeySetService> keySetService = krel::make_shared<MemoryKeySetService>();
    krel::shared_ptr<Rurezizer::DataSync::DataSyncStateService> sync;
};

} // namespace data_sync_test
