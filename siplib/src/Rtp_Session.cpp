#include "Rtp_Session.h"
#include "Rtp_Session_IceLink.h"

#include <utility>

#include "krel_formatter.h"
#include "krel_random_fortuna.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

namespace Rtp {

namespace {

krel::string decimal(std::uint64_t value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

// `count` characters drawn uniformly from `alphabet` with the shared generator.
krel::string drawText(SharedContext& context, const char* alphabet, std::int32_t alphabetSize, std::int32_t count) {
    krel::string out;
    out.reserve(count);
    for (std::int32_t i = 0; i < count; ++i)
        out.push_back(alphabet[context.drawUniformUpTo(static_cast<std::uint32_t>(alphabetSize - 1))]);
    return out;
}

constexpr char identifierAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

} // namespace

const char* Session::stateName(State state) noexcept {
    switch (state) {
    case State::NotInitialized:
        return "NotInitialized";
    case State::PreparingOurOffer:
        return "PreparingOurOffer";
    case State::PreparingOurAnswer:
        return "PreparingOurAnswer";
    case State::OurOfferChanged:
        return "OurOfferChanged";
    case State::OurAnswerReady:
        return "OurAnswerReady";
    case State::NotInTransaction:
        return "NotInTransaction";
    case State::Error:
        return "Error";
    }
    return "!!!";
}

const char* Session::keyExchangeModeName(KeyExchangeMode mode) noexcept {
    return Settings::securityModeName(mode);
}

krel::array_const_ref<char> Session::Error::Domain::name() const noexcept {
    return "RTP";
}

void Session::Error::Domain::code_text(krel::string& out, std::int32_t code) const {
    switch (code) {
    case NoAcceptableMediaStream:
        out.append(krel::string_ref("NoAcceptableMediaStream"));
        return;
    case NoNetwork:
        out.append(krel::string_ref("NoNetwork"));
        return;
    }
    out.append(krel::string_ref("!!!"));
}

const krel::error_domain& Session::Error::domain() noexcept {
    static const Domain instance;
    return instance;
}

krel::string Session::settingsText(const Settings& settings) {
    krel::xml::tree root(krel::stable_array<char>("RtpSettings"));
    settings.writeXml(root);
    return krel::xml::to_string_indented(root, 2, 0);
}

std::unique_ptr<Session> Session::create(Parameters parameters) {
    return std::unique_ptr<Session>(new Session(std::move(parameters)));
}

Session::Session(Parameters&& p)
    : _common(std::move(p.Context), p.Number, std::move(p.RtpSettings), p.Direction_, p.LogOrigin.view()),
      _codecs(std::move(p.Codecs)), _stateChanged(_common.context()->dispatcher()), _hold(p.Hold),
      _holdChanged(_common.context()->dispatcher()), _desiredMedia(p.DesiredMedia_), _msrpCore(p.MsrpCore),
      _pendingHold(p.Hold.Ours), _pendingDesiredMedia(p.DesiredMedia_), _audio(_common.audioLabel()),
      _video(_common.videoLabel()), _networkEvent(_common.context()->dispatcher()),
      _messages(_common.context()->dispatcher()) {
    SharedContext& context = *_common.context();

    // The streams' sources: the SSRCs the shared state drew, one media-stream identifier for the
    // session and a track identifier per stream (RFC 8830 msid), none of them secret.
    const krel::string streamId = drawText(context, identifierAlphabet, 62, 16);
    _audioSource.Ssrc = _common.audio().ssrc;
    _audioSource.StreamId = streamId;
    _audioSource.TrackId = drawText(context, identifierAlphabet, 62, 16);
    _videoSource.Ssrc = _common.video().ssrc;
    _videoSource.StreamId = streamId;
    _videoSource.TrackId = drawText(context, identifierAlphabet, 62, 16);

    _sessionVersion = context.drawUniformUpTo(65534) + 1;

    unsigned char tieBreaker[8];
    krel::random::secure_bytes(tieBreaker, sizeof tieBreaker);
    for (const unsigned char byte : tieBreaker)
        _iceRoleTieBreaker = (_iceRoleTieBreaker << 8) | byte;

    _ticker = krel::ticker::acquire_shared();

    _busSubscription = _common.bus().subscribe(Private::SessionShared::Bus::Reader(
        [this](const Private::SessionShared::Bus::Event& event) { suddenLossListener(event); }));

    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::Session");
        addStateField(s);
        s.add_field("Direction", krel::string_ref(directionName(direction())));
        s.add_formatted_field("Hold State", "%{} / %{}", krel::string_ref(holdStateName(_hold.Ours)),
                              krel::string_ref(holdStateName(_hold.Theirs)));
        krel::string media;
        appendMediaKinds(media, _desiredMedia);
        s.add_field("Desired Media", media.view());
        if (krel::stable_array<char>* kept = p.SettingsLogText) {
            // The same settings for every call of an account: written out once, not at every call.
            if (kept->empty())
                *kept = krel::stable_array<char>(settingsText(settings()));
            s.add_field("Settings", krel::stable_array<char>(*kept));
        } else {
            s.add_field("Settings", settingsText(settings()).view());
        }
    }

