// RTCP of a stream's network path on the main loop: received compound packets (after SRTCP) read into
// the stream's record, and the reports written, protected and sent.

#include "Rtp_Network.h"

#include "krel_incident.h"

namespace Rtp::Private {

void Network::startRtcp() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_rtcpRunning || _state != State::Started)
            return;
        _rtcpRunning = true;
    }
    ctrlWrite(NetworkRtcp::Request::Start);
    _rtcpTimer.post_delayed(krel::make_message([this] { rtcpTimerFired(); }),
                            static_cast<std::int32_t>(NetworkRtcp::nextWriteDelayMs(draw(NetworkRtcp::RandomIntervalMs))));
}

void Network::rtcpTimerFired() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_rtcpRunning)
            return;
    }
    ctrlWrite(NetworkRtcp::Request::Periodic);
    _rtcpTimer.post_delayed(krel::make_message([this] { rtcpTimerFired(); }),
                            static_cast<std::int32_t>(NetworkRtcp::nextWriteDelayMs(draw(NetworkRtcp::RandomIntervalMs))));
}

void Network::ctrlWriteRequests() {
    std::vector<bool> requests;
    _writeRequests.read(requests);
    for (const bool request : requests)
        if (request)
            ctrlWrite(NetworkRtcp::Request::KeyFrame);
}

void Network::ctrlWrite(std::uint32_t requests) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool keyExchangeRunning = keyExchangeInProgress();
    std::lock_guard<std::mutex> sharedGuard(_shared.lock);
    std::lock_guard<std::mutex> guard(_lock);
    if (_state != State::Started || !_dataSocket || keyExchangeRunning)
        return;
    // Never plain RTCP where SRTP is required, nor under keys that expired or cannot protect.
    if (srtpRequired() && !_shared.srtp)
        return;
    if (_shared.srtp && (!_shared.srtp->hasTransform() || _shared.srtp->isKeyExpired(_shared.ssrc)))
        return;

    NetworkRtcp::WriteContext context;
    context.ourSsrc = _shared.ssrc;
    context.ntpNow = _shared.clock->ntpNow();
    context.rtpNow = _shared.rtpNow();
    context.nowUs = _shared.clock->nowUs();
    context.sentPackets = _shared.srPacketCount;
    context.sentOctets = _shared.srOctetCount;
    context.remoteSource = _shared.remoteSource ? &*_shared.remoteSource : nullptr;
    context.audio = _options.audio;
    NetworkRtcp::XrSource xr;
    if (_options.audio && _shared.xrStats) {
        xr.ssrc = _shared.remoteSsrc;
        xr.packetDurationMs = _shared.packetDurationMs;
        xr.stats = _shared.xrStats.get();
        context.xrSource = &xr;
    }
    context.cname = _options.settings->CName.view();
    context.remoteSsrc = _shared.remoteSsrc;
    context.clockRate = _shared.clockRateKhz * 1000;
    Rtcp::Buffer packet;
    NetworkRtcp::writeCompound(requests, context, packet);
    if (_shared.srtp && !_shared.srtp->protectRtcp(packet, _shared.ssrc))
        return;
    sendRtcpLocked(packet.view());
}

void Network::sendRtcpLocked(krel::array_const_ref<unsigned char> datagram) {
    NetworkSocket* socket = _rtcpMultiplexed ? _dataSocket.get() : _controlSocket.get();
    if (!socket)
        return;
    socket->send(datagram);
    ++_rtcpSent;
}

bool Network::rtcpFromPeerLocked(const krel::network::address& from) const {
    if (from == krel::network::address{})
        return false;
    if (from == _expectedRtcp || (_rtcpMultiplexed && from == _expectedRtp))
        return true;
    // The host the stream's source was accepted from, on the port its RTCP comes from: the source's
    // own with rtcp-mux, the negotiated RTCP port without.
    if (!_shared.remoteSource)
        return false;
    krel::network::address peer = _receiver._sourceAddress;
    if (peer == krel::network::address{})
        return false;
    if (!_rtcpMultiplexed)
        peer.port = _expectedRtcp.port;
    return from == peer;
}

void Network::ctrlRead() {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::vector<IncomingRtcpPacket> packets;
    _controlQueue.read(packets);
    for (IncomingRtcpPacket& packet : packets) {
        bool recognised = false;
        bool decrypted = false;
        {
            std::lock_guard<std::mutex> sharedGuard(_shared.lock);
            krel::array_const_ref<unsigned char> compound = packet.bytes.view();
            if (_shared.srtp) {
                // The sender SSRC of the first packet names the SRTCP stream (RFC 3711 section 3.4).
                if (packet.bytes.size() < 8) {
                    ++_rtcpRejected;
                    continue;
                }
                const unsigned char* b = packet.bytes.data();
                const std::uint32_t ssrc = std::uint32_t{b[4]} << 24 | std::uint32_t{b[5]} << 16 |
                                           std::uint32_t{b[6]} << 8 | b[7];
                if (_shared.srtp->unprotectRtcp(packet.bytes, ssrc) != NetworkSrtp::Result::Decrypted) {
                    ++_rtcpRejected;
                    continue;
                }
                decrypted = true;
                compound = packet.bytes.view();
            } else if (srtpRequired()) {
                ++_rtcpRejected;
                continue;
            }
            NetworkRtcp::ReadContext context;
            context.ourSsrc = _shared.ssrc;
            context.ntpNow = _shared.clock->ntpNow();
            context.nowUs = _shared.clock->nowUs();
            context.remoteSource = _shared.remoteSource ? &*_shared.remoteSource : nullptr;
            recognised = NetworkRtcp::readCompound(compound, context, _shared.peer);
            if (recognised) {
                std::lock_guard<std::mutex> guard(_lock);
                // SRTCP that opened is the peer's; plain RTCP anyone can send, and where ours goes
                // must not follow a stranger's.
                if (_state == State::Started && (decrypted || rtcpFromPeerLocked(packet.remote)))
                    _learnedRtcp = packet.remote;
            }
        }
        if (decrypted) {
            _dtlsExchange->keyExchangeProtectedPacketArrived(NetworkKeyExchange::Channel::Rtcp);
            if (_zrtp)
                _zrtp->keyExchangeProtectedPacketArrived(NetworkKeyExchange::Channel::Rtcp);
        }
        if (recognised)
            ++_rtcpRead;
        else
            ++_rtcpRejected;
    }
}

} // namespace Rtp::Private
