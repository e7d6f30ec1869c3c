// The endpoint's lifecycle, its protocol timer and error path, the negotiation of algorithms from
// the two Hellos, the completion of an exchange and the SAS.

#include "Rtp_NetworkZrtpEndpoint.h"

#include "krel_crypto_bytes.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"
#include "krel_srtp_crypto_suites.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Rtp::Private {

namespace {

using Z = NetworkZrtp;
using Ref = krel::array_const_ref<unsigned char>;
using E = Bridge::Zrtp::CacheEntry;

template <class T> Ref bytesOf(const T& bytes) noexcept {
    return Ref(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size()));
}

void log(const std::string& label, std::string_view title, std::string_view field = {}, std::string_view value = {}) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, krel::string_ref(label.data(), static_cast<std::int32_t>(label.size())))) {
        s.message(krel::string_ref(title.data(), static_cast<std::int32_t>(title.size())));
        if (!field.empty())
            s.add_field(krel::string_ref(field.data(), static_cast<std::int32_t>(field.size())),
                        krel::string_ref(value.data(), static_cast<std::int32_t>(value.size())));
    }
}

} // namespace

NetworkZrtpEndpoint::NetworkZrtpEndpoint(Owner& owner, Bridge::Zrtp::ICache& cache, std::shared_ptr<SessionShared> session,
                                         const Settings& settings, std::string label)
    : _owner(owner), _cache(cache), _session(session ? std::move(session) : std::make_shared<SessionShared>()),
      _settings(settings), _label(std::move(label)) {
    _settings.maxPacketRetransmissionCount = std::max(0, _settings.maxPacketRetransmissionCount);
    _timeoutTicks = std::max(1, _settings.protocolTimeoutInSeconds) * (1000 / TickMs);
    _chain = Z::makeHashChain();
    _ourHello = Z::makeOurHello(_settings.offer, _settings.firstStream, _cache.ourZid(), _chain[3]);
    Z::Message hello = Z::HelloMessage{_ourHello, {}};
    _ourHelloMessage = Z::sealMessage(hello, bytesOf(_chain[2]));
    std::lock_guard<std::mutex> guard(_lock);
    restartLocked();
}

NetworkZrtpEndpoint::~NetworkZrtpEndpoint() {
    std::lock_guard<std::mutex> guard(_lock);
    if (_timerRunning)
        _owner.zrtpStopTimer();
    for (auto& h : _chain)
        krel::hidden::bytes::wipe_object(h);
}

// ---- entry points: each runs under the lock and reports a state change after releasing it

void NetworkZrtpEndpoint::restart() {
    KREL_ASSERT_SEQUENCE(_ownerLoop);
    std::unique_lock<std::mutex> guard(_lock);
    restartLocked();
    // A restart is the owner's own doing: it is not told of it.
    _reportedState = _state;
}

void NetworkZrtpEndpoint::start(bool passive) {
    KREL_ASSERT_SEQUENCE(_ownerLoop);
    State changed;
    {
        std::lock_guard<std::mutex> guard(_lock);
        log(_label, "Rtp::Private::NetworkZrtp::start");
        if (_state != State::Inactive)
            return;
        _passive = passive;
        if (multistream() && !takeSessionSharedInfo()) {
            setState(State::WaitingForSessionSharedInfo);
            // The timer looks for the master stream's data at every tick; nothing is sent meanwhile.
            _timerRunning = true;
            _owner.zrtpStartTimer();
        } else {
            startNow();
        }
        changed = _state;
        if (changed == _reportedState)
            return;
        _reportedState = changed;
    }
    _owner.zrtpStateChanged(changed);
}