    // Each stream offers its own keys, so that a peer answering one medium learns nothing of the other.
    _audio.setCryptoContexts(Private::SessionFormats::makeLocalSdesCryptos(srtp().Sdes_));
    _video.setCryptoContexts(Private::SessionFormats::makeLocalSdesCryptos(srtp().Sdes_));

    initialiseOurDescription();
    _networks.installIce();
}

void Session::initialiseOurDescription() {
    SharedContext& context = *_common.context();
    auto& d = _ourDescription;
    d.version = krel::string("0");
    d.origin_user_name = krel::string("-");
    d.session_id = drawText(context, "0123456789", 10, 10);
    d.session_version = decimal(_sessionVersion);
    d.origin_network_type = krel::string("IN");
    d.session_name = drawText(context, "abcdefghijklmnopqrstuvwxyz", 26, 7);
    krel::sdp::timing always;
    always.start = krel::string("0");
    always.stop = krel::string("0");
    d.times.push_back(std::move(always));
}

Session::~Session() {
    leaveGroup();
    for (MediaStream* stream : {static_cast<MediaStream*>(&_video), static_cast<MediaStream*>(&_audio)}) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, stream->label())) {
            s.message("Rtp::Session::resetMediaStream");
            addStateField(s);
        }
        stream->reset();
    }
    _messages.cancel_all();
    _networkEvent.reset();
    _busSubscription = nullptr;
    _tickerJob.reset();
    if (_ticker)
        krel::ticker::release_shared(std::move(_ticker));
    _networks.releaseIce();
    // The streams, holders and descriptions go with the members; the common part last, which lets go
    // of the shared context.
}

void Session::suddenLossListener(const Private::SessionShared::Bus::Event& event) {
    if (!event || event->name.view() != krel::string_ref("DetectedSuddenIncomingPacketLoss"))
        return;
    if (!settings().EnableReinviteOnSuddenIncomingPacketLoss)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::suddenLossListener");
        addStateField(s);
    }
    _networkEvent.post();
}

void Session::addStateField(krel::incident::hidden::log& statement) const {
    statement.add_field("State", krel::string_ref(stateName(_state)));
}

