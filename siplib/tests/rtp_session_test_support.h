#pragma once

// What the RTP session tests share: a session made from settings the test shapes, a stream network
// without sockets (the addresses the description writer reads), and text helpers.

#include <memory>
#include <string>

#include "Rtp_CodecInfo.h"
#include "Rtp_Session.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"

namespace Rtp::Private {

struct SessionTestAccess {
    static auto& networks(Session& session) noexcept { return session._networks; }
    static auto& negotiation(Session& session) noexcept { return session._negotiation; }
    static auto& status(Session& session) noexcept { return session._status; }
};

} // namespace Rtp::Private

namespace Rtp::test {

inline std::string text(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

inline krel::network::address address(const char* ip, std::uint16_t port) {
    return krel::network::address::parse(krel::string_ref(ip), port, true);
}

// A video codec entry of a codec list; no video codec bindings exist, so the tests name one.
class TestVideoCodec final : public Bridge::ICommonCodecInfo {
public:
    explicit TestVideoCodec(const char* name) : _name(name) {}
    krel::string_ref encodingName() const noexcept override { return _name.view(); }
    void writeXml(krel::xml::tree&) const override {}

private:
    krel::string _name;
};

inline Session::Media testCodecs() {
    Session::Media media;
    const std::int32_t numbers[] = {0, 8, 9, 103};
    media.Audio = codecRegistryOf(Codec::createAudioCodecList(numbers));
    OfferCodec h264;
    h264.Identifier = krel::string("96");
    h264.Name = krel::string("H264/90000");
    h264.ClockRate = 90000;
    h264.WriteAttributes = [](krel::sdp::media_description& m, krel::string_ref pt, const CodecOptions&) {
        m.attributes.fmtp.set(pt, krel::string("profile-level-id=42e01f"));
    };
    media.Video.push_back(std::move(h264));
    return media;
}

// PCMU, G.722 and Opus for audio, H.264 for video; no key exchange, no ICE.
inline Settings plainSettings() {
    Settings settings;
    settings.CName = krel::string("user@example.test");
    auto& wifi = settings.perNetworkType(NetworkType::Wifi);
    for (const std::int32_t number : {0, 9, 103})
        wifi.AudioCodecs.push_back(Codec::createAudioCodecInfo(number));
    wifi.VideoCodecs.push_back(krel::make_shared<const TestVideoCodec>("H264/90000"));
    for (Settings::Srtp* srtp : {&settings.Srtp_.Incoming, &settings.Srtp_.Outgoing})
        srtp->EnableOpportunisticSrtp = false;
    return settings;
}

inline std::unique_ptr<Session> makeSession(Settings settings, Direction direction = Direction::Outgoing,
                                            std::uint32_t desired = Session::DesiredAudio,
                                            Session::HoldPair hold = {}) {
    Session::Parameters p;
    p.Context = krel::make_shared<SharedContext>();
    p.Codecs = testCodecs();
    p.Number = 3;
    p.RtpSettings = std::move(settings);
    p.Direction_ = direction;
    p.Hold = hold;
    p.DesiredMedia_ = desired;
    p.LogOrigin = krel::string("Call[1]");
    return Session::create(std::move(p));
}

// A network without sockets: RTP on `port`, RTCP on the next port of the same host.
inline std::unique_ptr<NetworkHolder> network(const char* ip = "192.0.2.10", std::uint16_t port = 40000) {
    auto holder = std::make_unique<NetworkHolder>();
    holder->LocalRtp = address(ip, port);
    holder->LocalRtcp = address(ip, static_cast<std::uint16_t>(port + 1));
    holder->ZrtpHelloHash = krel::string("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    return holder;
}

// The session's parts, for the tests that drive their steps one at a time.
inline auto& networksOf(Session& session) noexcept {
    return Private::SessionTestAccess::networks(session);
}
inline auto& negotiationOf(Session& session) noexcept {
    return Private::SessionTestAccess::negotiation(session);
}
inline auto& statusOf(Session& session) noexcept {
    return Private::SessionTestAccess::status(session);
}

} // namespace Rtp::test
