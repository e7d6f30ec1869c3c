// Applying a concluded exchange to the streams: each stream takes its new stream information, the
// audio stream re-creates its hub session only when the codec choice changed, and tells the hub
// session the hold states, the sources, the energy periods and the early session; the payload
// numbers the media threads send with are stored under the per-media locks. Video has no I/O
// session yet, so its update stops at the stream information and the payload number.
//
// Lock order: the stream's I/O lock (inside the stream's own setters), then the per-media lock; a
// replaced hub session is destroyed after both are released.

#include <algorithm>
#include <utility>

#include "Rtp_Audio.h"
#include "Rtp_Session.h"
#include "krel_incident.h"
#include "krel_xml_tree.h"

namespace Rtp {

namespace {

bool emptyAddress(const krel::network::address& a) noexcept {
    return a.host.empty() && a.ipv4 == 0 && !a.has_ipv6();
}

// Whatever makes the hub session's encoder or decoder differ: the formats, the payload we send and
// the codec options.
bool sameMediaChoice(const StreamInfo& a, const StreamInfo& b) noexcept {
    if (a.Selected.size() != b.Selected.size())
        return false;
    for (std::int32_t i = 0; i < a.Selected.size(); ++i)
        if (!(a.Selected[i] == b.Selected[i]))
            return false;
    return a.ChosenPayload == b.ChosenPayload && a.ChosenName.view() == b.ChosenName.view() &&
           a.StreamSettings == b.StreamSettings;
}

// The stream keeps the peer's addresses of the last exchange when the new one names none.
void keepPreviousAddresses(StreamInfo& next, const StreamInfo* previous) noexcept {
    if (!previous)
        return;
    if (emptyAddress(next.RemoteRtp))
        next.RemoteRtp = previous->RemoteRtp;
    if (emptyAddress(next.RemoteRtcp))
        next.RemoteRtcp = previous->RemoteRtcp;
}

// The sending path stamps its packets with these: the media payload of the exchange and the
// telephone-event one (negative: none).
void setSendPayloads(Private::NetworkShared& shared, std::int32_t payload, std::int32_t dtmf) {
    const std::lock_guard<std::mutex> guard(shared.lock);
    if (payload >= 0 && payload <= 127)
        shared.payloadType = static_cast<std::uint8_t>(payload);
    shared.telephoneEventPayloadType = dtmf;
}

} // namespace

Session::StreamUpdates::StreamUpdates(Session& session) : _session(session) {}

void Session::StreamUpdates::updateStreams(std::unique_ptr<StreamInfo> audio,
                                           std::unique_ptr<StreamInfo> video) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool anyAudio = audio != nullptr, anyVideo = video != nullptr;
    const bool audioHeld = anyAudio && audio->TheirHold != HoldState::Active;
    const bool videoHeld = anyVideo && video->TheirHold != HoldState::Active;
    // The sources learned in the last exchange may belong to a path the new one no longer uses.
    for (MediaStream* stream :
         {static_cast<MediaStream*>(&_session._audio), static_cast<MediaStream*>(&_session._video)}) {
        _session._networks.forgetIncomingAddresses(*stream);
    }
    if (audio)
        updateAudioStream(std::move(audio));
    else
        stopMediaStream(_session._audio);
    if (video)
        updateVideoStream(std::move(video));
    else
        stopMediaStream(_session._video);

    _session._status.update();

    // Held by the peer when every stream present is held (so also when none is).
    const HoldState remote =
        (!anyAudio || audioHeld) && (!anyVideo || videoHeld) ? HoldState::Held : HoldState::Active;
    if (remote != _session._hold.Theirs) {
        _session._hold.Theirs = remote;
        _session._holdChanged.post();
    }

    if (_session.iceConfigured(_session.natTraversal()))
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _session.label())) {
            s.message("Rtp::Session::updateStreams");
            _session.addStateField(s);
            s.details("Finished updating ICE state based on the received SDP.");
        }
}

void Session::StreamUpdates::stopMediaStream(MediaStream& stream) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, stream.label())) {
        s.message(stream.kind() == MediaStream::Kind::Audio ? "Rtp::Session::stopAudioStream"
                                                            : "Rtp::Session::stopVideoStream");
        _session.addStateField(s);
    }
    // The network path stops but stays, ready for a later exchange that brings the stream back.
    _session._networks.stopNetwork(stream);
    if (stream.kind() == MediaStream::Kind::Audio) {
        _session._audio.setMediaComponent(nullptr);
        const std::lock_guard<std::mutex> guard(_audioLock);
        _audioPayloadNumber = -1;
        _dtmfPayloadNumber = -1;
    } else {
        _session._video.setMediaComponent(nullptr);
        const std::lock_guard<std::mutex> guard(_videoLock);
        _videoPayloadNumber = -1;
    }
    stream.setStreamInfo(nullptr);
}

