// DefaultCallHandler: the SDK's shared call handler (CallHandler.h). Every operation is a policy
// over the call repository and the call objects, the registration agents, the number-rewriting
// rules and the dial actions, and every alert is a request to the application interface.
//
// Construction registers the handler with the call repository (a change callback keyed by the
// handler, and a call-state subscription whose handle the handler keeps) and, through its
// environment, with the registration agents; destruction removes both. The services come in one
// Services record of weak references, taken once from the SDK's registry by fromRegistry (or given
// by a test); each operation locks the one it needs for its own duration and never keeps a service
// alive. Whatever the running context owns (agents, location engine, dial actions) is asked of the
// environment at each use.
//
// Refusals of call are logged at Info with a sentence beginning "Doing nothing, because" and the
// field "Callee".
//
// Thread: the main thread (the core message loop); no lock of its own.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Call/AutoCallScript.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallHandlerEnvironment.h"
#include "shared/Call/SpecialNumbers.h"
#include "shared/Events/GenericBus.h"
#include "shared/Location/LocationEngine.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NetworkMeter/NetworkConditions.h"
#include "shared/NetworkType.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

class SoftphoneAppInterface;

namespace Call {
class Repository;
class Sip;
namespace Redirection {
class Manager;
}
} // namespace Call
namespace NumberRewriting {
class ContextFactoryService;
}
namespace Rurezizer {
class BadgeManager;
class NetworkStatusService;
namespace AppInterfaces {
class AppInterfaceService;
}
namespace Filesystem {
class PathService;
}
namespace PersistentStorage {
class PersistentStorageService;
}
namespace NetworkMeter {
class NetworkMeterService;
}
namespace Account {
class AccountService;
}
namespace Placeholders {
class PlaceholdersService;
}
namespace PreferenceKeys {
class LibtessaraSharedKeys;
class PrefKeySettingsService;
template <class K> class PreferenceKeysService;
} // namespace PreferenceKeys
} // namespace Rurezizer

class DefaultCallHandler : public CallHandler, public krel::enable_handle2_disposer {
public:
    using SharedKeysService =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

    // The registered services the handler uses, in lookup order.
    struct Services {
        krel::weak_ptr<Call::Redirection::Manager> redirection;
        krel::weak_ptr<Call::Repository> callRepository;
        krel::weak_ptr<NumberRewriting::ContextFactoryService> numberRewriting;
        krel::weak_ptr<Rurezizer::Account::AccountService> accounts;
        krel::weak_ptr<Rurezizer::NetworkStatusService> networkStatus;
        krel::weak_ptr<Rurezizer::Placeholders::PlaceholdersService> placeholders;
        krel::weak_ptr<SharedKeysService> sharedKeys;
        krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settings;
        // Those of the dial pad's service codes.
        krel::weak_ptr<Events::SdkBus> bus;
        krel::weak_ptr<Rurezizer::AppInterfaces::AppInterfaceService> appInterfaces;
        krel::weak_ptr<Rurezizer::BadgeManager> badges;
        krel::weak_ptr<Rurezizer::Filesystem::PathService> paths;
        krel::weak_ptr<Rurezizer::PersistentStorage::PersistentStorageService> persistentStorage;
        // The automatic-call dial action measures the network with its meter first.
        krel::weak_ptr<Rurezizer::NetworkMeter::NetworkMeterService> networkMeter;

        // Each through Rurezizer::SdkServiceHolder::get, which raises while the SDK is terminating.
        static Services fromRegistry(krel::location where = krel::location::current());
    };

    // The procedure that places a call once its checks pass; it runs every check again when run,
    // so that a procedure kept by the application (behind a permission alert) sees what changed.
    using PlaceCallProcedure = krel::callback<bool()>;

    // `appInterface` is not owned and outlives the handler. Without an environment the running
    // context's is used.
    DefaultCallHandler(SoftphoneAppInterface* appInterface, Services services,
                       std::unique_ptr<CallHandlerEnvironment> environment = nullptr);
    ~DefaultCallHandler() override;
    DefaultCallHandler(const DefaultCallHandler&) = delete;
    DefaultCallHandler& operator=(const DefaultCallHandler&) = delete;

