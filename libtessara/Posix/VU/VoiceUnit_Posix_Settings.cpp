// The voice unit's settings on the sound server: the record read from the preferences, in-place
// updates and resets, reopening the devices of a mode, the alert when resets keep failing, muting
// the other clients during calls and the outbound noise suppressor.

#include "Posix/VU/OtherStreamsMute_Posix.h"
#include "Posix/VU/VoiceUnit_Posix.h"

#include "krel_incident.h"

#include <algorithm>
#include <optional>
#include <span>

namespace Rurezizer::VU {

// Keeps the voice unit in step with the preferences. readSettings gathers one Record from three
// key stores, and a store that is gone or not loaded leaves its fields at their defaults.
// onSettingsChanged compares that record with the values in force and either applies it in place
// through updateSettings or asks for a reset. reset runs reconfigure inside the base's restart,
// which stores the settings, opens the devices of the active directions, builds the suppressor and
// configures the chain, in that order. Muting, the enhancement bypass and the output volume depend
// on the mode.
VoiceUnit_Posix::Record VoiceUnit_Posix::readSettings() const {
    Record r;
    r.base.config = SystemConfig();
    SystemConfig& c = r.base.config;
    // Set ahead of the keys, so it holds where posixKeys is gone or not loaded.
    c.aecType = WebRTC::AecType::AECM();
    const auto posixKeys = _posix.posixKeys.lock();
    const auto desktopKeys = _services.desktopKeys.lock();
    const auto sharedKeys = _services.sharedKeys.lock();
    if (posixKeys && posixKeys->isLoaded()) {
        auto& k = posixKeys->keys();
        c.aecType = k.aecType.getCurrentValue();
        c.aecMode = k.aecMode.getCurrentValue();
        c.bypassEnhancements = k.bypassEnhancements.getCurrentValue();
        c.msSoundCardI2OLatency = k.msSoundCardI2OLatency.getCurrentValue();
        c.useSystemSampleRate = k.useSystemSampleRate.getCurrentValue();
        c.audioBufferTimeoutCapture = k.inputAudioBufferTimeout.getCurrentValue();
        c.audioBufferTimeoutRender = k.outputAudioBufferTimeout.getCurrentValue();
        r.platform.AudioPriorityMode = k.audioThreadPriority.getCurrentValue();
        r.platform.SystemEnhancementsCapture = k.inputSystemEnhancements.getCurrentValue();
        r.platform.SystemEnhancementsRender = k.outputSystemEnhancements.getCurrentValue();
        r.muteEveryoneElse = k.muteEveryoneElse.getCurrentValue();
    }
    if (desktopKeys && desktopKeys->isLoaded()) {
        auto& k = desktopKeys->keys();
        c.audioDebug = k.audioDebug.getCurrentValue();
        c.audioDebugLogging = k.audioDebugLogging.getCurrentValue();
        c.audioClient2Features = k.audioClient2Features.getCurrentValue();
        c.useAudioCategories = k.useAudioCategories.getCurrentValue();
        r.inputVolume = k.volumeMicrophone.getCurrentValue();
        // The ringtone has a volume of its own, so the record has to be read again after a change
        // of mode.
        r.outputVolume = mode() == AudioMode::Ringtone ? k.volumeRingtone.getCurrentValue()
                                                       : k.volumePlayback.getCurrentValue();
        r.audioBufferDuration = k.audioBufferDurationCapture.getCurrentValue();
    }
    if (sharedKeys && sharedKeys->isLoaded()) {
        auto& k = sharedKeys->keys();
        r.base.captureGain = k.volumeBoostMicrophone.getCurrentValue();
        r.base.renderGain = k.volumeBoostPlayback.getCurrentValue();
        r.outboundNoiseSuppression = k.bnsOutgoing.getCurrentValue();
        r.outboundNoiseSuppressionLevel = k.bnsOutgoingLevel.getCurrentValue();
    }
    r.inputDeviceId = std::string(preferredDeviceUid(false).view());
    r.outputDeviceId = std::string(preferredDeviceUid(true).view());
    // Has to come after the keys, whose value it overrides. Outside a call it also keeps the
    // suppressor from counting in enhancementsActive, which wants the bypass off.
    if (mode() != AudioMode::Call)
        c.bypassEnhancements = true;
    return r;
}

void VoiceUnit_Posix::onSettingsChanged() {
    if (const auto keys = _services.desktopKeys.lock(); keys && keys->isLoaded()) {
        // A wished device that is not in the list gives null here, and nothing is sent.
        if (keys->keys().preferredInputDeviceUid.changed())
            if (const AudioDevice* d = preferredDevice(AudioDeviceInput))
                notifyCurrentDevice(*d, AudioDeviceInput);
        if (keys->keys().preferredOutputDeviceUid.changed())
            if (const AudioDevice* d = preferredDevice(AudioDeviceOutput))
                notifyCurrentDevice(*d, AudioDeviceOutput);
    }
    const Record r = readSettings();
    const PosixConfig& current = PosixConfig::instance();
    // Lists what updateSettings alone cannot bring into effect: devices are opened and the
    // suppressor is built in reconfigure, and the priority is set as a thread starts. The volumes
    // are left out because they are applied in place, and muteEveryoneElse because reset is where
    // it is acted on.
    const bool required =
        systemConfigRequiresReset(r.base) || r.inputDeviceId != getPosixDevConfig(Capture).DesiredDeviceId ||
        r.outputDeviceId != getPosixDevConfig(Render).DesiredDeviceId ||
        r.audioBufferDuration != getPosixDevConfig(Capture).AudioBufferDuration ||
        r.platform.SystemEnhancementsCapture.load() != current.SystemEnhancementsCapture.load() ||
        r.platform.SystemEnhancementsRender.load() != current.SystemEnhancementsRender.load() ||
        r.platform.AudioPriorityMode.load() != current.AudioPriorityMode.load() ||
        r.outboundNoiseSuppression != _outboundNoiseSuppression ||
        r.outboundNoiseSuppressionLevel != _outboundNoiseSuppressionLevel;
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::onSettingsChanged");
        s.add_field("New Input Device Id", krel::string_ref(r.inputDeviceId));
        s.add_field("New Output Device Id", krel::string_ref(r.outputDeviceId));
        s.add_field("New Posix Config", r.platform.dump());
        s.add_field("New Base Config", r.base.config.dump());
        s.add_field("Reset required", krel::string_ref(required ? "Yes" : "No"));
        s.add_field("State", audioModeName(mode()));
    }
    // The reset is not given this record: it reads the settings itself when it runs, so changes
    // made in the meantime are included. Until then the old values stay in force, and a further
    // change is compared with them.
    if (required)
        resetManager().reset(ResetManager::Settle);
    else
        updateSettings(r);
}

