// The vocabulary of the SDK's web-service requests that settings and provisioning name by text.
//
// Thread: plain values and process-wide constants; any thread.
#pragma once

#include "krel_string_enum.h"

namespace Rurezizer::WebService {

// The HTTP authentication a request uses. "default" leaves the choice to the HTTP client, which
// answers whatever challenge the server makes; the others force one scheme ("basicOverTCP": basic
// credentials even where the transport is not encrypted).
KREL_STRING_ENUM(AuthType,
                 (defaultAuth, 0, "default"),
                 (basic, 1, "basic"),
                 (basicOverTCP, 2, "basicOverTCP"),
                 (digest, 3, "digest"));

// The process-wide "default" value, built on the first call (concurrent first callers wait) and
// kept until the process ends, so that key sets built during exit still find it.
const AuthType& defaultAuthType();

} // namespace Rurezizer::WebService
