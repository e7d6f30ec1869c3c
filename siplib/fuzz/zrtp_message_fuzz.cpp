// libFuzzer target: a datagram on the RTP port through the ZRTP packet test, the CRC check, the
// message framing checks and the message reader.
//
// Properties:
//  - what the reader accepts, written back, reads again to the same record, and writing that record
//    gives the same bytes (read, write, read);
//  - an accepted message that carries no skipped content (every Hello code known) writes back to
//    exactly the bytes that were read;
//  - a packet that opens re-frames to the same datagram.
#include "Rtp_NetworkZrtp.h"
#include "tests/zrtp_message_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <vector>

namespace {

using Z = Rtp::Private::NetworkZrtp;
using Ref = krel::array_const_ref<unsigned char>;

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    std::uint16_t sequence = 1;
    for (const auto& c : Rtp::test::zrtp::messageCases()) {
        const auto message = Rtp::test::zrtp::bytesOf(c.hex);
        const auto packet = Z::framePacket(sequence++, 0x01020304, Ref(message.data(), static_cast<std::int32_t>(message.size())));
        out.emplace_back(packet.begin(), packet.end());
    }
    return out;
}

Ref view(const Z::Bytes& b) {
    return Ref(b.data(), static_cast<std::int32_t>(b.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("zrtp_message_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(Z::MaxDatagram))
        return 0;
    const Ref datagram(data, static_cast<std::int32_t>(size));
    const auto packet = Z::openPacket(datagram);
    // The CRC keeps most mutations out; the message inside is also read directly so that the reader
    // is reached whatever the CRC says.
    Z::Bytes message;
    if (packet) {
        const auto again = Z::framePacket(packet->sequence, packet->ssrc, view(packet->message));
        SIPLIB_FUZZ_CHECK(again == Z::Bytes(data, data + size));
        message = packet->message;
    } else if (size > 16) {
        message.assign(data + 12, data + size - 4);
    } else {
        return 0;
    }
    const auto type = Z::checkMessage(view(message));
    for (const auto negotiated : {Z::KeyAgreementType::Unspecified, Z::KeyAgreementType::Dh3k, Z::KeyAgreementType::Ec25}) {
        const auto first = Z::parseMessage(view(message), negotiated);
        if (!type)
            SIPLIB_FUZZ_CHECK(!first.ok());
        if (!first.ok())
            continue;
        SIPLIB_FUZZ_CHECK(Z::typeOf(first.value) == *type);
        const Z::Bytes written = Z::writeMessage(first.value);
        const auto second = Z::parseMessage(view(written), negotiated);
        SIPLIB_FUZZ_CHECK(second.ok());
        SIPLIB_FUZZ_CHECK(second.value == first.value);
        SIPLIB_FUZZ_CHECK(Z::writeMessage(second.value) == written);
        if (*type != Z::MessageType::Hello)
            SIPLIB_FUZZ_CHECK(written == message);
    }
    return 0;
}