// Serves the in-place path and, through reconfigure, the reset. It leaves DesiredDeviceId alone,
// which reconfigure sets, and just notes the suppressor's two values without building anything. A
// new AudioPriorityMode is picked up by the next audio thread to start.
void VoiceUnit_Posix::updateSettings(const Record& r) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::updateSettings");
        s.add_field("State", audioModeName(mode()));
    }
    applySystemConfig(r.base);
    PosixConfig::instance() = r.platform;
    // Stored for capture alone, which is also where onSettingsChanged compares it.
    getPosixDevConfig(Capture).AudioBufferDuration = r.audioBufferDuration;
    setVolume(Capture, r.inputVolume);
    setVolume(Render, r.outputVolume);
    _outboundNoiseSuppression = r.outboundNoiseSuppression;
    _outboundNoiseSuppressionLevel = r.outboundNoiseSuppressionLevel;
}

bool VoiceUnit_Posix::reset() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("VoiceUnit_Posix::reset");
        s.add_field("Current Mode", audioModeName(mode()));
        s.add_field("Pending Mode", modeApplied() ? krel::string_ref("none") : audioModeName(pendingMode()));
        s.add_field("State", audioModeName(mode()));
    }
    // Lets go of the alert from an earlier failure; if this attempt fails too, onResetFailed puts
    // up a new one.
    _deviceErrorAlert = krel::handle2();
    // No device list has come in yet, so there is nothing to choose from.
    if (!_devicesKnown)
        return false;
    // The base configures before the devices are open, at the rates of the streams being closed;
    // reconfigure does it again once they are known, so the first pass is skipped.
    struct Defer {
        bool& flag;
        explicit Defer(bool& f) : flag(f) { flag = true; }
        ~Defer() { flag = false; } // also when a settings read throws out of the reset
    } defer(_deferConfigure);
    // defer lives until the restart has returned, so a configure that the base makes before the
    // callback is swallowed.
    return restartForPendingMode(krel::callback<bool()>([this] {
        // Lowered by hand here, or the configure at the end of reconfigure would do nothing. The
        // destructor lowers it once more, which covers a restart that does not get as far as this
        // callback.
        _deferConfigure = false;
        const bool isCall = mode() == AudioMode::Call;
        const Record r = readSettings();
        // Before the devices: a reset that fails to reopen them must still give the other
        // applications their sound back when the call is over.
        if (!isCall && _mutedForCall) {
            muteOtherSessions(false);
            _mutedForCall = false;
        } else if (isCall && !_mutedForCall && r.muteEveryoneElse) {
            muteOtherSessions(true);
            _mutedForCall = true;
        }
        if (!reconfigure(r)) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("VoiceUnit_Posix::reset: reconfigure failed");
                s.add_field("State", audioModeName(mode()));
            }
            return false;
        }
        // With no active direction nothing was opened, so the callback is not run.
        if (!activeDirections().empty() && _afterReset)
            _afterReset();
        return true;
    }));
}

