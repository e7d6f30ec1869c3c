#include "Rtp_CodecOptions.h"

#include "Rtp_MediaNames.h"
#include "Rtp_Settings_p.h"
#include "krel_xml_tree.h"

namespace Rtp {

namespace {

using namespace Private::SettingsXml;

void setHex(tree& node, const char* name, const krel::array<unsigned char>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    krel::string text;
    for (const unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    setText(node, name, text.view());
}

} // namespace

tree& writeCodecOptionsXml(tree& element, const CodecOptions& options) {
    setInt(element, "MaximumTransmissionUnitInBytes", options.MaximumTransmissionUnitInBytes);

    tree& audio = child(element, "Audio");
    setInt(audio, "PacketTimeInMilliSeconds", options.AudioPacketTimeInMilliSeconds);
    setFlag(audio, "EnforceOurPacketTime", options.AudioEnforceOurPacketTime);
    setText(audio, "Plc", krel::string_ref(plcName(options.AudioPlc)));

    tree& video = child(element, "Video");
    setInt(video, "FramesPerSecond", options.VideoFramesPerSecond);
    setInt(video, "KeyFrameIntervalInSeconds", options.VideoKeyFrameIntervalInSeconds);
    setInt(video, "DenoiseStrengthInPercents", options.VideoDenoiseStrengthInPercents);
    tree& dimensions = child(video, "Dimensions");
    setInt(dimensions, "Width", options.VideoWidth);
    setInt(dimensions, "Height", options.VideoHeight);
    tree& bitRate = child(video, "BitRateInBitsPerSecond");
    setInt(bitRate, "Min", options.VideoMinBitRateInBitsPerSecond);
    setInt(bitRate, "Max", options.VideoMaxBitRateInBitsPerSecond);

    const CodecOptions::Opus& o = options.Opus_;
    tree& opus = child(element, "Opus");
    setText(opus, "Bandwidth", bandwidthName(o.Bandwidth).view());
    setFlag(opus, "SetComplexity", o.SetComplexity);
    setInt(opus, "Complexity", o.Complexity);
    setFlag(opus, "SetBitRate", o.SetBitRate);
    setInt(opus, "BitRateInBitsPerSecond", o.BitRateInBitsPerSecond);
    setInt(opus, "ExpectedPacketLossInPercents", o.ExpectedPacketLossInPercents);
    setFlag(opus, "UseInbandFec", o.UseInbandFec);
    setFlag(opus, "UseDtx", o.UseDtx);
    setFlag(opus, "UseVbr", o.UseVbr);

    setFlag(child(element, "Amrwb"), "OctetAlign", options.AmrwbOctetAlign);

    tree& h264 = child(element, "H264");
    setHex(h264, "Sps", options.H264Sps);
    setHex(h264, "Pps", options.H264Pps);

    tree& g722 = child(element, "G722");
    setText(g722, "Implementation", krel::string_ref(g722ImplementationName(options.G722Implementation_)));
    setInt(g722, "ShiftValue", options.G722ShiftValue);
    setInt(g722, "SquelchEnabled", options.G722SquelchEnabled ? 1 : 0);
    return element;
}

const CodecOptions::Opus* opusPreset(krel::string_ref mode) noexcept {
    if (krel::equals_nocase(mode, krel::string_ref("nb")))
        return &opusNarrowbandPreset;
    if (krel::equals_nocase(mode, krel::string_ref("wb")))
        return &opusWidebandPreset;
    if (krel::equals_nocase(mode, krel::string_ref("fb")))
        return &opusFullbandPreset;
    return nullptr;
}

} // namespace Rtp
