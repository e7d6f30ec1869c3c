#include "Rurezizer/SoftphoneDelegate.h"

#include "Rurezizer/Delegates/AccountDelegate.h"
#include "Rurezizer/Delegates/AudioRouteDelegate.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Delegates/ContactsDelegate.h"
#include "Rurezizer/Delegates/DirizivDelegate.h"
#include "Rurezizer/Delegates/EventHistoryDelegate.h"
#include "Rurezizer/Delegates/MuteDelegate.h"
#include "Rurezizer/Delegates/NetworkDelegate.h"
#include "Rurezizer/Delegates/PermissionDelegate.h"
#include "Rurezizer/Delegates/SettingsDelegate.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"
#include "Rurezizer/ForwardingObserver.h"
#include "Rurezizer/SoftphoneContext_Nelvario_Desktop.h"

#include "Desktop/BuildConfiguration/BuildConfiguration.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_file_contents.h"
#include "krel_folder.h"
#include "krel_incident.h"
#include "krel_message_loop.h"
#include "krel_xml_tree.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Contacts/IncomingCallsMode.h"
#include "shared/Context/ContextCallbacksService.h"
#include "Desktop/Filesystem/PathService_Desktop.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Interface/Preferences.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Interface/Settings.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "Rurezizer/Ringtone/DesktopRingtone.h"
#include "shared/ToneManager/Ringtone.h"

// Qt's headers come after the SDK's: Qt's keyword macros would rewrite the SDK headers' member names.
#include "Qt/krel_qt_string.h"
#include "Utils/AudioDeviceUtils.h"

#include <QCoreApplication>
#include <QDate>
#include <QString>
#include <QSysInfo>

#include <algorithm>
#include <cstring>
#include <functional>
#include <exception>
#include <utility>

namespace {

using Rurezizer::SdkServiceHolder;

void logNotice(krel::string_ref name) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(name);
}

void logFailure(krel::string_ref reason) {
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Initialization failed!");
        s.add_field("Reason", reason);
    }
}

krel::string textOf(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return text;
}

// The stored provisioning document; the built-in empty one when none is stored. None when a stored
// one cannot be read or is no XML document: the start must not go on over a document the user's
// provisioning wrote, and it is left as it is.
krel::optional<krel::xml::tree> loadProvisioning(const krel::string& path) {
    krel::xml::tree tree;
    if (krel::filesystem2::get_kind(path.view()) == krel::filesystem2::kind::not_found) {
        if (!tree.parse(krel::string_ref("<root/>")))
            return {};
        return tree;
    }
    krel::string text;
    if (!krel::file_contents::load(path.view(), text) || !tree.parse(text.view()))
        return {};
    return tree;
}

} // namespace

SoftphoneDelegate& SoftphoneDelegate::instance() {
    // Never destroyed: screens and exit-time code may still ask for it after shutdown.
    static SoftphoneDelegate* const delegate = new SoftphoneDelegate;
    return *delegate;
}

SoftphoneDelegate::SoftphoneDelegate() = default;

SoftphoneDelegate::~SoftphoneDelegate() = default;

bool SoftphoneDelegate::initialize(int argc, char** argv) {
    if (_observing || Rurezizer::Context::currentOrNull() != nullptr) {
        logFailure(_observing ? krel::string_ref("The SDK delegate is initialized already")
                              : krel::string_ref("An SDK context exists already"));
        return false;
    }
    try {
        if (start(argc, argv))
            return true;
    } catch (const krel::exception& e) {
        logFailure(textOf(e).view());
    } catch (const std::exception& e) {
        logFailure(krel::string_ref(e.what(), static_cast<std::int32_t>(std::strlen(e.what()))));
    }
    stopSdk();
    return false;
}

