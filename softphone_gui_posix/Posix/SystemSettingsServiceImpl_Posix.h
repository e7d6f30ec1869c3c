// The system settings service on Linux. The desktop has no permission model of its own: the
// microphone, the camera, the location and notifications are granted (a capability check that can
// fail answers false, with an Error, never "granted"), and screen sharing, contacts and Bluetooth are
// granted without asking. There are no settings pages to open and no age-consent query: the age page
// follows "ageVerificationStrategy" and "installerListAllowedForAgeVerification" alone (without the
// query the user passes).
//
// The program is the default application when, for every call scheme of its scheme list, the desktop's
// default for "x-scheme-handler/<scheme>" (mimeapps.list, MimeAppsDefaults_Posix.h) is the entry that
// "/register" writes ("<application id>.urlhandler.desktop"), letter case aside. A list that cannot be
// read, or a scheme without a default, answers false with the Error "Failed to query current default
// for scheme".
//
// Dependencies (weak): Runtime::RuntimeInfoService_Desktop, the desktop GUI keys.
// Registration (Linux module, ContextFree platform slot): under SystemSettings::SystemSettingsService.
//
// Thread: the main thread.
#pragma once

#include "PreferenceKeys/GuiKeys_Desktop.h"
#include "Services/Runtime/RuntimeInfoService_Desktop.h"
#include "Services/SystemSettings/SystemSettingsService.h"

#include "krel_belts.h"
#include "krel_shared_ptr.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <string>

namespace Rurezizer::SystemSettings::posix {

class SystemSettingsServiceImpl_Posix final : public SystemSettingsService {
public:
    // The platform's answer for a capability ("microphone", "webcam", "location",
    // "userNotificationListener"); none when the platform could not be asked.
    enum class AccessStatus { DeniedBySystem = 0, NotDeclaredByApp = 1, DeniedByUser = 2, UserPromptRequired = 3, Allowed = 4 };
    using CapabilityCheck = std::function<std::optional<AccessStatus>(const std::string& capability)>;

    // Linux: no permission model, every capability Allowed; the call schemes of the program's list.
    SystemSettingsServiceImpl_Posix();
    // With the capability check and the call schemes given (tests).
    SystemSettingsServiceImpl_Posix(CapabilityCheck check, QStringList callSchemes);
    ~SystemSettingsServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // SystemSettingsService
    void requestPermission(Permission::Type type) override;
    bool checkPermission(Permission::Type type) override;
    bool isDefaultApplication() override;
    bool isAgeVerificationRequired() override;
    void openSettingsPage(Permission::Type type) override;
    krel::belts::belt<Permission::Type> getPermissionChanges() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    bool capabilityAllowed(const char* capability);
    bool checkUserAgeConsent();
    bool isAppxPackage();

    krel::weak_ptr<Runtime::RuntimeInfoService_Desktop> _runtime;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::GuiKeys_Desktop>> _guiKeys;
    krel::belts::producer<Permission::Type> _permissionChanges;
    CapabilityCheck _check;
    std::optional<QStringList> _callSchemes; // none: the scheme list's, read at each call
};

} // namespace Rurezizer::SystemSettings::posix
