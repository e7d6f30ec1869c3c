// The RTP settings record: its defaults as the log dump shows them, the name tables, the DTLS
// record's equality and TLS defaults, copies and swaps, the port range the port draw may use, and a
// dump that never shows a secret and reads back as the tree it was written from.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Rtp_Settings.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "tests/rtp_settings_cases.h"

namespace Rtp {
namespace {

using krel::xml::tree;
using Dtls = Settings::Srtp::Dtls;
using Zrtp = Settings::Srtp::Zrtp;
using NatTraversal = Settings::NatTraversal;

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::string_ref textOf(std::string_view t) {
    return krel::string_ref(t.data(), static_cast<std::int32_t>(t.size()));
}

// The node at a path of child names separated by "/" (the first child of each name); the empty node
// when a step finds nothing.
const tree& at(const tree& root, std::string_view path) {
    const tree* node = &root;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        const std::int32_t index = node->find_node_index(textOf(step));
        if (index < 0)
            return tree::null_tree();
        node = &node->nodes[index];
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return *node;
}

std::string attr(const tree& node, const char* name) {
    return s(node.attributes.value_of(name).view());
}

std::int32_t count(const tree& node, const char* name) {
    std::int32_t n = 0;
    for (const tree& c : node.nodes)
        n += s(c.name.view()) == name;
    return n;
}

tree dump(const Settings& settings) {
    tree root(krel::stable_array<char>("RtpSettings"));
    settings.writeXml(root);
    return root;
}

std::string render(const tree& root) {
    return s(krel::xml::to_string(root).view());
}

// {path, attribute, value} of the default record's dump.
struct Expected {
    const char* path;
    const char* attribute;
    const char* value;
};

void expectAll(const tree& root, std::initializer_list<Expected> rows) {
    for (const Expected& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " @" + row.attribute);
        EXPECT_EQ(attr(at(root, row.path), row.attribute), row.value);
    }
}

TEST(RtpSettings, DefaultsAsTheDumpShowsThem) {
    const tree root = dump(Settings());
    expectAll(root, {
        {"", "AccountId", ""},
        {"", "MaxTimeToWaitForWorkingNetworkInMilliSeconds", "60000"},
        {"", "EnableRtcpMux", "No"},
        {"", "EnableWmsSemantic", "No"},
        {"", "EnableLiveOutgoingDataDuringOutgoingEarlySession", "No"},
        {"", "EnableReinviteOnSuddenIncomingPacketLoss", "Yes"},
        {"", "Profile", "Avp"},
        {"RtpPortRange", "Start", "1025"},
        {"RtpPortRange", "End", "65535"},
        {"Sdp", "IncludeRtpmapForWellKnownCodecs", "No"},
        {"Sdp", "IncludeAllAcceptableCodecsInAnswers", "No"},
        {"Sdp/AddressTransformation", "PrivateIpv4", "172.26.170.170"},
        {"Sdp/AddressTransformation/LocalIpv4", "RemoteUnknown", "None"},
        {"Sdp/AddressTransformation/LocalIpv4", "RemoteIpv4", "None"},
        {"Sdp/AddressTransformation/LocalIpv4", "RemoteIpv6", "None"},
        {"Sdp/AddressTransformation/LocalIpv6", "RemoteUnknown", "PrivateIpv4"},
        {"Sdp/AddressTransformation/LocalIpv6", "RemoteIpv4", "PrivateIpv4"},
        {"Sdp/AddressTransformation/LocalIpv6", "RemoteIpv6", "None"},
        {"Sdp/AddressTransformation/LocalDsLite", "RemoteUnknown", "None"},
        {"Sdp/AddressTransformation/LocalDsLite", "RemoteIpv4", "None"},
        {"Sdp/AddressTransformation/LocalDsLite", "RemoteIpv6", "None"},
        {"Msrp", "MaxTextMessageSizeInBytes", "1048576"},
        {"Msrp", "MaxTimeToWaitForMissingChunksInSeconds", "60"},
        {"Msrp/ContentTypes/Accept", "ContentType", "text/plain"},
        {"DtmfRfc2833", "Enabled", "Yes"},
        {"DtmfRfc2833", "EnforceDurationIn8kHzTimestampUnits", "No"},
        {"DtmfRfc2833", "NegotiateOnly8kHzClockRate", "Yes"},
        {"DtmfRfc2833", "Volume", "10"},
        {"PacketLossSimulator", "Enabled", "No"},
        {"PacketLossSimulator", "Probability", "0.1"},
        {"PacketLossSimulator", "MinBurstSize", "1"},
        {"PacketLossSimulator", "MaxBurstSize", "10"},
        {"DetailedLogging", "JitterBuffer", "No"},
        {"DetailedLogging", "ConsolidatedInput", "No"},
        {"DetailedLogging", "LoggedPacketsCount", "100"},
        {"PerNetworkType/Wifi", "HonorTheirCodecList", "No"},
        {"PerNetworkType/Wifi/JitterBuffer/Audio", "ShrinkVariant", "Legacy"},
        {"PerNetworkType/Wifi/JitterBuffer/Audio/DelayInMilliSeconds", "Min", "40"},
        {"PerNetworkType/Wifi/JitterBuffer/Video/DelayInMilliSeconds", "Max", "500"},
        {"PerNetworkType/Wifi/CodecOptions", "MaximumTransmissionUnitInBytes", "1500"},
        {"PerNetworkType/Wifi/CodecOptions/Audio", "PacketTimeInMilliSeconds", "20"},
        {"PerNetworkType/Wifi/CodecOptions/Audio", "EnforceOurPacketTime", "No"},
        {"PerNetworkType/Wifi/CodecOptions/Video", "Width", "176"},
        {"PerNetworkType/Wifi/CodecOptions/Video", "Height", "144"},
        {"PerNetworkType/Wifi/CodecOptions/Video", "FramesPerSecond", "15"},
        {"PerNetworkType/Wifi/CodecOptions/Video", "KeyFrameIntervalInSeconds", "0"},
        {"PerNetworkType/Wifi/CodecOptions/Video", "DenoiseStrengthInPercents", "20"},
        {"PerNetworkType/Wifi/CodecOptions/Video/BitRateInBitsPerSecond", "Min", "64000"},
        {"PerNetworkType/Wifi/CodecOptions/Video/BitRateInBitsPerSecond", "Max", "256000"},
        {"PerNetworkType/ThreeG/CodecOptions/Video/BitRateInBitsPerSecond", "Min", "64000"},
        {"PerNetworkType/ThreeG/CodecOptions/Video/BitRateInBitsPerSecond", "Max", "64000"},
        {"NatTraversal", "Mode", "Disabled"},
        {"NatTraversal", "UseIncomingMediaAddressForOutgoingMedia", "No"},
        {"NatTraversal", "SendJustInCasePrimingPackets", "No"},
        {"NatTraversal/Ice", "Variant", "Standard"},
        {"NatTraversal/Ice", "MaxCandidatePairCountPerMediaStream", "512"},
        {"NatTraversal/Ice/MeritOfTypeOfDefaultCandidate", "Host", "0"},
        {"NatTraversal/Ice/MeritOfTypeOfDefaultCandidate", "ServerReflexive", "1"},
        {"NatTraversal/Ice/MeritOfTypeOfDefaultCandidate", "Relayed", "2"},
        {"NatTraversal/SymmetricNat", "Ignore", "No"},
        {"NatTraversal/SymmetricNat/SubstituteForLocalPublicAddress", "IPv4", "0.0.0.0"},
        {"NatTraversal/SymmetricNat/SubstituteForLocalPublicAddress", "IPv6", "::"},
        {"Srtp/Incoming", "IgnoreRfc7714Errata4938", "No"},
        {"Srtp/Incoming", "EnableOpportunisticSrtp", "Yes"},
        {"Srtp/Incoming/Dtls", "Mode", "Disabled"},
        {"Srtp/Incoming/Dtls", "UseRtpSavpTransportByDefault", "No"},
        {"Srtp/Incoming/Dtls", "CertificateType", "ECC"},
        {"Srtp/Incoming/Dtls", "CertificateEllipticCurve", "secp256r1"},
        {"Srtp/Incoming/Dtls/TlsOptions", "MinVersion", "TLS 1.2"},
        {"Srtp/Incoming/Dtls/TlsOptions", "MaxVersion", "TLS 1.2"},
        {"Srtp/Incoming/Dtls/TlsOptions", "MinRsaModulusSizeInBits", "2048"},
        {"Srtp/Incoming/Zrtp", "Mode", "Disabled"},
        {"Srtp/Incoming/Zrtp", "Zfone0.92Compatibility", "Yes"},
        {"Srtp/Incoming/Zrtp", "FreeswitchCompatibility", "No"},
        {"Srtp/Incoming/Zrtp", "MaxPacketRetransmissionCount", "10"},
        {"Srtp/Incoming/Zrtp", "ProtocolTimeoutInSeconds", "15"},
        {"Srtp/Incoming/Zrtp/KeyAgreements", "EnablePreShared", "No"},
        {"Srtp/Incoming/Sdes", "Mode", "Disabled"},
        {"Srtp/Outgoing/Dtls", "Mode", "Disabled"},
        {"Srtp/Outgoing/Zrtp", "Mode", "Disabled"},
        {"Srtp/Outgoing/Sdes", "Mode", "Disabled"},
    });

    // Lists: one accepted type, empty codec lists that still have their elements, no TURN servers,
    // no certificate, the algorithm lists in their default order.
    EXPECT_EQ(count(at(root, "Msrp/ContentTypes"), "Accept"), 1);
    for (const char* network : {"PerNetworkType/Wifi/Codecs", "PerNetworkType/ThreeG/Codecs"})
        for (const char* media : {"Audio", "Video"}) {
            const tree& list = at(at(root, network), media);
            EXPECT_EQ(s(list.name.view()), media) << network;
            EXPECT_TRUE(list.nodes.empty()) << network << "/" << media;
        }
    EXPECT_NE(root.find_node_index("Srtp"), -1);
    EXPECT_TRUE(at(root, "NatTraversal/TurnServers").nodes.empty());
    EXPECT_EQ(s(at(root, "NatTraversal/TurnServers").name.view()), "TurnServers");
    EXPECT_EQ(s(at(root, "Srtp/Incoming/Dtls/Certificate").name.view()), "Certificate");
    EXPECT_TRUE(at(root, "Srtp/Incoming/Dtls/Certificate").nodes.empty());

    const struct {
        const char* path;
        const char* item;
        std::vector<std::pair<std::string, std::string>> entries;
    } lists[] = {
        {"Srtp/Incoming/Zrtp/KeyAgreements", "KeyAgreement",
         {{"DH_P3072", "Yes"}, {"ECDH_P384", "Yes"}, {"ECDH_P256", "Yes"}, {"ECDH_P521", "No"}, {"DH_P2048", "No"}}},
        {"Srtp/Outgoing/Zrtp/Ciphers", "Cipher", {{"AES_256_CM", "Yes"}, {"AES_192_CM", "Yes"}, {"AES_128_CM", "Yes"}}},
        {"Srtp/Outgoing/Zrtp/Authentications", "Authentication", {{"HMAC_SHA1_80", "Yes"}, {"HMAC_SHA1_32", "Yes"}}},
        {"Srtp/Outgoing/Zrtp/Sases", "Sas", {{"Base256", "Yes"}, {"Base32", "Yes"}}},
        {"Srtp/Incoming/Dtls/CipherSuites", "CipherSuite",
         {{"AEAD_AES_256_GCM", "Yes"}, {"AEAD_AES_128_GCM", "Yes"}, {"AES_CM_128_HMAC_SHA1_80", "Yes"},
          {"AES_CM_128_HMAC_SHA1_32", "Yes"}}},
        {"Srtp/Incoming/Sdes/CipherSuites", "CipherSuite",
         {{"AES_CM_128_HMAC_SHA1_80", "Yes"}, {"AES_CM_128_HMAC_SHA1_32", "Yes"}, {"AES_192_CM_HMAC_SHA1_80", "No"},
          {"AES_192_CM_HMAC_SHA1_32", "No"}, {"AES_256_CM_HMAC_SHA1_80", "No"}, {"AES_256_CM_HMAC_SHA1_32", "No"},
          {"AEAD_AES_128_GCM", "No"}, {"AEAD_AES_256_GCM", "No"}}},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.path);
        const tree& node = at(root, list.path);
        std::vector<std::pair<std::string, std::string>> seen;
        for (const tree& item : node.nodes) {
            EXPECT_EQ(s(item.name.view()), list.item);
            seen.emplace_back(attr(item, "Identifier"), attr(item, "Enabled"));
        }
        EXPECT_EQ(seen, list.entries);
    }
}

