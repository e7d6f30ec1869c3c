// The notification interface through which the SDK reports back to the application. The application
// implements it and hands an object to the facade (Instance::setObserver), which owns it from then on
// and destroys it when it is replaced or the facade goes, before the facade's feature areas.
//
// Every feature area that has news asks the facade for the observer at that moment and calls it;
// with no observer the news is dropped, nothing is queued. A few operations are questions whose
// answer the SDK uses (a ringtone, a permission, the outcome of a call-through).
//
// Operations without a body here must be provided by every implementation; the others do nothing
// (or answer as their comment says) unless overridden. Event references passed by value are the
// observer's to keep or drop.
//
// Callers may add a context line to an exception the observer throws and let it go on, so an
// observer does not throw for ordinary conditions.
//
// Thread: every call comes on the SDK's main thread, one at a time.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_string.h"

#include "shared/Call/CallState.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/EventHistory/Event.h"
#include "shared/Interface/ObserverTypes.h"
#include "shared/Media/AudioDevice.h"
#include "shared/NetworkType.h"

#include <cstdint>
#include <memory>

namespace krel::network {
class interface_snapshot;
}

// The registration and subscription types are declared here alone: their headers reach the media
// layer's, which the layers above the SDK do not see.
namespace Registrator::State {
enum class Type : std::int32_t; // Registrator/AgentState.h
}

namespace Call {
struct HoldState;
struct MediaStatus;
} // namespace Call

namespace Rate {
struct Record;
}

namespace Balance {
struct Record;
}

namespace Ringtone {
class Base;
}

namespace Rurezizer {

struct NetworkConditions;
struct SipMessage;

namespace Messaging {
struct InboundComposingInfo;
}

namespace Subscription {
class State; // Subscription/SubscriptionManagerTypes.h
}

class Observer {
public:
    using EventPointer = EventHistory::Event::Pointer;
    using CallEventPointer = EventHistory::CallEvent::Pointer;

    virtual ~Observer();

    // ---- network
    // The network status service reports a new network type.
    virtual void onNetworkChangeDetected(Network::Type type) = 0;
    // A server certificate failed verification: the two texts of the verifier's failure report.
    virtual void onNetworkCertificateVerificationFailed(const krel::string& first, const krel::string& second);
    virtual void onNetworkConditionsChanged(const NetworkConditions& conditions);
    // A SIP message captured for the traffic capture.
    virtual void onSipMessageCaptured(SipMessage& message);

    // ---- events and registration
    // A message event arrived, or an incoming call event after the call handler decided about it.
    virtual void onNewEvent(EventPointer event) = 0;
    virtual void onRegistrationStateChanged(const krel::string& accountId, Registrator::State::Type state) = 0;
    virtual void onRegistrationErrorMessage(const krel::string& accountId, const krel::string& message);
    // A SIP subscription added through the registration interface changed state.
    virtual void onSubscriptionStateChanged(const krel::string& accountId, const krel::string& subscriptionId,
                                            const Subscription::State& state);
    // A NOTIFY arrived for such a subscription.
    virtual void onSubscriptionNotify(const krel::string& accountId, const krel::string& subscriptionId,
                                      const SubscriptionNotifyContent& content, const krel::string& body);
    // A call-through attempt finished; the answer goes back to the registration agents. Default: false.
    virtual bool onCallThroughResult(CallEventPointer call, const krel::optional<krel::generic_peer_address>& peer);

