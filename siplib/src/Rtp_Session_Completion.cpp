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

void Session::Negotiation::drawWmsIdentifiers() {
    // One media stream for the session and a track per medium, fresh for each description we make,
    // so that the peer never mistakes a renegotiated track for the one it replaced (RFC 8830).
    const krel::string stream = uuidText();
    _session._audioSource.StreamId = stream;
    _session._audioSource.TrackId = uuidText();
    _session._videoSource.StreamId = stream;
    _session._videoSource.TrackId = uuidText();
}

namespace {

void setWmsSemantic(krel::sdp::session_description& description, const krel::string& stream) {
    krel::array<krel::string>& ids = description.attributes.msid_semantics[krel::string_ref("WMS")];
    ids.clear();
    ids.push_back(stream);
}

} // namespace

void Session::Negotiation::finishOurOffer() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::finishOurOffer");
        _session.addStateField(s);
    }
    if (_session.settings().EnableWmsSemantic) {
        drawWmsIdentifiers();
        setWmsSemantic(_session._ourDescription, _session._audioSource.StreamId);
    }

    const bool avpf = _session.settings().Profile_ == Settings::Profile::Avpf;
    const std::uint32_t plain = avpf ? TransportRtpAvpf : TransportRtpAvp;
    // With DTLS as the only key exchange the line says so; a peer that also understands SDES or
    // ZRTP reads those from the plain secure profile.
    const bool dtlsOnly = _session.sdesMode() == KeyExchangeMode::Disabled &&
                          _session.dtlsMode() != KeyExchangeMode::Disabled &&
                          !_session.srtp().Dtls_.UseRtpSavpTransportByDefault &&
                          _session.zrtpMode() == KeyExchangeMode::Disabled;
    const std::uint32_t secure = dtlsOnly ? (avpf ? TransportUdpTlsRtpSavpf : TransportUdpTlsRtpSavp)
                                          : (avpf ? TransportRtpSavpf : TransportRtpSavp);
    _session.updateAudioMediaDescription(_session._ourDescription, plain, secure);
    _session.updateVideoMediaDescription(_session._ourDescription, plain, secure);
    _session._ourDescription.consolidate_connections();

    ++_session._sessionVersion;
    _session._ourDescription.session_version = decimal(_session._sessionVersion);

    // Later offers keep the numbers this one establishes, unless the owner starts a new offer.
    _session._offerCompleted = true;
    _session.setState(State::OurOfferChanged);
}

void Session::Negotiation::updateAnsweredMediaDescription(
    const krel::sdp::session_description& ours, krel::sdp::session_description& answer,
    const MediaStream& stream, StreamInfo& info, const krel::sdp::session_description& theirs) const {
    if (info.MediaIndex < 0 || info.MediaIndex >= answer.media.size() || info.MediaIndex >= ours.media.size())
        return;
    krel::sdp::media_description& media = answer.media[info.MediaIndex];
    if (media.port.view() == krel::string_ref("0"))
        return;
    // Multiplexing is written only where the exchange uses it, since the peer's offer decides.
    _session.fillMediaTransport(media, stream, true);
    answerDirection(info, theirs, answer);
}

void Session::Negotiation::finishOurAnswer() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::finishOurAnswer");
        _session.addStateField(s);
    }
    _session._ourAnswer.reset();

    krel::sdp::session_description working = _session._ourDescription;
    krel::sdp::session_description theirs = _session._theirDescription;
    std::unique_ptr<StreamInfo> audio;
    std::unique_ptr<StreamInfo> video;
    const bool chosen = processTheirSessionDescription(working, theirs, audio, video) || audio || video;
    if (!chosen) {
        // The owner finds no answer to take and refuses the offer its own way.
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
            s.message("Rtp::Session::finishOurAnswer");
            s.message("\nCannot start/update RTP session.");
            _session.addStateField(s);
            s.add_field("Reason", krel::string_ref("No acceptable audio, video or text message stream."));
        }
        _session.setState(State::OurAnswerReady);
        return;
    }

    if (_session.settings().EnableWmsSemantic) {
        drawWmsIdentifiers();
        setWmsSemantic(working, _session._audioSource.StreamId);
        if (_session._hold.Ours == HoldState::Active) {
            if (audio && (_session._desiredMedia & DesiredAudio) && audio->MediaIndex >= 0 &&
                audio->MediaIndex < working.media.size())
                writeSsrcAttributes(working.media[audio->MediaIndex], _session._audioSource,
                                    _session.settings().CName.view());
            if (video && (_session._desiredMedia & DesiredOutgoingVideo) && video->MediaIndex >= 0 &&
                video->MediaIndex < working.media.size())
                writeSsrcAttributes(working.media[video->MediaIndex], _session._videoSource,
                                    _session.settings().CName.view());
        }
    }

    _session._ourDescription = std::move(working);
    _session._ourAnswer = std::make_unique<krel::sdp::session_description>(_session._ourDescription);
    _session._ourDescription.consolidate_connections();

    _session._networks.updateIceFromTheirDescription(_session._ourAnswer.get(), audio.get(), video.get(),
                                                     _session._theirDescription);
    if (audio)
        updateAnsweredMediaDescription(_session._ourDescription, *_session._ourAnswer, _session._audio,
                                       *audio, _session._theirDescription);
    if (video)
        updateAnsweredMediaDescription(_session._ourDescription, *_session._ourAnswer, _session._video,
                                       *video, _session._theirDescription);

    // The streams change later, on the loop, so that nothing here runs inside the owner's call.
    auto infos = std::make_shared<std::pair<std::unique_ptr<StreamInfo>, std::unique_ptr<StreamInfo>>>(
        std::move(audio), std::move(video));
    _session._messages.post(krel::make_message([this, infos] {
        _session._streams.updateStreams(std::move(infos->first), std::move(infos->second));
    }));

    // A ZRTP hash tells the peer to expect ZRTP on that medium; where its offer showed no ZRTP,
    // announcing ours would only make it wait for a key agreement that never starts.
    for (std::int32_t i = 0;
         i < _session._theirDescription.media.size() && i < _session._ourAnswer->media.size(); ++i)
        if (!hasZrtpHash(_session._theirDescription.media[i]))
            removeZrtpHashes(_session._ourAnswer->media[i]);
    _session._ourAnswer->consolidate_connections();
    ++_session._sessionVersion;
    _session._ourAnswer->session_version = decimal(_session._sessionVersion);

    _session.setState(State::OurAnswerReady);
}

