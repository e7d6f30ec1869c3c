#include "shared/Permissions/PermissionKind.h"

#include <iterator>

namespace Rurezizer::Permissions {

krel::string_ref permissionName(PermissionKind kind) noexcept {
    static constexpr const char* names[] = {"Unknown",          "Microphone",    "Camera",   "Location", "Screen Sharing",
                                            "Default Call App", "Notifications", "Contacts", "Bluetooth"};
    const auto value = static_cast<std::int32_t>(kind);
    if (value < 0 || value >= static_cast<std::int32_t>(std::size(names)))
        return krel::string_ref("<invalid>");
    return krel::string_ref(names[value]);
}

} // namespace Rurezizer::Permissions