    // ---- calls and media
    virtual void onCallStateChanged(CallEventPointer call, Call::State::Type state) = 0;
    virtual void onCallHoldStateChanged(CallEventPointer call, const Call::HoldState& holdState) = 0;
    virtual void onAudioDevicesChanged(const AudioDeviceSnapshot& devices);
    // The device in use for one side changed.
    virtual void onCurrentAudioDeviceChanged(const AudioDevice& device, AudioDeviceType side);
    // Not called by this SDK; the application acts on "location".
    virtual void permissionRequired(const krel::string& permission);
    // The media controller's video part reports its two flags.
    virtual void onVideoStateChanged(bool first, bool second);
    // A microphone type was muted or unmuted.
    virtual void onMuteChanged(Microphone::Type type, bool muted);
    // The ringtone for an incoming call; the caller owns it, none plays nothing. Default: a generated
    // ringtone of the file getRingtoneFilesForCall names, none when it names neither a file nor texts.
    virtual std::unique_ptr<Ringtone::Base> getRingtoneForCall(CallEventPointer call);
    // Asked only by the default getRingtoneForCall. Default: an empty path and no texts.
    virtual RingtoneFiles getRingtoneFilesForCall(CallEventPointer call);
    // Not asked by this SDK; both answer true unless overridden.
    virtual bool yesByDefault1();
    virtual bool yesByDefault2();
    // An SRV look-up started through the DNS interface finished; the records in ascending order, none
    // when nothing was found.
    virtual void onDnsSrvQueryDone(std::uint32_t requestId, const krel::array<SrvRecord>& records);
    // The permission manager asks for a permission; the application calls `answer` once, at once or
    // later. Default: grants it at once.
    virtual void requestPermission(PermissionType permission, krel::callback<void(bool)> answer);
    virtual void onCallRate(CallEventPointer call, const Rate::Record& rate);
    virtual void onBalance(const krel::string& accountId, const Balance::Record& balance);
    // Once per account of every list the do-not-disturb service publishes.
    virtual void onDndActiveChanged(const krel::string& accountId, bool active);
    virtual void onMediaStatusChanged(CallEventPointer call, const Call::MediaStatus& status);
    // An account reported a message-waiting change it knows about.
    virtual void onVoicemail(const krel::string& accountId, const Voicemail::Record& voicemail);
    virtual void onTransferOffered(CallEventPointer call);
    virtual void onTransferResult(CallEventPointer call, bool success);
    // The event-history storage's pending changes: the ids of changed events, the keys of changed
    // streams. Both are cleared by the storage after its listeners ran.
    virtual void onEventsChanged(const krel::array_set<std::uint32_t>& changedEventIds,
                                 const krel::array_set<krel::string>& changedStreamKeys) = 0;
    // A call's media security changed.
    virtual void onSecurityStatusChanged(CallEventPointer call);
    // The set of calls or call groups changed.
    virtual void onCallRepositoryChanged();

    // ---- network priorities and push
    // The network status service's new interface snapshot, before it uses it; the observer may change
    // the interfaces' priorities in it.
    virtual void overrideNetworkPriorities(krel::network::interface_snapshot& interfaces);
    // The answer to a push-test schedule request made through the push interface.
    virtual void onPushTestScheduleResult(const krel::string& text, PushTestScheduleResult::Type result);
    // A text the relay push processor delivers.
    virtual void onRelayPushText(const krel::string& text);
    // Push processing produced missed-call events.
    virtual void onMissedCalls(const krel::array<CallEventPointer>& calls);

    // ---- contacts
    virtual void onContactsChanged(Contacts::ContactSourceType source);
    virtual void onContactSourceLoginChanged(Contacts::ContactSourceType source);
    virtual void onContactSourceStateChanged(Contacts::ContactSourceType source);
    virtual void onContactIndexUpdated(const Contacts::ContactSourceType& source);
    virtual void onSmartContactsChanged();

    // ---- the rest
    // The SDK event bus reports the simulated-microphone time-out.
    virtual void onSimulatedMicrophoneStopped();
    // A peer's typing state arrived.
    virtual void onComposingInfo(const Messaging::InboundComposingInfo& info);
    // A dialog-info (busy lamp) change arrived for an account.
    virtual void onDialogEvent(const krel::string& accountId);
    virtual void onSettingsChanged();
    virtual void onAccountSettingsChanged(const krel::string& accountId);
};

} // namespace Rurezizer
