// The desktop program's bridge to the SDK: it starts the SDK with the desktop context, is the SDK's
// one observer, and passes each notice the GUI cares about on to every live object of the matching
// delegate interface (Rurezizer/Delegates/), in registry order, on the main thread.
//
// Lifetime. The delegate is one object for the whole process, made by the first instance() and never
// destroyed, so a reference to it stays good also after shutdown and during exit. The facade, which
// owns the observer it is given, gets a ForwardingObserver that passes every call on to this object;
// when the facade lets that go (shutdown, a replaced observer, the facade's end) the delegate no
// longer counts as observing, and nothing it holds points into the SDK.
//
// Start (initialize), in this order: the SDK's services are told of the initial context unless the
// program did so already; the provisioning document "provisioning.xml" in the platform data folder
// is read (the built-in empty document "<root/>" when there is none); the desktop context is made
// current and started, which makes the facade; "/trafficlogenable" anywhere after the program's
// name turns on "sipTrafficLogging" (exact text, every occurrence); "icm" becomes keepAwake; the
// observer goes to the facade; the call redirection manager's state, source and target notices are
// followed. The message loop is acquired (and pumped) by the program before.
// Failures are logged at level Error and answered with false, leaving nothing of the start behind:
// "Failed to load provisioning file" (field "path") for a document that exists but cannot be read or
// parsed; "Initialization failed!" (field "Reason") for a second initialize, a context that exists
// already, and any error of the SDK's start, among them a key store that cannot give the master
// secret (a locked or unreachable keyring holding the secret of an earlier run, a lost record) and an
// SDK that is terminating.
//
// Notices (the Rurezizer::Observer overrides). Each is logged at level Info by its qualified name
// ("SoftphoneDelegate::onNewEvent"; a call's state change also names the call's "callId" and the
// state, a repository change the number of calls) and handed to the delegates of its kind. Every
// hand-out walks a snapshot of the registry: a delegate made during it is not told, one destroyed
// during it (by an earlier receiver, say) is skipped. A receiver that raises is logged at Error under
// the kind and operation ("CallsDelegate::onNewEvent") and the others are still told: no exception of
// a screen unwinds into the SDK's call code. Each receiver of a call event by value gets a reference
// of its own; a state or hold change lends the SDK's. The incoming call's ringtone is the desktop's
// own (DesktopRingtone). The notices no delegate hears keep the observer's defaults.
//
// Thread: the main thread (the Qt event loop's, which also runs the core message loop).
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_handle.h"
#include "krel_string.h"
#include "shared/Call/RedirectionData.h"
#include "shared/Interface/Observer.h"

#include <cstdint>

// Declared only: a Qt header here would bring Qt's keyword macros ("slots", "signals") into every
// SDK header that follows it in a unit that includes this one.
class QString;

class SoftphoneDelegate final : public Rurezizer::Observer {
public:
    // The process-wide delegate, made on first use.
    static SoftphoneDelegate& instance();

    // Starts the SDK (see above). The modules are registered before. True when the SDK runs and this
    // delegate observes it.
    bool initialize(int argc, char** argv);
    // Closes the calls that are over, ends the redirection subscriptions, then destroys the facade
    // (and with it the observer it holds) and the context. Nothing without a running SDK. Called once
    // the main event loop has ended; a later initialize starts the SDK again.
    void shutdown();

    // Whether the facade holds this delegate's observer now.
    bool isObserving() const noexcept { return _observing; }

    // The log file name of this run: "<application>_<yyyy-MM-dd>_<product type>_<process id>.log",
    // the local date of the call, the operating system's product type as Qt names it. The second form
    // puts "_<index>" before the extension for an index other than 0, and "_<suffix>" after that
    // for a suffix that is not empty.
    static QString logFileName();
    static QString logFileName(std::int32_t index, const QString& suffix);

    // The folder "ProblemReports" in the troubleshooting folder of the desktop path service, made
    // when it is missing; an empty path without a path service.
    static krel::filesystem2::path problemReportsPath();

