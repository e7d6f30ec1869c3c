// TLS and DTLS alerts (RFC 5246 section 7.2, RFC 8446 section 6, RFC 9147) and the "TLS-ALERT" error
// domain through which an alert description becomes a krel error code.
//
// Every operation of the TLS stack that can fail returns an alert by value; alert::none() ({255, 255})
// is the success value and is never put on the wire. The table of descriptions and the domain are
// constant and may be used from any thread.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_error.h"
#include "krel_string.h"

namespace krel::public_key_cryptography::x509 {
enum class certificate_failure : std::int32_t; // krel_x509_verification.h
}

namespace krel::protocol::tls {

enum class alert_level : std::uint8_t {
    warning = 1,
    fatal = 2,
};

struct alert_description {
    enum code : std::uint8_t {
        close_notify = 0,
        unexpected_message = 10,
        bad_record_mac = 20,
        decryption_failed = 21,
        record_overflow = 22,
        decompression_failure = 30,
        handshake_failure = 40,
        no_certificate = 41,
        bad_certificate = 42,
        unsupported_certificate = 43,
        certificate_revoked = 44,
        certificate_expired = 45,
        certificate_unknown = 46,
        illegal_parameter = 47,
        unknown_ca = 48,
        access_denied = 49,
        decode_error = 50,
        decrypt_error = 51,
        too_many_cids_requested = 52, // DTLS 1.3 only
        export_restriction = 60,
        protocol_version = 70,
        insufficient_security = 71,
        internal_error = 80,
        inappropriate_fallback = 86,
        user_canceled = 90,
        no_renegotiation = 100,
        missing_extension = 109,
        unsupported_extension = 110,
        unrecognized_name = 112,
        bad_certificate_status_response = 113,
        unknown_psk_identity = 115,
        certificate_required = 116,
        general_error = 117,
        no_application_protocol = 120,
        none = 255, // half of alert::none(); has no text
    };

    // "TLS-ALERT"; the text of a code is to_string of its low 8 bits.
    class _domain final : public error_domain {
    public:
        array_const_ref<char> name() const noexcept override;
        void code_text(string& out, std::int32_t code) const override;
    };

    // The longest text, "Bad Certificate Status Response (113)", has 37 characters.
    using text = array<char, 47>;

    // The table text, one space and the decimal code in parentheses ("Handshake Failure (40)"); a
    // description without text gives the parenthesised code alone ("(255)").
    static text to_string(std::uint8_t description);

    // The table text alone, empty for a description the table does not hold.
    static array_const_ref<char> name(std::uint8_t description) noexcept;

    // The one process-wide instance; error values compare domains by address.
    static const error_domain& domain() noexcept;

    // {code = description, domain()}: the level is not kept.
    static error_value make(std::uint8_t description) noexcept { return error_value(description, domain()); }
};

// Two bytes in wire order: level, then description.
struct alert {
    std::uint8_t level = 255;
    std::uint8_t description = 255;

    constexpr alert() noexcept = default;
    constexpr alert(std::uint8_t level_value, std::uint8_t description_value) noexcept
        : level(level_value), description(description_value) {}
    constexpr alert(alert_level level_value, alert_description::code description_value) noexcept
        : level(static_cast<std::uint8_t>(level_value)), description(description_value) {}

    // {255, 255}: no alert, the success value of every fallible handshake operation.
    static constexpr alert none() noexcept { return alert(); }
    static constexpr alert fatal(alert_description::code description_value) noexcept {
        return alert(alert_level::fatal, description_value);
    }
    static constexpr alert warning(alert_description::code description_value) noexcept {
        return alert(alert_level::warning, description_value);
    }

    constexpr bool is_none() const noexcept { return level == 255 && description == 255; }
    constexpr bool is_fatal() const noexcept {
        return level == static_cast<std::uint8_t>(alert_level::fatal);
    }

    // The error code of this alert in the "TLS-ALERT" domain.
    error_value to_error() const noexcept { return alert_description::make(description); }

    friend constexpr bool operator==(const alert& a, const alert& b) noexcept = default;
};

static_assert(sizeof(alert) == 2, "an alert is its two wire bytes");

// The alert with which a client refuses a server's certificate chain, naming the cause so that the
// server's log says why as well (RFC 8446 section 6.2): unknown_ca for an issuer not trusted,
// certificate_expired for a certificate expired or not yet valid, unsupported_certificate for a use
// or a critical extension the chain does not allow, bad_certificate for any other cause (none
// included: a refusal whose cause nobody gave).
[[nodiscard]] alert_description::code
certificate_refusal_alert(public_key_cryptography::x509::certificate_failure failure) noexcept;

} // namespace krel::protocol::tls
