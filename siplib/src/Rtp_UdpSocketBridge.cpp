#include "Rtp_UdpSocketBridge.h"

#include "krel_formatter.h"

namespace Rtp::Bridge {

void format_value(krel::string& out, const LocalInterface& value, krel::array_const_ref<char> /*modifier*/) {
    if (value.nat64Prefix)
        krel::format(out, "%{} [%{}@%{}, NAT64 prefix: %{}]", value.label, value.localAddress, value.interfaceName,
                     *value.nat64Prefix);
    else
        krel::format(out, "%{} [%{}@%{}]", value.label, value.localAddress, value.interfaceName);
}

} // namespace Rtp::Bridge

namespace Rtp::Private {

krel::array_const_ref<char> socketKindName(SocketKind kind) noexcept {
    switch (kind) {
    case SocketKind::Other:
        return "Other";
    case SocketKind::AudioRtp:
        return "Audio RTP";
    case SocketKind::AudioRtcp:
        return "Audio RTCP";
    case SocketKind::VideoRtp:
        return "Video RTP";
    case SocketKind::VideoRtcp:
        return "Video RTCP";
    }
    return "!!!";
}

krel::array_const_ref<char> socketStateName(std::int32_t state) noexcept {
    switch (state) {
    case 0:
        return "Initializing";
    case 1:
        return "Ready";
    case 2:
        return "Started";
    case 3:
        return "Error";
    default:
        return "!!!";
    }
}

SocketKindTraits socketKindTraits(SocketKind kind) noexcept {
    switch (kind) {
    case SocketKind::AudioRtp:
        return {"Rtp-Audio", 8, true};
    case SocketKind::AudioRtcp:
        return {"Rtp-Audio", 5, false};
    case SocketKind::VideoRtp:
        return {"Rtp-Video", 9, true};
    case SocketKind::VideoRtcp:
        return {"Rtp-Video", 6, false};
    case SocketKind::Other:
        break;
    }
    return {"Rtp-Other", 10, false};
}

} // namespace Rtp::Private
