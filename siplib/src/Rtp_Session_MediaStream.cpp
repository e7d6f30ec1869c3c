/*
 * Carries one medium between an RTP path and its media component, and turns codecs, keys and
 * source identity into lines of an SDP offer. Received packets enter through packetSinkWrite and
 * go to the component under _ioLock; payloads and DTMF go the other way to the network's sender
 * under _networkLock. Setters and reset swap the owned object out under its lock and destroy it
 * after the lock is released, so a running sink call finishes first and no destructor runs with
 * the lock held. The description routines work on the caller's records without locks:
 * writeOfferFormats uses a registry such as codecRegistryOf builds, and addCryptoAttributes reads
 * the stream's crypto contexts.
 */
#include "Rtp_Session_MediaStream.h"

#include <set>
#include <string>
#include <utility>

#include "Rtp_Audio.h"
#include "Rtp_Network.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_sdp_formats.h"

namespace Rtp {

namespace {

krel::string decimal(std::uint64_t value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

// Tests that no bit of the profile lies outside the set: 4 within 12 leaves 4 & ~12 = 0 and
// passes, 1 within 12 leaves 1 and fails. A zero profile fails here, unlike in the profile-set
// predicates of the header, where the empty set passes.
bool within(std::uint32_t profile, std::uint32_t set) noexcept {
    return profile != 0 && (profile & ~set) == 0;
}

// Text that parseTransport does not know gives no bit and so belongs to no set. The find and
// disable routines below therefore pass over descriptions with a foreign protocol.
bool transportWithin(krel::string_ref protocol, std::uint32_t set) noexcept {
    const auto bit = parseTransport(protocol);
    return bit && within(*bit, set);
}

bool sameMedia(const krel::sdp::media_description& m, krel::string_ref media) noexcept {
    return m.media.view() == media;
}

// n when value is 2^n with n >= 1.
krel::optional<std::int32_t> powerOfTwo(std::uint64_t value) noexcept {
    // value & (value - 1) clears the lowest set bit, so only a power of two leaves zero. The test
    // for less than 2 must stay: 0 would pass the bit test, and the loop below would then never
    // find a match.
    if (value < 2 || (value & (value - 1)) != 0)
        return {};
    std::int32_t n = 0;
    while ((std::uint64_t{1} << n) != value)
        ++n;
    return n;
}

} // namespace

// Null list entries are skipped, so positions in the registry can differ from those in the list.
// Each writer captures its own copy of the codec handle, not a reference to the list's element.
CodecRegistry codecRegistryOf(const AudioCodecList& codecs) {
    CodecRegistry registry;
    registry.reserve(static_cast<std::size_t>(codecs.size()));
    for (const auto& codec : codecs) {
        if (!codec)
            continue;
        OfferCodec entry;
        entry.Identifier = krel::string(codec->payloadNumber());
        entry.Name = krel::string(codec->encodingName());
        entry.ClockRate = codec->clockRate();
        entry.WriteAttributes = [codec](krel::sdp::media_description& media, krel::string_ref payloadNumber,
                                        const CodecOptions& options) {
            codec->commonCodecInfoWriteFormatParameters(media, payloadNumber, options);
        };
        registry.push_back(std::move(entry));
    }
    return registry;
}

// ---- NetworkHolder

NetworkHolder::NetworkHolder() = default;
// Defined here because the header only forward-declares Private::Network; destroying or moving the
// unique_ptr inline there would need the complete type.
NetworkHolder::~NetworkHolder() = default;
NetworkHolder::NetworkHolder(NetworkHolder&&) noexcept = default;
NetworkHolder& NetworkHolder::operator=(NetworkHolder&&) noexcept = default;

// Only the answer 1 means a mobile network; whatever else the network returns counts as Wi-Fi.
NetworkType NetworkHolder::networkTypeOf(const krel::network::address& local) const {
    if (!Network)
        return Type;
    return Network->localAddressInfo(local) == 1 ? NetworkType::ThreeG : NetworkType::Wifi;
}

// ---- MediaStream

MediaStream::MediaStream(Kind kind, krel::string_ref label) : _kind(kind), _label(label) {}

MediaStream::~MediaStream() = default;

void MediaStream::setNetwork(std::unique_ptr<NetworkHolder> network) {
    {
        // The sink operations hold this lock for their whole call. Once it is obtained, no media
        // thread is still inside the old network's sender, and later calls find the new one.
        const std::lock_guard<std::mutex> guard(_networkLock);
        _network.swap(network);
    }
    // The previous network goes outside the lock: its destruction stops sockets and may wait for them.
}

// The network goes first so that its sockets have stopped delivering packets before the component
// is taken away. Each object is moved to a local and destroyed with no lock held, since a thread
// that the destructor waits for may itself need one of these locks. Calling it on an idle stream
// does nothing.
void MediaStream::reset() {
    std::unique_ptr<NetworkHolder> network;
    {
        const std::lock_guard<std::mutex> guard(_networkLock);
        network = std::move(_network);
    }
    network.reset();
    std::shared_ptr<void> component;
    {
        const std::lock_guard<std::mutex> guard(_ioLock);
        component = takeMediaComponentLocked();
    }
    component.reset();
    _streamInfo.reset();
}

// The lock is held through the write, so a component cannot be swapped out and destroyed in the
// middle of a packet. Without a component the packet is dropped silently.
void MediaStream::packetSinkWrite(const Private::ReceivedRtpPacket& packet) {
    const std::lock_guard<std::mutex> guard(_ioLock);
    if (Private::IPacketSink* sink = mediaComponentLocked())
        sink->packetSinkWrite(packet);
}

// The caller must hold _networkLock and may use the pointer only while holding it, because
// setNetwork or reset can destroy the sender right afterwards. Both checks are needed: a holder
// may exist without a network in it.
Private::IPayloadSink* MediaStream::senderLocked() noexcept {
    if (!_network || !_network->Network)
        return nullptr;
    return &_network->Network->payloadSink();
}

// The answer can be outdated as soon as the lock is released, so the write operations look the
// sender up again instead of relying on it.
bool MediaStream::payloadSinkReady() {
    const std::lock_guard<std::mutex> guard(_networkLock);
    Private::IPayloadSink* sender = senderLocked();
    return sender && sender->payloadSinkReady();
}

void MediaStream::payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                   std::int32_t length) {
    const std::lock_guard<std::mutex> guard(_networkLock);
    if (Private::IPayloadSink* sender = senderLocked())
        sender->payloadSinkWrite(marker, timestamp, payload, length);
}

std::int32_t MediaStream::payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) {
    const char* const title = _kind == Kind::Audio ? "Rtp::Session::AudioStream::payloadSinkWriteDTMF"
                                                   : "Rtp::Session::VideoStream::payloadSinkWriteDTMF";
    // One lock spans the lookup, the log entry and the sending, so the entry cannot report an
    // event as ignored that was in fact sent. Without a sender the result is 0 bytes.
    const std::lock_guard<std::mutex> guard(_networkLock);
    Private::IPayloadSink* sender = senderLocked();
    if (auto s = krel::incident::log_at_level(sender ? krel::incident::level::debug : krel::incident::level::warning,
                                              KREL_LOCATION, _label.view())) {
        s.message(title);
        s.add_field("Timestamp", timestamp);
        s.add_field("Code", static_cast<std::uint32_t>(code));
        s.add_field("Is End", krel::string_ref(end ? "Yes" : "No"));
        if (!sender) {
            s.details("\nIgnoring DTMF event.");
            s.add_field("Reason", krel::string_ref("Network system is not available."));
        }
    }
    return sender ? sender->payloadSinkWriteDTMF(timestamp, code, end) : 0;
}

