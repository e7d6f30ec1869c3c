#include "Rtp_NetworkCommon.h"

#include <chrono>

namespace Rtp::Private {

DatagramKind classifyDatagram(krel::array_const_ref<unsigned char> d, bool rtcpMultiplexed) noexcept {
    if (d.empty())
        return DatagramKind::Unknown;
    const unsigned char b = d[0];
    if (b <= 3)
        return DatagramKind::Stun;
    if (b >= 16 && b <= 19) {
        // RFC 6189 section 5: the ZRTP header is 12 bytes with the cookie "ZRTP" at bytes 4 to 7, then
        // at least the message's preamble and length.
        if (d.size() >= 16 && d[4] == 'Z' && d[5] == 'R' && d[6] == 'T' && d[7] == 'P')
            return DatagramKind::Zrtp;
        return DatagramKind::Unknown;
    }
    if (b >= 20 && b <= 63)
        return DatagramKind::Dtls;
    if (b >= 64 && b <= 79)
        return DatagramKind::TurnChannel;
    if (b >= 128 && b <= 191) {
        if (rtcpMultiplexed && Rtcp::isRtcpPacket(d))
            return DatagramKind::Rtcp;
        return DatagramKind::Rtp;
    }
    return DatagramKind::Unknown;
}

const char* datagramKindName(DatagramKind kind) noexcept {
    switch (kind) {
    case DatagramKind::Unknown: return "Unknown";
    case DatagramKind::Stun: return "STUN";
    case DatagramKind::Zrtp: return "ZRTP";
    case DatagramKind::Dtls: return "DTLS";
    case DatagramKind::TurnChannel: return "TURN Channel";
    case DatagramKind::Rtp: return "RTP";
    case DatagramKind::Rtcp: return "RTCP";
    }
    return "!!!";
}

namespace {

class SystemClock final : public NetworkClock {
public:
    std::int64_t nowUs() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::uint64_t ntpNow() override {
        // NTP counts from 1900; 2208988800 s lie between its epoch and 1970's.
        const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        const std::uint64_t seconds = static_cast<std::uint64_t>(since1970 / 1000000) + 2208988800u;
        const std::uint64_t fraction = (static_cast<std::uint64_t>(since1970 % 1000000) << 32) / 1000000;
        return seconds << 32 | fraction;
    }
};

} // namespace

NetworkClock& NetworkClock::system() {
    static SystemClock clock;
    return clock;
}

} // namespace Rtp::Private
