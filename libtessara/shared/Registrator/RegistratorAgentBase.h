// The common core of every registration agent. The agents collection keeps one agent per account and
// talks to all of them through this class; the SIP, XMPP, cellular and push-only agents implement it.
// The base owns the agent's copy of its account and publishes it on a belt, keeps the account's
// messaging transports and media-transfer agents, holds the notification slots through which the
// agent reports to its collection, and keeps the listener lists through which the agent's feature
// parts follow account, preference, network and registration-state changes.
//
// A feature part takes the base by reference, registers on the listener lists keyed by its own
// address and removes itself in its destructor. The base reaches a feature only through its accessor
// pair, which answers the part or null: nothing casts an agent to a concrete class to find a feature.
//
// Thread: the main thread (the core message loop); no lock. Delayed work is posted with the agent as
// its source and cancelled by the destructor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_net_interface.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/EventHistory/Event.h"
#include "shared/Messaging/MediaAgents.h"
#include "shared/Messaging/MessagingTransports.h"
#include "shared/NetworkType.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/MessageWaiting.h"
#include "shared/Registrator/RegistrationHeaders.h"
#include "shared/Registrator/RegistratorAgentController.h"

namespace Rurezizer {
class Context;
namespace EventHistory {
class Storage;
}
namespace PushToken {
class PushTokenService;
}
namespace PreferenceKeys {
class LibtessaraSharedKeys;
template <class K> class PreferenceKeysService;
} // namespace PreferenceKeys
} // namespace Rurezizer

namespace Registrator {

// The id under which the collection files an agent: the account id, or "@pelso:" + selector for a
// push-only agent.
using AgentId = krel::string;

namespace AgentKind {
inline constexpr std::string_view regular{"regular"};
inline constexpr std::string_view xmpp{"xmpp"};
inline constexpr std::string_view gsm{"GSM"};
inline constexpr std::string_view forPush{"forPush"};
} // namespace AgentKind

namespace State {
// "tarvento_registration_state_..." for 0..8, "!!Invalid!!" otherwise; `name` (AgentState.h) gives
// "!!Invalid!!" for values outside the enumeration as well.
const char* translationKey(Type state) noexcept;
inline const char* stateName(Type state) noexcept { return name(state); }
inline const char* stateTranslationKey(Type state) noexcept { return translationKey(state); }
} // namespace State

// The five media flags a caller hands through to the agent's `call` unchanged, in the order of the
// call's desired media (and of the user agent's media bits 1, 2, 4, 8, 16): audio, receive video,
// send video and two more the engine reads.
struct CallOptions {
    bool audio = false;
    bool receiveVideo = false;
    bool sendVideo = false;
    bool fourth = false;
    bool fifth = false;

    std::uint32_t bits() const noexcept {
        return (audio ? 1u : 0u) | (receiveVideo ? 2u : 0u) | (sendVideo ? 4u : 0u) | (fourth ? 8u : 0u) |
               (fifth ? 16u : 0u);
    }
};

class AgentWithPelso;
class AgentWithBalance;
class AgentWithPresence;
class AgentWithGsmFunctions;
class AgentWithRegistration;
class AgentWithSmartContacts;
class AgentWithPushTokenReporter;
class AgentWithExternalProvisioning;
class AgentWithPushNotificationReporter;
class AgentWithDialogInfo;
class AgentWithPush;
class AgentWithRemovalReporter;

// One listener per owner, kept sorted by owner address; registering again replaces the callback.
template <class Callback> class OwnerListenerList {
public:
    void add(const void* owner, Callback callback) {
        auto at = std::lower_bound(_entries.begin(), _entries.end(), owner,
                                   [](const Entry& e, const void* o) { return e.owner < o; });
        if (at != _entries.end() && at->owner == owner)
            at->callback = std::move(callback);
        else
            _entries.insert(at, Entry{owner, std::move(callback)});
    }
    void remove(const void* owner) {
        auto at = std::lower_bound(_entries.begin(), _entries.end(), owner,
                                   [](const Entry& e, const void* o) { return e.owner < o; });
        if (at != _entries.end() && at->owner == owner) _entries.erase(at);
    }
    // Walks a snapshot, so that a listener may add or remove listeners while it runs.
    template <class... Args> void raise(Args&&... args) const {
        auto snapshot = _entries;
        for (auto& e : snapshot)
            if (e.callback) e.callback(args...);
    }
    std::size_t size() const noexcept { return _entries.size(); }

private:
    struct Entry {
        const void* owner;
        Callback callback;
    };
    std::vector<Entry> _entries;
};

class AgentBase : public krel::enable_handle2_disposer {
public:
    using MessageEventPointer = Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::MessageEvent>;
    using CallEventPointer = Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>;

