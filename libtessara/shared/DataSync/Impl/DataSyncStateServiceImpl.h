// The data-sync state service over the application lifecycle, the context's callbacks and the SDK
// shared preference keys (held weakly; each lives as long as the process). A service that has gone
// away when a step needs it counts as "not yet": a pause or termination still happens, a resume
// check stops.
//
// Resume checks run at the context's next housekeeping notification, one per run however many
// triggers came in between: becoming active, the context becoming initialized, and every value of
// "eulaAgreed" once the preference keys are ready.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/Context/ContextCallbacksService.h"
#include "shared/DataSync/DataSyncStateService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer::DataSync {

class DataSyncStateServiceImpl final : public DataSyncStateService, public krel::enable_handle2_disposer {
public:
    using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

    DataSyncStateServiceImpl();
    ~DataSyncStateServiceImpl() override;

    // Adds the definition (interface DataSyncStateService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // DataSyncStateService
    krel::handle2 addObserver(DataSyncStateObserver&& observer) override;
    DataSyncState state() const override;

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Registers the lifecycle, context-initialized and preference-keys-ready triggers.
    void services_started() override;

private:
    void setState(const DataSyncState& next);
    void pause();
    void terminate();
    void requestResumeCheck();
    void runResumeCheck();
    void watchAgreement();

    ContextCallbacksService::Handle _pendingCheck; // the one-shot registration of the next check
    // The stream of "eulaAgreed" of the key set of the latest preferences-ready moment: a context
    // made again brings a new key set, whose stream replaces the old one's.
    krel::handle2 _agreementSubscription;
    DataSyncState _state = DataSyncState::Paused();
    krel::weak_ptr<Application::Lifecycle> _lifecycle;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<SharedKeysService> _preferenceKeys;
    WeakCallbackList<void()> _resumedCallbacks;
    WeakCallbackList<void()> _pausedCallbacks;
    WeakCallbackList<void()> _terminatedCallbacks;
};

} // namespace Rurezizer::DataSync
