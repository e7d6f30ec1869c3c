// The page of the program's own web windows: it keeps the origin it was opened for, and refuses every
// certificate error, so that a page reached over TLS is one whose certificate the system verifies (the
// engine's answer without a handler would be the same; here it is said, and logged).
//
// Thread: the GUI thread.
#pragma once

#include "krel_string.h"

#include <QWebEnginePage>

class QWebEngineCertificateError;

class WebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    WebEnginePage(QWebEngineProfile* profile, krel::string origin, QObject* parent = nullptr);

    const krel::string& origin() const noexcept { return _origin; }

private:
    void onCertificateError(const QWebEngineCertificateError& error);

    krel::string _origin;
};