void NetworkZrtpEndpoint::tick() {
    KREL_ASSERT_SEQUENCE(_ownerLoop);
    State changed;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_timerRunning)
            return;
        if (_state == State::WaitingForSessionSharedInfo && takeSessionSharedInfo())
            startNow();
        for (const Bytes& packet : _queue)
            _owner.zrtpSend(bytesOf(packet));
        _queue.clear();
        // From the last record added to the first, as the lists were built.
        for (std::size_t i = _retransmissions.size(); i-- > 0;) {
            Retransmission& r = _retransmissions[i];
            if (r.wait >= 1) {
                --r.wait;
            } else if (r.sends >= r.limit) {
                const auto completion = r.completion;
                _retransmissions.erase(_retransmissions.begin() + static_cast<std::ptrdiff_t>(i));
                if (completion)
                    (this->*completion)();
            } else {
                // Each send is a new packet with the next sequence number (RFC 6189 section 5: the
                // count goes up with every packet sent); peers that drop packets whose number goes
                // backwards would otherwise drop a resend that follows a newer reply.
                _owner.zrtpSend(bytesOf(frame(nextSequence(), r.message)));
                // RFC 6189 section 6: the interval doubles with each send up to its cap.
                std::int64_t interval = r.firstMs;
                for (std::int32_t k = 0; k < r.sends && interval < r.capMs; ++k)
                    interval *= 2;
                interval = std::min<std::int64_t>(interval, r.capMs);
                r.wait = static_cast<std::int32_t>((interval + TickMs - 1) / TickMs);
                ++r.sends;
            }
        }
        if ((_state == State::Confirmed1 || _state == State::Confirmed2) && !multistream())
            publishSessionSharedInfo();
        if (_state != State::Error && _state != State::Confirmed1 && _state != State::Confirmed2 &&
            _packetReceived && _ticksLeft >= 1) {
            if (--_ticksLeft == 0)
                reportError(Code::ProtocolTimeout);
        }
        changed = _state;
        if (changed == _reportedState)
            return;
        _reportedState = changed;
    }
    _owner.zrtpStateChanged(changed);
}

bool NetworkZrtpEndpoint::processIncomingPacket(krel::array_const_ref<unsigned char> datagram) {
    State changed;
    {
        std::unique_lock<std::mutex> guard(_lock);
        if (_state != State::Inactive && _state != State::Error)
            _packetReceived = true;
        if (!Z::isZrtpPacket(datagram))
            return false;
        // While a key pair or the keys are being computed, with the lock released, another message
        // would start the same step again; the peer resends what matters.
        if (_computing > 0)
            return true;
        auto packet = Z::openPacket(datagram);
        if (!packet)
            return true;
        _peerSsrc = packet->ssrc;
        processIncomingMessage(packet->message);
        runDeferred(guard);
        changed = _state;
        if (changed == _reportedState)
            return true;
        _reportedState = changed;
    }
    _owner.zrtpStateChanged(changed);
    return true;
}

void NetworkZrtpEndpoint::processIncomingSrtpPacket() {
    State changed;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_state != State::WaitingForConf2Ack)
            return;
        confirmedAsInitiator();
        changed = _state;
        if (changed == _reportedState)
            return;
        _reportedState = changed;
    }
    _owner.zrtpStateChanged(changed);
}

NetworkZrtpEndpoint::State NetworkZrtpEndpoint::state() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _state;
}

krel::error_stack NetworkZrtpEndpoint::errors() const {
    KREL_ASSERT_SEQUENCE(_ownerLoop);
    std::lock_guard<std::mutex> guard(_lock);
    krel::error_stack out;
    out.append(_errors.entries());
    return out;
}

std::string NetworkZrtpEndpoint::zrtpHashAttribute() const {
    KREL_ASSERT_SEQUENCE(_ownerLoop);
    std::lock_guard<std::mutex> guard(_lock);
    return Z::zrtpHashAttribute(bytesOf(_ourHelloMessage));
}

std::string NetworkZrtpEndpoint::sas() const {
    KREL_ASSERT_SEQUENCE(_ownerLoop);
    std::lock_guard<std::mutex> guard(_lock);
    return _sasText;
}

