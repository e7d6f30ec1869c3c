#include "Services/Tone/Impl/TonePlayerImpl.h"

#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Themes/Resources.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QCoreApplication>
#include <QMediaDevices>
#include <QTimer>

namespace Rurezizer::Tone {

namespace {

using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;

PreferenceKeys::LibtessaraKeys_Desktop* desktopKeys(krel::shared_ptr<DesktopKeys>& holder) {
    holder = SdkServiceHolder::get<DesktopKeys>().lock();
    return holder && holder->isLoaded() ? holder->keysPointer() : nullptr;
}

QString text(const krel::string& value) {
    return krel::qt::to_qstring(value);
}

QString themeTone(const krel::filesystem2::path& file, const char* builtIn) {
    if (file.empty())
        return QString::fromLatin1(builtIn);
    return krel::qt::to_qstring(file.to_string());
}

// The tone player whose tones must go before the application object does (one at a time).
TonePlayerImpl* s_live = nullptr;

} // namespace

TonePlayerImpl::Environment TonePlayerImpl::programEnvironment() {
    Environment environment;
    environment.hasIncomingCall = [] { return CallUtils::hasIncomingRingingCall(); };
    environment.hasEstablishedCall = [] { return CallUtils::hasEstablishedCall(); };
    environment.preferredDeviceId = [](ToneType type) {
        krel::shared_ptr<DesktopKeys> holder;
        PreferenceKeys::LibtessaraKeys_Desktop* keys = desktopKeys(holder);
        if (keys == nullptr)
            return QString();
        return text(type == ToneType::Ringtone ? keys->preferredRingtoneDeviceUid.getCurrentValue()
                                               : keys->preferredOutputDeviceUid.getCurrentValue());
    };
    environment.ringtoneVolume = [] {
        krel::shared_ptr<DesktopKeys> holder;
        PreferenceKeys::LibtessaraKeys_Desktop* keys = desktopKeys(holder);
        return keys ? keys->volumeRingtone.getCurrentValue() : 100;
    };
    // The user's choice or the theme's tone, copied fresh into the theme's prepared folder; the
    // built-in tone while the settings cannot be read.
    environment.ringtoneFile = [] { return themeTone(Resources::instance().getRingtoneFilePath(), defaultRingtoneFile); };
    environment.textToneFile = [] { return themeTone(Resources::instance().getTextToneFilePath(), defaultTextToneFile); };
    environment.settingsChanges = [] {
        SettingsChanges changes;
        krel::shared_ptr<DesktopKeys> holder;
        PreferenceKeys::LibtessaraKeys_Desktop* keys = desktopKeys(holder);
        if (keys == nullptr)
            return changes;
        if (keys->volumeRingtone.changed())
            changes.ringtoneVolume = keys->volumeRingtone.getCurrentValue();
        if (keys->preferredRingtoneDeviceUid.changed())
            changes.ringtoneDevice = text(keys->preferredRingtoneDeviceUid.getCurrentValue());
        if (keys->preferredOutputDeviceUid.changed())
            changes.outputDevice = text(keys->preferredOutputDeviceUid.getCurrentValue());
        return changes;
    };
    return environment;
}

TonePlayerImpl::TonePlayerImpl(Environment environment) : _environment(std::move(environment)) {
    s_live = this;
}

TonePlayerImpl::~TonePlayerImpl() {
    if (s_live == this)
        s_live = nullptr;
    qRemovePostRoutine(&TonePlayerImpl::dropLiveTones);
    dropTones();
}

void TonePlayerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TonePlayerImpl, TonePlayer>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TonePlayerImpl>()); }));
}

void TonePlayerImpl::dropLiveTones() {
    if (s_live)
        s_live->dropTones();
}

void TonePlayerImpl::dropTones() {
    const QMap<ToneType, ToneProxy*> tones = _tones;
    _tones.clear();
    for (ToneProxy* tone : tones)
        delete tone;
    _ringtonePending = false;
    delete _devices;
    _devices = nullptr;
}

void TonePlayerImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _callbacks = resolver->resolve<ContextCallbacksService>();
}

void TonePlayerImpl::services_started() {
    if (const krel::shared_ptr<ContextCallbacksService> callbacks = _callbacks.lock())
        _prefKeysReady = callbacks->addSoftphonePrefKeysReadyCallback(ContextCallbacksService::Callback([this] { scheduleLoad(); }));
}

void TonePlayerImpl::scheduleLoad() {
    // The keys are ready inside the SDK's start, before the first window shows; the first media
    // player loads the media backend (some 50 ms), which is left to the event loop's first turn. A
    // tone asked for before then loads the tones itself.
    if (_loadPending)
        return;
    _loadPending = true;
    QMetaObject::invokeMethod(
        this, [this] {
            if (_loadPending)
                loadTones();
        },
        Qt::QueuedConnection);
}

void TonePlayerImpl::loadPendingTones() {
    if (_loadPending)
        loadTones();
}

void TonePlayerImpl::loadTones() {
    // Media players live only beside an application object; without one the load waits for a later
    // request.
    if (QCoreApplication::instance() == nullptr) {
        _loadPending = true;
        return;
    }
    _loadPending = false;
    // The media players need the application object: they go in its destruction, before it is gone
    // (each application object runs the routines once, so every load asks again).
    qRemovePostRoutine(&TonePlayerImpl::dropLiveTones);
    qAddPostRoutine(&TonePlayerImpl::dropLiveTones);
    if (_devices == nullptr) {
        _devices = new QMediaDevices(this);
        connect(_devices, &QMediaDevices::audioOutputsChanged, this, [this] { devicesChanged(); });
    }
    addTone(ToneType::TextTone, _environment.textToneFile ? _environment.textToneFile() : QString());
    addTone(ToneType::Ringtone, _environment.ringtoneFile ? _environment.ringtoneFile() : QString());
    addTone(ToneType::MessagePop, QString::fromLatin1(messagePopFile));
    addTone(ToneType::DndNotification, QString::fromLatin1(dndNotificationFile));
}

void TonePlayerImpl::addTone(ToneType type, const QString& path) {
    if (type == ToneType::Ringtone)
        _ringtonePending = false;
    if (ToneProxy* old = _tones.value(type); old && old->isPlaying()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Tone::PlayerImpl::addTone stopping playback befor updating tone");
        old->stop();
    }
    QMap<ToneType, ToneProxy*> tones = _tones;
    ToneProxy* old = tones.value(type);
    tones.insert(type, new ToneProxy(type, path, _environment, this));
    _tones = tones;
    delete old;
}

ToneProxy* TonePlayerImpl::proxy(ToneType type) const {
    return _tones.value(type);
}

void TonePlayerImpl::play(ToneType type) {
    loadPendingTones();
    if (type == ToneType::Ringtone)
        buildPendingRingtone();
    if (ToneProxy* tone = proxy(type))
        tone->play();
}

void TonePlayerImpl::stop(ToneType type) {
    loadPendingTones();
    ToneProxy* tone = proxy(type);
    if (tone == nullptr)
        return;
    tone->stop();
    if (type != ToneType::Ringtone)
        return;
    // The stopped player goes at once: with Qt 6.4's FFmpeg backend only its end is sure to silence
    // it, and a stopped player does not reliably sound again. The next ringing plays on a fresh
    // one, built a moment later rather than here, inside the call's end (opening and probing the
    // file takes some 10 ms of the GUI thread), or by the next play when that comes first.
    QMap<ToneType, ToneProxy*> tones = _tones;
    tones.remove(type);
    _tones = tones;
    delete tone;
    _ringtonePending = true;
    QTimer::singleShot(ringtoneRenewalDelayMs, this, [this] { buildPendingRingtone(); });
}