    // ---- notification slots (0..10), set by the collection right after it creates the agent
    using IdNotification = krel::callback<void(const AgentId&)>;
    using MessageNotification = krel::callback<void(MessageEventPointer)>;
    using ErrorNotification = krel::callback<void(const AgentId&, const krel::error&)>;
    using ProgressNotification = krel::callback<void(const Rurezizer::Messaging::AttachmentProgressInfo&)>;
    using MissedCallsNotification = krel::callback<void(const AgentId&, const krel::array<CallEventPointer>&)>;
    using AttachmentNotification = krel::callback<void(const Rurezizer::Messaging::AttachmentInfo&)>;
    using ComposingNotification = krel::callback<void(const Rurezizer::Messaging::InboundComposingInfo&)>;

    // ---- listener lists of the feature parts
    using AccountListener = krel::callback<void(const Account* previous, const Account& next, bool unchanged)>;
    using PreferenceHook = krel::callback<void()>;
    using NetworkListener =
        krel::callback<void(Rurezizer::Network::Type, const krel::network::interface_snapshot&)>;
    using StateListener = krel::callback<void(State::Type)>;

    // `context` and `owner` are not owned; either may be null in unit tests (then the steps that need
    // them are skipped). Subscribes to nothing: the collection calls registerForPushTokenServiceUpdate.
    AgentBase(std::string_view kind, krel::string_ref agentId, Rurezizer::Context* context, AgentController* owner,
              const Account& account);
    AgentBase(const AgentBase&) = delete;
    AgentBase& operator=(const AgentBase&) = delete;

    // ---- virtual operations, in their fixed order
    virtual ~AgentBase();
    virtual void refresh();
    virtual std::unique_ptr<Call::Base> call(CallEventPointer event, CallOptions options) = 0;
    virtual std::unique_ptr<Call::Base> readIncomingCall() = 0;
    virtual std::unique_ptr<Rurezizer::Messaging::MsrpSession> readIncomingMsrpSession();
    virtual State::Type getCurrentState() const = 0;
    virtual bool readyForIncoming() const = 0;
    virtual bool readyForOutgoing() const = 0;
    virtual bool hasOutgoingMessaging();
    virtual Rurezizer::Messaging::IncomingTransport::Base* getIncomingMessagingTransport();
    virtual Rurezizer::Messaging::OutgoingTransport::Base* getOutgoingMessagingTransport();
    virtual Rurezizer::Messaging::GroupManagementTransport::Base* getGroupManagementTransport();
    virtual bool hasPendingWork();
    virtual Rurezizer::Messaging::MediaUpload::Agent* getMediaUploadAgent();
    virtual Rurezizer::Messaging::MediaDownload::Agent* getMediaDownloadAgent();
    virtual bool hasMsrpHost() const;
    virtual void retire();
    virtual krel::string rewriteNumber(const krel::string& number, const ::NumberRewriting::Context& context) const;
    virtual void tick();
    // Whether tick() has anything to do while the agent stays as it is: the collection's sweep runs
    // only while some agent wants it (or a retired agent waits to go), so an idle account costs no
    // wake-ups between its registration's own deadlines.
    virtual bool wantsTick() const { return false; }
    virtual krel::handle2 fetchNewMessages(Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion completion);
    virtual void setLocation(krel::optional<RegistrationLocation> location);
    virtual krel::optional<RegistrationLocation> getLocation() const;
    virtual bool isAccountValid(const Account& account) const;
    virtual const MessageSummary& voicemailStatus() const;
    virtual krel::string serverAddressText() const;
    virtual krel::string uriScheme() const;
    virtual const AgentWithPelso* pelsoFeature() const { return nullptr; }
    virtual AgentWithPelso* pelsoFeature() { return nullptr; }
    virtual const AgentWithBalance* balanceFeature() const { return nullptr; }
    virtual AgentWithBalance* balanceFeature() { return nullptr; }
    virtual const AgentWithPresence* presenceFeature() const { return nullptr; }
    virtual AgentWithPresence* presenceFeature() { return nullptr; }
    virtual const AgentWithGsmFunctions* gsmFunctionsFeature() const { return nullptr; }
    virtual AgentWithGsmFunctions* gsmFunctionsFeature() { return nullptr; }
    virtual const AgentWithRegistration* registrationFeature() const { return nullptr; }
    virtual AgentWithRegistration* registrationFeature() { return nullptr; }
    virtual const AgentWithSmartContacts* smartContactsFeature() const { return nullptr; }
    virtual AgentWithSmartContacts* smartContactsFeature() { return nullptr; }
    virtual const AgentWithPushTokenReporter* pushTokenReporterFeature() const { return nullptr; }
    virtual AgentWithPushTokenReporter* pushTokenReporterFeature() { return nullptr; }
    virtual const AgentWithExternalProvisioning* externalProvisioningFeature() const { return nullptr; }
    virtual AgentWithExternalProvisioning* externalProvisioningFeature() { return nullptr; }
    virtual const AgentWithPushNotificationReporter* pushNotificationReporterFeature() const { return nullptr; }
    virtual AgentWithPushNotificationReporter* pushNotificationReporterFeature() { return nullptr; }
    virtual const AgentWithDialogInfo* dialogInfoFeature() const { return nullptr; }
    virtual AgentWithDialogInfo* dialogInfoFeature() { return nullptr; }
    virtual const AgentWithPush* pushFeature() const { return nullptr; }
    virtual AgentWithPush* pushFeature() { return nullptr; }
    virtual const AgentWithRemovalReporter* removalReporterFeature() const { return nullptr; }
    virtual AgentWithRemovalReporter* removalReporterFeature() { return nullptr; }

