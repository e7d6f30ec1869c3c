// Which kinds of network the application may talk over, in order of preference, read against an
// interface snapshot: the local addresses a connection may use, and the interfaces the media may
// use, best first.
//
// Threads: pure functions over the values passed in.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_net_interface.h"
#include "krel_network_address.h"

namespace krel::network {

// Kind values (interface_kind) in priority order, first most preferred; empty means no constraint.
// A kind may repeat; only its first position counts.
class interface_constraint : public array<std::uint32_t> {
public:
    using array<std::uint32_t>::array;
    interface_constraint() = default;

    // The local addresses (`feasible`, cleared first) a connection from `desired` to `remote` may
    // use. An empty constraint allows `desired` alone. A numeric `desired` must belong to a record
    // of an allowed kind. An unspecified `desired` gives a copy of it (host text and port kept) with
    // the numeric forms of each up record of an allowed kind whose address is usable and suits the
    // remote's family, by kind in constraint order and then in snapshot order. False, with nothing
    // feasible, when no local address satisfies the constraint.
    bool apply(array<address>& feasible, const address& desired, const address& remote,
               const interface_snapshot& snapshot) const;
    // As above; the snapshot is taken from the detector only when the constraint is not empty.
    bool apply(array<address>& feasible, const address& desired, const address& remote,
               interface_detector_base& detector) const;

    // The position of the kind's first occurrence, or -1.
    std::int32_t position_of(interface_kind kind) const noexcept;
};

// Removes the records that the constraint (or an empty constraint) or the hint's address families
// exclude, a tunnel counting as the one physical kind the host is on, and sorts the rest by their
// kind's position in the constraint (equal positions in no particular order).
void filter_and_sort_interfaces(const interface_constraint& constraint, interface_snapshot& snapshot,
                                const address& hint);

} // namespace krel::network
