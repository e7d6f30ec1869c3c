#include "Gui/Common/TopBannerService.h"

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

void TopBannerService::announce() {
    // A copy: the listener may show or withdraw requests of its own while it is told.
    const Listener listener = _listener;
    if (listener)
        listener(current());
}

} // namespace Rurezizer
