// Completing our offer and our answer once the networks are ready, the changes the owner asked for
// while an exchange ran, the end of the early session, and the hand-over of our answer.

#include "Rtp_Session.h"

#include <memory>
#include <string_view>
#include <utility>

#include "Rtp_Audio.h"
#include "Rtp_HintAddresses.h"
#include "krel_formatter.h"
#include "krel_uuid.h"

namespace Rtp {

namespace {

krel::string mediaNames(std::uint32_t media) {
    krel::string out;
    appendMediaKinds(out, media);
    return out;
}

krel::string_ref yesNo(bool value) {
    return krel::string_ref(value ? "Yes" : "No");
}

krel::string decimal(std::uint32_t value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

krel::string uuidText() {
    krel::string out;
    krel::uuid::to_string(out, krel::uuid::random());
    return out;
}

bool isZrtpHash(const krel::string& attribute) {
    constexpr std::string_view prefix = "zrtp-hash:";
    return std::string_view(attribute.data(), static_cast<std::size_t>(attribute.size())).starts_with(prefix);
}

bool hasZrtpHash(const krel::sdp::media_description& media) {
    for (const auto& attribute : media.attributes.other)
        if (isZrtpHash(attribute))
            return true;
    return false;
}

void removeZrtpHashes(krel::sdp::media_description& media) {
    krel::array<krel::string> kept;
    for (auto& attribute : media.attributes.other)
        if (!isZrtpHash(attribute))
            kept.push_back(std::move(attribute));
    media.attributes.other = std::move(kept);
}

} // namespace

void Session::drawWmsIdentifiers() {
    // One media stream for the session and a track per medium, fresh for each description we make,
    // so that the peer never mistakes a renegotiated track for the one it replaced (RFC 8830).
    const krel::string stream = uuidText();
    _audioSource.StreamId = stream;
    _audioSource.TrackId = uuidText();
    _videoSource.StreamId = stream;
    _videoSource.TrackId = uuidText();
}

namespace {

void setWmsSemantic(krel::sdp::session_description& description, const krel::string& stream) {
    krel::array<krel::string>& ids = description.attributes.msid_semantics[krel::string_ref("WMS")];
    ids.clear();
    ids.push_back(stream);
}

} // namespace

void Session::finishOurOffer() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::finishOurOffer");
        addStateField(s);
    }
    if (settings().EnableWmsSemantic) {
        drawWmsIdentifiers();
        setWmsSemantic(_ourDescription, _audioSource.StreamId);
    }

    const bool avpf = settings().Profile_ == Settings::Profile::Avpf;
    const std::uint32_t plain = avpf ? TransportRtpAvpf : TransportRtpAvp;
    // With DTLS as the only key exchange the line says so; a peer that also understands SDES or
    // ZRTP reads those from the plain secure profile.
    const bool dtlsOnly =
        sdesMode() == KeyExchangeMode::Disabled && dtlsMode() != KeyExchangeMode::Disabled &&
        !srtp().Dtls_.UseRtpSavpTransportByDefault && zrtpMode() == KeyExchangeMode::Disabled;
    const std::uint32_t secure = dtlsOnly ? (avpf ? TransportUdpTlsRtpSavpf : TransportUdpTlsRtpSavp)
                                          : (avpf ? TransportRtpSavpf : TransportRtpSavp);
    updateAudioMediaDescription(_ourDescription, plain, secure);
    updateVideoMediaDescription(_ourDescription, plain, secure);
    _ourDescription.consolidate_connections();

    ++_sessionVersion;
    _ourDescription.session_version = decimal(_sessionVersion);

    // Later offers keep the numbers this one establishes, unless the owner starts a new offer.
    _offerCompleted = true;
    setState(State::OurOfferChanged);
}

void Session::updateAnsweredMediaDescription(const krel::sdp::session_description& ours,
                                             krel::sdp::session_description& answer,
                                             const MediaStream& stream, StreamInfo& info,
                                             const krel::sdp::session_description& theirs) const {
    if (info.MediaIndex < 0 || info.MediaIndex >= answer.media.size() || info.MediaIndex >= ours.media.size())
        return;
    krel::sdp::media_description& media = answer.media[info.MediaIndex];
    if (media.port.view() == krel::string_ref("0"))
        return;
    // Multiplexing is written only where the exchange uses it, since the peer's offer decides.
    fillMediaTransport(media, stream, true);
    answerDirection(info, theirs, answer);
}

