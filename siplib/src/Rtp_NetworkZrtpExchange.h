#pragma once

// The ZRTP endpoint of a stream joined to the stream's network path: the path sees a
// NetworkKeyExchange (Rtp_NetworkCommon.h), the endpoint (Rtp_NetworkZrtpEndpoint.h) sees its Owner,
// and this object is both, over the path's Host.
//
//  - Datagrams: the endpoint's packets leave on the RTP channel through the Host, bypassing SRTP,
//    and only while the path is Started; ZRTP datagrams the path's demultiplexer sorts out are handed
//    to the endpoint; an SRTP packet that authenticates tells an initiator waiting for its Conf2ACK
//    that the peer has the keys.
//  - Keys: the endpoint puts its SRTP session in place inside the Host's lending of the shared record,
//    under the rank rule (ZRTP 4, DTLS 3, SDES 2, none 1): keys of a higher rank are never replaced.
//    The ZRTP details of the record (SAS, peer ZID, cache flags) are kept here, beside the path's
//    record, and belong to it only while it names ZRTP.
//  - Timer: the 50 ms protocol tick runs on the path's main loop, the first tick at once (so the
//    Hello leaves at start); time comes from the loop's clock, Unix time from krel::time.
//  - State: every change the endpoint reports is posted to the main loop, where the current state
//    decides: a confirmed exchange whose keys went in tells the Host (a required exchange's RTCP
//    starts); an Error fails the path when ZRTP is required or had been confirmed, and otherwise the
//    endpoint is restarted passive, waiting for the peer's Hello, while the path carries on without.
//    That restart comes after the endpoint's next tick, so the Error message it queued for the peer
//    leaves first.
//  - Every write of the endpoint into the stream's security record (the exchange under way, the keys
//    and SAS in place, a PBX's SAS, a reset) is posted to the main loop as one notice to the Host, so
//    that whoever shows the record reads it again; writes that come while a notice waits share it.
//  - While the endpoint is between its Commit and its confirmation, keyExchangeInProgress holds, so
//    nothing is sent under keys about to change.
//  - Once confirmed, ZRTP datagrams from any address but the one whose messages moved the exchange
//    last are dropped unread: ZRTP does not authenticate its Error message, and one from a stranger
//    would end a confirmed exchange and the call with it. (A peer whose address changes afterwards,
//    a NAT rebinding say, is no longer heard by ZRTP; its media goes on.)
//
// Threads: construction, destruction, keyExchangeStart, the timer and the notices on the main loop;
// keyExchangeIncoming and keyExchangeProtectedPacketArrived on the socket thread; keyExchangeInProgress
// on any thread. Locks: the endpoint's own lock, then the Host's (the shared lock, or the path's lock
// for a send); the Host never calls in with one of its locks held. A notice posted before destruction
// does nothing afterwards.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Rtp_NetworkCommon.h"
#include "Rtp_NetworkZrtpEndpoint.h"
#include "Rtp_Settings.h"
#include "krel_message.h"

namespace Rtp::Private {

class NetworkZrtpExchange final : public NetworkKeyExchange, private NetworkZrtpEndpoint::Owner {
public:
    using Endpoint = NetworkZrtpEndpoint;
    using State = Endpoint::State;
    using Factory = std::function<std::unique_ptr<NetworkKeyExchange>(NetworkKeyExchange::Host&)>;

    struct Settings {
        Endpoint::Settings endpoint;
        // ZRTP Mode Required: a failed exchange fails the path.
        bool required = false;
    };
    // The endpoint's offer, counts and mode from the ZRTP record of the call direction's SRTP settings.
    static Settings settingsFrom(const Rtp::Settings::Srtp::Zrtp& zrtp, bool firstStream);

    // The cache and the session's shared record outlive the exchange (null session: a record of its own).
    NetworkZrtpExchange(Host& host, Bridge::Zrtp::ICache& cache, std::shared_ptr<Endpoint::SessionShared> session,
                        const Settings& settings, std::string label = "Zrtp");
    ~NetworkZrtpExchange() override;

    // What Network::Options::zrtp takes: an exchange over the path's Host.
    static Factory factory(Bridge::Zrtp::ICache& cache, std::shared_ptr<Endpoint::SessionShared> session,
                           Settings settings, std::string label = "Zrtp");

    // NetworkKeyExchange
    // Starts the endpoint (not passive) unless it already runs or has finished.
    void keyExchangeStart() override;
    bool keyExchangeIncoming(Channel channel, krel::array_const_ref<unsigned char> datagram,
                             const krel::network::address* from) override;
    void keyExchangeProtectedPacketArrived(Channel channel) noexcept override;
    // From the Commit to the confirmation, while the keys may change.
    bool keyExchangeInProgress() const override;
    static bool inProgress(State state) noexcept;

    State state() const { return _endpoint->state(); }
    krel::error_stack errors() const { return _endpoint->errors(); }
    // The SAS of the last confirmed exchange (empty before).
    std::string sas() const { return _endpoint->sas(); }
    // Our "zrtp-hash" attribute for the SDP; the peer's from its SDP (false when not of that form).
    std::string zrtpHashAttribute() const { return _endpoint->zrtpHashAttribute(); }
    bool setPeerHelloHash(std::string_view attributeValue) { return _endpoint->setPeerHelloHash(attributeValue); }
    // What ZRTP last wrote into the stream's security record, read under the shared lock.
    Endpoint::SecurityStatus securityStatus();

private:
    struct Anchor {
        NetworkZrtpExchange* self;
    };

    // NetworkZrtpEndpoint::Owner
    void zrtpSend(krel::array_const_ref<unsigned char> datagram) override;
    std::uint32_t zrtpSsrc() override;
    void zrtpWithSharedState(const SharedStateUse& use) override;
    void zrtpStartTimer() override;
    void zrtpStopTimer() override;
    std::int64_t zrtpUnixTime() override;
    void zrtpStateChanged(State state) override;

    // Main loop: acts on the endpoint's current state.
    void stateNotice();
    // Main loop: tells the Host that the security record changed.
    void securityNotice();
    // Main loop: one protocol tick, then a restart that waited for it.
    void tick();
    // Main loop: a new exchange, with no peer address yet.
    void restartEndpoint(bool passive);

    Host& _host;
    const Settings _settings;
    const std::string _label;
    // Guarded by the shared lock: touched only inside the Host's lending.
    Endpoint::SecurityStatus _details;
    // Set (under the shared lock) when the endpoint put keys in place; taken by the next notice.
    std::atomic<bool> _keysInstalled{false};
    // Set when a security notice is posted, cleared as it runs.
    std::atomic<bool> _securityNoticePending{false};
    bool _confirmedOnce = false;
    // The address the exchange runs with; once confirmed, ZRTP from anywhere else is dropped.
    std::mutex _peerLock;
    krel::network::address _peerAddress;
    bool _peerKnown = false;
    bool _peerLocked = false;
    // The timer goes before the endpoint, whose destruction stops it.
    krel::message::source _timer;
    bool _timerRunning = false;
    krel::message::source _restarts;
    bool _restartAfterTick = false;
    krel::shared_ptr<krel::message::dispatcher::multi_thread_context> _notices;
    krel::shared_ptr<Anchor> _anchor;
    std::unique_ptr<Endpoint> _endpoint;
};

} // namespace Rtp::Private
