// Which page layout the main window shows and the layouts it showed before, so that a page that
// closes (a call screen, the group-chat overlay) can go back to the one before, and so that others
// hear of every change (playback pauses on one). Only a layout that was to be remembered when it was
// made current goes into the history as it is left; the history keeps the five latest.
//
// Registration (desktop module, ContextFree platform slot): NavigationHistoryImpl under this
// interface. Users look it up through SdkServiceHolder.
//
// Thread: the main thread; observers are called synchronously in subscription order.
#pragma once

#include "Services/Navigation/ScreenLayout.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"

namespace Rurezizer::Navigation {

class NavigationHistory : public virtual krel::service_base {
public:
    static constexpr std::int32_t maxEntries = 5;

    virtual ScreenLayout currentScreenLayout() = 0;
    // The layout of value 0.
    virtual ScreenLayout defaultScreenLayout() = 0;
    // The latest history entry, left in place; the default layout (logged at Debug) when the history
    // is empty.
    virtual ScreenLayout previousScreenLayout() = 0;
    // Set by a tab click during a call: the page the user chose then stays when the call ends. The
    // history itself does not read it.
    virtual bool isMarked() = 0;
    virtual void setMarked(bool marked) = 0;
    // When the layout being left was to be remembered it goes into the history (the oldest entry
    // dropped beyond five); then the layout becomes current and every observer hears it, also when it
    // did not change.
    virtual void setCurrentScreenLayout(ScreenLayout layout, bool remember) = 0;
    // Removes every history entry equal to the layout; with none, empties the history. Tells nobody.
    virtual void removeFromHistory(krel::optional<ScreenLayout> layout) = 0;
    // Releasing the handle ends the subscription.
    [[nodiscard]] virtual krel::handle2 observeScreenLayout(krel::callback<void(const ScreenLayout&)> observer) = 0;
};

} // namespace Rurezizer::Navigation
