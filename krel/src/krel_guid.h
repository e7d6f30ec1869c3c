// Identifiers in the GUID layout, random (version 4) and in their usual text form.
//
// Every operation here may run on any thread.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace krel {

// 16 bytes in the GUID layout: a 32-bit field, two 16-bit fields and eight bytes, the integer fields
// in the machine's byte order.
struct guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    // A new random (version 4) GUID.
    static guid create();

    // Appends "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": upper-case hexadecimal, no braces.
    static void append_text(string& out, const guid& value);

    friend bool operator==(const guid&, const guid&) = default;
};

} // namespace krel
