/*
 * Applies an ordered list of allowed network kinds to a snapshot, in two ways. One yields the
 * local addresses a connection may bind to, checking a numeric address against its owner's kind or
 * expanding an unspecified one into candidates. The other trims and sorts the snapshot itself.
 * Both rank kinds by their place in the list, and a kind that is absent from it is refused.
 */
#include "krel_net_interface_constraint.h"

#include <utility>

namespace krel::network {

namespace {

constexpr ipv6_address ipv6_loopback = {0, 0, 0, 0, 0, 0, 0, 1};

// Refuses ::1 and addresses whose first four groups are fe80:0:0:0, the link-local form.
bool usable_ipv6(const address& value) noexcept {
    if (!value.has_ipv6() || value.ipv6 == ipv6_loopback)
        return false;
    const bool link_local = value.ipv6[0] == 0xFE80 && value.ipv6[1] == 0 && value.ipv6[2] == 0 && value.ipv6[3] == 0;
    return !link_local;
}

// Judges the record's address as a whole. An IPv4 of 169.254.x.x (top half 0xA9FE) or 127.x.x.x is
// tolerated when a usable IPv6 stands beside it, but an unusable IPv6 rejects the record even if
// its IPv4 is good. A record with host text alone passes.
bool usable_address(const address& value) noexcept {
    const bool has_ipv6 = value.has_ipv6();
    if (value.ipv4 == 0 && !has_ipv6 && value.host.empty())
        return false;
    const std::uint32_t top = value.ipv4 >> 24;
    const bool ipv4_restricted = value.ipv4 != 0 && ((value.ipv4 >> 16) == 0xA9FE || top == 127);
    if (ipv4_restricted && !usable_ipv6(value))
        return false;
    if (has_ipv6 && !usable_ipv6(value))
        return false;
    return true;
}

// A remote with both families accepts a record having either one; a remote with one family needs
// that same family. A remote with no numeric form, such as an unresolved host, rules nothing out.
bool suits_remote(const address& record, const address& remote) noexcept {
    const bool remote_v4 = remote.ipv4 != 0;
    const bool remote_v6 = remote.has_ipv6();
    if (remote_v4)
        return record.ipv4 != 0 || (remote_v6 && record.has_ipv6());
    if (remote_v6)
        return record.has_ipv6();
    return true;
}

bool is_tunnel(interface_kind kind) noexcept {
    return kind == interface_kind::vpn || kind == interface_kind::tunnel;
}

} // namespace

std::int32_t interface_constraint::position_of(interface_kind kind) const noexcept {
    for (std::int32_t i = 0; i < size(); ++i)
        if ((*this)[i] == static_cast<std::uint32_t>(kind))
            return i;
    return -1;
}

bool interface_constraint::apply(array<address>& feasible, const address& desired, const address& remote,
                                 const interface_snapshot& snapshot) const {
    feasible.clear();
    if (empty()) {
        feasible.push_back(desired);
        return true;
    }
    if (desired.ipv4 != 0 || desired.has_ipv6()) {
        // IPv4 decides the match when desired has one, and IPv6 is compared only otherwise. The
        // first matching record settles the kind, and its up flag is not consulted.
        const network_interface* owner = nullptr;
        for (const network_interface& record : snapshot) {
            const bool same = desired.ipv4 != 0 ? record.address.ipv4 == desired.ipv4
                                                : record.address.ipv6 == desired.ipv6;
            if (same) {
                owner = &record;
                break;
            }
        }
        if (owner == nullptr || position_of(owner->kind) < 0)
            return false;
        feasible.push_back(desired);
        return true;
    }
    // The constraint drives the outer loop so that preference outranks enumeration order: with
    // {cable, wifi}, the cable addresses come first even if the snapshot lists Wi-Fi earlier.
    for (const std::uint32_t kind : *this) {
        for (const network_interface& record : snapshot) {
            if (!record.has(interface_flags::up) || static_cast<std::uint32_t>(record.kind) != kind)
                continue;
            if (!usable_address(record.address) || !suits_remote(record.address, remote))
                continue;
            address candidate = desired;
            candidate.ipv4 = record.address.ipv4;
            candidate.ipv6 = record.address.ipv6;
            feasible.push_back(std::move(candidate));
        }
    }
    return !feasible.empty();
}

bool interface_constraint::apply(array<address>& feasible, const address& desired, const address& remote,
                                 interface_detector_base& detector) const {
    interface_snapshot snapshot;
    // Leaving the snapshot empty is harmless here, because the other overload returns for an empty
    // constraint before it looks at any record.
    if (!empty())
        detector.do_get_all_interfaces(snapshot);
    return apply(feasible, desired, remote, snapshot);
}

void filter_and_sort_interfaces(const interface_constraint& constraint, interface_snapshot& snapshot,
                                const address& hint) {
    // Finds the one kind shared by the up records that are neither tunnels nor loopback. Two
    // different kinds reset it to unspecified, which means no single carrier can be named.
    interface_kind common = interface_kind::unspecified;
    for (const network_interface& record : snapshot) {
        if (is_tunnel(record.kind) || !record.has(interface_flags::up) || record.has(interface_flags::loopback))
            continue;
        if (common == interface_kind::unspecified) {
            common = record.kind;
        } else if (common != record.kind) {
            common = interface_kind::unspecified;
            break;
        }
    }

    // Example: with Wi-Fi and a VPN up and the constraint {vpn, cellular}, common is wifi at
    // position -1, so the VPN goes too although its own kind is allowed. With Wi-Fi and cable both
    // up, common is unspecified and the VPN stays.
    const bool common_excluded = common != interface_kind::unspecified && constraint.position_of(common) < 0;
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < snapshot.size(); ++i) {
        const network_interface& record = snapshot[i];
        // A hint with both families demands both in the record, which is stricter than
        // suits_remote.
        const bool removed = constraint.empty() || constraint.position_of(record.kind) < 0 ||
                             (is_tunnel(record.kind) && common_excluded) ||
                             (hint.ipv4 != 0 && record.address.ipv4 == 0) ||
                             (hint.has_ipv6() && !record.address.has_ipv6());
        if (removed)
            continue;
        if (kept != i)
            snapshot[kept] = std::move(snapshot[i]);
        ++kept;
    }
    snapshot.resize(kept);

    // Heap sort on the kind's position: a max-heap built bottom up, then the root swapped to the end.
    const auto key = [&](std::int32_t i) { return constraint.position_of(snapshot[i].kind); };
    // Restores the heap below root within [0, end); slots from end on are already sorted and must
    // not be touched. The survivors all have an allowed kind, so no key is -1.
    const auto sift_down = [&](std::int32_t root, std::int32_t end) {
        for (;;) {
            std::int32_t largest = root;
            const std::int32_t left = 2 * root + 1;
            const std::int32_t right = left + 1;
            if (left < end && key(left) > key(largest))
                largest = left;
            if (right < end && key(right) > key(largest))
                largest = right;
            if (largest == root)
                return;
            std::swap(snapshot[root], snapshot[largest]);
            root = largest;
        }
    };
    // With n of 0 or 1 neither loop runs. For n = 5 the build starts at parent 1, the last slot
    // with a child.
    const std::int32_t n = snapshot.size();
    for (std::int32_t parent = n / 2 - 1; parent >= 0; --parent)
        sift_down(parent, n);
    // Each pass parks the largest remaining position at the back, which leaves the most preferred
    // kind at the front.
    for (std::int32_t end = n - 1; end > 0; --end) {
        std::swap(snapshot[0], snapshot[end]);
        sift_down(0, end);
    }
}

} // namespace krel::network
