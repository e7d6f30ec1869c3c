// Small wrappers over system services that have no portable counterpart in the core library: the
// system random source, GUIDs and the processor identification instruction.
//
// Every operation here may run on any thread.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace krel::random {

// The operating system's random generator (getrandom(2)). There is no handle to open or close on
// this platform; the object exists so that holders of a source keep one for their lifetime.
class system_source {
public:
    system_source() noexcept = default;
    system_source(const system_source&) = delete;
    system_source& operator=(const system_source&) = delete;

    // Fills all `size` bytes, retrying after interruptions and short reads. Throws
    // krel::general_exception "getrandom()" when the system cannot deliver: the caller never
    // proceeds with an unfilled buffer.
    void fill(unsigned char* out, std::uint32_t size);
};

} // namespace krel::random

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

namespace krel::cpu {

// Runs the processor identification instruction with the leaf and sub-leaf and gives its four
// registers. All zero on processors without the instruction.
void identify(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t& eax, std::uint32_t& ebx,
              std::uint32_t& ecx, std::uint32_t& edx) noexcept;

} // namespace krel::cpu
