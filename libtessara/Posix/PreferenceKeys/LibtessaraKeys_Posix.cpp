#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"

#include "shared/PreferenceKeys/KeyContainerFactory.h"
#include "shared/PreferenceKeys/KeyValidator.h"
#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"

namespace Rurezizer::PreferenceKeys {

namespace {

// Built once and never destroyed, so that a key set built or destroyed during the program's exit
// still finds its default.
const WebRTC::AecType& defaultAecType() {
    static const WebRTC::AecType* const type = new WebRTC::AecType(WebRTC::AecType::AEC3());
    return *type;
}

krel::auto_ptr<::PreferenceKeys::KeyValidator> aecTypeNames() {
    return krel::auto_ptr<::PreferenceKeys::KeyValidator>(
        new ::PreferenceKeys::StringEnumValidator<WebRTC::AecType>());
}

} // namespace

LibtessaraKeys_Posix::LibtessaraKeys_Posix(::PreferenceKeys::KeyRing& ring)
    : muteEveryoneElse(ring, "muteEveryoneElse", false),
      aecType(ring, "aecType", defaultAecType(), aecTypeNames()), aecMode(ring, "aecMode", -1),
      eventDrivenAudioOutput(ring, "eventDrivenAudioOutput", true),
      audioThreadPriority(ring, "audioThreadPriority", 2),
      msSoundCardI2OLatency(ring, "msSoundCardI2OLatency", 30),
      audioUseDefaultSoundFormat(ring, "audioUseDefaultSoundFormat", true),
      inputLowpassCutoff(ring, "inputLowpassCutoff", 45), inputHighpassCutoff(ring, "inputHighpassCutoff", 0),
      outputLowpassCutoff(ring, "outputLowpassCutoff", 45),
      outputHighpassCutoff(ring, "outputHighpassCutoff", 0),
      useSystemSampleRate(ring, "useSystemSampleRate", true),
      inputSystemEnhancements(ring, "inputSystemEnhancements", true),
      outputSystemEnhancements(ring, "outputSystemEnhancements", true),
      bypassEnhancements(ring, "bypassEnhancements", false),
      inputAudioBufferTimeout(ring, "inputAudioBufferTimeout", -1),
      outputAudioBufferTimeout(ring, "outputAudioBufferTimeout", -1) {}

LibtessaraKeys_Posix::~LibtessaraKeys_Posix() = default;

void LibtessaraKeys_Posix::registerServices(krel::service_collection& bundle) {
    using Service = PreferenceKeysServiceImpl<LibtessaraKeys_Posix>;
    using Factory = DefaultKeyContainerFactory<LibtessaraKeys_Posix>;
    bundle.register_service(
        krel::service_definition::make<Service, PreferenceKeysService<LibtessaraKeys_Posix>>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Service>()); }));
    bundle.register_service(
        krel::service_definition::make<Factory, KeyContainerFactory<LibtessaraKeys_Posix>>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Factory>()); }));
}

} // namespace Rurezizer::PreferenceKeys