// The two network types differ by default in the video bit-rate maximum only.
TEST(RtpSettings, MobileDataDiffersOnlyInTheVideoBitRateMaximum) {
    const Settings settings;
    const auto& wifi = settings.perNetworkType(NetworkType::Wifi);
    const auto& threeG = settings.perNetworkType(NetworkType::ThreeG);
    EXPECT_EQ(wifi.CodecOptions_.VideoMinBitRateInBitsPerSecond, 64000);
    EXPECT_EQ(wifi.CodecOptions_.VideoMaxBitRateInBitsPerSecond, 256000);
    EXPECT_EQ(threeG.CodecOptions_.VideoMaxBitRateInBitsPerSecond, 64000);
    CodecOptions patched = threeG.CodecOptions_;
    patched.VideoMaxBitRateInBitsPerSecond = wifi.CodecOptions_.VideoMaxBitRateInBitsPerSecond;
    EXPECT_TRUE(patched == wifi.CodecOptions_);
    EXPECT_TRUE(wifi.AudioJitterBuffer == threeG.AudioJitterBuffer);
    EXPECT_TRUE(wifi.VideoJitterBuffer == threeG.VideoJitterBuffer);
    EXPECT_EQ(wifi.HonorTheirCodecList, threeG.HonorTheirCodecList);

    // The codec options nobody dumps keep their defaults too.
    const CodecOptions& o = wifi.CodecOptions_;
    EXPECT_EQ(o.AudioPlc, Plc::Auto);
    EXPECT_EQ(o.Opus_.Bandwidth, 16000);
    EXPECT_TRUE(o.Opus_.UseVbr);
    EXPECT_FALSE(o.Opus_.UseInbandFec || o.Opus_.UseDtx || o.Opus_.SetBitRate || o.Opus_.SetComplexity);
    EXPECT_TRUE(o.AmrwbOctetAlign);
    EXPECT_EQ(o.G722Implementation_, G722Implementation::Itu);
    EXPECT_EQ(o.G722ShiftValue, 2);
    EXPECT_EQ(o.Reserved, 0);
}

