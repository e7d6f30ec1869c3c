#include "Rtp_NetworkZrtp.h"

#include "krel_crypto_bytes.h"
#include "krel_random_fortuna.h"

#include <algorithm>

namespace Rtp::Bridge::Zrtp {

CacheEntry::~CacheEntry() {
    wipe();
}

void CacheEntry::wipe() noexcept {
    krel::hidden::bytes::wipe_object(rs1);
    krel::hidden::bytes::wipe_object(rs2);
    krel::hidden::bytes::wipe_object(aux);
    krel::hidden::bytes::wipe_object(pbx);
}

MemoryCache::MemoryCache(std::size_t maxEntries) : _maxEntries(std::max<std::size_t>(1, maxEntries)) {
    krel::random::secure_bytes(_zid.data(), _zid.size());
}

MemoryCache::~MemoryCache() = default;

Zid MemoryCache::ourZid() {
    return _zid;
}

bool MemoryCache::loadEntry(CacheEntry& entry, const Zid& peerZid) {
    // The memory-only copy is the newer one when both exist: it was saved after a mismatch.
    const Slot* found = nullptr;
    for (const auto& slot : _slots)
        if (slot.zid == peerZid && (found == nullptr || slot.memoryOnly))
            found = &slot;
    if (found == nullptr)
        return false;
    entry = found->entry;
    // Secrets the flags do not mark as valid are not handed out.
    if (!(entry.flags & CacheEntry::Rs1Valid))
        krel::hidden::bytes::wipe_object(entry.rs1);
    if (!(entry.flags & CacheEntry::Rs2Valid))
        krel::hidden::bytes::wipe_object(entry.rs2);
    if (!(entry.flags & CacheEntry::AuxValid))
        krel::hidden::bytes::wipe_object(entry.aux);
    if (!(entry.flags & CacheEntry::PbxPresent))
        krel::hidden::bytes::wipe_object(entry.pbx);
    return true;
}

void MemoryCache::saveEntry(const CacheEntry& entry, const Zid& peerZid, bool memoryOnly) {
    auto it = std::find_if(_slots.begin(), _slots.end(),
                           [&](const Slot& s) { return s.zid == peerZid && s.memoryOnly == memoryOnly; });
    if (it != _slots.end())
        _slots.erase(it);
    if (_slots.size() >= _maxEntries)
        _slots.erase(_slots.begin());
    _slots.push_back(Slot{peerZid, entry, memoryOnly});
}

} // namespace Rtp::Bridge::Zrtp
