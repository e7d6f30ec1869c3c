// The HTTP method of a web request that a GUI setting describes (the call survey's).
#pragma once

#include "krel_string_enum.h"

namespace Rurezizer::PreferenceKeys::Data {

// The texts are the methods as they go on the wire; a key of this type stores them as they are.
KREL_STRING_ENUM(HttpMethod,
                 (GET, 0, "GET"),
                 (POST, 1, "POST"));

} // namespace Rurezizer::PreferenceKeys::Data