    // Removes from the call repository every call of every group whose state is over (each once, also
    // when it is in two groups, in address order); live calls stay. Logged as
    // "SoftphoneDelegate::closeTerminatedCalls"; nothing else without a repository.
    void closeTerminatedCalls();

    // ---- own notices, handed to the CallsDelegates
    // The redirection manager's: not logged, each receiver gets a copy of the record.
    void onRedirectSourceChanged(Call::Redirection::Callbacks::SourceChangeData data);
    void onRedirectTargetChanged(Call::Redirection::Callbacks::TargetChangeData data);
    void onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data);
    // The call-progress screen's add-to-call button.
    void onCallMarkedToAddNewCall(CallEventPointer call);
    // The theme resources applied a new style sheet: every ThemeDelegate is told (logged while the
    // delegate observes the SDK).
    static void onApplicationThemeUpdated();

    // ---- Rurezizer::Observer
    void onNetworkChangeDetected(Rurezizer::Network::Type type) override;
    void onNetworkCertificateVerificationFailed(const krel::string& first, const krel::string& second) override;
    void onNewEvent(EventPointer event) override;
    void onRegistrationStateChanged(const krel::string& accountId, Registrator::State::Type state) override;
    void onRegistrationErrorMessage(const krel::string& accountId, const krel::string& message) override;
    // Answers false: the desktop takes no part in the call-through's outcome.
    bool onCallThroughResult(CallEventPointer call, const krel::optional<krel::generic_peer_address>& peer) override;
    void onCallStateChanged(CallEventPointer call, Call::State::Type state) override;
    void onCallHoldStateChanged(CallEventPointer call, const Call::HoldState& holdState) override;
    void onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot& devices) override;
    void onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType side) override;
    // Only the exact name "location" reaches the PermissionDelegates.
    void permissionRequired(const krel::string& permission) override;
    void onMuteChanged(Rurezizer::Microphone::Type type, bool muted) override;
    std::unique_ptr<Ringtone::Base> getRingtoneForCall(CallEventPointer call) override;
    void onDnsSrvQueryDone(std::uint32_t requestId, const krel::array<Rurezizer::SrvRecord>& records) override;
    void onCallRate(CallEventPointer call, const Rate::Record& rate) override;
    void onBalance(const krel::string& accountId, const Balance::Record& balance) override;
    void onMediaStatusChanged(CallEventPointer call, const Call::MediaStatus& status) override;
    void onVoicemail(const krel::string& accountId, const Voicemail::Record& voicemail) override;
    void onTransferOffered(CallEventPointer call) override;
    void onTransferResult(CallEventPointer call, bool success) override;
    void onEventsChanged(const krel::array_set<std::uint32_t>& changedEventIds,
                         const krel::array_set<krel::string>& changedStreamKeys) override;
    void onSecurityStatusChanged(CallEventPointer call) override;
    void onCallRepositoryChanged() override;
    void overrideNetworkPriorities(krel::network::interface_snapshot& interfaces) override;
    void onMissedCalls(const krel::array<CallEventPointer>& calls) override;
    void onContactsChanged(Rurezizer::Contacts::ContactSourceType source) override;
    void onContactSourceStateChanged(Rurezizer::Contacts::ContactSourceType source) override;
    void onSmartContactsChanged() override;
    void onSimulatedMicrophoneStopped() override;
    // The account is not passed on: the ContactsDelegates get an empty text.
    void onDialogEvent(const krel::string& accountId) override;
    void onSettingsChanged() override;

private:
    SoftphoneDelegate();
    ~SoftphoneDelegate() override;

    // The steps of initialize that may raise; a raise leaves the caller to undo the start.
    bool start(int argc, char** argv);
    // Undoes whatever a start made, in the order shutdown does.
    void stopSdk();
    void followRedirections();

    // Set from the facade's taking the observer until the facade lets it go.
    bool _observing = false;
    // Set once a start began making the context (and with it the facade), until it is stopped.
    bool _sdkStarted = false;
    // The redirection manager's subscriptions; released before the manager's stage stops.
    krel::array<krel::handle2> _redirectionHandles;
};
