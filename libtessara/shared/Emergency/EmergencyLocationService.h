// Where the user is, for emergency calls: the current network matched against the provisioned
// emergency locations, and the civic address an outgoing emergency call carries.
//
// Registration: the SDK module's ContextFree stage (the stand-by service); the desktop's own joins
// with the emergency-location subsystem.
// Thread: the main thread.
#pragma once

#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Emergency/EmergencyLocationTypes.h"

namespace Rurezizer::Emergency {

class EmergencyLocationService : public virtual krel::service_base {
public:
    virtual MatchResult currentMatchResult() = 0;
    virtual bool isEmergencyLocationsConfigured() = 0;
    virtual krel::belts::belt<bool> isEmergencyLocationsConfiguredOnBelt() = 0;
    virtual bool isEmergencyNumber(krel::string_ref number) = 0;
    virtual krel::optional<EmergencyAddress> emergencyAddressForNumber(krel::string_ref number) = 0;
};

} // namespace Rurezizer::Emergency