void Session::setState(State next) {
    if (next == _state)
        return;
    const State previous = _state;
    if (next == State::OurOfferChanged || next == State::OurAnswerReady) {
        // The origin line names a stand-in address of the family our media use, since the real one
        // may change with every network and says nothing the connection lines do not.
        auto writeOrigin = [](krel::sdp::session_description& d) {
            const krel::sdp::connection* c = d.connection ? &*d.connection : nullptr;
            if (!c && !d.media.empty() && !d.media[0].connections.empty())
                c = &d.media[0].connections[0];
            const bool ipv6 = c && c->address_type.view() == krel::string_ref("IP6");
            d.origin_address_type = krel::string(ipv6 ? "IP6" : "IP4");
            d.origin_address = krel::string(ipv6 ? "::1" : "172.26.170.170");
        };
        writeOrigin(_ourDescription);
        if (_ourAnswer)
            writeOrigin(*_ourAnswer);
    }
    // The look-ups only serve the preparation that started them.
    if (previous == State::PreparingOurOffer || previous == State::PreparingOurAnswer)
        _negotiation.cancelRelayResolution();
    _state = next;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::setState");
        addStateField(s);
        s.add_field("Previous State", krel::string_ref(stateName(previous)));
    }
    _stateChanged.post();
    if (next == State::OurOfferChanged || next == State::OurAnswerReady)
        _status.update();
}

// ---- Our media descriptions

void Session::setMediaDirection(krel::sdp::media_description& media, HoldState hold) const {
    media.attributes.direction = mediaDirection(hold, media.media.view() == krel::string_ref("audio"), _desiredMedia);
}

void Session::setConnectionFromAddress(const StreamInfo* info, krel::sdp::connection& connection,
                                       krel::network::address local) const {
    using Sdp = Settings::Sdp;
    const Sdp& sdp = settings().Sdp_;
    const Sdp::LocalAddressKind localKind =
        local.has_ipv6()                          ? Sdp::LocalAddressKind::LocalIpv6
        : (local.ipv4 & 0xFFFFFFF8u) == 0xC0000000u ? Sdp::LocalAddressKind::LocalDsLite
                                                    : Sdp::LocalAddressKind::LocalIpv4;
    const Sdp::RemoteAddressKind remoteKind = !info ? Sdp::RemoteAddressKind::RemoteUnknown
                                              : info->PeerAddress.has_ipv6() ? Sdp::RemoteAddressKind::RemoteIpv6
                                                                             : Sdp::RemoteAddressKind::RemoteIpv4;
    if (sdp.transformation(localKind, remoteKind) == Sdp::Transformation::PrivateIpv4) {
        // A host name would be written in place of the numbers, so it goes with them.
        local.host.clear();
        local.ipv6 = {};
        local.ipv4 = sdp.PrivateIpv4Address;
    }
    connection.network_type = krel::string("IN");
    connection.address_type = krel::string(local.has_ipv6() ? "IP6" : "IP4");
    connection.address = krel::network::address::host_to_string(local, krel::string_ref("0.0.0.0"));
}

namespace {

bool iceMode(const Settings::NatTraversal& nat) noexcept {
    return nat.Mode_ == Settings::NatTraversal::Mode::IceWithStun ||
           nat.Mode_ == Settings::NatTraversal::Mode::IceWithTurn;
}

bool sameHost(const krel::network::address& a, const krel::network::address& b) noexcept {
    return a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.host.view() == b.host.view();
}

} // namespace