    // CallHandler
    bool callNumber(krel::array_const_ref<char> number, CallParameters parameters) override;
    bool call(CallEventPointer event, krel::array_const_ref<char> accountId, Rurezizer::DialAction::Id dialAction) override;
    bool placeCall(CallEventPointer event, CallParameters parameters) override;
    bool sendMessage(MessageEventPointer event, const krel::string& dialActionId, Completion done) override;
    bool sendMessageWithParameters(MessageEventPointer event, CallParameters parameters, Completion done) override;
    bool startFileTransfer(Rurezizer::EventHistory::Event::Pointer event) override;
    void onIncomingCall(Call::Base& call, Completion done) override;
    bool isAvailable() override;
    Rurezizer::DialActionSheet getDialActions(const krel::string& accountId,
                                              const Rurezizer::EventHistory::RemoteUser& remoteParty, bool gsmOptions,
                                              bool smartContactFound) override;
    Rurezizer::DialActionSheet getMessageDialActions(const krel::string& accountId, bool smartContactFound) override;
    bool handleSpecialNumber(const krel::string& number) override;
    void cancelCallThrough() override;
    void cancelWebCallback() override;
    bool answerIncoming(CallEventPointer event, AnswerIntent intent) override;
    bool answerIncomingWithMedia(CallEventPointer event, Call::DesiredMedia media) override;
    void onOfferedTransferAccepted(CallEventPointer event, const Call::DesiredMedia& media) override;
    bool rejectHere(CallEventPointer event, const Call::RejectReason::Type& reason) override;
    bool rejectEverywhere(CallEventPointer event, const Call::RejectReason::Type& reason) override;
    bool rejectWithResponse(CallEventPointer event, bool byUser, const krel::string& code, const krel::string& phrase,
                            krel::array_const_ref<char> reasonText) override;
    void setHeld(CallEventPointer event, bool held) override;
    bool moveToConference(CallEventPointer event, const krel::string& groupId, Completion done) override;
    void splitFromConference(const CallEventPointer& event, Completion done) override;
    void setMicrophoneMuted(std::uint32_t microphones, bool muted) override;
    bool hangup(CallEventPointer event, const krel::string& reason) override;
    bool allowsVideoWithParty(bool smartContactsEnabled, const krel::generic_peer_address& remoteParty,
                              bool remoteIsSmartContact, const Registrator::Account& account) override;
    bool activateGroup(krel::optional<krel::string> groupId) override;

    // ---- operations of the default handler
    // The "autoCall" dial action. With a network and a meter that starts a measurement, the script
    // waits for its report (the application shows the network-meter alert meanwhile) and true is
    // returned; otherwise the script runs at once, without network conditions, and its result is
    // returned. A request still waiting when the handler goes never runs.
    virtual bool handleAutoCallAction(CallEventPointer event, bool networkAvailable);
    // Answers an incoming call once its location is known, or at the end of the wait
    // ("locationPolicyWaitSeconds") as on an empty report. When no subscription can be made the call
    // is settled at once as on an empty report (rejected under "required", answered otherwise) and
    // false is returned.
    virtual bool answerIncomingLocationRequired(CallEventPointer event, const IncomingCallMediaOrIntent& media);
    // After an incoming location-required call was answered or rejected; ignored here.
    virtual void onIncomingLocationResult(CallEventPointer event, krel::optional<Rurezizer::Location> location);
    // The "webCallback" and "callThrough" dial actions.
    virtual bool requestWebCallback(CallEventPointer event, const krel::string& accountId);
    virtual bool requestCallThrough(CallEventPointer event, const krel::string& accountId);
    // The "text" and "jaxterText" dial actions for a call event.
    virtual bool composeMessageForCall(CallEventPointer event, const krel::string& dialActionId);
    // Whether a message may go now for the account: it must exist, and the network be up and allow
    // its communication; the event is marked failed (code 1 or 2) when one of the last two fails.
    bool canSendMessage(Rurezizer::EventHistory::MessageEvent& event, krel::string_ref accountId);
    // The call repository's change callback: the location header is cleared, and the location
    // subscription ends when no live call is left.
    virtual void onCallsChanged();
    // The call-state listener (transfer results).
    virtual void onCallStateChanged(const CallEventPointer& event, Call::State::Type state);

