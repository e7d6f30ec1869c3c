// Acceptance of their session description: medium by medium, which of their media lines we take,
// and our matching line for each, so that our description ends with exactly one line per line of
// theirs, in their order (RFC 3264 section 6).
//
// Their description is hostile. Every defect rejects only its medium, with the reason of the check
// that failed; a rejected medium leaves no partly filled record and no partly built line behind, and
// its line comes back disabled with all of its attributes dropped (so that nothing of theirs, a key
// least of all, is echoed). Ports, payload numbers and addresses are read only through the strict
// readers of the network and format modules.

#include <utility>

#include "Rtp_Network.h"
#include "Rtp_Session.h"
#include "Rtp_Session_Formats.h"
#include "krel_formatter.h"
#include "krel_incident.h"

namespace Rtp {

namespace {

namespace F = Private::SessionFormats;

enum class LineKind { Audio, Video, TextMessage, FileTransfer, Other };

// Names are compared exactly, including case. A "message" line counts as a file transfer as soon
// as it carries a file transfer id.
LineKind kindOf(const krel::sdp::media_description& media) noexcept {
    const krel::string_ref name = media.media.view();
    if (name == krel::string_ref("audio"))
        return LineKind::Audio;
    if (name == krel::string_ref("video"))
        return LineKind::Video;
    if (name == krel::string_ref("message"))
        return media.attributes.file.transfer_id.empty() ? LineKind::TextMessage : LineKind::FileTransfer;
    return LineKind::Other;
}

bool isRtpKind(LineKind kind) noexcept {
    return kind == LineKind::Audio || kind == LineKind::Video;
}

// A fingerprint counts as a DTLS offer only together with one of these three roles. With no role,
// or any other one, there is no handshake side to take, so the answer gets no fingerprint and the
// medium earns no DTLS preference.
bool dtlsRole(krel::sdp::setup_role role) noexcept {
    return role == krel::sdp::setup_role::active || role == krel::sdp::setup_role::passive ||
           role == krel::sdp::setup_role::actpass;
}

// The rejected line as it goes back: their name, protocol and formats, port 0 on the unspecified
// address, nothing else of theirs.
void rejectLine(krel::sdp::media_description& media) {
    media.attributes = krel::sdp::media_attributes{};
    media.connections.clear();
    media.port_count.clear();
    disableMediaDescription(media);
}

// 64:ff9b::/96 (RFC 6052): the IPv4 address in the last 32 bits.
void unmapNat64(krel::network::address& address) noexcept {
    const auto& g = address.ipv6;
    // The six leading groups must match exactly; any other IPv6 address, and an address held as
    // IPv4 with its IPv6 part zero, stays untouched. For example, last groups 0x0a00 and 0x0001
    // give the IPv4 value 0x0a000001, and the IPv6 part is then cleared so that only one form
    // remains.
    if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) {
        address.ipv4 = (std::uint32_t{g[6]} << 16) | g[7];
        address.ipv6 = {};
    }
}

// Network type, address type and address of a connection line; false with the reason's suffix set.
bool readConnection(const krel::sdp::connection& c, krel::network::address& out, krel::string& reason,
                    const char* suffix) {
    const auto why = [&](const char* text) {
        reason = krel::string(text);
        reason.append(krel::string_ref(suffix));
        reason.push_back('.');
    };
    // Each reason is set before its check, so a plain `return false` leaves the right text behind.
    // After success `reason` still holds the last of them, which is why callers look at it only on
    // failure.
    why("Unsupported network type");
    if (c.network_type.view() != krel::string_ref("IN"))
        return false;
    why("Unsupported network address");
    const bool ip4 = c.address_type.view() == krel::string_ref("IP4");
    const bool ip6 = c.address_type.view() == krel::string_ref("IP6");
    if (!ip4 && !ip6)
        return false;
    why("Ill-formed network address");
    // Resets the whole address, port included, so callers must fill in the port after this call.
    // The text decides the family: IPv4 is tried first, then IPv6, whichever of the two types the
    // line declared.
    out = krel::network::address{};
    if (krel::network::address::parse_ipv4(out.ipv4, c.address.view(), true))
        return true;
    out.ipv4 = 0;
    return krel::network::address::parse_ipv6(out.ipv6, c.address.view());
}

// Ranks DTLS above SDES and SDES above no keys. An SDES candidate wins only over an earlier medium
// with neither; a DTLS candidate wins over any earlier medium without DTLS. Equal rank returns
// false, so the first of two equal media stays.
bool isMoreSecure(const StreamInfo& candidate, const StreamInfo& earlier) noexcept {
    const auto dtls = [](const StreamInfo& i) {
        return !i.TheirFingerprint.digest.empty() && dtlsRole(i.TheirSetupRole);
    };
    if (candidate.NegotiatedCrypto && !earlier.NegotiatedCrypto && !dtls(earlier))
        return true;
    return dtls(candidate) && !dtls(earlier);
}

krel::string decimal(std::int64_t value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

// The codecs of a settings list that are audio codecs the session's registry holds, in list order:
// the local list the format matching runs against, and the order it prefers.
AudioCodecList localAudioCodecs(const Settings::CodecList& codecs, const CodecRegistry& registry) {
    AudioCodecList out;
    for (const auto& entry : codecs) {
        // A null entry or a codec that is not an audio codec yields a null pointer here and is
        // skipped.
        auto audio = krel::dynamic_pointer_cast<const Bridge::IAudioCodecInfo>(entry);
        if (!audio)
            continue;
        for (const OfferCodec& offered : registry)
            if (offered.Identifier.view() == audio->payloadNumber()) {
                // The break is needed for more than speed: `audio` has just been moved from, and
                // another turn of the loop would dereference it.
                out.push_back(std::move(audio));
                break;
            }
    }
    return out;
}

// Video has no codec bindings yet: a video codec is named by its encoding name alone. Their dynamic
// payloads are named by rtpmap (a channel count cut), their static ones are not video codecs we have.
F::FormatMatch matchVideoFormats(const CodecRegistry& registry, const Settings::CodecList& order,
                                 const krel::sdp::media_description& theirs, bool honorTheirCodecList) {
    F::FormatMatch out;
    // Their usable formats as payload number and name, in the order of their line. Payloads,
    // filled alongside, answers the opposite question, which number they gave a name.
    krel::array<std::pair<std::int32_t, krel::string>> named;
    for (const krel::string& format : theirs.formats) {
        const auto number = F::parsePayloadNumber(format.view());
        if (!number || F::isWellKnownStaticPayloadNumber(*number))
            continue;
        // A payload number repeated in their format list counts once, at its first place, and a
        // dynamic number without an rtpmap has no name to match and is dropped.
        bool seen = false;
        for (const auto& n : named)
            seen = seen || n.first == *number;
        const krel::string* rtpmap = theirs.attributes.rtpmap.find(format.view());
        if (seen || rtpmap == nullptr)
            continue;
        krel::string_ref name = rtpmap->view();
        std::int32_t slashes = 0;
        // Cuts at the second slash, so the clock rate remains part of the name: "H264/90000/1" has
        // its second slash at index 10 and becomes "H264/90000". A name with fewer than two
        // slashes is kept whole.
        for (std::int32_t i = 0; i < name.size(); ++i)
            if (name[i] == '/' && ++slashes == 2) {
                name = name.sub(0, i);
                break;
            }
        named.push_back({*number, krel::string(name)});
        // When they list one name under several payload numbers, the first number is the one kept
        // for lookups by name.
        if (out.Payloads.find(name) == nullptr)
            out.Payloads.set(krel::string(name), *number);
    }
    const auto inOrder = [&](krel::string_ref name) {
        for (const auto& entry : order)
            if (entry && krel::equals_nocase(entry->encodingName(), name))
                return true;
        return false;
    };
    const auto inRegistry = [&](krel::string_ref name) {
        for (const OfferCodec& c : registry)
            if (krel::equals_nocase(c.Name.view(), name))
                return true;
        return false;
    };
    // Refuses a payload number that is already selected. The first format added also becomes the
    // chosen one, so the order of the calls below decides which codec is preferred.
    const auto add = [&](std::int32_t payload, krel::string_ref name) {
        for (const auto& s : out.Selected)
            if (s.PayloadType == payload)
                return;
        out.Selected.push_back(F::SelectedFormat{payload, krel::string(name)});
        if (!out.hasCodec()) {
            out.PayloadType = payload;
            out.Name = krel::string(name);
        }
    };
    if (!honorTheirCodecList) {
        for (const auto& entry : order)
            if (entry && inRegistry(entry->encodingName()))
                if (const std::int32_t* payload = out.Payloads.find(entry->encodingName()))
                    add(*payload, entry->encodingName());
    } else {
        for (const auto& n : named)
            if (inOrder(n.second.view()) && inRegistry(n.second.view()))
                add(n.first, n.second.view());
    }
    return out;
}

void writeVideoAnswerFormats(const CodecRegistry& registry, krel::sdp::media_description& ours,
                             const CodecOptions& options, const F::SelectedFormats& selected) {
    // The answer repeats their payload numbers, since those are what their rtpmap lines bind to
    // the names. Format parameters come from the first registry codec of that name, if it has a
    // writer for them.
    for (const F::SelectedFormat& entry : selected) {
        const krel::string number = decimal(entry.PayloadType);
        ours.formats.push_back(number);
        ours.attributes.rtpmap.set(number, krel::string(entry.Name.view()));
        for (const OfferCodec& c : registry)
            if (krel::equals_nocase(c.Name.view(), entry.Name.view())) {
                if (c.WriteAttributes)
                    c.WriteAttributes(ours, number.view(), options);
                break;
            }
    }
}

} // namespace

// Rebuilds only the media lines and the times of `ours`; its other session-level fields stay as
// the caller set them. Both slots are emptied first, so after the call a non-null slot means that
// medium was accepted now. Returns true when at least one was, and a description with every line
// rejected is still complete.
bool Session::Negotiation::processTheirSessionDescription(krel::sdp::session_description& ours,
                                                          const krel::sdp::session_description& theirs,
                                                          std::unique_ptr<StreamInfo>& audio,
                                                          std::unique_ptr<StreamInfo>& video) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto typeName = [](const MediaStream& stream) {
        const NetworkHolder* holder = stream.network();
        return holder ? krel::string_ref(networkTypeName(holder->networkTypeOf(holder->LocalRtp)))
                      : krel::string_ref("nullptr");
    };
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::processTheirSessionDescription");
        _session.addStateField(s);
        s.add_field("Audio Network Type", typeName(_session._audio));
        s.add_field("Video Network Type", typeName(_session._video));
        s.add_field("Our SDP", Private::maskedSdpText(ours).view());
        s.add_field("Their SDP", Private::maskedSdpText(theirs).view());
    }
    audio.reset();
    video.reset();
    ours.media.clear();
    ours.media.reserve(theirs.media.size());

    for (std::int32_t i = 0; i < theirs.media.size(); ++i) {
        krel::string reason;
        // On success acceptMedium() has appended our line itself; on failure it has appended
        // nothing, and the disabled copy is added below. Either way `ours` grows by one line per
        // turn, so a line's index is the same in both descriptions.
        if (acceptMedium(ours, theirs, i, audio, video, reason))
            continue;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
            s.message("Session::processTheirSessionDescription");
            _session.addStateField(s);
            s.details("\nMedia[%{}] rejected.", i);
            s.add_field("Reason", reason.view());
        }
        krel::sdp::media_description line = theirs.media[i];
        rejectLine(line);
        ours.media.push_back(std::move(line));
    }

    krel::array<krel::sdp::timing> times = theirs.times;
    ours.times.swap(times);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::processTheirSessionDescription");
        _session.addStateField(s);
        s.add_field("Our Exit SDP", Private::maskedSdpText(ours).view());
    }
    return audio != nullptr || video != nullptr;
}

