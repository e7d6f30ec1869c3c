// The audio-route picker of the call screens: a menu under a button with a "speaker" section of the
// output devices, a "microphone" section of the input devices (the current device of each checked)
// and a "sound_settings" entry. Each entry carries what picking it means, as a QVariantMap in its
// data: "MENU_ACTION_TYPE" ("AUDIO_OUTPUT", "AUDIO_INPUT" or "SHOW_AUDIO_SETTINGS"), "DEVICE_NAME"
// and "DEVICE_UID".
//
// Thread: the GUI thread.
#pragma once

#include "krel_string.h"
#include "shared/Media/AudioDevice.h"

#include <QString>

class QAction;
class QMenu;
class QWidget;

namespace AudioRouteMenu {

inline constexpr char objectName[] = "audioRouteSelectionMenu";

enum class ActionType { AudioOutput, AudioInput, ShowAudioSettings };

struct Choice {
    ActionType type = ActionType::ShowAudioSettings;
    QString deviceName;
    krel::string deviceUid;
};

// The menu, not yet shown, owned by `parent`. A device that can neither play nor record is left
// out; one that can do both is listed in both sections.
QMenu* build(const Rurezizer::AudioDeviceSnapshot& devices, const krel::string& currentOutputUid,
             const krel::string& currentInputUid, QWidget* parent);

// What an entry of such a menu means; none for an action of any other menu.
bool choiceOf(const QAction& action, Choice& choice);

// Makes the picked device the preferred one of its side (the desktop preferences
// "preferred{Output,Input}Device{Uid,Name}", which the voice unit follows); the settings entry asks
// for the sound page, which this build has not, and is only logged.
void applyInSdk(const QAction& action);

} // namespace AudioRouteMenu
