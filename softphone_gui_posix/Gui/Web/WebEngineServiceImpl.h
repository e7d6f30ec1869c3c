// The web engine module's service: the two profiles of WebEngineProfiles behind the program's
// interface, made from the running SDK.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Web/WebEngineProfiles.h"
#include "Services/Web/WebEngineService.h"

#include <memory>

class WebEngineServiceImpl final : public WebEngineService {
public:
    explicit WebEngineServiceImpl(WebEngineProfiles::Sources sources);
    // The profiles go first, the IPC one before the general one.
    ~WebEngineServiceImpl() override;

    bool makeProfiles() override;
    QObject* profile(Profile which) override;
    bool openStandaloneWindow(const QUrl& url, const QString& title) override;
    QWidget* openMessageActivation(const QString& url, std::function<void()> activated) override;
    void clearBrowsingData() override;

    WebEngineProfiles& profiles() { return *_profiles; }

private:
    std::unique_ptr<WebEngineProfiles> _profiles;
};

// The module's entry (see WebEngineService.h): the schemes are registered and the environment
// prepared before the service, and with it the first web-engine object, exists.
extern "C" Q_DECL_EXPORT WebEngineService* softphone_create_web_engine_service();
