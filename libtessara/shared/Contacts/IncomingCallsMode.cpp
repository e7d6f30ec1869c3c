/*
 * Converts modes to texts and back through one shared table, with "off" as the fallback both ways.
 */
#include "shared/Contacts/IncomingCallsMode.h"

namespace Rurezizer {

namespace {
// Indexed by the mode's value, so order matters: "keepAwake" must stay at 2.
constexpr const char* texts[] = {"auto", "push", "keepAwake", "off", "localPush"};
}

krel::string_ref IncomingCallsMode::text() const noexcept {
    return krel::string_ref(value >= 0 && value <= 4 ? texts[value] : "off");
}

IncomingCallsMode IncomingCallsMode::fromText(krel::string_ref text) noexcept {
    for (std::int32_t i = 0; i <= 4; ++i)
        if (text == krel::string_ref(texts[i]))
            return IncomingCallsMode{i};
    return IncomingCallsMode{3};
}

} // namespace Rurezizer
