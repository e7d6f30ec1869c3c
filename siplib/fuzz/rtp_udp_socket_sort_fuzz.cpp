// libFuzzer target: the sorting of a datagram received on an RTP socket into STUN for the tick, media
// for the owner (unwrapped from TURN ChannelData or a Data indication) or nothing.
//
// Input: one control byte (bit 0 gathering started, bit 1 socket started, bit 2 a TURN server is
// configured, bit 3 the datagram comes from it, bits 4-5 the number of channels), two big-endian
// channel numbers, then the datagram.
//
// Properties:
//  - nothing is queued before gathering, and nothing is delivered or queued that did not parse as
//    STUN while the socket is not started;
//  - what is queued parses as a STUN message;
//  - the sender is only ever replaced for a datagram from the TURN server, and then by a channel's
//    peer (ChannelData whose length field matches) or a Data indication's peer;
//  - delivered bytes are the whole datagram, its ChannelData payload or a Data indication's DATA;
//  - sorting again gives the same outcome.
#include "Rtp_UdpSocket.h"
#include "krel_net_stun.h"

#include "siplib_fuzz_seeds.h"
#include "siplib_fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace stun = krel::network::stun;
using Rtp::Private::UdpSocket;

krel::network::address at(std::uint32_t ipv4, std::uint16_t port) {
    krel::network::address a;
    a.ipv4 = ipv4;
    a.port = port;
    return a;
}

std::vector<std::uint8_t> stunBytes(std::int32_t cls, std::int32_t method) {
    stun::message m;
    m.message_class = cls;
    m.method = method;
    krel::array<char> out;
    stun::encode(m, out, true);
    return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
}

std::vector<std::uint8_t> seed(std::uint8_t control, const std::vector<std::uint8_t>& datagram) {
    std::vector<std::uint8_t> v{control, 0x40, 0x00, 0x7F, 0xFF};
    v.insert(v.end(), datagram.begin(), datagram.end());
    return v;
}

std::vector<std::vector<std::uint8_t>> seeds() {
    const auto request = stunBytes(stun::message_class::request, stun::method::binding);
    const auto response = stunBytes(stun::message_class::success_response, stun::method::binding);
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xAA};
    std::vector<std::uint8_t> channel = {0x40, 0x00, 0x00, static_cast<std::uint8_t>(rtp.size())};
    channel.insert(channel.end(), rtp.begin(), rtp.end());
    std::vector<std::uint8_t> channelStun = {0x7F, 0xFF, 0x00, static_cast<std::uint8_t>(request.size())};
    channelStun.insert(channelStun.end(), request.begin(), request.end());
    // A Data indication from the server about 203.0.113.1:7078 carrying the RTP bytes.
    stun::message m;
    m.message_class = stun::message_class::indication;
    m.method = stun::method::data;
    stun::attribute_ref ref = stun::add_attribute(m.attributes, stun::attribute::xor_peer_address);
    std::int32_t before = m.attributes.size();
    krel::network::address peer = at(0xCB007101, 7078);
    stun::xor_address(peer, m);
    stun::set_address(m.attributes, ref, peer);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    ref = stun::add_attribute(m.attributes, stun::attribute::data);
    before = m.attributes.size();
    stun::set_bytes(m.attributes, ref,
                    krel::array_const_ref<char>(reinterpret_cast<const char*>(rtp.data()), static_cast<std::int32_t>(rtp.size())));
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    krel::array<char> indication;
    stun::encode(m, indication, true);
    const std::vector<std::uint8_t> data(indication.data(), indication.data() + indication.size());
    return {seed(0x01, request),     seed(0x03, response), seed(0x02, rtp),       seed(0x2F, channel),
            seed(0x2F, channelStun), seed(0x27, channel),  seed(0x0F, data),      seed(0x2F, data),
            seed(0x03, data),        seed(0x00, request)};
}

bool isStun(const std::uint8_t* data, std::int32_t size) {
    stun::message m;
    krel::array<char> integrity;
    return size >= 20 && stun::decode(m, integrity, reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtp_udp_socket_sort_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6 || size > 0x10000)
        return 0;
    const std::uint8_t control = data[0];
    const krel::network::address server = at(0x7F000001, 3478);
    UdpSocket::TurnChannel channels[2];
    channels[0].number = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    channels[0].peer = at(0xCB007101, 7078);
    channels[1].number = static_cast<std::uint16_t>((data[3] << 8) | data[4]);
    channels[1].peer = at(0xCB007102, 7080);
    UdpSocket::SortInput input;
    input.queueing = (control & 1) != 0;
    input.started = (control & 2) != 0;
    if (control & 4)
        input.turnServer = &server;
    input.channels = krel::array_const_ref<UdpSocket::TurnChannel>(channels, std::min((control >> 4) & 3, 2));
    const krel::network::address source = (control & 8) != 0 ? server : at(0xC0000201, 5004);
    const std::uint8_t* datagram = data + 5;
    const auto length = static_cast<std::int32_t>(size - 5);

    const UdpSocket::Sorted sorted = UdpSocket::sortDatagram(input, source, datagram, length);
    const std::uint8_t* bytes = sorted.bytes(datagram);
    const bool fromServer = input.turnServer != nullptr && (control & 8) != 0;
    switch (sorted.action) {
    case UdpSocket::Sorting::Queue:
        SIPLIB_FUZZ_CHECK(input.queueing);
        SIPLIB_FUZZ_CHECK(isStun(bytes, sorted.size));
        SIPLIB_FUZZ_CHECK(sorted.remote == source);
        break;
    case UdpSocket::Sorting::Deliver:
        SIPLIB_FUZZ_CHECK(input.started);
        SIPLIB_FUZZ_CHECK(sorted.size > 0);
        if (!(sorted.remote == source)) {
            SIPLIB_FUZZ_CHECK(fromServer);
        }
        if (sorted.owned.empty() && sorted.offset == 0) {
            SIPLIB_FUZZ_CHECK(sorted.size == length && sorted.remote == source);
        } else if (sorted.owned.empty()) {
            // ChannelData: a channel's number and a length field that matches.
            SIPLIB_FUZZ_CHECK(fromServer && sorted.offset == 4 && sorted.size == length - 4);
            const std::uint16_t number = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
            SIPLIB_FUZZ_CHECK(((datagram[2] << 8) | datagram[3]) == length - 4);
            bool named = false;
            for (const auto& c : input.channels)
                named = named || (c.number == number && c.peer == sorted.remote);
            SIPLIB_FUZZ_CHECK(named);
        } else {
            // A Data indication's DATA: the datagram is STUN and the bytes lie inside it.
            SIPLIB_FUZZ_CHECK(fromServer && input.queueing && input.channels.empty());
            SIPLIB_FUZZ_CHECK(isStun(datagram, length));
            SIPLIB_FUZZ_CHECK(sorted.size < length);
            SIPLIB_FUZZ_CHECK(std::search(datagram, datagram + length, bytes, bytes + sorted.size) != datagram + length);
        }
        break;
    case UdpSocket::Sorting::Drop:
    case UdpSocket::Sorting::DropBeforeStart:
        break;
    }

    const UdpSocket::Sorted again = UdpSocket::sortDatagram(input, source, datagram, length);
    SIPLIB_FUZZ_CHECK(again.action == sorted.action && again.remote == sorted.remote && again.size == sorted.size);
    if (sorted.action == UdpSocket::Sorting::Deliver)
        SIPLIB_FUZZ_CHECK(std::memcmp(again.bytes(datagram), bytes, static_cast<std::size_t>(sorted.size)) == 0);
    return 0;
}
