// AudioDeviceUtils: the screens' questions about audio devices, the sound values remembered per
// device, and the audio route menu of the call screens.
//
// Devices come from the SDK's audio interface (Ids are the sound server's sink and source names) and
// the preferred ones from the desktop keys "preferredInputDeviceUid" and "preferredOutputDeviceUid",
// which the voice unit follows by moving its streams: picking a device in the route menu writes those
// keys and announces the change of settings.
//
// Sound records live in the settings store under "specific"/<type name>/<element>, the element's
// text being the record as an XML fragment. A device Id need not be a valid XML name (a sink may be
// called "bluez_sink.00:11"), so the element is "d" and the Id's UTF-8 bytes in lower-case hex. A
// record that is not XML reads as zeros; a missing or non-numeric field as 0 (-1 for aecMode).
// Restoring for a device pair does nothing unless "saveSoundPreferences" is "1" or "on".
//
// Nothing here raises; without the SDK (or its audio area) lists are empty, devices absent, and
// writes are dropped. Tests put a backend of their own in place with ScopedBackend.
//
// Thread: the GUI thread, which is the SDK's main thread.
#pragma once

// moc cannot read the core library's concepts, and needs none of these to describe the class.
#ifndef Q_MOC_RUN
#include "Gui/Audio/AudioDeviceSettingsType.h"

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Events/Events.h"
#include "shared/Media/AudioDevice.h"
#endif

#include <QObject>
#include <QString>

class QAction;
class QSettingsStorage;
class QMenu;
class QWidget;

class AudioDeviceUtils : public QObject {
    Q_OBJECT

public:
    // What the operations read and write. The default one is the running SDK.
    class Backend {
    public:
        virtual ~Backend() = default;
        // A preference key's text by name; empty for an unknown key.
        virtual krel::string key(krel::string_ref name) = 0;
        virtual void setKey(krel::string_ref name, krel::string_ref value) = 0;
        virtual krel::string record(krel::string_ref section, krel::string_ref element) = 0;
        virtual void setRecord(krel::string_ref section, krel::string_ref element, krel::string_ref text) = 0;
        virtual void publish(Events::SdkEvent event) = 0;
        virtual Rurezizer::AudioDeviceSnapshot devices() = 0;
        // The device the media platform uses for that side now.
        virtual Rurezizer::AudioDevice deviceInUse(Rurezizer::AudioDeviceType side) = 0;
        virtual void navigateToSettings(const QString& path) = 0;
    };
    class ScopedBackend {
    public:
        explicit ScopedBackend(Backend& backend);
        ~ScopedBackend();
        ScopedBackend(const ScopedBackend&) = delete;
        ScopedBackend& operator=(const ScopedBackend&) = delete;

    private:
        Backend* _previous;
    };

    using InputDeviceSettings = Rurezizer::Audio::InputDeviceSettings;
    using OutputDeviceSettings = Rurezizer::Audio::OutputDeviceSettings;
    using CoupledDeviceSettings = Rurezizer::Audio::CoupledDeviceSettings;

    // ---- device queries

    // The preferred device when present (whatever it can do), else the system default.
    static krel::optional<Rurezizer::AudioDevice> getCurrentAudioDevice(Rurezizer::AudioDeviceType type);
    // The devices that can serve the side, sorted by Id (bytes), one per Id (the later one).
    static krel::array<Rurezizer::AudioDevice> getAudioDevices(Rurezizer::AudioDeviceType type);
    static krel::array<Rurezizer::AudioDevice> getAudioDevices(const Rurezizer::AudioDeviceSnapshot& devices,
                                                               Rurezizer::AudioDeviceType type);
    static krel::optional<Rurezizer::AudioDevice> getDefaultAudioDevice(Rurezizer::AudioDeviceType type);
    // "audioInput" in any case gives input; anything else output.
    static Rurezizer::AudioDeviceType audioDeviceTypeFromRouteIdentifier(const QString& identifier);

    // ---- per-device sound settings

    static krel::optional<InputDeviceSettings> getInputDeviceSettings(const krel::string& deviceKey);
    static krel::optional<OutputDeviceSettings> getOutputDeviceSettings(const krel::string& deviceKey);
    static krel::optional<CoupledDeviceSettings> getCoupledDeviceSettings(const krel::string& deviceKey);
    static void setInputDeviceSettings(const krel::string& deviceKey, const InputDeviceSettings& settings);
    static void setOutputDeviceSettings(const krel::string& deviceKey, const OutputDeviceSettings& settings);
    static void setCoupledDeviceSettings(const krel::string& deviceKey, const CoupledDeviceSettings& settings);
    static void applyInputDeviceSettings(const InputDeviceSettings& settings);
    static void applyOutputDeviceSettings(const OutputDeviceSettings& settings);
    static void applyCoupledDeviceSettings(const CoupledDeviceSettings& settings);
    static void saveCurrentInputDeviceSettings(const krel::string& inputDeviceId);
    static void saveCurrentOutputDeviceSettings(const krel::string& outputDeviceId);
    static void saveCurrentCoupledDeviceSettings(const krel::string& inputDeviceId, const krel::string& outputDeviceId);
    // The stored values of a known device come back; a device seen for the first time has its values
    // remembered, with a starting echo mode chosen by its kind.
    static void restoreDeviceSettings(const Rurezizer::AudioDevice& input, const Rurezizer::AudioDevice& output);
    // Records of older versions, maps under their device key in the desktop's regular settings file,
    // become records here; keys of other shapes stay. The second form runs it once per settings file
    // (its record "m20250218" under "specific"/"migration").
    static void migrateLegacyDeviceSettings();
    static void migrateLegacyDeviceSettings(QSettingsStorage& legacy);
    static void migrateLegacyDeviceSettingsOnce();
    // "%{}_%{}" of the two Ids: the key of a pair's record.
    static krel::string coupledDeviceKey(const krel::string& inputDeviceId, const krel::string& outputDeviceId);
    // The settings element a device key is stored under.
    static krel::string elementNameOf(const krel::string& deviceKey);

    // ---- audio route menu

    // A menu under `anchor` (its child) of the output and input devices, the ones in use checked,
    // and the sound settings entry; Escape closes it; `triggered(QAction*)` goes to `member` of
    // `receiver`. The caller deletes it (deferred) before opening the next one.
    static QMenu* showAudioRoutePickerMenu(QWidget* anchor, const QObject* receiver, const char* member);
    // The same over devices the caller already has.
    static QMenu* showAudioRoutePickerMenu(QWidget* anchor, const QObject* receiver, const char* member,
                                           const Rurezizer::AudioDeviceSnapshot& devices,
                                           const krel::string& outputInUse, const krel::string& inputInUse);
    // Carries out an entry of such a menu: a device becomes the preferred one of its side, the
    // settings entry opens the sound settings; anything else does nothing.
    static void handleAudioRoutePickerMenuItem(QAction* action);

private:
    static Backend& backend();
};
