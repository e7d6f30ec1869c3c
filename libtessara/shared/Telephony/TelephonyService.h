// The SDK's telephony service, as far as the layers built so far use it: the country calling code
// of the system's location, which the SDK shared key set takes as a default.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Telephony {

class TelephonyService : public virtual krel::service_base {
public:
    // The country calling code of the system's location ("49"), or the empty text when the system
    // names no location or its country has no known code. Never raises.
    virtual krel::string countryCallingCode() = 0;
    // The two-letter code of that country ("DE"), or the empty text when the system names none.
    virtual krel::string countryCode() { return {}; }
    // The mobile network's country and network codes. The arguments choose among a device's
    // subscriptions (whether the current one, and which); a desktop has no mobile network and answers the
    // empty text for every combination, which is what these give unless a platform knows better.
    virtual krel::string mobileCountryCode(bool current, int index) { return {}; }
    virtual krel::string mobileNetworkCode(bool current, int index) { return {}; }
};

} // namespace Rurezizer::Telephony