// Values outside their tables dump as "!!!"; the name functions of the ZRTP tables give empty text.
TEST(RtpSettings, ValuesOutsideTheirTables) {
    Settings settings;
    settings.Profile_ = static_cast<Settings::Profile>(2);
    settings.perNetworkType(NetworkType::ThreeG).VideoJitterBuffer.ShrinkVariant_ =
        static_cast<Settings::JitterBufferDelay::ShrinkVariant>(2);
    settings.NatTraversal_.Mode_ = static_cast<NatTraversal::Mode>(7);
    settings.NatTraversal_.IceVariant_ = static_cast<NatTraversal::IceVariant>(1);
    settings.Srtp_.Outgoing.Dtls_.Mode = static_cast<Settings::SecurityMode>(3);
    settings.Srtp_.Outgoing.Dtls_.CertificateType_ = static_cast<Dtls::CertificateType>(2);
    settings.Srtp_.Outgoing.Dtls_.TlsOptions.min_version = krel::protocol::tls::protocol_version{3, 0};
    settings.Srtp_.Incoming.Zrtp_.Mode = static_cast<Settings::SecurityMode>(-1);
    settings.Sdp_.AddressTransformation[2][1] = static_cast<Settings::Sdp::Transformation>(2);
    const tree root = dump(settings);
    expectAll(root, {
        {"", "Profile", "!!!"},
        {"PerNetworkType/ThreeG/JitterBuffer/Video", "ShrinkVariant", "!!!"},
        {"PerNetworkType/Wifi/JitterBuffer/Video", "ShrinkVariant", "Legacy"},
        {"NatTraversal", "Mode", "!!!"},
        {"NatTraversal/Ice", "Variant", "!!!"},
        {"Srtp/Outgoing/Dtls", "Mode", "!!!"},
        {"Srtp/Outgoing/Dtls", "CertificateType", "!!!"},
        {"Srtp/Outgoing/Dtls/TlsOptions", "MinVersion", "!!!"},
        {"Srtp/Incoming/Zrtp", "Mode", "!!!"},
        {"Sdp/AddressTransformation/LocalDsLite", "RemoteIpv4", "!!!"},
    });
    EXPECT_STREQ(NatTraversal::modeName(static_cast<NatTraversal::Mode>(7)), "!!!");
    EXPECT_STREQ(NatTraversal::modeName(NatTraversal::Mode::TurnOrStun), "Turn or Stun");
    EXPECT_STREQ(NatTraversal::modeName(NatTraversal::Mode::IceWithTurn), "Ice with Turn");
    EXPECT_STREQ(Settings::securityModeName(Settings::SecurityMode::BestEffort), "Best Effort");
    EXPECT_STREQ(networkTypeName(static_cast<NetworkType>(2)), "!!!");
    EXPECT_TRUE(Zrtp::keyAgreementName(static_cast<Zrtp::KeyAgreement>(0)).empty());
    EXPECT_TRUE(Zrtp::keyAgreementName(static_cast<Zrtp::KeyAgreement>(6)).empty());
    EXPECT_TRUE(Zrtp::sasName(static_cast<Zrtp::Sas>(3)).empty());
}

