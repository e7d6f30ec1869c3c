#pragma once

// What the whole media stack shares and the RTP settings need of it: the network type with its
// names, the codec tuning record (CodecOptions) with its small enumerations, and the interface of
// the codec entries that the per-network codec lists hold.
//
// Plain values and constant tables: any thread.

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
} // namespace krel::xml

namespace Rtp {

// The kind of network a stream runs over; indexes the per-network settings.
enum class NetworkType : std::int32_t { Wifi = 0, ThreeG = 1 };
inline constexpr std::int32_t networkTypeCount = 2;

// "Wifi", "ThreeG"; "!!!" for any other value.
const char* networkTypeName(NetworkType type) noexcept;

// The direction of the call a session belongs to; picks the SRTP settings of that direction.
enum class Direction : std::int32_t { Incoming = 0, Outgoing = 1 };
// "Incoming", "Outgoing"; "!!!" for any other value.
const char* directionName(Direction direction) noexcept;

// Whether the session holds the call.
enum class HoldState : std::int32_t { Active = 0, Held = 1 };
// "Active", "Held"; "!!!" for any other value.
const char* holdStateName(HoldState state) noexcept;

// The ICE state of the session's NAT-traversal status. Unlike a check list's state it has Off, for
// a session that runs without ICE.
enum class IceState : std::int32_t { Off = 0, Running = 1, Completed = 2, Failed = 3 };
// "Off", "Running", "Completed", "Failed"; "!!!" for any other value.
const char* iceStateName(IceState state) noexcept;

// Packet loss concealment of the audio decoders.
enum class Plc : std::int32_t { Auto = 0, Enabled = 1, Disabled = 2 };
// 0 is the reference G.722 code in its modernised form, 1 the ITU code.
enum class G722Implementation : std::int32_t { ReferenceModernized = 0, Itu = 1 };

// The per-stream codec tuning values. Defaults are those of a Wi-Fi network; the settings record makes
// the mobile-data variant from them.
struct CodecOptions {
    struct Opus {
        std::int32_t Bandwidth = 16000; // a sample rate in Hz: 8000, 16000 or 48000
        std::int32_t Complexity = 0;
        std::int32_t BitRateInBitsPerSecond = 0;
        std::int32_t ExpectedPacketLossInPercents = 0;
        bool SetComplexity = false;
        bool SetBitRate = false;
        bool UseInbandFec = false;
        bool UseDtx = false;
        bool UseVbr = true;

        friend bool operator==(const Opus&, const Opus&) = default;
    };

    std::int32_t MaximumTransmissionUnitInBytes = 1500;
    std::int32_t AudioPacketTimeInMilliSeconds = 20;
    bool AudioEnforceOurPacketTime = false;
    Plc AudioPlc = Plc::Auto;
    std::int32_t VideoWidth = 176; // qcif
    std::int32_t VideoHeight = 144;
    std::int32_t VideoMinBitRateInBitsPerSecond = 64000;
    std::int32_t VideoMaxBitRateInBitsPerSecond = 256000;
    std::int32_t VideoFramesPerSecond = 15;
    std::int32_t VideoKeyFrameIntervalInSeconds = 0;
    std::int32_t VideoDenoiseStrengthInPercents = 20;
    Opus Opus_;
    bool AmrwbOctetAlign = true;
    krel::array<unsigned char> H264Sps;
    krel::array<unsigned char> H264Pps;
    // Carried for the encoders; the log form leaves it out.
    std::int32_t Reserved = 0;
    G722Implementation G722Implementation_ = G722Implementation::Itu;
    std::int32_t G722ShiftValue = 2;
    bool G722SquelchEnabled = false;

    void swap(CodecOptions& other) noexcept;

    friend bool operator==(const CodecOptions& a, const CodecOptions& b) noexcept;
};

namespace Bridge {

// One codec of a local codec list, as the media streams implement it. Entries are immutable once made,
// so the settings share them between copies of a list.
class ICommonCodecInfo {
public:
    virtual ~ICommonCodecInfo();

    // The RTP encoding name ("PCMU", "G722/8000").
    virtual krel::string_ref encodingName() const noexcept = 0;
    // Fills the caller's "Codec" element for the log.
    virtual void writeXml(krel::xml::tree& codec) const = 0;
};

} // namespace Bridge

} // namespace Rtp
