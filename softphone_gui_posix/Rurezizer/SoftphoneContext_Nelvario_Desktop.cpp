#include "Rurezizer/SoftphoneContext_Nelvario_Desktop.h"

#include "Call/DefaultCallHandler_Desktop.h"
#include "Gui/DebugViewer.h"
#include "Themes/Resources.h"
#include "Themes/ThemePackage.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "shared/Interface/AppInterface.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Nelvario {

DesktopContext::DesktopContext() = default;

DesktopContext::~DesktopContext() = default;

void DesktopContext::addPlatformKeyOverrides(const krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder>& builder) {
    // The front end shares the builder, so it sees the overrides recorded after it as well.
    if (const auto api = SdkServiceHolder::get<SdkApiService>().lock())
        api->createPreferences(builder);
    SoftphoneGui::PlatformContext::addPlatformKeyOverrides(builder);
    // The desktop keeps its registrations up itself and is never woken by a push, so the push relay
    // and its keep-alive mode are off; its history keeps one stream per party; it signs in one
    // account. Echo suppression is recorded although it is the built-in default already, so that
    // the log of the overrides shows the desktop's choice. Provisioning's "prefKeys" come later and
    // still win.
    builder->set("pelsoDisabled", "1");
    builder->set("useLegacyStream", "0");
    builder->set("icm", "keepAwake");
    builder->set("maxAccounts", "1");
    builder->set("echoSuppressionEnabled", "0");
}

void DesktopContext::init(const krel::xml::tree& configuration) {
    SoftphoneGui::PlatformContext::init(configuration);
    if (const auto api = SdkServiceHolder::get<SdkApiService>().lock())
        api->createInstance();
}

void DesktopContext::createCallHandler() {
    if (callHandler() != nullptr)
        return;
    DefaultCallHandler_Desktop::Desktop desktop;
    desktop.showDebugViewer = krel::callback<void()>([] { DebugViewer::showViewer(); });
    desktop.reprovision = krel::callback<void()>([this] { requestUserReprovisioning(); });
    // The facade is made after the handler and its application interface may come and go: both are
    // asked for at each call.
    desktop.callPlaced = krel::callback<void(EventHistory::CallEvent::Pointer)>([](EventHistory::CallEvent::Pointer call) {
        if (Instance* sdk = instance())
            if (AppInterface* application = sdk->appInterface())
                application->notifyCallPlaced(std::move(call));
    });
    setCallHandler(Owned<CallHandler>(new DefaultCallHandler_Desktop(appInterface(), DefaultCallHandler::Services::fromRegistry(),
                                                                     std::move(desktop)),
                                      [](CallHandler* handler) { delete handler; }));
}

bool DesktopContext::installThemePackage(const krel::filesystem2::path& package) {
    const krel::string folder = krel::qt::to_string(Resources::instance().getThemeDirectory());
    return Themes::unpackThemePackage(package, krel::filesystem2::path(folder.view()));
}

void DesktopContext::onApplicationThemeUpdated() {
    Resources::instance().refresh(false);
}

void DesktopContext::requestUserReprovisioning() {
    const bool started = startReprovisioning(ReprovisioningCallback([](bool success) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Reprovisioning asked for by the user finished");
            s.add_field("success", success ? "true" : "false");
        }
    }));
    // The code was taken (no call goes out to it), so the user is owed at least the log's word that
    // nothing happened.
    if (!started)
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Reprovisioning could not be started");
}

} // namespace Rurezizer::Nelvario
