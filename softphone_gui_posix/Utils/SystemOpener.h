// The desktop's own handler for addresses and files the program does not show itself (a "sip:" link
// in a web page, a saved PDF): an interface, so that tests put a recorder in place of the desktop.
// The program's is DesktopServicesOpener, over QDesktopServices (which hands the address to the
// desktop's registered handler, xdg-open on most desktops).
//
// Thread: the GUI thread.
#pragma once

#include <QUrl>

class SystemOpener {
public:
    virtual ~SystemOpener() = default;
    // Hands the address to the desktop; whether the desktop took it.
    virtual bool openUrl(const QUrl& url) = 0;
};

class DesktopServicesOpener final : public SystemOpener {
public:
    bool openUrl(const QUrl& url) override;
};