bool SoftphoneDelegate::start(int argc, char** argv) {
    const auto paths = SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock();
    if (!paths) {
        logFailure("No path service names the data folder");
        return false;
    }
    // The SDK's services learn that the process runs (the lifecycle starts following the platform)
    // unless the program's start told them already.
    if (const auto callbacks = SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock())
        if (callbacks->contextState() == Rurezizer::ContextCallbacksService::ContextState::NotCreated())
            callbacks->onInitialContextCreated();
    const krel::string provisioningPath = (paths->getPlatformDataPath() / "provisioning.xml").to_string();
    const krel::optional<krel::xml::tree> provisioning = loadProvisioning(provisioningPath);
    if (!provisioning) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Failed to load provisioning file");
            s.add_field("path", provisioningPath.view());
        }
        return false;
    }

    // From here on a facade may exist that a failure has to take down.
    _sdkStarted = true;
    Rurezizer::Context::create<Rurezizer::Nelvario::DesktopContext>(*provisioning);
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    if (sdk == nullptr) {
        logFailure("The SDK context made no facade");
        return false;
    }

    if (sdk->settings) {
        if (Rurezizer::Preferences* const preferences = sdk->settings->getPreferences()) {
            for (int i = 1; i < argc; ++i)
                if (argv[i] != nullptr && std::strcmp(argv[i], "/trafficlogenable") == 0)
                    Rurezizer::Preferences::setBoolValue(preferences->sipTrafficLogging, true);
            // The desktop keeps its registrations up itself; it is never woken by a push.
            Rurezizer::Preferences::setIncomingCallsModeValue(preferences->icm, Rurezizer::IncomingCallsMode{2});
        }
    }
    // Sound values that older versions kept per device in the desktop's own settings file.
    AudioDeviceUtils::migrateLegacyDeviceSettingsOnce();

    // The facade owns what it is given and may destroy it at any time; it gets a forwarder, and its
    // destruction is how this delegate learns that it observes no longer.
    _observing = true;
    sdk->setObserver(new Rurezizer::ForwardingObserver(*this, [this] { _observing = false; }));
    followRedirections();
    return true;
}

void SoftphoneDelegate::followRedirections() {
    const auto manager = SdkServiceHolder::get<Call::Redirection::Manager>().lock();
    if (!manager)
        return;
    _redirectionHandles.push_back(manager->addStateChangeCallback(
        [this](Call::Redirection::Callbacks::StateChangeData data) { onRedirectStateChanged(std::move(data)); }));
    _redirectionHandles.push_back(manager->addSourceChangeCallback(
        [this](Call::Redirection::Callbacks::SourceChangeData data) { onRedirectSourceChanged(std::move(data)); }));
    _redirectionHandles.push_back(manager->addTargetChangeCallback(
        [this](Call::Redirection::Callbacks::TargetChangeData data) { onRedirectTargetChanged(std::move(data)); }));
}

void SoftphoneDelegate::shutdown() {
    // Without a start of ours there is nothing to stop (somebody else's context stays), and no SDK
    // service to bring up for it.
    if (!_sdkStarted)
        return;
    closeTerminatedCalls();
    stopSdk();
}

void SoftphoneDelegate::stopSdk() {
    // The manager is a service of the context's stage: its subscriptions end while it is there.
    _redirectionHandles.clear();
    // A start that failed before the context was made has no facade or context of its own, and
    // perhaps no services to ask.
    if (!std::exchange(_sdkStarted, false))
        return;
    try {
        if (const auto api = SdkServiceHolder::get<Rurezizer::SdkApiService>().lock())
            api->destroyInstance();
    } catch (const krel::exception& e) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("SoftphoneDelegate::shutdown\nThe SDK facade could not be destroyed");
            s.add_field("Reason", textOf(e).view());
        }
    }
    // Destroying the facade destroyed the forwarder too, unless some other observer had replaced it.
    _observing = false;
    Rurezizer::Context::destroyCurrent();
}

void SoftphoneDelegate::closeTerminatedCalls() {
    logNotice("SoftphoneDelegate::closeTerminatedCalls");
    const auto repository = SdkServiceHolder::get<Call::Repository>().lock();
    if (!repository)
        return;
    // By address, each call once: a call may be listed in two groups.
    krel::array<Call::Base*> over;
    for (const krel::string& group : repository->getAllGroupIds(false)) {
        for (Call::Base* call : repository->getAllCallsInGroup(group)) {
            if (call == nullptr || !Call::isTerminalState(call->state()))
                continue;
            const auto at = std::lower_bound(over.begin(), over.end(), call, std::less<const Call::Base*>());
            if (at == over.end() || *at != call)
                over.insert(static_cast<std::int32_t>(at - over.begin()), call);
        }
    }
    // Named by their events before the first goes: a removal may take other calls' objects with it.
    krel::array<CallEventPointer> events;
    for (const Call::Base* call : over)
        if (call->event())
            events.push_back(call->event());
    for (const CallEventPointer& event : events)
        repository->removeCall(event);
}

QString SoftphoneDelegate::logFileName() {
    return logFileName(0, QString());
}

QString SoftphoneDelegate::logFileName(std::int32_t index, const QString& suffix) {
    const QString suffixPart = suffix.isEmpty() ? QString() : QStringLiteral("_") + suffix;
    const QString application = krel::qt::to_qstring(Rurezizer::BuildConfiguration::applicationName());
    const QString date = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    const QString product = QSysInfo::productType();
    const QString pid = QString::number(QCoreApplication::applicationPid());
    if (index == 0)
        return QStringLiteral("%1_%2_%3_%4%5.log").arg(application, date, product, pid, suffixPart);
    return QStringLiteral("%1_%2_%3_%4_%5%6.log").arg(application, date, product, pid, QString::number(index), suffixPart);
}

