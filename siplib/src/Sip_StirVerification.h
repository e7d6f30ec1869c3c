#pragma once

// The caller verification outcome of an incoming call (STIR/SHAKEN, RFC 8224 and ATIS-1000074): the
// verdict and attestation that the network passes in the P-Stir-Verstat and P-Attestation-Indicator
// headers, or as the "verstat" user parameter of the caller's identity URI, and the P-Origination-ID.
//
// Those headers are only as trustworthy as the hop that added them: anyone may put them into a request
// sent straight to the phone. The record is therefore filled only for requests that came from the
// account's own proxy, which is the party that verified the caller; the engine tells from the address
// and transport the request arrived on (`Shared::cameFromAccountProxy`).
//
// Runs on the engine's dispatcher with the call's creation; keeps no state.

#include <cstdint>

#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

struct Settings;
class Shared;

struct StirVerification {
    enum Status : std::int32_t {
        StatusNone = 0, // no verdict found
        StatusPassed = 2,
        StatusFailed = 3,
    };
    enum Attestation : std::int32_t {
        AttestationNone = 0,
        AttestationA = 1,
        AttestationB = 2,
        AttestationC = 3,
    };

    std::int32_t status = StatusNone;
    std::int32_t attestation = AttestationNone;
    krel::string originationId;

    // Fills all three fields from an incoming request. The settings give the order of the identity
    // headers (`RemoteContactForIncomingCall`). `fromAccountProxy`: the request arrived from the
    // account's own proxy; otherwise the record is left with no verdict, no attestation and no
    // origination id, whatever the request claims.
    static void fromRequest(const Settings& settings, StirVerification& record,
                            const krel::xml::tree& request, bool fromAccountProxy);
    // The same with the engine's settings, trusting the request only when the engine finds that it
    // came from the account's proxy.
    static void fromRequest(Shared& engine, StirVerification& record, const krel::xml::tree& request);
};

} // namespace Sip
