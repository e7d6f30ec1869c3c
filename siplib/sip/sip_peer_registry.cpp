#include "sip/sip_peer_registry.h"

#include "sip/sip_message.h"

namespace Sip {

namespace {

template <class Map> void purge_map(Map& map, std::int64_t now_ms) {
    for (auto it = map.begin(); it != map.end();) {
        if (now_ms - it->second.last_use > peer_registry::lifetime_ms)
            it = map.erase(it);
        else
            ++it;
    }
}

} // namespace

peer_record& peer_registry::get_or_add(const krel::network::address& address) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (address.has_ipv6())
        return _ipv6[address.ipv6];
    return _ipv4[address.ipv4];
}

void peer_registry::note_use(const krel::network::address& address, std::int64_t now_ms) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto touch = [&](auto& map, const auto& key) {
        auto it = map.find(key);
        if (it == map.end()) {
            if (ipv4_count() + ipv6_count() >= max_heard_records)
                return;
            it = map.emplace(key, peer_record{}).first;
        }
        it->second.last_use = now_ms;
    };
    if (address.has_ipv6())
        touch(_ipv6, address.ipv6);
    else
        touch(_ipv4, address.ipv4);
}

const peer_record* peer_registry::find(const krel::network::address& address) const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (address.has_ipv6()) {
        const auto it = _ipv6.find(address.ipv6);
        return it == _ipv6.end() ? nullptr : &it->second;
    }
    const auto it = _ipv4.find(address.ipv4);
    return it == _ipv4.end() ? nullptr : &it->second;
}

bool peer_registry::add_name(peer_record& record, krel::array_const_ref<char> name) {
    std::int32_t lo = 0;
    std::int32_t hi = record.names.size();
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const int c = compare_nocase(record.names[mid].view(), name);
        if (c == 0)
            return false;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    record.names.insert(lo, krel::stable_array<char>(name));
    return true;
}

void peer_registry::purge(std::int64_t now_ms) {
    KREL_ASSERT_SEQUENCE(_sequence);
    purge_map(_ipv6, now_ms);
    purge_map(_ipv4, now_ms);
}

} // namespace Sip
