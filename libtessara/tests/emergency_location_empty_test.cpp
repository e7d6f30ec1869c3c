// The stand-by emergency-location service: nothing configured, matched or addressed.

#include <gtest/gtest.h>

#include <vector>

#include "krel_belts.h"
#include "krel_string_enum.h"
#include "shared/Emergency/Impl/EmergencyLocationServiceImpl_Empty.h"

namespace {

using namespace Rurezizer::Emergency;

TEST(EmergencyLocationEmpty, NothingIsConfiguredMatchedOrAddressed) {
    EmergencyLocationServiceImpl_Empty service;
    const MatchResult result = service.currentMatchResult();
    EXPECT_FALSE(result.location);
    // The text is compared by content through an explicit length, because to_string() hands back a
    // data pointer and a size.
    EXPECT_EQ(std::string_view(result.type.to_string().data(), static_cast<std::size_t>(result.type.to_string().size())),
              "NoLocations");
    EXPECT_FALSE(service.isEmergencyLocationsConfigured());
    // The empty string and a plain subscriber number get the same answer as 911 and 112, so the
    // number plays no part in it.
    for (const char* number : {"911", "112", "", "+15551234"}) {
        EXPECT_FALSE(service.isEmergencyNumber(number)) << number;
        EXPECT_FALSE(service.emergencyAddressForNumber(number)) << number;
    }

    std::vector<bool> seen;
    auto subscription = service.isEmergencyLocationsConfiguredOnBelt().subscribe([&](bool v) { seen.push_back(v); });
    // subscribe() has already delivered the current value when it returns, so exactly one false is
    // recorded without a message loop turning.
    EXPECT_EQ(seen, std::vector<bool>{false});

    EXPECT_THROW((void)MatchResultType(3).to_string(), krel::string_enum::invalid_string_enum_value_exception);
}

} // namespace
