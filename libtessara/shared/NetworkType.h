// The coarse connectivity the SDK decides by: no network, a cellular one, or any other ("Wifi" covers
// every connection that is not cellular, cables included).
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace Rurezizer::Network {

enum class Type : std::int32_t { None = 0, Cellular = 1, Wifi = 2 };

// "None", "Cellular", "Wifi"; "<invalid>" for any other value.
krel::array_const_ref<char> typeText(Type type) noexcept;

// The "%{}" hook: the text above; the modifier is ignored.
void format_value(krel::string& out, Type type, krel::array_const_ref<char> modifier);

} // namespace Rurezizer::Network
