// The echo canceller the voice unit creates when aecMode asks for one. The preference "aecType" holds a
// value of it; its type name is "AecType". A default-constructed value is Undefined (2).
#pragma once

#include "krel_string_enum.h"

namespace WebRTC {

KREL_STRING_ENUM(AecType, (AECM, 0, "AECM"), (AEC3, 1, "AEC3"), (Undefined, 2, "Undefined"));

} // namespace WebRTC
