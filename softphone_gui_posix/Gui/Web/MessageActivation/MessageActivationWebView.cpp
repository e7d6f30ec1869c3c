/*
 * Sets up one browser page that can talk to native code, and decides its permission requests. The
 * constructor works in a fixed order: page on the given profile, bridge script, settings, web
 * channel with the mediator, signal connections, and only then the load. From there a completion
 * report travels over the channel to the mediator and leaves as the view's own signal, while a
 * permission request goes through allows and its result is set on the page.
 */
#include "Gui/Web/MessageActivation/MessageActivationWebView.h"

#include "Gui/Web/MessageActivation/MessageActivationMediator.h"

#include <QFile>
#include <QMessageBox>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

namespace {

// port() gives -1 when a URL names no port, so an address with an explicit port 443 does not match
// the same address without one.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

} // namespace

MessageActivationWebView::Prompt MessageActivationWebView::userPrompt() {
    return [](const QUrl& origin, QWebEnginePage::Feature) {
        // Waits in a modal box; any result but Yes, closing the box included, refuses the request.
        return QMessageBox::question(nullptr, QString(),
                                     QStringLiteral("%1 asks for a permission. Allow it?").arg(origin.host())) ==
               QMessageBox::Yes;
    };
}

bool MessageActivationWebView::allows(const QUrl& pageUrl, const QUrl& origin, QWebEnginePage::Feature feature,
                                      const Prompt& prompt) {
    if (!sameOrigin(origin, pageUrl))
        return false;
    switch (feature) {
    // The activation needs none of these; a page that asks for them is refused without a question.
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
    case QWebEnginePage::Geolocation:
        return false;
    default:
        // An empty prompt refuses, so a caller that passes none grants nothing.
        return prompt && prompt(origin, feature);
    }
}

MessageActivationWebView::MessageActivationWebView(const QString& url, QWidget* parent, QWebEngineProfile* profile,
                                                   Prompt prompt)
    : QWebEngineView(parent), _url(url), _prompt(std::move(prompt)) {
    auto* page = new QWebEnginePage(profile, this);
    setPage(page);
    QFile channelApi(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile bridge(QStringLiteral(":/Resources/Scripts/MessageActivation.js"));
    if (!channelApi.open(QIODevice::ReadOnly)) {
        qDebug("Couldn't load Qt's QWebChannel API!");
    } else if (!bridge.open(QIODevice::ReadOnly)) {
        qDebug("Couldn't load Message Activation Java Script File");
    } else {
        // Joined into one script with Qt's client first, so that QWebChannel is defined before the
        // bridge code runs. If either resource fails to open, no script is inserted, yet the page
        // still loads.
        QByteArray source = channelApi.readAll();
        source.append(bridge.readAll());
        QWebEngineScript script;
        script.setName(QStringLiteral("MessageActivationScript"));
        script.setSourceCode(QString::fromLatin1(source));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setRunsOnSubFrames(true);
        // The same world the web channel is published in below; from another one the script could
        // not reach the channel's transport.
        script.setWorldId(QWebEngineScript::MainWorld);
        page->scripts().insert(script);
    }
    page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    // Off: the page has no business capturing the screen.
    page->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    delete _mediator;
    // Made without a parent, so the destructor has to delete it.
    _mediator = new MessageActivationMediator(nullptr);
    delete _channel;
    _channel = new QWebChannel(this);
    page->setWebChannel(_channel, QWebEngineScript::MainWorld);
    _channel->registerObject(QStringLiteral("messageActivationMediator"), _mediator);
    connect(_mediator, &MessageActivationMediator::messageActivationStateChanged, this,
            &MessageActivationWebView::messageActivationStateChanged);
    connect(page, &QWebEnginePage::featurePermissionRequested, this,
            [this, page](const QUrl& origin, QWebEnginePage::Feature feature) {
                // Compared with the address the view was opened with, not the page's current one:
                // after a move to another host, that host's requests are refused.
                const bool allowed = allows(QUrl(_url, QUrl::TolerantMode), origin, feature, _prompt);
                page->setFeaturePermission(origin, feature,
                                           allowed ? QWebEnginePage::PermissionGrantedByUser
                                                   : QWebEnginePage::PermissionDeniedByUser);
            });
    // Loaded last, so that the script, the channel and the permission handler are in place before
    // the first document starts.
    load(QUrl(_url, QUrl::TolerantMode));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

MessageActivationWebView::~MessageActivationWebView() {
    // The channel refers to the mediator, so it is deregistered and the channel deleted before the
    // mediator goes.
    _channel->deregisterObject(_mediator);
    delete _channel;
    _channel = nullptr;
    delete _mediator;
}

void MessageActivationWebView::onMessageActivationStateChanged() {
    Q_EMIT messageActivationStateChanged();
}