bool NetworkZrtpEndpoint::setPeerHelloHash(std::string_view value) {
    KREL_ASSERT_SEQUENCE(_ownerLoop);
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    if (value.starts_with("zrtp-hash:"))
        value.remove_prefix(10);
    if (value.starts_with("1.10 "))
        value.remove_prefix(5);
    if (value.size() != 64)
        return false;
    Z::Hash32 hash{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = value[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            return false;
        hash[i / 2] = static_cast<unsigned char>(hash[i / 2] << 4 | v);
    }
    std::lock_guard<std::mutex> guard(_lock);
    _peerHelloHash = hash;
    return true;
}

void NetworkZrtpEndpoint::defer(std::function<void()> compute, std::function<void()> resume) {
    _deferred.push_back(Deferred{std::move(compute), std::move(resume), _state, _generation});
}

void NetworkZrtpEndpoint::runDeferred(std::unique_lock<std::mutex>& guard) {
    while (!_deferred.empty()) {
        Deferred work = std::move(_deferred.front());
        _deferred.pop_front();
        ++_computing;
        guard.unlock();
        work.compute();
        guard.lock();
        --_computing;
        // A restart meanwhile emptied the queue; a step that moved on leaves the rest undone.
        if (_state == work.state && _generation == work.generation)
            work.resume();
    }
}

// ---- lifecycle

void NetworkZrtpEndpoint::restartLocked() {
    ++_generation;
    _passive = false;
    _errors = krel::error_stack();
    _state = State::Inactive;
    {
        std::lock_guard<std::mutex> shared(_session->lock);
        krel::random::uniform::generator::shared_ref generator;
        _sequence = static_cast<std::uint16_t>(generator->next());
    }
    _retransmissions.clear();
    _deferred.clear();
    _queue.clear();
    if (_timerRunning)
        _owner.zrtpStopTimer();
    _timerRunning = false;
    _packetReceived = false;
    _ticksLeft = _timeoutTicks;
    _ourCommit.clear();
    _ourDhPart.clear();
    _ourConfirm1.clear();
    _pendingDhPart.reset();
    auto first = [&](Z::Family f) { return static_cast<std::int32_t>(_ourHello.lists[static_cast<std::size_t>(f)].entries[0]); };
    _hash = static_cast<Z::HashType>(first(Z::Family::Hash));
    _cipher = static_cast<Z::CipherType>(first(Z::Family::Cipher));
    _authTag = static_cast<Z::AuthTagType>(first(Z::Family::AuthTag));
    _keyAgreement = static_cast<Z::KeyAgreementType>(first(Z::Family::KeyAgreement));
    _sasType = static_cast<Z::SasType>(first(Z::Family::Sas));
    _matches = Z::MatchResults();
    _cacheEntry = Bridge::Zrtp::CacheEntry();
    _working = Bridge::Zrtp::CacheEntry();
    _weAreInitiator = false;
    _sasRelayAccepted = false;
    _sasValue = 0;
    _sasText.clear();
    _keys = Z::DerivedKeys();
    _zrtpSess = Z::Secret();
    _presharedKey = Z::Secret();
    _peer = Peer();
}

bool NetworkZrtpEndpoint::takeSessionSharedInfo() {
    std::lock_guard<std::mutex> shared(_session->lock);
    const SessionShared& s = *_session;
    if (s.zrtpSess.empty() || s.hash == Z::HashType::Unspecified || s.cipher == Z::CipherType::Unspecified ||
        s.authTag == Z::AuthTagType::Unspecified || s.sasType == Z::SasType::Unspecified)
        return false;
    // The multistream stream uses the master stream's algorithms as they are, with no negotiation.
    _zrtpSess = Z::Secret(s.zrtpSess.view());
    _hash = s.hash;
    _cipher = s.cipher;
    _authTag = s.authTag;
    _sasType = s.sasType;
    return true;
}

void NetworkZrtpEndpoint::publishSessionSharedInfo() {
    if (_keys.zrtpSess.empty())
        return;
    std::lock_guard<std::mutex> shared(_session->lock);
    SessionShared& s = *_session;
    const bool same = s.zrtpSess.size() == _keys.zrtpSess.size() &&
                      std::memcmp(s.zrtpSess.data(), _keys.zrtpSess.data(), static_cast<std::size_t>(s.zrtpSess.size())) == 0 &&
                      s.hash == _hash && s.cipher == _cipher && s.authTag == _authTag && s.sasType == _sasType;
    if (same)
        return;
    s.zrtpSess = Z::Secret(_keys.zrtpSess.view());
    s.hash = _hash;
    s.cipher = _cipher;
    s.authTag = _authTag;
    s.sasType = _sasType;
}

void NetworkZrtpEndpoint::startNow() {
    setState(State::WaitingForHelloOrHelloAck);
    if (!_passive)
        sendHello();
    _timerRunning = true;
    _owner.zrtpStartTimer();
}

void NetworkZrtpEndpoint::setState(State next) {
    if (next == _state)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, krel::string_ref(_label.data(), static_cast<std::int32_t>(_label.size())))) {
        s.message("Rtp::Private::NetworkZrtp::setState");
        const auto a = Z::stateName(_state), b = Z::stateName(next);
        s.add_field("Current State", krel::string_ref(a.data(), static_cast<std::int32_t>(a.size())));
        s.add_field("Next State", krel::string_ref(b.data(), static_cast<std::int32_t>(b.size())));
    }
    _state = next;
    if (_packetReceived)
        _ticksLeft = _timeoutTicks;
}