void Session::fillMediaTransport(krel::sdp::media_description& media, const MediaStream& stream,
                                 bool requireNegotiatedMux) const {
    const NetworkHolder* holder = stream.network();
    if (!holder)
        return;
    krel::network::address rtp = holder->LocalRtp;
    krel::network::address rtcp = holder->LocalRtcp;
    const krel::ice::candidate_list& candidates = _networks.localCandidates(stream);
    const bool withIce = iceMode(natTraversal()) && !candidates.empty();
    if (withIce) {
        const auto& merits = natTraversal().MeritOfTypeOfDefaultCandidate;
        const std::int32_t r = krel::ice::default_candidate(candidates, 1, merits);
        if (r < candidates.size())
            rtp = candidates[r]->address;
        const std::int32_t c = krel::ice::default_candidate(candidates, 2, merits);
        if (c < candidates.size())
            rtcp = candidates[c]->address;
    }
    media.port = decimal(rtp.port);
    if (media.connections.empty())
        media.connections.emplace_back();
    setConnectionFromAddress(stream.streamInfo(), media.connections[0], rtp);

    // RFC 3605: the attribute is needed only where RTCP is not on the next odd port of the RTP host.
    const bool implied = sameHost(rtp, rtcp) && rtcp.port == rtp.port + 1 && (rtcp.port & 1) == 1;
    if (!implied && rtcp.port != 0) {
        media.attributes.rtcp_port = decimal(rtcp.port);
        if (!sameHost(rtp, rtcp)) {
            krel::sdp::connection c;
            setConnectionFromAddress(stream.streamInfo(), c, rtcp);
            media.attributes.rtcp_connection = std::move(c);
        } else {
            media.attributes.rtcp_connection.reset();
        }
    } else {
        media.attributes.rtcp_port.clear();
        media.attributes.rtcp_connection.reset();
    }
    const StreamInfo* info = stream.streamInfo();
    media.attributes.rtcp_mux = settings().EnableRtcpMux && (!requireNegotiatedMux || !info || info->RtcpMux);

    if (withIce) {
        const krel::ice::credentials& credentials = _networks.localIceCredentials(stream);
        media.attributes.ice_ufrag = credentials.ufrag;
        media.attributes.ice_pwd = credentials.password;
        media.attributes.candidates.clear();
        for (const auto& candidate : candidates)
            if (candidate)
                media.attributes.candidates.push_back(krel::ice::to_sdp_candidate(*candidate));
    }
}

void Session::updateAudioMediaDescription(krel::sdp::session_description& description, std::uint32_t plainProfile,
                                          std::uint32_t secureProfile) {
    updateMediaDescription(description, _audio, plainProfile, secureProfile);
}

void Session::updateVideoMediaDescription(krel::sdp::session_description& description, std::uint32_t plainProfile,
                                          std::uint32_t secureProfile) {
    updateMediaDescription(description, _video, plainProfile, secureProfile);
}