// Reading a name and writing it back: whole names, ASCII case ignored; a refused text leaves the
// caller's value alone; every value's name reads back as that value.
TEST(RtpSettings, NameTablesReadWhatTheyWrite) {
    for (const test::NameCase& c : test::nameCases) {
        SCOPED_TRACE(std::string(c.text));
        std::int32_t got = -7;
        bool parsed = false;
        switch (c.table) {
        case test::NameTable::CertificateType: {
            auto value = static_cast<Dtls::CertificateType>(-7);
            parsed = Dtls::parseCertificateType(textOf(c.text), value);
            got = static_cast<std::int32_t>(value);
            break;
        }
        case test::NameTable::KeyAgreement: {
            auto value = static_cast<Zrtp::KeyAgreement>(-7);
            parsed = Zrtp::parseKeyAgreement(textOf(c.text), value);
            got = static_cast<std::int32_t>(value);
            break;
        }
        case test::NameTable::Sas: {
            auto value = static_cast<Zrtp::Sas>(-7);
            parsed = Zrtp::parseSas(textOf(c.text), value);
            got = static_cast<std::int32_t>(value);
            break;
        }
        }
        EXPECT_EQ(parsed, c.parses);
        EXPECT_EQ(got, c.parses ? c.value : -7);
    }

    for (std::int32_t v = 1; v <= 5; ++v) {
        const auto value = static_cast<Zrtp::KeyAgreement>(v);
        auto back = Zrtp::KeyAgreement::DhP2048;
        ASSERT_TRUE(Zrtp::parseKeyAgreement(Zrtp::keyAgreementName(value), back)) << v;
        EXPECT_EQ(back, value);
    }
    for (std::int32_t v = 1; v <= 2; ++v) {
        const auto value = static_cast<Zrtp::Sas>(v);
        auto back = Zrtp::Sas::Base32;
        ASSERT_TRUE(Zrtp::parseSas(Zrtp::sasName(value), back)) << v;
        EXPECT_EQ(back, value);
    }
    // The default lists name only what the tables read.
    const Zrtp zrtp;
    for (const auto* list : {&zrtp.KeyAgreements, &zrtp.Sases})
        for (const auto& entry : *list) {
            Zrtp::KeyAgreement agreement;
            Zrtp::Sas sas;
            EXPECT_TRUE(Zrtp::parseKeyAgreement(entry.Identifier.view(), agreement) ||
                        Zrtp::parseSas(entry.Identifier.view(), sas))
                << s(entry.Identifier.view());
        }
}

class FakeCodec final : public Bridge::ICommonCodecInfo {
public:
    explicit FakeCodec(const char* name) : _name(name) {}
    krel::string_ref encodingName() const noexcept override { return _name.view(); }
    void writeXml(tree& codec) const override {
        codec.attributes.set(krel::stable_array<char>("EncodingName"), krel::stable_array<char>(_name.view()));
    }

private:
    krel::string _name;
};

krel::shared_ptr<const Bridge::ICommonCodecInfo> codec(const char* name) {
    return krel::shared_ptr<const Bridge::ICommonCodecInfo>(krel::make_shared<FakeCodec>(name));
}

