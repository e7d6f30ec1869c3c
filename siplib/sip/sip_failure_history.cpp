#include "sip/sip_failure_history.h"

namespace Sip {

void failure_history::record(const krel::network::address& address, std::int64_t now_ms) {
    for (entry& e : _entries)
        if (e.address == address) {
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
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        const std::int64_t age = now_ms - it->time;
        if (age < window_ms && it->address == address)
            return age;
    }
    return std::nullopt;
}

} // namespace Sip
