// A session's modes and the two gates on its way to the network. The gates decide under the session's
// lock and call the stream after releasing it: the stream may take locks of its own, and the audio
// thread already holds the hub's lock when it gets here.

#include "Rtp_Audio.h"

namespace Rtp::Private::AudioIo {

namespace {

// A hold state from the signalling that is neither value is taken as held: sending the microphone to
// a peer that may have been put on hold would be the worse mistake.
HoldState normalised(HoldState state) noexcept {
    return state == HoldState::Active ? HoldState::Active : HoldState::Held;
}

} // namespace

// ---- Modes

SessionMode Session::ruleMode() const noexcept {
    if (_early && _rbtSet)
        return SessionMode::RingBackTone;
    if (_localHold == HoldState::Held && _mohSet)
        return SessionMode::MusicOnHold;
    if (_grouped)
        return SessionMode::Conference;
    return SessionMode::Normal;
}

SessionMode Session::reevaluateMode() {
    krel::scoped_lock hold(_lock);
    _mode = ruleMode();
    return _mode;
}

SessionMode Session::mode() const {
    krel::scoped_lock hold(_lock);
    return _mode;
}

void Session::setHoldStates(HoldState local, HoldState remote) {
    KREL_ASSERT_SEQUENCE(_sequence);
    SessionMode m;
    {
        krel::scoped_lock hold(_lock);
        _localHold = normalised(local);
        _remoteHold = normalised(remote);
        // A hold change breaks the received stream's timing: play-out starts over rather than catching up.
        if (_decoder)
            _decoder->audioDataSourceReset();
        _mode = ruleMode();
        m = _mode;
    }
    _audioIo.setSinkMode(_main, m);
}

void Session::setMohSource(Bridge::IIndependentAudioDataSource* source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    SessionMode m;
    {
        krel::scoped_lock hold(_lock);
        _mohSet = source != nullptr;
        _mode = ruleMode();
        m = _mode;
    }
    // The entry gets its source before it can enter MusicOnHold, and leaves that mode before it loses
    // the source, so the dispatcher never reads music from nowhere.
    if (source) {
        _audioIo.setDispatcherMohSource(_main, source);
        _audioIo.setSinkMode(_main, m);
    } else {
        _audioIo.setSinkMode(_main, m);
        _audioIo.setDispatcherMohSource(_main, nullptr);
    }
}

void Session::setRbtSource(Bridge::IIndependentAudioDataSource* source) {
    KREL_ASSERT_SEQUENCE(_sequence);
    SessionMode m;
    {
        krel::scoped_lock hold(_lock);
        _rbtSet = source != nullptr;
        _mode = ruleMode();
        m = _mode;
    }
    if (source) {
        _audioIo.setDispatcherRbtSource(_main, source);
        _audioIo.setSinkMode(_main, m);
    } else {
        _audioIo.setSinkMode(_main, m);
        _audioIo.setDispatcherRbtSource(_main, nullptr);
    }
}

void Session::concludeEarlySession() {
    KREL_ASSERT_SEQUENCE(_sequence);
    SessionMode m;
    {
        krel::scoped_lock hold(_lock);
        _early = false;
        _mode = ruleMode();
        m = _mode;
    }
    _audioIo.setSinkMode(_main, m);
}

void Session::joinedGroup() {
    KREL_ASSERT_SEQUENCE(_sequence);
    SessionMode m;
    {
        krel::scoped_lock hold(_lock);
        _grouped = true;
        if (_mode == SessionMode::Normal)
            _mode = SessionMode::Conference;
        m = _mode;
    }
    _audioIo.setSinkMode(_main, m);
}

void Session::leftGroup() {
    KREL_ASSERT_SEQUENCE(_sequence);
    SessionMode m;
    {
        krel::scoped_lock hold(_lock);
        _grouped = false;
        if (_mode == SessionMode::Conference)
            _mode = SessionMode::Normal;
        m = _mode;
    }
    _audioIo.setSinkMode(_main, m);
}

// ---- Gates

bool Session::earlyAllowsSending() const noexcept {
    if (!_early)
        return true;
    switch (_parameters.direction) {
    case Direction::Incoming:
        return _mode == SessionMode::RingBackTone;
    case Direction::Outgoing:
        return _parameters.enableLiveOutgoingDataDuringOutgoingEarlySession;
    }
    return false;
}

bool Session::mainGateOpen() const noexcept {
    if (_mode == SessionMode::Conference || _dispatcherMode != _mode)
        return false;
    if (!earlyAllowsSending() || _remoteHold == HoldState::Held)
        return false;
    return _localHold != HoldState::Held || _mode == SessionMode::MusicOnHold;
}

bool Session::groupGateOpen() const noexcept {
    return _mode == SessionMode::Conference && !_early && _localHold == HoldState::Active &&
           _remoteHold == HoldState::Active;
}

bool Session::MainPayloadSink::payloadSinkReady() {
    {
        krel::scoped_lock hold(_session._lock);
        if (!_session.mainGateOpen())
            return false;
    }
    return _session._parameters.downstream->payloadSinkReady();
}

void Session::MainPayloadSink::payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                                std::int32_t length) {
    {
        krel::scoped_lock hold(_session._lock);
        if (!_session.mainGateOpen())
            return;
    }
    _session._parameters.downstream->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::MainPayloadSink::payloadSinkWriteWithAudioHint(bool marker, std::uint32_t timestamp,
                                                             const std::uint8_t* payload, std::int32_t length,
                                                             std::int32_t bandwidth,
                                                             std::span<const std::int16_t> pcm) {
    {
        krel::scoped_lock hold(_session._lock);
        if (!_session.mainGateOpen())
            return;
        // Only what is sent is metered: a held call's meter shows no speech.
        _session._outgoingEnergy.update(bandwidth, pcm);
    }
    _session._parameters.downstream->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::MainPayloadSink::payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                               std::int32_t length, bool force) {
    bool silent = force;
    {
        krel::scoped_lock hold(_session._lock);
        if (_session._mode == SessionMode::Conference)
            return;
        silent = silent || (_session._early && !_session.earlyAllowsSending());
    }
    _session._parameters.downstream->payloadSinkTick(marker, timestamp, payload, length, silent);
}

std::int32_t Session::MainPayloadSink::payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) {
    {
        krel::scoped_lock hold(_session._lock);
        if (_session._mode == SessionMode::Conference)
            return 0;
    }
    return _session._parameters.downstream->payloadSinkWriteDTMF(timestamp, code, end);
}

