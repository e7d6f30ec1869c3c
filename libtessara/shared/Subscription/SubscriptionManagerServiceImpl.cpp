#include "shared/Subscription/SubscriptionManagerServiceImpl.h"

#include <charconv>
#include <utility>

#include "shared/Diriziv/SubscribableAccounts.h"

namespace Rurezizer::Subscription {

SubscriptionManagerServiceImpl::SubscriptionManagerServiceImpl()
    : _manager(std::make_unique<Manager>(*_random)),
      _heartBeat(Cardio::DataSyncedHeartbeat::create(
          heartBeatIntervalUs, [this] { _manager->subscriptionsChanged(true); },
          krel::auto_ptr<Cardio::LastTriggeredStorage>(new Cardio::InMemoryLastTriggeredStorage()))) {}

SubscriptionManagerServiceImpl::~SubscriptionManagerServiceImpl() {
    _heartBeatRun = krel::handle2();
    _heartBeat.reset();
}

void SubscriptionManagerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SubscriptionManagerServiceImpl, SubscriptionManagerService>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<SubscriptionManagerServiceImpl>());
    }));
}

void SubscriptionManagerServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _keys = resolver->resolve<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>();
    // Without a repository the subscriptions wait: none of their accounts is usable.
    try {
        _repository = resolver->resolve<Diriziv::SubscribableAccounts>();
    } catch (const krel::exception&) {
        _repository = {};
    }
    _heartBeat->acquireDependencies(resolver);
}

std::int32_t SubscriptionManagerServiceImpl::transactionLimit(krel::string_ref text) noexcept {
    std::int32_t value = 15;
    const char* const end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || text.empty())
        return 15;
    return value < 1 ? 1 : value;
}

void SubscriptionManagerServiceImpl::services_started() {
    _manager->setSubscribableAccounts(_repository);
    if (const auto keys = _keys.lock(); keys && keys->isLoaded())
        _manager->setMaxActiveTransactions(transactionLimit(keys->keys().maxActiveSipSubscribeTransactions.getStringValue().view()));
    _heartBeatRun = _heartBeat->start();
}

krel::shared_ptr<Manager::SubscriptionInfo> SubscriptionManagerServiceImpl::addSubscription(Request request, NotifyCallback notify,
                                                                                            StateCallback stateCallback) {
    return _manager->addSubscription(std::move(request), std::move(notify), std::move(stateCallback));
}

} // namespace Rurezizer::Subscription
