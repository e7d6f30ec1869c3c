// The kinds of permission the application asks the user or the system for, shared by the call
// handler, the welcome wizard and the web-view bridge, with their display names for logs and alerts.
#pragma once

#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Permissions {

enum class PermissionKind : std::int32_t {
    Unknown = 0,
    Microphone = 1,
    Camera = 2,
    Location = 3,
    ScreenSharing = 4,
    DefaultCallApp = 5,
    Notifications = 6,
    Contacts = 7,
    Bluetooth = 8,
};

// "Unknown", "Microphone", "Camera", "Location", "Screen Sharing", "Default Call App",
// "Notifications", "Contacts", "Bluetooth"; "<invalid>" for any other value. A static text.
krel::string_ref permissionName(PermissionKind kind) noexcept;

} // namespace Rurezizer::Permissions
