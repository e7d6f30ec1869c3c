// How incoming calls reach the program: "auto", "push", "keepAwake", "off" or "localPush".
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer {

struct IncomingCallsMode {
    // 0 auto, 1 push, 2 keepAwake, 3 off, 4 localPush.
    std::int32_t value = 3;

    // The text of the value; "off" for a value outside 0 to 4.
    krel::string_ref text() const noexcept;
    // The value of a text compared exactly (letter case included); "off" for any other text.
    static IncomingCallsMode fromText(krel::string_ref text) noexcept;

    friend bool operator==(const IncomingCallsMode&, const IncomingCallsMode&) = default;
};

} // namespace Rurezizer
