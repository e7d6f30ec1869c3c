#pragma once

// What the ZRTP endpoint tests share: a recording owner (datagrams sent, the security record and
// SRTP session it lends out, a timer the test fires by hand, a settable Unix time), a test seam into
// the endpoint, and a two-sided call over an in-memory pipe whose datagrams a test may drop or
// rewrite in flight.

#include "Rtp_NetworkZrtpEndpoint.h"
#include "krel_random_fortuna.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Rtp::Private {

struct NetworkZrtpEndpointTestPeer {
    using Endpoint = NetworkZrtpEndpoint;
    using Z = NetworkZrtp;
    // The keys and algorithms of the exchange the endpoint is in (the sender's view).
    static const Z::DerivedKeys& keys(const Endpoint& e) { return e._keys; }
    static Z::HashType hash(const Endpoint& e) { return e._hash; }
    static Z::KeyAgreementType keyAgreement(const Endpoint& e) { return e._keyAgreement; }
    static bool initiator(const Endpoint& e) { return e._weAreInitiator; }
    // Makes the endpoint take its peer for an enrolled, trusted PBX.
    static void trustPeerAsPbx(Endpoint& e) {
        std::lock_guard<std::mutex> guard(e._lock);
        e._peer.helloInfo.mitm = true;
        e._cacheEntry.flags |= Bridge::Zrtp::CacheEntry::PbxPresent | Bridge::Zrtp::CacheEntry::PbxTrusted;
    }
    // Runs the completion of an exchange with the given key material in place of the derived one.
    static bool finishWith(Endpoint& e, NetworkSrtp::KeyMaterial keys) {
        std::lock_guard<std::mutex> guard(e._lock);
        e._keys.srtp = std::move(keys);
        return e.finishKeyExchange(e._weAreInitiator);
    }
};

} // namespace Rtp::Private

namespace Rtp::test::zrtp {

using Endpoint = Rtp::Private::NetworkZrtpEndpoint;
using Z = Rtp::Private::NetworkZrtp;
using State = Z::State;
using Code = Rtp::Zrtp::Error::Code;
using Bytes = std::vector<unsigned char>;
using Ref = krel::array_const_ref<unsigned char>;
using TestPeer = Rtp::Private::NetworkZrtpEndpointTestPeer;

inline Ref view(const Bytes& b) {
    return Ref(b.data(), static_cast<std::int32_t>(b.size()));
}

class FakeOwner final : public Endpoint::Owner {
public:
    explicit FakeOwner(std::uint32_t ssrc) : ssrc(ssrc) {}
    void zrtpSend(krel::array_const_ref<unsigned char> d) override { sent.emplace_back(d.begin(), d.end()); }
    std::uint32_t zrtpSsrc() override { return ssrc; }
    void zrtpWithSharedState(const SharedStateUse& use) override { use(status, srtp); }
    void zrtpStartTimer() override { timerRunning = true; }
    void zrtpStopTimer() override { timerRunning = false; }
    std::int64_t zrtpUnixTime() override { return now; }
    void zrtpStateChanged(State s) override { notices.push_back(s); }

