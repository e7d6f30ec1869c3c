// What the SDK learns of another party from the SIP feature tags its user agent cached for it
// (RFC 3840 "sip.video" and "sip.methods"): whether the peer takes video and whether it takes SIP
// text messages.
#pragma once

#include <cstdint>
#include <utility>

#include "krel_array.h"
#include "krel_string.h"
#include "sip/sip_feature_tags.h"

namespace Registrator {

enum class PeerCapability : std::int32_t { Video = 1, TextMessages = 2 };
enum class PeerCapabilityState : std::int32_t {
    NotStated = 0,    // the peer's tags give no value for the tag
    NotSupported = 1, // the tag has values, none of them the one sought
    Supported = 2,
};

struct PeerCapabilityRecord {
    // The peer's address as the caller asked for it.
    krel::string address;
    // Sorted by key, one pair per key.
    krel::array<std::pair<PeerCapability, PeerCapabilityState>> capabilities;

    // The capability's state; NotStated when the record has none.
    PeerCapabilityState state(PeerCapability capability) const noexcept;
};

// Replaces the record's capabilities with those the feature tags give: video from a true boolean of
// "sip.video" (a negated false counts as true), text messages from a "sip.methods" token or string
// that is "MESSAGE" (letter case counting) and not negated, or is another method and negated.
void deriveCapabilities(const Sip::feature_set& tags, PeerCapabilityRecord& record);

} // namespace Registrator