    // Whether the dial action can run now for the account.
    bool isDialActionAvailable(const CallEventPointer& event, krel::string_ref accountId,
                               const Rurezizer::DialAction::Id& dialAction);
    // A stored dial action's own rules: the identifier becomes their override (or "off"), the
    // extra-data tree theirs, and the event gets their recording, location policy, headers and
    // rewritten number.
    void applyStoredDialAction(const Rurezizer::Mergeable::MergedTree& storedAction, const CallEventPointer& event,
                               Rurezizer::DialAction::Id& dialAction, krel::xml::tree& extraData);
    // The media of a real call with the dial action on the account.
    Call::DesiredMedia desiredMediaForCall(const CallEventPointer& event, const Rurezizer::DialAction::Id& dialAction,
                                           const Registrator::Account& account, bool smartContactsEnabled);
    // The checks a call must pass to go out now; alerts through the application interface. The
    // procedure is handed to the permission alert when permissions are missing, and dropped on
    // every other path.
    bool testCallOutAvailabilityForCallEvent(const CallEventPointer& event, krel::array_const_ref<char> accountId,
                                             const Call::DesiredMedia& media, PlaceCallProcedure&& retry);
    // The procedure for the event, account and media: checks again, the limit of concurrent calls,
    // the agents' readiness, then the call (with location when the event's policy waits for one).
    PlaceCallProcedure placeCallProcedure(CallEventPointer event, krel::string accountId, Call::DesiredMedia media);
    // Keeps each account's "X-Location" header rules: set to the position (and a location update
    // asked of the live calls) while the account has a live call, removed once it has none; an empty
    // report leaves an active account's rules as they were.
    virtual void updateLocationHeader(krel::optional<Rurezizer::Location> location);
    // The header's value: "geo:<latitude>,<longitude>;u=<accuracy>", each number in fixed point with
    // the fewest digits that read back the same and at least one after the point.
    static krel::string locationHeaderValue(const Rurezizer::Location& location);

    // The registration agents' hooks, which the environment points at the handler.
    void onWebCallbackFinished(const krel::string& accountId, bool success, const krel::string& message);
    bool onCallThroughFinished(CallEventPointer event, bool success, const krel::string& message);
    bool onGsmCallRequested(CallEventPointer event, const krel::string& text);
    void onMessageSendingComplete(Rurezizer::Messaging::OutgoingTransport::Base* transport, MessageEventPointer event,
                                  bool success);

    // The dial pad's service codes this handler recognises (the build's defaults until set).
    void setSpecialNumberCodes(const Call::SpecialNumbers::Codes& codes) { _specialNumberCodes = codes; }

    SoftphoneAppInterface* appInterface() const noexcept { return _appInterface; }
    CallHandlerEnvironment& environment() noexcept { return *_environment; }

protected:
    // ---- the automatic-call script
    // Runs the provisioned script for the event and places the call with the dial action it
    // chooses ("autoMediaCall" without a script); false when no call was placed.
    virtual bool runAutoCallScript(CallEventPointer event, krel::optional<Call::AutoCall::NetworkConditions> conditions);
    // The script's text; false when there is none (the provisioned file "scripts/autoCall.lua").
    virtual bool readAutoCallScript(krel::string& text);
    // The interfaces the script is shown.
    virtual krel::array<Call::AutoCall::NetworkInterface> autoCallInterfaces();

    // The SIP header tree the transfer result is read from (the engine call's); null without one.
    virtual const krel::xml::tree* transferResultHeaders(Call::Sip& call);
    // Places an outgoing call once its location is known, or at the end of the wait as on an empty
    // report; false when no subscription can be made.
    virtual bool locationRequiredCall(CallEventPointer event, Call::DesiredMedia media);
    // Creates the call object through the registration agents, files it in the call repository,
    // activates its group and follows the location when the event's policy asks for it.
    virtual bool doCall(CallEventPointer event, Call::DesiredMedia media);