NetworkZrtpEndpoint::Retransmission NetworkZrtpEndpoint::makeRetransmission(Z::MessageType type) const {
    Retransmission r;
    r.type = type;
    const bool hello = type == Z::MessageType::Hello;
    r.limit = (hello ? 2 : 1) * _settings.maxPacketRetransmissionCount;
    r.firstMs = hello ? 50 : 150;
    r.capMs = hello ? 200 : 1200;
    return r;
}

void NetworkZrtpEndpoint::helloRetransmissionsExhausted() {
    enterErrorState(Code::ProtocolTimeout, KREL_LOCATION, "No response to ZRTP Hello packet.");
}

void NetworkZrtpEndpoint::commitRetransmissionsExhausted() {
    enterErrorState(Code::ProtocolTimeout, KREL_LOCATION, "No resonse to ZRTP Commit packet.");
}

NetworkZrtpEndpoint::Bytes NetworkZrtpEndpoint::frame(std::uint16_t sequence, const Bytes& message) {
    return Z::framePacket(sequence, _owner.zrtpSsrc(), bytesOf(message));
}

void NetworkZrtpEndpoint::sendError(Code code) {
    Retransmission r = makeRetransmission(Z::MessageType::Error);
    r.message = Z::writeMessage(Z::ErrorMessage{static_cast<std::uint32_t>(code)});
    _retransmissions.push_back(std::move(r));
}

void NetworkZrtpEndpoint::reportError(Code code) {
    log(_label, "Rtp::Private::NetworkZrtp::reportError", "Code", Rtp::Zrtp::Error::codeName(static_cast<std::int32_t>(code)));
    sendError(code);
    enterErrorState(code, KREL_LOCATION, {});
}

void NetworkZrtpEndpoint::enterErrorState(Code code, const krel::location& where, std::string_view message) {
    if (_state == State::Error)
        return;
    _owner.zrtpWithSharedState(Owner::SharedStateUse([&](SecurityStatus& status, std::unique_ptr<NetworkSrtp>&) {
        if (status.keyExchange == NetworkDtls::KeyExchange::Zrtp)
            status.reset();
    }));
    _errors.push(krel::error_value(static_cast<std::int32_t>(code), Rtp::Zrtp::Error::domain()), where,
                 krel::array_const_ref<char>(message.data(), static_cast<std::int32_t>(message.size())));
    setState(State::Error);
}

