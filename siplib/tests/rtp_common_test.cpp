// The media stack's shared names and small values: the enumeration name tables, video sizes, the
// G.722 names, the telephone-event test, media-kind sets, bandwidth names, the printed local address,
// the codec options' log form and the Opus presets.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Rtp_CodecOptions.h"
#include "Rtp_Common.h"
#include "Rtp_MediaNames.h"
#include "Rtp_SessionShared.h"
#include "krel_xml_tree.h"

namespace Rtp {
namespace {

using krel::xml::tree;

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::string_ref textOf(std::string_view t) {
    return krel::string_ref(t.data(), static_cast<std::int32_t>(t.size()));
}

template <class E> E as(std::int32_t v) {
    return static_cast<E>(v);
}

TEST(RtpCommonNames, EnumerationTables) {
    struct Case {
        std::int32_t value;
        const char* direction;
        const char* hold;
        const char* network;
        const char* ice;
        const char* security;
        const char* keyExchange;
        const char* plc;
        const char* g722;
    } cases[] = {
        {0, "Incoming", "Active", "Wifi", "Off", "Unencrypted", "None", "Auto", "ReferenceModernized"},
        {1, "Outgoing", "Held", "ThreeG", "Running", "KeyExchange", "Dtls", "Enabled", "Itu"},
        {2, "!!!", "!!!", "!!!", "Completed", "Encrypted", "Zrtp", "Disabled", "Bug"},
        {3, "!!!", "!!!", "!!!", "Failed", "!!!", "Sdes", "!!!", "Bug"},
        {4, "!!!", "!!!", "!!!", "!!!", "!!!", "<Invalid Value>", "!!!", "Bug"},
        {-1, "!!!", "!!!", "!!!", "!!!", "!!!", "<Invalid Value>", "!!!", "Bug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(directionName(as<Direction>(c.value)), c.direction);
        EXPECT_STREQ(holdStateName(as<HoldState>(c.value)), c.hold);
        EXPECT_STREQ(networkTypeName(as<NetworkType>(c.value)), c.network);
        EXPECT_STREQ(iceStateName(as<IceState>(c.value)), c.ice);
        EXPECT_STREQ(Private::securityStateName(as<Private::SecurityState>(c.value)), c.security);
        EXPECT_STREQ(Private::NetworkDtls::keyExchangeName(as<Private::KeyExchange>(c.value)), c.keyExchange);
        EXPECT_STREQ(plcName(as<Plc>(c.value)), c.plc);
        EXPECT_STREQ(g722ImplementationName(as<G722Implementation>(c.value)), c.g722);
    }
}

// Keys replace those in use only from a kind that ranks at least as high: None < Sdes < Dtls < Zrtp,
// and a value outside the table replaces nothing that is in it.
TEST(RtpCommonNames, KeyExchangeReplacement) {
    using K = Private::KeyExchange;
    const K order[] = {K::None, K::Sdes, K::Dtls, K::Zrtp};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE(testing::Message() << i << " over " << j);
            EXPECT_EQ(Private::keyExchangeMayReplace(order[i], order[j]), i >= j);
        }
    EXPECT_FALSE(Private::keyExchangeMayReplace(as<K>(9), K::None));
    EXPECT_TRUE(Private::keyExchangeMayReplace(K::None, as<K>(9)));
}

TEST(RtpCommonNames, VideoSizes) {
    struct Case {
        const char* name;
        VideoSize kind;
        std::int32_t width, height;
    } known[] = {
        {"sqcif", VideoSize::Sqcif, 128, 96},    {"qcif", VideoSize::Qcif, 176, 144},
        {"cif", VideoSize::Cif, 352, 288},       {"vga", VideoSize::Vga, 640, 480},
        {"cif4", VideoSize::Cif4, 704, 576},     {"720p", VideoSize::P720, 1280, 720},
        {"cif16", VideoSize::Cif16, 1408, 1152}, {"1080p", VideoSize::P1080, 1920, 1080},
    };
    std::int64_t previousPixels = 0;
    for (const Case& c : known) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(videoSizeFromName(krel::string_ref(c.name)), c.kind);
        EXPECT_EQ(s(videoSizeName(c.kind)), c.name);
        const auto dimensions = videoSizeDimensions(c.kind);
        ASSERT_TRUE(dimensions.has_value());
        EXPECT_EQ((*dimensions).Width, c.width);
        EXPECT_EQ((*dimensions).Height, c.height);
        // The kinds are ordered by pixel count.
        EXPECT_GT(std::int64_t{c.width} * c.height, previousPixels);
        previousPixels = std::int64_t{c.width} * c.height;
    }
    struct Named {
        const char* text;
        VideoSize kind;
    } names[] = {{"VGA", VideoSize::Vga},   {"QCIF", VideoSize::Qcif},  {"Cif16", VideoSize::Cif16},
                 {"720P", VideoSize::P720}, {"cif4x", VideoSize::None}, {"c if", VideoSize::None},
                 {" vga", VideoSize::None}, {"", VideoSize::None},      {"1080", VideoSize::None}};
    for (const Named& n : names) {
        SCOPED_TRACE(n.text);
        EXPECT_EQ(videoSizeFromName(krel::string_ref(n.text)), n.kind);
    }
    for (const std::int32_t kind : {0, 9, -1, 1000}) {
        EXPECT_FALSE(videoSizeDimensions(as<VideoSize>(kind)).has_value()) << kind;
        EXPECT_TRUE(videoSizeName(as<VideoSize>(kind)).empty()) << kind;
    }
}

TEST(RtpCommonNames, G722ImplementationFromName) {
    struct Case {
        const char* text;
        bool ok;
        G722Implementation value;
    } cases[] = {
        {"ReferenceModernized", true, G722Implementation::ReferenceModernized},
        {"referencemodernized", true, G722Implementation::ReferenceModernized},
        {"Reference", true, G722Implementation::ReferenceModernized},
        {"rEFERENCE", true, G722Implementation::ReferenceModernized},
        {"Original", true, G722Implementation::ReferenceModernized},
        {"Itu", true, G722Implementation::Itu},
        {"ITU", true, G722Implementation::Itu},
        {"G722", false, {}},
        {"Itu ", false, {}},
        {"Bug", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed parse leaves the value alone, so start from a value no text gives.
        G722Implementation out = as<G722Implementation>(77);
        EXPECT_EQ(parseG722Implementation(krel::string_ref(c.text), out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : as<G722Implementation>(77));
    }
}

TEST(RtpCommonNames, TelephoneEventEncoding) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"telephone-event/8000", true},
        {"TELEPHONE-EVENT/48000", true},
        {"Telephone-Event/16000", true},
        {"telephone-event/", true},
        {"telephone-event", false},
        {"telephone-event8000", false},
        {"telephone-even/8000", false},
        {"PCMU/8000", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isTelephoneEventEncoding(krel::string_ref(c.text)), c.expected);
    }
}