// Runs the checks from cheap to costly: port, transport and key exchange, local wishes, formats,
// addresses, then SDES. Nothing is written to `ours` or the slots until all have passed. The one
// earlier side effect is on the stream's SDES list, which is saved and put back on rejection.
bool Session::Negotiation::acceptMedium(krel::sdp::session_description& ours,
                                        const krel::sdp::session_description& theirs, std::int32_t index,
                                        std::unique_ptr<StreamInfo>& audioSlot,
                                        std::unique_ptr<StreamInfo>& videoSlot, krel::string& reason) {
    const krel::sdp::media_description& m = theirs.media[index];
    // Called ahead of each check, so `reason` names the check in progress and every failing branch
    // can simply return false.
    const auto why = [&](const char* text) { reason = krel::string(text); };
    const LineKind kind = kindOf(m);
    const Settings::Srtp& sec = _session.srtp();
    const bool sdesOff = sec.Sdes_.Mode == KeyExchangeMode::Disabled;
    const bool dtlsOff = sec.Dtls_.Mode == KeyExchangeMode::Disabled;
    const bool sdesRequired = sec.Sdes_.Mode == KeyExchangeMode::Required;
    const bool dtlsRequired = sec.Dtls_.Mode == KeyExchangeMode::Required;

    why("Media stream is disabled.");
    // Tested as text before anything else, so a line they declined is reported as disabled
    // whatever transport or formats it names. The parsed port is tested for zero again further
    // down.
    if (m.port.view() == krel::string_ref("0"))
        return false;
    why("Unsupported media transport.");
    const auto profile = parseTransport(m.protocol.view());
    if (!profile)
        return false;

    // This says only that they sent a crypto line, not that we share a suite with them; that is
    // settled later by the SDES negotiation.
    const bool offersSdes = !m.attributes.crypto.empty();
    const bool offersDtls = theirs.uses_dtls_srtp(index);
    const bool sdesProfile = (*profile & sdesProfiles) != 0;
    const bool dtlsProfile = (*profile & dtlsProfiles) != 0;
    const bool secureProfile = sdesProfile || dtlsProfile;
    const bool opportunistic = sec.EnableOpportunisticSrtp;
    // A profile of this group may be keyed by either mechanism. If only one is offered, that one
    // must be enabled here; if both are offered, one enabled mechanism is enough. With SDES
    // disabled and DTLS enabled, for instance, an offer of both passes and an offer of crypto
    // lines alone fails.
    if (sdesProfile) {
        why("The specified media type is not supported over RTP/SAVP[F] transport.");
        if (!isRtpKind(kind))
            return false;
        if (!offersSdes && !offersDtls) {
            why("Peer requires secure session via RTP/SAVP[F] but doesn't offer a supported key exchange "
                "mechanism.");
            return false;
        }
        if (offersSdes && !offersDtls) {
            why("Peer requires secure session via RTP/SAVP[F]+SDES which is disabled on local side.");
            if (sdesOff)
                return false;
        } else if (!offersSdes && offersDtls) {
            why("Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side.");
            if (dtlsOff)
                return false;
        } else {
            why("Peer requires secure session via RTP/SAVP[F]+SDES or +DTLS which are both disabled on local "
                "side.");
            if (sdesOff && dtlsOff)
                return false;
        }
    } else if (dtlsProfile) {
        why("The specified media type is not supported over UDP/TLS/RTP/SAVP[F] transport.");
        if (!isRtpKind(kind))
            return false;
        why("Peer requires secure session via RTP/SAVP[F]+DTLS but doesn't provide all required attributes.");
        // The profile itself promises DTLS, so a crypto line cannot stand in for missing DTLS
        // attributes.
        if (!offersDtls)
            return false;
        why("Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side.");
        if (dtlsOff)
            return false;
    } else if ((*profile & plainProfiles) != 0) {
        why("The specified media type is not supported over RTP/AVP[F] transport.");
        if (!isRtpKind(kind))
            return false;
        // In opportunistic mode a plain profile may still carry keys, so a requirement is met by
        // what the line offers. If both mechanisms are required, offering either one passes.
        // Without that mode a plain profile cannot satisfy any requirement, whatever attributes it
        // carries.
        if (opportunistic) {
            why("Not a secure session; RTP/AVP[F]+SDES or +DTLS is required on local side.");
            const bool met = (sdesRequired && offersSdes) || (dtlsRequired && offersDtls);
            if (!met && (sdesRequired || dtlsRequired))
                return false;
        } else {
            why("Not a secure session; RTP/SAVP[F]+SDES or +DTLS is required on local side.");
            if (sdesRequired || dtlsRequired)
                return false;
        }
    } else {
        why("The specified media type is not supported over MSRP transport.");
        if (kind != LineKind::TextMessage && kind != LineKind::FileTransfer)
            return false;
    }

    const auto networkTypeOfStream = [](const MediaStream& stream) {
        const NetworkHolder* holder = stream.network();
        // The fallback type matters for video, whose codec list is looked up before its network is
        // known to exist. By the time the settings are read for an accepted medium, the network
        // has been checked.
        return holder ? holder->networkTypeOf(holder->LocalRtp) : NetworkType::Wifi;
    };
    // Only audio and video with an existing network get past this switch, which is what lets the
    // code below choose between two streams and dereference stream.network() without another test.
    switch (kind) {
    case LineKind::Audio:
        why("Audio is not desired on local side right now.");
        if ((_session._desiredMedia & DesiredAudio) == 0)
            return false;
        why("Problem with audio media local network transport.");
        if (_session._audio.network() == nullptr)
            return false;
        break;
    case LineKind::Video:
        why("No video codec is enabled on local side for current network type.");
        if (_session.settings().perNetworkType(networkTypeOfStream(_session._video)).VideoCodecs.empty())
            return false;
        why("Video is not desired on local side right now.");
        if ((_session._desiredMedia & (DesiredIncomingVideo | DesiredOutgoingVideo)) == 0)
            return false;
        why("Problem with video media local network transport.");
        if (_session._video.network() == nullptr)
            return false;
        break;
    case LineKind::TextMessage:
        why("Text messages are not desired on local side right now.");
        // A video line is accepted when either direction is wanted; the direction attribute itself
        // is written later.
        if ((_session._desiredMedia & DesiredTextMessage) == 0)
            return false;
        // The session has no text-message network of its own yet.
        why("Problem with text message media local network transport.");
        return false;
    default:
        why("Media type not supported.");
        return false;
    }

    const bool isAudio = kind == LineKind::Audio;
    MediaStream& stream =
        isAudio ? static_cast<MediaStream&>(_session._audio) : static_cast<MediaStream&>(_session._video);
    const Settings::PerNetworkType& perType = _session.settings().perNetworkType(networkTypeOfStream(stream));
    // Carries everything learned about this medium. Until it is moved into the slot at the end,
    // any return destroys it, so a rejected medium leaves no record.
    auto info = std::make_unique<StreamInfo>(index, _session._hold.Ours, _session._hold.Theirs);
    info->StreamSettings = perType.CodecOptions_;

    AudioCodecList audioCodecs;
    F::FormatMatch match;
    if (isAudio) {
        why("No common audio format.");
        // The list is kept beyond the match because the answer's format lines are written from the
        // same codecs.
        audioCodecs = localAudioCodecs(perType.AudioCodecs, _session._codecs.Audio);
        match = F::matchFormats(audioCodecs, F::codecIdentifiers(perType.AudioCodecs), m,
                                perType.HonorTheirCodecList, _session.settings().DtmfRfc2833_,
                                info->StreamSettings);
    } else {
        why("No common video format.");
        match =
            matchVideoFormats(_session._codecs.Video, perType.VideoCodecs, m, perType.HonorTheirCodecList);
    }
    if (!match.hasCodec())
        return false;

    why("Missing connection information.");
    // A connection line of the medium takes precedence over the session's. Only the first is used
    // when the medium has several.
    const krel::sdp::connection* c = !m.connections.empty() ? &m.connections[0]
                                     : theirs.connection    ? &*theirs.connection
                                                            : nullptr;
    if (c == nullptr)
        return false;
    krel::network::address rtp;
    if (!readConnection(*c, rtp, reason, ""))
        return false;
    why("Ill-formed media port.");
    // Has to follow readConnection(), which resets the port along with the address.
    if (!krel::network::parse_port_or_zero(rtp.port, m.port.view()))
        return false;
    why("Media disabled.");
    if (rtp.port == 0)
        return false;

    // RTCP starts from the RTP address, so an rtcp attribute that gives only a port changes only
    // the port. If it gives an address as well, readConnection() clears the port, and one of the
    // three branches below sets it again.
    krel::network::address rtcp = rtp;
    if (m.attributes.rtcp_connection) {
        if (!readConnection(*m.attributes.rtcp_connection, rtcp, reason, " (RTCP)"))
            return false;
    }
    // An explicit RTCP port wins. Otherwise it is the next port up, as in 5004 for RTP and 5005
    // for RTCP. For 65535 the sum would be 65536, which wraps to 0 in 16 bits, so that case takes
    // the port below instead.
    if (!m.attributes.rtcp_port.empty()) {
        why("Ill-formed media port (RTCP).");
        if (!krel::network::parse_port_or_zero(rtcp.port, m.attributes.rtcp_port.view()))
            return false;
        why("Media port out of range (RTCP).");
        if (rtcp.port == 0)
            return false;
    } else if (rtp.port == 65535) {
        rtcp.port = 65534;
        if (auto s = krel::incident::log_warning(KREL_LOCATION, _session.label())) {
            s.message("Rtp::Session::processTheirSessionDescription");
            _session.addStateField(s);
            s.details("\nWarning, non-standard hack used.");
            s.add_field("Reason",
                        krel::string_ref("The remote party selected port 65535 for RTP data and didn't "
                                         "specify explicit RTCP port number."));
            s.add_field("Using Remote RTCP Port", 65534);
        }
    } else {
        rtcp.port = static_cast<std::uint16_t>(rtp.port + 1);
    }
    // Done once both addresses are complete, so the records, and the peer address copied from the
    // RTP one, all hold the IPv4 form.
    unmapNat64(rtp);
    unmapNat64(rtcp);
    info->RemoteRtp = rtp;
    info->RemoteRtcp = rtcp;
    info->PeerAddress = rtp;

    // Multiplexing needs both sides: our setting and their attribute. The result also steers the
    // candidate filter below and the attribute in our answer.
    info->RtcpMux = _session.settings().EnableRtcpMux && m.attributes.rtcp_mux;
    info->RemoteIceLite = theirs.attributes.ice_lite;
    info->RemoteIceMismatch = m.attributes.ice_mismatch;
    // Non-conforming credentials are left empty: the ICE update then finds none to check with.
    (void)krel::ice::take_remote_credentials(info->RemoteCredentials, theirs, m);
    for (const auto& candidate : krel::ice::remote_candidates(m)) {
        // Component 2 is RTCP. With multiplexing it has no path of its own, so its candidates
        // would only add checks that nothing uses.
        if (info->RtcpMux && candidate->component == 2)
            continue;
        unmapNat64(candidate->address);
        info->RemoteCandidates.push_back(candidate);
    }
    if (!m.attributes.remote_candidates.empty()) {
        info->RemoteCandidatesAttribute =
            krel::ice::remote_candidate_addresses(m.attributes.remote_candidates);
        for (auto& entry : info->RemoteCandidatesAttribute)
            unmapNat64(entry.address);
    }
    // Their role and fingerprint are taken only where DTLS may be used: enabled here, on a secure
    // profile or in opportunistic mode. Leaving them out otherwise keeps isMoreSecure() from
    // favouring the medium for them and keeps the answer from offering DTLS. For each of the two,
    // the medium's own value goes before the session's.
    if (!dtlsOff && (secureProfile || opportunistic)) {
        info->TheirSetupRole =
            m.attributes.setup != krel::sdp::setup_role::none ? m.attributes.setup : theirs.attributes.setup;
        info->TheirFingerprint = !m.attributes.fingerprint.digest.empty() ? m.attributes.fingerprint
                                                                          : theirs.attributes.fingerprint;
    }

    krel::sdp::media_description line;
    line.media = m.media;
    line.protocol = m.protocol;
    // The choice writes into the stream's list; a medium rejected after it must not leave its keys
    // and tag there in place of an accepted medium's.
    F::CryptoList before = stream.cryptoContexts();
    F::SdesNegotiation sdes = F::negotiateMediaSdes(sec, sdesProfile, stream.cryptoContexts(), line, m);
    why("No common cipher suites via SDES.");
    // Only a refusal rejects the medium. An outcome without a choice goes on with no SDES keys,
    // which is normal for a line keyed by DTLS or not encrypted at all.
    if (sdes.Outcome == F::SdesOutcome::Refused) {
        stream.setCryptoContexts(std::move(before));
        return false;
    }
    if (sdes.Choice)
        info->NegotiatedCrypto = std::make_unique<F::CryptoRecord>(std::move(*sdes.Choice));

    std::unique_ptr<StreamInfo>& slot = isAudio ? audioSlot : videoSlot;
    why("Not better than a previously selected media.");
    // Comes after the SDES step because the comparison needs NegotiatedCrypto. Two lines of one
    // kind negotiate on the same stream, so when this one loses, the list must return to what the
    // earlier, still accepted line put there.
    if (slot && !isMoreSecure(*info, *slot)) {
        stream.setCryptoContexts(std::move(before));
        return false;
    }

    info->ChosenName = match.Name;
    info->ChosenPayload = match.PayloadType;
    info->TelephoneEvents = match.TelephoneEvents;
    info->Selected = match.Selected;
    // Goes from last to first so that, where one name was selected under several payload numbers,
    // the most preferred of them is the one written last.
    for (std::int32_t k = info->Selected.size(); k-- > 0;)
        info->PayloadMap.set(info->Selected[k].Name, info->Selected[k].PayloadType);

    _session.fillMediaTransport(line, stream, false);
    // Set from the negotiated result, so we do not announce multiplexing that they did not offer.
    line.attributes.rtcp_mux = info->RtcpMux;
    if (isAudio)
        F::writeAnswerFormats(audioCodecs, line, _session.settings().Sdp_, info->StreamSettings,
                              info->ChosenName.view(), info->Selected);
    else
        writeVideoAnswerFormats(_session._codecs.Video, line, info->StreamSettings, info->Selected);
    _session.setMediaDirection(line, _session._hold.Ours);
    // The hash is announced only once the stream's network has one; an empty value would bind the
    // peer to nothing.
    if (_session.zrtpMode() != KeyExchangeMode::Disabled && !stream.network()->ZrtpHelloHash.empty()) {
        krel::string hash("zrtp-hash:1.10 ");
        hash.append(stream.network()->ZrtpHelloHash.view());
        line.attributes.other.push_back(std::move(hash));
    }
    if (!info->TheirFingerprint.digest.empty() && dtlsRole(info->TheirSetupRole)) {
        line.attributes.fingerprint = _session._common.certificateFingerprint();
        // Without a certificate our fingerprint is empty, and then no setup role is recorded or
        // written either, since a role without a fingerprint could not be verified by the peer.
        if (!line.attributes.fingerprint.digest.empty()) {
            // Their actpass leaves the choice to us: we wait when our endpoint already holds a
            // server for them to reach, and connect otherwise (RFC 5763 section 5).
            Private::Network* path = stream.network()->Network.get();
            const bool holdsServer =
                path != nullptr && path->dtls().role() == Private::NetworkDtls::Mode::Passive;
            // Their active makes us passive and their passive makes us active. Their actpass makes
            // us passive only if the endpoint already runs in passive mode, and active if it does
            // not or if there is no network path. dtlsRole() has already excluded every other
            // role.
            const bool passive = info->TheirSetupRole == krel::sdp::setup_role::active ||
                                 (info->TheirSetupRole == krel::sdp::setup_role::actpass && holdsServer);
            info->SetupRole = passive ? krel::sdp::setup_role::passive : krel::sdp::setup_role::active;
            line.attributes.setup = info->SetupRole;
        }
    }

    // Reached only when this medium won over an earlier one of its kind. The earlier record is
    // about to be replaced, so its line in our answer has to be disabled too; otherwise we would
    // accept two lines with one stream behind them. MediaIndex works as an index into `ours`
    // because one line is added for each of theirs.
    if (slot) {
        const std::int32_t earlier = slot->MediaIndex;
        if (earlier >= 0 && earlier < ours.media.size()) {
            rejectLine(ours.media[earlier]);
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
                s.message("Session::processTheirSessionDescription");
                _session.addStateField(s);
                s.details("\nMedia[%{}] rejected.", earlier);
                s.add_field("Reason", krel::string_ref("Replaced by a more secure media."));
            }
        }
    }
    // The last two steps publish the result together: the line goes at position `index`, and the
    // slot takes over the record, destroying the one it replaces.
    ours.media.push_back(std::move(line));
    slot = std::move(info);
    return true;
}

} // namespace Rtp
