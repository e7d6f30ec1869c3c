#pragma once

// The session's two media streams and the writing of their media descriptions.
//
// A stream is the session's end of one media path: RTP packets its network receives go up to its
// media component (packetSinkWrite, under the I/O lock), payloads the media component encodes go down
// to the network's sender (the payload operations, under the network lock). Besides, it keeps the
// negotiation state of its medium: its SDES crypto contexts and the stream information of the last
// exchange. Its ICE part (credentials, candidates, check lists, selected pairs) is kept by the
// session's ICE coordinator, under the stream's slot.
//
// Threads: the stream is built, changed and destroyed on the session's loop. Media threads enter only
// through the sink operations. resetMediaStream takes the network lock, then (after releasing it) the
// I/O lock, never both at once, and destroys the stream information outside both.
//
// The media-description routines below are plain functions over the caller's SDP records; they never
// fail: what is missing or not wanted makes a disabled media description, not an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Rtp_CodecInfo.h"
#include "Rtp_Common.h"
#include "Rtp_MediaNames.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session_Formats.h"
#include "Rtp_Settings.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_ice_agent.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_sdp.h"
#include "krel_srtp_crypto_suites.h"
#include "krel_string.h"

namespace Rtp::Private {
class Network;
namespace AudioIo {
class Session;
} // namespace AudioIo
} // namespace Rtp::Private

namespace Rtp {

// Transport profiles as single bits; a set of profiles is their sum.
enum TransportProfile : std::uint32_t {
    TransportRtpAvp = 1,
    TransportRtpAvpf = 2,
    TransportRtpSavp = 4,
    TransportRtpSavpf = 8,
    TransportUdpTlsRtpSavp = 16,
    TransportUdpTlsRtpSavpf = 32,
    TransportTcpMsrp = 64,
    TransportTcpTlsMsrp = 128,
};
inline constexpr std::uint32_t plainProfiles = 3;
inline constexpr std::uint32_t sdesProfiles = 12;
inline constexpr std::uint32_t dtlsProfiles = 48;
inline constexpr std::uint32_t secureProfiles = 60;
inline constexpr std::uint32_t allRtpProfiles = 63;
inline constexpr std::uint32_t msrpProfiles = 192;

// A set passes when it holds no bit outside the named set; the empty set passes every one.
bool isPlainProfileSet(std::uint32_t set) noexcept;
bool isSdesProfileSet(std::uint32_t set) noexcept;
bool isDtlsProfileSet(std::uint32_t set) noexcept;
bool isSecureProfileSet(std::uint32_t set) noexcept;
bool isMsrpProfileSet(std::uint32_t set) noexcept;

// "RTP/AVP" ... "TCP/TLS/MSRP"; empty for anything but a single profile bit.
krel::string_ref transportName(std::uint32_t profile) noexcept;
// The bit whose text equals `text` ignoring ASCII case; nothing for any other text.
krel::optional<std::uint32_t> parseTransport(krel::string_ref text) noexcept;

// One codec of a codec registry, as an offer names it.
struct OfferCodec {
    krel::string Identifier; // the default payload number in decimal ("0", "103")
    krel::string Name;       // encoding name and clock rate ("PCMU/8000", "opus/48000")
    std::int32_t ClockRate = 0;
    // Writes the codec's own attributes (its fmtp) for a payload number; may be empty.
    std::function<void(krel::sdp::media_description&, krel::string_ref, const CodecOptions&)> WriteAttributes;
};
// In registry order.
using CodecRegistry = std::vector<OfferCodec>;

// The audio codecs as a registry; each writes its format parameters through its codec information.
CodecRegistry codecRegistryOf(const AudioCodecList& codecs);

// The session's result of negotiating one audio or video medium, handed to the stream.
struct StreamInfo {
    StreamInfo(std::int32_t mediaIndex, HoldState ours, HoldState theirs) noexcept
        : MediaIndex(mediaIndex), OurHold(ours), TheirHold(theirs) {}

    // Which media description of our description the stream runs on.
    std::int32_t MediaIndex;
    HoldState OurHold;
    HoldState TheirHold;
    // Our setup role as negotiated in that exchange; none without DTLS.
    krel::sdp::setup_role SetupRole = krel::sdp::setup_role::none;
    // Codec name with clock rate ("opus/48000") to the payload number used in that exchange, ordered
    // by name ignoring case.
    krel::array_map<krel::string, std::int32_t, krel::sdp::nocase_compare> PayloadMap;
    // The peer's address (its IPv6 part tells whether the peer uses IPv6).
    krel::network::address PeerAddress;
    // 2: we only receive; 3: we only send; else both or neither (SDP direction values).
    krel::sdp::direction Direction = krel::sdp::direction::sendrecv;
    bool RtcpMux = false;
    krel::ice::credentials RemoteCredentials;
    krel::ice::candidate_list RemoteCandidates;
    krel::network::address RemoteRtp;
    krel::network::address RemoteRtcp;
    // The negotiated SDES context of this exchange (theirs and ours), when SDES won.
    std::unique_ptr<Private::SessionFormats::CryptoRecord> NegotiatedCrypto;