void Session::StreamUpdates::updateAudioStream(std::unique_ptr<StreamInfo> info) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session._audio.label())) {
        s.message("Rtp::Session::updateAudioStream");
        _session.addStateField(s);
        s.details("\nChosen outgoing audio format.");
        s.add_field("Media Index", info->MediaIndex);
        s.add_field("Payload Number", info->ChosenPayload);
        s.add_field("Payload Name", info->ChosenName.view());
    }
    const StreamInfo* previous = _session._audio.streamInfo();
    keepPreviousAddresses(*info, previous);
    const bool recreate =
        !previous || !sameMediaChoice(*info, *previous) || !_session._audio.hasMediaComponent();
    StreamInfo& current = *info;
    _session._audio.setStreamInfo(std::move(info));

    std::shared_ptr<Private::AudioIo::Session> component = _session._audio.mediaComponent();
    if (recreate) {
        // Dropped first, so that the hub never holds two sessions of this stream at once.
        _session._audio.setMediaComponent(nullptr);
        component.reset();
        Private::AudioIo::AudioIo* hub = _session._common.context()->audioIo();
        if (hub != nullptr) {
            const NetworkHolder* holder = _session._audio.network();
            krel::network::address local = holder ? holder->LocalRtp : krel::network::address{};
            if (holder && _session.iceConfigured(_session.natTraversal()))
                if (const krel::ice::pair_ref pair = _session._networks.selectedRtpPair(_session._audio);
                    pair && pair->local)
                    local = pair->local->address;
            const NetworkType type = holder ? holder->networkTypeOf(local) : NetworkType::Wifi;
            const Settings::JitterBufferDelay& jitter =
                _session.settings().perNetworkType(type).AudioJitterBuffer;
            Private::AudioIo::SessionParameters p;
            p.logTag = krel::string(_session._audio.label());
            p.direction = _session.direction();
            p.enableLiveOutgoingDataDuringOutgoingEarlySession =
                _session.settings().EnableLiveOutgoingDataDuringOutgoingEarlySession;
            p.jitterMinimumDelayMs = jitter.Min;
            p.jitterMaximumDelayMs = jitter.Max;
            p.jitterShrinkMode = static_cast<std::int32_t>(jitter.ShrinkVariant_);
            p.codecOptions = current.StreamSettings;
            p.sinkPayloadName = current.ChosenName;
            p.downstream = &_session._audio;
            for (const auto& format : current.Selected)
                p.payloadMap.emplace_back(format.PayloadType, format.Name);
            std::unique_ptr<Private::AudioIo::Session> made = hub->createSession(std::move(p));
            if (made) {
                made->setIncomingAudioEnergyUpdatePeriod(_session._audio.incomingEnergyPeriod());
                made->setOutgoingAudioEnergyUpdatePeriod(_session._audio.outgoingEnergyPeriod());
                made->setMohSource(_mohSource.get());
                made->setRbtSource(_rbtSource.get());
                _session._audio.setMediaComponent(std::move(made));
                component = _session._audio.mediaComponent();
            }
        }
    }

    // The telephone-event payload of the codec's RTP clock rate, else the first one they offered.
    std::int32_t dtmf = -1;
    const std::int32_t rate = Bridge::clockRateOfEncodingName(current.ChosenName.view());
    const auto& events = current.TelephoneEvents;
    const auto found = std::lower_bound(events.begin(), events.end(), rate,
                                        [](const auto& e, std::int32_t r) { return e.ClockRate < r; });
    if (found != events.end() && found->ClockRate == rate) {
        dtmf = found->PayloadType;
    } else if (!events.empty()) {
        dtmf = events[0].PayloadType;
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _session._audio.label())) {
            s.message("Rtp::Session::updateAudioStream");
            _session.addStateField(s);
            s.details(
                "\nProper telephone-event/%{} payload is not available.\nUsing telephone-event/%{} instead.",
                rate, events[0].ClockRate);
        }
    }
    {
        const std::lock_guard<std::mutex> guard(_audioLock);
        _audioPayloadNumber = current.ChosenPayload;
        _dtmfPayloadNumber = dtmf;
    }
    setSendPayloads(_session._common.audio(), current.ChosenPayload, dtmf);

    if (component) {
        component->setHoldStates(current.OurHold, current.TheirHold);
        if (_session._audio.earlySessionConcluded())
            component->concludeEarlySession();
    }
    _session._networks.startOrUpdateNetwork(_session._audio);
}

void Session::StreamUpdates::updateVideoStream(std::unique_ptr<StreamInfo> info) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _session._video.label())) {
        s.message("Rtp::Session::updateVideoStream");
        _session.addStateField(s);
        s.details("\nChosen outgoing video format.");
        s.add_field("Media Index", info->MediaIndex);
        s.add_field("Payload Number", info->ChosenPayload);
        s.add_field("Payload Name", info->ChosenName.view());
    }
    keepPreviousAddresses(*info, _session._video.streamInfo());
    const std::int32_t payload = info->ChosenPayload;
    _session._video.setStreamInfo(std::move(info));
    {
        const std::lock_guard<std::mutex> guard(_videoLock);
        _videoPayloadNumber = payload;
    }
    setSendPayloads(_session._common.video(), payload, -1);
    _session._networks.startOrUpdateNetwork(_session._video);
}

std::int32_t Session::StreamUpdates::audioPayloadNumber() const {
    const std::lock_guard<std::mutex> guard(_audioLock);
    return _audioPayloadNumber;
}

std::int32_t Session::dtmfPayloadNumber() const {
    return _streams.dtmfPayloadNumber();
}

std::int32_t Session::StreamUpdates::dtmfPayloadNumber() const {
    const std::lock_guard<std::mutex> guard(_audioLock);
    return _dtmfPayloadNumber;
}

std::int32_t Session::StreamUpdates::videoPayloadNumber() const {
    const std::lock_guard<std::mutex> guard(_videoLock);
    return _videoPayloadNumber;
}

} // namespace Rtp
