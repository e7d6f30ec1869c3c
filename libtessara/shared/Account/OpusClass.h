// The Opus settings an account's "class" attribute names. Only the exact texts "nb", "wb" and "fb"
// name a preset ("FB" does not); for any other class the account's individual Opus attributes count.
#pragma once

#include "krel_string.h"

#include "Rtp_CodecOptions.h"

#include <string_view>

namespace Rurezizer::Account {

inline const Rtp::CodecOptions::Opus* opusPresetForClass(krel::string_ref opusClass) noexcept {
    const std::string_view c = opusClass;
    if (c == "nb")
        return &Rtp::opusNarrowbandPreset;
    if (c == "wb")
        return &Rtp::opusWidebandPreset;
    if (c == "fb")
        return &Rtp::opusFullbandPreset;
    return nullptr;
}

} // namespace Rurezizer::Account
