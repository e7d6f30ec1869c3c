// libFuzzer target: the DTLS-SRTP receiver's entries on datagrams from the network.
//
// Input: records of a control byte, a 16-bit big-endian length and that many bytes. Control bit 0:
// the RTCP channel instead of RTP; bit 1: no sender address.
//  - a datagram is taken exactly when it has a DTLS record header whose length fits in it (content
//    type 20, 21, 22, 23 or 26, version FE FF or FE FD, at least 13 bytes) or the DTLS 1.3 unified
//    header (first byte 001xxxxx), as RFC 7983 and RFC 9147 lay them out;
//  - an exchange that is Inactive, or in Error (started without a certificate), takes such datagrams
//    without moving: its state stays, nothing is sent, no shared state is touched.
#include "Rtp_NetworkDtls.h"

#include "siplib_fuzz_seeds.h"
#include "tests/rtp_network_dtls_cases.h"

#include <cstdint>
#include <vector>

namespace {

using Rtp::Private::NetworkDtls;
using Bytes = std::vector<std::uint8_t>;

struct CountingNetwork : NetworkDtls::Owner {
    void dtlsSend(NetworkDtls::Channel, krel::array_const_ref<unsigned char>) override { ++sent; }
    bool dtlsRtcpMultiplexed() override { return false; }
    void dtlsWithSharedState(const SharedStateUse&) override { ++lent; }
    int sent = 0;
    int lent = 0;
};

// The layout, written out from the RFCs' byte positions rather than from the receiver's code.
bool reference(const std::uint8_t* d, std::size_t n) {
    if (n >= 1 && d[0] >= 0x20 && d[0] <= 0x3F)
        return true;
    if (n < 13)
        return false;
    const bool type = d[0] == 20 || d[0] == 21 || d[0] == 22 || d[0] == 23 || d[0] == 26;
    const bool version = d[1] == 254 && (d[2] == 255 || d[2] == 253);
    const std::size_t length = static_cast<std::size_t>(d[11]) * 256 + d[12];
    return type && version && 13 + length <= n;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    Bytes all;
    std::uint8_t control = 0;
    for (const auto& c : Rtp::test::dtlsClassificationCases()) {
        Bytes one = {control, static_cast<std::uint8_t>(c.datagram.size() >> 8),
                     static_cast<std::uint8_t>(c.datagram.size())};
        one.insert(one.end(), c.datagram.begin(), c.datagram.end());
        out.push_back(one);
        all.insert(all.end(), one.begin(), one.end());
        control = static_cast<std::uint8_t>((control + 1) & 3);
    }
    out.push_back(all);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("dtls_incoming_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CountingNetwork inactiveNet, failedNet;
    NetworkDtls inactive(inactiveNet, NetworkDtls::Settings{}, "Fuzz");
    NetworkDtls failed(failedNet, NetworkDtls::Settings{}, "Fuzz");
    failed.start(NetworkDtls::Mode::Active, krel::sdp::fingerprint{});
    SIPLIB_FUZZ_CHECK(failed.state() == NetworkDtls::State::Error);
    const krel::network::address from = krel::network::address::parse(krel::string_ref("127.0.0.1"), 5004, true);
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        std::size_t length = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        const krel::array_const_ref<unsigned char> d(data + at, static_cast<std::int32_t>(length));
        const krel::network::address* sender = (control & 2) ? nullptr : &from;
        const bool expected = reference(data + at, length);
        SIPLIB_FUZZ_CHECK(NetworkDtls::isDtlsDatagram(d) == expected);
        for (NetworkDtls* dtls : {&inactive, &failed}) {
            const bool taken = (control & 1) ? dtls->incomingRtcp(d, sender) : dtls->incomingRtp(d, sender);
            SIPLIB_FUZZ_CHECK(taken == expected);
        }
        at += length;
    }
    SIPLIB_FUZZ_CHECK(inactive.state() == NetworkDtls::State::Inactive);
    SIPLIB_FUZZ_CHECK(failed.state() == NetworkDtls::State::Error);
    SIPLIB_FUZZ_CHECK(inactiveNet.sent == 0 && failedNet.sent == 0);
    SIPLIB_FUZZ_CHECK(inactiveNet.lent == 0 && failedNet.lent == 0);
    return 0;
}