    // --- What the acceptance of their description fills (Rtp_Session_Acceptance.cpp)
    // The codec options of the stream's network type, narrowed by their ptime and format parameters.
    CodecOptions StreamSettings;
    // The format we send: encoding name with clock rate and their payload number; -1 and empty: none.
    krel::string ChosenName;
    std::int32_t ChosenPayload = -1;
    // Their telephone-event payloads, ascending clock rate.
    krel::array<Private::SessionFormats::TelephoneEvent> TelephoneEvents;
    // The negotiated formats in the order of selection.
    Private::SessionFormats::SelectedFormats Selected;
    bool RemoteIceLite = false;
    bool RemoteIceMismatch = false;
    // Their a=remote-candidates entries (RTP, RTCP) when present.
    krel::array<krel::ice::remote_candidate_address> RemoteCandidatesAttribute;
    // Their setup role and fingerprint (media level, else session level), when DTLS may run.
    krel::sdp::setup_role TheirSetupRole = krel::sdp::setup_role::none;
    krel::sdp::fingerprint TheirFingerprint;
};

// A stream's network with what the session reads of it for its descriptions. The session's network
// code (or a test) fills the addresses and the ZRTP hash when it makes the network.
struct NetworkHolder {
    // May be empty in tests that exercise only the description writing.
    std::unique_ptr<Private::Network> Network;
    // The local RTP and RTCP addresses the path bound (equal ports when RTCP is multiplexed).
    krel::network::address LocalRtp;
    krel::network::address LocalRtcp;
    // The SHA-256 of the path's ZRTP Hello in upper-case hexadecimal; empty without ZRTP.
    krel::string ZrtpHelloHash;
    // Without a network to ask: the type of network the local address belongs to.
    NetworkType Type = NetworkType::Wifi;

    NetworkHolder();
    ~NetworkHolder();
    NetworkHolder(NetworkHolder&&) noexcept;
    NetworkHolder& operator=(NetworkHolder&&) noexcept;

    // The network's answer for `local` when there is one, else Type.
    NetworkType networkTypeOf(const krel::network::address& local) const;
};

class Session;

// The common part of both streams. Not copyable; lives at one address inside its session.
class MediaStream : public Private::IPacketSink, public Private::IPayloadSink {
public:
    enum class Kind : std::int32_t { Audio = 0, Video = 1 };

    // `label`: the stream's log origin (the session's label and the stream's tag).
    MediaStream(Kind kind, krel::string_ref label);
    ~MediaStream() override;
    MediaStream(const MediaStream&) = delete;
    MediaStream& operator=(const MediaStream&) = delete;

    Kind kind() const noexcept { return _kind; }
    krel::string_ref label() const noexcept { return _label.view(); }

    // The stream's local SDES list: offered in a=crypto, and the SDES choice writes the negotiated
    // record back into it.
    const Private::SessionFormats::CryptoList& cryptoContexts() const noexcept { return _crypto; }
    Private::SessionFormats::CryptoList& cryptoContexts() noexcept { return _crypto; }
    void setCryptoContexts(Private::SessionFormats::CryptoList contexts) { _crypto = std::move(contexts); }

    // Session loop only.
    const StreamInfo* streamInfo() const noexcept { return _streamInfo.get(); }
    StreamInfo* streamInfo() noexcept { return _streamInfo.get(); }
    void setStreamInfo(std::unique_ptr<StreamInfo> info) { _streamInfo = std::move(info); }

    // The network, under the network lock. Session loop only; the previous one is destroyed outside
    // the lock.
    const NetworkHolder* network() const noexcept { return _network.get(); }
    NetworkHolder* network() noexcept { return _network.get(); }
    void setNetwork(std::unique_ptr<NetworkHolder> network);

    bool earlySessionConcluded() const noexcept { return _earlySessionConcluded; }
    void setEarlySessionConcluded(bool concluded) noexcept { _earlySessionConcluded = concluded; }

    // Back to idle: no network (under the network lock), no media component (under the I/O lock),
    // no stream information (outside both). ICE part, crypto contexts and flags stay.
    void reset();

    // --- IPacketSink (socket thread): to the media component, when there is one.
    void packetSinkWrite(const Private::ReceivedRtpPacket& packet) override;
    // --- IPayloadSink (media threads): to the network's sender, when there is one.
    bool payloadSinkReady() override;
    void payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                          std::int32_t length) override;
    // Logs every event under the stream's name, at Debug, or at Warning ("Ignoring DTMF event.") when
    // there is no network; returns the bytes sent.
    std::int32_t payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) override;
    void payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload, std::int32_t length,
                         bool force) override;

protected:
    // The media component's sink, under the I/O lock; null without one.
    virtual Private::IPacketSink* mediaComponentLocked() noexcept = 0;
    // Takes the media component out, under the I/O lock; destroyed by the caller outside it.
    virtual std::shared_ptr<void> takeMediaComponentLocked() noexcept = 0;

    mutable std::mutex _ioLock;

