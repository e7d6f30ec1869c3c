// The ICE agent's side of the RTP UDP socket: its connectivity checks queued on the row their local
// address names and retransmitted on the tick (a relayed candidate's as TURN Send indications, after
// a CreatePermission for the peer), and the Binding messages received for the agent, straight or in
// a Data indication from the TURN server, handed back through the ICE message.
#include "Rtp_UdpSocket_Ice.h"

#include <algorithm>

#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocket_p.h"
#include "krel_incident.h"

namespace Rtp::Private {

namespace stun = krel::network::stun;
using detail::isEmpty;
using krel::network::address;

namespace {

bool isRequest(const stun::message& m) noexcept { return m.message_class == stun::message_class::request; }

bool sameKey(const stun::message& m, const unsigned char (&cookie)[4], const unsigned char (&id)[12]) noexcept {
    return std::equal(m.magic_cookie, m.magic_cookie + 4, cookie) && std::equal(m.transaction_id, m.transaction_id + 12, id);
}

krel::string twoAddresses(const address& ice, const address& udp) {
    krel::string out;
    krel::string::append_formatted(out, "ICE: %{}\nUDP: %{}", ice, udp);
    return out;
}

krel::string iceAddress(const address& a) {
    krel::string out;
    krel::string::append_formatted(out, "ICE: %{}", a);
    return out;
}

} // namespace

bool UdpSocket::outgoingWindow() {
    ++_outgoingCount;
    const bool window = _outgoingCount % 500 < 50;
    if (_outgoingCount % 500 == 0 || _outgoingCount % 500 == 50) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::iceWritePacket\nOutgoing packet logging window just %{}.",
                      window ? "opened" : "closed");
            s.add_field("Origin", _logOrigin);
        }
    }
    return window;
}

void UdpSocket::handBack(IcePacketPtr packet) {
    // The agent may not take its packets for a while; past the bound the newest are dropped.
    if (_iceFinished.size() >= MaxFinishedIcePackets) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::handBack\nToo many packets wait for the ICE agent; packet dropped.");
            s.add_field("STUN Message", detail::stunText(packet->message));
            s.add_field("Origin", _logOrigin);
        }
        return;
    }
    _iceFinished.push_back(std::move(packet));
    _iceMessage.post();
}

void UdpSocket::failPacket(IcePacketPtr packet) {
    if (!isRequest(packet->message))
        return;
    packet->failed = true;
    handBack(std::move(packet));
}

void UdpSocket::iceWritePacket(IcePacketPtr packet) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!packet)
        return;
    const bool window = outgoingWindow();
    const State current = state();
    if (current != State::Ready && current != State::Started) {
        if (window) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::UdpSocket::iceWritePacket\nBad state; packet discarded.");
                s.add_field("Local Address", iceAddress(packet->localAddress));
                s.add_field("Remote Address", iceAddress(packet->remoteAddress));
                s.add_field("STUN Message", detail::stunText(packet->message));
                s.add_field("State", socketStateName(static_cast<std::int32_t>(current)));
                s.add_field("Origin", _logOrigin);
            }
        }
        failPacket(std::move(packet));
        return;
    }
    AddressEntry* row = nullptr;
    bool relayed = false;
    for (auto it = _rows.rbegin(); it != _rows.rend(); ++it) {
        if (packet->localAddress == it->localAddress ||
            (!isEmpty(it->mappedAddress[0]) && packet->localAddress == it->mappedAddress[0])) {
            row = &*it;
            break;
        }
        if (!isEmpty(it->relayedAddress) && packet->localAddress == it->relayedAddress) {
            row = &*it;
            relayed = true;
            break;
        }
    }
    const char* refusal = nullptr;
    if (row == nullptr)
        refusal = "The specified local address didn't match any\nentry in the internal table; packet discarded.";
    else if (row->pending.size() >= MaxPendingIcePackets)
        refusal = "Too many packets queued on this address; packet discarded.";
    if (refusal != nullptr) {
        if (window) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::UdpSocket::iceWritePacket\n%{}", refusal);
                s.add_field("Local Address", iceAddress(packet->localAddress));
                s.add_field("Remote Address", iceAddress(packet->remoteAddress));
                s.add_field("STUN Message", detail::stunText(packet->message));
                s.add_field("Origin", _logOrigin);
            }
        }
        failPacket(std::move(packet));
        return;
    }

    PendingIcePacket pending;
    pending.transmissionsLeft = isRequest(packet->message) ? StunTransaction::Transmissions : 1;
    pending.ticksToNext = 1;
    pending.currentInterval = StunTransaction::InitialInterval;
    if (!relayed) {
        pending.destination = packet->remoteAddress;
        pending.wire = packet->bytes;
    } else {
        // The permission is sent with the credentials the Allocate already earned.
        if (row->permission.realm().empty())
            row->permission.adoptCredentials(row->main);
        bool full = false;
        if (addPermission(*row, packet->remoteAddress, full)) {
            pending.ticksToNext = 5; // 0.5 s for the server to install the permission
            if (window) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                    s.message("Rtp::Private::UdpSocket::iceWritePacket\nUpdated Create Permission packet.");
                    s.add_field("Local Address", row->interface);
                    s.add_field("Remote Address", serverAddressFor(*row));
                    s.add_field("STUN Message", detail::stunText(row->permission.request()));
                    s.add_field("Origin", _logOrigin);
                }
            }
        } else if (full) {
            if (window) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                    s.message("Rtp::Private::UdpSocket::iceWritePacket\nNo room for another TURN permission; packet "
                              "discarded.");
                    s.add_field("Local Address", iceAddress(packet->localAddress));
                    s.add_field("Remote Address", iceAddress(packet->remoteAddress));
                    s.add_field("STUN Message", detail::stunText(packet->message));
                    s.add_field("Origin", _logOrigin);
                }
            }
            failPacket(std::move(packet));
            return;
        }
        pending.destination = serverAddressFor(*row);
        // RFC 5766 section 10.1: a Send indication carries no MESSAGE-INTEGRITY.
        stun::message send;
        send.message_class = stun::message_class::indication;
        send.method = stun::method::send;
        stun::new_transaction_id(send);
        detail::putAttribute(send.attributes, stun::attribute::xor_peer_address, [&](stun::attribute_ref ref) {
            stun::set_xor_address(send.attributes, ref, packet->remoteAddress, send);
        });
        detail::putAttribute(send.attributes, stun::attribute::data,
                             [&](stun::attribute_ref ref) { stun::set_bytes(send.attributes, ref, packet->bytes); });
        stun::encode(send, pending.wire, true);
    }
    if (window) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::iceWritePacket\nPacket queued for retransmission.");
            s.add_field("Local Address", twoAddresses(packet->localAddress, row->interface.localAddress));
            s.add_field("Remote Address", twoAddresses(packet->remoteAddress, pending.destination));
            s.add_field("STUN Message", detail::stunText(packet->message));
            s.add_field("Queue Size", static_cast<std::uint64_t>(row->pending.size() + 1));
            s.add_field("Origin", _logOrigin);
        }
    }
    pending.packet = std::move(packet);
    row->pending.push_back(std::move(pending));
}

