// The codec-information layer: the table of audio codecs the platform list builds from payload
// numbers, clock rates from encoding names, finding a codec by the name a peer writes, the encoder
// key, and the codec element of the settings dump.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtp_CodecInfo.h"
#include "Rtp_Settings.h"
#include "krel_convert.h"
#include "krel_sdp.h"
#include "krel_sdp_parser.h"
#include "krel_xml_tree.h"

namespace Rtp {
namespace {

std::string s(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

std::string utf8(krel::array_const_ref<char16_t> text) {
    krel::string out;
    krel::convert::append_utf16_as_utf8(out, text);
    return s(out.view());
}

std::string attribute(const krel::xml::tree& node, const char* name) {
    const krel::stable_array<char>& value = node.attributes.value_of(krel::string_ref(name));
    return std::string(value.data(), static_cast<std::size_t>(value.size()));
}

const std::vector<std::int32_t> allPayloadNumbers = {0, 3, 8, 9, 18, 102, 103, 107};

// Every codec of the platform list, with what it tells the session and the user.
TEST(RtpCodecInfo, TableOfAudioCodecs) {
    struct {
        std::int32_t number;
        const char* encodingName;
        const char* displayName;
        const char* shortName;
        std::int32_t bitsPerSecond;
        std::int32_t clockRate;
        std::int32_t sampleRate;
    } const cases[] = {
        {0, "PCMU/8000", "G.711 \xce\xbc-law", "\xce\xbc-law", 128000, 8000, 8000},
        {3, "GSM/8000", "GSM (RPE-LTP)", "GSM", 26400, 8000, 8000},
        {8, "PCMA/8000", "G.711 A-law", "A-law", 128000, 8000, 8000},
        {9, "G722/8000", "G.722", "G.722", 128000, 8000, 16000},
        {18, "G729/8000", "G.729A", "G.729", 16000, 8000, 8000},
        {102, "ILBC/8000", "iLBC", "iLBC", 20100, 8000, 8000},
        {103, "opus/48000", "Opus", "Opus", 64000, 48000, 48000},
        {107, "AMR-WB/16000", "AMR-WB (G.722.2)", "AMR-WB", 47700, 16000, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encodingName);
        const auto codec = Codec::createAudioCodecInfo(c.number);
        ASSERT_TRUE(codec);
        EXPECT_EQ(s(codec->encodingName()), c.encodingName);
        EXPECT_EQ(s(codec->payloadNumber()), std::to_string(c.number));
        EXPECT_EQ(utf8(codec->displayName()), c.displayName);
        EXPECT_EQ(utf8(codec->shortDisplayName()), c.shortName);
        EXPECT_EQ(codec->bitsPerSecond(), c.bitsPerSecond);
        EXPECT_EQ(codec->clockRate(), c.clockRate);
        EXPECT_EQ(codec->sampleRate(), c.sampleRate);
        MediaParameters parameters;
        if (c.number != 103) { // Opus takes its rate from the negotiated bandwidth
            EXPECT_EQ(codec->audioCodecInfoSampleRate(parameters), c.sampleRate);
        }
        EXPECT_TRUE(codec->audioCodecInfoCreateEncoder(parameters));
        EXPECT_TRUE(codec->audioCodecInfoCreateDecoder(parameters));
    }
}

// The list keeps the order it was asked for and skips numbers without a codec.
TEST(RtpCodecInfo, ListFromPayloadNumbers) {
    const std::vector<std::int32_t> numbers = {8, 97, 0, 13, 107, 9, -1, 103};
    const AudioCodecList list = Codec::createAudioCodecList(numbers);
    std::vector<std::string> names;
    for (const auto& codec : list)
        names.push_back(s(codec->encodingName()));
    EXPECT_EQ(names, (std::vector<std::string>{"PCMA/8000", "PCMU/8000", "AMR-WB/16000", "G722/8000", "opus/48000"}));
    EXPECT_FALSE(Codec::createAudioCodecInfo(97));
}

TEST(RtpCodecInfo, ClockRateFromEncodingName) {
    struct {
        const char* name;
        std::int32_t rate;
    } const cases[] = {
        {"G722/8000", 8000}, {"opus/48000", 48000}, {"AMR-WB", 0},      {"X/", 0},
        {"X/8000x", 0},      {"X/ 8000", 0},        {"X/+16000", 16000}, {"X/99999999999", 0},
        {"X/48000/2", 0}, // the channel count is not part of a codec's encoding name
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bridge::clockRateOfEncodingName(krel::string_ref(c.name)), c.rate);
    }
}

// Names compare ignoring case and lengths must be equal; an rtpmap text with a channel count is
// matched by its name and rate.
TEST(RtpCodecInfo, FindsCodecByEncodingName) {
    const AudioCodecList list = Codec::createAudioCodecList(allPayloadNumbers);
    struct {
        const char* name;
        const char* found; // null: nothing
    } const cases[] = {
        {"pcma/8000", "PCMA/8000"}, {"OPUS/48000", "opus/48000"}, {"opus/48000/2", "opus/48000"},
        {"opus/16000", nullptr},    {"PCMA", nullptr},            {"PCMA/80000", nullptr},
        {"g729/8000", "G729/8000"}, {"gsm/8000/1", "GSM/8000"}, {"amr-wb/16000", "AMR-WB/16000"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bridge::IAudioCodecInfo* codec = findAudioCodec(list, krel::string_ref(c.name));
        if (!c.found) {
            EXPECT_EQ(codec, nullptr);
        } else {
            ASSERT_NE(codec, nullptr);
            EXPECT_EQ(s(codec->encodingName()), c.found);
        }
    }
}

// Payload numbers compare exactly, as text.
TEST(RtpCodecInfo, FindsCodecByPayloadNumber) {
    const AudioCodecList list = Codec::createAudioCodecList(allPayloadNumbers);
    struct {
        const char* number;
        const char* found; // null: nothing
    } const cases[] = {{"0", "PCMU/8000"}, {"107", "AMR-WB/16000"}, {"103", "opus/48000"},
                       {"00", nullptr},    {" 8", nullptr},            {"97", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const Bridge::IAudioCodecInfo* codec = findAudioCodecByPayloadNumber(list, krel::string_ref(c.number));
        if (!c.found) {
            EXPECT_EQ(codec, nullptr);
        } else {
            ASSERT_NE(codec, nullptr);
            EXPECT_EQ(s(codec->encodingName()), c.found);
        }
    }
}

// baresip's opus module offers "opus/48000/2" with its stereo parameters; the name read from that
// description finds our codec.
TEST(RtpCodecInfo, FindsOpusAsBaresipOffersIt) {
    const std::string offer = "v=0\r\no=- 3217560482 8551410 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                              "t=0 0\r\na=tool:baresip 1.0.0\r\nm=audio 32138 RTP/AVP 96 0 101\r\n"
                              "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 stereo=1;sprop-stereo=1\r\n"
                              "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                              "a=fmtp:101 0-15\r\na=sendrecv\r\na=ptime:20\r\n";
    krel::sdp::session_description d;
    ASSERT_TRUE(krel::sdp::parse(d, krel::string_ref(offer.data(), static_cast<std::int32_t>(offer.size()))));
    ASSERT_EQ(d.media.size(), 1);
    const AudioCodecList list = Codec::createAudioCodecList(allPayloadNumbers);
    const krel::string rtpmap = d.media[0].rtpmap_of("96");
    const Bridge::IAudioCodecInfo* codec = findAudioCodec(list, rtpmap.view());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(s(codec->payloadNumber()), "103");
    EXPECT_EQ(findAudioCodec(list, d.media[0].rtpmap_of("101").view()), nullptr);
}

TEST(RtpCodecInfo, EncoderKey) {
    const AudioCodecList list = Codec::createAudioCodecList(allPayloadNumbers);
    struct {
        const char* name;
        std::int32_t packetTime;
        bool enforce;
        const char* key;
    } const cases[] = {
        {"PCMU/8000", 30, true, "PCMU/8000/30/1"},
        {"pcmu/8000", 20, false, "PCMU/8000/20/0"},
        {"opus/48000", 20, false, "OPUS/48000/20/0"},
        {"speex/8000", 20, false, "SPEEX/8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaParameters parameters;
        parameters.AudioPacketTimeInMilliSeconds = c.packetTime;
        parameters.AudioEnforceOurPacketTime = c.enforce;
        EXPECT_EQ(s(audioEncoderKey(list, krel::string_ref(c.name), parameters).view()), c.key);
    }
}

TEST(RtpCodecInfo, DefaultsOfTheInterface) {
    const auto pcma = Codec::createAudioCodecInfo(8);
    EXPECT_EQ(pcma->commonCodecInfoAdjustPacketTime(25), 25);
    krel::sdp::media_description media;
    media.media = krel::string("audio");
    media.protocol = krel::string("RTP/AVP");
    MediaParameters parameters;
    pcma->commonCodecInfoWriteFormatParameters(media, "8", parameters);
    EXPECT_TRUE(media.attributes.fmtp.empty());
    krel::string name("PCMA/8000");
    pcma->commonCodecInfoQualifyEncodingName(name, media, "8");
    EXPECT_EQ(s(name.view()), "PCMA/8000");
    // A decoder without restoration from the next packet says so.
    auto decoder = pcma->audioCodecInfoCreateDecoder(parameters);
    std::vector<std::int16_t> pcm(160);
    const std::vector<std::uint8_t> payload(160, 0xD5);
    EXPECT_EQ(decoder->audioDecoderFrameSizeFromNextOne(payload), 0);
    EXPECT_FALSE(decoder->audioDecoderDecodeLostPacketFromNextOne(pcm, payload));
}

// The codec element of the settings dump, for each media kind.
TEST(RtpCodecInfo, DescriptionInTheSettingsDump) {
    struct {
        Bridge::MediaKind kind;
        const char* media;
        bool audioInfo;
        bool videoInfo;
    } const cases[] = {
        {Bridge::MediaKind::Audio, "Audio", true, false},
        {Bridge::MediaKind::Video, "Video", false, true},
        {Bridge::MediaKind::Unspecified, "Unspecified", false, false},
        {static_cast<Bridge::MediaKind>(7), "!!!", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        Bridge::CodecDescription d = Codec::createAudioCodecInfo(0)->description();
        d.Media = c.kind;
        krel::xml::tree codec;
        d.writeXml(codec);
        EXPECT_EQ(attribute(codec, "Media"), c.media);
        EXPECT_EQ(attribute(codec, "DisplayName"), "G.711 \xce\xbc-law");
        EXPECT_EQ(attribute(codec, "DisplayNameShort"), "\xce\xbc-law");
        EXPECT_EQ(attribute(codec, "BitsPerSecond"), "128000");
        EXPECT_EQ(attribute(codec, "PayloadNumber"), "0");
        const std::int32_t audio = codec.find_node_index(krel::string_ref("AudioInfo"));
        EXPECT_EQ(audio >= 0, c.audioInfo);
        if (audio >= 0) {
            EXPECT_EQ(attribute(codec.nodes[audio], "SampleRateInHertz"), "8000");
        }
        EXPECT_EQ(codec.find_node_index(krel::string_ref("VideoInfo")) >= 0, c.videoInfo);
    }
}

// The RTP settings dump writes the codecs of its lists through the same element.
TEST(RtpCodecInfo, SettingsDumpShowsRealCodecs) {
    Settings settings;
    settings.perNetworkType(NetworkType::Wifi).AudioCodecs.push_back(
        krel::shared_ptr<const Bridge::ICommonCodecInfo>(Codec::createAudioCodecInfo(9)));
    krel::xml::tree root;
    settings.writeXml(root);
    const krel::xml::tree* node = &root;
    for (const char* name : {"PerNetworkType", "Wifi", "Codecs", "Audio", "Codec"}) {
        const std::int32_t i = node->find_node_index(krel::string_ref(name));
        ASSERT_GE(i, 0) << name;
        node = &node->nodes[i];
    }
    EXPECT_EQ(attribute(*node, "Media"), "Audio");
    EXPECT_EQ(attribute(*node, "PayloadNumber"), "9");
    const std::int32_t audio = node->find_node_index(krel::string_ref("AudioInfo"));
    ASSERT_GE(audio, 0);
    EXPECT_EQ(attribute(node->nodes[audio], "SampleRateInHertz"), "16000");
}

} // namespace
} // namespace Rtp
