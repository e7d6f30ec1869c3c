/*
 * Passes a call's peer lookups and writes to the ZRTP cache, fetched anew for each operation; with
 * no source or no cache, a lookup returns false and a write is silently dropped.
 */
#include "Posix/RTP/ZrtpPeerStore_Posix.h"

namespace Call {

bool CacheZrtpPeerStore::lookUp(const Rtp::Bridge::Zrtp::Zid& peer, Rtp::Bridge::Zrtp::CacheEntry& out) {
    const std::shared_ptr<Rtp::Bridge::Zrtp::Platform::Cache> cache = mCache ? mCache() : nullptr;
    return cache && cache->getEntry(out, peer);
}

void CacheZrtpPeerStore::store(const Rtp::Bridge::Zrtp::Zid& peer, const Rtp::Bridge::Zrtp::CacheEntry& entry) {
    if (const auto cache = mCache ? mCache() : nullptr)
        cache->putEntry(entry, peer, false);
}

void CacheZrtpPeerStore::commit(const Rtp::Bridge::Zrtp::Zid& peer) {
    if (const auto cache = mCache ? mCache() : nullptr)
        cache->commitEntry(peer);
}

ZrtpPeerStore& processZrtpPeerStore() {
    // The lambda puts off processCache() until an operation needs it.
    static CacheZrtpPeerStore store([] { return Rtp::Bridge::Zrtp::Platform::processCache(); });
    return store;
}

} // namespace Call