void NetworkZrtpEndpoint::removePackets(Z::MessageType type) {
    std::erase_if(_retransmissions, [type](const Retransmission& r) { return r.type == type; });
}

// ---- negotiation (RFC 6189 section 4.1.2)

NetworkZrtpEndpoint::Code NetworkZrtpEndpoint::negotiateAlgorithms() {
    const auto& ours = _ourHello.lists;
    const auto& theirs = _peer.helloInfo.lists;
    auto common = [&](Z::Family f) {
        std::vector<std::uint32_t> out;
        const auto& a = ours[static_cast<std::size_t>(f)];
        for (std::uint32_t i = 0; i < a.count; ++i)
            if (theirs[static_cast<std::size_t>(f)].contains(a.entries[i]))
                out.push_back(a.entries[i]);
        return out;
    };
    const auto tags = common(Z::Family::AuthTag);
    if (tags.empty())
        return Code::SrtpAuthenticationNotSupported;
    const auto kas = common(Z::Family::KeyAgreement);
    if (kas.empty())
        return Code::PublicKeyExchangeNotSupported;
    constexpr std::uint32_t prsh = static_cast<std::uint32_t>(Z::KeyAgreementType::Prsh);
    constexpr std::uint32_t mult = static_cast<std::uint32_t>(Z::KeyAgreementType::Mult);
    const auto& ourKas = ours[static_cast<std::size_t>(Z::Family::KeyAgreement)];
    const auto& theirKas = theirs[static_cast<std::size_t>(Z::Family::KeyAgreement)];
    // The peer's common entries in its own order.
    std::vector<std::uint32_t> peerKas;
    for (std::uint32_t i = 0; i < theirKas.count; ++i)
        if (ourKas.contains(theirKas.entries[i]))
            peerKas.push_back(theirKas.entries[i]);
    // Of the two first choices the one quicker to compute wins, so both sides agree whoever commits.
    auto speed = [](std::uint32_t ka) {
        switch (static_cast<Z::KeyAgreementType>(ka)) {
        case Z::KeyAgreementType::Dh2k: return 0;
        case Z::KeyAgreementType::Ec25: return 1;
        case Z::KeyAgreementType::Dh3k: return 2;
        case Z::KeyAgreementType::Ec38: return 3;
        case Z::KeyAgreementType::Ec52: return 4;
        default: return 5;
        }
    };
    // Preshared mode only with a retained secret whose SAS the user has compared: without that it
    // would carry an unverified (or no) secret forward with no DH to make up for it.
    const std::uint32_t trusted = E::Rs1Valid | E::SasVerified;
    std::uint32_t ka = 0;
    if (kas[0] == mult) {
        ka = mult;
    } else if (kas[0] == prsh && peerKas[0] == prsh && (_cacheEntry.flags & trusted) == trusted) {
        ka = prsh;
    } else {
        auto firstBesidesPrsh = [&](const std::vector<std::uint32_t>& list) {
            for (std::uint32_t v : list)
                if (v != prsh)
                    return v;
            return 0u;
        };
        const std::uint32_t d = firstBesidesPrsh(kas), p = firstBesidesPrsh(peerKas);
        if (d == 0 || p == 0)
            return Code::PublicKeyExchangeNotSupported;
        ka = speed(p) < speed(d) ? p : d;
    }
    const auto sases = common(Z::Family::Sas);
    if (sases.empty())
        return Code::SasRenderingNotSupported;
    const auto hashes = common(Z::Family::Hash);
    const bool big = ka == static_cast<std::uint32_t>(Z::KeyAgreementType::Ec38) ||
                     ka == static_cast<std::uint32_t>(Z::KeyAgreementType::Ec52);
    std::uint32_t hash = hashes.empty() ? 0 : hashes[0];
    if (big)
        hash = std::find(hashes.begin(), hashes.end(), 2u) != hashes.end() ? 2u : 0u;
    if (hash == 0)
        return Code::HashTypeNotSupported;
    const auto ciphers = common(Z::Family::Cipher);
    std::uint32_t cipher = ciphers.empty() ? 0 : ciphers[0];
    if (big)
        cipher = std::find(ciphers.begin(), ciphers.end(), 3u) != ciphers.end()   ? 3u
                 : std::find(ciphers.begin(), ciphers.end(), 2u) != ciphers.end() ? 2u
                                                                                  : 0u;
    if (cipher == 0)
        return Code::CipherTypeNotSupported;
    _authTag = static_cast<Z::AuthTagType>(tags[0]);
    _keyAgreement = static_cast<Z::KeyAgreementType>(ka);
    _sasType = static_cast<Z::SasType>(sases[0]);
    _hash = static_cast<Z::HashType>(hash);
    _cipher = static_cast<Z::CipherType>(cipher);
    return Code::None;
}