krel::filesystem2::path SoftphoneDelegate::problemReportsPath() {
    const auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService_Desktop>().lock();
    if (!paths)
        return {};
    krel::filesystem2::path folder = paths->getTroubleshootingPath() / "ProblemReports";
    // A failure is left to the first file operation in the folder, which reports it.
    (void)krel::filesystem2::create_directories(folder);
    return folder;
}

// ---- own notices

void SoftphoneDelegate::onRedirectSourceChanged(Call::Redirection::Callbacks::SourceChangeData data) {
    CallsDelegate::forEach("CallsDelegate::onRedirectSourceChanged",
                           [&](CallsDelegate& d) { d.onRedirectSourceChanged(data); });
}

void SoftphoneDelegate::onRedirectTargetChanged(Call::Redirection::Callbacks::TargetChangeData data) {
    CallsDelegate::forEach("CallsDelegate::onRedirectTargetChanged",
                           [&](CallsDelegate& d) { d.onRedirectTargetChanged(data); });
}

void SoftphoneDelegate::onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) {
    CallsDelegate::forEach("CallsDelegate::onRedirectStateChanged",
                           [&](CallsDelegate& d) { d.onRedirectStateChanged(data); });
}

void SoftphoneDelegate::onCallMarkedToAddNewCall(CallEventPointer call) {
    logNotice("SoftphoneDelegate::onCallMarkedToAddNewCall");
    CallsDelegate::forEach("CallsDelegate::onCallMarkedToAddNewCall",
                           [&](CallsDelegate& d) { d.onCallMarkedToAddNewCall(call); });
}

void SoftphoneDelegate::onApplicationThemeUpdated() {
    if (instance()._observing)
        logNotice("SoftphoneDelegate::onApplicationThemeUpdated");
    ThemeDelegate::forEach("ThemeDelegate::onApplicationThemeUpdated",
                           [](ThemeDelegate& d) { d.onApplicationThemeUpdated(); });
}

// ---- Rurezizer::Observer

void SoftphoneDelegate::onNetworkChangeDetected(Rurezizer::Network::Type type) {
    logNotice("SoftphoneDelegate::onNetworkChangeDetected");
    NetworkDelegate::forEach("NetworkDelegate::onNetworkChangeDetected",
                             [&](NetworkDelegate& d) { d.onNetworkChangeDetected(type); });
}

void SoftphoneDelegate::onNetworkCertificateVerificationFailed(const krel::string& first, const krel::string& second) {
    logNotice("SoftphoneDelegate::onNetworkCertificateVerificationFailed");
    NetworkDelegate::forEach(
        "NetworkDelegate::onNetworkCertificateVerificationFailed",
        [&](NetworkDelegate& d) { d.onNetworkCertificateVerificationFailed(first, second); });
}

void SoftphoneDelegate::onNewEvent(EventPointer event) {
    logNotice("SoftphoneDelegate::onNewEvent");
    CallsDelegate::forEach("CallsDelegate::onNewEvent", [&](CallsDelegate& d) { d.onNewEvent(event); });
}

void SoftphoneDelegate::onRegistrationStateChanged(const krel::string& accountId, Registrator::State::Type state) {
    logNotice("SoftphoneDelegate::onRegistrationStateChanged");
    DirizivDelegate::forEach("DirizivDelegate::dirizivStateChanged",
                             [&](DirizivDelegate& d) { d.dirizivStateChanged(accountId, state); });
}

void SoftphoneDelegate::onRegistrationErrorMessage(const krel::string& accountId, const krel::string& message) {
    logNotice("SoftphoneDelegate::onRegistrationErrorMessage");
    DirizivDelegate::forEach("DirizivDelegate::onRegistrationErrorMessage",
                             [&](DirizivDelegate& d) { d.onRegistrationErrorMessage(accountId, message); });
}

bool SoftphoneDelegate::onCallThroughResult(CallEventPointer call,
                                            const krel::optional<krel::generic_peer_address>& peer) {
    logNotice("SoftphoneDelegate::onCallThroughResult");
    CallsDelegate::forEach("CallsDelegate::onCallThroughResult",
                           [&](CallsDelegate& d) { d.onCallThroughResult(call, peer); });
    return false;
}

