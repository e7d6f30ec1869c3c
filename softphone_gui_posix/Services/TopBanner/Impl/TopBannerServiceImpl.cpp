#include "Services/TopBanner/Impl/TopBannerServiceImpl.h"

#include <utility>

namespace Rurezizer {

TopBannerServiceImpl::TopBannerServiceImpl() = default;

TopBannerServiceImpl::~TopBannerServiceImpl() {
    _subscribers.clear();
}

void TopBannerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TopBannerServiceImpl, TopBannerService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TopBannerServiceImpl>()); }));
}

void TopBannerServiceImpl::show(TopBanner::Request request) {
    const TopBanner::Type type = request.type;
    _requests.insert_or_assign(type, std::move(request));
    notify();
}

void TopBannerServiceImpl::dismiss(TopBanner::Type type) {
    _requests.erase(type);
    notify();
}

krel::optional<TopBanner::Request> TopBannerServiceImpl::current() const {
    if (_requests.empty())
        return {};
    return _requests.begin()->second;
}

bool TopBannerServiceImpl::contains(TopBanner::Type type) const {
    return _requests.count(type) != 0;
}

krel::handle2 TopBannerServiceImpl::subscribe(Subscriber subscriber) {
    auto held = krel::make_shared<Subscriber>(std::move(subscriber));
    _subscribers.push_back(krel::weak_ptr<Subscriber>(held));
    // The handle is the subscriber's only strong owner: releasing it ends the subscription.
    return krel::handle2(held);
}

void TopBannerServiceImpl::notify() {
    krel::array<krel::weak_ptr<Subscriber>> live;
    for (krel::weak_ptr<Subscriber>& weak : _subscribers)
        if (!weak.expired())
            live.push_back(std::move(weak));
    _subscribers = std::move(live);
    // A snapshot, since a subscriber may subscribe, release others, show or dismiss while it is told.
    // Each is given the request current at its own turn: one that a subscriber told before changed
    // (through a nested notice that told everyone the newer request) must not be overwritten by the
    // older one for the subscribers after it.
    const krel::array<krel::weak_ptr<Subscriber>> snapshot = _subscribers;
    for (const krel::weak_ptr<Subscriber>& weak : snapshot)
        if (const krel::shared_ptr<Subscriber> subscriber = weak.lock(); subscriber && *subscriber)
            (*subscriber)(current());
}

} // namespace Rurezizer
