#pragma once

// What the ZRTP network-path tests and the receive fuzz target share: two paths over the memory
// sockets, each owning a ZRTP endpoint over a cache of its own, on a message loop whose fake clock
// moves only when a step advances it; datagrams cross on a socket thread of their own through an
// optional filter that may rewrite or drop them.

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Rtp_NetworkZrtpExchange.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "rtp_network_test_support.h"

namespace Rtp::test {

using Rtp::Private::NetworkZrtpExchange;

inline krel::array_const_ref<unsigned char> refOf(const Bytes& d) {
    return krel::array_const_ref<unsigned char>(d.data(), static_cast<std::int32_t>(d.size()));
}

inline bool isZrtp(const Bytes& d) {
    return Rtp::Private::classifyDatagram(refOf(d), false) == Rtp::Private::DatagramKind::Zrtp;
}

inline bool zrtpConfirmed(NetworkZrtpExchange::State s) {
    return s == NetworkZrtpExchange::State::Confirmed1 || s == NetworkZrtpExchange::State::Confirmed2;
}

// The fake clock goes first, so that the loop's timers run on it.
struct FakeClockLoop {
    krel::time::fake_clock clock;
    krel::message_pump pump;
};

struct ZrtpPairOptions {
    Rtp::Settings::SecurityMode zrtp = Rtp::Settings::SecurityMode::Required;
    const char* keyAgreement = "ECDH_P256";
    Rtp::Settings::SecurityMode dtls = Rtp::Settings::SecurityMode::Disabled;
    // The DTLS identities of the two ends, when DTLS runs too.
    Rtp::Private::NetworkDtls::Settings aliceDtls, bobDtls;
    krel::sdp::fingerprint aliceFingerprint, bobFingerprint;
    bool bobHasZrtp = true;
    std::int32_t maxRetransmissions = 10;
    // The streams of one session share a record per side; a stream that is not the first runs the
    // multistream exchange over the first stream's ZRTPSess. Null: a record of the pair's own.
    std::shared_ptr<Rtp::Private::NetworkZrtpEndpoint::SessionShared> aliceSession, bobSession;
    bool firstStream = true;
};

struct ZrtpPair {
    using Filter = std::function<bool(bool fromAlice, Bytes& datagram)>;

    ZrtpPair(const ZrtpPairOptions& o, FakeClockLoop& loop) : options(o), clock(loop.clock), pump(loop.pump) {
        auto aliceSettings = settingsFor(o);
        auto bobSettings = settingsFor(o);
        link = std::make_unique<LinkedPaths>(aliceSettings, bobSettings, o.aliceDtls, o.bobDtls, false,
                                             factoryFor(0, *aliceSettings),
                                             o.bobHasZrtp ? factoryFor(1, *bobSettings) : PathEnd::ZrtpFactory{});
    }

    static krel::shared_ptr<Rtp::Settings> settingsFor(const ZrtpPairOptions& o) {
        auto s = defaultNetworkSettings();
        auto& zrtp = s->Srtp_.Outgoing.Zrtp_;
        zrtp.Mode = o.zrtp;
        zrtp.KeyAgreements = Rtp::Settings::AlgorithmList();
        zrtp.KeyAgreements.push_back({krel::string(krel::string_ref(o.keyAgreement)), true});
        zrtp.MaxPacketRetransmissionCount = o.maxRetransmissions;
        s->Srtp_.Outgoing.Dtls_.Mode = o.dtls;
        return s;
    }

    PathEnd::ZrtpFactory factoryFor(int which, const Rtp::Settings& s) {
        auto make = NetworkZrtpExchange::factory(
            caches[which], which == 0 ? options.aliceSession : options.bobSession,
            NetworkZrtpExchange::settingsFrom(s.Srtp_.Outgoing.Zrtp_, options.firstStream), which == 0 ? "Alice" : "Bob");
        return [this, which, make](Rtp::Private::NetworkKeyExchange::Host& host) {
            auto e = make(host);
            exchanges[which] = static_cast<NetworkZrtpExchange*>(e.get());
            return e;
        };
    }

    // Both paths Ready, then Started towards each other; false when a path did not get there.
    [[nodiscard]] bool bringUp(bool mux) {
        pump.run_until_idle();
        if (link->alice.network->state() != Network::State::Ready || link->bob.network->state() != Network::State::Ready)
            return false;
        auto a = link->parametersFor(link->alice, link->bob, mux);
        auto b = link->parametersFor(link->bob, link->alice, mux);
        if (options.dtls != Rtp::Settings::SecurityMode::Disabled) {
            a.dtlsMode = Rtp::Private::NetworkDtls::Mode::Active;
            b.dtlsMode = Rtp::Private::NetworkDtls::Mode::Passive;
            a.remoteFingerprint = options.bobFingerprint;
            b.remoteFingerprint = options.aliceFingerprint;
        }
        // The passive DTLS end listens before the active end's first flight.
        link->bob.network->start(std::move(b));
        link->alice.network->start(std::move(a));
        pump.run_until_idle();
        return link->alice.network->state() == Network::State::Started &&
               link->bob.network->state() == Network::State::Started;
    }

    // One protocol tick of both endpoints, then what both sides sent crosses.
    void step() {
        clock.advance_ms(Rtp::Private::NetworkZrtpEndpoint::TickMs);
        pump.run_until_idle();
        carry();
        pump.run_until_idle();
    }
    // The TLS layer computes on the background pool: a step that also waits a little real time for
    // its completions to come back to the loop.
    void stepWithBackgroundWork() {
        step();
        pump.run_once(2);
    }
    void carry() {
        std::thread socketThread([this] {
            carry(link->alice, link->bob, true);
            carry(link->bob, link->alice, false);
        });
        socketThread.join();
    }
    void carry(PathEnd& from, PathEnd& to, bool fromAlice) {
        for (auto [out, in] : {std::pair{&from.data(), &to.data()}, std::pair{&from.control(), &to.control()}}) {
            std::vector<Bytes> sent;
            sent.swap(out->sent);
            for (Bytes& d : sent) {
                (fromAlice ? aliceWire : bobWire).push_back(d);
                if (filter && !filter(fromAlice, d))
                    continue;
                in->receive(d, out->local);
            }
        }
    }

    bool secure() const {
        return exchanges[0] && exchanges[1] && zrtpConfirmed(exchanges[0]->state()) &&
               zrtpConfirmed(exchanges[1]->state());
    }
    // Steps until both exchanges are confirmed, and one more for the last acknowledgement; false when
    // they were not within `maxSteps`.
    bool runUntilSecure(int maxSteps = 600) {
        for (int i = 0; i < maxSteps && !secure(); ++i)
            step();
        step();
        return secure();
    }

    NetworkShared& shared(int which) { return NetworkTestPeer::shared(*(which == 0 ? link->alice : link->bob).network); }

    ZrtpPairOptions options;
    krel::time::fake_clock& clock;
    krel::message_pump& pump;
    Rtp::Bridge::Zrtp::MemoryCache caches[2];
    NetworkZrtpExchange* exchanges[2] = {};
    std::unique_ptr<LinkedPaths> link;
    Filter filter;
    std::vector<Bytes> aliceWire, bobWire;
};

} // namespace Rtp::test
