// Opens places of the desktop's user interface that an application link names. Only the settings
// route is known: an "app" link (that exact case) whose path, with or without its leading '/', is
// "settings" or begins with "settings/" opens the settings screen at its first page (the host of
// "app://settings" is no path: no route). The navigation actions of smart links come with the SDK's
// smart-link service, which does not dispatch them yet.
//
// Results of navigate: 0 navigated (also when there is no main window to show it: a Warning says
// so), 1 an "app" link of no route (Warning "No route found for path"), 2 not an "app" link (Warning
// "Not an app path").
//
// Registration: the desktop module's context-free platform slot, under this interface.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_url.h"

#include <QString>

#include <cstdint>

namespace Rurezizer::DeepLink {

class NavigationService : public virtual krel::service_base {
public:
    enum Result : std::int32_t { Navigated = 0, NoRoute = 1, NotAnAppPath = 2 };

    virtual std::int32_t navigate(const krel::url::const_ref& link) = 0;
    // Opens the settings screen at the page (empty: its first page); `option` is the screen's.
    virtual void navigateToSettings(const QString& page, std::int32_t option) = 0;
};

} // namespace Rurezizer::DeepLink
