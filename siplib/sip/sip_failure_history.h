#pragma once

// Which remote addresses failed in the last ten minutes. The transport notes a destination when
// communication with it fails and asks before it resolves, orders or connects, so that a destination
// that just failed is tried last. Entries are never removed; one that is ten minutes old is reused for
// the next new address, so the table holds about as many entries as distinct addresses failed within
// any ten-minute window.
//
// Times are milliseconds of the process's monotonic clock. Not synchronised: one thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "krel_network_address.h"
#include "krel_sequence_checker.h"

namespace Sip {

// Every part counts: host name, both numeric forms, port and the second text.
bool same_address(const krel::network::address& a, const krel::network::address& b) noexcept;

class failure_history {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    static constexpr std::int64_t window_ms = 600000;

    // Notes that `address` failed at `now_ms`.
    void record(const krel::network::address& address, std::int64_t now_ms);
    // The age in milliseconds of the address's failure when it is younger than the window.
    std::optional<std::int64_t> failed_recently(const krel::network::address& address, std::int64_t now_ms) const;

    std::int32_t size() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_entries.size());
    }

private:
    struct entry {
        krel::network::address address;
        std::int64_t time;
    };
    std::vector<entry> _entries;
};

} // namespace Sip
