/*
 * Gives a network type its fixed text, directly or appended through the formatting hook.
 */
#include "shared/NetworkType.h"

namespace Rurezizer::Network {

krel::array_const_ref<char> typeText(Type type) noexcept {
    switch (type) {
    case Type::None:
        return "None";
    case Type::Cellular:
        return "Cellular";
    case Type::Wifi:
        return "Wifi";
    }
    // Reached only by a value outside the enumerators, such as 3.
    return "<invalid>";
}

void format_value(krel::string& out, Type type, krel::array_const_ref<char>) {
    out.append(typeText(type));
}

} // namespace Rurezizer::Network
