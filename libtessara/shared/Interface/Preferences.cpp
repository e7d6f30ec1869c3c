#include "shared/Interface/Preferences.h"

#include "krel_exception.h"

#include "shared/Events/GenericBus.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/ValueText.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

PreferenceKeys::LibtessaraSharedKeys& sharedKeys() {
    const auto service = SdkServiceHolder::get<SharedKeysService>(KREL_LOCATION).lock();
    if (!service)
        krel::raise(krel::runtime_exception("Requested key service is not available!"), KREL_LOCATION);
    // The service, not this temporary reference, keeps the key set alive.
    return service->keys();
}

template <class T, class K> void setAndAnnounce(K& key, const T& value) {
    key.setValue(value);
    if (!key.changed())
        return;
    if (const auto bus = SdkServiceHolder::get<Events::SdkBus>(KREL_LOCATION).lock())
        bus->post(Events::SdkEvent(Events::Event::SettingsChanged{}));
}

} // namespace

template <class T, template <class> class K>
Preferences::KeyAccessor<T, K>
Preferences::accessor(K<T> Keys::*member, const krel::weak_ptr<PreferenceKeys::KeyOverridesBuilder>& builder) {
    return KeyAccessor<T, K>(
        typename KeyAccessor<T, K>::KeyGetter([member]() -> K<T>& { return sharedKeys().*member; }),
        typename KeyAccessor<T, K>::OverrideSetter([member, builder](const T& value) {
            const auto overrides = builder.lock();
            if (!overrides)
                return;
            const K<T>& key = sharedKeys().*member;
            overrides->set(key.name().view(), ::PreferenceKeys::ValueText<T>::format(value).view());
        }));
}

Preferences::Preferences(krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides)
    : _overrides(overrides),
      historyStorageType(accessor(&Keys::historyStorageType, _overrides)),
      sipTrafficLogging(accessor(&Keys::sipTrafficLogging, _overrides)),
      sipMessageCapture(accessor(&Keys::sipMessageCapture, _overrides)),
      icm(accessor(&Keys::icm, _overrides)),
      echoSuppressionEnabled(accessor(&Keys::echoSuppressionEnabled, _overrides)),
      wo(accessor(&Keys::wo, _overrides)),
      builtinDnsClientMinTtlSeconds(accessor(&Keys::builtinDnsClientMinTtlSeconds, _overrides)),
      preferPlatformDnsClient(accessor(&Keys::preferPlatformDnsClient, _overrides)),
      volumeBoostMicrophone(accessor(&Keys::volumeBoostMicrophone, _overrides)),
      volumeBoostPlayback(accessor(&Keys::volumeBoostPlayback, _overrides)),
      keypadVolume(accessor(&Keys::keypadVolume, _overrides)),
      userAgentOverride(accessor(&Keys::userAgentOverride, _overrides)),
      vmcheck(accessor(&Keys::vmcheck, _overrides)),
      rtpTosByte(accessor(&Keys::rtpTosByte, _overrides)),
      videoRtpTosByte(accessor(&Keys::videoRtpTosByte, _overrides)),
      rtcpTosByte(accessor(&Keys::rtcpTosByte, _overrides)),
      contactSourceType(accessor(&Keys::contactSourceType, _overrides)),
      contactSortOrder(accessor(&Keys::contactSortOrder, _overrides)),
      doNotDisturb(accessor(&Keys::doNotDisturb, _overrides)),
      immediateDnd(accessor(&Keys::immediateDnd, _overrides)),
      bnsIncoming(accessor(&Keys::bnsIncoming, _overrides)),
      bnsOutgoing(accessor(&Keys::bnsOutgoing, _overrides)),
      bnsOutgoingLevel(accessor(&Keys::bnsOutgoingLevel, _overrides)),
      bnsIncomingLevel(accessor(&Keys::bnsIncomingLevel, _overrides)),
      playDTMFEvenIfMuted(accessor(&Keys::playDTMFEvenIfMuted, _overrides)),
      instSalt(accessor(&Keys::instSalt, _overrides)),
      ringerSettingOverride(accessor(&Keys::ringerSettingOverride, _overrides)),
      verifyCerts(accessor(&Keys::verifyCerts, _overrides)),
      pelsoDisabled(accessor(&Keys::pelsoDisabled, _overrides)),
      pushNotificationsEnabled(accessor(&Keys::pushNotificationsEnabled, _overrides)),
      maxNumberOfConcurrentCalls(accessor(&Keys::maxNumberOfConcurrentCalls, _overrides)),
      recordWarningBeep(accessor(&Keys::recordWarningBeep, _overrides)),
      dtmfDuration(accessor(&Keys::dtmfDuration, _overrides)),
      dtmfGap(accessor(&Keys::dtmfGap, _overrides)),
      dtmfPause(accessor(&Keys::dtmfPause, _overrides)),
      useLegacyStream(accessor(&Keys::useLegacyStream, _overrides)),
      musicOnHoldEnabled(accessor(&Keys::musicOnHoldEnabled, _overrides)),
      locationPolicy(accessor(&Keys::locationPolicy, _overrides)),
      locationPolicyIntervalSeconds(accessor(&Keys::locationPolicyIntervalSeconds, _overrides)),
      networkMeterEnabled(accessor(&Keys::networkMeterEnabled, _overrides)),
      networkMeterStun(accessor(&Keys::networkMeterStun, _overrides)),
      networkMeterPacketCount(accessor(&Keys::networkMeterPacketCount, _overrides)),
      networkMeterTime(accessor(&Keys::networkMeterTime, _overrides)),
      networkMeterGracefulTime(accessor(&Keys::networkMeterGracefulTime, _overrides)),
      networkMeterCheckInterval(accessor(&Keys::networkMeterCheckInterval, _overrides)),
      networkChangeResetStrategy(accessor(&Keys::networkChangeResetStrategy, _overrides)) {}

Preferences::~Preferences() = default;

void Preferences::setIncomingCallsModeValue(const Writable<IncomingCallsMode>& accessor, IncomingCallsMode mode) {
    setAndAnnounce(accessor.key(), mode);
}

void Preferences::setBoolValue(const Writable<bool>& accessor, bool value) {
    setAndAnnounce(accessor.key(), value);
}

} // namespace Rurezizer
