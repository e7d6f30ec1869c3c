// What the SDK asks of the application's user interface: alerts, selection dialogs, notifications,
// opening addresses and folders. The desktop application registers its own implementation; the
// SDK's stand-by one (Impl/AppInterfaceServiceImpl_Empty.h) shows nothing and answers empty handles.
//
// A returned handle keeps what it stands for on screen; releasing it withdraws it. An empty handle
// stands for nothing.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::AppInterfaces {

class AppInterfaceService : public virtual krel::service_base {
public:
    struct AlertOption {
        enum class Style : std::int32_t { Default = 0, Destructive = 1, Cancel = 2 };
        krel::string label;
        krel::callback<void()> action; // may be empty
        Style style = Style::Default;
    };

    struct UrlRequest {
        krel::string url;
        bool inApplicationView = false; // a web view of the application's own, not the system browser
        krel::optional<krel::string> title;
    };

    // Brings the application's main window to the front.
    virtual void bringToFront() = 0;
    // An alert with the options present, in their order; choosing one runs its action.
    virtual krel::handle2 showAlert(krel::optional<krel::string> title, krel::optional<krel::string> message,
                                    krel::optional<AlertOption> first, krel::optional<AlertOption> second,
                                    krel::optional<AlertOption> third) = 0;
    // A dialog listing the choices; the callback receives the index chosen, or -1 when cancelled.
    virtual krel::handle2 showSelectDialog(krel::string_ref title, const krel::array<krel::string>& choices,
                                           krel::callback<void(std::int32_t)> chosen) = 0;
    // A busy indicator with the text.
    virtual krel::handle2 showProgress(krel::string_ref text) = 0;
    virtual void showNotification(krel::string_ref title, krel::string_ref text) = 0;
    // The application can open an address of this scheme itself.
    virtual bool canOpenUrlScheme(krel::string_ref scheme) = 0;
    virtual void openUrlInBrowser(const UrlRequest& request) = 0;
    // Shows the folder in the system's file browser.
    virtual void openFolder(krel::string_ref path) = 0;
    // Navigates the application to one of its own "app:///" addresses; true when something took it.
    // An interface without navigation takes none.
    virtual bool openAppPath(const krel::string& link) {
        (void)link;
        return false;
    }
};

} // namespace Rurezizer::AppInterfaces
