// The receiving path of a stream: the data socket's datagrams sorted by their first byte, RTP headers
// checked (RFC 3550 section 5.1), SRTP removed, the remote source validated (RFC 3550 appendix A.1)
// and kept against newcomers, and the peer's address learned.

#include "Rtp_Network.h"

#include <algorithm>
#include <functional>

#include "krel_incident.h"

namespace Rtp::Private {

namespace {

std::uint32_t big16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t big32(const std::uint8_t* p) { return big16(p) << 16 | big16(p + 2); }

krel::array_const_ref<char> chars(const std::uint8_t* p, std::int32_t n) {
    return krel::array_const_ref<char>(reinterpret_cast<const char*>(p), n);
}

} // namespace

bool NetworkReceiver::PacketLossSimulator::drop() {
    if (probability <= 0)
        return false;
    if (remaining == 0) {
        if (!random)
            random.emplace();
        const std::uint32_t r = random->next();
        if (static_cast<double>(probability) * 4294967295.0 >= static_cast<double>(r))
            remaining = minimum + static_cast<std::int32_t>((*random)(static_cast<std::uint32_t>(maximum - minimum)));
    }
    if (remaining <= 0)
        return false;
    --remaining;
    return true;
}

NetworkReceiver::NetworkReceiver(Network& network, IPacketSink& sink,
                                 ThreadSafeSharedQueue<IncomingRtcpPacket>::Sink control)
    : _network(network), _control(std::move(control)), _sink(sink) {
    {
        std::lock_guard<std::mutex> guard(network._shared.lock);
        _datagramsAtConstruction = network._shared.datagramsReceived;
    }
    const auto& s = network._options.settings->PacketLossSimulator_;
    if (!s.Enabled)
        return;
    const float p = std::clamp(s.Probability, 0.0f, 1.0f);
    if (!(p > 0))
        return;
    _lossSimulator.probability = p;
    _lossSimulator.maximum = std::max(1, s.MaxBurstSize);
    _lossSimulator.minimum = s.MinBurstSize < 1 ? 1 : std::min(s.MinBurstSize, _lossSimulator.maximum);
    if (auto w = krel::incident::log_warning(KREL_LOCATION, network._options.label.view())) {
        w.message("Rtp::Private::NetworkReceiver::PacketLossSimulator");
        w.details("\nPacket loss simulator is active!");
        w.add_formatted_field("Probability", "%{f}", static_cast<double>(p));
        w.add_field("Min Burst Size", _lossSimulator.minimum);
        w.add_field("Max Burst Size", _lossSimulator.maximum);
    }
}

NetworkReceiver::Counters NetworkReceiver::counters() const {
    Counters c;
    c.delivered = _delivered.load();
    c.malformed = _malformed.load();
    c.srtpRejected = _srtpRejected.load();
    c.plainRefused = _plainRefused.load();
    c.otherSource = _otherSource.load();
    c.emptyPayload = _emptyPayload.load();
    c.notStarted = _notStarted.load();
    c.keyExchange = _keyExchange.load();
    c.otherKinds = _otherKinds.load();
    c.simulatedLoss = _simulatedLoss.load();
    c.rtcpQueued = _rtcpQueued.load();
    return c;
}

void NetworkReceiver::resetLocked() {
    NetworkShared& shared = _network._shared;
    shared.remoteSource.reset();
    shared.xrStats.reset();
    shared.remoteSsrc = 0;
    shared.jitterStatistics = {};
    _network._learnedRtp = krel::network::address{};
    _candidate = krel::network::address{};
    _candidateCount = 0;
    _held.reset();
    _newcomer.reset();
    _sourceAddress = krel::network::address{};
    _sourceLastUs = 0;
}

void NetworkReceiver::incomingUdpDataSinkWrite(const krel::network::address& local, const krel::network::address* remote,
                                               const std::uint8_t* data, std::int32_t size) {
    if (data == nullptr || size <= 0)
        return;
    {
        std::lock_guard<std::mutex> guard(_network._shared.lock);
        ++_network._shared.datagramsReceived;
        _network._shared.bytesReceived += static_cast<std::uint64_t>(size);
    }
    bool multiplexed = false;
    {
        std::lock_guard<std::mutex> guard(_network._lock);
        multiplexed = _network._rtcpMultiplexed;
    }
    const krel::array_const_ref<unsigned char> datagram(data, size);
    switch (classifyDatagram(datagram, multiplexed)) {
    case DatagramKind::Rtcp: {
        IncomingRtcpPacket packet;
        packet.local = local;
        if (remote)
            packet.remote = *remote;
        packet.bytes = krel::array<unsigned char>(datagram);
        if (_control.write(std::move(packet)))
            ++_rtcpQueued;
        return;
    }
    case DatagramKind::Dtls:
        // A DTLS first byte is never RTP, whether the exchange takes the datagram or not.
        ++_keyExchange;
        _network._dtlsExchange->keyExchangeIncoming(NetworkKeyExchange::Channel::Rtp, datagram, remote);
        return;
    case DatagramKind::Rtp:
        receiveRtp(local, remote, data, size);
        return;
    case DatagramKind::Zrtp:
        if (_network._zrtp) {
            ++_keyExchange;
            _network._zrtp->keyExchangeIncoming(NetworkKeyExchange::Channel::Rtp, datagram, remote);
        } else {
            ++_otherKinds;
        }
        return;
    case DatagramKind::Stun: // the socket's business; one that got here is stray
    case DatagramKind::TurnChannel:
    case DatagramKind::Unknown:
        ++_otherKinds;
        return;
    }
}

void NetworkReceiver::receiveRtp(const krel::network::address&, const krel::network::address* remote,
                                 const std::uint8_t* data, std::int32_t size) {
    // The fixed header, the CSRCs and the extension header must all be there (RFC 3550 section 5.1).
    if (size < 12 || (data[0] & 0xC0) != 0x80) {
        ++_malformed;
        return;
    }
    const std::int32_t csrcCount = data[0] & 0x0F;
    const bool hasExtension = (data[0] & 0x10) != 0;
    std::int32_t offset = 12 + 4 * csrcCount;
    if (size < offset + (hasExtension ? 4 : 0)) {
        ++_malformed;
        return;
    }
    if (_lossSimulator.drop()) {
        ++_simulatedLoss;
        if (auto w = krel::incident::log_warning(KREL_LOCATION, _network._options.label.view())) {
            w.message("Rtp::Private::NetworkReceiver");
            w.details("\nSimulating packet drop!");
        }
        return;
    }

    const bool marker = (data[1] & 0x80) != 0;
    const std::uint8_t payloadType = data[1] & 0x7F;
    const std::uint16_t sequence = static_cast<std::uint16_t>(big16(data + 2));
    const std::uint32_t timestamp = big32(data + 4);
    const std::uint32_t ssrc = big32(data + 8);
    std::uint32_t csrcs[15] = {};
    for (std::int32_t i = 0; i < csrcCount; ++i)
        csrcs[i] = big32(data + 12 + 4 * i);
    const std::uint8_t* extension = nullptr;
    std::int32_t extensionLength = 0;
    if (hasExtension) {
        extension = data + offset;
        extensionLength = static_cast<std::int32_t>(big16(data + offset + 2)) * 4;
        if (size - offset - 4 < extensionLength) {
            ++_malformed;
            return;
        }
        offset += 4 + extensionLength;
    }
    const std::uint8_t* payload = data + offset;
    std::int32_t payloadLength = size - offset;

    NetworkShared& shared = _network._shared;
    const auto& label = _network._options.label;
    bool decrypted = false;
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.srtp) {
            const std::uint64_t number = shared.datagramsReceived - _datagramsAtConstruction;
            const std::uint32_t earlier = shared.successiveSrtpFailures;
            _decrypted.clear();
            _decrypted.append(krel::array_const_ref<unsigned char>(payload, payloadLength));
            const auto result = shared.srtp->unprotectRtp(_decrypted, sequence, ssrc,
                                                          krel::array_const_ref<unsigned char>(data, size));
            const bool logged = _network.packetLogged(number);
            if (result != NetworkSrtp::Result::Decrypted) {
                const std::uint32_t now = ++shared.successiveSrtpFailures;
                ++_srtpRejected;
                // The first failure after a success, every hundredth in a row, and those of packets
                // whose numbers are logged anyway.
                if (logged || earlier == 0 || now % 100 == 0)
                    if (auto e = krel::incident::log_error(KREL_LOCATION, label.view())) {
                        e.message("Rtp::Private::NetworkReceiver");
                        e.details("\nFailed to decrypt SRTP packet #%{}", number);
                        e.add_field("Reason", NetworkSrtp::resultName(result));
                        e.add_field("Successive Error Count", now);
                        e.add_field("SSRC", ssrc);
                        e.add_field("Sequence Number", std::uint32_t{sequence});
                        e.add_field("SRTP Packet Size", size);
                        if (_network._options.logPacketBytes)
                            e.add_formatted_field("SRTP Packet", "%{encode:HEX}", chars(data, size));
                    }
                return;
            }
            shared.successiveSrtpFailures = 0;
            decrypted = true;
            payload = _decrypted.data();
            payloadLength = _decrypted.size();
            if (logged || earlier > 0)
                if (auto s = krel::incident::log_debug(KREL_LOCATION, label.view())) {
                    s.message("Rtp::Private::NetworkReceiver");
                    s.details("\nDecrypted SRTP packet #%{}", number);
                    if (earlier > 0)
                        s.details("\nSuccessfully decrypted SRTP packet again after previous %{} decryption failure(s).",
                                  earlier);
                    s.add_field("SSRC", ssrc);
                    s.add_field("Sequence Number", std::uint32_t{sequence});
                    s.add_field("Payload Type", std::uint32_t{payloadType});
                    s.add_field("SRTP Packet Size", size);
                    s.add_field("Decrypted Payload Size", payloadLength);
                    if (_network._options.logPacketBytes) {
                        s.add_formatted_field("SRTP Packet", "%{encode:HEX}", chars(data, size));
                        s.add_formatted_field("Decrypted Payload", "%{encode:HEX}", chars(payload, payloadLength));
                    }
                }
        } else if (_network.srtpRequired()) {
            // Plain RTP while SRTP is required could only come from someone without the keys.
            ++_plainRefused;
            return;
        }
    }
    if (decrypted) {
        _network._dtlsExchange->keyExchangeProtectedPacketArrived(NetworkKeyExchange::Channel::Rtp);
        if (_network._zrtp)
            _network._zrtp->keyExchangeProtectedPacketArrived(NetworkKeyExchange::Channel::Rtp);
    }
    // A packet of its header alone (SRTP allows it, and peers send it to keep bindings open) is
    // genuine but holds nothing to play.
    if (payloadLength == 0) {
        ++_emptyPayload;
        return;
    }

    std::int32_t paddingLength = 0;
    if ((data[0] & 0x20) != 0) {
        paddingLength = payloadLength > 0 ? payload[payloadLength - 1] : 0;
        if (payloadLength == 0 || paddingLength >= 4 || paddingLength > payloadLength) {
            ++_malformed;
            return;
        }
    }

    krel::optional<HeldPacket> held;
    std::uint32_t extendedSequence = 0;
    {
        std::lock_guard<std::mutex> sharedGuard(shared.lock);
        std::lock_guard<std::mutex> guard(_network._lock);
        if (_network._state != Network::State::Started) {
            ++_notStarted;
            return;
        }
        const std::uint32_t transit = shared.rtpNow() - timestamp;
        const std::int64_t nowUs = shared.clock->nowUs();
        const krel::network::address from = remote ? *remote : krel::network::address{};
        const auto makeHeld = [&] {
            HeldPacket h;
            h.remote = from;
            h.marker = marker;
            h.payloadType = payloadType;
            h.sequence = sequence;
            h.timestamp = timestamp;
            h.ssrc = ssrc;
            h.csrcCount = csrcCount;
            std::copy(csrcs, csrcs + csrcCount, h.csrcs);
            h.paddingLength = paddingLength;
            if (extension)
                h.headerExtension = krel::array<std::uint8_t>(krel::array_const_ref<std::uint8_t>(extension, 4 + extensionLength));
            h.headerExtensionLength = extensionLength;
            h.payload = krel::array<std::uint8_t>(krel::array_const_ref<std::uint8_t>(payload, payloadLength));
            return h;
        };
        if (shared.remoteSource && shared.remoteSource->ssrc == ssrc && _sourceAddress == from) {
            auto& source = *shared.remoteSource;
            _sourceLastUs = nowUs;
            if (!source.update(sequence, static_cast<double>(transit))) {
                // An unconfirmed jump: only the newest waiting packet is kept.
                _held = makeHeld();
                return;
            }
            if (_held) {
                _held->extendedSequence = source.cycles * 65536u + _held->sequence;
                held = std::move(_held);
                _held.reset();
            }
        } else if (!admitNewcomerLocked(from, ssrc, sequence, static_cast<double>(transit), nowUs, makeHeld, held)) {
            ++_otherSource;
            return;
        }
        auto& source = *shared.remoteSource;
        auto& j = shared.jitterStatistics;
        ++j.count;
        j.maximum = std::max(j.maximum, source.jitter);
        j.mean += (source.jitter - j.mean) / static_cast<double>(j.count);
        auto& q = shared.sequenceStatistics;
        if (q.count++ == 0)
            q.first = source.extendedMaxSequence;
        q.last = source.extendedMaxSequence;
        extendedSequence = source.cycles * 65536u + sequence;
        if (held)
            learnAddressLocked(&held->remote);
        learnAddressLocked(remote);
    }

    const std::int64_t arrival = shared.clock->nowUs();
    if (held) {
        ReceivedRtpPacket p;
        p.marker = held->marker;
        p.payloadType = held->payloadType;
        p.extendedSequence = held->extendedSequence;
        p.timestamp = held->timestamp;
        p.ssrc = held->ssrc;
        p.csrcCount = held->csrcCount;
        p.csrcs = held->csrcs;
        p.paddingLength = held->paddingLength;
        p.headerExtension = held->headerExtension.empty() ? nullptr : held->headerExtension.data();
        p.headerExtensionLength = held->headerExtensionLength;
        p.payload = held->payload.data();
        p.payloadLength = held->payload.size();
        p.arrivalUs = arrival;
        ++_delivered;
        _sink.packetSinkWrite(p);
    }
    ReceivedRtpPacket p;
    p.marker = marker;
    p.payloadType = payloadType;
    p.extendedSequence = extendedSequence;
    p.timestamp = timestamp;
    p.ssrc = ssrc;
    p.csrcCount = csrcCount;
    p.csrcs = csrcs;
    p.paddingLength = paddingLength;
    p.headerExtension = extension;
    p.headerExtensionLength = extensionLength;
    p.payload = payload;
    p.payloadLength = payloadLength;
    p.arrivalUs = arrival;
    ++_delivered;
    _sink.packetSinkWrite(p);
}

