#pragma once

// Helpers shared by the libFuzzer targets: views of the input and the check that turns a broken
// property into a crash libFuzzer records (an exception would be caught by nothing and abort, but a trap
// points at the failing line).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "krel_array.h"
#include "krel_string.h"

namespace fuzz {

// Inputs longer than this are skipped: every parser here is linear or close to it, and the longer
// inputs only slow the search down without reaching new code.
inline constexpr std::size_t max_input = 0x10000;

inline krel::array_const_ref<char> chars(const std::uint8_t* data, std::size_t size) {
    return krel::array_const_ref<char>(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
}
inline krel::array_const_ref<char> chars(std::string_view text) {
    return krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()));
}
inline krel::array_const_ref<unsigned char> bytes(const std::uint8_t* data, std::size_t size) {
    return krel::array_const_ref<unsigned char>(data, static_cast<std::int32_t>(size));
}
inline std::string_view view(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}
inline std::string_view view(const krel::string& text) {
    return view(text.view());
}

// Stops the run at the first broken property, naming it.
#define FUZZ_CHECK(condition)                                                                              \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);        \
            __builtin_trap();                                                                              \
        }                                                                                                  \
    } while (false)

} // namespace fuzz