// ---- completion

void NetworkZrtpEndpoint::saveCacheEntry(bool initiator) {
    const std::int64_t now = _owner.zrtpUnixTime();
    // The interval is at most 2^32 - 1 seconds (RFC 6189 section 5.7), so the sum cannot overflow.
    _cacheEntry.expires = std::max<std::int64_t>(0, now) + static_cast<std::int64_t>(_peer.confirm.cacheExpiration);
    if (_peer.confirm.sasVerified)
        _cacheEntry.flags |= E::PeerSasVerified;
    else
        _cacheEntry.flags &= ~E::PeerSasVerified;
    if (_peer.confirm.pbxEnrollment && _matches.pbx != 0) {
        const Z::Zid ours = _ourHello.zid, theirs = _peer.helloInfo.zid;
        Bytes zids(initiator ? ours.begin() : theirs.begin(), initiator ? ours.end() : theirs.end());
        zids.insert(zids.end(), initiator ? theirs.begin() : ours.begin(), initiator ? theirs.end() : ours.end());
        Z::Secret pbx = Z::kdf(_hash, _keys.zrtpSess.view(), "Trusted MiTM key", bytesOf(zids), 256);
        if (pbx.size() == 32) {
            std::memcpy(_cacheEntry.pbx.data(), pbx.data(), 32);
            _cacheEntry.flags |= E::PbxPresent;
            _cacheEntry.flags &= ~E::PbxTrusted;
        }
    }
    _cache.saveEntry(_cacheEntry, _peer.helloInfo.zid, _matches.cacheMismatch);
    _sasValue = _keys.sasValue;
    _sasText = renderSas();
}

