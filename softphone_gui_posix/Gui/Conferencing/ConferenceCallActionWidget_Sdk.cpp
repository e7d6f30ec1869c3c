// What the conference view asks of the running SDK and the audio devices.
#include "Gui/Conferencing/ConferenceCallActionWidget.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

namespace {

// The microphone the call screens mute: the physical one.
constexpr auto physicalMicrophone = static_cast<Rurezizer::Microphone::Type>(2);

Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* desktopKeys() {
    using DesktopKeys =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
    const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
    return keys && keys->isLoaded() ? keys->keysPointer() : nullptr;
}

// One section of the picker: the devices of a side, the one in use checked. Choosing one makes it
// the preferred device of that side, which the voice unit follows.
void addDeviceSection(QMenu& menu, Rurezizer::Instance::Audio& audio,
                      const Rurezizer::AudioDeviceSnapshot& snapshot, Rurezizer::AudioDeviceType side) {
    const bool output = side == Rurezizer::AudioDeviceOutput;
    menu.addSection(Rurezizer::translated(output ? "output_device" : "input_device"));
    const krel::string current = audio.getCurrentAudioDevice(side).Uid;
    auto* group = new QActionGroup(&menu);
    for (const Rurezizer::AudioDevice& device : snapshot.devices) {
        if ((device.Capability &
             (output ? Rurezizer::AudioDevice::canPlay : Rurezizer::AudioDevice::canRecord)) == 0)
            continue;
        QAction* action = menu.addAction(krel::qt::to_qstring(device.DisplayName.view()));
        action->setCheckable(true);
        action->setChecked(device.Uid.view() == current.view());
        group->addAction(action);
        const krel::string uid = device.Uid;
        const krel::string name = device.DisplayName;
        QObject::connect(action, &QAction::triggered, &menu, [output, uid, name] {
            Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* keys = desktopKeys();
            if (keys == nullptr)
                return;
            (output ? keys->preferredOutputDeviceUid : keys->preferredInputDeviceUid).setValue(uid);
            (output ? keys->preferredOutputDeviceName : keys->preferredInputDeviceName).setValue(name);
        });
    }
}

} // namespace

ConferenceCallActionWidget::Environment ConferenceCallActionWidget::sdkEnvironment() {
    Environment environment;
    environment.groupCalls = [](const krel::string& callGroupId) {
        return CallUtils::groupCalls(callGroupId);
    };
    environment.callState = [](const CallEventPointer& call) { return CallUtils::callState(call); };
    environment.isCallAlive = [](const CallEventPointer& call) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        return sdk != nullptr && sdk->calls->hasCall(call) &&
               !Call::isTerminalState(sdk->calls->getState(call));
    };
    environment.incomingEnergy = [](const CallEventPointer& call) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        return sdk != nullptr ? sdk->calls->getIncomingEnergy(call) : 0.0;
    };
    environment.isMuted = [] {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        return sdk != nullptr && sdk->audio->isMicrophoneMuted(physicalMicrophone);
    };
    environment.setMuted = [](bool muted) {
        if (Rurezizer::Instance* sdk = Rurezizer::instance())
            sdk->audio->setMicrophoneMuted(physicalMicrophone, muted);
    };
    environment.isGroupOnHold = [](const krel::string& callGroupId) {
        return CallUtils::isGroupOnHold(callGroupId);
    };
    environment.statusText = [](const krel::string& callGroupId) {
        return CallUtils::groupStatusText(callGroupId);
    };
    environment.participantNames = [](const krel::string& callGroupId) {
        return CallUtils::groupParticipantNames(callGroupId);
    };
    environment.initials = [](const krel::string& callGroupId) {
        return CallUtils::groupInitials(callGroupId);
    };
    // No avatar palette exists yet: every circle takes the neutral pair.
    environment.avatarColours = [](const QString&) {
        return std::pair<QString, QString>(QStringLiteral("#515354"), QStringLiteral("#DADBDC"));
    };
    environment.participantLook = [](const CallEventPointer& call) {
        ConferenceCallParticipant::Look look;
        if (!call)
            return look;
        const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(*call);
        const krel::string& name = party.displayName.empty() ? party.transportUri : party.displayName;
        look.displayName = krel::qt::to_qstring(name.view());
        return look;
    };
    environment.openAudioRouteMenu = [](QWidget* anchor) -> QMenu* {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        if (sdk == nullptr)
            return nullptr;
        const Rurezizer::AudioDeviceSnapshot snapshot = sdk->audio->getAvailableAudioDevices();
        auto* menu = new QMenu(anchor);
        menu->setObjectName(QStringLiteral("audioRoutePickerMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        addDeviceSection(*menu, *sdk->audio, snapshot, Rurezizer::AudioDeviceOutput);
        addDeviceSection(*menu, *sdk->audio, snapshot, Rurezizer::AudioDeviceInput);
        menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
        return menu;
    };
    return environment;
}
