#include "Gui/Web/WebEngineServiceImpl.h"

#include "Gui/Web/WebEngineSchemes.h"
#include "Posix/WebEngineEnvironment_Posix.h"
#include "Utils/WebUtils.h"

#include <QWebEngineProfile>

WebEngineServiceImpl::WebEngineServiceImpl(WebEngineProfiles::Sources sources)
    : _profiles(std::make_unique<WebEngineProfiles>(std::move(sources))) {
    WebUtils::setProfiles(_profiles.get());
}

WebEngineServiceImpl::~WebEngineServiceImpl() {
    WebUtils::setProfiles(nullptr);
}

bool WebEngineServiceImpl::makeProfiles() {
    const bool general = _profiles->getWebEngineProfile() != nullptr;
    const bool ipc = _profiles->getWebEngineIpcProfile() != nullptr;
    return general && ipc;
}

QObject* WebEngineServiceImpl::profile(Profile which) {
    return which == Profile::Ipc ? _profiles->ipcProfileIfMade() : _profiles->profileIfMade();
}

WebEngineService* softphone_create_web_engine_service() {
    Rurezizer::posix::prepareWebEngineEnvironment();
    WebUtils::registerUrlSchemes();
    return new WebEngineServiceImpl(WebEngineProfiles::Sources::defaults());
}
