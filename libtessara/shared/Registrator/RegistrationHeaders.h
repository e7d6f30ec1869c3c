// The headers that tie a registration to its server beyond the REGISTER itself: the balance a billing
// server reports in "PortaBilling", how the device is connected ("X-Reachability-Status") and where
// it is ("X-Location", a geo URI of RFC 5870).
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/NetworkType.h"

namespace Registrator {

// An account's balance as a server or a balance check reports it.
struct BillingBalance {
    bool valid = false;
    float amount = 0;
    krel::string text;
};

// The balance of a "PortaBilling" header text: blank-separated "key:value" tokens, of which
// "available-funds" and "currency" count (ASCII case ignored; a later token wins). None when either
// is missing or empty. The amount is the longest leading number of the funds text (0 when there is
// none); the text is "<currency> <funds>" as received.
krel::optional<BillingBalance> parsePortaBillingHeader(krel::string_ref header);

// "Cellular", "WiFi", or "None" for any other network.
const char* reachabilityStatus(Rurezizer::Network::Type type) noexcept;

// A location as an agent carries it for its registrations.
struct RegistrationLocation {
    double latitude = 0;
    double longitude = 0;
    double uncertainty = 0;
};
// "geo:<latitude>,<longitude>;u=<uncertainty>", each the shortest fixed decimal form that reads back
// as the same double ("nan", "inf", "-inf" for the special values).
krel::string geoUri(const RegistrationLocation& location);

} // namespace Registrator