    // ---- account
    // Refuses an account that isAccountValid rejects (false, nothing changes); otherwise raises the
    // account listeners with the old account still in place, takes the new one, publishes it and
    // refreshes.
    bool updateAccount(const Account& next);
    // What updateAccount does with a record equal to the held one, without the copy, its dump and
    // the comparison: the caller knows the record it would pass is equal.
    void reapplyAccount();
    const Account& getAccount() const noexcept { return *_account; }
    krel::belts::stateful_producer<std::reference_wrapper<Account>>& getAccountBelt() noexcept { return *_accountBelt; }
    const AgentId& getAgentId() const noexcept { return _agentId; }
    std::string_view getKind() const noexcept { return _kind; }
    Rurezizer::Context* getContext() const noexcept { return _context; }
    AgentController* getOwner() const noexcept { return _owner; }

    // ---- listeners
    void addAccountListener(const void* owner, AccountListener listener) { _accountListeners.add(owner, std::move(listener)); }
    void removeAccountListener(const void* owner) { _accountListeners.remove(owner); }
    void addPreferenceHook(const void* owner, PreferenceHook hook) { _preferenceHooks.add(owner, std::move(hook)); }
    void removePreferenceHook(const void* owner) { _preferenceHooks.remove(owner); }
    void addNetworkListener(const void* owner, NetworkListener listener) { _networkListeners.add(owner, std::move(listener)); }
    void removeNetworkListener(const void* owner) { _networkListeners.remove(owner); }
    void addStateListener(const void* owner, StateListener listener) { _stateListeners.add(owner, std::move(listener)); }
    void removeStateListener(const void* owner) { _stateListeners.remove(owner); }

    // Raises the preference hooks, then refreshes.
    void preferencesChanged();
    // Raises the network listeners, re-sends pending delivery notifications, then refreshes.
    void networkChanged(Rurezizer::Network::Type type, const krel::network::interface_snapshot& interfaces);
    void notifyRegistrationState(State::Type state);
    void resendPendingNotifications();
    void registerForPushTokenServiceUpdate();
    // True when any of the agent-related boolean shared preferences is on.
    bool anyAgentPreferenceSet() const;

    // ---- notification slot setters (0..10)
    void setRegistrationStateNotification(IdNotification n) { _onRegistrationState = std::move(n); }
    void setIncomingCallNotification(IdNotification n) { _onIncomingCall = std::move(n); }
    void setIncomingMessageNotification(MessageNotification n) { _onIncomingMessage = std::move(n); }
    void setIncomingMsrpSessionNotification(IdNotification n) { _onIncomingMsrpSession = std::move(n); }
    void setVoicemailNotification(IdNotification n) { _onVoicemail = std::move(n); }
    void setRegistrationErrorNotification(ErrorNotification n) { _onRegistrationError = std::move(n); }
    void setUploadProgressNotification(ProgressNotification n) { _onUploadProgress = std::move(n); }
    void setDownloadProgressNotification(ProgressNotification n) { _onDownloadProgress = std::move(n); }
    void setMissedCallsNotification(MissedCallsNotification n) { _onMissedCalls = std::move(n); }
    void setDownloadFinishedNotification(AttachmentNotification n) { _onDownloadFinished = std::move(n); }
    void setComposingNotification(ComposingNotification n) { _onComposing = std::move(n); }

    // ---- raising the slots (an empty slot is skipped)
    void raiseRegistrationState();
    void raiseIncomingCall();
    void raiseIncomingMessage(MessageEventPointer event);
    void raiseIncomingMsrpSession();
    void raiseVoicemail();
    void raiseRegistrationError(const krel::error& error);
    void raiseMissedCalls(const krel::array<CallEventPointer>& calls);

