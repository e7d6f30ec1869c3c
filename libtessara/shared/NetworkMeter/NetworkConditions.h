// What one measurement of the network path found, as the network meter reports it to its listeners
// and keeps as its last result.
#pragma once

#include <cstdint>

namespace Rurezizer {

struct NetworkConditions {
    // 100 - received * 100 / sent, in integer arithmetic (truncating the quotient).
    std::int32_t packetLossPercentage = 0;
    // Mean and population standard deviation of the answered round trips, in whole milliseconds
    // (halves rounded away from zero); 0 when nothing was answered.
    std::int32_t roundtripMean = 0;
    std::int32_t roundtripStdDev = 0;
    // Network::Type numbering of the local interface the requests left from: 0 None (not on any
    // listed interface), 1 Cellular, 2 Wifi (every other kind).
    std::int32_t connectivityType = 0;

    friend bool operator==(const NetworkConditions&, const NetworkConditions&) = default;
};

} // namespace Rurezizer
