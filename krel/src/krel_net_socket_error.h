// The socket layer's error domain "KREL-SOCKET" and the small enumerations whose texts appear in
// socket log entries and in TLS option documents.
//
// Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_error.h"
#include "krel_string.h"

namespace krel::network {

struct socket_error {
    enum code : std::int32_t {
        general = 0,                            // "General"
        address_in_use = 1,                     // "Address In Use"
        address_not_available = 2,              // "Address Not Available"
        bad_server_certificate = 3,             // "Bad Server Certificate"
        cannot_connect = 4,                     // "Cannot Connect" (connection refused)
        connection_reset = 5,                   // "Connection Reset"
        host_name_not_found = 6,                // "Host Name Not Found"
        host_unreachable = 7,                   // "Host Unreachable"
        network_unreachable = 8,                // "Network Unreachable"
        unacceptable_security_level = 9,        // "Unacceptable Security Level"
        unsatisfiable_interface_constraint = 10 // "Unsatisfiable Interface Constraint"
    };

    class _domain final : public error_domain {
    public:
        // "KREL-SOCKET"; no allocation.
        array_const_ref<char> name() const noexcept override;
        // Appends the code's text only (no number, no domain name); "!!!" for an unknown code.
        void code_text(string& out, std::int32_t code) const override;
    };

    // The one domain object of the process; errors compare by its address.
    static const error_domain& domain() noexcept;

    static error_value make_error_code(std::int32_t code) noexcept { return error_value(code, domain()); }
};

// The protocol a datagram socket is created for.
enum class datagram_protocol : std::int32_t {
    unspecified = 0, // "Unspecified"
    icmp = 1,        // "ICMP"
    udp = 2,         // "UDP"
};

// The protocol a stream socket is created for.
enum class stream_protocol : std::int32_t {
    unspecified = 0, // "Unspecified"
    sasl = 1,        // "SASL"
    tcp = 2,         // "TCP"
    tls = 3,         // "TLS"
};

// The texts above; "!!!" for any other value. Static texts.
array_const_ref<char> datagram_protocol_text(datagram_protocol value) noexcept;
array_const_ref<char> stream_protocol_text(stream_protocol value) noexcept;

} // namespace krel::network

namespace krel::protocol::tls {

// A TLS version as on the wire: major then minor (3.1 is TLS 1.0, 3.4 is TLS 1.3).
struct version {
    std::uint8_t major = 3;
    std::uint8_t minor = 3;
};

// "TLS 1.0" to "TLS 1.3" chosen by 10 * major + minor (31 to 34); "!!!" for any other sum.
array_const_ref<char> version_name(version v) noexcept;

// "%{d}.%{d}" of (major - 2) and (minor - 1) as signed numbers: 3.3 gives "1.2", 3.5 gives "1.4".
// The form of the MinVersion and MaxVersion values of TLS option documents.
string version_number_text(version v);

} // namespace krel::protocol::tls