    bool resetRequested() const noexcept { return _resetRequested; }
    void setResetRequested(bool on) noexcept { _resetRequested = on; }

    // ---- routing: a voice-mail summary that arrived with a push replaces the one held
    void setVoicemailStatus(const MessageSummary& status) { _voicemailStatus = status; }

    // ---- agent core: seams and state of the bodies
    // The shared preference keys the agent and its features read: those given here (the SIP agent's
    // own, or a test's), else the loaded keys of the preference service; null when neither exists.
    void useSharedKeys(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys) noexcept { _sharedKeys = keys; }
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* sharedKeys() const;
    // The event history the pending delivery notifications are looked up in: the one given here,
    // else the SDK context's; none without either.
    void useEventHistoryStorage(Rurezizer::EventHistory::Storage* storage) noexcept { _eventHistory = storage; }
    // The two push-token subscriptions on the given service (registerForPushTokenServiceUpdate uses
    // the SDK's).
    void registerForPushTokenServiceUpdate(Rurezizer::PushToken::PushTokenService& service);
    bool pendingNotificationsPossible() const noexcept { return _pendingNotificationsPossible; }
    // The event history given to useEventHistoryStorage, else the SDK context's; null without either.
    Rurezizer::EventHistory::Storage* eventHistory() const;

protected:
    MessageSummary& mutableVoicemailStatus() noexcept { return _voicemailStatus; }
    // Gives the agent's account `node` in place of its child of that name and publishes the account:
    // for what the agent itself keeps in its account (the saved registration), which changes nothing
    // the agent acts on, so no listener hears of a replacement and nothing is refreshed.
    void replaceOwnAccountChild(const krel::xml::tree& node);
    // Makes the outgoing transport of the kind the account calls for (never `none`): the factory's
    // makers by default; an agent that carries a kind itself makes it when no maker does.
    virtual std::unique_ptr<Rurezizer::Messaging::OutgoingTransport::Base>
    makeOutgoingTransport(Rurezizer::Messaging::TransportKind kind);

private:
    MessageSummary _voicemailStatus;
    Rurezizer::Context* _context;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>
        _preferenceService;
    std::unique_ptr<Rurezizer::Messaging::IncomingTransport::Base> _incomingTransport;
    std::unique_ptr<Rurezizer::Messaging::OutgoingTransport::Base> _outgoingTransport;
    std::unique_ptr<Rurezizer::Messaging::GroupManagementTransport::Base> _groupManagementTransport;
    std::unique_ptr<Rurezizer::Messaging::MediaUpload::Agent> _uploadAgent;
    std::unique_ptr<Rurezizer::Messaging::MediaDownload::Agent> _downloadAgent;
    IdNotification _onRegistrationState;
    IdNotification _onIncomingCall;
    MessageNotification _onIncomingMessage;
    IdNotification _onIncomingMsrpSession;
    IdNotification _onVoicemail;
    ErrorNotification _onRegistrationError;
    ProgressNotification _onUploadProgress;
    ProgressNotification _onDownloadProgress;
    MissedCallsNotification _onMissedCalls;
    AttachmentNotification _onDownloadFinished;
    ComposingNotification _onComposing;
    OwnerListenerList<AccountListener> _accountListeners;
    OwnerListenerList<PreferenceHook> _preferenceHooks;
    OwnerListenerList<NetworkListener> _networkListeners;
    OwnerListenerList<StateListener> _stateListeners;
    std::unique_ptr<Account> _account;
    std::string_view _kind;
    AgentId _agentId;
    bool _resetRequested = false;
    AgentController* _owner;
    bool _pendingNotificationsPossible = true;
    krel::shared_ptr<krel::belts::stateful_producer<std::reference_wrapper<Account>>> _accountBelt;
    krel::handle2 _pushTokenSubscription;
    krel::message::source _source;

    // ---- private members of the agent core (bodies, transports, media agents)
    void refreshTransports();
    void refreshMediaAgents();
    void onDeliveryNotificationPending();

    Rurezizer::Messaging::TransportKind _incomingKind = Rurezizer::Messaging::TransportKind::none;
    Rurezizer::Messaging::TransportKind _outgoingKind = Rurezizer::Messaging::TransportKind::none;
    Rurezizer::Messaging::TransportKind _groupManagementKind = Rurezizer::Messaging::TransportKind::none;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* _sharedKeys = nullptr;
    Rurezizer::EventHistory::Storage* _eventHistory = nullptr;
};

} // namespace Registrator
