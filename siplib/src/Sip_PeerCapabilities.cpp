#include "Sip_PeerCapabilities.h"

#include <string_view>

namespace Sip {

void PeerCapabilities::store(krel::array_const_ref<char> peer, const feature_set& tags) {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::string key(peer.data(), static_cast<std::size_t>(peer.size()));
    if (const auto at = _byPeer.find(key); at != _byPeer.end()) {
        at->second.tags = tags;
        _ages.splice(_ages.end(), _ages, at->second.age);
        return;
    }
    if (static_cast<std::int32_t>(_byPeer.size()) >= maxPeers) {
        _byPeer.erase(_ages.front());
        _ages.pop_front();
    }
    _ages.push_back(key);
    _byPeer.emplace(std::move(key), Entry{tags, std::prev(_ages.end())});
}

const feature_set* PeerCapabilities::find(krel::array_const_ref<char> peer) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at = _byPeer.find(std::string_view(peer.data(), static_cast<std::size_t>(peer.size())));
    return at == _byPeer.end() ? nullptr : &at->second.tags;
}

} // namespace Sip