void VoiceUnit_Posix::configure() {
    if (!_deferConfigure)
        VoiceUnit_Desktop::configure();
}

// Settles on a device for each active direction and opens them all or none. The settings go first,
// so the streams are opened with the new values in place. The entries of chosenDevices match
// directions by position, and an empty one means that no device was found.
bool VoiceUnit_Posix::reconfigure(const Record& r) {
    updateSettings(r);
    const std::vector<Direction> directions = activeDirections();
    std::vector<std::optional<AudioDevice>> chosenDevices;
    for (const Direction direction : directions) {
        PosixDeviceConfig& config = getPosixDevConfig(direction);
        const krel::string old = config.Device.Uid;
        config.DesiredDeviceId = direction == Capture ? r.inputDeviceId : r.outputDeviceId;
        const AudioDeviceSnapshot& snapshot = devices();
        const AudioDevice* device = nullptr;
        // Uids are unique in the snapshot, so no more than one entry can match and the loop needs
        // no break.
        for (const AudioDevice& d : snapshot.devices)
            if (!config.DesiredDeviceId.empty() && uidOf(d) == config.DesiredDeviceId)
                device = &d;
        const std::int32_t def = direction == Capture ? snapshot.defaultInputIndex : snapshot.defaultOutputIndex;
        const bool hasDefault = def >= 0 && def < static_cast<std::int32_t>(snapshot.devices.size());
        // A missing device falls back to the default, but DesiredDeviceId keeps the wish. When
        // that device turns up, onDevicesChanged sees that another one is in use and asks for a
        // reset.
        if (!device) {
            if (!config.DesiredDeviceId.empty())
                if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                    s.message(direction == Capture ? "VoiceUnit_Posix::reconfigure cannot find device for input"
                                                   : "VoiceUnit_Posix::reconfigure cannot find device for output");
                    s.add_field("DesiredDeviceId", krel::string_ref(config.DesiredDeviceId));
                    s.add_field("State", audioModeName(mode()));
                }
            if (hasDefault)
                device = &snapshot.devices[static_cast<std::size_t>(def)];
        }
        // A copy, because device points into the stored snapshot, which a refresh replaces.
        const AudioDevice chosen = device ? *device : AudioDevice();
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message(direction == Capture ? "VoiceUnit_Posix::reconfigure about to set audio device for input"
                                           : "VoiceUnit_Posix::reconfigure about to set audio device for output");
            s.add_field("Desired device", krel::string_ref(config.DesiredDeviceId));
            s.add_field("Default device",
                        hasDefault ? uidOf(snapshot.devices[static_cast<std::size_t>(def)]) : std::string_view());
            s.add_field("Old device", old);
            s.add_field("New device", chosen.Uid);
            s.add_field("State", audioModeName(mode()));
        }
        if (device)
            beginEarlyStream(direction, chosen);
        chosenDevices.push_back(device ? std::optional<AudioDevice>(chosen) : std::nullopt);
    }
    // Both streams are on their way to the server before the first is waited for.
    for (std::size_t i = 0; i < directions.size(); ++i) {
        const Direction direction = directions[i];
        PosixDeviceConfig& config = getPosixDevConfig(direction);
        // A direction without a device fails the whole, as does one that will not open. Both early
        // streams are then dropped and both directions closed, including one opened a moment ago,
        // so that no half of the pair is left behind.
        if (!chosenDevices[i] || !setAudioDevice(direction, *chosenDevices[i])) {
            _early[Capture].reset();
            _early[Render].reset();
            closeStream(direction == Capture ? Render : Capture);
            closeStream(direction);
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message(direction == Capture ? "VoiceUnit_Posix::reconfigure setAudioDevice unsuccessful for input"
                                               : "VoiceUnit_Posix::reconfigure setAudioDevice unsuccessful for output");
                s.add_field("DesiredDeviceId", krel::string_ref(config.DesiredDeviceId));
                s.add_field("State", audioModeName(mode()));
            }
            return false;
        }
    }
    // Comes before configure, so that enhancementsActive and aecNoiseSuppression already answer
    // for the new suppressor while the chain is set up.
    configureOutboundSuppressor();
    configure();
    return true;
}

