// Requests of a web page for the program's own URL schemes (the supported-schemes list): a page that
// follows a "sip:" or "tel:" link hands it to the desktop's URL handler, which may be this program.
//
// Only the call and provisioning schemes of the list leave the program that way. A command scheme
// (one that tells the program what to do, "app:ForceQuit") and "file:" are never handed on: a page
// could otherwise quit the program or open any local file through the desktop, so such a request is
// failed with RequestDenied. Every request is answered, so that no page waits on it: a URL handed to
// the desktop fails with RequestAborted (the navigation ends and the page stays as it was), one the
// desktop could not open with RequestFailed (logged at Info).
//
// The profile that installs the handler is its parent. Thread: the GUI thread.
#pragma once

#include "Utils/SystemOpener.h"

#include <QStringList>
#include <QWebEngineUrlSchemeHandler>

#include <memory>

class SupportedSchemes;

class CustomUrlSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

public:
    CustomUrlSchemeHandler(const SupportedSchemes& schemes, std::shared_ptr<SystemOpener> opener,
                           QObject* parent = nullptr);

    // Whether a page may hand the URL to the desktop: its scheme is a call or provisioning scheme of
    // the list (compared without letter case; never "file").
    bool mayOpenExternally(const QUrl& url) const;

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QStringList _openable;
    std::shared_ptr<SystemOpener> _opener;
};
