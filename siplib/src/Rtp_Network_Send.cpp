// The sending path of a stream: RTP headers (RFC 3550 section 5.1), RFC 4733 telephone events, the
// keep-alive tick, SRTP protection and the counters RTCP reports.

#include "Rtp_Network.h"

#include "krel_incident.h"

namespace Rtp::Private {

namespace {

void appendBig16(krel::array<unsigned char>& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}
void appendBig32(krel::array<unsigned char>& out, std::uint32_t v) {
    appendBig16(out, v >> 16);
    appendBig16(out, v);
}

krel::array_const_ref<char> chars(krel::array_const_ref<unsigned char> bytes) {
    return krel::array_const_ref<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace

NetworkSender::NetworkSender(Network& network) : _network(network) {
    std::lock_guard<std::mutex> guard(network._shared.lock);
    _packetCountAtConstruction = network._shared.packetsSent;
}

void NetworkSender::resetLocked() noexcept {
    _eventStarted = 0;
    _eventEnded = 1;
    _eventStartTimestamp = 0;
    _eventEndTimestamp = 0;
}

const char* NetworkSender::refusalLocked(bool keyExchangeRunning) const {
    const NetworkShared& shared = _network._shared;
    if (!_network._dataSocket)
        return "Data socket is not available.";
    if (_network._state != Network::State::Started)
        return "Network is not in Started state.";
    if (_network.srtpRequired() && !shared.srtp)
        return "SRTP is required, but is not ready yet.";
    // Keys that cannot protect must not let the packet go out in the clear.
    if (shared.srtp && !shared.srtp->hasTransform())
        return "SRTP keys cannot protect.";
    if (shared.srtp && shared.srtp->isKeyExpired(shared.ssrc))
        return "Master SRTP key has expired.";
    if (keyExchangeRunning)
        return "SRTP key exchange is still in progress.";
    return nullptr;
}

bool NetworkSender::payloadSinkReady() {
    const bool keyExchangeRunning = _network.keyExchangeInProgress();
    std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
    std::lock_guard<std::mutex> guard(_network._lock);
    // The key's expiry is left to the write, which refuses it.
    return _network._dataSocket && _network._state == Network::State::Started &&
           !(_network.srtpRequired() && !_network._shared.srtp) && !keyExchangeRunning;
}

void NetworkSender::payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                     std::int32_t length) {
    if (payload == nullptr || length < 0)
        return;
    const bool keyExchangeRunning = _network.keyExchangeInProgress();
    std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
    std::lock_guard<std::mutex> guard(_network._lock);
    if (refusalLocked(keyExchangeRunning) != nullptr)
        return;
    writeMediaLocked(marker, timestamp, payload, length);
}

void NetworkSender::payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                    std::int32_t length, bool force) {
    if (payload == nullptr || length <= 0)
        return;
    const bool keyExchangeRunning = _network.keyExchangeInProgress();
    std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
    std::lock_guard<std::mutex> guard(_network._lock);
    if (refusalLocked(keyExchangeRunning) != nullptr || timestamp == _lastSentTimestamp)
        return;
    const std::int64_t now = _network._shared.clock->nowUs();
    if (force || !_sentAny || now - _lastSendUs >= keepAliveAfterUs)
        writeMediaLocked(marker, timestamp, payload, length);
}

void NetworkSender::writeMediaLocked(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                     std::int32_t length) {
    NetworkShared& shared = _network._shared;
    _lastSentTimestamp = timestamp;
    _lastSendUs = shared.clock->nowUs();
    _sentAny = true;

    // The first three packets of a stream carry the marker whatever the caller asks, so that a
    // receiver that lost the first one still sees a start.
    const bool mark = marker || shared.sequenceCounter - shared.initialSequence < 3;
    const std::uint16_t sequence = static_cast<std::uint16_t>(shared.sequenceCounter);
    _packet.clear();
    _packet.push_back(0x80);
    _packet.push_back(static_cast<unsigned char>((mark ? 0x80 : 0) | (shared.payloadType & 0x7F)));
    appendBig16(_packet, sequence);
    appendBig32(_packet, timestamp);
    appendBig32(_packet, shared.ssrc);
    _packet.append(krel::array_const_ref<unsigned char>(payload, length));
    if (!protectAndSendLocked(length, sequence))
        return;
    ++shared.sequenceCounter;
    ++shared.packetsSent;
    shared.bytesSent += static_cast<std::uint64_t>(_packet.size());
    ++shared.srPacketCount;
    shared.srOctetCount += static_cast<std::uint32_t>(length);
}

bool NetworkSender::protectAndSendLocked(std::int32_t payloadLength, std::uint16_t sequence) {
    NetworkShared& shared = _network._shared;
    if (shared.srtp) {
        const std::uint64_t number = shared.packetsSent - _packetCountAtConstruction + 1;
        const bool logged = _network.packetLogged(number);
        const std::int32_t plainSize = _packet.size();
        // The plain packet is kept for the log only when its bytes are to be written at all.
        krel::array<unsigned char> plain;
        if (logged && _network._options.logPacketBytes)
            plain = krel::array<unsigned char>(_packet.view());
        if (!shared.srtp->protectRtp(_packet, sequence, shared.ssrc, payloadLength))
            return false;
        if (logged)
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _network._options.label.view())) {
                s.message("Rtp::Private::NetworkSender");
                s.details("\nEncrypted SRTP packet #%{}", number);
                s.add_field("SSRC", shared.ssrc);
                s.add_field("Sequence Number", std::uint32_t{sequence});
                s.add_field("Payload Type", std::uint32_t{_packet[1] & 0x7Fu});
                s.add_field("RTP Packet Size", plainSize);
                s.add_field("SRTP Packet Size", _packet.size());
                if (_network._options.logPacketBytes) {
                    s.add_formatted_field("RTP Packet", "%{encode:HEX}", chars(plain.view()));
                    s.add_formatted_field("SRTP Packet", "%{encode:HEX}", chars(_packet.view()));
                }
            }
    }
    _network._dataSocket->send(_packet.view());
    return true;
}

