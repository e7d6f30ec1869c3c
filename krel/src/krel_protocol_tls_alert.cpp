#include "krel_protocol_tls_alert.h"

#include "krel_x509_verification.h"

namespace krel::protocol::tls {

namespace {

struct description_text {
    std::uint8_t code;
    const char* text;
};

constexpr description_text texts[] = {
    {0, "Close Notify"},
    {10, "Unexpected Message"},
    {20, "Bad Record MAC"},
    {21, "Decryption Failed"},
    {22, "Record Overflow"},
    {30, "Decompression Failure"},
    {40, "Handshake Failure"},
    {41, "No Certificate"},
    {42, "Bad Certificate"},
    {43, "Unsupported Certificate"},
    {44, "Certificate Revoked"},
    {45, "Certificate Expired"},
    {46, "Certificate Unknown"},
    {47, "Illegal Parameter"},
    {48, "Unknown CA"},
    {49, "Access Denied"},
    {50, "Decode Error"},
    {51, "Decrypt Error"},
    {52, "Too Many CIDs Requested"},
    {60, "Export Restriction"},
    {70, "Protocol Version"},
    {71, "Insufficient Security"},
    {80, "Internal Error"},
    {86, "Inappropriate Fallback"},
    {90, "User Canceled"},
    {100, "No Renegotiation"},
    {109, "Missing Extension"},
    {110, "Unsupported Extension"},
    {112, "Unrecognized Name"},
    {113, "Bad Certificate Status Response"},
    {115, "Unknown PSK Identity"},
    {116, "Certificate Required"},
    {117, "General Error"},
    {120, "No Application Protocol"},
};

} // namespace

array_const_ref<char> alert_description::name(std::uint8_t description) noexcept {
    for (const description_text& entry : texts)
        if (entry.code == description)
            return entry.text;
    return {};
}

alert_description::text alert_description::to_string(std::uint8_t description) {
    text out;
    const array_const_ref<char> known = name(description);
    if (!known.empty()) {
        out.append(known);
        out.push_back(' ');
    }
    char digits[3];
    int count = 0;
    unsigned value = description;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.push_back('(');
    while (count > 0)
        out.push_back(digits[--count]);
    out.push_back(')');
    return out;
}

array_const_ref<char> alert_description::_domain::name() const noexcept {
    return "TLS-ALERT";
}

void alert_description::_domain::code_text(string& out, std::int32_t code) const {
    // Only the low byte is a description: wider codes come from callers that widened a byte.
    out.append(to_string(static_cast<std::uint8_t>(code & 0xFF)).view());
}

const error_domain& alert_description::domain() noexcept {
    static const _domain* const instance = new _domain;
    return *instance;
}

alert_description::code
certificate_refusal_alert(public_key_cryptography::x509::certificate_failure failure) noexcept {
    using f = public_key_cryptography::x509::certificate_failure;
    switch (failure) {
    case f::unknown_issuer:
        return alert_description::unknown_ca;
    case f::expired:
    case f::not_yet_valid:
        return alert_description::certificate_expired;
    case f::bad_usage:
    case f::unsupported_extension:
        return alert_description::unsupported_certificate;
    default:
        return alert_description::bad_certificate;
    }
}

} // namespace krel::protocol::tls
