#pragma once

// What the media layer's libFuzzer targets share: the check that turns a broken property into a crash
// libFuzzer records, naming the property.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "krel_array.h"

#define SIPLIB_FUZZ_CHECK(condition)                                                                       \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);        \
            __builtin_trap();                                                                              \
        }                                                                                                  \
    } while (false)

namespace siplib_fuzz {

// Calls `each(control, bytes)` for every record of an input made of records: a control byte, a 16-bit
// big-endian length and that many bytes. A short last record takes what is left.
template <class Each> void forEachRawRecord(const std::uint8_t* data, std::size_t size, Each&& each) {
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>(size - at - 3, (std::size_t{data[at + 1]} << 8) | data[at + 2]);
        const krel::array_const_ref<char> bytes(reinterpret_cast<const char*>(data + at + 3),
                                                static_cast<std::int32_t>(length));
        at += 3 + length;
        each(control, bytes);
    }
}

} // namespace siplib_fuzz