bool Session::GroupPayloadSink::payloadSinkReady() {
    {
        krel::scoped_lock hold(_session._lock);
        if (!_session.groupGateOpen())
            return false;
    }
    return _session._parameters.downstream->payloadSinkReady();
}

void Session::GroupPayloadSink::payloadSinkWrite(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                                 std::int32_t length) {
    {
        krel::scoped_lock hold(_session._lock);
        if (!_session.groupGateOpen())
            return;
    }
    _session._parameters.downstream->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::GroupPayloadSink::payloadSinkWriteWithAudioHint(bool marker, std::uint32_t timestamp,
                                                              const std::uint8_t* payload, std::int32_t length,
                                                              std::int32_t bandwidth,
                                                              std::span<const std::int16_t> pcm) {
    {
        krel::scoped_lock hold(_session._lock);
        if (!_session.groupGateOpen())
            return;
        _session._outgoingEnergy.update(bandwidth, pcm);
    }
    _session._parameters.downstream->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::GroupPayloadSink::payloadSinkTick(bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                                                std::int32_t length, bool force) {
    bool silent = force;
    {
        krel::scoped_lock hold(_session._lock);
        if (_session._mode != SessionMode::Conference)
            return;
        silent = silent || _session._early;
    }
    _session._parameters.downstream->payloadSinkTick(marker, timestamp, payload, length, silent);
}

std::int32_t Session::GroupPayloadSink::payloadSinkWriteDTMF(std::uint32_t timestamp, std::uint8_t code, bool end) {
    {
        krel::scoped_lock hold(_session._lock);
        if (_session._mode != SessionMode::Conference)
            return 0;
    }
    return _session._parameters.downstream->payloadSinkWriteDTMF(timestamp, code, end);
}

} // namespace Rtp::Private::AudioIo
