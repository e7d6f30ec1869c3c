/*
 * Owns the profiles and offers them to the rest of the program, which sees them as plain QObject
 * pointers. The factory function at the end prepares the process and creates the service;
 * makeProfiles then creates the profiles and can be repeated until it returns true. The other
 * methods work only with profiles already made and never create one. Builds without
 * SOFTPHONE_WEB_WINDOWS answer both window requests with false or null.
 */
#include "Gui/Web/WebEngineServiceImpl.h"

#include "Gui/Web/WebEngineSchemes.h"
#ifdef SOFTPHONE_WEB_WINDOWS
#include "Gui/Web/MessageActivation/MessageActivationWidget.h"
#endif
#include "Posix/WebEngineEnvironment_Posix.h"
#include "Utils/WebUtils.h"

#include <QRect>
#include <QWebEngineProfile>

// WebUtils receives a plain pointer that does not own the profiles, so the destructor has to clear
// it before the unique_ptr member destroys them.
WebEngineServiceImpl::WebEngineServiceImpl(WebEngineProfiles::Sources sources)
    : _profiles(std::make_unique<WebEngineProfiles>(std::move(sources))) {
    WebUtils::setProfiles(_profiles.get());
}

WebEngineServiceImpl::~WebEngineServiceImpl() {
    WebUtils::setProfiles(nullptr);
}

// Both results are stored before they are combined; a direct && would skip the IPC profile
// whenever the general one failed.
bool WebEngineServiceImpl::makeProfiles() {
    const bool general = _profiles->getWebEngineProfile() != nullptr;
    const bool ipc = _profiles->getWebEngineIpcProfile() != nullptr;
    return general && ipc;
}

QObject* WebEngineServiceImpl::profile(Profile which) {
    return which == Profile::Ipc ? _profiles->ipcProfileIfMade() : _profiles->profileIfMade();
}

bool WebEngineServiceImpl::openStandaloneWindow(const QUrl& url, const QString& title) {
#ifndef SOFTPHONE_WEB_WINDOWS
    // A build without the engine's widgets has no windows of its own: the system browser shows the page.
    (void)url;
    (void)title;
    return false;
#else
    // False tells the caller that no window was opened, here because the general profile has not
    // been made yet.
    auto* general = qobject_cast<QWebEngineProfile*>(_profiles->profileIfMade());
    if (general == nullptr)
        return false;
    // The page keeps the origin it was opened for: a navigation elsewhere leaves for the system browser.
    (void)WebUtils::createStandaloneWebView(general, title, url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                                                            QUrl::RemoveFragment)
                                                                .toString(),
                                            url, QRect(), nullptr);
    return true;
#endif
}

QWidget* WebEngineServiceImpl::openMessageActivation(const QString& url, std::function<void()> activated) {
#ifndef SOFTPHONE_WEB_WINDOWS
    (void)url;
    (void)activated;
    return nullptr;
#else
    // The window has no parent and deletes itself on close, so a caller that keeps the returned
    // pointer must expect it to dangle after that.
    auto* window = new MessageActivationWidget(url, nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(window, &MessageActivationWidget::messageActivationStateChanged, window, [activated] {
        if (activated)
            activated();
    });
    window->show();
    return window;
#endif
}

// Qt 6's default profile is the off-the-record one, so two profiles of the engine's own become one.
void WebEngineServiceImpl::clearBrowsingData() {
    // A profile not made yet is null here, and qobject_cast passes null through, so it is skipped.
    // Only visited links and the HTTP cache are cleared; cookies and site storage stay.
    for (QObject* object : {static_cast<QObject*>(QWebEngineProfile::defaultProfile()), profile(Profile::Ipc),
                            profile(Profile::General)}) {
        if (auto* webProfile = qobject_cast<QWebEngineProfile*>(object)) {
            webProfile->clearAllVisitedLinks();
            webProfile->clearHttpCache();
        }
    }
}

WebEngineService* softphone_create_web_engine_service() {
    Rurezizer::posix::prepareWebEngineEnvironment();
    WebUtils::registerUrlSchemes();
    return new WebEngineServiceImpl(WebEngineProfiles::Sources::defaults());
}