void VoiceUnit_Posix::onResetFailed() {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Resetting of Voice unit failed");
        s.add_field("State", audioModeName(mode()));
    }
    // Without the application's interfaces there is no alert, and the log line above is the only
    // trace of the failure.
    const auto app = _posix.appInterfaces.lock();
    if (!app)
        return;
    // The SDK has no translations of its own; the application's alert shows the keys' texts
    // through its translator.
    _deviceErrorAlert = app->showAlert(krel::string(krel::string_ref("error_audio_device_title")),
                                       krel::string(krel::string_ref("error_audio_device_descr")), {}, {}, {});
}

// The nesting is kept in OtherStreamsMute and not in this unit, so a mute has to be matched by an
// unmute; reset sees to that with _mutedForCall. True means that the change gave a count above
// zero.
bool VoiceUnit_Posix::muteOtherSessions(bool mute) {
    return posix::OtherStreamsMute::change(mute, *_client) > 0;
}

std::int32_t VoiceUnit_Posix::muteNesting() const {
    return posix::OtherStreamsMute::nesting();
}

// Replaces an earlier callback. An empty one switches the call off, as reset tests it first.
void VoiceUnit_Posix::setAfterResetCallback(krel::callback<void()> callback) {
    _afterReset = std::move(callback);
}

void VoiceUnit_Posix::configureOutboundSuppressor() {
    // Dropped first, so that each early return below leaves no suppressor and noiseSuppress falls
    // back to the base.
    _outboundSuppressor.reset();
    if (!_outboundNoiseSuppression)
        return;
    const auto factory = _posix.noiseSuppressorFactory.lock();
    if (!factory) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("VoiceUnit_Posix: noise suppressor factory unavailable");
            s.add_field("State", audioModeName(mode()));
        }
        return;
    }
    // The capture path's suppressor at the rate the chain processes at.
    const std::int32_t rate = SystemConfig::instance().internalSampleRate.load();
    // The factory's parameter is unsigned, so a rate of -1 would arrive as a huge one. A rate of 0
    // or less therefore builds nothing and ends in the warning below.
    if (rate > 0)
        _outboundSuppressor = factory->outgoingNoiseSuppressor(static_cast<std::uint32_t>(rate), nullptr);
    if (auto s = _outboundSuppressor ? krel::incident::log_info(KREL_LOCATION) : krel::incident::log_warning(KREL_LOCATION)) {
        s.message(_outboundSuppressor ? "VoiceUnit_Posix: outbound noise suppressor configured"
                                      : "VoiceUnit_Posix: outbound noise suppressor unavailable; passing audio through");
        s.add_field("Processing rate", rate);
        s.add_field("Policy", _outboundNoiseSuppressionLevel);
        s.add_field("State", audioModeName(mode()));
    }
}

// Adds one case to the base's own: a suppressor exists, the bypass is off and the direction has no
// rate set to resample from. All three must hold, so a suppressor alone does not turn the
// enhancements on.
bool VoiceUnit_Posix::enhancementsActive(const DeviceConfig& config) {
    return VoiceUnit_Desktop::enhancementsActive(config) ||
           (!SystemConfig::instance().bypassEnhancements.load() && !config.resampleFromSampleRate &&
            _outboundSuppressor != nullptr);
}

// Goes by the existence of the suppressor alone; neither the bypass nor resampling plays a part in
// this answer.
bool VoiceUnit_Posix::aecNoiseSuppression() {
    return _outboundSuppressor != nullptr;
}

// Returns the block in two forms, as it was and cleaned, from the same call of the suppressor, so
// that the two belong to the same stretch of time.
VoiceUnit_Desktop::Suppressed VoiceUnit_Posix::noiseSuppress(DeviceConfig& config, const std::int16_t* samples,
                                                             std::int32_t count) {
    // The test of count has to come before the cast to size_t below, where a negative number would
    // become a huge length.
    if (!_outboundSuppressor || count <= 0)
        return VoiceUnit_Desktop::noiseSuppress(config, samples, count);
    // For 480 samples in, a result of 480 is used; a result of 0 or 960 sends the original block
    // to the base instead.
    const VQE::StreamingNoiseSuppressorOutput out =
        _outboundSuppressor->process(std::span<const std::int16_t>(samples, static_cast<std::size_t>(count)));
    // The chain hands whole frames, which the suppressor gives back at once; anything else (a
    // suppressor still gathering) passes the block as it is rather than mixing blocks of two times.
    if (out.processed.size() != static_cast<std::size_t>(count))
        return VoiceUnit_Desktop::noiseSuppress(config, samples, count);
    // Copied into members so that the returned pointers stay good after this function ends. The
    // next call overwrites them, so the caller must be done with one block before it hands in
    // another.
    _clean.assign(out.processed.begin(), out.processed.end());
    _noisy.assign(out.unprocessed.begin(), out.unprocessed.end());
    return Suppressed{_noisy.data(), _clean.data(), count};
}

} // namespace Rurezizer::VU

