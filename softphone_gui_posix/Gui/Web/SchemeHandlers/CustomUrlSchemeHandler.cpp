/*
 * Decides by scheme whether a page's link may go to the desktop, and answers the request in each
 * case. The list of permitted schemes is built once in the constructor, so requestStarted only
 * checks the URL against it, tries the opener and fails the job with the code that tells the
 * outcome.
 */
#include "Gui/Web/SchemeHandlers/CustomUrlSchemeHandler.h"

#include "Qt/krel_qt_string.h"
#include "Utils/SupportedSchemes.h"
#include "krel_incident.h"

#include <QWebEngineUrlRequestJob>

CustomUrlSchemeHandler::CustomUrlSchemeHandler(const SupportedSchemes& schemes, std::shared_ptr<SystemOpener> opener,
                                               QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), _opener(std::move(opener)) {
    // The schemes are copied in lower case, "SIP" as "sip", to match the lowered scheme in
    // mayOpenExternally. Later changes to the source list have no effect here.
    for (const QStringList& list : {schemes.getCallSchemes(), schemes.getProvisioningSchemes()})
        for (const QString& scheme : list)
            if (!scheme.isEmpty() && scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
                _openable.append(scheme.toLower());
}

bool CustomUrlSchemeHandler::mayOpenExternally(const QUrl& url) const {
    return url.isValid() && _openable.contains(url.scheme().toLower());
}

void CustomUrlSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job == nullptr)
        return;
    const QUrl url = job->requestUrl();
    if (!mayOpenExternally(url)) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("CustomUrlSchemeHandler refused to hand a URL to the desktop");
            s.add_field("Scheme", krel::qt::to_string(url.scheme()));
        }
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Without an opener the request takes the failure path below, as if the desktop had declined
    // the URL.
    if (_opener && _opener->openUrl(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        return;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("CustomUrlSchemeHandler unsuccessful to open URL in native browser");
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
}
