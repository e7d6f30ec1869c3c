/*
 * Builds the speaker and microphone picker and turns a picked entry back into preference writes.
 * build fills a QMenu whose actions carry their meaning in a QVariantMap, choiceOf reads such a
 * map back into a Choice, and applyInSdk stores that choice in the desktop preference keys. The
 * map is the only link between the two halves, so what is written into it must match what choiceOf
 * looks for. Showing the menu and calling applyInSdk for the picked action are left to the caller.
 */
#include "Gui/Common/AudioRouteMenu.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QAction>
#include <QMenu>
#include <QVariantMap>

namespace AudioRouteMenu {

namespace {

const QString typeKey = QStringLiteral("MENU_ACTION_TYPE");
const QString nameKey = QStringLiteral("DEVICE_NAME");
const QString uidKey = QStringLiteral("DEVICE_UID");

// The entries are written and recognised through this one function, so the texts on both sides
// cannot drift apart. ShowAudioSettings leaves the switch by break and shares the final return.
QString typeText(ActionType type) {
    switch (type) {
    case ActionType::AudioOutput:
        return QStringLiteral("AUDIO_OUTPUT");
    case ActionType::AudioInput:
        return QStringLiteral("AUDIO_INPUT");
    case ActionType::ShowAudioSettings:
        break;
    }
    return QStringLiteral("SHOW_AUDIO_SETTINGS");
}

void addSection(QMenu& menu, const Rurezizer::AudioDeviceSnapshot& devices, std::int32_t capability,
                ActionType type, const krel::string& currentUid) {
    for (const Rurezizer::AudioDevice& device : devices.devices) {
        // A bit test, not an equality test: further capability bits on a device do not exclude it
        // from a section.
        if ((device.Capability & capability) == 0)
            continue;
        // A device without a display name is listed under its uid. The same text is stored as the
        // entry's name, so it is also what applyInSdk saves as the preferred device name.
        const QString name =
            krel::qt::to_qstring(device.DisplayName.empty() ? device.Uid.view() : device.DisplayName.view());
        QAction* action = menu.addAction(name);
        action->setCheckable(true);
        // Matching by uid keeps devices with equal names apart. When the current uid is not in the
        // list, no entry of the section is checked.
        action->setChecked(device.Uid.view() == currentUid.view());
        action->setData(QVariantMap{
            {typeKey, typeText(type)}, {nameKey, name}, {uidKey, krel::qt::to_qstring(device.Uid.view())}});
    }
}

} // namespace

QMenu* build(const Rurezizer::AudioDeviceSnapshot& devices, const krel::string& currentOutputUid,
             const krel::string& currentInputUid, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QLatin1String(objectName));
    menu->addSection(Rurezizer::translated("speaker"));
    addSection(*menu, devices, Rurezizer::AudioDevice::canPlay, ActionType::AudioOutput, currentOutputUid);
    menu->addSeparator();
    menu->addSection(Rurezizer::translated("microphone"));
    addSection(*menu, devices, Rurezizer::AudioDevice::canRecord, ActionType::AudioInput, currentInputUid);
    menu->addSeparator();
    QAction* settings = menu->addAction(Rurezizer::translated("sound_settings"));
    settings->setData(QVariantMap{
        {typeKey, typeText(ActionType::ShowAudioSettings)}, {nameKey, QString()}, {uidKey, QString()}});
    return menu;
}

bool choiceOf(const QAction& action, Choice& choice) {
    const QVariantMap data = action.data().toMap();
    const QString type = data.value(typeKey).toString();
    // An action without data yields an empty map and so an empty type, which matches none of the
    // texts. The name and uid are written only after a match, so on false the caller's choice is
    // unchanged.
    if (type == typeText(ActionType::AudioOutput))
        choice.type = ActionType::AudioOutput;
    else if (type == typeText(ActionType::AudioInput))
        choice.type = ActionType::AudioInput;
    else if (type == typeText(ActionType::ShowAudioSettings))
        choice.type = ActionType::ShowAudioSettings;
    else
        return false;
    choice.deviceName = data.value(nameKey).toString();
    choice.deviceUid = krel::qt::to_string(data.value(uidKey).toString());
    return true;
}

void applyInSdk(const QAction& action) {
    Choice choice;
    if (!choiceOf(action, choice))
        return;
    if (choice.type == ActionType::ShowAudioSettings) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Sound settings are not available");
        return;
    }
    using DesktopKeys =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
    // The local shared pointer keeps the service alive while the raw keys pointer taken from it is
    // in use.
    const auto service = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* const keys =
        service ? service->keysPointer() : nullptr;
    if (keys == nullptr)
        return;
    const krel::string name = krel::qt::to_string(choice.deviceName);
    // The settings type has already returned above, so the else branch can only be the input side.
    if (choice.type == ActionType::AudioOutput) {
        keys->preferredOutputDeviceUid.setValue(choice.deviceUid);
        keys->preferredOutputDeviceName.setValue(name);
    } else {
        keys->preferredInputDeviceUid.setValue(choice.deviceUid);
        keys->preferredInputDeviceName.setValue(name);
    }
}

} // namespace AudioRouteMenu