krel::shared_ptr<const Settings::CertificateSections> sections(
    std::initializer_list<std::pair<const char*, std::string>> items) {
    auto list = krel::make_shared<Settings::CertificateSections>();
    for (const auto& [label, data] : items) {
        Settings::CertificateSections::entry e;
        e.label = krel::string(label);
        e.data = krel::string(textOf(data));
        list->entries.push_back(std::move(e));
    }
    return list;
}

// Copies are deep except for the certificate, which they share; swap exchanges every field, the
// per-network records element by element.
TEST(RtpSettings, CopiesAndSwaps) {
    Settings source;
    source.AccountId = krel::string("alice");
    source.perNetworkType(NetworkType::Wifi).AudioCodecs.push_back(codec("PCMU"));
    source.Srtp_.Incoming.Dtls_.Certificate = sections({{"CERTIFICATE", "der"}});
    source.NatTraversal_.TurnServers.emplace_back().UserName = krel::string("turn-user");

    Settings copy = source;
    copy.perNetworkType(NetworkType::Wifi).AudioCodecs.push_back(codec("G722/8000"));
    copy.NatTraversal_.TurnServers[0].UserName = krel::string("other");
    copy.AccountId.push_back('!');
    EXPECT_EQ(source.perNetworkType(NetworkType::Wifi).AudioCodecs.size(), 1);
    EXPECT_EQ(copy.perNetworkType(NetworkType::Wifi).AudioCodecs.size(), 2);
    EXPECT_EQ(s(source.NatTraversal_.TurnServers[0].UserName.view()), "turn-user");
    EXPECT_EQ(s(source.AccountId.view()), "alice");
    EXPECT_EQ(copy.Srtp_.Incoming.Dtls_.Certificate.get(), source.Srtp_.Incoming.Dtls_.Certificate.get());
    EXPECT_TRUE(copy.Srtp_.Incoming.Dtls_ == source.Srtp_.Incoming.Dtls_);

    Settings other;
    other.perNetworkType(NetworkType::ThreeG).HonorTheirCodecList = true;
    other.RtpPortRange = {4000, 4999};
    const std::string sourceDump = render(dump(source));
    const std::string otherDump = render(dump(other));
    source.swap(other);
    EXPECT_EQ(render(dump(source)), otherDump);
    EXPECT_EQ(render(dump(other)), sourceDump);
    EXPECT_TRUE(source.perNetworkType(NetworkType::ThreeG).HonorTheirCodecList);
    EXPECT_EQ(other.perNetworkType(NetworkType::Wifi).AudioCodecs.size(), 1);
    EXPECT_EQ(source.RtpPortRange.Start, 4000);
}

// Each entry goes through its own writer, in list order, under the list of its medium.
TEST(RtpSettings, CodecEntriesWriteThemselves) {
    Settings settings;
    auto& wifi = settings.perNetworkType(NetworkType::Wifi);
    wifi.AudioCodecs.push_back(codec("opus/48000"));
    wifi.AudioCodecs.push_back(codec("PCMA"));
    wifi.VideoCodecs.push_back(codec("H264"));
    const tree root = dump(settings);
    const tree& audio = at(root, "PerNetworkType/Wifi/Codecs/Audio");
    ASSERT_EQ(audio.nodes.size(), 2);
    EXPECT_EQ(s(audio.nodes[0].name.view()), "Codec");
    EXPECT_EQ(attr(audio.nodes[0], "EncodingName"), "opus/48000");
    EXPECT_EQ(attr(audio.nodes[1], "EncodingName"), "PCMA");
    EXPECT_EQ(attr(at(root, "PerNetworkType/Wifi/Codecs/Video/Codec"), "EncodingName"), "H264");
    EXPECT_TRUE(at(root, "PerNetworkType/ThreeG/Codecs/Audio").nodes.empty());
}