TEST(RtpCommonNames, MediaKindsAndBandwidths) {
    struct Case {
        const char* before;
        std::uint32_t kinds;
        const char* after;
    } kinds[] = {
        {"", 0, ""},
        {"", MediaKindAudio, "Audio"},
        {"", 15, "Audio,IncomingVideo,OutgoingVideo,TextMessage"},
        {"", MediaKindOutgoingVideo | MediaKindAudio, "Audio,OutgoingVideo"},
        // The first name gets no comma even after earlier text; unknown bits add nothing.
        {"Desired=", MediaKindTextMessage | 0x30, "Desired=TextMessage"},
        {"x", 0xFFFFFFF0u, "x"},
    };
    for (const Case& c : kinds) {
        SCOPED_TRACE(c.kinds);
        krel::string out(c.before);
        appendMediaKinds(out, c.kinds);
        EXPECT_EQ(s(out.view()), c.after);
    }

    struct Rate {
        std::int32_t hz;
        const char* name;
    } rates[] = {
        {8000, "Narrowband"}, {16000, "Wideband"},       {48000, "Fullband"}, {24000, "24000"}, {0, "0"},
        {-1, "-1"},           {INT32_MIN, "-2147483648"}};
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.hz);
        EXPECT_EQ(s(bandwidthName(r.hz).view()), r.name);
    }
}