void SoftphoneDelegate::onCallStateChanged(CallEventPointer call, Call::State::Type state) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        const krel::string_ref callId =
            call ? call->attribute(Rurezizer::EventHistory::CallEvent::callIdKey).value.view() : krel::string_ref();
        s.message(krel::string::format("%{} for call with id %{}, new state %{}",
                                       krel::string_ref("SoftphoneDelegate::onCallStateChanged"), callId,
                                       Call::State::toString(state))
                      .view());
    }
    CallsDelegate::forEach("CallsDelegate::onCallStateChanged",
                           [&](CallsDelegate& d) { d.onCallStateChanged(state, call); });
    // The screens have just changed for the call (a ringing call's row, a call screen): Qt paints
    // them before the core loop goes on with the SDK's further steps and after-work. Not for a call
    // the user has just placed: the SDK's next step is its INVITE, which the far side waits for, and
    // the screen is painted right after it.
    if (state != Call::State::Trying)
        krel::message_loop::end_batch();
}

void SoftphoneDelegate::onCallHoldStateChanged(CallEventPointer call, const Call::HoldState& holdState) {
    logNotice("SoftphoneDelegate::onCallHoldStateChanged");
    CallsDelegate::forEach("CallsDelegate::onCallHoldStateChanged",
                           [&](CallsDelegate& d) { d.onCallHoldStateChanged(holdState, call); });
}

void SoftphoneDelegate::onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot& devices) {
    logNotice("SoftphoneDelegate::onAudioDevicesChanged");
    AudioRouteDelegate::forEach("AudioRouteDelegate::onAudioDevicesChanged",
                                [&](AudioRouteDelegate& d) { d.onAudioDevicesChanged(devices); });
}

void SoftphoneDelegate::onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device,
                                                    Rurezizer::AudioDeviceType side) {
    logNotice("SoftphoneDelegate::onCurrentAudioDeviceChanged");
    AudioRouteDelegate::forEach("AudioRouteDelegate::onCurrentAudioDeviceChanged",
                                [&](AudioRouteDelegate& d) { d.onCurrentAudioDeviceChanged(device, side); });
}

void SoftphoneDelegate::permissionRequired(const krel::string& permission) {
    logNotice("SoftphoneDelegate::permissionRequired");
    if (permission.view() != krel::string_ref("location"))
        return;
    PermissionDelegate::forEach("PermissionDelegate::onLocationPermissionRequired",
                                [](PermissionDelegate& d) { d.onLocationPermissionRequired(); });
}

void SoftphoneDelegate::onMuteChanged(Rurezizer::Microphone::Type type, bool muted) {
    logNotice("SoftphoneDelegate::onMuteChanged");
    MuteDelegate::forEach("MuteDelegate::onMuteChanged",
                          [&](MuteDelegate& d) { d.onMuteChanged(muted, type); });
}

std::unique_ptr<Ringtone::Base> SoftphoneDelegate::getRingtoneForCall(CallEventPointer) {
    return std::make_unique<DesktopRingtone>();
}

void SoftphoneDelegate::onDnsSrvQueryDone(std::uint32_t requestId, const krel::array<Rurezizer::SrvRecord>& records) {
    logNotice("SoftphoneDelegate::onDnsSrvQueryDone");
    NetworkDelegate::forEach("NetworkDelegate::onDnsSrvQueryDone",
                             [&](NetworkDelegate& d) { d.onDnsSrvQueryDone(requestId, records); });
}

void SoftphoneDelegate::onCallRate(CallEventPointer call, const Rate::Record& rate) {
    logNotice("SoftphoneDelegate::onCallRate");
    CallsDelegate::forEach("CallsDelegate::onCallRate", [&](CallsDelegate& d) { d.onCallRate(call, rate); });
}

void SoftphoneDelegate::onBalance(const krel::string& accountId, const Balance::Record& balance) {
    logNotice("SoftphoneDelegate::onBalance");
    AccountDelegate::forEach("AccountDelegate::onBalance",
                             [&](AccountDelegate& d) { d.onBalance(accountId, balance); });
}

void SoftphoneDelegate::onMediaStatusChanged(CallEventPointer call, const Call::MediaStatus& status) {
    logNotice("SoftphoneDelegate::onMediaStatusChanged");
    CallsDelegate::forEach("CallsDelegate::onMediaStatusChanged",
                           [&](CallsDelegate& d) { d.onMediaStatusChanged(call, status); });
}

void SoftphoneDelegate::onVoicemail(const krel::string& accountId, const Voicemail::Record& voicemail) {
    logNotice("SoftphoneDelegate::onVoicemail");
    AccountDelegate::forEach("AccountDelegate::onVoiceMail",
                             [&](AccountDelegate& d) { d.onVoiceMail(accountId, voicemail); });
}

