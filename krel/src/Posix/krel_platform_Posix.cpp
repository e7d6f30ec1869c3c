/*
 * Connects the core library to the system for random bytes, GUIDs and processor identification. A
 * new GUID is a random UUID copied field by field, and its text is formatted from the same fields;
 * no state is kept between calls.
 */
#include "Posix/krel_platform_Posix.h"

#include "Posix/krel_random_platform.h"
#include "krel_formatter.h"
#include "krel_uuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace krel::random {

void system_source::fill(unsigned char* out, std::uint32_t size) {
    platform::fill(out, size);
}

} // namespace krel::random

namespace krel {

guid guid::create() {
    const uuid id = uuid::random();
    guid out;
    // The fields are copied one to one, so the version and variant bits of the UUID keep their
    // places in the GUID.
    out.data1 = id.time_low;
    out.data2 = id.time_mid;
    out.data3 = id.time_hi_and_version;
    for (int i = 0; i < 8; ++i)
        out.data4[i] = id.clock_seq_and_node[i];
    return out;
}

void guid::append_text(string& out, const guid& value) {
    const auto byte = [&value](int i) { return static_cast<unsigned>(value.data4[i]); };
    // Bytes 0 and 1 of data4 form the fourth group and bytes 2 to 7 the last. A data1 of 0x1A is
    // padded to 0000001A.
    format(out, "%{.8X}-%{.4X}-%{.4X}-%{.2X}%{.2X}-%{.2X}%{.2X}%{.2X}%{.2X}%{.2X}%{.2X}",
           static_cast<unsigned>(value.data1), static_cast<unsigned>(value.data2),
           static_cast<unsigned>(value.data3), byte(0), byte(1), byte(2), byte(3), byte(4), byte(5), byte(6),
           byte(7));
}

} // namespace krel

namespace krel::cpu {

void identify(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t& eax, std::uint32_t& ebx,
              std::uint32_t& ecx, std::uint32_t& edx) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    eax = a;
    ebx = b;
    ecx = c;
    edx = d;
#else
    eax = ebx = ecx = edx = 0;
#endif
}

} // namespace krel::cpu
