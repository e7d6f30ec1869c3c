// What the conference view asks of the running SDK and the audio devices.
#include "Gui/Conferencing/ConferenceCallActionWidget.h"

#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Utils/AudioDeviceUtils.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"

#include <QAction>
#include <QMenu>

namespace {

// The microphone the call screens mute: the physical one.
constexpr auto physicalMicrophone = static_cast<Rurezizer::Microphone::Type>(2);

} // namespace

// Builds the functions that connect the view to the running SDK. They capture nothing, and those
// that use the instance directly look it up on each call, so the SDK may come and go during the
// widget's life. Without it a call is not alive, its energy is 0, the microphone reads as unmuted
// and setMuted does nothing.
ConferenceCallActionWidget::Environment ConferenceCallActionWidget::sdkEnvironment() {
    Environment environment;
    environment.groupCalls = [](const krel::string& callGroupId) {
        return CallUtils::groupCalls(callGroupId);
    };
    environment.callState = [](const CallEventPointer& call) { return CallUtils::callState(call); };
    environment.isCallAlive = [](const CallEventPointer& call) {
        Rurezizer::Instance* sdk = Rurezizer::instance();
        // The order matters: the state is asked only for a call that the SDK still holds.
        return sdk != nullptr && sdk->calls->hasCall(call) &&
               !Call::isTerminalState(sdk->calls->getState(call));
    };
    // Does not check that the SDK holds the call; the speaker tick asks isCallAlive first.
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
    // A null call gives a default look. Otherwise the avatar shows the display name, or the
    // transport URI when that name is empty: a party with no name and the URI "sip:100" appears as
    // "sip:100".
    environment.participantLook = [](const CallEventPointer& call) {
        ConferenceCallParticipant::Look look;
        if (!call)
            return look;
        const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(*call);
        // This is a reference into the party's data, not a copy; it is used only while the call is
        // held by the caller.
        const krel::string& name = party.displayName.empty() ? party.transportUri : party.displayName;
        look.displayName = krel::qt::to_qstring(name.view());
        return look;
    };
    environment.openAudioRouteMenu = [](QWidget* anchor) -> QMenu* {
        // Without the SDK there is no device to route to.
        if (Rurezizer::instance() == nullptr)
            return nullptr;
        QMenu* menu = AudioDeviceUtils::showAudioRoutePickerMenu(anchor, nullptr, nullptr);
        // The menu is both sender and context, so the connection ends with it and needs nothing
        // from the widget that opened it.
        QObject::connect(menu, &QMenu::triggered, menu, &AudioDeviceUtils::handleAudioRoutePickerMenuItem);
        return menu;
    };
    return environment;
}
