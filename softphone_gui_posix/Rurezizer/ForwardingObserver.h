// The observer the desktop program hands to the SDK facade. The facade owns what it is given and
// destroys it when it is replaced or when the facade goes, while the program's SDK delegate lives for
// the whole process: so the facade gets this small object, which passes every notice and question on
// to the delegate unchanged (its answers included), and on destruction tells the delegate that the
// facade let it go.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_callback.h"
#include "shared/Interface/Observer.h"

namespace Rurezizer {

class ForwardingObserver final : public Observer {
public:
    // `target` must outlive this object; `released` runs once, from the destructor.
    ForwardingObserver(Observer& target, krel::callback<void()> released);
    ~ForwardingObserver() override;

    // Observer
    void onNetworkChangeDetected(Network::Type type) override;
    void onNetworkCertificateVerificationFailed(const krel::string& first, const krel::string& second) override;
    void onNetworkConditionsChanged(const NetworkConditions& conditions) override;
    void onSipMessageCaptured(SipMessage& message) override;
    void onNewEvent(EventPointer event) override;
    void onRegistrationStateChanged(const krel::string& accountId, Registrator::State::Type state) override;
    void onRegistrationErrorMessage(const krel::string& accountId, const krel::string& message) override;
    void onSubscriptionStateChanged(const krel::string& accountId, const krel::string& subscriptionId,
                                    const Subscription::State& state) override;
    void onSubscriptionNotify(const krel::string& accountId, const krel::string& subscriptionId,
                              const SubscriptionNotifyContent& content, const krel::string& body) override;
    bool onCallThroughResult(CallEventPointer call, const krel::optional<krel::generic_peer_address>& peer) override;
    void onCallStateChanged(CallEventPointer call, Call::State::Type state) override;
    void onCallHoldStateChanged(CallEventPointer call, const Call::HoldState& holdState) override;
    void onAudioDevicesChanged(const AudioDeviceSnapshot& devices) override;
    void onCurrentAudioDeviceChanged(const AudioDevice& device, AudioDeviceType side) override;
    void permissionRequired(const krel::string& permission) override;
    void onVideoStateChanged(bool first, bool second) override;
    void onMuteChanged(Microphone::Type type, bool muted) override;
    std::unique_ptr<Ringtone::Base> getRingtoneForCall(CallEventPointer call) override;
    RingtoneFiles getRingtoneFilesForCall(CallEventPointer call) override;
    bool yesByDefault1() override;
    bool yesByDefault2() override;
    void onDnsSrvQueryDone(std::uint32_t requestId, const krel::array<SrvRecord>& records) override;
    void requestPermission(PermissionType permission, krel::callback<void(bool)> answer) override;
    void onCallRate(CallEventPointer call, const Rate::Record& rate) override;
    void onBalance(const krel::string& accountId, const Balance::Record& balance) override;
    void onDndActiveChanged(const krel::string& accountId, bool active) override;
    void onMediaStatusChanged(CallEventPointer call, const Call::MediaStatus& status) override;
    void onVoicemail(const krel::string& accountId, const Voicemail::Record& voicemail) override;
    void onTransferOffered(CallEventPointer call) override;
    void onTransferResult(CallEventPointer call, bool success) override;
    void onEventsChanged(const krel::array_set<std::uint32_t>& changedEventIds,
                         const krel::array_set<krel::string>& changedStreamKeys) override;
    void onSecurityStatusChanged(CallEventPointer call) override;
    void onCallRepositoryChanged() override;
    void overrideNetworkPriorities(krel::network::interface_snapshot& interfaces) override;
    void onPushTestScheduleResult(const krel::string& text, PushTestScheduleResult::Type result) override;
    void onRelayPushText(const krel::string& text) override;
    void onMissedCalls(const krel::array<CallEventPointer>& calls) override;
    void onContactsChanged(Contacts::ContactSourceType source) override;
    void onContactSourceLoginChanged(Contacts::ContactSourceType source) override;
    void onContactSourceStateChanged(Contacts::ContactSourceType source) override;
    void onContactIndexUpdated(const Contacts::ContactSourceType& source) override;
    void onSmartContactsChanged() override;
    void onSimulatedMicrophoneStopped() override;
    void onComposingInfo(const Messaging::InboundComposingInfo& info) override;
    void onDialogEvent(const krel::string& accountId) override;
    void onSettingsChanged() override;
    void onAccountSettingsChanged(const krel::string& accountId) override;

private:
    Observer& _target;
    krel::callback<void()> _released;
};

} // namespace Rurezizer
