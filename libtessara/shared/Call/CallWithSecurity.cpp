/*
 * Keeps the verified and trusted marks of a ZRTP peer the same in the peer store and in the
 * security info the call shows. A setter changes the peer's store entry, then marksWritten()
 * remembers the marks and applyMarks() lays them over the streams of that peer. setSecurityInfo()
 * lays them on again, so newly set info does not undo a change made during the call.
 */
#include "shared/Call/CallWithSecurity.h"

#include <algorithm>

#include "shared/Call/CallBase.h"

namespace Call {

using Rtp::Bridge::Zrtp::CacheEntry;
using Rtp::Bridge::Zrtp::Zid;

ZrtpPeerStore::~ZrtpPeerStore() = default;

CallWithSecurity::~CallWithSecurity() = default;

Base* CallWithSecurity::securityOwner() const {
    return mOwner ? mOwner : dynamic_cast<Base*>(const_cast<CallWithSecurity*>(this));
}

bool CallWithSecurity::marksMayChange() const {
    const Base* call = securityOwner();
    if (!call)
        return false;
    const State::Type state = call->state();
    // Terminated counts too, so a peer can still be marked after the call has ended.
    return state == State::Established || state == State::Terminated;
}

// The first stream names the peer for the whole class; the second gets marks only when its ZID is
// the same.
Zid CallWithSecurity::peerZid() const {
    Zid zid{};
    const CallSecurityInfo info = mSecurityInfo;
    std::copy(info.first.PeerZid.begin(), info.first.PeerZid.end(), zid.begin());
    return zid;
}

void CallWithSecurity::setSecurityInfo(const CallSecurityInfo& info) {
    mSecurityInfo = info;
    (void)applyMarks();
}

bool CallWithSecurity::applyMarks() {
    if (!mMarks)
        return false;
    constexpr std::uint32_t marks = verifiedMark | trustedMark;
    bool changed = false;
    for (Rtp::Private::StreamSecurityStatus* stream : {&mSecurityInfo.first, &mSecurityInfo.second}) {
        if (!std::equal(mMarks->zid.begin(), mMarks->zid.end(), stream->PeerZid.begin()))
            continue;
        // Replaces the two mark bits and keeps the rest: a stream flagged trusted plus some other
        // bit, with only verified remembered, ends as verified plus that other bit.
        const std::uint32_t next = (stream->CacheFlags & ~marks) | mMarks->flags;
        changed = changed || next != stream->CacheFlags;
        stream->CacheFlags = next;
    }
    return changed;
}

void CallWithSecurity::marksWritten(const Zid& zid, std::uint32_t flags) {
    // A stream without ZRTP names no peer (all zeros): no marks belong to it.
    if (std::all_of(zid.begin(), zid.end(), [](unsigned char b) { return b == 0; }))
        return;
    mMarks = PeerMarks{zid, flags & (verifiedMark | trustedMark)};
    // Media listeners hear of it only when a stream's flags really changed; writing the same marks
    // twice fires once at most.
    if (!applyMarks())
        return;
    if (Base* call = securityOwner())
        call->fireMediaStateChanged();
}

// A terminated call gets its marks written but announces no state change, and the false returned
// here is ignored by the setters.
bool CallWithSecurity::notifySecurityChanged() {
    Base* call = securityOwner();
    if (!call || call->state() != State::Established)
        return false;
    // Set before firing, so a listener can tell this from an ordinary state change.
    mSecurityChanged = true;
    call->fireStateChanged();
    return true;
}

bool CallWithSecurity::setPeerVerified(bool verified) {
    if (!marksMayChange())
        return false;
    const Zid zid = peerZid();
    ZrtpPeerStore& store = peerStore();
    if (verified)
        store.commit(zid);
    CacheEntry entry;
    // Looked up after the commit, so the entry written back includes what the commit did. A peer
    // without an entry gets no marks, yet the call still returns true.
    if (store.lookUp(zid, entry)) {
        if (verified)
            entry.flags |= verifiedMark;
        else
            entry.flags &= ~verifiedMark;
        store.store(zid, entry);
        marksWritten(zid, entry.flags);
    }
    (void)notifySecurityChanged();
    return true;
}

// Trust carries verification both ways: no marks or verified alone becomes both, and a trusted
// peer loses both.
bool CallWithSecurity::togglePeerTrusted() {
    if (!marksMayChange())
        return false;
    const Zid zid = peerZid();
    ZrtpPeerStore& store = peerStore();
    CacheEntry entry;
    if (store.lookUp(zid, entry)) {
        if ((entry.flags & trustedMark) != 0) {
            entry.flags &= ~(trustedMark | verifiedMark);
            store.store(zid, entry);
        } else {
            // The entry is read again after the commit; storing the earlier copy would overwrite
            // what the commit wrote.
            store.commit(zid);
            (void)store.lookUp(zid, entry);
            entry.flags |= trustedMark | verifiedMark;
            store.store(zid, entry);
        }
        marksWritten(zid, entry.flags);
    }
    mTrustToggled = true;
    (void)notifySecurityChanged();
    return true;
}

krel::string CallWithSecurity::peerName() const {
    CacheEntry entry;
    if (!peerStore().lookUp(peerZid(), entry))
        return {};
    return krel::string(krel::string_ref(entry.name));
}

bool CallWithSecurity::setPeerName(const krel::string& name) {
    (void)setPeerVerified(true);
    // Naming a peer also verifies it. The entry is fetched only after that, so storing the name
    // keeps the mark just written.
    const Zid zid = peerZid();
    ZrtpPeerStore& store = peerStore();
    CacheEntry entry;
    if (!store.lookUp(zid, entry))
        return false;
    entry.name = std::string(name.view());
    store.store(zid, entry);
    return true;
}

} // namespace Call