    std::uint32_t ssrc;
    std::vector<Bytes> sent;
    Endpoint::SecurityStatus status;
    std::unique_ptr<Rtp::Private::NetworkSrtp> srtp;
    bool timerRunning = false;
    std::int64_t now = 1'800'000'000;
    std::vector<State> notices;
};

inline std::vector<Z::AlgorithmChoice> choices(std::initializer_list<const char*> names) {
    std::vector<Z::AlgorithmChoice> out;
    for (const char* n : names)
        out.push_back({n, true});
    return out;
}

// An offer of one key agreement (with the cipher a 384-bit curve needs), both tags, Base32.
inline Endpoint::Settings settingsFor(std::initializer_list<const char*> keyAgreements,
                                      std::initializer_list<const char*> ciphers = {"AES_256_CM", "AES_128_CM"},
                                      std::initializer_list<const char*> tags = {"HMAC_SHA1_80", "HMAC_SHA1_32"},
                                      std::initializer_list<const char*> sases = {"Base32"}) {
    Endpoint::Settings s;
    s.offer.keyAgreements = choices(keyAgreements);
    s.offer.ciphers = choices(ciphers);
    s.offer.authentications = choices(tags);
    s.offer.sases = choices(sases);
    return s;
}

// The message type of a ZRTP datagram, or nothing.
inline std::optional<Z::MessageType> typeOf(const Bytes& datagram) {
    if (datagram.size() < 28)
        return std::nullopt;
    return Z::parseTypeBlock(Ref(datagram.data() + 16, 8));
}

inline std::vector<Z::MessageType> typesOf(const std::vector<Bytes>& datagrams) {
    std::vector<Z::MessageType> out;
    for (const auto& d : datagrams)
        if (auto t = typeOf(d))
            out.push_back(*t);
    return out;
}

// The error codes of the Error messages among the datagrams.
inline std::vector<std::uint32_t> errorCodesIn(const std::vector<Bytes>& datagrams) {
    std::vector<std::uint32_t> out;
    for (const auto& d : datagrams)
        if (typeOf(d) == Z::MessageType::Error && d.size() == 32)
            out.push_back(std::uint32_t{d[24]} << 24 | std::uint32_t{d[25]} << 16 | std::uint32_t{d[26]} << 8 | d[27]);
    return out;
}

// One side of a call: its cache outlives the endpoint so that a second call finds the secrets.
struct Side {
    Side(Rtp::Bridge::Zrtp::MemoryCache& cache, std::uint32_t ssrc, const Endpoint::Settings& settings,
         std::shared_ptr<Endpoint::SessionShared> session = nullptr)
        : owner(ssrc), endpoint(std::make_unique<Endpoint>(owner, cache, std::move(session), settings)) {}
    FakeOwner owner;
    std::unique_ptr<Endpoint> endpoint;
    std::vector<Bytes> log; // every datagram this side sent
};

inline bool settled(State s) {
    return s == State::Confirmed1 || s == State::Confirmed2 || s == State::Error || s == State::Inactive;
}

// The pipe: every tick fires both timers, then carries what each side sent to the other. `filter`
// sees each datagram (fromA tells its direction) and may rewrite it or drop it (false).
struct Call {
    using Filter = std::function<bool(bool fromA, Bytes& datagram)>;
    Call(Rtp::Bridge::Zrtp::MemoryCache& cacheA, Rtp::Bridge::Zrtp::MemoryCache& cacheB, const Endpoint::Settings& sa,
         const Endpoint::Settings& sb, std::shared_ptr<Endpoint::SessionShared> sessionA = nullptr,
         std::shared_ptr<Endpoint::SessionShared> sessionB = nullptr, std::uint32_t ssrcA = 0x11111111,
         std::uint32_t ssrcB = 0x22222222)
        : a(cacheA, ssrcA, sa, std::move(sessionA)), b(cacheB, ssrcB, sb, std::move(sessionB)) {}

    // Ticks until both sides have settled (and a few ticks more, so final acknowledgements land) or
    // maxTicks; the ticks run.
    int run(int maxTicks = 2000, const Filter& filter = {}) {
        int t = 0, after = -1;
        for (; t < maxTicks; ++t) {
            step(filter);
            if (after < 0 && settled(a.endpoint->state()) && settled(b.endpoint->state()))
                after = 5;
            if (after >= 0 && after-- == 0)
                break;
        }
        return t;
    }
    void step(const Filter& filter = {}) {
        if (a.owner.timerRunning)
            a.endpoint->tick();
        if (b.owner.timerRunning)
            b.endpoint->tick();
        carry(a, b, true, filter);
        carry(b, a, false, filter);
    }
    static void carry(Side& from, Side& to, bool fromA, const Filter& filter) {
        auto sent = std::move(from.owner.sent);
        from.owner.sent.clear();
        for (auto& d : sent) {
            from.log.push_back(d);
            if (filter && !filter(fromA, d))
                continue;
            (void)to.endpoint->processIncomingPacket(view(d));
        }
    }

    Side a, b;
};

inline Z::Hash32 randomImage() {
    Z::Hash32 h{};
    krel::random::secure_bytes(h.data(), h.size());
    return h;
}

// Rewrites the message in a datagram: `edit` changes the parsed message, which is sealed again
// under a key the attacker made up and framed with the same sequence number and SSRC.
inline bool rewrite(Bytes& datagram, const std::function<void(Z::Message&)>& edit) {
    auto packet = Z::openPacket(view(datagram));
    if (!packet)
        return false;
    auto parsed = Z::parseMessage(view(packet->message));
    if (!parsed.ok())
        return false;
    edit(parsed.value);
    const Z::Hash32 key = randomImage();
    const Bytes message = Z::sealMessage(parsed.value, Ref(key.data(), 32));
    datagram = Z::framePacket(packet->sequence, packet->ssrc, view(message));
    return true;
}

} // namespace Rtp::test::zrtp
