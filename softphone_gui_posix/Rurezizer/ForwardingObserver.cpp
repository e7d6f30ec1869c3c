#include "Rurezizer/ForwardingObserver.h"

#include "shared/ToneManager/Ringtone.h"

#include <utility>

namespace Rurezizer {

ForwardingObserver::ForwardingObserver(Observer& target, krel::callback<void()> released)
    : _target(target), _released(std::move(released)) {}

ForwardingObserver::~ForwardingObserver() {
    if (_released)
        _released();
}

void ForwardingObserver::onNetworkChangeDetected(Network::Type type) {
    _target.onNetworkChangeDetected(type);
}
void ForwardingObserver::onNetworkCertificateVerificationFailed(const krel::string& first, const krel::string& second) {
    _target.onNetworkCertificateVerificationFailed(first, second);
}
void ForwardingObserver::onNetworkConditionsChanged(const NetworkConditions& conditions) {
    _target.onNetworkConditionsChanged(conditions);
}
void ForwardingObserver::onSipMessageCaptured(SipMessage& message) {
    _target.onSipMessageCaptured(message);
}
void ForwardingObserver::onNewEvent(EventPointer event) {
    _target.onNewEvent(std::move(event));
}
void ForwardingObserver::onRegistrationStateChanged(const krel::string& accountId, Registrator::State::Type state) {
    _target.onRegistrationStateChanged(accountId, state);
}
void ForwardingObserver::onRegistrationErrorMessage(const krel::string& accountId, const krel::string& message) {
    _target.onRegistrationErrorMessage(accountId, message);
}
void ForwardingObserver::onSubscriptionStateChanged(const krel::string& accountId, const krel::string& subscriptionId,
                                                    const Subscription::State& state) {
    _target.onSubscriptionStateChanged(accountId, subscriptionId, state);
}
void ForwardingObserver::onSubscriptionNotify(const krel::string& accountId, const krel::string& subscriptionId,
                                              const SubscriptionNotifyContent& content, const krel::string& body) {
    _target.onSubscriptionNotify(accountId, subscriptionId, content, body);
}
bool ForwardingObserver::onCallThroughResult(CallEventPointer call,
                                             const krel::optional<krel::generic_peer_address>& peer) {
    return _target.onCallThroughResult(std::move(call), peer);
}
void ForwardingObserver::onCallStateChanged(CallEventPointer call, Call::State::Type state) {
    _target.onCallStateChanged(std::move(call), state);
}
void ForwardingObserver::onCallHoldStateChanged(CallEventPointer call, const Call::HoldState& holdState) {
    _target.onCallHoldStateChanged(std::move(call), holdState);
}
void ForwardingObserver::onAudioDevicesChanged(const AudioDeviceSnapshot& devices) {
    _target.onAudioDevicesChanged(devices);
}
void ForwardingObserver::onCurrentAudioDeviceChanged(const AudioDevice& device, AudioDeviceType side) {
    _target.onCurrentAudioDeviceChanged(device, side);
}
void ForwardingObserver::permissionRequired(const krel::string& permission) {
    _target.permissionRequired(permission);
}
void ForwardingObserver::onVideoStateChanged(bool first, bool second) {
    _target.onVideoStateChanged(first, second);
}
void ForwardingObserver::onMuteChanged(Microphone::Type type, bool muted) {
    _target.onMuteChanged(type, muted);
}
std::unique_ptr<Ringtone::Base> ForwardingObserver::getRingtoneForCall(CallEventPointer call) {
    return _target.getRingtoneForCall(std::move(call));
}
RingtoneFiles ForwardingObserver::getRingtoneFilesForCall(CallEventPointer call) {
    return _target.getRingtoneFilesForCall(std::move(call));
}
bool ForwardingObserver::yesByDefault1() {
    return _target.yesByDefault1();
}
bool ForwardingObserver::yesByDefault2() {
    return _target.yesByDefault2();
}
void ForwardingObserver::onDnsSrvQueryDone(std::uint32_t requestId, const krel::array<SrvRecord>& records) {
    _target.onDnsSrvQueryDone(requestId, records);
}
void ForwardingObserver::requestPermission(PermissionType permission, krel::callback<void(bool)> answer) {
    _target.requestPermission(permission, std::move(answer));
}
void ForwardingObserver::onCallRate(CallEventPointer call, const Rate::Record& rate) {
    _target.onCallRate(std::move(call), rate);
}
void ForwardingObserver::onBalance(const krel::string& accountId, const Balance::Record& balance) {
    _target.onBalance(accountId, balance);
}
void ForwardingObserver::onDndActiveChanged(const krel::string& accountId, bool active) {
    _target.onDndActiveChanged(accountId, active);
}
void ForwardingObserver::onMediaStatusChanged(CallEventPointer call, const Call::MediaStatus& status) {
    _target.onMediaStatusChanged(std::move(call), status);
}
void ForwardingObserver::onVoicemail(const krel::string& accountId, const Voicemail::Record& voicemail) {
    _target.onVoicemail(accountId, voicemail);
}
void ForwardingObserver::onTransferOffered(CallEventPointer call) {
    _target.onTransferOffered(std::move(call));
}
void ForwardingObserver::onTransferResult(CallEventPointer call, bool success) {
    _target.onTransferResult(std::move(call), success);
}
void ForwardingObserver::onEventsChanged(const krel::array_set<std::uint32_t>& changedEventIds,
                                         const krel::array_set<krel::string>& changedStreamKeys) {
    _target.onEventsChanged(changedEventIds, changedStreamKeys);
}
void ForwardingObserver::onSecurityStatusChanged(CallEventPointer call) {
    _target.onSecurityStatusChanged(std::move(call));
}
void ForwardingObserver::onCallRepositoryChanged() {
    _target.onCallRepositoryChanged();
}
void ForwardingObserver::overrideNetworkPriorities(krel::network::interface_snapshot& interfaces) {
    _target.overrideNetworkPriorities(interfaces);
}
void ForwardingObserver::onPushTestScheduleResult(const krel::string& text, PushTestScheduleResult::Type result) {
    _target.onPushTestScheduleResult(text, result);
}
void ForwardingObserver::onRelayPushText(const krel::string& text) {
    _target.onRelayPushText(text);
}
void ForwardingObserver::onMissedCalls(const krel::array<CallEventPointer>& calls) {
    _target.onMissedCalls(calls);
}
void ForwardingObserver::onContactsChanged(Contacts::ContactSourceType source) {
    _target.onContactsChanged(source);
}
void ForwardingObserver::onContactSourceLoginChanged(Contacts::ContactSourceType source) {
    _target.onContactSourceLoginChanged(source);
}
void ForwardingObserver::onContactSourceStateChanged(Contacts::ContactSourceType source) {
    _target.onContactSourceStateChanged(source);
}
void ForwardingObserver::onContactIndexUpdated(const Contacts::ContactSourceType& source) {
    _target.onContactIndexUpdated(source);
}
void ForwardingObserver::onSmartContactsChanged() {
    _target.onSmartContactsChanged();
}
void ForwardingObserver::onSimulatedMicrophoneStopped() {
    _target.onSimulatedMicrophoneStopped();
}
void ForwardingObserver::onComposingInfo(const Messaging::InboundComposingInfo& info) {
    _target.onComposingInfo(info);
}
void ForwardingObserver::onDialogEvent(const krel::string& accountId) {
    _target.onDialogEvent(accountId);
}
void ForwardingObserver::onSettingsChanged() {
    _target.onSettingsChanged();
}
void ForwardingObserver::onAccountSettingsChanged(const krel::string& accountId) {
    _target.onAccountSettingsChanged(accountId);
}

} // namespace Rurezizer
