#include "Gui/Common/TopBannerService.h"

#include <algorithm>

namespace Rurezizer {

void TopBannerService::show(TopBanner::Request request) {
    const TopBanner::Type type = request.type;
    _requests.insert_or_assign(type, std::move(request));
    announce();
}

void TopBannerService::dismiss(TopBanner::Type type) {
    _requests.erase(type);
    announce();
}

krel::optional<TopBanner::Request> TopBannerService::current() const {
    if (_requests.empty())
        return {};
    return _requests.begin()->second;
}

krel::handle2 TopBannerService::subscribe(Subscriber subscriber) {
    auto held = krel::make_shared<Subscriber>(std::move(subscriber));
    _subscribers.push_back(krel::weak_ptr<Subscriber>(held));
    // The handle owns the subscriber: releasing it ends the subscription.
    return krel::make_handle2([held] { (void)held; });
}

void TopBannerService::setListener(Listener listener) {
    _listener = nullptr;
    if (listener)
        _listener = subscribe(Subscriber([listener = std::move(listener)](const krel::optional<TopBanner::Request>& current) {
            listener(current);
        }));
}

void TopBannerService::announce() {
    // Released subscribers go; the others are told from a snapshot, since a subscriber may show or
    // withdraw requests, or subscribe, while it is told.
    _subscribers.erase(std::remove_if(_subscribers.begin(), _subscribers.end(),
                                      [](const krel::weak_ptr<Subscriber>& s) { return s.expired(); }),
                       _subscribers.end());
    const std::vector<krel::weak_ptr<Subscriber>> snapshot = _subscribers;
    // Each is told the request current at its turn: one told before may have changed it.
    for (const krel::weak_ptr<Subscriber>& weak : snapshot)
        if (const krel::shared_ptr<Subscriber> subscriber = weak.lock())
            (*subscriber)(current());
}

} // namespace Rurezizer
