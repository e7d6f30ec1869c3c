// The ZRTP endpoint of a stream behind the network path's key-exchange seam.

#include "Rtp_NetworkZrtpExchange.h"

#include "krel_incident.h"
#include "krel_time.h"

namespace Rtp::Private {

namespace {

using KeyExchange = NetworkDtls::KeyExchange;

krel::string_ref refOf(const std::string& s) noexcept {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string stdOf(const krel::string& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::vector<NetworkZrtp::AlgorithmChoice> choicesOf(const Rtp::Settings::AlgorithmList& list) {
    std::vector<NetworkZrtp::AlgorithmChoice> out;
    for (const auto& entry : list)
        out.push_back({stdOf(entry.Identifier), entry.Enabled});
    return out;
}

bool confirmed(NetworkZrtpEndpoint::State s) noexcept {
    return s == NetworkZrtpEndpoint::State::Confirmed1 || s == NetworkZrtpEndpoint::State::Confirmed2;
}

} // namespace

NetworkZrtpExchange::Settings NetworkZrtpExchange::settingsFrom(const Rtp::Settings::Srtp::Zrtp& zrtp, bool firstStream) {
    Settings s;
    s.required = zrtp.Mode == Rtp::Settings::SecurityMode::Required;
    auto& offer = s.endpoint.offer;
    offer.keyAgreements = choicesOf(zrtp.KeyAgreements);
    offer.ciphers = choicesOf(zrtp.Ciphers);
    offer.authentications = choicesOf(zrtp.Authentications);
    offer.sases = choicesOf(zrtp.Sases);
    offer.enablePreShared = zrtp.EnablePreShared;
    s.endpoint.maxPacketRetransmissionCount = zrtp.MaxPacketRetransmissionCount;
    s.endpoint.protocolTimeoutInSeconds = zrtp.ProtocolTimeoutInSeconds;
    s.endpoint.freeswitchCompatibility = zrtp.FreeswitchCompatibility;
    s.endpoint.zfoneCompatibility = zrtp.Zfone092Compatibility;
    s.endpoint.firstStream = firstStream;
    return s;
}

NetworkZrtpExchange::NetworkZrtpExchange(Host& host, Bridge::Zrtp::ICache& cache,
                                         std::shared_ptr<Endpoint::SessionShared> session, const Settings& settings,
                                         std::string label)
    : _host(host), _settings(settings), _label(label), _timer(host.keyExchangeDispatcher()),
      _restarts(host.keyExchangeDispatcher()),
      _anchor(krel::make_shared<Anchor>(Anchor{this})) {
    _notices = _timer.owner_context();
    Owner& owner = *this;
    _endpoint = std::make_unique<Endpoint>(owner, cache, std::move(session), _settings.endpoint, std::move(label));
}

NetworkZrtpExchange::~NetworkZrtpExchange() {
    // Notices still on their way find no target; the endpoint stops its timer as it goes.
    _anchor.reset();
    _endpoint.reset();
    _timer.cancel_all();
    _restarts.cancel_all();
}

NetworkZrtpExchange::Factory NetworkZrtpExchange::factory(Bridge::Zrtp::ICache& cache,
                                                          std::shared_ptr<Endpoint::SessionShared> session,
                                                          Settings settings, std::string label) {
    return [&cache, session = std::move(session), settings = std::move(settings),
            label = std::move(label)](Host& host) -> std::unique_ptr<NetworkKeyExchange> {
        return std::make_unique<NetworkZrtpExchange>(host, cache, session, settings, label);
    };
}

// ---- NetworkKeyExchange

void NetworkZrtpExchange::keyExchangeStart() {
    // The path asks again at every update while no ZRTP keys are in place; an exchange under way or
    // one that failed and waits passive for the peer goes on as it is.
    if (_endpoint->state() != State::Inactive)
        return;
    restartEndpoint(false);
}

bool NetworkZrtpExchange::keyExchangeIncoming(Channel channel, krel::array_const_ref<unsigned char> datagram,
                                              const krel::network::address* from) {
    // RFC 6189 section 5: ZRTP runs on the RTP port only.
    if (channel != Channel::Rtp)
        return false;
    {
        std::lock_guard<std::mutex> guard(_peerLock);
        // Taken and dropped: ZRTP does not authenticate its Error message, so a confirmed exchange
        // would otherwise end (and the call with it) on one datagram from anyone who can reach the port.
        if (_peerLocked && (from == nullptr || !(*from == _peerAddress)))
            return true;
    }
    const State before = _endpoint->state();
    const bool taken = _endpoint->processIncomingPacket(datagram);
    const State after = _endpoint->state();
    // The peer is whoever moved the exchange forward last.
    if (from != nullptr && after != before && after != State::Error) {
        std::lock_guard<std::mutex> guard(_peerLock);
        if (!_peerLocked) {
            _peerAddress = *from;
            _peerKnown = true;
            _peerLocked = confirmed(after);
        }
    }
    return taken;
}

void NetworkZrtpExchange::restartEndpoint(bool passive) {
    {
        std::lock_guard<std::mutex> guard(_peerLock);
        _peerKnown = false;
        _peerLocked = false;
    }
    _endpoint->restart();
    _endpoint->start(passive);
}

void NetworkZrtpExchange::keyExchangeProtectedPacketArrived(Channel) noexcept {
    // Only an initiator waiting for its Conf2ACK takes note (RFC 6189 section 5.8: SRTP from the peer
    // stands for a lost Conf2ACK); a look at the state is cheaper than that work.
    if (_endpoint->state() == State::WaitingForConf2Ack)
        _endpoint->processIncomingSrtpPacket();
}

bool NetworkZrtpExchange::inProgress(State s) noexcept {
    switch (s) {
    case State::WaitingForCommitOrDhPart1:
    case State::WaitingForDhPart1:
    case State::WaitingForConfirm1:
    case State::WaitingForCommitOrConfirm1:
    case State::WaitingForConf2Ack:
    case State::WaitingForDhPart2:
    case State::WaitingForConfirm2:
        return true;
    default:
        return false;
    }
}

bool NetworkZrtpExchange::keyExchangeInProgress() const { return inProgress(_endpoint->state()); }

NetworkZrtpEndpoint::SecurityStatus NetworkZrtpExchange::securityStatus() {
    Endpoint::SecurityStatus copy;
    _host.keyExchangeWithSharedState(Host::SharedStateUse(
        [&](NetworkDtls::SecurityStatus&, std::unique_ptr<NetworkSrtp>&) { copy = _details; }));
    return copy;
}

// ---- NetworkZrtpEndpoint::Owner (under the endpoint's lock, but zrtpStateChanged)

void NetworkZrtpExchange::zrtpSend(krel::array_const_ref<unsigned char> datagram) {
    _host.keyExchangeSend(Channel::Rtp, datagram);
}

std::uint32_t NetworkZrtpExchange::zrtpSsrc() { return _host.keyExchangeSsrc(); }

void NetworkZrtpExchange::zrtpWithSharedState(const SharedStateUse& use) {
    _host.keyExchangeWithSharedState(Host::SharedStateUse(
        [&](NetworkDtls::SecurityStatus& record, std::unique_ptr<NetworkSrtp>& srtp) {
            // The endpoint sees the path's record with the ZRTP details, which mean something only
            // while the record names ZRTP (DTLS or SDES keys may have come meanwhile).
            if (record.keyExchange != KeyExchange::Zrtp)
                _details.reset();
            _details.securityState = record.securityState;
            _details.keyExchange = record.keyExchange;
            _details.sendDescription = stdOf(record.outgoingDescription);
            _details.receiveDescription = stdOf(record.incomingDescription);
            const KeyExchange before = record.keyExchange;
            std::unique_ptr<NetworkSrtp> offered;
            use(_details, offered);
            if (offered) {
                // The endpoint keeps the rank rule itself; keys of a higher rank stay whatever it did.
                if (NetworkDtls::keyExchangeRank(KeyExchange::Zrtp) < NetworkDtls::keyExchangeRank(before))
                    return;
                srtp = std::move(offered);
                _keysInstalled = true;
            }
            record.securityState = _details.securityState;
            record.keyExchange = _details.keyExchange;
            record.outgoingDescription = krel::string(refOf(_details.sendDescription));
            record.incomingDescription = krel::string(refOf(_details.receiveDescription));
        }));
    // Posted after the shared lock is released; possibly on the socket thread, under the endpoint's lock.
    if (_notices && !_securityNoticePending.exchange(true))
        _notices->post(krel::make_guarded_message(_anchor, [](Anchor& anchor) { anchor.self->securityNotice(); }));
}

void NetworkZrtpExchange::zrtpStartTimer() {
    // A multistream endpoint that finds its master stream's data starts again from inside a tick.
    if (_timerRunning)
        return;
    _timerRunning = true;
    _timer.post(krel::make_message([this] { tick(); }));
    _timer.post_repeating(krel::make_message([this] { tick(); }), Endpoint::TickMs);
}

void NetworkZrtpExchange::tick() {
    _endpoint->tick();
    if (!_restartAfterTick)
        return;
    _restartAfterTick = false;
    // Posted: the restart stops this very timer, which is better not cancelled while it runs.
    _restarts.post(krel::make_message([this] {
        if (_endpoint->state() != State::Error || _settings.required || _confirmedOnce)
            return;
        restartEndpoint(true);
    }));
}

void NetworkZrtpExchange::zrtpStopTimer() {
    _timerRunning = false;
    _timer.cancel_all();
}

std::int64_t NetworkZrtpExchange::zrtpUnixTime() { return krel::time::now_seconds64().value; }

void NetworkZrtpExchange::zrtpStateChanged(State) {
    // Possibly on the socket thread: the path's state changes run on its main loop.
    if (_notices)
        _notices->post(krel::make_guarded_message(_anchor, [](Anchor& anchor) { anchor.self->stateNotice(); }));
}

// ---- main loop

void NetworkZrtpExchange::securityNotice() {
    _securityNoticePending = false;
    _host.keyExchangeSecurityChanged();
}

void NetworkZrtpExchange::stateNotice() {
    // Notices may come in bursts; each looks at the state as it is now.
    const State now = _endpoint->state();
    if (confirmed(now)) {
        _confirmedOnce = true;
        {
            // An initiator confirmed by the peer's SRTP has its peer from the Confirm1 before.
            std::lock_guard<std::mutex> guard(_peerLock);
            _peerLocked = _peerLocked || _peerKnown;
        }
        if (_keysInstalled.exchange(false))
            _host.keyExchangeSucceeded();
        return;
    }
    if (now != State::Error)
        return;
    if (_settings.required || _confirmedOnce) {
        _host.keyExchangeFailed(_endpoint->errors());
        return;
    }
    // Optional and never confirmed: the call goes on without ZRTP, and a peer that begins anew later
    // still finds us listening. The restart waits for the endpoint's next tick, which sends the Error
    // message it queued (RFC 6189 section 5.9): restarting at once would drop it, and the peer would
    // learn of the failure only from its own time-outs, seconds later.
    if (auto s = krel::incident::log_info(KREL_LOCATION, refOf(_label))) {
        s.message("Rtp::Private::NetworkZrtpExchange");
        s.details("\nZRTP failed; waiting for the peer's Hello.");
    }
    _restartAfterTick = true;
}

} // namespace Rtp::Private
