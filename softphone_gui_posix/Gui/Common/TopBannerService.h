// The requests waiting for the main window's top banner: at most one of each type, the one of the
// lowest type shown (the types' order is their priority: a missing network hides everything else
// until it returns). Producers show and withdraw their own type; the banner's dismiss button
// withdraws the type it shows.
//
// Subscribers hear the current request after every show and dismiss (a vain dismiss too), for as
// long as they hold the handle subscribe gave them; a released handle is never called again.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/TopBanner.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"

#include <functional>
#include <map>
#include <vector>

namespace Rurezizer {

class TopBannerService {
public:
    using Listener = std::function<void(const krel::optional<TopBanner::Request>& current)>;
    using Subscriber = krel::callback<void(const krel::optional<TopBanner::Request>& current)>;

    // Stores the request under its type, in place of one stored there; then tells the subscribers.
    void show(TopBanner::Request request);
    // Withdraws the type's request (nothing when none is stored); tells the subscribers either way.
    void dismiss(TopBanner::Type type);
    // The stored request of the lowest type; none when nothing is stored.
    krel::optional<TopBanner::Request> current() const;
    bool contains(TopBanner::Type type) const { return _requests.count(type) != 0; }

    // Not called at once; called with current() after every change while the handle is held.
    [[nodiscard]] krel::handle2 subscribe(Subscriber subscriber);
    // One more subscriber for the service's lifetime, in place of the last one set this way.
    void setListener(Listener listener);

private:
    void announce();

    std::map<TopBanner::Type, TopBanner::Request> _requests;
    std::vector<krel::weak_ptr<Subscriber>> _subscribers;
    krel::handle2 _listener;
};

} // namespace Rurezizer
