/*
 * Keeps one timestamp per failed address in an unsorted list that is searched linearly. Recording
 * and asking share the window limit, so an entry is open for reuse exactly when it no longer
 * counts as recent.
 */
#include "sip/sip_failure_history.h"

namespace Sip {

bool same_address(const krel::network::address& a, const krel::network::address& b) noexcept {
    return a.host.view() == b.host.view() && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.port == b.port &&
           a.extra.view() == b.extra.view();
}

void failure_history::record(const krel::network::address& address, std::int64_t now_ms) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Looking for the address first keeps it from getting a second entry.
    for (entry& e : _entries)
        if (same_address(e.address, address)) {
            e.time = now_ms;
            return;
        }
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it)
        if (now_ms - it->time >= window_ms) {
            it->address = address;
            it->time = now_ms;
            return;
        }
    _entries.push_back({address, now_ms});
}

std::optional<std::int64_t> failure_history::failed_recently(const krel::network::address& address,
                                                             std::int64_t now_ms) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        const std::int64_t age = now_ms - it->time;
        // The limit is exclusive: an age of 599999 is returned, while 600000 counts as expired.
        if (age < window_ms && same_address(it->address, address))
            return age;
    }
    return std::nullopt;
}

} // namespace Sip
