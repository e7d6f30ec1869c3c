/*
 * Converts IPv4 and IPv6 subnets to and from "address/prefix" text and tests whether an address
 * lies inside one. Both parsers share one splitter for the prefix and brackets, then hand the rest
 * to the address parser of their family. Address bits beyond the prefix are stored as given, and
 * the contains functions mask them out.
 */
#include "krel_net_ip_subnet.h"

#include <charconv>

namespace krel::network {

namespace {

// A full-length prefix is omitted, so a single host prints as a bare address, and split reads a
// missing prefix back as full length. Twelve characters hold any 32-bit integer with its sign, so
// to_chars cannot run out of room.
void append_prefix(string& out, std::int32_t prefix_length, std::int32_t full_length) {
    if (prefix_length == full_length)
        return;
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, prefix_length).ptr;
    out.append("/");
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
}

// Splits "address[/prefix]" and removes brackets around the address; false for a prefix that is not a
// decimal number from 0 to full_length.
bool split(array_const_ref<char> text, std::int32_t full_length, array_const_ref<char>& address_part,
           std::int32_t& prefix_length) noexcept {
    std::int32_t slash = 0;
    while (slash < text.size() && text[slash] != '/')
        ++slash;
    // The parts are views into text, not copies. "[::1]/64" has its slash at index 5, giving
    // "[::1]" and then "::1" with prefix 64.
    address_part = array_const_ref<char>(text.data(), slash);
    if (address_part.size() >= 2 && address_part[0] == '[' && address_part[address_part.size() - 1] == ']')
        address_part = array_const_ref<char>(address_part.data() + 1, address_part.size() - 2);
    if (slash == text.size()) {
        prefix_length = full_length;
        return true;
    }
    std::uint32_t value = 0;
    // The range is checked while the value is unsigned, so a huge number cannot turn negative in
    // the cast below and slip through.
    if (!parse_decimal_uint32(value, array_const_ref<char>(text.data() + slash + 1, text.size() - slash - 1)) ||
        value > static_cast<std::uint32_t>(full_length))
        return false;
    prefix_length = static_cast<std::int32_t>(value);
    return true;
}

} // namespace

void append_to(const ipv4_subnet& subnet, string& out) {
    out.append(address::ipv4_to_string(subnet.address).view());
    append_prefix(out, subnet.prefix_length, 32);
}

void append_to(const ipv6_subnet& subnet, string& out) {
    out.append(address::ipv6_to_full_string(subnet.address).view());
    append_prefix(out, subnet.prefix_length, 128);
}

bool parse(ipv4_subnet& out, array_const_ref<char> text) noexcept {
    array_const_ref<char> address_part;
    std::int32_t prefix_length = 0;
    std::uint32_t value = 0;
    if (!split(text, 32, address_part, prefix_length) || !address::parse_ipv4(value, address_part, true))
        return false;
    // Assigned only once both the prefix and the address have parsed, so a failure leaves out
    // unchanged.
    out = ipv4_subnet{value, prefix_length};
    return true;
}

bool parse(ipv6_subnet& out, array_const_ref<char> text) noexcept {
    array_const_ref<char> address_part;
    std::int32_t prefix_length = 0;
    ipv6_address value = {};
    if (!split(text, 128, address_part, prefix_length) || !address::parse_ipv6(value, address_part))
        return false;
    out = ipv6_subnet{value, prefix_length};
    return true;
}

bool contains(const ipv4_subnet& subnet, std::uint32_t address) noexcept {
    // Prefix 0 contains every address and is answered here because shifting a 32-bit value by 32
    // is undefined. A negative prefix contains nothing.
    if (subnet.prefix_length <= 0)
        return subnet.prefix_length == 0;
    if (subnet.prefix_length > 32)
        return false;
    const std::uint32_t mask = 0xFFFFFFFFu << (32 - subnet.prefix_length);
    return ((subnet.address ^ address) & mask) == 0;
}

bool contains(const ipv6_subnet& subnet, const ipv6_address& address) noexcept {
    if (subnet.prefix_length < 0 || subnet.prefix_length > 128)
        return false;
    std::int32_t bits = subnet.prefix_length;
    // Compares 16 bits per group until the prefix is used up. Prefix 20 checks group 0 with 0xFFFF
    // and group 1 with 0xF000, then stops; prefix 0 compares nothing and contains every address.
    for (std::size_t k = 0; k < 8 && bits > 0; ++k, bits -= 16) {
        const std::uint16_t mask = bits >= 16 ? 0xFFFF : static_cast<std::uint16_t>(0xFFFF << (16 - bits));
        if (((subnet.address[k] ^ address[k]) & mask) != 0)
            return false;
    }
    return true;
}

} // namespace krel::network