void Session::updateMediaDescription(krel::sdp::session_description& description, MediaStream& stream,
                                     std::uint32_t plainProfile, std::uint32_t secureProfile) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, stream.label())) {
        s.message("Rtp::Session::updateMediaDescription");
        addStateField(s);
    }
    const bool audio = stream.kind() == MediaStream::Kind::Audio;
    const krel::string_ref name = audio ? krel::string_ref("audio") : krel::string_ref("video");
    const NetworkHolder* holder = stream.network();
    const StreamInfo* info = stream.streamInfo();

    NetworkType type = NetworkType::Wifi;
    if (holder) {
        krel::network::address local = holder->LocalRtp;
        const auto& nat = natTraversal();
        if (iceMode(nat) && nat.IceVariant_ == Settings::NatTraversal::IceVariant::Standard &&
            nat.MaxCandidatePairCountPerMediaStream > 0)
            if (const krel::ice::pair_ref selected = _networks.selectedRtpPair(stream);
                selected && selected->local)
                local = selected->local->address;
        type = holder->networkTypeOf(local);
    }
    const Settings::PerNetworkType& media = settings().perNetworkType(type);
    const Settings::CodecList& codecs = audio ? media.AudioCodecs : media.VideoCodecs;
    const std::uint32_t sendsVideo = DesiredOutgoingVideo | DesiredVideoLine;
    const bool desired = audio ? (_desiredMedia & DesiredAudio) != 0
                               : (_desiredMedia & (DesiredIncomingVideo | sendsVideo)) != 0;
    if (!holder || !desired || codecs.empty()) {
        disableMediaDescriptions(description, name, allRtpProfiles);
        return;
    }

    krel::sdp::media_description line;
    line.media = krel::string(name);
    fillMediaTransport(line, stream, false);
    writeOfferFormats(audio ? _codecs.Audio : _codecs.Video, line, settings(), media.CodecOptions_, codecs,
                      _offerCompleted ? info : nullptr);
    setMediaDirection(line, _hold.Ours);

    const KeyExchangeMode sdes = sdesMode(), dtls = dtlsMode(), zrtp = zrtpMode();
    const bool opportunistic = srtp().EnableOpportunisticSrtp;
    const auto addZrtpHash = [&](krel::sdp::media_description& m) {
        krel::string hash("zrtp-hash:1.10 ");
        hash.append(holder->ZrtpHelloHash.view());
        m.attributes.other.push_back(std::move(hash));
    };
    const auto addDtls = [&](krel::sdp::media_description& m) {
        m.attributes.fingerprint = _common.certificateFingerprint();
        if (m.attributes.fingerprint.empty())
            return;
        const krel::sdp::setup_role negotiated = info ? info->SetupRole : krel::sdp::setup_role::none;
        m.attributes.setup = negotiated == krel::sdp::setup_role::none     ? krel::sdp::setup_role::actpass
                             : negotiated == krel::sdp::setup_role::active ? krel::sdp::setup_role::active
                                                                           : krel::sdp::setup_role::passive;
    };
    if (opportunistic) {
        if (sdes != KeyExchangeMode::Disabled)
            addCryptoAttributes(line, stream);
        if (dtls != KeyExchangeMode::Disabled)
            addDtls(line);
        if (zrtp != KeyExchangeMode::Disabled)
            addZrtpHash(line);
    } else if (zrtp != KeyExchangeMode::Disabled) {
        addZrtpHash(line);
    }

    const bool fresh = description.media.empty();
    const bool secureWanted = !(sdes == KeyExchangeMode::Disabled && dtls == KeyExchangeMode::Disabled) &&
                              (fresh || hasMediaWithTransport(description, secureProfiles));
    const bool plainWanted = sdes != KeyExchangeMode::Required && dtls != KeyExchangeMode::Required &&
                             (fresh || hasMediaWithTransport(description, plainProfiles));
    const bool mayAppend = audio || (_desiredMedia & sendsVideo) != 0;
    const bool writeSsrcs = settings().EnableWmsSemantic && _hold.Ours == HoldState::Active &&
                            (audio ? (_desiredMedia & DesiredAudio) != 0 : (_desiredMedia & sendsVideo) != 0);

    // Rewrites the line of one profile family: the existing one (keeping its protocol) or, when wanted
    // and allowed, a new one; every other line of that family stays disabled.
    const auto place = [&](std::uint32_t family, std::uint32_t defaultProfile, bool wanted, bool secure) {
        std::int32_t i = findMediaDescriptionForUpdate(description, name, family);
        disableMediaDescriptions(description, name, family);
        std::uint32_t profile = defaultProfile;
        if (i < description.media.size())
            if (auto existing = parseTransport(description.media[i].protocol.view()))
                profile = *existing;
        if (!wanted) {
            if (i == description.media.size())
                return;
            description.media[i] = line;
            disableMediaDescription(description.media[i]);
        } else {
            if (i == description.media.size()) {
                if (!mayAppend)
                    return;
                description.media.emplace_back();
            }
            auto& m = description.media[i];
            m = line;
            if (secure && !opportunistic) {
                if (sdes != KeyExchangeMode::Disabled && (profile & sdesProfiles) != 0)
                    addCryptoAttributes(m, stream);
                if (dtls != KeyExchangeMode::Disabled && (profile & secureProfiles) != 0)
                    addDtls(m);
            }
        }
        auto& m = description.media[i];
        m.protocol = krel::string(transportName(profile));
        if (writeSsrcs)
            writeSsrcAttributes(m, audio ? _audioSource : _videoSource, settings().CName.view());
    };
    if (opportunistic) {
        place(plainProfiles, plainProfile, plainWanted, false);
        place(secureProfiles, secureProfile, secureWanted, true);
    } else {
        place(secureProfiles, secureProfile, secureWanted, true);
        place(plainProfiles, plainProfile, plainWanted, false);
    }

    if (info && info->MediaIndex >= 0 && info->MediaIndex < description.media.size())
        setMediaDirection(description.media[info->MediaIndex], info->OurHold);
}

} // namespace Rtp