void Session::finishOurAnswer() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::finishOurAnswer");
        addStateField(s);
    }
    _ourAnswer.reset();

    krel::sdp::session_description working = _ourDescription;
    krel::sdp::session_description theirs = _theirDescription;
    std::unique_ptr<StreamInfo> audio;
    std::unique_ptr<StreamInfo> video;
    const bool chosen = processTheirSessionDescription(working, theirs, audio, video) || audio || video;
    if (!chosen) {
        // The owner finds no answer to take and refuses the offer its own way.
        if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
            s.message("Rtp::Session::finishOurAnswer");
            s.message("\nCannot start/update RTP session.");
            addStateField(s);
            s.add_field("Reason", krel::string_ref("No acceptable audio, video or text message stream."));
        }
        setState(State::OurAnswerReady);
        return;
    }

    if (settings().EnableWmsSemantic) {
        drawWmsIdentifiers();
        setWmsSemantic(working, _audioSource.StreamId);
        if (_hold.Ours == HoldState::Active) {
            if (audio && (_desiredMedia & DesiredAudio) && audio->MediaIndex >= 0 &&
                audio->MediaIndex < working.media.size())
                writeSsrcAttributes(working.media[audio->MediaIndex], _audioSource, settings().CName.view());
            if (video && (_desiredMedia & DesiredOutgoingVideo) && video->MediaIndex >= 0 &&
                video->MediaIndex < working.media.size())
                writeSsrcAttributes(working.media[video->MediaIndex], _videoSource, settings().CName.view());
        }
    }

    _ourDescription = std::move(working);
    _ourAnswer = std::make_unique<krel::sdp::session_description>(_ourDescription);
    _ourDescription.consolidate_connections();

    _networks.updateIceFromTheirDescription(_ourAnswer.get(), audio.get(), video.get(), _theirDescription);
    if (audio)
        updateAnsweredMediaDescription(_ourDescription, *_ourAnswer, _audio, *audio, _theirDescription);
    if (video)
        updateAnsweredMediaDescription(_ourDescription, *_ourAnswer, _video, *video, _theirDescription);

    // The streams change later, on the loop, so that nothing here runs inside the owner's call.
    auto infos = std::make_shared<std::pair<std::unique_ptr<StreamInfo>, std::unique_ptr<StreamInfo>>>(
        std::move(audio), std::move(video));
    _messages.post(krel::make_message(
        [this, infos] { applyStreamInfos(std::move(infos->first), std::move(infos->second)); }));

    // A ZRTP hash tells the peer to expect ZRTP on that medium; where its offer showed no ZRTP,
    // announcing ours would only make it wait for a key agreement that never starts.
    for (std::int32_t i = 0; i < _theirDescription.media.size() && i < _ourAnswer->media.size(); ++i)
        if (!hasZrtpHash(_theirDescription.media[i]))
            removeZrtpHashes(_ourAnswer->media[i]);
    _ourAnswer->consolidate_connections();
    ++_sessionVersion;
    _ourAnswer->session_version = decimal(_sessionVersion);

    setState(State::OurAnswerReady);
}

std::unique_ptr<krel::sdp::session_description> Session::takeOurAnswer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::takeOurAnswer");
        addStateField(s);
    }
    // Only a finished answer ends the exchange; while it is being prepared there is nothing to
    // hand over and the exchange goes on.
    if (_audio.earlySessionConcluded() && _state == State::OurAnswerReady) {
        std::unique_ptr<krel::sdp::session_description> answer = std::move(_ourAnswer);
        setState(State::NotInTransaction);
        handlePendingChanges();
        return answer;
    }
    // Until the early session ends the same answer goes out again in the final response.
    if (!_ourAnswer)
        return nullptr;
    return std::make_unique<krel::sdp::session_description>(*_ourAnswer);
}

void Session::forceOurOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::forceOurOffer");
        addStateField(s);
    }
    switch (_state) {
    case State::NotInitialized:
    case State::NotInTransaction:
        prepareOurOffer();
        return;
    case State::PreparingOurOffer:
        return;
    default:
        _pendingForceOffer = true;
        handlePendingChanges();
        return;
    }
}

void Session::handlePendingChanges() {
    if (_state == State::NotInitialized) {
        // Nothing was offered yet: the first offer or answer reads the values as they are.
        _desiredMedia = _pendingDesiredMedia;
        _hold.Ours = _pendingHold;
        return;
    }
    if (_state != State::NotInTransaction)
        return;

    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::handlePendingChanges");
        addStateField(s);
        s.add_field("Current Desired Media", mediaNames(_desiredMedia).view());
        s.add_field("Pending Desired Media", mediaNames(_pendingDesiredMedia).view());
        s.add_formatted_field("Current Hold State", "%{} / %{}", krel::string_ref(holdStateName(_hold.Ours)),
                              krel::string_ref(holdStateName(_hold.Theirs)));
        s.add_field("Pending Hold State", krel::string_ref(holdStateName(_pendingHold)));
        s.add_field("Pending Force Offer", yesNo(_pendingForceOffer));
        s.add_field("Pending Network Parameters Changed", yesNo(_pendingNetworkChange));
    }

    if (_pendingDesiredMedia != _desiredMedia)
        setState(State::PreparingOurOffer);
    _desiredMedia = _pendingDesiredMedia;

    if (_pendingNetworkChange) {
        _pendingNetworkChange = false;
        networkParametersChanged();
    } else {
        _networks.initializeNetworks();
    }

    if (_pendingHold != _hold.Ours) {
        _hold.Ours = _pendingHold;
        // A stream that runs must tell the peer; without any, the new hold state waits for the next
        // exchange.
        for (MediaStream* stream : {static_cast<MediaStream*>(&_audio), static_cast<MediaStream*>(&_video)}) {
            if (StreamInfo* info = stream->streamInfo()) {
                setState(State::PreparingOurOffer);
                info->OurHold = _pendingHold;
            }
        }
        // The hub holds from now on, not from the peer's answer: the microphone closes as the owner
        // reports Held, and stays closed when the offer is refused, so what the call reports and what
        // it sends never part.
        if (const StreamInfo* info = _audio.streamInfo())
            if (const auto component = _audio.mediaComponent())
                component->setHoldStates(info->OurHold, info->TheirHold);
    }

    if (_pendingForceOffer) {
        _pendingForceOffer = false;
        setState(State::PreparingOurOffer);
    }

    if (_state == State::PreparingOurOffer)
        _networks.postNetworkCheck();
}

void Session::concludeEarlySession(bool conclude) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::concludeEarlySession");
        addStateField(s);
        s.add_field("Conclude Early Session", yesNo(conclude));
    }
    if (!conclude || _audio.earlySessionConcluded())
        return;
    _audio.setEarlySessionConcluded(true);
    _video.setEarlySessionConcluded(true);
    // A hub session made during the early session holds the microphone back until it hears of this.
    if (const auto component = _audio.mediaComponent())
        component->concludeEarlySession();
}

} // namespace Rtp