std::int32_t NetworkSender::payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) {
    const bool keyExchangeRunning = _network.keyExchangeInProgress();
    std::lock_guard<std::mutex> sharedGuard(_network._shared.lock);
    std::lock_guard<std::mutex> guard(_network._lock);
    NetworkShared& shared = _network._shared;
    const Rtp::Settings& settings = *_network._options.settings;

    const char* reason = nullptr;
    if (!_network._dataSocket)
        reason = "Data socket is not available.";
    else if (_network._state != Network::State::Started)
        reason = "Network is not in Started state.";
    else if (shared.telephoneEventPayloadType < 0)
        reason = "Session doesn't allow DTMF payload.";
    else
        reason = refusalLocked(keyExchangeRunning);
    if (reason != nullptr) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION, _network._options.label.view())) {
            s.message("Rtp::Private::NetworkSender::payloadSinkWriteDTMF");
            s.details("\nIgnoring DTMF event.");
            s.add_field("Reason", krel::string_ref(reason));
            s.add_field("Timestamp", timestamp);
            s.add_field("Code", std::uint32_t{code});
            s.add_field("Is End", krel::string_ref(end ? "Yes" : "No"));
        }
        return 0;
    }

    _lastSentTimestamp = timestamp;
    _lastSendUs = shared.clock->nowUs();
    _sentAny = true;

    bool marker = false;
    if (_eventStarted == 1 || (_eventEnded == 1 && end)) {
        if (end && _eventEnded == 0) {
            _eventStarted = 0;
            _eventEnded = 1;
            _eventEndTimestamp = timestamp;
        }
    } else {
        marker = true;
        _eventStarted = 1;
        _eventEnded = 0;
        _eventStartTimestamp = timestamp;
    }

    const std::uint32_t difference = (end ? _eventEndTimestamp : timestamp) - _eventStartTimestamp;
    std::uint64_t duration = difference <= 1 ? 1 : difference;
    const bool enforce8k = settings.DtmfRfc2833_.EnforceDurationIn8kHzTimestampUnits;
    if (enforce8k && shared.clockRateKhz != 0 && shared.clockRateKhz != 8)
        duration = duration * 8 / shared.clockRateKhz;
    duration = duration < 1 ? 1 : (duration > 65535 ? 65535 : duration);

    const std::uint16_t sequence = static_cast<std::uint16_t>(shared.sequenceCounter);
    _packet.clear();
    _packet.push_back(0x80);
    _packet.push_back(static_cast<unsigned char>((marker ? 0x80 : 0) | (shared.telephoneEventPayloadType & 0x7F)));
    appendBig16(_packet, sequence);
    appendBig32(_packet, _eventStartTimestamp);
    appendBig32(_packet, shared.ssrc);
    _packet.push_back(code);
    _packet.push_back(static_cast<unsigned char>((end ? 0x80 : 0) | (settings.DtmfRfc2833_.Volume & 0x3F)));
    appendBig16(_packet, static_cast<std::uint32_t>(duration));

    if (auto s = krel::incident::log_debug(KREL_LOCATION, _network._options.label.view())) {
        s.message("Rtp::Private::NetworkSender::payloadSinkWriteDTMF");
        s.details("\nWriting DTMF payload.");
        s.add_field("Timestamp", timestamp);
        s.add_field("Code", std::uint32_t{code});
        s.add_field("Is End", krel::string_ref(end ? "Yes" : "No"));
        s.add_field("Marker Bit", krel::string_ref(marker ? "Yes" : "No"));
        s.add_field("Event Started", std::uint32_t{_eventStarted});
        s.add_field("Event Ended", std::uint32_t{_eventEnded});
        s.add_field("Event Start Timestamp", _eventStartTimestamp);
        s.add_field("Volume", settings.DtmfRfc2833_.Volume);
        s.add_field("Enforce Duration In 8 kHz TUs", krel::string_ref(enforce8k ? "Yes" : "No"));
        s.add_field("Duration in Codec TUs", difference);
        if (shared.clockRateKhz != 0)
            s.add_formatted_field("Clock", "%{} kHz", shared.clockRateKhz);
        else
            s.add_field("Clock", krel::string_ref("nullptr"));
        s.add_field("Duration", static_cast<std::uint32_t>(duration));
        if (_network._options.logPacketBytes)
            s.add_formatted_field("Packet", "%{encode:HEX}", chars(_packet.view()));
    }

    if (!protectAndSendLocked(4, sequence))
        return 0;
    ++shared.sequenceCounter;
    ++shared.packetsSent;
    ++shared.srPacketCount;
    shared.bytesSent += static_cast<std::uint64_t>(_packet.size());
    shared.srOctetCount += 4;
    return _packet.size();
}

// ---- the stream's tick

void Network::tick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length, bool force) {
    _sender.payloadSinkTick(marker, timestamp, payload, length, force);
    bool requested = false;
    {
        std::lock_guard<std::mutex> sharedGuard(_shared.lock);
        requested = _shared.firPending;
        _shared.firPending = false;
    }
    if (!requested)
        return;
    // On the main loop this becomes a report with a picture-loss indication.
    (void)_writeRequestSink.write(true);

    // RFC 2032 full intra request, for peers that predate RFC 4585.
    const bool keyExchangeRunning = keyExchangeInProgress();
    std::lock_guard<std::mutex> sharedGuard(_shared.lock);
    std::lock_guard<std::mutex> guard(_lock);
    Rtcp::Buffer fir;
    Rtcp::writeFullIntraRequest(fir, _shared.ssrc);
    if (_state != State::Started || keyExchangeRunning || (srtpRequired() && !_shared.srtp))
        return;
    if (_shared.srtp && (_shared.srtp->isKeyExpired(_shared.ssrc) || !_shared.srtp->protectRtcp(fir, _shared.ssrc)))
        return;
    sendRtcpLocked(fir.view());
}

} // namespace Rtp::Private
