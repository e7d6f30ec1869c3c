#include "shared/Interface/Observer.h"

#include "krel_utf.h"

#include "shared/ToneManager/Ringtone.h"

namespace Rurezizer {

namespace {

krel::string utf8(const std::wstring& text) {
    krel::string out;
    for (const wchar_t unit : text)
        krel::utf::append_utf8(out, static_cast<char32_t>(unit));
    return out;
}

} // namespace

Observer::~Observer() = default;

void Observer::onNetworkCertificateVerificationFailed(const krel::string&, const krel::string&) {}
void Observer::onNetworkConditionsChanged(const NetworkConditions&) {}
void Observer::onSipMessageCaptured(SipMessage&) {}
void Observer::onRegistrationErrorMessage(const krel::string&, const krel::string&) {}
void Observer::onSubscriptionStateChanged(const krel::string&, const krel::string&, const Subscription::State&) {}
void Observer::onSubscriptionNotify(const krel::string&, const krel::string&, const SubscriptionNotifyContent&,
                                    const krel::string&) {}

bool Observer::onCallThroughResult(CallEventPointer, const krel::optional<krel::generic_peer_address>&) {
    return false;
}

void Observer::onAudioDevicesChanged(const AudioDeviceSnapshot&) {}
void Observer::onCurrentAudioDeviceChanged(const AudioDevice&, AudioDeviceType) {}
void Observer::permissionRequired(const krel::string&) {}
void Observer::onVideoStateChanged(bool, bool) {}
void Observer::onMuteChanged(Microphone::Type, bool) {}

std::unique_ptr<Ringtone::Base> Observer::getRingtoneForCall(CallEventPointer call) {
    const RingtoneFiles files = getRingtoneFilesForCall(std::move(call));
    if (files.path.empty() && files.texts.empty())
        return nullptr;
    // The file plays whole and without a trailing pause; a file that cannot be opened leaves the
    // ringtone's silences, which is still a ringtone the media controller can play.
    return std::make_unique<Ringtone::Generated>(krel::filesystem2::path(utf8(files.path)), 0, 0);
}

RingtoneFiles Observer::getRingtoneFilesForCall(CallEventPointer) {
    return {};
}

bool Observer::yesByDefault1() {
    return true;
}

bool Observer::yesByDefault2() {
    return true;
}

void Observer::onDnsSrvQueryDone(std::uint32_t, const krel::array<SrvRecord>&) {}

void Observer::requestPermission(PermissionType, krel::callback<void(bool)> answer) {
    if (answer)
        answer(true);
}

void Observer::onCallRate(CallEventPointer, const Rate::Record&) {}
void Observer::onBalance(const krel::string&, const Balance::Record&) {}
void Observer::onDndActiveChanged(const krel::string&, bool) {}
void Observer::onMediaStatusChanged(CallEventPointer, const Call::MediaStatus&) {}
void Observer::onVoicemail(const krel::string&, const Voicemail::Record&) {}
void Observer::onTransferOffered(CallEventPointer) {}
void Observer::onTransferResult(CallEventPointer, bool) {}
void Observer::onSecurityStatusChanged(CallEventPointer) {}
void Observer::onCallRepositoryChanged() {}
void Observer::overrideNetworkPriorities(krel::network::interface_snapshot&) {}
void Observer::onPushTestScheduleResult(const krel::string&, PushTestScheduleResult::Type) {}
void Observer::onRelayPushText(const krel::string&) {}
void Observer::onMissedCalls(const krel::array<CallEventPointer>&) {}
void Observer::onContactsChanged(Contacts::ContactSourceType) {}
void Observer::onContactSourceLoginChanged(Contacts::ContactSourceType) {}
void Observer::onContactSourceStateChanged(Contacts::ContactSourceType) {}
void Observer::onContactIndexUpdated(const Contacts::ContactSourceType&) {}
void Observer::onSmartContactsChanged() {}
void Observer::onSimulatedMicrophoneStopped() {}
void Observer::onComposingInfo(const Messaging::InboundComposingInfo&) {}
void Observer::onDialogEvent(const krel::string&) {}
void Observer::onSettingsChanged() {}
void Observer::onAccountSettingsChanged(const krel::string&) {}

} // namespace Rurezizer
