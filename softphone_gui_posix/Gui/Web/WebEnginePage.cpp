/*
 * Refuses every page whose TLS certificate fails verification and logs the URL and the engine's
 * reason.
 */
#include "Gui/Web/WebEnginePage.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QWebEngineCertificateError>

WebEnginePage::WebEnginePage(QWebEngineProfile* profile, krel::string origin, QObject* parent)
    : QWebEnginePage(profile, parent), _origin(std::move(origin)) {
    connect(this, &QWebEnginePage::certificateError, this, &WebEnginePage::onCertificateError);
}

void WebEnginePage::onCertificateError(const QWebEngineCertificateError& error) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("WebEnginePage - Certificate error, the page is refused");
        s.add_field("URL", krel::qt::to_string(error.url().toString()));
        s.add_field("Error", krel::qt::to_string(error.description()));
    }
    // The signal passes a const reference while rejectCertificate is not const, so a copy is
    // needed; copies share one state, so rejecting it answers the engine's own error.
    QWebEngineCertificateError refused = error;
    refused.rejectCertificate();
}
