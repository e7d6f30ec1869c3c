#include "Posix/RTP/BridgeControllerComponents_Posix.h"

#include "Posix/RTP/ControllerImpl_Posix.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Recorder/RecorderController.h"

namespace Rtp::Bridge {

namespace {

void logEntry(krel::string_ref name) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message(krel::string::format("%{}", name));
        s.add_field("State", krel::string_ref("component"));
    }
}

ControllerImpl_Posix& posixOwner(ControllerBase& base) {
    auto* owner = dynamic_cast<ControllerImpl_Posix*>(&base);
    if (owner == nullptr)
        krel::throw_general_exception("The component's controller is not the Posix controller", KREL_LOCATION);
    return *owner;
}

} // namespace

ControllerImpl_Posix& BridgeControllerWithPlayback_Posix::owner() const {
    return posixOwner(controller());
}

void BridgeControllerWithPlayback_Posix::playerWillDestroy() {
    logEntry("Rtp::Bridge::BridgeControllerWithPlayback_Posix::playerWillDestroy");
    owner().updateFeeds();
}

ControllerImpl_Posix& BridgeControllerWithRecording_Posix::owner() const {
    return posixOwner(controller());
}

void BridgeControllerWithRecording_Posix::attachRecorder() {
    logEntry("Rtp::Bridge::BridgeControllerWithRecording_Posix::attachRecorder");
    if (auto* unit = owner().voiceUnit(); unit && recorder())
        unit->addMonitor(recorder());
}

void BridgeControllerWithRecording_Posix::detachRecorder() {
    logEntry("Rtp::Bridge::BridgeControllerWithRecording_Posix::detachRecorder");
    if (auto* unit = owner().voiceUnit(); unit && recorder())
        unit->removeMonitor(recorder());
}

bool BridgeControllerWithRecording_Posix::canStartRecording() {
    logEntry("Rtp::Bridge::BridgeControllerWithRecording_Posix::canStartRecording");
    auto* unit = owner().voiceUnit();
    return unit == nullptr || unit->mode() != Rurezizer::VU::AudioMode::Call;
}

ControllerImpl_Posix& BridgeControllerWithRinging_Posix::owner() const {
    return posixOwner(controller());
}

bool BridgeControllerWithRinging_Posix::shouldPlayRingtone() {
    logEntry("Rtp::Bridge::BridgeControllerWithRinging_Posix::shouldPlayRingtone");
    return true;
}

void BridgeControllerWithRinging_Posix::setVibrateOn() {
    logEntry("Rtp::Bridge::BridgeControllerWithRinging_Posix::setVibrateOn");
}

void BridgeControllerWithRinging_Posix::setVibrateOff() {
    logEntry("Rtp::Bridge::BridgeControllerWithRinging_Posix::setVibrateOff");
}

} // namespace Rtp::Bridge

namespace Rurezizer::RTP {

void BridgeControllerComponentsFactoryImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<BridgeControllerComponentsFactoryImpl_Posix, BridgeControllerComponentsFactory>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<BridgeControllerComponentsFactoryImpl_Posix>()); }));
}

BridgeControllerComponentsFactory::Components
BridgeControllerComponentsFactoryImpl_Posix::createComponents(Rtp::Bridge::ControllerBase& owner) {
    if (dynamic_cast<Rtp::Bridge::ControllerImpl_Posix*>(&owner) == nullptr)
        krel::throw_general_exception("The component's controller is not the Posix controller", KREL_LOCATION);
    Components made;
    made.recording = std::make_unique<Rtp::Bridge::BridgeControllerWithRecording_Posix>(owner);
    made.playback = std::make_unique<Rtp::Bridge::BridgeControllerWithPlayback_Posix>(owner);
    made.ringing = std::make_unique<Rtp::Bridge::BridgeControllerWithRinging_Posix>(owner);
    return made;
}

} // namespace Rurezizer::RTP
