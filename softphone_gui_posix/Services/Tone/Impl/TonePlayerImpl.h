// The desktop's tone player service (TonePlayer.h): one ToneProxy per tone type, kept in step with
// the sound settings (devices, ringtone volume), the theme's tone files and the list of output
// devices. The tones are built each time the SDK announces its preference keys ready (at the event
// loop's next turn, so that the media backend's loading stays off the way to the first window);
// before that none is loaded.
//
// When the device list changes (a sink plugged or unplugged, told by the SDK's audio notices and by
// the toolkit's own device list) a ringing ringtone is moved to the device the settings choose now,
// the system's default when the preferred one went.
//
// Registration: the desktop module's platform step of the ContextFree stage, under TonePlayer.
// Dependency: ContextCallbacksService, held weakly.
//
// Thread: the main thread; the tones go before the application object does.
#pragma once

#include "Rurezizer/Delegates/AudioRouteDelegate.h"
#include "Rurezizer/Delegates/SettingsDelegate.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"
#include "Services/Tone/Impl/ToneProxy.h"
#include "Services/Tone/TonePlayer.h"

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Context/ContextCallbacksService.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QMediaDevices;

namespace Rurezizer::Tone {

class TonePlayerImpl final : public QObject,
                             public TonePlayer,
                             public AudioRouteDelegate,
                             public SettingsDelegate,
                             public ThemeDelegate {
    Q_OBJECT
public:
    // The built-in tones.
    static constexpr char dndNotificationFile[] = "qrc:/Sounds/Resources/Sounds/dnd_notification.wav";
    static constexpr char messagePopFile[] = "qrc:/Sounds/Resources/Sounds/messagePop.wav";
    // The theme's default ringtone and text tone.
    static constexpr char defaultRingtoneFile[] = "qrc:/Sounds/Resources/Sounds/defaultRingtone.wav";
    static constexpr char defaultTextToneFile[] = "qrc:/Sounds/Resources/Sounds/messageSend.wav";

    // Which sound settings a settings notice changed.
    struct SettingsChanges {
        std::optional<int> ringtoneVolume;
        std::optional<QString> ringtoneDevice;
        std::optional<QString> outputDevice;
    };
    struct Environment : ToneEnvironment {
        std::function<QString()> ringtoneFile;
        std::function<QString()> textToneFile;
        std::function<SettingsChanges()> settingsChanges;
    };

    // Reads the calls, the sound settings and the theme from the SDK and the program.
    static Environment programEnvironment();

    explicit TonePlayerImpl(Environment environment = programEnvironment());
    ~TonePlayerImpl() override;

    static void registerService(krel::service_collection& bundle);

    // TonePlayer
    void loadTones() override;
    void play(ToneType type) override;
    void stop(ToneType type) override;
    bool isPlaying(ToneType type) const override;

    // AudioRouteDelegate
    void onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot& devices) override;
    void onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType side) override;
    // SettingsDelegate
    void onSettingsChanged() override;
    // ThemeDelegate
    void onApplicationThemeUpdated() override;

    // After a stopped ringing, the fresh ringtone player is built this long after the stop.
    static constexpr int ringtoneRenewalDelayMs = 100;

    // The loaded tone of a type, or null (also for the ringtone between its stop and its fresh
    // player).
    ToneProxy* proxy(ToneType type) const;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    // The keys are ready: the tones are built at the event loop's next turn, or at the first tone
    // asked for before it.
    void scheduleLoad();
    // Asks for the ring tone's file again and hands it to the tone when it changed (always with reload).
    void updateRingtoneFile(bool reload);
    void loadPendingTones();
    void addTone(ToneType type, const QString& path);
    void buildPendingRingtone();
    void dropTones();
    void devicesChanged();
    void updateRingtoneDevice();
    static void dropLiveTones();

    Environment _environment;
    QMap<ToneType, ToneProxy*> _tones;
    QMediaDevices* _devices = nullptr;
    krel::weak_ptr<ContextCallbacksService> _callbacks;
    ContextCallbacksService::Handle _prefKeysReady;
    bool _loadPending = false;
    // The ringtone was stopped and its fresh player is still to be built.
    bool _ringtonePending = false;
};

} // namespace Rurezizer::Tone
