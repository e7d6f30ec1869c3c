#pragma once

// Opus (RFC 6716) bound to the codec interfaces through libopus, with the RTP payload format and SDP
// parameters of RFC 7587. One channel at the negotiated bandwidth (8000, 16000 or 48000 Hz), the VoIP
// application, frames of 10, 20, 40 or 60 ms; lost packets are restored from the in-band FEC of the
// packet after them when the peer sends it, else concealed by libopus.
//
// Format parameters written: "maxplaybackrate=<Bandwidth>", then ";maxaveragebitrate=<bit rate>" when
// a bit rate from 6000 to 510000 is set, ";useinbandfec=1", ";usedtx=1" and ";cbr=1" (VBR off) as
// the parameters say. Read from the peer (names ignoring case, the first of a name counting, values
// exactly): maxplaybackrate (else maxcodedaudiobandwidth nb/wb/swb/fb) caps Bandwidth;
// maxaveragebitrate from 6000 to 510000 sets the bit rate; useinbandfec and usedtx stay on only when
// the peer says "1"; cbr "1" turns VBR off. "stereo" is a receive preference the mono encoder need
// not follow; ptime is the session's.
//
// libopus failures are logged as warnings with the error's code and name and give 0 bytes or 0
// samples; an encoder or decoder whose libopus state could not be made codes nothing.
//
// Threads and failures as in Rtp_CodecInfo.h.

#include <cstdint>
#include <memory>

#include "Rtp_CodecInfo.h"
#include "krel_string.h"

namespace Rtp::Codec::Opus {

class Info final : public Bridge::IAudioCodecInfo {
public:
    Info();
    void commonCodecInfoWriteFormatParameters(krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                              const MediaParameters& parameters) const override;
    void commonCodecInfoReadFormatParameters(MediaParameters& parameters, const krel::sdp::media_description& media,
                                             krel::string_ref payloadNumber) const override;
    // The nearest of 10, 20, 40 and 60 ms; a tie goes to the shorter (15 gives 10, 30 gives 20).
    std::int32_t commonCodecInfoAdjustPacketTime(std::int32_t milliseconds) const override;
    // The negotiated Bandwidth.
    std::int32_t audioCodecInfoSampleRate(const MediaParameters& parameters) const override;
    // Frame size = adjusted packet time x Bandwidth / 1000; largest payload = MTU - 40, an MTU of 0 or
    // below counting as 4096. Complexity and bit rate (when set), FEC, expected loss, DTX and VBR are
    // applied in that order, and again to every clone.
    std::unique_ptr<Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const MediaParameters& parameters) const override;
    std::unique_ptr<Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const MediaParameters& parameters) const override;
};

// The "Error Code" text of a libopus result: the number, then "; OPUS_OK" ... "; OPUS_ALLOC_FAIL" for
// the known codes (0 to -7).
krel::string errorCodeText(std::int32_t code);

} // namespace Rtp::Codec::Opus
