#include "Rtp_Common.h"

#include <utility>

namespace Rtp {

const char* networkTypeName(NetworkType type) noexcept {
    switch (type) {
    case NetworkType::Wifi:
        return "Wifi";
    case NetworkType::ThreeG:
        return "ThreeG";
    }
    return "!!!";
}

const char* directionName(Direction direction) noexcept {
    switch (direction) {
    case Direction::Incoming:
        return "Incoming";
    case Direction::Outgoing:
        return "Outgoing";
    }
    return "!!!";
}

const char* holdStateName(HoldState state) noexcept {
    switch (state) {
    case HoldState::Active:
        return "Active";
    case HoldState::Held:
        return "Held";
    }
    return "!!!";
}

const char* iceStateName(IceState state) noexcept {
    switch (state) {
    case IceState::Off:
        return "Off";
    case IceState::Running:
        return "Running";
    case IceState::Completed:
        return "Completed";
    case IceState::Failed:
        return "Failed";
    }
    return "!!!";
}

void CodecOptions::swap(CodecOptions& other) noexcept {
    using std::swap;
    swap(MaximumTransmissionUnitInBytes, other.MaximumTransmissionUnitInBytes);
    swap(AudioPacketTimeInMilliSeconds, other.AudioPacketTimeInMilliSeconds);
    swap(AudioEnforceOurPacketTime, other.AudioEnforceOurPacketTime);
    swap(AudioPlc, other.AudioPlc);
    swap(VideoWidth, other.VideoWidth);
    swap(VideoHeight, other.VideoHeight);
    swap(VideoMinBitRateInBitsPerSecond, other.VideoMinBitRateInBitsPerSecond);
    swap(VideoMaxBitRateInBitsPerSecond, other.VideoMaxBitRateInBitsPerSecond);
    swap(VideoFramesPerSecond, other.VideoFramesPerSecond);
    swap(VideoKeyFrameIntervalInSeconds, other.VideoKeyFrameIntervalInSeconds);
    swap(VideoDenoiseStrengthInPercents, other.VideoDenoiseStrengthInPercents);
    swap(Opus_, other.Opus_);
    swap(AmrwbOctetAlign, other.AmrwbOctetAlign);
    H264Sps.swap(other.H264Sps);
    H264Pps.swap(other.H264Pps);
    swap(Reserved, other.Reserved);
    swap(G722Implementation_, other.G722Implementation_);
    swap(G722ShiftValue, other.G722ShiftValue);
    swap(G722SquelchEnabled, other.G722SquelchEnabled);
}

bool operator==(const CodecOptions& a, const CodecOptions& b) noexcept {
    return a.MaximumTransmissionUnitInBytes == b.MaximumTransmissionUnitInBytes &&
           a.AudioPacketTimeInMilliSeconds == b.AudioPacketTimeInMilliSeconds &&
           a.AudioEnforceOurPacketTime == b.AudioEnforceOurPacketTime && a.AudioPlc == b.AudioPlc &&
           a.VideoWidth == b.VideoWidth && a.VideoHeight == b.VideoHeight &&
           a.VideoMinBitRateInBitsPerSecond == b.VideoMinBitRateInBitsPerSecond &&
           a.VideoMaxBitRateInBitsPerSecond == b.VideoMaxBitRateInBitsPerSecond &&
           a.VideoFramesPerSecond == b.VideoFramesPerSecond &&
           a.VideoKeyFrameIntervalInSeconds == b.VideoKeyFrameIntervalInSeconds &&
           a.VideoDenoiseStrengthInPercents == b.VideoDenoiseStrengthInPercents && a.Opus_ == b.Opus_ &&
           a.AmrwbOctetAlign == b.AmrwbOctetAlign && a.H264Sps.view() == b.H264Sps.view() &&
           a.H264Pps.view() == b.H264Pps.view() && a.Reserved == b.Reserved &&
           a.G722Implementation_ == b.G722Implementation_ && a.G722ShiftValue == b.G722ShiftValue &&
           a.G722SquelchEnabled == b.G722SquelchEnabled;
}

namespace Bridge {

ICommonCodecInfo::~ICommonCodecInfo() = default;

} // namespace Bridge

} // namespace Rtp
