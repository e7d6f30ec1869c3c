#include "Sip_StirVerification.h"

#include "Sip_MatchingRules.h"
#include "Sip_Settings.h"
#include "Sip_Shared.h"
#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

const text passed("TN-Validation-Passed");
const text failed("TN-Validation-Failed");

// The first header node of that exact name, or null.
const tree* header(const tree& request, text name) {
    const tree& headers = child(request, "Headers");
    const std::int32_t at = headers.nodes.find_index(name);
    return at < 0 ? nullptr : &headers.nodes[at];
}

std::int32_t attestationOf(char letter) noexcept {
    switch (letter) {
    case 'A':
    case 'a':
        return StirVerification::AttestationA;
    case 'B':
    case 'b':
        return StirVerification::AttestationB;
    case 'C':
    case 'c':
        return StirVerification::AttestationC;
    default:
        return StirVerification::AttestationNone;
    }
}

} // namespace

void StirVerification::fromRequest(Shared& engine, StirVerification& record, const tree& request) {
    fromRequest(engine.settings(), record, request, engine.cameFromAccountProxy(request));
}

void StirVerification::fromRequest(const Settings& settings, StirVerification& record, const tree& request,
                                   bool fromAccountProxy) {
    record.status = StatusNone;
    record.attestation = AttestationNone;
    record.originationId.clear();
    if (!fromAccountProxy)
        return;

    if (const tree* verstat = header(request, "P-Stir-Verstat")) {
        const text v = verstat->data.view();
        if (same_nocase(v, passed))
            record.status = StatusPassed;
        else if (same_nocase(v, failed))
            record.status = StatusFailed;
    }
    if (const tree* indicator = header(request, "P-Attestation-Indicator")) {
        const text v = indicator->data.view();
        if (v.size() == 1)
            record.attestation = attestationOf(v[0]);
    }
    if (const tree* origination = header(request, "P-Origination-ID"))
        record.originationId = krel::string(origination->data.view());
    if (record.status != StatusNone)
        return;

    // Without the dedicated header the verdict may ride on the caller's identity URI
    // ("+15551234567;verstat=TN-Validation-Passed-A@host"): only the first identity header present
    // counts, as it is the one the call shows.
    for (const IdentitySource source : settings.Optional_.RemoteContactForIncomingCall) {
        const tree* identity = header(request, identitySourceName(source));
        if (!identity)
            continue;
        const text v = attribute(child(child(*identity, "Uri"), "UserParams"), "verstat");
        if (!has_attribute(child(child(*identity, "Uri"), "UserParams"), "verstat"))
            return;
        if (v.size() >= passed.size() && same_nocase(v.sub(0, passed.size()), passed))
            record.status = StatusPassed;
        else if (v.size() >= failed.size() && same_nocase(v.sub(0, failed.size()), failed))
            record.status = StatusFailed;
        record.attestation =
            v.size() >= 2 && v[v.size() - 2] == '-' ? attestationOf(v[v.size() - 1]) : AttestationNone;
        return;
    }
}

} // namespace Sip