void MediaStream::payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                  std::int32_t length, bool force) {
    const std::lock_guard<std::mutex> guard(_networkLock);
    // Through the path's tick rather than straight to its sender: the tick also serves the peer's
    // request for a key frame (a picture-loss report and a full intra request).
    if (_network && _network->Network)
        _network->Network->tick(marker, timestamp, payload, length, force);
}

// ---- AudioStream, VideoStream

AudioStream::AudioStream(krel::string_ref label) : MediaStream(Kind::Audio, label) {}

AudioStream::~AudioStream() {
    // The component goes first: the hub may still call into the stream's sink while it is registered.
    std::shared_ptr<void> component;
    {
        // This cannot be left to the base destructor: by then the derived part is gone and
        // takeMediaComponentLocked would be a pure virtual call. The local is declared outside the
        // inner block, so the component is released after the lock.
        const std::lock_guard<std::mutex> guard(_ioLock);
        component = takeMediaComponentLocked();
    }
}

// After the swap the previous session sits in next, which outlives the guard and so is released
// without the lock. Passing null simply removes the component.
void AudioStream::setMediaComponent(std::unique_ptr<Private::AudioIo::Session> component) {
    std::shared_ptr<Private::AudioIo::Session> next(std::move(component));
    {
        const std::lock_guard<std::mutex> guard(_ioLock);
        _component.swap(next);
    }
}

