// The host's network attachment as values: one record per unicast address of each adapter, with the
// kind of network it reaches and its flags, the snapshot that holds those records in the system's
// enumeration order, their text forms, and the abstract detector that takes snapshots and tells its
// owner when the network parameters changed.
//
// Threads: snapshots and records are plain values used on the thread that took them; the detector's
// operations run on its owner's (main) thread.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_message.h"
#include "krel_nat64.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace krel::network {

enum class interface_kind : std::uint32_t {
    unspecified = 0,
    loopback = 1,
    wifi = 2,
    ap = 3,
    cellular = 4,
    cable = 5,
    vpn = 6,
    tunnel = 7,
};

namespace interface_flags {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t up = 1;
inline constexpr std::uint32_t loopback = 2;
inline constexpr std::uint32_t point_to_point = 4;
inline constexpr std::uint32_t multicast = 8;
} // namespace interface_flags

struct network_interface {
    stable_array<char> name; // UTF-8, as the user sees it
    network::address address; // numeric IPv4 or IPv6 form, port 0
    std::int32_t prefix_length = 0;
    interface_kind kind = interface_kind::unspecified;
    // For a VPN or tunnel: the kind of the interface that carries it when known.
    interface_kind underlying_kind = interface_kind::unspecified;
    optional<ipv6_prefix> nat64_prefix;
    std::uint32_t flags = interface_flags::none;

    bool has(std::uint32_t flag) const noexcept { return (flags & flag) != 0; }
};

class interface_snapshot : public array<network_interface> {
public:
    using array<network_interface>::array;
    interface_snapshot() = default;
};

// Settings name ("wifi") and log text ("Wi-Fi"); a value outside the table is "unspecified" / "!!!".
array_const_ref<char> kind_name(interface_kind kind) noexcept;
array_const_ref<char> kind_display_name(interface_kind kind) noexcept;

// Reads one of the eight settings names, ASCII case ignored. False, with `out` unchanged, otherwise.
[[nodiscard]] bool parse_kind(array_const_ref<char> text, interface_kind& out) noexcept;

// "name (address/prefix Kind UnderlyingKind flag,flag[, NAT64 prefix: p/len])".
void append_interface_text(const network_interface& record, string& out);
// Every record's text, each followed by "\n".
void append_snapshot_text(const interface_snapshot& snapshot, string& out);
// "name [address]".
void append_interface_short_text(const network_interface& record, string& out);
// The numeric text of a record's address: IPv6 when it has one, else IPv4, else nothing.
void append_interface_address_text(const address& value, string& out);

// The first record with the address's non-zero IPv4 form or non-zero IPv6 form, or null.
const network_interface* find_interface_by_address(const interface_snapshot& snapshot,
                                                   const address& value) noexcept;

// The producer of snapshots and of notices that the network changed. Every operation runs on the
// owner's thread.
class interface_detector_base {
public:
    virtual ~interface_detector_base();

    // Every interface, up or not; empty when the system cannot be asked.
    virtual void do_get_all_interfaces(interface_snapshot& out) = 0;
    // do_get_all_interfaces without the records that are not up.
    virtual void get_up_interfaces(interface_snapshot& out);
    // The local address the system would use toward the destination; empty when there is no route.
    virtual address get_local_address_for(const address& destination) = 0;
    // The record of that local address, or a made-up "Unenumerable - " record when the enumeration
    // does not list it, or nothing when there is no local address.
    virtual optional<network_interface> get_interface_for(const address& destination);
    virtual bool is_monitoring_network_parameters() const = 0;
    virtual void do_enable_notify_network_parameters_changed(bool enable) = 0;
    // The message posted (once) after each settled change; the owner hands a new one after each.
    virtual void set_network_parameters_changed_message(auto_ptr<message> m) = 0;
    virtual void reset_network_parameters_changed_message() = 0;

    // The kind of network over which the destination is reached: the underlying kind of a tunnel
    // when known, else the record's kind; nothing when no interface is found.
    optional<interface_kind> get_effective_kind_for(const address& destination);
};

// The platform's detector, its notices posted through `owner` (the default message loop when empty),
// not yet monitoring: for layers above that must not name the platform layer's type.
shared_ptr<interface_detector_base> make_platform_interface_detector(shared_ptr<message::dispatcher> owner = {});

} // namespace krel::network
