// Endpoint addresses in text form: a host name and/or numeric IPv4 and IPv6 addresses with a port, as
// users type them, configuration stores them and SIP headers carry them.
//
// Reading never raises for bad input: `address::parse` always gives a record (what is not numeric
// becomes a host name), the numeric and port readers report failure by their result and then leave
// their output untouched. Readers work on the given range only (no terminator needed, nothing read
// past its end) and keep no state: any thread, no locks, no locale.
//
// Text forms written here:
//   IPv4  dotted decimal of the four bytes, most significant first ("192.0.2.1").
//   IPv6  the canonical text of RFC 5952: lower-case hexadecimal without leading zeros, the longest
//         run of two or more zero groups (the first of equally long runs) written as "::", and the
//         last 32 bits in dotted decimal for the IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible
//         (::a.b.c.d, a.b not both zero) forms. This is what the C library's inet_ntop writes.
#pragma once

#include <array>
#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel {

// A decimal number from 0 to 4,294,967,295 and nothing else: ASCII digits only (no sign, no white
// space), at least one. On false `out` is untouched.
[[nodiscard]] bool parse_decimal_uint32(std::uint32_t& out, array_const_ref<char> text) noexcept;

namespace network {

// Eight 16-bit groups, the first written group first. All zero means "no IPv6 address".
using ipv6_address = std::array<std::uint16_t, 8>;

// Fixed texts of the numeric forms (the longest IPv6 text is 39 characters).
using ipv4_text = krel::array<char, 16>;
using ipv6_text = krel::array<char, 40>;

// A decimal port from 1 to 65,535 and nothing else (digits only); 0 is refused.
[[nodiscard]] bool parse_port(std::uint16_t& out, array_const_ref<char> text) noexcept;
// As parse_port, from 0 to 65,535.
[[nodiscard]] bool parse_port_or_zero(std::uint16_t& out, array_const_ref<char> text) noexcept;

// Appends the port in decimal.
void append_port(string& out, std::uint16_t port);

class address {
public:
    // A host name; empty when the endpoint is numeric. A record resolved from a name keeps it.
    string host;
    // The first written number in the most significant byte; 0 means no IPv4 address.
    std::uint32_t ipv4 = 0;
    // All zero means no IPv6 address (so the unspecified address :: cannot be held).
    ipv6_address ipv6 = {};
    // 0 means no port.
    std::uint16_t port = 0;
    // Not read or written by anything in this module; copied with the record.
    string extra;

    // Reads an endpoint text: "host", "host:port", "a.b.c.d", "a.b.c.d:port", "[v6]", "[v6]:port",
    // a bare IPv6 address (several colons and no brackets: no port part), "[a.b.c.d]".
    //  - The port part follows the last ":" when that ":" is not the first byte and either the text
    //    starts with "[" and "]" stands just before that ":", or it is the only ":". It is cut off
    //    in every case; it sets the port only when it reads as 1 to 65,535, else default_port stays.
    //  - The rest, without surrounding brackets, becomes ipv4 when parse_ipv4(strict) accepts it,
    //    else ipv6 when parse_ipv6 does, else the host name (without its brackets when it has both).
    static address parse(array_const_ref<char> text, std::uint16_t default_port, bool strict);

    // Up to four numbers separated by single dots, the whole text used. Each number is read with
    // krel::parse_unsigned (optional sign, a minus only for zero; "0x" hexadecimal, leading "0" octal,
    // else decimal) and may not exceed 0xFFFFFFFF. a.b.c.d with each at most 255; only when `strict`
    // is false also a.b.c (c in the low 16 bits), a.b (b in the low 24 bits) and a single 32-bit
    // number, the leading parts at most 255 (the inet_aton forms).
    [[nodiscard]] static bool parse_ipv4(std::uint32_t& out, array_const_ref<char> text,
                                         bool strict) noexcept;

    // RFC 4291 section 2.2 text: hexadecimal groups separated by ":", at most one "::" standing for
    // one or more zero groups, optionally ending in a dotted IPv4 address (four decimal numbers of
    // at most 255) that fills the last two groups. A group may have more than four digits as long as
    // its value fits ("00001" is 1); signs are refused. Zone suffixes ("%eth0") are refused.
    [[nodiscard]] static bool parse_ipv6(ipv6_address& out, array_const_ref<char> text) noexcept;

    // The numeric text forms (see the top of this file).
    static ipv4_text ipv4_to_string(std::uint32_t value) noexcept;
    static ipv6_text ipv6_to_string(const ipv6_address& value) noexcept;
    static void append_ipv4(string& out, std::uint32_t value);
    static void append_ipv6(string& out, const ipv6_address& value);

    // The unshortened IPv6 text that SIP, HTTP and SDP hosts and log fields carry: all eight groups in
    // upper-case hexadecimal without leading zeros ("2001:DB8:0:0:0:0:0:53"), no "::", no dotted tail.
    static ipv6_text ipv6_to_full_string(const ipv6_address& value) noexcept;

    // The host name when there is one; else the full IPv6 text when there is an IPv6 address; else the
    // IPv4 text when there is an IPv4 address; else a copy of default_text.
    static string host_to_string(const address& value, array_const_ref<char> default_text);
    // "[" full IPv6 text "]", else the IPv4 text, else default_text; the host name is not consulted.
    static string ip_to_bracketed_string(const address& value, array_const_ref<char> default_text);
    // The full IPv6 text, else the IPv4 text, else default_text; the host name is not consulted.
    static string ip_to_string(const address& value, array_const_ref<char> default_text);

    // Three-way order of IPv6 addresses (-1, 0, +1): group by group from the first, unsigned.
    [[nodiscard]] static int compare_ipv6(const ipv6_address& x, const ipv6_address& y) noexcept;

    bool has_ipv6() const noexcept;

    // Diagnostic form: the host name; "/" (when something came before) and the IPv4 text when there
    // is one; "/" (likewise) and "[" IPv6 text "]" when there is one; "(unspecified)" when none of
    // the three was written; then ":" and the port when it is not 0.
    // "sip.example.com/192.0.2.1/[2001:db8::1]:5060", "(unspecified):5060".
    void append_to(string& out) const;

    // The host for URIs and headers: the host name when there is one, else "[" IPv6 text "]" when
    // there is an IPv6 address, else the IPv4 text ("0.0.0.0" when there is none).
    void append_host(string& out) const;

    // append_host, then ":" and the port in decimal when the port is not 0.
    void append_host_port(string& out) const;

    // Every field; the texts by their bytes (comparing the string type directly is ambiguous in
    // C++20's reversed-operator lookup for some compilers).
    friend bool operator==(const address& a, const address& b) noexcept {
        return a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.port == b.port && a.host.view() == b.host.view() &&
               a.extra.view() == b.extra.view();
    }
};

// The "%{}" hook: the diagnostic form (append_to); the modifier is ignored.
void format_value(string& out, const address& value, array_const_ref<char> modifier);

} // namespace network
} // namespace krel