bool AudioStream::hasMediaComponent() const {
    const std::lock_guard<std::mutex> guard(_ioLock);
    return _component != nullptr;
}

// Returns a shared copy, so the session stays alive for the caller even if reset takes it out
// meanwhile; it is then destroyed where the last copy is dropped.
std::shared_ptr<Private::AudioIo::Session> AudioStream::mediaComponent() const {
    const std::lock_guard<std::mutex> guard(_ioLock);
    return _component;
}

Private::IPacketSink* AudioStream::mediaComponentLocked() noexcept {
    return _component.get();
}

// Moving leaves _component null, so a second take, such as the destructor's after a reset, yields
// nothing. shared_ptr<void> still destroys the object as its real type, which lets the base class
// hold either kind of component.
std::shared_ptr<void> AudioStream::takeMediaComponentLocked() noexcept {
    return std::move(_component);
}

VideoStream::VideoStream(krel::string_ref label) : MediaStream(Kind::Video, label) {}

VideoStream::~VideoStream() {
    std::shared_ptr<void> component;
    {
        const std::lock_guard<std::mutex> guard(_ioLock);
        component = takeMediaComponentLocked();
    }
}

// The swap leaves the previous sink in the parameter, which is destroyed after the local guard, so
// its release happens outside the lock.
void VideoStream::setMediaComponent(std::shared_ptr<Private::IPacketSink> component) {
    const std::lock_guard<std::mutex> guard(_ioLock);
    _component.swap(component);
}

bool VideoStream::hasMediaComponent() const {
    const std::lock_guard<std::mutex> guard(_ioLock);
    return _component != nullptr;
}

Private::IPacketSink* VideoStream::mediaComponentLocked() noexcept {
    return _component.get();
}

std::shared_ptr<void> VideoStream::takeMediaComponentLocked() noexcept {
    return std::move(_component);
}

// ---- Media descriptions

std::int32_t findMediaDescriptionForUpdate(const krel::sdp::session_description& description,
                                           krel::string_ref media, std::uint32_t transports) {
    const std::int32_t count = description.media.size();
    // The first pass looks for a description still in use, taking an empty port as disabled too.
    // With audio at index 0 on port 0 and audio at index 1 on port 5000, both of a wanted
    // transport, it returns 1.
    for (std::int32_t i = 0; i < count; ++i) {
        const auto& m = description.media[i];
        if (sameMedia(m, media) && transportWithin(m.protocol.view(), transports) && m.port.view() != "0" &&
            !m.port.empty())
            return i;
    }
    // Only disabled descriptions are left to match here, and the first is returned so that its
    // place can be used again. If none matches, the result equals the size, so callers must
    // compare before they index.
    for (std::int32_t i = 0; i < count; ++i) {
        const auto& m = description.media[i];
        if (sameMedia(m, media) && transportWithin(m.protocol.view(), transports))
            return i;
    }
    return count;
}