// The equality the registration agents use: field by field, with section names compared without
// case and profile identifiers with it.
TEST(RtpSettings, DtlsEquality) {
    const auto certificate = sections({{"CERTIFICATE", "cert"}, {"EC PRIVATE KEY", "key"}});
    Dtls base;
    base.Certificate = certificate;

    const struct {
        const char* label;
        void (*change)(Dtls&);
        bool equal;
    } cases[] = {
        {"unchanged", [](Dtls&) {}, true},
        {"section name in other case",
         [](Dtls& d) { d.Certificate = sections({{"certificate", "cert"}, {"ec private key", "key"}}); }, true},
        {"same sections, another list object",
         [](Dtls& d) { d.Certificate = sections({{"CERTIFICATE", "cert"}, {"EC PRIVATE KEY", "key"}}); }, true},
        {"section data", [](Dtls& d) { d.Certificate = sections({{"CERTIFICATE", "cert"}, {"EC PRIVATE KEY", "kez"}}); },
         false},
        {"one section fewer", [](Dtls& d) { d.Certificate = sections({{"CERTIFICATE", "cert"}}); }, false},
        {"no certificate", [](Dtls& d) { d.Certificate = {}; }, false},
        {"profile identifier case", [](Dtls& d) { d.CipherSuites[0].Identifier = krel::string("aead_aes_256_gcm"); },
         false},
        {"profile switched off", [](Dtls& d) { d.CipherSuites[1].Enabled = false; }, false},
        {"profile dropped", [](Dtls& d) { d.CipherSuites.pop_back(); }, false},
        {"mode", [](Dtls& d) { d.Mode = Settings::SecurityMode::Required; }, false},
        {"minimum version", [](Dtls& d) { d.TlsOptions.min_version = krel::protocol::tls::dtls_1_0; }, false},
        {"TLS suite off", [](Dtls& d) { d.TlsOptions.cipher_suites[0].enabled = !d.TlsOptions.cipher_suites[0].enabled; },
         false},
        {"RSA size", [](Dtls& d) { d.TlsOptions.min_rsa_modulus_bits = 3072; }, false},
        {"certificate type", [](Dtls& d) { d.CertificateType_ = Dtls::CertificateType::Rsa; }, false},
        {"curve", [](Dtls& d) { d.CertificateEllipticCurve = krel::string("SECP256R1"); }, false},
        {"RTP/SAVP by default", [](Dtls& d) { d.UseRtpSavpTransportByDefault = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Dtls changed = base;
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal);
        EXPECT_EQ(base == changed, c.equal);
    }
}

// The DTLS endpoints' TLS options: DTLS 1.2 only, RSA moduli of 2048 bits at least, and never an RC4
// suite, whatever the list it starts from holds; the remaining suites keep their order and flags.
// A minimum of DTLS 1.0 stays settable, and the dump then says so.
TEST(RtpSettings, DtlsTlsOptions) {
    namespace tls = krel::protocol::tls;
    const krel::network::tls_options options = Dtls::defaultTlsOptions();
    EXPECT_EQ(options.min_version, tls::dtls_1_2);
    EXPECT_EQ(options.max_version, tls::dtls_1_2);
    EXPECT_GE(options.min_rsa_modulus_bits, 2048);
    EXPECT_FALSE(options.cipher_suites.empty());
    for (const auto& entry : options.cipher_suites) {
        SCOPED_TRACE(s(entry.name.view()));
        EXPECT_EQ(s(entry.name.view()).find("RC4"), std::string::npos);
    }

    krel::network::tls_options base;
    const auto entry = [](const char* name, bool on) {
        krel::network::tls_options::entry e;
        e.name = krel::stable_array<char>(name);
        e.enabled = e.default_enabled = on;
        return e;
    };
    base.cipher_suites.clear();
    base.cipher_suites.push_back(entry("TLS_RSA_WITH_RC4_128_SHA", true));
    base.cipher_suites.push_back(entry("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", true));
    base.cipher_suites.push_back(entry("TLS_RSA_WITH_RC4_128_MD5", true));
    base.cipher_suites.push_back(entry("TLS_NO_SUCH_SUITE", true));
    base.cipher_suites.push_back(entry("TLS_RSA_WITH_3DES_EDE_CBC_SHA", false));
    base.cipher_suites.push_back(entry("TLS_ECDHE_RSA_WITH_RC4_128_SHA", false));
    base.cipher_suites.push_back(entry("tls_ecdhe_rsa_with_aes_256_gcm_sha384", true));
    const krel::network::tls_options filtered = Dtls::tlsOptionsFrom(base);
    std::vector<std::pair<std::string, bool>> kept;
    for (const auto& e : filtered.cipher_suites)
        kept.emplace_back(s(e.name.view()), e.enabled);
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, bool>>{{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", true},
                                                               {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", false},
                                                               {"tls_ecdhe_rsa_with_aes_256_gcm_sha384", true}}));
    EXPECT_EQ(filtered.groups.size(), base.groups.size());
    EXPECT_EQ(filtered.min_version, base.min_version);

    Settings settings;
    settings.Srtp_.Incoming.Dtls_.TlsOptions.min_version = tls::dtls_1_0;
    settings.Srtp_.Incoming.Dtls_.TlsOptions.min_rsa_modulus_bits = 1024;
    const tree root = dump(settings);
    EXPECT_EQ(attr(at(root, "Srtp/Incoming/Dtls/TlsOptions"), "MinVersion"), "TLS 1.1");
    EXPECT_EQ(attr(at(root, "Srtp/Incoming/Dtls/TlsOptions"), "MinRsaModulusSizeInBits"), "1024");
    EXPECT_EQ(attr(at(root, "Srtp/Outgoing/Dtls/TlsOptions"), "MinVersion"), "TLS 1.2");
    const tree& suites = at(root, "Srtp/Incoming/Dtls/TlsOptions/CipherSuites");
    ASSERT_EQ(suites.nodes.size(), options.cipher_suites.size());
    EXPECT_EQ(attr(suites.nodes[0], "Identifier"), s(options.cipher_suites[0].name.view()));
    EXPECT_EQ(at(root, "Srtp/Incoming/Dtls/TlsOptions/Groups").nodes.size(), options.groups.size());
}

// The defaults are made once and handed out as copies: what one record changes in its copy, lists
// included, never reaches the records made after it.
TEST(RtpSettings, DtlsTlsOptionDefaultsAreIndependentCopies) {
    namespace tls = krel::protocol::tls;
    const krel::network::tls_options first = Dtls::defaultTlsOptions();
    ASSERT_FALSE(first.cipher_suites.empty());
    const bool firstEnabled = first.cipher_suites[0].enabled;
    {
        Settings changed;
        changed.Srtp_.Incoming.Dtls_.TlsOptions.min_version = tls::dtls_1_0;
        changed.Srtp_.Incoming.Dtls_.TlsOptions.cipher_suites[0].enabled = !firstEnabled;
        changed.Srtp_.Outgoing.Dtls_.TlsOptions.cipher_suites.clear();
    }
    const Settings later;
    for (const krel::network::tls_options* o :
         {&later.Srtp_.Incoming.Dtls_.TlsOptions, &later.Srtp_.Outgoing.Dtls_.TlsOptions}) {
        EXPECT_EQ(o->min_version, tls::dtls_1_2);
        ASSERT_EQ(o->cipher_suites.size(), first.cipher_suites.size());
        EXPECT_EQ(o->cipher_suites[0].enabled, firstEnabled);
    }
}

// A port range that holds no even RTP port with its RTCP port inside would leave the port draw an
// empty (negative) interval: such a range gives way to the default range.
TEST(RtpSettings, PortRangeTheDrawMayUse) {
    const struct {
        std::uint16_t start, end;
        std::uint16_t usableStart, usableEnd;
        std::int32_t pairs;
    } cases[] = {
        {4000, 4999, 4000, 4999, 500},
        {4001, 4999, 4001, 4999, 499},
        {4000, 4001, 4000, 4001, 1},
        {4000, 4002, 4000, 4002, 1},
        {4001, 4002, 1025, 65535, 32255},  // only 4002/4003, which leaves the range
        {5000, 5000, 1025, 65535, 32255},  // a single port
        {5000, 4000, 1025, 65535, 32255},  // end before start
        {65535, 65535, 1025, 65535, 32255},
        {0, 1, 1025, 65535, 32255},        // port 0 asks for any port
        {0, 3, 0, 3, 1},
        {1025, 65535, 1025, 65535, 32255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        const Settings::PortRange range{c.start, c.end};
        const Settings::PortRange usable = range.usable();
        EXPECT_EQ(usable.Start, c.usableStart);
        EXPECT_EQ(usable.End, c.usableEnd);
        EXPECT_EQ(usable.pairCount(), c.pairs);
        for (std::uint32_t index : {0u, 1u, 7u, static_cast<std::uint32_t>(c.pairs - 1), 0xFFFFFFFFu}) {
            const std::uint32_t rtp = range.rtpPort(index);
            EXPECT_EQ(rtp % 2, 0u) << index;
            EXPECT_GE(rtp, std::max<std::uint32_t>(usable.Start, 2)) << index;
            EXPECT_LE(rtp + 1, usable.End) << index;
        }
    }
    // Every pair of a range is reachable: 4000 to 4998.
    const Settings::PortRange range{4000, 4999};
    EXPECT_EQ(range.rtpPort(0), 4000);
    EXPECT_EQ(range.rtpPort(499), 4998);
    EXPECT_EQ(range.rtpPort(500), 4000);
}

// Secrets never reach the log: a TURN password shows only as "Not Empty" or "Empty", and every
// certificate section that holds a private key as "********", whatever the case of its name.
TEST(RtpSettings, TheDumpShowsNoSecret) {
    const std::string password = "Tv9-secret-turn-password";
    const std::string keyBytes = "\x30\x77\x02\x01\x01\x04\x20private-scalar-bytes";
    const std::string keyBase64 = "MHcCAQEEIHByaXZhdGUtc2NhbGFyLWJ5dGVz";
    Settings settings;
    auto& one = settings.NatTraversal_.TurnServers.emplace_back();
    one.Password = krel::string(textOf(password));
    one.UserName = krel::string("user");
    one.Address = krel::network::address::parse("turn.example.org:3478", 0, true);
    settings.NatTraversal_.TurnServers.emplace_back().Password = krel::string("x");
    settings.NatTraversal_.TurnServers.emplace_back();
    settings.Srtp_.Outgoing.Dtls_.Certificate =
        sections({{"CERTIFICATE", "certificate-der"},
                  {"ec private key", keyBytes},
                  {"RSA PRIVATE KEY", keyBytes},
                  {"PRIVATE KEY", keyBytes},
                  {"Encrypted Private Key", keyBytes},
                  {"ANY PRIVATE KEY", keyBytes},
                  {"DSA PRIVATE KEY", keyBytes},
                  {"OPENSSH PRIVATE KEY", keyBytes}});

    const tree root = dump(settings);
    const tree& servers = at(root, "NatTraversal/TurnServers");
    ASSERT_EQ(servers.nodes.size(), 3);
    EXPECT_EQ(attr(servers.nodes[0], "Password"), "Not Empty");
    EXPECT_EQ(attr(servers.nodes[1], "Password"), "Not Empty");
    EXPECT_EQ(attr(servers.nodes[2], "Password"), "Empty");
    EXPECT_EQ(attr(servers.nodes[0], "UserName"), "user");
    EXPECT_EQ(attr(servers.nodes[0], "Address"), "turn.example.org:3478");
    EXPECT_EQ(attr(servers.nodes[2], "Address"), "(unspecified)");
    EXPECT_EQ(attr(servers.nodes[0], "Enabled"), "Yes");
    EXPECT_EQ(attr(servers.nodes[0], "RequireResponseMAC"), "No");

    const tree& certificate = at(root, "Srtp/Outgoing/Dtls/Certificate");
    ASSERT_EQ(certificate.nodes.size(), 8);
    EXPECT_EQ(attr(certificate.nodes[0], "Name"), "CERTIFICATE");
    EXPECT_EQ(s(certificate.nodes[0].data.view()), "Y2VydGlmaWNhdGUtZGVy");
    for (std::int32_t i = 1; i < certificate.nodes.size(); ++i) {
        SCOPED_TRACE(attr(certificate.nodes[i], "Name"));
        EXPECT_EQ(s(certificate.nodes[i].name.view()), "Section");
        EXPECT_EQ(s(certificate.nodes[i].data.view()), "********");
    }
    EXPECT_EQ(attr(certificate.nodes[1], "Name"), "ec private key");

    const std::string text = render(root);
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(keyBase64), std::string::npos);
    EXPECT_EQ(text.find("private-scalar"), std::string::npos);
}

// A second dump into the same element reuses every child that holds fields and appends the list
// entries again.
TEST(RtpSettings, DumpingTwiceReusesTheElements) {
    Settings settings;
    settings.NatTraversal_.TurnServers.emplace_back();
    tree root(krel::stable_array<char>("RtpSettings"));
    settings.writeXml(root);
    const std::string once = render(root);
    settings.writeXml(root);

    const tree& nat = at(root, "NatTraversal");
    EXPECT_EQ(count(nat, "Ice"), 1);
    EXPECT_EQ(count(nat, "SymmetricNat"), 1);
    EXPECT_EQ(count(at(nat, "Ice"), "MeritOfTypeOfDefaultCandidate"), 1);
    EXPECT_EQ(count(at(nat, "TurnServers"), "TurnServer"), 2);
    for (const char* name : {"RtpPortRange", "NatTraversal", "Srtp", "Sdp", "Msrp", "DtmfRfc2833",
                             "PacketLossSimulator", "PerNetworkType", "DetailedLogging"})
        EXPECT_EQ(count(root, name), 1) << name;
    EXPECT_EQ(count(at(root, "Msrp/ContentTypes"), "Accept"), 2);
    EXPECT_EQ(count(at(root, "Srtp/Incoming/Zrtp/KeyAgreements"), "KeyAgreement"), 10);
    EXPECT_EQ(root.attributes.size(), 8);

    // Only the lists grew.
    tree fresh(krel::stable_array<char>("RtpSettings"));
    settings.writeXml(fresh);
    EXPECT_EQ(render(fresh), once);
}

// The dump, rendered as the log prints it, reads back into the very tree it was written from, with
// texts that need escaping in attributes and element data.
TEST(RtpSettings, TheRenderedDumpReadsBack) {
    Settings settings;
    settings.AccountId = krel::string("a<b>&\"quoted\" 'x' \xC3\xA9");
    settings.CName = krel::string("cname@host\ttab");
    settings.Profile_ = Settings::Profile::Avpf;
    settings.RtpPortRange = {10000, 20000};
    settings.EnableRtcpMux = true;
    settings.PacketLossSimulator_.Probability = 0.25f;
    settings.Sdp_.PrivateIpv4Address = 0x0A000001;
    settings.NatTraversal_.Mode_ = NatTraversal::Mode::IceWithTurn;
    settings.NatTraversal_.SubstituteForLocalPublicIpv4Address = 0xC0000201;
    settings.NatTraversal_.SubstituteForLocalPublicIpv6Address = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
    auto& server = settings.NatTraversal_.TurnServers.emplace_back();
    server.UserAgent = krel::string("agent & <friends>");
    server.Address = krel::network::address::parse("[2001:db8::5]:3478", 0, true);
    krel::mime::content_type html;
    ASSERT_TRUE(html.parse(krel::string_ref("text/html;charset=utf-8")));
    settings.Msrp_.ContentTypes.push_back(std::move(html));
    settings.Srtp_.Incoming.Dtls_.Certificate = sections({{"CERTIFICATE", std::string("\x00\xFF\x10", 3)}});

    const tree root = dump(settings);
    expectAll(root, {
        {"", "Profile", "Avpf"},
        {"", "EnableRtcpMux", "Yes"},
        {"RtpPortRange", "Start", "10000"},
        {"RtpPortRange", "End", "20000"},
        {"PacketLossSimulator", "Probability", "0.25"},
        {"Sdp/AddressTransformation", "PrivateIpv4", "10.0.0.1"},
        {"NatTraversal", "Mode", "Ice with Turn"},
        {"NatTraversal/SymmetricNat/SubstituteForLocalPublicAddress", "IPv4", "192.0.2.1"},
        {"NatTraversal/SymmetricNat/SubstituteForLocalPublicAddress", "IPv6", "2001:db8::1"},
        {"NatTraversal/TurnServers/TurnServer", "Address", "[2001:db8::5]:3478"},
    });
    EXPECT_EQ(attr(at(root, "Msrp/ContentTypes").nodes[1], "ContentType"), "text/html;charset=utf-8");
    EXPECT_EQ(s(at(root, "Srtp/Incoming/Dtls/Certificate/Section").data.view()), "AP8Q");

    const std::string text = render(root);
    tree back;
    ASSERT_TRUE(back.parse(textOf(text))) << text;
    EXPECT_TRUE(back == root);
    EXPECT_EQ(attr(back, "AccountId"), s(settings.AccountId.view()));
}

} // namespace
} // namespace Rtp
