#include "krel_protocol_tls_alert.h"

#include "krel_x509_verification.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace tls = krel::protocol::tls;

std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Every description of the TLS Alert registry (RFC 8446 section 11, RFC 8447, RFC 9147) that the
// stack names, with its registry code written out independently of the enumeration.
TEST(TlsAlert, DescriptionCodesAndTexts) {
    const struct {
        tls::alert_description::code description;
        std::uint8_t registry_code;
        const char* text;
    } cases[] = {
        {tls::alert_description::close_notify, 0, "Close Notify (0)"},
        {tls::alert_description::unexpected_message, 10, "Unexpected Message (10)"},
        {tls::alert_description::bad_record_mac, 20, "Bad Record MAC (20)"},
        {tls::alert_description::decryption_failed, 21, "Decryption Failed (21)"},
        {tls::alert_description::record_overflow, 22, "Record Overflow (22)"},
        {tls::alert_description::decompression_failure, 30, "Decompression Failure (30)"},
        {tls::alert_description::handshake_failure, 40, "Handshake Failure (40)"},
        {tls::alert_description::no_certificate, 41, "No Certificate (41)"},
        {tls::alert_description::bad_certificate, 42, "Bad Certificate (42)"},
        {tls::alert_description::unsupported_certificate, 43, "Unsupported Certificate (43)"},
        {tls::alert_description::certificate_revoked, 44, "Certificate Revoked (44)"},
        {tls::alert_description::certificate_expired, 45, "Certificate Expired (45)"},
        {tls::alert_description::certificate_unknown, 46, "Certificate Unknown (46)"},
        {tls::alert_description::illegal_parameter, 47, "Illegal Parameter (47)"},
        {tls::alert_description::unknown_ca, 48, "Unknown CA (48)"},
        {tls::alert_description::access_denied, 49, "Access Denied (49)"},
        {tls::alert_description::decode_error, 50, "Decode Error (50)"},
        {tls::alert_description::decrypt_error, 51, "Decrypt Error (51)"},
        {tls::alert_description::too_many_cids_requested, 52, "Too Many CIDs Requested (52)"},
        {tls::alert_description::export_restriction, 60, "Export Restriction (60)"},
        {tls::alert_description::protocol_version, 70, "Protocol Version (70)"},
        {tls::alert_description::insufficient_security, 71, "Insufficient Security (71)"},
        {tls::alert_description::internal_error, 80, "Internal Error (80)"},
        {tls::alert_description::inappropriate_fallback, 86, "Inappropriate Fallback (86)"},
        {tls::alert_description::user_canceled, 90, "User Canceled (90)"},
        {tls::alert_description::no_renegotiation, 100, "No Renegotiation (100)"},
        {tls::alert_description::missing_extension, 109, "Missing Extension (109)"},
        {tls::alert_description::unsupported_extension, 110, "Unsupported Extension (110)"},
        {tls::alert_description::unrecognized_name, 112, "Unrecognized Name (112)"},
        {tls::alert_description::bad_certificate_status_response, 113,
         "Bad Certificate Status Response (113)"},
        {tls::alert_description::unknown_psk_identity, 115, "Unknown PSK Identity (115)"},
        {tls::alert_description::certificate_required, 116, "Certificate Required (116)"},
        {tls::alert_description::general_error, 117, "General Error (117)"},
        {tls::alert_description::no_application_protocol, 120, "No Application Protocol (120)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<int>(c.description), c.registry_code);
        EXPECT_EQ(text_of(tls::alert_description::to_string(c.description).view()), c.text);
    }
}

TEST(TlsAlert, CodesWithoutTextGiveTheCodeAlone) {
    const struct {
        std::uint8_t code;
        const char* text;
    } cases[] = {{255, "(255)"}, {1, "(1)"}, {53, "(53)"}, {114, "(114)"}, {200, "(200)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_of(tls::alert_description::to_string(c.code).view()), c.text);
        EXPECT_TRUE(tls::alert_description::name(c.code).empty());
    }
}

TEST(TlsAlert, NoneAndWireForm) {
    constexpr tls::alert none = tls::alert::none();
    EXPECT_TRUE(none.is_none());
    EXPECT_EQ(none.level, 255);
    EXPECT_EQ(none.description, 255);
    EXPECT_EQ(tls::alert(), none);

    const tls::alert failure = tls::alert::fatal(tls::alert_description::decode_error);
    EXPECT_FALSE(failure.is_none());
    EXPECT_TRUE(failure.is_fatal());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&failure);
    EXPECT_EQ(bytes[0], 2); // level first on the wire
    EXPECT_EQ(bytes[1], 50);

    const tls::alert close = tls::alert::warning(tls::alert_description::close_notify);
    EXPECT_EQ(close, tls::alert(1, 0));
    EXPECT_FALSE(close.is_fatal());
    // A fatal alert with the no-alert description is still an alert.
    EXPECT_FALSE(tls::alert(2, 255).is_none());
}

TEST(TlsAlert, ErrorDomain) {
    const krel::error_domain& domain = tls::alert_description::domain();
    EXPECT_EQ(&domain, &tls::alert_description::domain());
    EXPECT_EQ(text_of(domain.name()), "TLS-ALERT");

    const struct {
        std::int32_t code;
        const char* text;
    } cases[] = {
        {40, "Handshake Failure (40)"},
        {296, "Handshake Failure (40)"}, // only the low byte is a description
        {0, "Close Notify (0)"},
        {255, "(255)"},
        {-1, "(255)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        krel::string out("prefix ");
        domain.code_text(out, c.code);
        EXPECT_EQ(text_of(out), std::string("prefix ") + c.text);
    }

    // The level is not part of the error code: a warning and a fatal alert give the same error.
    const krel::error_value error = tls::alert::fatal(tls::alert_description::handshake_failure).to_error();
    EXPECT_EQ(error, tls::alert::warning(tls::alert_description::handshake_failure).to_error());
    EXPECT_EQ(error.code(), 40);
    EXPECT_EQ(&error.domain(), &domain);
    EXPECT_FALSE(error == krel::generic_error::make(40));

    krel::error_stack stack;
    stack.push(error, krel::location{"client.cpp", 12, 0}, "server hello");
    EXPECT_TRUE(stack.contains(tls::alert_description::make(40)));
    krel::string rendered;
    stack.to_string(rendered);
    EXPECT_EQ(text_of(rendered).rfind("TLS-ALERT(40): Handshake Failure (40)", 0), 0u) << text_of(rendered);
}

// Every cause a chain check gives, with the registry code of the alert that names it (RFC 8446
// section 6.2); both TLS clients refuse through this one mapping.
TEST(TlsAlert, CertificateRefusalNamesTheCause) {
    using f = krel::public_key_cryptography::x509::certificate_failure;
    const struct {
        f failure;
        std::uint8_t registry_code;
    } cases[] = {
        {f::none, 42},          {f::malformed, 42},      {f::unknown_issuer, 48},
        {f::name_mismatch, 42}, {f::expired, 45},        {f::not_yet_valid, 45},
        {f::weak_signature, 42}, {f::bad_signature, 42}, {f::bad_usage, 43},
        {f::unsupported_extension, 43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(krel::public_key_cryptography::x509::failure_text(c.failure));
        EXPECT_EQ(tls::certificate_refusal_alert(c.failure), c.registry_code);
    }
}

} // namespace
