// The media-security side of a call: the security descriptions of its two media streams as the call
// last saw them, and the user's ZRTP trust in the far end. The marks ("verified", "trusted") and the
// name the user gives the peer live in the process's ZRTP cache under the peer's ZID, so a peer once
// verified stays verified on the next call.
//
// The marks may be changed while the call is established and after it has ended (the screen that
// shows an ended call still offers them); not while it rings or connects, when the key exchange
// may not even have named the peer yet.
//
// The key exchange read the peer's cache entry when it ran, so its descriptions keep the marks of
// that moment. Marks changed during the call are laid over the descriptions of the streams that name
// the peer (also over those the media hand in later), and the change is announced as the media's, the
// notice on which the repository's security listeners read the descriptions again.
//
// Thread: the main thread; no lock. The cache is used synchronously.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_SessionShared.h"
#include "krel_string.h"

namespace Call {

class Base;

// The two stream descriptions (first, then second) of a call's media.
struct CallSecurityInfo {
    Rtp::Private::StreamSecurityStatus first;
    Rtp::Private::StreamSecurityStatus second;
};

// What the marks need of the ZRTP cache: persistent entries by peer ZID, and the commit that turns
// the entry the current key exchange left pending into a persistent one.
class ZrtpPeerStore {
public:
    virtual ~ZrtpPeerStore();
    // The persistent entry of the peer; false when there is none.
    virtual bool lookUp(const Rtp::Bridge::Zrtp::Zid& peer, Rtp::Bridge::Zrtp::CacheEntry& out) = 0;
    // Writes the persistent entry (and saves).
    virtual void store(const Rtp::Bridge::Zrtp::Zid& peer, const Rtp::Bridge::Zrtp::CacheEntry& entry) = 0;
    // Nothing when no entry is pending for the peer.
    virtual void commit(const Rtp::Bridge::Zrtp::Zid& peer) = 0;
};

// The process's ZRTP cache seen as a peer store; made on first use.
ZrtpPeerStore& processZrtpPeerStore();

class CallWithSecurity {
public:
    static constexpr std::uint32_t verifiedMark = Rtp::Bridge::Zrtp::CacheEntry::SasVerified;
    static constexpr std::uint32_t trustedMark = Rtp::Bridge::Zrtp::CacheEntry::PbxTrusted;

    // Without an owner the mix-in finds the call it is part of (every call kind derives from both).
    explicit CallWithSecurity(Base* owner = nullptr) : mOwner(owner) {}
    virtual ~CallWithSecurity();
    CallWithSecurity(const CallWithSecurity&) = delete;
    CallWithSecurity& operator=(const CallWithSecurity&) = delete;

    // Only while established: remembers the change and tells the call's observers.
    virtual bool notifySecurityChanged();
    virtual bool securityChanged() const { return mSecurityChanged; }
    // False (nothing changed) unless the call is established or ended.
    virtual bool setPeerVerified(bool verified);
    // Sets both marks, or clears both: a peer no longer trusted is not verified either.
    virtual bool togglePeerTrusted();
    virtual bool trustToggled() const { return mTrustToggled; }
    // Empty when the cache has no entry for the peer.
    virtual krel::string peerName() const;
    // Also marks the peer verified (when the state allows); false when the cache has no entry.
    virtual bool setPeerName(const krel::string& name);
    virtual CallSecurityInfo securityInfo() const { return mSecurityInfo; }

    // The call refreshes the descriptions whenever its media change.
    void setSecurityInfo(const CallSecurityInfo& info);

protected:
    // Where the marks are kept; tests give their own.
    virtual ZrtpPeerStore& peerStore() const { return processZrtpPeerStore(); }
    Base* securityOwner() const;

private:
    struct PeerMarks {
        Rtp::Bridge::Zrtp::Zid zid{};
        std::uint32_t flags = 0; // verifiedMark and trustedMark only
    };

    bool marksMayChange() const;
    Rtp::Bridge::Zrtp::Zid peerZid() const;
    // Takes the marks of the entry just written, lays them over the descriptions and, when that
    // changed what they show, announces it.
    void marksWritten(const Rtp::Bridge::Zrtp::Zid& zid, std::uint32_t flags);
    // True when a description changed.
    bool applyMarks();

    Base* mOwner;
    CallSecurityInfo mSecurityInfo;
    std::optional<PeerMarks> mMarks;
    bool mSecurityChanged = false;
    bool mTrustToggled = false;
};

} // namespace Call
