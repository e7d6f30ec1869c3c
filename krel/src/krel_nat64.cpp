#include "krel_nat64.h"

namespace krel::network {

namespace {

using bytes16 = std::array<std::uint8_t, 16>;

struct layout {
    std::int32_t length;
    std::uint8_t positions[4]; // byte offsets of the IPv4 address, most significant first
};

// RFC 6052 section 2.2: the IPv4 bytes skip byte 8 (the u octet).
constexpr layout layouts[] = {
    {32, {4, 5, 6, 7}},   {40, {5, 6, 7, 9}},    {48, {6, 7, 9, 10}},
    {56, {7, 9, 10, 11}}, {64, {9, 10, 11, 12}}, {96, {12, 13, 14, 15}},
};

const layout* layout_for(std::int32_t length) noexcept {
    for (const layout& l : layouts)
        if (l.length == length)
            return &l;
    return nullptr;
}

bytes16 to_bytes(const ipv6_address& a) noexcept {
    bytes16 b{};
    for (int k = 0; k < 8; ++k) {
        b[2 * k] = static_cast<std::uint8_t>(a[k] >> 8);
        b[2 * k + 1] = static_cast<std::uint8_t>(a[k]);
    }
    return b;
}

ipv6_address from_bytes(const bytes16& b) noexcept {
    ipv6_address a{};
    for (int k = 0; k < 8; ++k)
        a[k] = static_cast<std::uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
    return a;
}

std::uint32_t read_embedded(const bytes16& b, const layout& l) noexcept {
    std::uint32_t v = 0;
    for (std::uint8_t p : l.positions)
        v = v << 8 | b[p];
    return v;
}

ipv6_prefix prefix_of(const bytes16& address, const layout& l) noexcept {
    bytes16 cleared = address;
    for (std::uint8_t p : l.positions)
        cleared[p] = 0;
    const ipv6_address groups = from_bytes(cleared);
    ipv6_prefix result;
    for (int k = 0; k < 8; ++k)
        result.groups[k] = groups[k];
    result.length = l.length;
    return result;
}

template <class Match>
bool find_prefix(ipv6_prefix& out, const ipv6_address& synthesized, Match match) noexcept {
    const bytes16 b = to_bytes(synthesized);
    for (const layout& l : layouts) {
        if (match(read_embedded(b, l))) {
            out = prefix_of(b, l);
            return true;
        }
    }
    return false;
}

bool extract_fixed_96(std::uint32_t& out, const ipv6_address& a, const std::uint16_t (&prefix)[6]) noexcept {
    for (int k = 0; k < 6; ++k)
        if (a[k] != prefix[k])
            return false;
    out = static_cast<std::uint32_t>(a[6]) << 16 | a[7];
    return true;
}

} // namespace

bool ipv6_prefix::find(ipv6_prefix& out, const ipv6_address& synthesized, std::uint32_t ipv4,
                       std::int32_t mask_length) noexcept {
    if (mask_length < 1 || mask_length > 32)
        return false;
    const std::uint32_t mask = mask_length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> mask_length);
    return find_prefix(out, synthesized,
                       [&](std::uint32_t candidate) { return ((candidate ^ ipv4) & mask) == 0; });
}

bool ipv6_prefix::find_well_known(ipv6_prefix& out, const ipv6_address& synthesized) noexcept {
    // RFC 7050 section 2.2: ipv4only.arpa. resolves to 192.0.0.170 and 192.0.0.171.
    return find_prefix(out, synthesized, [](std::uint32_t candidate) {
        return candidate == 0xC00000AA || candidate == 0xC00000AB;
    });
}

ipv6_address ipv6_prefix::to_address() const noexcept {
    ipv6_address a{};
    for (int k = 0; k < 8; ++k)
        a[k] = static_cast<std::uint16_t>(groups[k]);
    return a;
}

ipv6_address ipv6_prefix::synthesize(std::int32_t prefix_length, std::uint32_t ipv4) const noexcept {
    const layout* l = layout_for(prefix_length);
    if (l == nullptr)
        return to_address();
    bytes16 b = to_bytes(to_address());
    for (int i = 0; i < 4; ++i)
        b[l->positions[i]] = static_cast<std::uint8_t>(ipv4 >> (24 - 8 * i));
    return from_bytes(b);
}

bool ipv6_prefix::extract(std::uint32_t& out, const ipv6_address& candidate,
                          std::int32_t prefix_length) const noexcept {
    const layout* l = layout_for(prefix_length);
    if (l == nullptr)
        return false;
    bool embedded[16] = {};
    for (std::uint8_t p : l->positions)
        embedded[p] = true;
    // With a /64 prefix the u octet sits between prefix and address; RFC 6052 section 2.2 only asks
    // that it be zero, and some translators do not honour that, so it is not compared there.
    if (prefix_length == 64)
        embedded[8] = true;
    const bytes16 mine = to_bytes(to_address());
    const bytes16 theirs = to_bytes(candidate);
    for (int i = 0; i < 16; ++i)
        if (!embedded[i] && mine[i] != theirs[i])
            return false;
    out = read_embedded(theirs, *l);
    return true;
}

void ipv6_prefix::append_to(string& out) const {
    address::append_ipv6(out, to_address());
    out.push_back('/');
    append_port(out, static_cast<std::uint16_t>(length < 0 ? 0 : length));
}

void format_value(string& out, const ipv6_prefix& value, array_const_ref<char>) {
    value.append_to(out);
}

bool extract_well_known_nat64(std::uint32_t& out, const ipv6_address& a) noexcept {
    static constexpr std::uint16_t prefix[6] = {0x0064, 0xFF9B, 0, 0, 0, 0};
    return extract_fixed_96(out, a, prefix);
}

bool extract_ipv4_mapped(std::uint32_t& out, const ipv6_address& a) noexcept {
    static constexpr std::uint16_t prefix[6] = {0, 0, 0, 0, 0, 0xFFFF};
    return extract_fixed_96(out, a, prefix);
}

ipv6_address make_ipv4_mapped(std::uint32_t ipv4) noexcept {
    return ipv6_address{
        0, 0, 0, 0, 0, 0xFFFF, static_cast<std::uint16_t>(ipv4 >> 16), static_cast<std::uint16_t>(ipv4)};
}

} // namespace krel::network