    const Services& services() const noexcept { return _services; }
    void assertSequence() const { KREL_ASSERT_SEQUENCE(_sequence); }

private:
    // A waiting call's one report, and its subscription under the event, which each report ends.
    void onOutgoingLocation(CallEventPointer event, Call::DesiredMedia media, krel::optional<Rurezizer::Location> location);
    void onIncomingLocation(CallEventPointer event, IncomingCallMediaOrIntent answer,
                            krel::optional<Rurezizer::Location> location);
    // What a report does to a waiting incoming call: answered, or rejected when its policy requires a
    // position and the report has none. The subscription is left to the caller.
    void settleIncomingLocation(const CallEventPointer& event, const IncomingCallMediaOrIntent& answer,
                                const krel::optional<Rurezizer::Location>& location);
    // Subscribes under the event and posts `atLimit` (an empty report's work) for the end of the wait;
    // false when the engine refuses.
    bool subscribeWaitingCall(const CallEventPointer& event, Rurezizer::LocationEngine::Callback callback,
                              krel::auto_ptr<krel::message> atLimit);
    // Ends the event's subscription and the limit of its wait.
    void endWaitingSubscription(const CallEventPointer& event);
    // Ends every waiting call's subscription and limit (the handler goes).
    void endLocationWaits();

    bool networkIsUp();
    Rurezizer::Network::Type networkType();
    void logRefusal(const char* because, krel::string_ref callee);
    // The actions of the dial pad's service codes.
    void publish(Events::SdkEvent event);
    void toggleGenericSmsLogging();
    bool requestExternalProvisioning();
    void onExternalProvisioningResult(Rurezizer::Provisioning::Result result);
    void exportContactData();
    void injectFault(Call::SpecialNumbers::Code code);
    void requestAppReset(Rurezizer::Reset::ResetMode mode, const char* logLine);
    void toggleTranslationsMode();
    // The settings file's save after the last dialled address changed (an atomic replace with two
    // fsyncs): asked for as a call is placed, it runs once that call's INVITE has had time to leave,
    // or when the handler goes, whichever comes first.
    void saveLastDialledSoon();
    void saveLastDialled();

    // An automatic call waiting for the network meter's report: the event (one reference while the
    // request lives) and the listener registration, released with it.
    struct AutoCallRequest {
        CallEventPointer event;
        krel::handle2 subscription;
    };
    void onAutoCallNetworkConditions(AutoCallRequest* request,
                                     const krel::optional<Rurezizer::NetworkConditions>& conditions);

    SoftphoneAppInterface* _appInterface;
    Services _services;
    std::unique_ptr<CallHandlerEnvironment> _environment;
    Call::SpecialNumbers::Codes _specialNumberCodes;
    // The last external-provisioning run asked for; a new request replaces it.
    krel::handle2 _provisioningRequest;
    // The pending save of saveLastDialledSoon; cancelled when the handler goes (which saves at once).
    krel::message::source _lastDialledSave;
    bool _lastDialledSavePending = false;
    // The end of each location wait, by the waiting call's event (the key of its subscription); the
    // subscriptions go with the handler, as their callbacks call into it.
    std::map<const void*, std::unique_ptr<krel::message::source>> _locationWaits;
    // Those waiting for a measurement, in the order the measurements started; released first when
    // the handler goes, so that no report reaches a half-destroyed handler.
    std::vector<std::unique_ptr<AutoCallRequest>> _autoCallRequests;
    // The main thread, bound at construction; every entry of the handler asserts it.
    [[no_unique_address]] krel::sequence_checker _sequence{krel::sequence_checker::bind_now};
};

// The key of the call parameters under which an account kind's imposed dial action is stored:
// 1 "", 2 "xmpp", 3 "gsm", any other "?".
krel::string transportKeyForAccountKind(std::int32_t kind);

// Sets the headers into the event's "customHeaders" object (replacing any other kind of value
// there): each name found or inserted, a later name replacing the earlier value.
void addCustomHeadersToEvent(Rurezizer::EventHistory::CallEvent& event,
                             const krel::array<std::pair<krel::string, krel::string>>& headers);
