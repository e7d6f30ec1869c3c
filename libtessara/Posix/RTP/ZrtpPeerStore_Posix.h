// The calls' view of a ZRTP cache file: the marks and names the user sets on a peer go to its
// persistent entry, which the cache saves at once; the process's store is over the process's cache.
#pragma once

#include <functional>
#include <memory>

#include "Posix/RTP/ZrtpCache.h"
#include "shared/Call/CallWithSecurity.h"

namespace Call {

class CacheZrtpPeerStore final : public ZrtpPeerStore {
public:
    // Asked on every use, so that a cache made later (or reset) is the one written.
    using CacheSource = std::function<std::shared_ptr<Rtp::Bridge::Zrtp::Platform::Cache>()>;
    explicit CacheZrtpPeerStore(CacheSource cache) : mCache(std::move(cache)) {}

    bool lookUp(const Rtp::Bridge::Zrtp::Zid& peer, Rtp::Bridge::Zrtp::CacheEntry& out) override;
    void store(const Rtp::Bridge::Zrtp::Zid& peer, const Rtp::Bridge::Zrtp::CacheEntry& entry) override;
    void commit(const Rtp::Bridge::Zrtp::Zid& peer) override;

private:
    CacheSource mCache;
};

} // namespace Call
