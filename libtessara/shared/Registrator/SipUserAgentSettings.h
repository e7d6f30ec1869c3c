// What an account's SIP user agent is created from: the SIP layer's per-account record (identity,
// credentials and route set included), the media settings, the MSRP relays, and the SIP settings the
// SIP layer's record does not carry yet, which the user agent setup applies itself.
//
// A plain value owned by whoever asked for it; not synchronised.
#pragma once

#include <cstdint>
#include <utility>

#include "Rtp_Settings.h"
#include "Sip_Settings.h"
#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "sip/sip_ip_set.h"

namespace Registrator {

struct MsrpServer {
    bool notTcp = true;
    krel::string host;
    krel::string username;
    krel::string password;
};

struct SipUserAgentSettings {
    // AccountId, UserName, Domain, ProxyUserName (the authentication user), ProxyPassword and
    // RouteSet are the identity; Optional_ the behaviour.
    Sip::Settings sip;
    Rtp::Settings media;
    krel::shared_ptr<krel::array<MsrpServer>> msrpServers;

    // Contact parameters added to REGISTER and other requests, in the order they were set; setting a
    // name again replaces its value.
    krel::array<std::pair<krel::string, krel::string>> contactParameters;
    void setContactParameter(krel::string_ref name, krel::string_ref value);
    // The value of a Contact parameter; null when it is not set.
    const krel::string* contactParameter(krel::string_ref name) const noexcept;

    struct Gruu {
        krel::string first;
        krel::string regId = krel::string("1");
        krel::string contactListHeader = krel::string("Contact-List");
    };
    Gruu gruu;
    krel::string stunUsername;
    krel::string stunPassword;
    Sip::ip_set knownAddresses;
    bool legacyStreamChannel = false;
    bool verifyCertificatesAgainstDiscoveredNames = false;
    bool pingsToAllKnownAddresses = false;
    bool avoidNat64 = true;
    bool undoIpv6AlgInSip = false;
    bool undoIpv6AlgInSdp = false;
    bool viaAlias = true;

    // The whole bundle as a log tree: the SIP record's own form (passwords as empty or not), then the
    // parameters above. No secret is written.
    krel::xml::tree dump() const;
};

// The version-4 UUID form of a device identity: "%{}-%{}-4%{}-%{}%{}-%{}" over characters 0-7, 8-11,
// 13-15, one of "89AB" by the code of character 16 modulo 4, 17-19, 20-31. Nothing is validated;
// missing characters give shorter slices.
krel::string formatInstanceUuid(std::string_view identity);
// The user-name matching rule the text names (the SIP layer's forms); false leaves the rule as it was.
bool parseUsernameMatchingSpec(std::string_view text, Sip::MatchingRule& rule) noexcept;

} // namespace Registrator