bool UdpSocket::addPermission(AddressEntry& row, const address& peer, bool& full) {
    full = false;
    address ip = peer; // TURN permissions are per IP address (RFC 5766 section 8)
    ip.port = 0;
    std::vector<address> peers = row.permission.peers();
    if (std::find(peers.begin(), peers.end(), ip) != peers.end())
        return false;
    if (peers.size() >= MaxPermissionPeers) {
        full = true;
        return false;
    }
    peers.push_back(ip);
    row.permission.armRequest(stun::method::create_permission, krel::array<char>(), _server.get(), std::move(peers));
    // Sent at the next tick, then refreshed every 60 s (a permission lasts 300 s).
    row.permission.keepAlivePeriod = StunTransaction::KeepAlivePeriod;
    row.permission.keepAliveCountdown = 0;
    return true;
}

void UdpSocket::tickIceRequests(AddressEntry& row, std::uint32_t elapsed) {
    for (std::size_t n = row.pending.size(); n-- > 0;) {
        PendingIcePacket& p = row.pending[n];
        const bool due = static_cast<std::uint32_t>(p.ticksToNext) <= elapsed;
        p.ticksToNext -= static_cast<std::int32_t>(std::min<std::uint32_t>(elapsed, static_cast<std::uint32_t>(p.ticksToNext)));
        if (!due)
            continue;
        bool failed = p.transmissionsLeft == 0;
        if (!failed && _backend && _backend->udpSocketGetState() == Bridge::IUdpSocket::State::Started) {
            const address to = translate(row.interface.localAddress, p.destination, row.interface.nat64Prefix);
            const auto result = _backend->outgoingUdpDataSinkWrite(
                row.interface.localAddress, to, reinterpret_cast<const std::uint8_t*>(p.wire.data()), p.wire.size());
            failed = result.code != Bridge::OutgoingUdpDataSinkWriteResult::Written;
        }
        if (failed) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                s.message("Rtp::Private::UdpSocket::tick\nICE request timed out.");
                s.add_field("Local Address", twoAddresses(p.packet->localAddress, row.interface.localAddress));
                s.add_field("Remote Address", twoAddresses(p.packet->remoteAddress, p.destination));
                s.add_field("STUN Message", detail::stunText(p.packet->message));
                s.add_field("Origin", _logOrigin);
            }
            IcePacketPtr packet = std::move(p.packet);
            row.pending.erase(row.pending.begin() + static_cast<std::ptrdiff_t>(n));
            failPacket(std::move(packet));
            continue;
        }
        if (!isRequest(p.packet->message)) {
            row.pending.erase(row.pending.begin() + static_cast<std::ptrdiff_t>(n)); // sent once
            continue;
        }
        --p.transmissionsLeft;
        p.ticksToNext = p.currentInterval;
        p.currentInterval = std::min(StunTransaction::MaximumInterval, 2 * p.currentInterval);
    }
}

