// What the emergency-location service answers: the location matched from the current network, and
// the civic address an emergency number is to carry. The records' fields come with the desktop's
// emergency-location service; until then they carry nothing.
//
// Thread: plain values; any thread.
#pragma once

#include "krel_optional.h"
#include "krel_string_enum.h"

namespace Rurezizer::Emergency {

KREL_STRING_ENUM(MatchResultType,
                 (Found, 0, "Found"),
                 (NotFound, 1, "NotFound"),
                 (NoLocations, 2, "NoLocations"));

struct EmergencyLocation {};
struct EmergencyAddress {};

struct MatchResult {
    krel::optional<EmergencyLocation> location;
    MatchResultType type = MatchResultType::NoLocations();
};

} // namespace Rurezizer::Emergency
