// The application's typed handle on 46 of the SDK's shared preference keys. Each accessor hands out
// the live key of the running key set (through which the value is read and watched) and records an
// override of the key's built-in default in the key-overrides builder the front end was made from;
// the SDK context applies the builder's overrides when it prepares ("Overriding default prefkeys"),
// so an override recorded later waits for the next application.
//
// Override texts: bool "1" or "0"; int in decimal; a string as it is; the incoming-calls mode
// "auto", "push", "keepAwake", "localPush", any other value "off"; a list of contact sources their
// names joined with ","; an XML tree as XML text; a ringer setting its two-digit code (10 for each
// step of the first component, 1 for each of the second, a value outside 0 to 2 adding nothing).
//
// The builder is held weakly: it ends with whoever made it, whatever accessors remain, and the
// override setters then do nothing.
//
// Errors: a key getter raises krel::runtime_exception "Requested key service is not available!"
// when the shared key set's service is gone (and lets the service's own error pass while its keys
// are not loaded); an override setter with a live builder raises the same when the service is gone.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include "shared/Contacts/ContactSourceType.h"
#include "shared/Contacts/IncomingCallsMode.h"
#include "shared/Media/RingerSetting.h"
#include "shared/PreferenceKeys/Key.h"

namespace Rurezizer::PreferenceKeys {
class KeyOverridesBuilder;
class LibtessaraSharedKeys;
} // namespace Rurezizer::PreferenceKeys

namespace Rurezizer {

class Preferences : krel::noncopyable {
    // First: every accessor is made with it.
    krel::weak_ptr<PreferenceKeys::KeyOverridesBuilder> _overrides;

public:
    // One key of the shared key set: T its value type, K ::PreferenceKeys::Key for a writable key or
    // ::PreferenceKeys::ROKey for a read-only one.
    template <class T, template <class> class K> class KeyAccessor : krel::noncopyable {
    public:
        using KeyType = K<T>;
        using KeyGetter = krel::callback<KeyType&()>;
        using OverrideSetter = krel::callback<void(const T&)>;

        KeyAccessor(KeyGetter getter, OverrideSetter setter)
            : _getter(std::move(getter)), _setter(std::move(setter)) {}

        // The live key of the running key set.
        KeyType& key() const { return _getter(); }
        // Records the value's text as the override of the key's default, replacing an earlier one.
        void setOverride(const T& value) const { _setter(value); }

    private:
        mutable KeyGetter _getter;
        mutable OverrideSetter _setter;
    };

    template <class T> using Writable = KeyAccessor<T, ::PreferenceKeys::Key>;
    template <class T> using ReadOnly = KeyAccessor<T, ::PreferenceKeys::ROKey>;

    explicit Preferences(krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides);
    ~Preferences();

    // The builder this front end was made from, while it lives; empty afterwards.
    krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides() const noexcept { return _overrides.lock(); }

    // Set the key's current value (its text form), then publish Events::Event::SettingsChanged on the
    // SDK event bus when the key carries its change mark (a change not yet handled by a settings
    // pass). Raise as the key getter does.
    static void setIncomingCallsModeValue(const Writable<IncomingCallsMode>& accessor, IncomingCallsMode mode);
    static void setBoolValue(const Writable<bool>& accessor, bool value);

    // The accessors, in the order of the key table.
    const ReadOnly<krel::string> historyStorageType;
    const Writable<bool> sipTrafficLogging;
    const Writable<bool> sipMessageCapture;
    const Writable<IncomingCallsMode> icm;
    const Writable<bool> echoSuppressionEnabled;
    const Writable<krel::string> wo;
    const Writable<int> builtinDnsClientMinTtlSeconds;
    const Writable<bool> preferPlatformDnsClient;
    const Writable<int> volumeBoostMicrophone;
    const Writable<int> volumeBoostPlayback;
    const Writable<int> keypadVolume;
    const Writable<krel::string> userAgentOverride;
    const Writable<bool> vmcheck;
    const Writable<int> rtpTosByte;
    const Writable<int> videoRtpTosByte;
    const Writable<int> rtcpTosByte;
    const Writable<krel::array<Contacts::ContactSourceType>> contactSourceType;
    const Writable<krel::string> contactSortOrder;
    const Writable<krel::xml::tree> doNotDisturb;
    const Writable<bool> immediateDnd;
    const Writable<bool> bnsIncoming;
    const Writable<bool> bnsOutgoing;
    const Writable<int> bnsOutgoingLevel;
    const Writable<int> bnsIncomingLevel;
    const Writable<bool> playDTMFEvenIfMuted;
    const Writable<krel::string> instSalt;
    const Writable<RingerSetting> ringerSettingOverride;
    const Writable<bool> verifyCerts;
    const ReadOnly<bool> pelsoDisabled;
    const ReadOnly<bool> pushNotificationsEnabled;
    const ReadOnly<int> maxNumberOfConcurrentCalls;
    const Writable<bool> recordWarningBeep;
    const Writable<int> dtmfDuration;
    const Writable<int> dtmfGap;
    const Writable<int> dtmfPause;
    const ReadOnly<bool> useLegacyStream;
    const Writable<bool> musicOnHoldEnabled;
    const Writable<krel::string> locationPolicy;
    const Writable<int> locationPolicyIntervalSeconds;
    const Writable<bool> networkMeterEnabled;
    const Writable<krel::string> networkMeterStun;
    const Writable<int> networkMeterPacketCount;
    const Writable<int> networkMeterTime;
    const Writable<int> networkMeterGracefulTime;
    const Writable<int> networkMeterCheckInterval;
    const Writable<krel::string> networkChangeResetStrategy;

private:
    using Keys = PreferenceKeys::LibtessaraSharedKeys;

    template <class T, template <class> class K>
    static KeyAccessor<T, K> accessor(K<T> Keys::*member,
                                      const krel::weak_ptr<PreferenceKeys::KeyOverridesBuilder>& builder);
};

} // namespace Rurezizer