bool NetworkReceiver::admitNewcomerLocked(const krel::network::address& from, std::uint32_t ssrc,
                                          std::uint16_t sequence, double transit, std::int64_t nowUs,
                                          const std::function<HeldPacket()>& makeHeld,
                                          krel::optional<HeldPacket>& held) {
    NetworkShared& shared = _network._shared;
    // The address the stream was started towards (the answer's or the selected ICE pair's), and the
    // one the stream's source sends from: a newcomer there is the peer changing its SSRC.
    const bool expected = from == _network._expectedRtp || (shared.remoteSource && from == _sourceAddress);
    Newcomer* n = _newcomer ? &*_newcomer : nullptr;
    if (n && n->ssrc == ssrc && n->remote == from && sequence == static_cast<std::uint16_t>(n->sequence + 1)) {
        ++n->inSequence;
    } else {
        // A stranger does not push out a newcomer from the expected address while that one runs.
        if (n && n->expected && !expected && nowUs - n->lastUs < sourceTimeoutUs)
            return false;
        n = &_newcomer.emplace();
        n->remote = from;
        n->ssrc = ssrc;
        n->inSequence = 1;
        n->expected = expected;
    }
    n->sequence = sequence;
    n->lastUs = nowUs;
    // RFC 3550 appendix A.1: two packets in sequence before a source counts. Even then one from
    // elsewhere waits while the stream's source is live, so that datagrams from anyone cannot
    // displace the peer.
    const bool mayTakeOver = !shared.remoteSource || n->expected || nowUs - _sourceLastUs >= sourceTimeoutUs;
    if (n->inSequence < minSequential || !mayTakeOver) {
        n->held = makeHeld();
        n->transit = transit;
        return false;
    }
    auto& source = shared.remoteSource.emplace();
    source.ssrc = ssrc;
    source.reset(n->held.sequence, n->transit);
    source.update(sequence, transit);
    shared.remoteSsrc = ssrc;
    _sourceAddress = from;
    _sourceLastUs = nowUs;
    // The first of the two is numbered before any wrap the second may have made.
    n->held.extendedSequence = n->held.sequence;
    held = std::move(n->held);
    _newcomer.reset();
    _held.reset();
    return true;
}

void NetworkReceiver::learnAddressLocked(const krel::network::address* remote) {
    // Only the stream's source comes here, so the learned address moves only with a source that
    // passed probation.
    if (remote == nullptr || *remote == _network._learnedRtp)
        return;
    if (_candidateCount > 0 && _candidate == *remote) {
        if (++_candidateCount == addressLearningCount)
            _network._learnedRtp = *remote;
    } else {
        _candidate = *remote;
        _candidateCount = 1;
    }
}

} // namespace Rtp::Private