bool UdpSocket::iceReceivePacket(AddressEntry& row, const stun::message& message, const krel::array<char>& messageBytes,
                                 const ReceivedPacket& packet, int depth) {
    if (!_iceAttached)
        return false;
    if (message.method == stun::method::binding) {
        if (message.message_class == stun::message_class::indication)
            return false;
        if (message.message_class != stun::message_class::request) {
            // A response ends the request it answers, and counts only from the peer the request went to
            // (RFC 5245 section 7.1.3.1: the addresses must be symmetric).
            auto it = std::find_if(row.pending.rbegin(), row.pending.rend(), [&](const PendingIcePacket& p) {
                return sameKey(message, p.packet->message.magic_cookie, p.packet->message.transaction_id) &&
                       detail::sameEndpoint(packet.remote, p.packet->remoteAddress);
            });
            if (it == row.pending.rend())
                return false;
            row.pending.erase(std::next(it).base());
        }
        auto out = std::make_unique<IcePacket>();
        out->component = _component;
        out->localAddress = packet.local;
        out->remoteAddress = packet.remote;
        out->message = message;
        out->bytes.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(packet.data.data()),
                                                      packet.data.size()));
        out->messageBytes = messageBytes;
        handBack(std::move(out));
        return true;
    }
    // Data indications are believed only from the TURN server, and only once: what is inside is the
    // peer's, and a peer cannot wrap its datagram again in the server's name.
    if (message.method != stun::method::data || depth > 0 || !_server ||
        !detail::sameEndpoint(packet.remote, serverAddressFor(row)))
        return false;
    if (isEmpty(row.relayedAddress) || message.message_class != stun::message_class::indication)
        return false;
    ReceivedPacket relayed;
    relayed.local = row.relayedAddress;
    if (!detail::readAddress(relayed.remote, message, stun::attribute::xor_peer_address, true))
        return false;
    krel::string data;
    const stun::attribute_ref ref = stun::find_attribute(message.attributes, stun::attribute::data);
    if (ref.length == 0 || !stun::get_bytes(data, message.attributes, ref))
        return false;
    stun::message inner;
    krel::array<char> innerBytes;
    if (!stun::decode(inner, innerBytes, data.data(), static_cast<std::size_t>(data.size())))
        return false;
    relayed.data.append(krel::array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                            data.size()));
    if (_incomingCount % 500 < 50) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
            s.message("Rtp::Private::UdpSocket::iceReceivePacket\nReceived relayed packet from the TURN server.");
            s.add_field("Local Address", packet.local);
            s.add_field("Relayed Address", row.relayedAddress);
            s.add_field("Peer Address", relayed.remote);
            s.add_field("Relayed Packet", detail::stunText(inner));
            s.add_field("Relayed Data", detail::hexText(relayed.data.data(), relayed.data.size()));
            s.add_field("Origin", _logOrigin);
        }
    }
    return iceReceivePacket(row, inner, innerBytes, relayed, depth + 1);
}

void UdpSocket::iceCancelRequest(const krel::ice::check& key) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (auto row = _rows.rbegin(); row != _rows.rend(); ++row) {
        for (std::size_t n = row->pending.size(); n-- > 0;) {
            PendingIcePacket& p = row->pending[n];
            if (!sameKey(p.packet->message, key.magic_cookie, key.transaction_id))
                continue;
            IcePacketPtr doomed = std::move(p.packet);
            const address destination = p.destination;
            row->pending.erase(row->pending.begin() + static_cast<std::ptrdiff_t>(n));
            if (_outgoingCount % 500 < 50) { // the write's window: a cancel is no new packet
                if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
                    s.message("Rtp::Private::UdpSocket::iceCancelRequest\nPacket transmission cancelled.");
                    s.add_field("Local Address", twoAddresses(doomed->localAddress, row->interface.localAddress));
                    s.add_field("Remote Address", twoAddresses(doomed->remoteAddress, destination));
                    s.add_field("STUN Message", detail::stunText(doomed->message));
                    s.add_field("Queue Size", static_cast<std::uint64_t>(row->pending.size()));
                    s.add_field("Origin", _logOrigin);
                }
            }
        }
    }
}

void UdpSocket::iceReset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Private::UdpSocket::iceReset");
        s.add_field("Origin", _logOrigin);
    }
    for (AddressEntry& row : _rows)
        row.pending.clear();
    _iceAttached = false;
    _iceMessage.reset();
    _iceFinished.clear();
}

void UdpSocket::setIcePacketMessage(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _iceMessage = std::move(message);
    if (!_iceFinished.empty())
        _iceMessage.post();
    _iceAttached = true;
}

void UdpSocket::takeIcePackets(std::deque<IcePacketPtr>& out) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (out.empty()) {
        out.swap(_iceFinished);
        return;
    }
    for (IcePacketPtr& p : _iceFinished)
        out.push_back(std::move(p));
    _iceFinished.clear();
}

} // namespace Rtp::Private
