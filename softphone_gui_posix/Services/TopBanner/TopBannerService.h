// The requests waiting for the main window's top banner: at most one of each type, the one of the
// lowest type shown (the types' order is their priority: a missing network hides everything else
// until it returns, a failing registration everything but that). Producers show and withdraw their
// own type; the banner's dismiss button withdraws the type it shows.
//
// Subscribers are told after every show and dismiss (a vain dismiss too), for as long as they hold
// the handle subscribe gave them; a released handle is never called again, also when it is released
// by another subscriber in the middle of a notice. Subscribing tells nothing: a new subscriber reads
// current() or waits for the next change.
//
// Registration (desktop module, ContextFree platform slot): TopBannerServiceImpl under this
// interface. Users look it up through SdkServiceHolder.
//
// Thread: the GUI thread; subscribers are called synchronously inside show and dismiss, and one that
// shows or dismisses while it is told causes a nested notice.
#pragma once

#include "Gui/Common/TopBanner.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"

namespace Rurezizer {

class TopBannerService : public virtual krel::service_base {
public:
    using Subscriber = krel::callback<void(const krel::optional<TopBanner::Request>& current)>;

    // Stores the request under its type, in place of one stored there (its text and action go with
    // it); then tells the subscribers.
    virtual void show(TopBanner::Request request) = 0;
    // Withdraws the type's request (nothing when none is stored); tells the subscribers either way.
    virtual void dismiss(TopBanner::Type type) = 0;
    // A copy of the stored request of the lowest type; none when nothing is stored.
    virtual krel::optional<TopBanner::Request> current() const = 0;
    virtual bool contains(TopBanner::Type type) const = 0;
    [[nodiscard]] virtual krel::handle2 subscribe(Subscriber subscriber) = 0;
};

} // namespace Rurezizer
