#pragma once

// Their descriptions that the acceptance tests and the acceptance fuzz target share: each with the
// settings it runs against (the flag byte of the fuzz input).

#include <cstdint>
#include <string>

#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "rtp_session_test_support.h"

namespace Rtp::test {

// Bits 0-1: SDES mode (0 Disabled, 1 Best Effort, 2 Required); bit 2: opportunistic SRTP; bit 3:
// rtcp-mux enabled; bit 4: their codec order; bit 5: video desired; bit 6: text messages desired.
struct AcceptanceCase {
    std::uint8_t flags;
    const char* media;
};

inline Settings acceptanceSettings(std::uint8_t flags) {
    Settings s = plainSettings();
    const std::uint8_t sdes = flags & 3;
    for (Settings::Srtp* srtp : {&s.Srtp_.Incoming, &s.Srtp_.Outgoing}) {
        srtp->Sdes_.Mode = sdes == 0   ? Settings::SecurityMode::Disabled
                           : sdes == 1 ? Settings::SecurityMode::BestEffort
                                       : Settings::SecurityMode::Required;
        srtp->EnableOpportunisticSrtp = (flags & 4) != 0;
    }
    s.EnableRtcpMux = (flags & 8) != 0;
    s.perNetworkType(NetworkType::Wifi).HonorTheirCodecList = (flags & 16) != 0;
    return s;
}

inline std::uint32_t acceptanceDesiredMedia(std::uint8_t flags) {
    std::uint32_t desired = Session::DesiredAudio;
    if ((flags & 32) != 0)
        desired |= Session::DesiredIncomingVideo | Session::DesiredOutgoingVideo;
    if ((flags & 64) != 0)
        desired |= Session::DesiredTextMessage;
    return desired;
}

inline std::string acceptanceText(const char* media) {
    return std::string("v=0\r\no=- 1 1 IN IP4 198.51.100.1\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n") +
           media;
}

#define RTP_ACCEPTANCE_KEY30 "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"

inline constexpr AcceptanceCase acceptanceCases[] = {
    {0, "m=audio 30000 RTP/AVP 9 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"},
    {16, "m=audio 30000 RTP/AVP 9 0\r\n"},
    {0, "m=audio 30000 rtp/avp 999 -1 0000 0 0\r\n"},
    {0, "m=audio 65535 RTP/AVP 0\r\n"},
    {0, "m=audio 30000 RTP/AVP 0\r\na=rtcp:0\r\n"},
    {0, "m=audio 30000 RTP/AVP 0\r\na=rtcp:40009 IN IP4 198.51.100.9\r\n"},
    {0, "m=audio 30000 RTP/AVP 0\r\nc=IN IP6 64:ff9b::c633:6407\r\n"},
    {8,
     "m=audio 30000 RTP/AVP 0\r\na=rtcp-mux\r\na=candidate:1 1 UDP 2130706431 198.51.100.7 30000 typ host\r\n"
     "a=candidate:1 2 UDP 2130706430 198.51.100.7 30001 typ host\r\na=ice-ufrag:abcd\r\n"
     "a=ice-pwd:0123456789012345678901\r\n"},
    {0, "m=audio 70000 RTP/AVP 0\r\nm=audio 00 RTP/AVP 0\r\nm=Audio 30000 RTP/AVP 0\r\n"},
    {1, "m=audio 30000 RTP/AVP 0\r\nm=audio 30010 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
        "inline:" RTP_ACCEPTANCE_KEY30 "\r\n"},
    {2, "m=audio 30000 RTP/SAVP 0\r\na=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:" RTP_ACCEPTANCE_KEY30
        "|2^20|3:2\r\n"},
    {2, "m=audio 30000 RTP/SAVP 0\r\na=crypto:1 F8_128_HMAC_SHA1_80 inline:" RTP_ACCEPTANCE_KEY30 "\r\n"},
    {5, "m=audio 30000 RTP/AVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" RTP_ACCEPTANCE_KEY30 "\r\n"},
    {2, "m=audio 30000 RTP/AVP 0\r\n"},
    {96, "m=message 30020 TCP/MSRP *\r\na=path:msrp://198.51.100.7:30020/a;tcp\r\nm=audio 30000 RTP/AVP 0\r\n"
         "m=video 30002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"},
    {64, "m=message 30000 TCP/MSRP *\r\na=file-transfer-id:xyz\r\nm=message 30000 RTP/AVP *\r\n"},
    {32, "m=video 30002 RTP/AVP 97 96 96\r\na=rtpmap:97 VP8/90000\r\na=rtpmap:96 H264/90000/2\r\n"},
    {0, "m=audio 30000 UDP/TLS/RTP/SAVP 0\r\na=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\n"},
};

// The properties every run of the acceptance keeps, whatever their description: one line of ours per
// line of theirs; an accepted record names a line of its kind that we answer on a port, with a codec
// of theirs under its payload number, real ports and, for an SDES choice, one answering crypto line
// with their tag and key lengths of its suite; every other line of ours is disabled and carries none
// of their attributes; our description writes and reads back line for line. Empty when all hold.
inline std::string acceptanceFault(const krel::sdp::session_description& theirs,
                                   const krel::sdp::session_description& ours, const StreamInfo* audio,
                                   const StreamInfo* video, bool accepted) {
    if (ours.media.size() != theirs.media.size())
        return "line count";
    if (accepted != (audio != nullptr || video != nullptr))
        return "result";
    const auto checkInfo = [&](const StreamInfo* info, const char* kind) -> std::string {
        if (!info)
            return {};
        if (info->MediaIndex < 0 || info->MediaIndex >= theirs.media.size())
            return "index";
        const auto& their = theirs.media[info->MediaIndex];
        const auto& our = ours.media[info->MediaIndex];
        if (text(their.media.view()) != kind || our.port.view() == krel::string_ref("0"))
            return "accepted line";
        if (info->PayloadMap.size() == 0 || info->Selected.empty())
            return "payload map";
        bool listed = false;
        for (const auto& f : their.formats)
            listed = listed || text(f.view()) == std::to_string(info->ChosenPayload);
        if (!listed || info->ChosenName.empty())
            return "chosen codec";
        if (info->RemoteRtp.port == 0 || info->RemoteRtcp.port == 0)
            return "ports";
        if (info->NegotiatedCrypto) {
            const auto p = krel::srtp::parameters_of(info->NegotiatedCrypto->Suite);
            if (our.attributes.crypto.size() != 1 ||
                our.attributes.crypto[0].tag.view() != info->NegotiatedCrypto->Tag.view() ||
                info->NegotiatedCrypto->TheirMasterKey.size() != p.master_key_length ||
                info->NegotiatedCrypto->OurMasterSalt.size() != p.master_salt_length ||
                info->NegotiatedCrypto->Mki.size() > 8)
                return "crypto";
        }
        return {};
    };
    if (auto f = checkInfo(audio, "audio"); !f.empty())
        return f;
    if (auto f = checkInfo(video, "video"); !f.empty())
        return f;
    for (std::int32_t i = 0; i < ours.media.size(); ++i) {
        if ((audio && audio->MediaIndex == i) || (video && video->MediaIndex == i))
            continue;
        const auto& line = ours.media[i];
        if (line.port.view() != krel::string_ref("0") || !line.attributes.crypto.empty() ||
            !line.attributes.candidates.empty() || !line.attributes.path.empty() ||
            line.connections.size() != 1)
            return "rejected line " + std::to_string(i);
    }
    krel::sdp::session_description back;
    const krel::string written = krel::sdp::to_string(ours);
    if (!krel::sdp::parse(back, written.view()) || back.media.size() != ours.media.size())
        return "round trip";
    return {};
}

} // namespace Rtp::test
