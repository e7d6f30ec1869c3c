// How the ringer sounds: two components, each 0, 1 or 2 in use.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer {

struct RingerSetting {
    std::int32_t first = 0;
    std::int32_t second = 0;

    // A decimal code: tens 1, 2 or 3 for the first component's 0, 1 or 2, units likewise for the
    // second; a component outside 0 to 2 contributes 0. (0, 0) is "11".
    krel::string text() const;
    // The empty text is (0, 0); "silent" (2, 2), "vibrate" (1, 2), "full" (1, 1), "loud" (2, 1); a
    // two-character text gives each component from its character ("2" 1, "3" 2, anything else 0);
    // any other text is (2, 1).
    static RingerSetting fromText(krel::string_ref text) noexcept;

    friend bool operator==(const RingerSetting&, const RingerSetting&) = default;
};

} // namespace Rurezizer
