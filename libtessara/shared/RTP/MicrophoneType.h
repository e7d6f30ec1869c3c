// The microphone kinds the bridge controller mutes, used as bits of its mute mask: the device
// microphone and the simulated one (a tone or file played in its place).
//
// Thread: any (plain values).
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer::Microphone {

enum Type : std::int32_t { Unknown = 0, Physical = 2, Simulated = 4 };

// "Unknown", "Physical", "Simulated"; "<invalid>" for any other value (a mask of several kinds
// among them).
krel::string_ref typeName(std::int32_t type) noexcept;

} // namespace Rurezizer::Microphone