void SoftphoneDelegate::onTransferOffered(CallEventPointer call) {
    logNotice("SoftphoneDelegate::onTransferOffered");
    CallsDelegate::forEach("CallsDelegate::onTransferOffered",
                           [&](CallsDelegate& d) { d.onTransferOffered(call); });
}

void SoftphoneDelegate::onTransferResult(CallEventPointer call, bool success) {
    logNotice("SoftphoneDelegate::onTransferResult");
    CallsDelegate::forEach("CallsDelegate::onTransferResult",
                           [&](CallsDelegate& d) { d.onTransferResult(call, success); });
}

void SoftphoneDelegate::onEventsChanged(const krel::array_set<std::uint32_t>& changedEventIds,
                                        const krel::array_set<krel::string>& changedStreamKeys) {
    logNotice("SoftphoneDelegate::onEventsChanged");
    EventHistoryDelegate::forEach("EventHistoryDelegate::onEventsChanged", [&](EventHistoryDelegate& d) {
        d.onEventsChanged(changedEventIds, changedStreamKeys);
    });
}

void SoftphoneDelegate::onSecurityStatusChanged(CallEventPointer call) {
    logNotice("SoftphoneDelegate::onSecurityStatusChanged");
    CallsDelegate::forEach("CallsDelegate::onSecurityStatusChanged",
                           [&](CallsDelegate& d) { d.onSecurityStatusChanged(call); });
}

void SoftphoneDelegate::onCallRepositoryChanged() {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        // Only a running SDK has a repository to count; a look-up without one would start the SDK's
        // services for a log line.
        std::int32_t count = 0;
        if (_observing)
            if (const auto repository = SdkServiceHolder::get<Call::Repository>().lock())
                count = repository->getCallCount(false);
        s.message(krel::string::format("%{}, calls count %{}", krel::string_ref("SoftphoneDelegate::onCallRepositoryChanged"),
                                       count)
                      .view());
    }
    CallsDelegate::forEach("CallsDelegate::onCallRepositoryChanged",
                           [](CallsDelegate& d) { d.onCallRepositoryChanged(); });
}

void SoftphoneDelegate::overrideNetworkPriorities(krel::network::interface_snapshot& interfaces) {
    logNotice("SoftphoneDelegate::overrideNetworkPriorities");
    NetworkDelegate::forEach("NetworkDelegate::overrideNetworkPriorities",
                             [&](NetworkDelegate& d) { d.overrideNetworkPriorities(interfaces); });
}

void SoftphoneDelegate::onMissedCalls(const krel::array<CallEventPointer>& calls) {
    logNotice("SoftphoneDelegate::onMissedCalls");
    CallsDelegate::forEach("CallsDelegate::onMissedCalls", [&](CallsDelegate& d) { d.onMissedCalls(calls); });
}

void SoftphoneDelegate::onContactsChanged(Rurezizer::Contacts::ContactSourceType source) {
    logNotice("SoftphoneDelegate::onContactsChanged");
    ContactsDelegate::forEach("ContactsDelegate::onContactsChanged",
                              [&](ContactsDelegate& d) { d.onContactsChanged(source); });
}

void SoftphoneDelegate::onContactSourceStateChanged(Rurezizer::Contacts::ContactSourceType source) {
    logNotice("SoftphoneDelegate::onContactSourceStateChanged");
    ContactsDelegate::forEach("ContactsDelegate::onContactSourceStateChanged",
                              [&](ContactsDelegate& d) { d.onContactSourceStateChanged(source); });
}

void SoftphoneDelegate::onSmartContactsChanged() {
    logNotice("SoftphoneDelegate::onSmartContactsChanged");
    ContactsDelegate::forEach("ContactsDelegate::onSmartContactsChanged",
                              [](ContactsDelegate& d) { d.onSmartContactsChanged(); });
}

void SoftphoneDelegate::onSimulatedMicrophoneStopped() {
    logNotice("SoftphoneDelegate::onSimulatedMicrophoneStopped");
}

void SoftphoneDelegate::onDialogEvent(const krel::string&) {
    logNotice("SoftphoneDelegate::onDialogEvent");
    ContactsDelegate::forEach("ContactsDelegate::onDialogEvent",
                              [](ContactsDelegate& d) { d.onDialogEvent(krel::string()); });
}

void SoftphoneDelegate::onSettingsChanged() {
    logNotice("SoftphoneDelegate::onSettingsChanged");
    SettingsDelegate::forEach("SettingsDelegate::onSettingsChanged",
                              [](SettingsDelegate& d) { d.onSettingsChanged(); });
}
