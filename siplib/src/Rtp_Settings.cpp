#include "Rtp_Settings.h"

#include <charconv>
#include <type_traits>
#include <utility>

#include "Rtp_Settings_p.h"
#include "krel_number_text.h"
#include "krel_xml_tree.h"

namespace Rtp {

namespace Private::SettingsXml {

tree& child(tree& parent, const char* name) {
    const krel::string_ref key(name);
    const std::int32_t index = parent.find_node_index(key);
    return index >= 0 ? parent.nodes[index] : parent.add_node(krel::stable_array<char>(key));
}

tree& append(tree& parent, const char* name) {
    return parent.add_node(krel::stable_array<char>(name));
}

void setText(tree& node, const char* name, krel::string_ref value) {
    node.attributes.set(krel::stable_array<char>(name), krel::xml::value_text(value));
}

void setFlag(tree& node, const char* name, bool value) {
    node.attributes.set(krel::stable_array<char>(name), krel::stable_array<char>(value ? "Yes" : "No"));
}

void setInt(tree& node, const char* name, std::int32_t value) {
    krel::decimal_text digits;
    krel::append_int(digits, value);
    setText(node, name, digits.view());
}

void setUint16(tree& node, const char* name, std::uint16_t value) {
    krel::decimal_text digits;
    krel::append_uint(digits, value);
    setText(node, name, digits.view());
}

void setFloat(tree& node, const char* name, float value) {
    // The shortest text that reads back as the same float ("0.1", not "0.100000001").
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    setText(node, name, krel::string_ref(digits, static_cast<std::int32_t>(result.ptr - digits)));
}

void appendAlgorithms(tree& list, const char* itemName, const Settings::AlgorithmList& entries) {
    for (const Settings::AlgorithmChoice& entry : entries) {
        tree& item = append(list, itemName);
        setText(item, "Identifier", entry.Identifier.view());
        setFlag(item, "Enabled", entry.Enabled);
    }
}

} // namespace Private::SettingsXml

namespace {

using namespace Private::SettingsXml;

// Swapping a record must not throw: every part moves without allocating.
static_assert(std::is_nothrow_move_constructible_v<Settings::Msrp> &&
              std::is_nothrow_move_assignable_v<Settings::Msrp>);
static_assert(std::is_nothrow_move_constructible_v<Settings::PerNetworkType> &&
              std::is_nothrow_move_assignable_v<Settings::PerNetworkType>);

const char* localAddressKindName(std::size_t row) noexcept {
    static constexpr const char* names[] = {"LocalIpv4", "LocalIpv6", "LocalDsLite"};
    return names[row];
}

const char* remoteAddressKindName(std::size_t column) noexcept {
    static constexpr const char* names[] = {"RemoteUnknown", "RemoteIpv4", "RemoteIpv6"};
    return names[column];
}

void writeJitterBuffer(tree& node, const Settings::JitterBufferDelay& delay) {
    setText(node, "ShrinkVariant", krel::string_ref(Settings::JitterBufferDelay::shrinkVariantName(delay.ShrinkVariant_)));
    tree& range = child(node, "DelayInMilliSeconds");
    setInt(range, "Min", delay.Min);
    setInt(range, "Max", delay.Max);
}

// The codec options the settings dump shows; the media streams log the whole record themselves.
void writeCodecOptions(tree& node, const CodecOptions& options) {
    setInt(node, "MaximumTransmissionUnitInBytes", options.MaximumTransmissionUnitInBytes);
    tree& audio = child(node, "Audio");
    setInt(audio, "PacketTimeInMilliSeconds", options.AudioPacketTimeInMilliSeconds);
    setFlag(audio, "EnforceOurPacketTime", options.AudioEnforceOurPacketTime);
    tree& video = child(node, "Video");
    setInt(video, "Width", options.VideoWidth);
    setInt(video, "Height", options.VideoHeight);
    setInt(video, "FramesPerSecond", options.VideoFramesPerSecond);
    setInt(video, "KeyFrameIntervalInSeconds", options.VideoKeyFrameIntervalInSeconds);
    setInt(video, "DenoiseStrengthInPercents", options.VideoDenoiseStrengthInPercents);
    tree& bitRate = child(video, "BitRateInBitsPerSecond");
    setInt(bitRate, "Min", options.VideoMinBitRateInBitsPerSecond);
    setInt(bitRate, "Max", options.VideoMaxBitRateInBitsPerSecond);
}

void writeCodecs(tree& list, const Settings::CodecList& codecs) {
    for (const auto& codec : codecs) {
        tree& entry = append(list, "Codec");
        if (codec)
            codec->writeXml(entry);
    }
}

} // namespace

const char* Settings::profileName(Profile profile) noexcept {
    switch (profile) {
    case Profile::Avp:
        return "Avp";
    case Profile::Avpf:
        return "Avpf";
    }
    return "!!!";
}

const char* Settings::securityModeName(SecurityMode mode) noexcept {
    switch (mode) {
    case SecurityMode::Disabled:
        return "Disabled";
    case SecurityMode::BestEffort:
        return "Best Effort";
    case SecurityMode::Required:
        return "Required";
    }
    return "!!!";
}

std::int32_t Settings::PortRange::pairCount() const noexcept {
    std::int32_t first = Start + (Start & 1);
    if (first < 2)
        first = 2;
    if (first + 1 > End)
        return 0;
    return (End - 1 - first) / 2 + 1;
}

Settings::PortRange Settings::PortRange::usable() const noexcept {
    return pairCount() > 0 ? *this : PortRange{};
}

std::uint16_t Settings::PortRange::rtpPort(std::uint32_t index) const noexcept {
    const PortRange range = usable();
    std::uint32_t first = range.Start + (range.Start & 1u);
    if (first < 2)
        first = 2;
    const auto pairs = static_cast<std::uint32_t>(range.pairCount());
    return static_cast<std::uint16_t>(first + 2 * (index % pairs));
}

const char* Settings::Sdp::transformationName(Transformation value) noexcept {
    switch (value) {
    case Transformation::None:
        return "None";
    case Transformation::PrivateIpv4:
        return "PrivateIpv4";
    }
    return "!!!";
}

Settings::Sdp::TransformationTable Settings::Sdp::defaultAddressTransformation() noexcept {
    TransformationTable table;
    for (auto& row : table)
        row.fill(Transformation::None);
    auto& ipv6 = table[static_cast<std::size_t>(LocalAddressKind::LocalIpv6)];
    ipv6[static_cast<std::size_t>(RemoteAddressKind::RemoteUnknown)] = Transformation::PrivateIpv4;
    ipv6[static_cast<std::size_t>(RemoteAddressKind::RemoteIpv4)] = Transformation::PrivateIpv4;
    return table;
}

tree& Settings::Sdp::writeXml(tree& node) const {
    setFlag(node, "IncludeRtpmapForWellKnownCodecs", IncludeRtpmapForWellKnownCodecs);
    setFlag(node, "IncludeAllAcceptableCodecsInAnswers", IncludeAllAcceptableCodecsInAnswers);
    tree& table = child(node, "AddressTransformation");
    setText(table, "PrivateIpv4", krel::network::address::ipv4_to_string(PrivateIpv4Address).view());
    for (std::size_t row = 0; row < AddressTransformation.size(); ++row) {
        tree& local = child(table, localAddressKindName(row));
        for (std::size_t column = 0; column < AddressTransformation[row].size(); ++column)
            setText(local, remoteAddressKindName(column),
                    krel::string_ref(transformationName(AddressTransformation[row][column])));
    }
    return node;
}

krel::array<krel::mime::content_type> Settings::Msrp::defaultContentTypes() {
    krel::array<krel::mime::content_type> types;
    krel::mime::content_type plain;
    if (plain.parse(krel::string_ref("text/plain")))
        types.push_back(std::move(plain));
    return types;
}

void Settings::Msrp::swap(Msrp& other) noexcept {
    std::swap(*this, other);
}

tree& Settings::Msrp::writeXml(tree& node) const {
    setInt(node, "MaxTextMessageSizeInBytes", MaxTextMessageSizeInBytes);
    setInt(node, "MaxTimeToWaitForMissingChunksInSeconds", MaxTimeToWaitForMissingChunksInSeconds);
    tree& types = child(node, "ContentTypes");
    for (const krel::mime::content_type& type : ContentTypes) {
        krel::string text;
        type.append_to(text);
        setText(append(types, "Accept"), "ContentType", text.view());
    }
    return node;
}

tree& Settings::DtmfRfc2833::writeXml(tree& node) const {
    setFlag(node, "Enabled", Enabled);
    setFlag(node, "EnforceDurationIn8kHzTimestampUnits", EnforceDurationIn8kHzTimestampUnits);
    setFlag(node, "NegotiateOnly8kHzClockRate", NegotiateOnly8kHzClockRate);
    setInt(node, "Volume", Volume);
    return node;
}

tree& Settings::PacketLossSimulator::writeXml(tree& node) const {
    setFlag(node, "Enabled", Enabled);
    setFloat(node, "Probability", Probability);
    setInt(node, "MinBurstSize", MinBurstSize);
    setInt(node, "MaxBurstSize", MaxBurstSize);
    return node;
}

const char* Settings::JitterBufferDelay::shrinkVariantName(ShrinkVariant value) noexcept {
    switch (value) {
    case ShrinkVariant::Legacy:
        return "Legacy";
    case ShrinkVariant::New:
        return "New";
    }
    return "!!!";
}

void Settings::PerNetworkType::swap(PerNetworkType& other) noexcept {
    AudioCodecs.swap(other.AudioCodecs);
    VideoCodecs.swap(other.VideoCodecs);
    std::swap(AudioJitterBuffer, other.AudioJitterBuffer);
    std::swap(VideoJitterBuffer, other.VideoJitterBuffer);
    CodecOptions_.swap(other.CodecOptions_);
    std::swap(HonorTheirCodecList, other.HonorTheirCodecList);
}

tree& Settings::PerNetworkType::writeXml(tree& node) const {
    setFlag(node, "HonorTheirCodecList", HonorTheirCodecList);
    tree& jitter = child(node, "JitterBuffer");
    writeJitterBuffer(child(jitter, "Audio"), AudioJitterBuffer);
    writeJitterBuffer(child(jitter, "Video"), VideoJitterBuffer);
    writeCodecOptions(child(node, "CodecOptions"), CodecOptions_);
    tree& codecs = child(node, "Codecs");
    writeCodecs(child(codecs, "Audio"), AudioCodecs);
    writeCodecs(child(codecs, "Video"), VideoCodecs);
    return node;
}

tree& Settings::DetailedLogging::writeXml(tree& node) const {
    setFlag(node, "JitterBuffer", JitterBuffer);
    setFlag(node, "ConsolidatedInput", ConsolidatedInput);
    setInt(node, "LoggedPacketsCount", LoggedPacketsCount);
    return node;
}

Settings::Settings() {
    // Mobile data gets no more video bit rate than the least a stream asks for.
    CodecOptions& threeG = perNetworkType(NetworkType::ThreeG).CodecOptions_;
    threeG.VideoMaxBitRateInBitsPerSecond = threeG.VideoMinBitRateInBitsPerSecond;
}

void Settings::swap(Settings& other) noexcept {
    using std::swap;
    AccountId.swap(other.AccountId);
    CName.swap(other.CName);
    swap(Profile_, other.Profile_);
    swap(RtpPortRange, other.RtpPortRange);
    swap(MaxTimeToWaitForWorkingNetworkInMilliSeconds, other.MaxTimeToWaitForWorkingNetworkInMilliSeconds);
    swap(EnableRtcpMux, other.EnableRtcpMux);
    swap(EnableWmsSemantic, other.EnableWmsSemantic);
    swap(EnableLiveOutgoingDataDuringOutgoingEarlySession, other.EnableLiveOutgoingDataDuringOutgoingEarlySession);
    swap(EnableReinviteOnSuddenIncomingPacketLoss, other.EnableReinviteOnSuddenIncomingPacketLoss);
    NatTraversal_.swap(other.NatTraversal_);
    Srtp_.swap(other.Srtp_);
    swap(Sdp_, other.Sdp_);
    Msrp_.swap(other.Msrp_);
    swap(DtmfRfc2833_, other.DtmfRfc2833_);
    swap(PacketLossSimulator_, other.PacketLossSimulator_);
    for (std::size_t i = 0; i < PerNetworkType_.size(); ++i)
        PerNetworkType_[i].swap(other.PerNetworkType_[i]);
    swap(DetailedLogging_, other.DetailedLogging_);
}

tree& Settings::writeXml(tree& node) const {
    setText(node, "AccountId", AccountId.view());
    setText(node, "CName", CName.view());
    setInt(node, "MaxTimeToWaitForWorkingNetworkInMilliSeconds", MaxTimeToWaitForWorkingNetworkInMilliSeconds);
    setFlag(node, "EnableRtcpMux", EnableRtcpMux);
    setFlag(node, "EnableWmsSemantic", EnableWmsSemantic);
    setFlag(node, "EnableLiveOutgoingDataDuringOutgoingEarlySession", EnableLiveOutgoingDataDuringOutgoingEarlySession);
    setFlag(node, "EnableReinviteOnSuddenIncomingPacketLoss", EnableReinviteOnSuddenIncomingPacketLoss);
    setText(node, "Profile", krel::string_ref(profileName(Profile_)));
    tree& ports = child(node, "RtpPortRange");
    setUint16(ports, "Start", RtpPortRange.Start);
    setUint16(ports, "End", RtpPortRange.End);
    NatTraversal_.writeXml(child(node, "NatTraversal"));
    Srtp_.writeXml(child(node, "Srtp"));
    Sdp_.writeXml(child(node, "Sdp"));
    Msrp_.writeXml(child(node, "Msrp"));
    DtmfRfc2833_.writeXml(child(node, "DtmfRfc2833"));
    PacketLossSimulator_.writeXml(child(node, "PacketLossSimulator"));
    tree& perNetwork = child(node, "PerNetworkType");
    for (std::int32_t i = 0; i < networkTypeCount; ++i) {
        const auto type = static_cast<NetworkType>(i);
        perNetworkType(type).writeXml(child(perNetwork, networkTypeName(type)));
    }
    DetailedLogging_.writeXml(child(node, "DetailedLogging"));
    return node;
}

} // namespace Rtp
