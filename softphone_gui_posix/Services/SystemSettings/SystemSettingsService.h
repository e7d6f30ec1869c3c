// The program's view of the platform's permissions and of the settings that go with them: whether a
// permission is granted, asking for one, whether the program is the default handler of its call links,
// the settings pages, whether the first-run age verification page is needed, and the permission kinds
// whose system prompt has been answered.
//
// Thread: the main thread.
#pragma once

#include "krel_belts.h"
#include "krel_service_locator.h"

#include <cstdint>

namespace Rurezizer::Permission {

enum class Type : std::int32_t {
    None = 0,
    Microphone = 1,
    Camera = 2,
    Location = 3,
    ScreenSharing = 4,
    DefaultApplication = 5,
    Notification = 6,
    Contacts = 7,
    Bluetooth = 8,
};

} // namespace Rurezizer::Permission

namespace Rurezizer::SystemSettings {

class SystemSettingsService : public virtual krel::service_base {
public:
    // Asks the platform for the permission (a prompt where it has one, else its settings page); returns
    // at once. A prompt's answer is published on getPermissionChanges.
    virtual void requestPermission(Permission::Type type) = 0;
    // True when granted.
    virtual bool checkPermission(Permission::Type type) = 0;
    // The program handles every call scheme of its scheme list.
    virtual bool isDefaultApplication() = 0;
    // The first-run age verification page must be shown.
    virtual bool isAgeVerificationRequired() = 0;
    // Opens the platform's settings page of the permission, where it has one.
    virtual void openSettingsPage(Permission::Type type) = 0;
    // Receives a type each time a system prompt for it has been answered.
    virtual krel::belts::belt<Permission::Type> getPermissionChanges() = 0;
};

} // namespace Rurezizer::SystemSettings