void TonePlayerImpl::buildPendingRingtone() {
    if (!_ringtonePending)
        return;
    addTone(ToneType::Ringtone, _environment.ringtoneFile ? _environment.ringtoneFile() : QString());
}

bool TonePlayerImpl::isPlaying(ToneType type) const {
    const ToneProxy* tone = proxy(type);
    return tone && tone->isPlaying();
}

void TonePlayerImpl::updateRingtoneDevice() {
    ToneProxy* ringtone = proxy(ToneType::Ringtone);
    if (ringtone == nullptr)
        return;
    const bool playing = ringtone->isPlaying();
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Will update ringtone proxy output device");
        s.add_field("is playing", playing);
    }
    if (playing)
        ringtone->restart();
    else
        ringtone->updateOutputDevice();
}

void TonePlayerImpl::devicesChanged() {
    ToneProxy* ringtone = proxy(ToneType::Ringtone);
    if (ringtone == nullptr)
        return;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Tone::TonePlayerImpl::onAudioDevicesChanged List of devices changed, handle the ringtone");
        s.add_field("Type", static_cast<std::int64_t>(ringtone->type()));
        s.add_field("Tone path", krel::qt::to_string(ringtone->tonePath()));
    }
    if (_environment.hasIncomingCall && _environment.hasIncomingCall()) {
        // A ringtone that is not sounding (not yet, or held back by an established call) still has to
        // leave a device that went, or its next start would play into nothing.
        if (ringtone->isPlaying())
            ringtone->restart();
        else
            ringtone->updateOutputDevice();
    } else {
        ringtone->stop();
        ringtone->updateOutputDevice();
    }
}

void TonePlayerImpl::onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot&) {
    devicesChanged();
}

void TonePlayerImpl::onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice&, Rurezizer::AudioDeviceType side) {
    const bool input = side == Rurezizer::AudioDeviceInput;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Tone::PlayerImpl::onCurrentAudioDeviceChanged");
        s.add_field("deviceType is input", input);
    }
    if (!input)
        updateRingtoneDevice();
}

void TonePlayerImpl::onSettingsChanged() {
    const SettingsChanges changes = _environment.settingsChanges ? _environment.settingsChanges() : SettingsChanges();
    if (changes.ringtoneVolume) {
        if (ToneProxy* ringtone = proxy(ToneType::Ringtone))
            ringtone->setVolume(*changes.ringtoneVolume);
    }
    if (changes.ringtoneDevice) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Tone::PlayerImpl::onSettingsChanged ringtone device changed");
            s.add_field("new output device", krel::qt::to_string(*changes.ringtoneDevice));
        }
        updateRingtoneDevice();
    }
    if (changes.outputDevice) {
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("Tone::PlayerImpl::onSettingsChanged output device changed");
            s.add_field("new output device", krel::qt::to_string(*changes.outputDevice));
        }
        for (ToneProxy* tone : QMap<ToneType, ToneProxy*>(_tones))
            if (tone->type() != ToneType::Ringtone)
                tone->updateOutputDevice();
    }
    updateRingtoneFile(false);
    if (ToneProxy* text = proxy(ToneType::TextTone)) {
        const QString file = _environment.textToneFile ? _environment.textToneFile() : QString();
        if (file != text->tonePath())
            text->setTonePath(file);
    }
}

void TonePlayerImpl::onApplicationThemeUpdated() {
    // A new theme may bring another tone under the same file name.
    updateRingtoneFile(true);
}

void TonePlayerImpl::updateRingtoneFile(bool reload) {
    if (ToneProxy* ringtone = proxy(ToneType::Ringtone)) {
        const QString file = _environment.ringtoneFile ? _environment.ringtoneFile() : QString();
        if (reload || file != ringtone->tonePath())
            ringtone->setTonePath(file);
    }
}

} // namespace Rurezizer::Tone
