/*
 * Builds sessions for the tests and opens their inner steps to them. makeSession puts the caller's
 * settings, the codecs of testCodecs and a new SharedContext into the parameters and calls
 * Session::create; the caller then adds a network, and a hub if it wants media. From there inside
 * gives a SessionTestAccess, whose methods pass straight on to the session or to its negotiation,
 * streams, networks and status parts. That view holds only a reference, so it must not outlive the
 * session.
 */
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

// Adds no logic of its own, so a test that goes through it runs the session's real code. It relies
// on Session granting access to this very type, so its name and namespace cannot change on their
// own.
struct SessionTestAccess {
    // The return type is deduced, so tests can use the parts without naming their types; the
    // reference is valid as long as the session.
    static auto& networks(Session& session) noexcept { return session._networks; }
    static auto& negotiation(Session& session) noexcept { return session._negotiation; }
    static auto& status(Session& session) noexcept { return session._status; }
    static auto& streams(Session& session) noexcept { return session._streams; }

    // The steps the session's parts call on one another and what only its own sources read, for the
    // tests that drive or watch them one at a time (Rtp::test::inside).
    static krel::string settingsText(const Settings& settings) { return Session::settingsText(settings); }
    static const char* keyExchangeModeName(Session::KeyExchangeMode mode) noexcept {
        return Session::keyExchangeModeName(mode);
    }
    static krel::sdp::direction theirDirection(const krel::sdp::session_description& theirs,
                                               const krel::sdp::media_description& media) noexcept {
        return Session::Negotiation::theirDirection(theirs, media);
    }
    static std::int32_t iceSlot(const MediaStream& stream) noexcept { return Session::iceSlot(stream); }

    // Being a reference, it lets the const methods below change the session: const here covers the
    // view and not what it refers to. It also makes the struct an aggregate that inside fills from
    // a single session.
    Session& s;
    const Settings::Srtp& srtp() const noexcept { return s.srtp(); }
    const Settings::NatTraversal& natTraversal() const noexcept { return s.natTraversal(); }
    krel::string_ref label() const noexcept { return s.label(); }
    const SourceIdentity& audioSource() const noexcept { return s._audioSource; }
    const SourceIdentity& videoSource() const noexcept { return s._videoSource; }
    // Puts the session into a state directly, without the offer or answer that would normally lead
    // there, such as OurOfferChanged right after a hold request.
    void setState(Session::State next) const { s.setState(next); }
    void setStateError(krel::error_value error, const krel::location& origin,
                       krel::string_ref message) const {
        s.setStateError(error, origin, message);
    }
    bool offerCompleted() const noexcept { return s._offerCompleted; }
    void setOfferCompleted(bool completed) const noexcept { s._offerCompleted = completed; }
    std::uint32_t sessionVersion() const noexcept { return s._sessionVersion; }
    // Hands out the stored description itself and not a copy, so a test can alter what the session
    // will read next.
    krel::sdp::session_description& theirDescription() const noexcept { return s._theirDescription; }
    const std::unique_ptr<krel::sdp::session_description>& ourAnswer() const noexcept { return s._ourAnswer; }
    // The session takes ownership; an answer it held before is destroyed, and a null pointer
    // leaves it with none.
    void setOurAnswer(std::unique_ptr<krel::sdp::session_description> answer) const {
        s._ourAnswer = std::move(answer);
    }
    AudioStream& audioStream() const noexcept { return s._audio; }
    VideoStream& videoStream() const noexcept { return s._video; }
    Session::Ice* ice() const noexcept { return s.ice(); }
    // The network event, installed and cancelled as an owner would, and the hold-changed notification
    // posted as the stream updates do.
    void notifyNetworkEvent(krel::auto_ptr<krel::message> message) const {
        s._networkEvent = std::move(message);
    }
    void cancelNetworkEvent() const { s._networkEvent.reset(); }
    // Only posts the message: a handler runs when the pump does, so a test must run the pump
    // before it looks for the effect.
    void postHoldStateChanged() const { s._holdChanged.post(); }
    void updateAudioMediaDescription(krel::sdp::session_description& description, std::uint32_t plainProfile,
                                     std::uint32_t secureProfile) const {
        s.updateAudioMediaDescription(description, plainProfile, secureProfile);
    }
    void updateVideoMediaDescription(krel::sdp::session_description& description, std::uint32_t plainProfile,
                                     std::uint32_t secureProfile) const {
        s.updateVideoMediaDescription(description, plainProfile, secureProfile);
    }
    void setConnectionFromAddress(const StreamInfo* info, krel::sdp::connection& connection,
                                  krel::network::address local) const {
        s.setConnectionFromAddress(info, connection, local);
    }
    // The two stream pointers are outputs, and ours can be changed as well. Check the result
    // before using audio or video, since a stream may have been left null.
    bool processTheirSessionDescription(krel::sdp::session_description& ours,
                                        const krel::sdp::session_description& theirs,
                                        std::unique_ptr<StreamInfo>& audio,
                                        std::unique_ptr<StreamInfo>& video) const {
        return s._negotiation.processTheirSessionDescription(ours, theirs, audio, video);
    }
    // Both pointers are taken over, so the caller's are empty afterwards. A null pointer means
    // that the stream is absent: null audio stops a running audio stream.
    void updateStreams(std::unique_ptr<StreamInfo> audio, std::unique_ptr<StreamInfo> video) const {
        s._streams.updateStreams(std::move(audio), std::move(video));
    }
    // Works on a stream info that processTheirSessionDescription has filled, and writes our
    // direction into the answer: a sendonly offer gives recvonly.
    void answerDirection(StreamInfo& info, const krel::sdp::session_description& theirs,
                         krel::sdp::session_description& ourAnswer) const {
        s._negotiation.answerDirection(info, theirs, ourAnswer);
    }
    void theirAnswerDirection(StreamInfo& info, const krel::sdp::session_description& theirs) const {
        s._negotiation.theirAnswerDirection(info, theirs);
    }
    std::int32_t audioPayloadNumber() const { return s._streams.audioPayloadNumber(); }
    std::int32_t videoPayloadNumber() const { return s._streams.videoPayloadNumber(); }
    // Runs a single tick at once, so a test decides when ticks happen and need not wait for a
    // timer.
    void onTick() const { s.onTick(); }
    void updateStatusReports() const { s._status.update(); }
    bool waitingForNetwork() const noexcept { return s._networks.waitingForNetwork(); }
    // This list and the credentials below are returned by reference and belong to the session, so
    // they must not be used after it is gone.
    const krel::ice::candidate_list& localCandidates(const MediaStream& stream) const noexcept {
        return s._networks.localCandidates(stream);
    }
    const krel::ice::credentials& localIceCredentials(const MediaStream& stream) const noexcept {
        return s._networks.localIceCredentials(stream);
    }
    krel::ice::pair_ref selectedRtpPair(const MediaStream& stream) const noexcept {
        return s._networks.selectedRtpPair(stream);
    }
};

} // namespace Rtp::Private

