/*
 * Turns interface records into text and back to kinds, and answers which local interface serves a
 * destination. The non-virtual logic of the detector base sits on two operations the platform
 * supplies: one fills a snapshot, the other names the local address toward a destination. A lookup
 * joins the two by searching the snapshot for that address, and the effective kind is read from
 * the record found. The text functions append to the caller's string and never clear it.
 */
#include "krel_net_interface.h"
#include "Posix/krel_net_interface_detector_platform.h"

#include "krel_formatter.h"

namespace krel::network {

namespace {

struct kind_texts {
    const char* name;
    const char* display;
};

// Indexed by the numeric value of interface_kind, so the rows must stay in the enum's order:
// cellular is 4 and row 4 holds its texts. parse_kind turns a row index back into a kind the same
// way.
constexpr kind_texts kinds[] = {
    {"unspecified", "Unspecified"}, {"loopback", "Loopback"}, {"wifi", "Wi-Fi"},  {"ap", "Access Point"},
    {"cellular", "Cellular"},       {"cable", "Cable"},       {"vpn", "VPN"},     {"tunnel", "Tunnel"},
};
constexpr std::uint32_t kind_count = sizeof kinds / sizeof kinds[0];

// Entry n names the flag with value 1 << n, so "point-to-point" at index 2 stands for flag 4.
constexpr const char* flag_texts[] = {"up", "loopback", "point-to-point", "multicast"};

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_loopback(const address& value) noexcept {
    constexpr ipv6_address ipv6_loopback = {0, 0, 0, 0, 0, 0, 0, 1};
    return (value.ipv4 >> 24) == 127 || value.ipv6 == ipv6_loopback;
}

} // namespace

array_const_ref<char> kind_name(interface_kind kind) noexcept {
    const auto index = static_cast<std::uint32_t>(kind);
    return array_const_ref<char>(index < kind_count ? kinds[index].name : kinds[0].name);
}

// The range check keeps a value cast from an unknown integer from reading past the table; "!!!"
// makes it stand out in a log from a genuine "Unspecified".
array_const_ref<char> kind_display_name(interface_kind kind) noexcept {
    const auto index = static_cast<std::uint32_t>(kind);
    return array_const_ref<char>(index < kind_count ? kinds[index].display : "!!!");
}

bool parse_kind(array_const_ref<char> text, interface_kind& out) noexcept {
    for (std::uint32_t i = 0; i < kind_count; ++i) {
        const array_const_ref<char> name(kinds[i].name);
        if (name.size() != text.size())
            continue;
        bool same = true;
        // Only the input is lowered, so the names in the table must themselves be lower case to
        // match. The equal lengths checked above keep name[j] in range.
        for (std::int32_t j = 0; j < text.size() && same; ++j)
            same = ascii_lower(text[j]) == name[j];
        if (same) {
            out = static_cast<interface_kind>(i);
            return true;
        }
    }
    return false;
}

void append_interface_address_text(const address& value, string& out) {
    if (value.has_ipv6())
        address::append_ipv6(out, value.ipv6);
    else if (value.ipv4 != 0)
        address::append_ipv4(out, value.ipv4);
}

void append_interface_text(const network_interface& record, string& out) {
    string address_text;
    append_interface_address_text(record.address, address_text);
    string flags;
    // Walks the four known bits from lowest to highest, so flags 5 gives "up,point-to-point".
    // Higher bits are left out of the text.
    for (std::uint32_t bit = 0; bit < 4; ++bit) {
        if ((record.flags & (1u << bit)) == 0)
            continue;
        if (!flags.empty())
            flags.push_back(',');
        flags.append(array_const_ref<char>(flag_texts[bit]));
    }
    string nat64;
    // The leading comma and space belong to this optional piece, so a record without a prefix ends
    // cleanly after its flags.
    if (record.nat64_prefix.has_value()) {
        ipv6_address groups{};
        for (int i = 0; i < 8; ++i)
            groups[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(record.nat64_prefix->groups[i]);
        string prefix;
        address::append_ipv6(prefix, groups);
        format(nat64, ", NAT64 prefix: %{}/%{}", prefix.view(), record.nat64_prefix->length);
    }
    format(out, "%{} (%{}/%{d} %{} %{} %{}%{})", record.name.view(), address_text.view(), record.prefix_length,
           kind_display_name(record.kind), kind_display_name(record.underlying_kind), flags.view(),
           nat64.view());
}

void append_snapshot_text(const interface_snapshot& snapshot, string& out) {
    for (const network_interface& record : snapshot) {
        append_interface_text(record, out);
        out.push_back('\n');
    }
}

void append_interface_short_text(const network_interface& record, string& out) {
    string address_text;
    append_interface_address_text(record.address, address_text);
    format(out, "%{} [%{}]", record.name.view(), address_text.view());
}

// Zero forms are skipped on the searched side, since otherwise an IPv6-only address with IPv4 0
// would match the first record that has no IPv4. An address with neither form therefore finds
// nothing. The result points into the snapshot and lasts only as long as its records stay in
// place.
const network_interface* find_interface_by_address(const interface_snapshot& snapshot,
                                                   const address& value) noexcept {
    const bool has_ipv6 = value.has_ipv6();
    for (const network_interface& record : snapshot) {
        if (value.ipv4 != 0 && value.ipv4 == record.address.ipv4)
            return &record;
        if (has_ipv6 && value.ipv6 == record.address.ipv6)
            return &record;
    }
    return nullptr;
}

interface_detector_base::~interface_detector_base() = default;

void interface_detector_base::get_up_interfaces(interface_snapshot& out) {
    do_get_all_interfaces(out);
    // Compacts in place and keeps the order: kept never passes i, so a slot is overwritten only
    // after its record was examined. Up, down, up moves record 2 into slot 1 and shrinks the size
    // to 2.
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < out.size(); ++i)
        if (out[i].has(interface_flags::up)) {
            // Avoids moving a record onto itself while nothing has been dropped yet.
            if (kept != i)
                out[kept] = std::move(out[i]);
            ++kept;
        }
    out.resize(kept);
}

optional<network_interface> interface_detector_base::get_interface_for(const address& destination) {
    interface_snapshot snapshot;
    do_get_all_interfaces(snapshot);
    const address local = get_local_address_for(destination);
    // The record is copied out because the snapshot it points into dies with this call.
    if (const network_interface* found = find_interface_by_address(snapshot, local))
        return optional<network_interface>(*found);
    if (local.ipv4 == 0 && !local.has_ipv6())
        return optional<network_interface>();
    // A local address exists but no record lists it. The made record keeps kind unspecified and
    // prefix length 0, so get_effective_kind_for then returns the value unspecified, not an empty
    // optional.
    network_interface made;
    string name("Unenumerable - ");
    local.append_to(name);
    made.name = stable_array<char>(name);
    made.address = local;
    made.flags = interface_flags::up | (is_loopback(local) ? interface_flags::loopback : 0);
    return optional<network_interface>(std::move(made));
}

optional<interface_kind> interface_detector_base::get_effective_kind_for(const address& destination) {
    const optional<network_interface> found = get_interface_for(destination);
    if (!found.has_value())
        return optional<interface_kind>();
    return optional<interface_kind>(found->underlying_kind != interface_kind::unspecified ? found->underlying_kind
                                                                                          : found->kind);
}

} // namespace krel::network

namespace krel::network {

shared_ptr<interface_detector_base> make_platform_interface_detector(shared_ptr<message::dispatcher> owner) {
    return make_shared<krel::posix::network::interface_detector>(std::move(owner));
}

} // namespace krel::network
