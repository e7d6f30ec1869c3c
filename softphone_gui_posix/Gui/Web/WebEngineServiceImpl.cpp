#include "Gui/Web/WebEngineServiceImpl.h"

#include "Gui/Web/WebEngineSchemes.h"
#include "Posix/WebEngineEnvironment_Posix.h"

#include <QWebEngineProfile>

WebEngineServiceImpl::WebEngineServiceImpl(WebEngineProfiles::Sources sources)
    : _profiles(std::make_unique<WebEngineProfiles>(std::move(sources))) {}

WebEngineServiceImpl::~WebEngineServiceImpl() = default;

bool WebEngineServiceImpl::makeProfiles() {
    const bool general = _profiles->getWebEngineProfile() != nullptr;
    const bool ipc = _profiles->getWebEngineIpcProfile() != nullptr;
    return general && ipc;
}

QObject* WebEngineServiceImpl::profile(Profile which) {
    return which == Profile::Ipc ? _profiles->ipcProfileIfMade() : _profiles->profileIfMade();
}

// Qt 6's default profile is the off-the-record one, so two profiles of the engine's own become one.
void WebEngineServiceImpl::clearBrowsingData() {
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
    Rurezizer::Web::registerWebEngineSchemes();
    return new WebEngineServiceImpl(WebEngineProfiles::Sources::defaults());
}
