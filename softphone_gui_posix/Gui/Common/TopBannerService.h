// The requests waiting for the main window's top banner: at most one of each kind, the one of the
// lowest kind shown (the kinds' order is their priority: a missing network hides everything else
// until it returns). Producers show and withdraw their own kind; the banner's dismiss button
// withdraws the kind it shows.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/TopBanner.h"
#include "krel_optional.h"

#include <functional>
#include <map>

namespace Rurezizer {

class TopBannerService {
public:
    using Listener = std::function<void(const krel::optional<TopBanner::Request>& current)>;

    // Stores the request under its kind, in place of one stored there; the listener hears the
    // current request.
    void show(TopBanner::Request request);
    // Withdraws the kind's request (nothing when none is stored); the listener hears the current
    // request either way.
    void dismiss(TopBanner::Type type);
    // The stored request of the lowest kind; none when nothing is stored.
    krel::optional<TopBanner::Request> current() const;
    bool contains(TopBanner::Type type) const { return _requests.count(type) != 0; }

    // The one listener (the banner), in place of an earlier one.
    void setListener(Listener listener) { _listener = std::move(listener); }

private:
    void announce();

    std::map<TopBanner::Type, TopBanner::Request> _requests;
    Listener _listener;
};

} // namespace Rurezizer