// The port is not looked at, so a disabled description counts as well.
bool hasMediaWithTransport(const krel::sdp::session_description& description, std::uint32_t transports) {
    for (const auto& m : description.media)
        if (transportWithin(m.protocol.view(), transports))
            return true;
    return false;
}

void disableMediaDescriptions(krel::sdp::session_description& description, krel::string_ref media,
                              std::uint32_t transports) {
    for (std::int32_t i = description.media.size(); i-- > 0;) {
        auto& m = description.media[i];
        if (sameMedia(m, media) && transportWithin(m.protocol.view(), transports))
            disableMediaDescription(m);
    }
}

// The description is kept instead of erased because offer and answer pair media descriptions by
// position, and port 0 marks a stream as not in use. Connections after the first are left as they
// are.
void disableMediaDescription(krel::sdp::media_description& media) {
    media.port = krel::string("0");
    if (media.connections.empty())
        media.connections.emplace_back();
    auto& c = media.connections[0];
    c.network_type = krel::string("IN");
    c.address_type = krel::string("IP4");
    c.address = krel::string("0.0.0.0");
    media.attributes.rtcp_port.clear();
    media.attributes.rtcp_connection.reset();
    media.attributes.candidates.clear();
    media.attributes.legacy_candidates.clear();
    media.attributes.path.clear();
}

void writeOfferFormats(const CodecRegistry& registry, krel::sdp::media_description& media,
                       const Settings& settings, const CodecOptions& options, const Settings::CodecList& codecs,
                       const StreamInfo* negotiated) {
    const bool audio = media.media.view() == "audio";
    // Clock rates of the codecs really written; they decide below which telephone-event rows are
    // offered.
    std::set<std::int32_t> clockRates;
    const auto mapped = [negotiated](krel::string_ref name) -> krel::optional<krel::string> {
        if (!negotiated)
            return {};
        if (const std::int32_t* number = negotiated->PayloadMap.find(name))
            return decimal(static_cast<std::uint32_t>(*number));
        return {};
    };
    for (const auto& entry : codecs) {
        if (!entry)
            continue;
        const OfferCodec* descriptor = nullptr;
        const auto* audioInfo = dynamic_cast<const Bridge::IAudioCodecInfo*>(entry.get());
        for (const auto& candidate : registry) {
            const bool match = audioInfo ? candidate.Identifier.view() == audioInfo->payloadNumber()
                                         : krel::equals_nocase(candidate.Name.view(), entry->encodingName());
            if (match) {
                descriptor = &candidate;
                break;
            }
        }
        // An entry the registry does not offer cannot be sent or received: it is left out.
        if (!descriptor)
            continue;
        krel::string payloadNumber = descriptor->Identifier;
        // A number from the last exchange wins over the registry's default, so a payload type
        // keeps its meaning within the session: opus/48000 with default 103 that was negotiated as
        // 111 is offered as 111.
        if (auto number = mapped(descriptor->Name.view()))
            payloadNumber = std::move(*number);
        // Checked before the clock rate is recorded, so a codec left out here does not bring in a
        // telephone event for its rate.
        if (krel::sdp::contains(media.formats, payloadNumber.view()))
            continue;
        clockRates.insert(descriptor->ClockRate);
        media.formats.push_back(payloadNumber);

        std::int32_t staticNumber = 0;
        // Static payload numbers have a fixed meaning in the RTP audio/video profile and can do
        // without an rtpmap. Number 34 is excepted and gets one regardless of the setting, as do
        // dynamic numbers.
        const bool wellKnown = krel::sdp::parse_static_payload_number(staticNumber, payloadNumber.view()) &&
                               payloadNumber.view() != "34";
        if (!wellKnown || settings.Sdp_.IncludeRtpmapForWellKnownCodecs) {
            const krel::string_ref name = descriptor->Name.view();
            // Cuts the name at its second slash, dropping a channel count: "PCMU/8000/1" becomes
            // "PCMU/8000", while a name with fewer slashes stays whole.
            std::int32_t cut = name.size();
            std::int32_t slashes = 0;
            for (std::int32_t i = 0; i < name.size(); ++i) {
                if (name[i] == '/' && ++slashes == 2) {
                    cut = i;
                    break;
                }
            }
            krel::string rtpmap(name.sub(0, cut));
            // Opus is declared with two channels whatever the registry says, as its RTP format
            // requires. Since the cut above removed any count, both "opus/48000" and
            // "opus/48000/2" end as "opus/48000/2".
            if (rtpmap.size() >= 5 && krel::equals_nocase(rtpmap.view().sub(0, 5), krel::string_ref("opus/")))
                rtpmap.append(krel::string_ref("/2"));
            media.attributes.rtpmap.set(payloadNumber.view(), std::move(rtpmap));
        }
        // Receives the final number, not the registry's default, so the fmtp belongs to the same
        // format as the rtpmap.
        if (descriptor->WriteAttributes)
            descriptor->WriteAttributes(media, payloadNumber.view(), options);
    }

    if (audio && !codecs.empty() && settings.DtmfRfc2833_.Enabled) {
        // Replaces the collected rates whatever the codecs use. Without this setting, PCMU and
        // opus give {8000, 48000}, and the table's rows for both rates are considered.
        if (settings.DtmfRfc2833_.NegotiateOnly8kHzClockRate)
            clockRates = {8000};
        for (const auto& row : telephoneEventPayloads) {
            if (!clockRates.contains(row.ClockRate))
                continue;
            krel::string payloadNumber(row.PayloadNumber);
            if (auto number = mapped(krel::string_ref(row.EncodingName)))
                payloadNumber = std::move(*number);
            // A codec may already occupy the number; the telephone event then gives way.
            if (krel::sdp::contains(media.formats, payloadNumber.view()))
                continue;
            media.formats.push_back(payloadNumber);
            media.attributes.rtpmap.set(payloadNumber.view(), krel::string(row.EncodingName));
            // Events 0 to 15 are the digits, star, hash and A to D.
            media.attributes.fmtp.set(payloadNumber.view(), krel::string("0-15"));
        }
    }
    if (audio)
        media.attributes.ptime = decimal(static_cast<std::uint32_t>(options.AudioPacketTimeInMilliSeconds));
}

