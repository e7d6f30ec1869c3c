/*
 * Names a microphone kind by its exact value, not by bits: 2 | 4 = 6 reaches the default.
 */
#include "shared/RTP/MicrophoneType.h"

namespace Rurezizer::Microphone {

krel::string_ref typeName(std::int32_t type) noexcept {
    switch (type) {
    case Unknown:
        return "Unknown";
    case Physical:
        return "Physical";
    case Simulated:
        return "Simulated";
    default:
        return "<invalid>";
    }
}

} // namespace Rurezizer::Microphone
