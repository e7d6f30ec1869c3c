// The desktop's answers to what the SDK and the desktop services ask of a window system, beyond the
// SDK's own interface (shared/AppInterfaces/AppInterfaceService.h):
//  - alerts are never shown on the caller's stack: a request is queued to the event loop and shown as
//    a non-modal box; a box with the same title, message and number of options as one on screen is
//    not shown twice (its handle still closes the one on screen); releasing a handle closes its box;
//  - web addresses (http and https, with a host) go to the desktop's opener, never another scheme;
//  - an application path goes to the deep-link handler as a link from inside the program;
//  - saveFileAs asks the user for a destination and copies the file there whole or not at all: a
//    failure leaves no file behind and is told to the user in an alert;
//  - showInFolder asks the desktop's file manager to show the file selected
//    (org.freedesktop.FileManager1.ShowItems on the session bus), else opens its folder;
//  - openInMaps opens "https://<map host>/maps/search/?q=<the address, percent-encoded UTF-8>" as a
//    web address.
//
// Registration: the desktop module's context-free platform slot, under AppInterfaceService and this
// interface, ahead of the SDK's stand-by implementation. Its platform half (the file manager, the
// web map) rests on the session bus and the desktop's opener, which Qt reaches on every platform.
//
// Thread: the main thread.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/AppInterfaces/AppInterfaceService.h"

#include <QString>

namespace Rurezizer::AppInterfaces {

class AppInterfaceService_Desktop : public virtual AppInterfaceService {
public:
    struct FileSaveRequest {
        krel::optional<krel::string> suggestedName;
        krel::optional<krel::string> mimeType;
        // The file to copy.
        QString source;
    };

    // Whether the deep-link handler handled the link.
    bool openAppPath(const krel::string& link) override = 0;
    virtual void saveFileAs(const FileSaveRequest& request) = 0;
    virtual void showInFolder(const QString& filePath) = 0;
    virtual void showInFolder(const krel::filesystem2::path& filePath) = 0;
    // Opens the web map's search page for the address in the system browser.
    virtual void openInMaps(const QString& address) = 0;
};

} // namespace Rurezizer::AppInterfaces
