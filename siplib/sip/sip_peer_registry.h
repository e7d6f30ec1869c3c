#pragma once

// What the transport has learnt about the peer behind each remote IP address: when it was last used
// (registered as a destination, written to or heard from), the names it was reached under, and whether
// it was registered as a destination. The UDP channel accepts datagrams from destination peers only, so
// a record is what lets a peer's answers in. Records unused for a day are dropped by `purge`.
//
// Times are milliseconds of the process's monotonic clock. Not synchronised: one thread (the core
// message loop's), like the rest of the layer's shared information.

#include <array>
#include <cstdint>
#include <map>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"
#include "krel_stable_array.h"

namespace Sip {

struct peer_record {
    std::int64_t last_use = 0;
    // Sorted by their ASCII-lower-cased bytes; no two equal without regard to case.
    krel::array<krel::stable_array<char>> names;
    bool is_destination = false;
};

class peer_registry {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    static constexpr std::int64_t lifetime_ms = 86400000;
    // Records that traffic alone may add: senders that are not destinations cannot grow the
    // registry past this.
    static constexpr std::int32_t max_heard_records = 4096;

    // The record of the address's IPv6 address when it has one, else of its IPv4 value (0 included);
    // a fresh record is added when there is none.
    peer_record& get_or_add(const krel::network::address& address);
    // Notes traffic with the address at `now_ms`: its record's last use, adding a record only while
    // fewer than `max_heard_records` exist.
    void note_use(const krel::network::address& address, std::int64_t now_ms);
    // The same look-up without adding; null when there is no record.
    const peer_record* find(const krel::network::address& address) const noexcept;
    // Inserts `name` at its sorted place; false (nothing changed) when an equal name without regard to
    // case is present.
    static bool add_name(peer_record& record, krel::array_const_ref<char> name);
    // Drops every record whose last use is more than a day before `now_ms`.
    void purge(std::int64_t now_ms);

    std::int32_t ipv4_count() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_ipv4.size());
    }
    std::int32_t ipv6_count() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_ipv6.size());
    }

private:
    std::map<std::uint32_t, peer_record> _ipv4;
    std::map<krel::network::ipv6_address, peer_record> _ipv6;
};

} // namespace Sip