bool NetworkZrtpEndpoint::finishKeyExchange(bool initiator) {
    // The keys count only once a transform protects the stream: keys that cannot make one end the
    // exchange rather than leave it reported secure over plain RTP.
    std::unique_ptr<NetworkSrtp> srtp;
    const std::int32_t profile = _keys.srtp.profile;
    try {
        srtp = std::make_unique<NetworkSrtp>(std::move(_keys.srtp), krel::optional<NetworkSrtp::KeyMaterial>(), false,
                                             krel::array_const_ref<char>(_label.data(), static_cast<std::int32_t>(_label.size())));
    } catch (...) {
        srtp.reset();
    }
    _keys.srtp = NetworkSrtp::KeyMaterial();
    if (!srtp || !srtp->hasTransform()) {
        reportError(Code::CriticalSoftwareError);
        return false;
    }

    if (!multistream())
        saveCacheEntry(initiator);

    const auto suite = krel::srtp::suite_name(static_cast<krel::srtp::crypto_suite>(profile));
    std::string description(suite.data(), static_cast<std::size_t>(suite.size()));
    description += ", ZRTP ";
    description += Z::keyAgreementShortName(_keyAgreement);
    bool installed = false;
    NetworkDtls::KeyExchange kept = NetworkDtls::KeyExchange::Zrtp;
    _owner.zrtpWithSharedState(Owner::SharedStateUse([&](SecurityStatus& status, std::unique_ptr<NetworkSrtp>& current) {
        if (NetworkDtls::keyExchangeRank(status.keyExchange) > NetworkDtls::keyExchangeRank(NetworkDtls::KeyExchange::Zrtp)) {
            kept = status.keyExchange;
            return;
        }
        status.reset();
        status.securityState = NetworkDtls::SecurityStatus::SecurityState::Encrypted;
        status.keyExchange = NetworkDtls::KeyExchange::Zrtp;
        status.sendDescription = description;
        status.receiveDescription = description;
        // A multistream stream has no SAS of its own: the master stream's is the one to compare.
        if (!multistream()) {
            SasSlot& slot = status.sas[_peer.helloInfo.mitm ? 1 : 0];
            slot.valid = true;
            slot.text = _sasText;
            slot.verified = _peer.confirm.sasVerified;
            slot.disclosure = _peer.confirm.disclosure;
        }
        status.peerZid = _peer.helloInfo.zid;
        status.cacheFlags = _cacheEntry.flags;
        status.matches = _matches;
        status.peerEnrollment = _peer.confirm.pbxEnrollment;
        status.peerMitm = _peer.helloInfo.mitm;
        status.retainedSecretUsed = _matches.rs1 == 0 || _matches.rs2 == 0;
        current = std::move(srtp);
        installed = true;
    }));
    if (!installed)
        log(_label, "\nIntentionally NOT switching to ZRTP based SRTP keys.", "Reason",
            NetworkDtls::keyExchangeName(kept));
    log(_label, "\nKey exchange succeeded.");
    return true;
}

// ---- SAS

std::string NetworkZrtpEndpoint::renderSas() const {
    if (_sasType == Z::SasType::B32)
        return Z::renderSasBase32(_sasValue);
    if (_sasType == Z::SasType::B256)
        return Z::renderSasBase256(_sasValue);
    return {};
}

void NetworkZrtpEndpoint::processIncomingSasRelay(const Bytes& message) {
    if (_sasRelayAccepted || multistream())
        return;
    auto encrypted = Z::parseEncrypted(bytesOf(message));
    if (!encrypted.ok())
        return;
    const auto& macKey = _weAreInitiator ? _keys.responderMacKey : _keys.initiatorMacKey;
    const auto& zrtpKey = _weAreInitiator ? _keys.responderZrtpKey : _keys.initiatorZrtpKey;
    auto body = Z::openSasRelay(encrypted.value, _hash, macKey.view(), zrtpKey.view());
    if (!body.ok())
        return;
    // RFC 6189 section 5.13: only a PBX we enrolled with and trust may relay a SAS to us. Anyone else
    // could use it to make the user read out a SAS of its choosing; it is refused and changes nothing.
    const bool trusted = _peer.helloInfo.mitm &&
                         (_cacheEntry.flags & (E::PbxPresent | E::PbxTrusted)) == (E::PbxPresent | E::PbxTrusted);
    if (!trusted) {
        log(_label, "\nRefused a SasRelay message from a peer that is not a trusted PBX.");
        sendError(Code::UntrustedMitm);
        return;
    }
    if (body.value.rendering != Z::SasType::B32 && body.value.rendering != Z::SasType::B256)
        return;
    _sasRelayAccepted = true;
    _sasType = body.value.rendering;
    const auto& h = body.value.trustedSasHash;
    if (std::any_of(h.begin(), h.end(), [](unsigned char b) { return b != 0; }))
        _sasValue = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
    _sasText = renderSas();
    _owner.zrtpWithSharedState(Owner::SharedStateUse([&](SecurityStatus& status, std::unique_ptr<NetworkSrtp>&) {
        status.cacheFlags = _cacheEntry.flags;
        status.sas[0] = SasSlot{true, _sasText, body.value.sasVerified, body.value.disclosure};
    }));
}

} // namespace Rtp::Private
