/*
 * Wires the media bridge to the facade's observer on construction, unwires it on destruction, and
 * in between forwards tone, mute and device requests to whatever the service look-up yields at
 * that moment. The relays read the observer from the facade when they fire, so one that is set or
 * replaced later is picked up without registering again. A request made while the bridge, its
 * desktop part or the call handler is absent does nothing or gets a neutral answer. Muting goes
 * out through the call handler, while the mute state is read back from the bridge.
 */
#include "shared/Interface/Implementation/Audio.h"

#include "krel_exception.h"

#include "Desktop/RTP/ControllerImpl_Desktop.h"
#include "shared/Call/CallHandler.h"
#include "shared/DtmfHelper.h"
#include "shared/Interface/Observer.h"
#include "shared/RTP/BridgeController.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/ToneManager/Ringtone.h"

namespace Rurezizer {

namespace {

// Locking turns the holder's weak reference into a shared one, so the bridge stays alive while a
// caller uses it; null when there is none.
krel::shared_ptr<Rtp::Bridge::Controller> mediaController() {
    return SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
}

// The device half of the media bridge, which the desktop's controller carries; null without one.
Rtp::Bridge::Controller_Desktop* desktopController(Rtp::Bridge::Controller* controller) {
    return dynamic_cast<Rtp::Bridge::Controller_Desktop*>(controller);
}

} // namespace

Instance::Audio::~Audio() = default;

// With no bridge at this moment nothing is registered and no later attempt follows;
// _registeredWith then stays empty and the destructor has nothing to undo.
Implementation::Audio::Audio(Implementation& facade) : _facade(facade) {
    const auto controller = mediaController();
    if (!controller)
        return;
    _registeredWith = controller;
    // Only the device news needs the desktop controller; the microphone and ringtone slots below
    // are set on any bridge.
    if (Rtp::Bridge::Controller_Desktop* desktop = desktopController(controller.get())) {
        desktop->addAudioDevicesObserver(
            this, Rtp::Bridge::Controller_Desktop::DevicesObserver([this](const AudioDeviceSnapshot& devices) {
                Observer* observer = _facade.observer();
                if (!observer)
                    return;
                try {
                    observer->onAudioDevicesChanged(devices);
                } catch (krel::exception& e) {
                    // The bare throw passes on the same exception object, so its derived type and
                    // the added context both reach the bridge.
                    e.add_context(KREL_LOCATION, krel::string_ref("handling audio device change"));
                    throw;
                }
            }));
        desktop->addCurrentAudioDeviceObserver(
            this, Rtp::Bridge::Controller_Desktop::CurrentDeviceObserver(
                      [this](const AudioDevice& device, AudioDeviceType side) {
                          Observer* observer = _facade.observer();
                          if (!observer)
                              return;
                          try {
                              observer->onCurrentAudioDeviceChanged(device, side);
                          } catch (krel::exception& e) {
                              e.add_context(KREL_LOCATION, krel::string_ref("handling audio device change"));
                              throw;
                          }
                      }));
    }
    controller->setMicrophoneChangedCallback(
        Rtp::Bridge::Controller::MicrophoneChangedCallback([this](Microphone::Type type) {
            Observer* observer = _facade.observer();
            if (!observer)
                return;
            try {
                // The callback brings only the microphone's type, so the state is read from the
                // bridge now; for Unknown that read answers false.
                observer->onMuteChanged(type, isMicrophoneMuted(type));
            } catch (krel::exception& e) {
                e.add_context(KREL_LOCATION, krel::string_ref("handling mute change"));
                throw;
            }
        }));
    controller->setRingtoneProvider(
        Rtp::Bridge::Controller::RingtoneProvider([this](const EventHistory::CallEvent::Pointer& call) {
            Observer* observer = _facade.observer();
            // Without an observer the bridge gets a null ringtone; otherwise ownership of the
            // observer's ringtone passes to the bridge.
            return observer ? observer->getRingtoneForCall(call) : std::unique_ptr<Ringtone::Base>();
        }));
}

// The registered lambdas hold this, so they must be gone from the bridge before the object is.
Implementation::Audio::~Audio() {
    // The bridge outlives the facade while the SDK runs; once it is gone there is nothing to undo.
    const auto controller = _registeredWith.lock();
    if (!controller)
        return;
    if (Rtp::Bridge::Controller_Desktop* desktop = desktopController(controller.get())) {
        desktop->removeAudioDevicesObserver(this);
        desktop->removeCurrentAudioDeviceObserver(this);
    }
    controller->setMicrophoneChangedCallback({});
    controller->setRingtoneProvider({});
}

// The result is true without a bridge as well, in which case no digit is sent.
bool Implementation::Audio::dtmfOn(char digit, bool remember) {
    if (!mediaController())
        return true;
    // The active group comes first; the fallback passes false in place of remember, so the
    // caller's choice counts for the group alone.
    if (!DtmfHelper::sendDtmfToActiveGroup(digit, remember))
        DtmfHelper::sendDtmf(krel::string(), digit, false);
    return true;
}

void Implementation::Audio::playDtmfTone(char digit) {
    if (const auto controller = mediaController())
        controller->sendDtmf(Rtp::Bridge::Controller::dtmfLocalTone, digit, krel::string());
}

void Implementation::Audio::dtmfOff() {
    if (const auto controller = mediaController())
        controller->stopDtmf();
}

void Implementation::Audio::setMicrophoneMuted(Microphone::Type type, bool muted) {
    Context* context = Context::currentOrNull();
    // Without a context or handler the request is dropped. The handler takes the type as a number,
    // so the enum's values matter here.
    if (CallHandler* handler = context ? context->callHandler() : nullptr)
        handler->setMicrophoneMuted(static_cast<std::uint32_t>(type), muted);
}

bool Implementation::Audio::isMicrophoneMuted(Microphone::Type type) {
    const auto controller = mediaController();
    return controller && type != Microphone::Unknown && controller->isMicrophoneMuted(type);
}

AudioDevice Implementation::Audio::getCurrentAudioDevice(AudioDeviceType side) {
    const auto controller = mediaController();
    Rtp::Bridge::Controller_Desktop* desktop = controller ? desktopController(controller.get()) : nullptr;
    // Any value other than the two sides gives a default device and never reaches the controller.
    if (!desktop || (side != AudioDeviceInput && side != AudioDeviceOutput))
        return {};
    return desktop->getCurrentAudioDevice(side);
}

AudioDeviceSnapshot Implementation::Audio::getAvailableAudioDevices() {
    const auto controller = mediaController();
    Rtp::Bridge::Controller_Desktop* desktop = controller ? desktopController(controller.get()) : nullptr;
    return desktop ? desktop->getAvailableAudioDevices() : AudioDeviceSnapshot{};
}

// Without a bridge the answer is false, the same as for a ringer whose sound is on.
bool Implementation::Audio::isRingerSilent() {
    const auto controller = mediaController();
    // The second component is the sound: 2 is off.
    return controller && controller->getRingerSetting().second == 2;
}

} // namespace Rurezizer