namespace Rtp::test {

// Uses the stored length, so the text needs no terminating zero and may contain one.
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
    // The view points into this object's own name and is good only while the codec object lives.
    krel::string_ref encodingName() const noexcept override { return _name.view(); }
    // Adds nothing to the tree, so settings written as XML show no details for this codec.
    void writeXml(krel::xml::tree&) const override {}

private:
    krel::string _name;
};

// These are the codecs given to each session made here, whatever its settings say. The list is
// wider than that of plainSettings: number 8 is here but not enabled there.
inline Session::Media testCodecs() {
    Session::Media media;
    const std::int32_t numbers[] = {0, 8, 9, 103};
    media.Audio = codecRegistryOf(Codec::createAudioCodecList(numbers));
    OfferCodec h264;
    h264.Identifier = krel::string("96");
    h264.Name = krel::string("H264/90000");
    h264.ClockRate = 90000;
    // Files the attribute under the payload number it is called with and not under a fixed 96, so
    // it stays right if the description uses another number.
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
    // Only the Wifi entry gets codecs; the other network types keep what a default Settings has.
    auto& wifi = settings.perNetworkType(NetworkType::Wifi);
    for (const std::int32_t number : {0, 9, 103})
        wifi.AudioCodecs.push_back(Codec::createAudioCodecInfo(number));
    wifi.VideoCodecs.push_back(krel::make_shared<const TestVideoCodec>("H264/90000"));
    // Switched off for both directions, because makeSession can be asked for an incoming or an
    // outgoing session.
    for (Settings::Srtp* srtp : {&settings.Srtp_.Incoming, &settings.Srtp_.Outgoing})
        srtp->EnableOpportunisticSrtp = false;
    return settings;
}

// By default the session is outgoing, wants audio only and starts with the default hold pair. The
// number and the log origin are fixed, so two sessions in one test have the same ones and cannot
// be told apart by them.
inline std::unique_ptr<Session> makeSession(Settings settings, Direction direction = Direction::Outgoing,
                                            std::uint32_t desired = Session::DesiredAudio,
                                            Session::HoldPair hold = {}) {
    Session::Parameters p;
    // Each session gets a context of its own with no hub set here; a test that wants media calls
    // setAudioIo on it.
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
    // With the default port 40000 this is 40001. The sum is cut to 16 bits, so 65535 would wrap to
    // 0; pass a lower port.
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
inline auto& streamsOf(Session& session) noexcept {
    return Private::SessionTestAccess::streams(session);
}
// What only the session's own sources call: inside(*session).setState(...). A const session is
// read the same way; the view never keeps it.
inline Private::SessionTestAccess inside(Session& session) noexcept {
    // The view is made anew for each call and costs no more than a reference, so tests need not
    // keep one.
    return Private::SessionTestAccess{session};
}
inline Private::SessionTestAccess inside(const Session& session) noexcept {
    // The cast lets one view type serve both cases. Use the result for reading: changing a session
    // that was itself created const is undefined behaviour.
    return Private::SessionTestAccess{const_cast<Session&>(session)};
}

} // namespace Rtp::test