void addCryptoAttributes(krel::sdp::media_description& media, const MediaStream& stream) {
    using Private::SessionFormats::CryptoRecord;
    // Taken from a default-constructed record, so the comparison below follows the record's own
    // defaults if they change.
    const std::uint64_t defaultSrtpLifetime = CryptoRecord{}.SrtpLifetime;
    const std::uint64_t defaultSrtcpLifetime = CryptoRecord{}.SrtcpLifetime;
    const auto& contexts = stream.cryptoContexts();
    // A tag names one line of the offer (RFC 4568 section 9.1): the SDES choice leaves only the chosen
    // record's tag, so the others are numbered anew around the tags that are kept.
    const auto stdText = [](krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); };
    // Collects every existing tag before any is assigned; otherwise an early untagged context
    // could take a number that a later one keeps. Contexts without a suite write no line and
    // reserve nothing.
    std::set<std::string> used;
    for (const CryptoRecord& context : contexts)
        if (context.Suite != krel::srtp::crypto_suite::none && !context.Tag.empty())
            used.insert(stdText(context.Tag.view()));
    // Tags already output, so that a repeated tag is kept only once. For the tags empty, "2", "2",
    // empty the lines get 1, 2, 3 and 4: the third context tries 2, finds it used and moves on to
    // 3.
    std::set<std::string> written;
    std::uint32_t next = 1;
    for (const CryptoRecord& context : contexts) {
        if (context.Suite == krel::srtp::crypto_suite::none)
            continue;
        krel::sdp::crypto crypto;
        if (!context.Tag.empty() && !written.contains(stdText(context.Tag.view()))) {
            crypto.tag = context.Tag;
        } else {
            do {
                crypto.tag = decimal(next++);
            } while (used.contains(stdText(crypto.tag.view())));
        }
        written.insert(stdText(crypto.tag.view()));
        used.insert(stdText(crypto.tag.view()));
        crypto.suite = krel::string(krel::srtp::suite_name(context.Suite));
        krel::sdp::key_parameter key;
        // Raw bytes, key first and salt directly after, the order SDES prescribes. These are our
        // own keys, which protect what we send.
        key.key_and_salt.reserve(context.OurMasterKey.size() + context.OurMasterSalt.size());
        key.key_and_salt.append(krel::string_ref(reinterpret_cast<const char*>(context.OurMasterKey.data()),
                                                 context.OurMasterKey.size()));
        key.key_and_salt.append(krel::string_ref(reinterpret_cast<const char*>(context.OurMasterSalt.data()),
                                                 context.OurMasterSalt.size()));
        // A change in either lifetime brings out the field, but the value written is the SRTP one.
        // 1048576 is written as "2^20", 1000000 as plain decimal.
        if (context.SrtpLifetime != defaultSrtpLifetime || context.SrtcpLifetime != defaultSrtcpLifetime) {
            if (auto n = powerOfTwo(context.SrtpLifetime))
                krel::format(key.lifetime, "2^%{}", *n);
            else
                key.lifetime = decimal(context.SrtpLifetime);
        }
        if (!context.Mki.empty() && context.Mki.size() <= 8) {
            // The packets carry the MKI in the length that was negotiated, so the offer says the same.
            std::uint64_t value = 0;
            for (unsigned char b : context.Mki)
                value = (value << 8) | b;
            // The bytes are read as one big-endian number, which fits 64 bits because at most
            // eight are accepted. Bytes 00 05 give value 5 and length 2; the length is what
            // preserves the leading zero.
            key.mki_value = decimal(value);
            key.mki_length = decimal(static_cast<std::uint32_t>(context.Mki.size()));
        }
        crypto.key_parameters.push_back(std::move(key));
        // The parameter carries the exponent, not the rate: a rate of 16 is written as 4.
        if (context.KeyDerivationRate != 0)
            if (auto n = powerOfTwo(context.KeyDerivationRate))
                crypto.parameters.kdr = decimal(static_cast<std::uint32_t>(*n));
        media.attributes.crypto.push_back(std::move(crypto));
    }
}