std::unique_ptr<krel::sdp::session_description> Session::Negotiation::takeOurAnswer() {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::takeOurAnswer");
        _session.addStateField(s);
    }
    // Only a finished answer ends the exchange; while it is being prepared there is nothing to
    // hand over and the exchange goes on.
    if (_session._audio.earlySessionConcluded() && _session._state == State::OurAnswerReady) {
        std::unique_ptr<krel::sdp::session_description> answer = std::move(_session._ourAnswer);
        _session.setState(State::NotInTransaction);
        handlePendingChanges();
        return answer;
    }
    // Until the early session ends the same answer goes out again in the final response.
    if (!_session._ourAnswer)
        return nullptr;
    return std::make_unique<krel::sdp::session_description>(*_session._ourAnswer);
}

void Session::Negotiation::forceOurOffer() {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::forceOurOffer");
        _session.addStateField(s);
    }
    switch (_session._state) {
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

void Session::Negotiation::handlePendingChanges() {
    if (_session._state == State::NotInitialized) {
        // Nothing was offered yet: the first offer or answer reads the values as they are.
        _session._desiredMedia = _session._pendingDesiredMedia;
        _session._hold.Ours = _session._pendingHold;
        return;
    }
    if (_session._state != State::NotInTransaction)
        return;

    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::handlePendingChanges");
        _session.addStateField(s);
        s.add_field("Current Desired Media", mediaNames(_session._desiredMedia).view());
        s.add_field("Pending Desired Media", mediaNames(_session._pendingDesiredMedia).view());
        s.add_formatted_field("Current Hold State", "%{} / %{}",
                              krel::string_ref(holdStateName(_session._hold.Ours)),
                              krel::string_ref(holdStateName(_session._hold.Theirs)));
        s.add_field("Pending Hold State", krel::string_ref(holdStateName(_session._pendingHold)));
        s.add_field("Pending Force Offer", yesNo(_pendingForceOffer));
        s.add_field("Pending Network Parameters Changed", yesNo(_pendingNetworkChange));
    }

    if (_session._pendingDesiredMedia != _session._desiredMedia)
        _session.setState(State::PreparingOurOffer);
    _session._desiredMedia = _session._pendingDesiredMedia;

    if (_pendingNetworkChange) {
        _pendingNetworkChange = false;
        networkParametersChanged();
    } else {
        _session._networks.initializeNetworks();
    }

    if (_session._pendingHold != _session._hold.Ours) {
        _session._hold.Ours = _session._pendingHold;
        // A stream that runs must tell the peer; without any, the new hold state waits for the next
        // exchange.
        for (MediaStream* stream :
             {static_cast<MediaStream*>(&_session._audio), static_cast<MediaStream*>(&_session._video)}) {
            if (StreamInfo* info = stream->streamInfo()) {
                _session.setState(State::PreparingOurOffer);
                info->OurHold = _session._pendingHold;
            }
        }
        // The hub holds from now on, not from the peer's answer: the microphone closes as the owner
        // reports Held, and stays closed when the offer is refused, so what the call reports and what
        // it sends never part.
        if (const StreamInfo* info = _session._audio.streamInfo())
            if (const auto component = _session._audio.mediaComponent())
                component->setHoldStates(info->OurHold, info->TheirHold);
    }

    if (_pendingForceOffer) {
        _pendingForceOffer = false;
        _session.setState(State::PreparingOurOffer);
    }

    if (_session._state == State::PreparingOurOffer)
        _session._networks.postNetworkCheck();
}

void Session::Negotiation::concludeEarlySession(bool conclude) {
    KREL_ASSERT_SEQUENCE(_session._sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
        s.message("Rtp::Session::concludeEarlySession");
        _session.addStateField(s);
        s.add_field("Conclude Early Session", yesNo(conclude));
    }
    if (!conclude || _session._audio.earlySessionConcluded())
        return;
    _session._audio.setEarlySessionConcluded(true);
    _session._video.setEarlySessionConcluded(true);
    // A hub session made during the early session holds the microphone back until it hears of this.
    if (const auto component = _session._audio.mediaComponent())
        component->concludeEarlySession();
}

} // namespace Rtp
