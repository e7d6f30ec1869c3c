// The subscription-manager service: one manager, handed every request. When all services have
// started it connects the manager to the diriziv repository (without one the subscriptions wait), takes the limit of running SUBSCRIBE transactions from the preference
// "maxActiveSipSubscribeTransactions" (default 15; below 1 counts as 1) and starts the heart beat, a
// data-synced heartbeat that re-evaluates the subscriptions once a minute and so lets one more
// transaction start past a limit that stuck transactions hold.
//
// Registration: the SDK module's ContextBound stage, under SubscriptionManagerService.
// Thread: the main thread (the core message loop's); no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_handle.h"
#include "krel_random_fortuna.h"
#include "krel_shared_ptr.h"
#include "shared/Cardio/DataSyncedHeartbeat.h"
#include "shared/Diriziv/SubscribableAccounts.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Subscription/SubscriptionManagerService.h"

namespace Rurezizer::Subscription {

class SubscriptionManagerServiceImpl final : public SubscriptionManagerService {
public:
    static constexpr std::int64_t heartBeatIntervalUs = 60 * 1000 * 1000;

    SubscriptionManagerServiceImpl();
    ~SubscriptionManagerServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    // SubscriptionManagerService
    krel::shared_ptr<Manager::SubscriptionInfo> addSubscription(Request request, NotifyCallback notify,
                                                                StateCallback stateCallback) override;

    // The limit the preference text gives: a whole number, at least 1; 15 when it does not read.
    static std::int32_t transactionLimit(krel::string_ref text) noexcept;

    Manager& manager() noexcept { return *_manager; }

private:
    // Members in dependency order: the manager draws from the generator, the heartbeat calls the
    // manager.
    krel::random::uniform::generator::shared_ref _random;
    std::unique_ptr<Manager> _manager;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>> _keys;
    krel::weak_ptr<Diriziv::SubscribableAccounts> _repository;
    krel::shared_ptr<Cardio::DataSyncedHeartbeat> _heartBeat;
    krel::handle2 _heartBeatRun;
};

} // namespace Rurezizer::Subscription