private:
    Private::IPayloadSink* senderLocked() noexcept;

    const Kind _kind;
    krel::string _label;
    Private::SessionFormats::CryptoList _crypto;
    std::unique_ptr<StreamInfo> _streamInfo;
    mutable std::mutex _networkLock;
    std::unique_ptr<NetworkHolder> _network; // under _networkLock
    bool _earlySessionConcluded = false;
};

class AudioStream final : public MediaStream {
public:
    explicit AudioStream(krel::string_ref label);
    ~AudioStream() override;

    // Seconds per audio-energy report; 0.25 each at construction.
    double incomingEnergyPeriod() const noexcept { return _incomingEnergyPeriod; }
    double outgoingEnergyPeriod() const noexcept { return _outgoingEnergyPeriod; }
    void setIncomingEnergyPeriod(double seconds) noexcept { _incomingEnergyPeriod = seconds; }
    void setOutgoingEnergyPeriod(double seconds) noexcept { _outgoingEnergyPeriod = seconds; }

    // The audio hub's session, under the I/O lock; the previous one is destroyed outside it.
    void setMediaComponent(std::unique_ptr<Private::AudioIo::Session> component);
    bool hasMediaComponent() const;
    // The audio hub's session (shared, so that the session's loop can tell it hold states and
    // sources while the socket thread writes to it); null without one. Session loop only.
    std::shared_ptr<Private::AudioIo::Session> mediaComponent() const;

protected:
    Private::IPacketSink* mediaComponentLocked() noexcept override;
    std::shared_ptr<void> takeMediaComponentLocked() noexcept override;

private:
    std::shared_ptr<Private::AudioIo::Session> _component; // under _ioLock
    double _incomingEnergyPeriod = 0.25;
    double _outgoingEnergyPeriod = 0.25;
};

// Video runs without a media component until the video I/O exists; its description is still written.
class VideoStream final : public MediaStream {
public:
    explicit VideoStream(krel::string_ref label);
    ~VideoStream() override;

    // Any packet sink stands in for the video I/O session (not owned beyond the stream's hold).
    void setMediaComponent(std::shared_ptr<Private::IPacketSink> component);
    bool hasMediaComponent() const;

protected:
    Private::IPacketSink* mediaComponentLocked() noexcept override;
    std::shared_ptr<void> takeMediaComponentLocked() noexcept override;

private:
    std::shared_ptr<Private::IPacketSink> _component; // under _ioLock
};

// ---- Media descriptions (plain functions over SDP records)

// The first media description with that media name, a transport within the set and a port other
// than "0"; else the first with that name and transport whatever its port; else media.size().
std::int32_t findMediaDescriptionForUpdate(const krel::sdp::session_description& description,
                                           krel::string_ref media, std::uint32_t transports);
// Some media description, of any media name, has a transport of the set.
bool hasMediaWithTransport(const krel::sdp::session_description& description, std::uint32_t transports);
// Disables, from the last to the first, every media description with that name and a transport of
// the set.
void disableMediaDescriptions(krel::sdp::session_description& description, krel::string_ref media,
                              std::uint32_t transports);
// Port "0", the first connection "IN IP4 0.0.0.0" (made when there is none), no RTCP attribute, no
// ICE or legacy candidates and no MSRP path; name, protocol, formats and the rest stay.
void disableMediaDescription(krel::sdp::media_description& media);

// Appends the formats of the codec list with their rtpmap and the codecs' own attributes, then (audio)
// the telephone events and the packet time. Each entry is found in the registry by its payload
// number (audio codec information) or else by its encoding name; an entry the registry does not hold
// is skipped. `negotiated` (when given) replaces default numbers by those of the last exchange; a
// number already among the formats is skipped, so the later codec is left out.
void writeOfferFormats(const CodecRegistry& registry, krel::sdp::media_description& media,
                       const Settings& settings, const CodecOptions& options, const Settings::CodecList& codecs,
                       const StreamInfo* negotiated);

// One a=crypto per context that has a suite, in order (inline key and salt; a lifetime only when
// either lifetime differs from its default; KDR only for a rate 2^n, n >= 1; the MKI, when one was
// negotiated, at its negotiated length). A context's tag is kept when it has one that no other line
// uses; the others (the SDES choice empties the tags it does not choose) take the lowest free numbers.
void addCryptoAttributes(krel::sdp::media_description& media, const MediaStream& stream);

// The SSRC attributes of our source: cname, msid "<stream id> <track id>", mslabel and label.
struct SourceIdentity {
    std::uint32_t Ssrc = 0;
    krel::string StreamId;
    krel::string TrackId;
};
void writeSsrcAttributes(krel::sdp::media_description& media, const SourceIdentity& source, krel::string_ref cname);

// The direction for a hold state: the stream receives when it is audio, or video with IncomingVideo
// desired; it sends when audio, or video with OutgoingVideo desired. Held never receives.
krel::sdp::direction mediaDirection(HoldState hold, bool audio, std::uint32_t desiredMedia) noexcept;

} // namespace Rtp