TEST(RtpCommonNames, LocalAddressText) {
    Private::LocalAddress local;
    local.Address = krel::network::address::parse(textOf("192.0.2.7:4000"), 0, true);
    local.FirstName = krel::string("eth0");
    local.SecondName = krel::string("Host");
    krel::string out("at ");
    Private::appendLocalAddress(out, local);
    EXPECT_EQ(s(out.view()), "at Host[192.0.2.7:4000@eth0]");

    local.Address = krel::network::address::parse(textOf("[64:ff9b::c000:207]:4000"), 0, true);
    local.Nat64Prefix.emplace(krel::network::address::parse(textOf("64:ff9b::"), 0, true));
    out = krel::string();
    Private::appendLocalAddress(out, local);
    EXPECT_EQ(s(out.view()), "Host[[64:ff9b::c000:207]:4000@eth0, NAT64 prefix: [64:ff9b::]]");
}

// ---- Codec options

std::string attr(const tree& node, const char* path, const char* name) {
    const tree* at = &node;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::int32_t index = at->find_node_index(textOf(rest.substr(0, slash)));
        if (index < 0)
            return "<no " + std::string(rest.substr(0, slash)) + ">";
        at = &at->nodes[index];
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return s(at->attributes.value_of(name).view());
}

TEST(RtpCodecOptions, XmlFormOfEveryField) {
    CodecOptions o;
    o.MaximumTransmissionUnitInBytes = 1400;
    o.AudioPacketTimeInMilliSeconds = 30;
    o.AudioEnforceOurPacketTime = true;
    o.AudioPlc = Plc::Disabled;
    o.VideoWidth = 640;
    o.VideoHeight = 480;
    o.VideoMinBitRateInBitsPerSecond = 100000;
    o.VideoMaxBitRateInBitsPerSecond = 900000;
    o.VideoFramesPerSecond = 25;
    o.VideoKeyFrameIntervalInSeconds = 4;
    o.VideoDenoiseStrengthInPercents = 0;
    o.Opus_ = opusFullbandPreset;
    o.Opus_.Complexity = 9;
    o.AmrwbOctetAlign = false;
    o.H264Sps.append(krel::array_const_ref<unsigned char>((const unsigned char*)"\x67\x42\x00\x1f\xab", 5));
    o.Reserved = 12345;
    o.G722Implementation_ = G722Implementation::ReferenceModernized;
    o.G722ShiftValue = 3;
    o.G722SquelchEnabled = true;

    tree root(krel::stable_array<char>("CodecOptions"));
    writeCodecOptionsXml(root, o);
    struct Expected {
        const char* path;
        const char* name;
        const char* value;
    } expected[] = {
        {"", "MaximumTransmissionUnitInBytes", "1400"},
        {"Audio", "PacketTimeInMilliSeconds", "30"},
        {"Audio", "EnforceOurPacketTime", "Yes"},
        {"Audio", "Plc", "Disabled"},
        {"Video", "FramesPerSecond", "25"},
        {"Video", "KeyFrameIntervalInSeconds", "4"},
        {"Video", "DenoiseStrengthInPercents", "0"},
        {"Video/Dimensions", "Width", "640"},
        {"Video/Dimensions", "Height", "480"},
        {"Video/BitRateInBitsPerSecond", "Min", "100000"},
        {"Video/BitRateInBitsPerSecond", "Max", "900000"},
        {"Opus", "Bandwidth", "Fullband"},
        {"Opus", "SetComplexity", "No"},
        {"Opus", "Complexity", "9"},
        {"Opus", "SetBitRate", "Yes"},
        {"Opus", "BitRateInBitsPerSecond", "64000"},
        {"Opus", "ExpectedPacketLossInPercents", "5"},
        {"Opus", "UseInbandFec", "Yes"},
        {"Opus", "UseDtx", "Yes"},
        {"Opus", "UseVbr", "Yes"},
        {"Amrwb", "OctetAlign", "No"},
        {"H264", "Sps", "6742001FAB"},
        {"H264", "Pps", ""},
        {"G722", "Implementation", "ReferenceModernized"},
        {"G722", "ShiftValue", "3"},
        {"G722", "SquelchEnabled", "1"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(std::string(e.path) + " " + e.name);
        EXPECT_EQ(attr(root, e.path, e.name), e.value);
    }
    // The order of the children, and the field the log leaves out stays out.
    const char* order[] = {"Audio", "Video", "Opus", "Amrwb", "H264", "G722"};
    ASSERT_EQ(root.nodes.size(), 6);
    for (std::int32_t i = 0; i < 6; ++i)
        EXPECT_EQ(s(root.nodes[i].name.view()), order[i]);
    EXPECT_EQ(s(root.attributes.value_of("Reserved").view()), "");
}

// Values outside the tables are written with their fallbacks, and a second write into the same
// element replaces the first instead of adding children.
TEST(RtpCodecOptions, FallbacksAndRewrite) {
    tree root(krel::stable_array<char>("CodecOptions"));
    writeCodecOptionsXml(root, CodecOptions());
    EXPECT_EQ(attr(root, "Opus", "Bandwidth"), "Wideband");
    EXPECT_EQ(attr(root, "G722", "Implementation"), "Itu");
    EXPECT_EQ(attr(root, "Audio", "Plc"), "Auto");
    EXPECT_EQ(attr(root, "G722", "SquelchEnabled"), "0");

    CodecOptions odd;
    odd.Opus_.Bandwidth = 24000;
    odd.G722Implementation_ = as<G722Implementation>(5);
    odd.AudioPlc = as<Plc>(7);
    odd.H264Pps.append(krel::array_const_ref<unsigned char>((const unsigned char*)"\x00\xff", 2));
    writeCodecOptionsXml(root, odd);
    EXPECT_EQ(attr(root, "Opus", "Bandwidth"), "24000");
    EXPECT_EQ(attr(root, "G722", "Implementation"), "Bug");
    EXPECT_EQ(attr(root, "Audio", "Plc"), "!!!");
    EXPECT_EQ(attr(root, "H264", "Pps"), "00FF");
    EXPECT_EQ(root.nodes.size(), 6);
    EXPECT_EQ(root.nodes[1].nodes.size(), 2); // Video: Dimensions and BitRateInBitsPerSecond once
    EXPECT_EQ(root.attributes.size(), 1);
}

TEST(RtpCodecOptions, OpusPresets) {
    struct Case {
        const char* mode;
        std::int32_t bandwidth;
        std::int32_t bitRate;
    } cases[] = {{"nb", 8000, 15500}, {"wb", 16000, 24000}, {"FB", 48000, 64000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const CodecOptions::Opus* preset = opusPreset(krel::string_ref(c.mode));
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(preset->Bandwidth, c.bandwidth);
        EXPECT_EQ(preset->BitRateInBitsPerSecond, c.bitRate);
        EXPECT_TRUE(preset->SetBitRate);
        EXPECT_FALSE(preset->SetComplexity);
        EXPECT_EQ(preset->Complexity, 0);
        EXPECT_EQ(preset->ExpectedPacketLossInPercents, 5);
        EXPECT_TRUE(preset->UseInbandFec && preset->UseDtx && preset->UseVbr);
    }
    EXPECT_EQ(opusPreset(krel::string_ref("swb")), nullptr);
    EXPECT_EQ(opusPreset(krel::string_ref("")), nullptr);
}

// Swapping two records swaps every field, the one the log leaves out included.
TEST(RtpCodecOptions, SwapCarriesTheUnnamedField) {
    CodecOptions a, b;
    a.Reserved = 7;
    a.Opus_ = opusNarrowbandPreset;
    b.H264Sps.push_back(1);
    const CodecOptions a0 = a, b0 = b;
    a.swap(b);
    EXPECT_TRUE(a == b0);
    EXPECT_TRUE(b == a0);
    EXPECT_EQ(b.Reserved, 7);
}

} // namespace
} // namespace Rtp
