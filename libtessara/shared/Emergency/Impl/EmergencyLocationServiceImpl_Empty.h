// The stand-by emergency-location service of builds without emergency locations: nothing is
// configured, nothing matches ("NoLocations"), no number is an emergency number and none gets an
// address.
//
// Registration: the SDK module's ContextFree stage, under EmergencyLocationService.
#pragma once

#include "shared/Emergency/EmergencyLocationService.h"

namespace Rurezizer::Emergency {

class EmergencyLocationServiceImpl_Empty final : public EmergencyLocationService {
public:
    static void registerService(krel::service_collection& bundle);

    // EmergencyLocationService
    MatchResult currentMatchResult() override { return MatchResult{}; }
    bool isEmergencyLocationsConfigured() override { return false; }
    krel::belts::belt<bool> isEmergencyLocationsConfiguredOnBelt() override;
    bool isEmergencyNumber(krel::string_ref) override { return false; }
    krel::optional<EmergencyAddress> emergencyAddressForNumber(krel::string_ref) override { return {}; }
};

} // namespace Rurezizer::Emergency