void writeSsrcAttributes(krel::sdp::media_description& media, const SourceIdentity& source, krel::string_ref cname) {
    const krel::string id = decimal(source.Ssrc);
    // Finds or creates the entry for this SSRC. The cname is replaced but the label lines are
    // appended, so a second call with the same SSRC would write them twice.
    krel::sdp::ssrc_info& info = media.attributes.ssrcs[id.view()];
    info.cname = krel::string(cname);
    info.msid.set(source.StreamId.view(), source.TrackId);
    krel::string label("mslabel:");
    label.append(source.StreamId.view());
    info.other_attributes.push_back(std::move(label));
    krel::string track("label:");
    track.append(source.TrackId.view());
    info.other_attributes.push_back(std::move(track));
}

// Audio ignores desiredMedia and counts as both sending and receiving.
krel::sdp::direction mediaDirection(HoldState hold, bool audio, std::uint32_t desiredMedia) noexcept {
    const bool receives = audio || (desiredMedia & MediaKindIncomingVideo) != 0;
    const bool sends = audio || (desiredMedia & MediaKindOutgoingVideo) != 0;
    // Every state but Active takes away receiving: held audio becomes sendonly, and held video
    // that only wanted to receive becomes inactive.
    if (hold != HoldState::Active)
        return sends ? krel::sdp::direction::sendonly : krel::sdp::direction::inactive;
    if (receives && sends)
        return krel::sdp::direction::sendrecv;
    if (receives)
        return krel::sdp::direction::recvonly;
    return sends ? krel::sdp::direction::sendonly : krel::sdp::direction::inactive;
}

} // namespace Rtp
