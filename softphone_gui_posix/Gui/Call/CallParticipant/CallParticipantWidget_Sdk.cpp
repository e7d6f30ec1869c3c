// What the participant widget asks of the running SDK.
#include "Gui/Call/CallParticipant/CallParticipantWidget.h"

#include "Services/Call/CallManagerService.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "Utils/AccountUtils.h"
#include "Utils/AudioDeviceUtils.h"
#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <variant>

namespace {

using CallEventPointer = CallParticipantWidget::CallEventPointer;

constexpr auto physicalMicrophone = static_cast<Rurezizer::Microphone::Type>(2);

// Null while no SDK instance runs. The environment's functions test for that at each use and give
// a neutral answer. The pointer belongs to the instance, so fetch it again each time instead of
// keeping it.
Rurezizer::Instance::Calls* calls() {
    Rurezizer::Instance* sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

// Works as calls() does, for the audio side. When it is null the device list is empty, the
// microphone reads as not muted and a mute request is dropped.
Rurezizer::Instance::Audio* audio() {
    Rurezizer::Instance* sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->audio.get() : nullptr;
}

// Null until the preference service exists and has loaded its keys, so that a caller uses its own
// default instead of a value not read yet. The raw pointer does not keep the service alive: read
// from it at once and do not store it.
Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* desktopKeys() {
    using DesktopKeys =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
    const auto service = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
    return service && service->isLoaded() ? service->keysPointer() : nullptr;
}

void logInfo(const char* message) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(message));
}

} // namespace

// The functions capture nothing and look up the SDK only when they are called. An Environment can
// therefore be made before the SDK starts and kept after it stops: a function that finds no SDK
// returns its fallback.
CallParticipantWidget::Environment CallParticipantWidget::sdkEnvironment() {
    Environment environment;
    environment.isCallAlive = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* sdk = calls();
        return sdk != nullptr && sdk->hasCall(call);
    };
    environment.callState = [](const CallEventPointer& call) { return CallUtils::callState(call); };
    // Without an SDK the energy is 0, the bottom of the 0 to 1 range, so a meter sees silence and
    // needs no error case of its own.
    environment.incomingEnergy = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* sdk = calls();
        return sdk != nullptr ? sdk->getIncomingEnergy(call) : 0.0;
    };
    environment.outgoingEnergy = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* sdk = calls();
        return sdk != nullptr ? sdk->getOutgoingEnergy(call) : 0.0;
    };
    environment.isTransferOffered = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* sdk = calls();
        return sdk != nullptr && sdk->conferences()->isTransferOffered(call);
    };
    // An empty pointer stands both for a missing SDK and for no destination, so one null test at
    // the caller covers the two.
    environment.transferDestination = [](const CallEventPointer& call) {
        Rurezizer::Instance::Calls* sdk = calls();
        return sdk != nullptr ? sdk->conferences()->getTransferOfferEvent(call) : CallEventPointer();
    };
    // Goes from the call to its group and asks the group for the text: the line describes the
    // group, not the single call object.
    environment.statusText = [](const CallEventPointer& call) {
        return CallUtils::groupStatusText(CallUtils::groupOfCall(call));
    };
    environment.isOnHold = [](const CallEventPointer& call) { return CallUtils::isCallOnHold(call); };
    environment.diversionText = [](const CallEventPointer& call) { return CallUtils::diversionText(call); };
    environment.now = [] { return krel::time::now_seconds_since_2001().value; };
    // While the keys are not loaded the timeout is 1 second: a call answered at 100.0 gets its
    // hold button at 101.0, not at 100.5.
    environment.holdButtonTimeout = []() -> std::int32_t {
        const auto* keys = desktopKeys();
        return keys != nullptr ? keys->holdBtnTimeout.getCurrentValue() : 1;
    };
    environment.showIgnoreButtonWithHeadset = [] {
        const auto* keys = desktopKeys();
        return keys != nullptr && keys->showIgnoreButtonWithHeadset.getCurrentValue();
    };
    // No context means no forwarding: the button is offered only when the preference can be read
    // and is on.
    environment.forwardingAllowed = [] {
        const Rurezizer::Context* context = Rurezizer::Context::currentOrNull();
        return context != nullptr && context->sharedKeys().adhocForwarding.getCurrentValue();
    };
    environment.audioDevices = [] {
        Rurezizer::Instance::Audio* sdk = audio();
        return sdk != nullptr ? sdk->getAvailableAudioDevices() : Rurezizer::AudioDeviceSnapshot();
    };
    environment.currentAudioDevice = [](Rurezizer::AudioDeviceType side) {
        Rurezizer::Instance::Audio* sdk = audio();
        return sdk != nullptr ? sdk->getCurrentAudioDevice(side) : Rurezizer::AudioDevice();
    };
    environment.enabledAccountCount = []() -> std::int32_t {
        const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
        return accounts ? accounts->getAccountCount(Rurezizer::Account::enabledAccounts) : 0;
    };
    environment.accountName = [](const krel::string& accountId) {
        return AccountUtils::getAccountTitle(Rurezizer::Account::AccountSelector{krel::string(accountId.view())});
    };
    environment.isMuted = [] {
        Rurezizer::Instance::Audio* sdk = audio();
        return sdk != nullptr && sdk->isMicrophoneMuted(physicalMicrophone);
    };
    environment.setMuted = [](bool muted) {
        if (Rurezizer::Instance::Audio* sdk = audio())
            sdk->setMicrophoneMuted(physicalMicrophone, muted);
    };
    // The buttons are refreshed only once a second, so the caller may have hung up while the
    // answer button still shows. The state is read again here, and a call neither ringing in nor
    // ignored is left alone.
    environment.acceptCall = [](const CallEventPointer& call) {
        const Call::State::Type state = CallUtils::callState(call);
        if (state != Call::State::IncomingRinging && state != Call::State::IncomingIgnored)
            return false;
        logInfo("Incoming call answered from the call participant widget");
        const auto manager = Rurezizer::Calls::callManager();
        return manager && manager->acceptCall(call, "CallParticipantWidget");
    };
    environment.forwardCall = [](const CallEventPointer& call) {
        if (Rurezizer::instance() == nullptr)
            return false;
        // The capability is asked at the click for the same reason as in acceptCall. A manager
        // already gone and a call that cannot be forwarded both end as false, before anything has
        // changed.
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        if (!manager || !manager->getRedirectCapabilities(call).canForward)
            return false;
        // Setting the source reports nothing back, so the next line asks whether the manager took
        // this call. That answer decides both the log text and the result.
        manager->setForwardSource(call);
        const bool started = manager->isForwardSource(call);
        logInfo(started ? "Forward started from the call participant widget"
                        : "Forward refused for the call");
        return started;
    };
    environment.ignoreCall = [](const CallEventPointer& call) {
        // The call service answers true whatever became of the call: the widget asks for the result.
        const auto manager = Rurezizer::Calls::callManager();
        // The order matters: the state is read only after the request was made. If the call ended
        // in between, the request may say true, but the state is not IncomingIgnored and the
        // result is false.
        return manager && manager->ignoreCall(call) && CallUtils::callState(call) == Call::State::IncomingIgnored;
    };
    // The helper takes a pointer to a non-const action, while the Environment promises a const
    // one. The cast is sound for actions created non-const, as the entries of a menu are; do not
    // pass an object that was defined const.
    environment.applyAudioRoute = [](const QAction& action) {
        AudioDeviceUtils::handleAudioRoutePickerMenuItem(const_cast<QAction*>(&action));
    };
    environment.avatarAssets = &AvatarLabel::registeredAssets;
    return environment;
}
