// The registration agent of one SIP account: it builds the account's SIP user agent from the
// account record, registers it, follows the SIP registration's state changes and reports them, keeps
// the registration's dialog data in the stored account so that a restart continues it, registers
// again after failures, and rebuilds the user agent when the account's SIP settings change
// (unregistering first when a registration is running).
//
// The agent is an agent base of kind "regular" composed with the registration feature: the feature
// decides when to register (the collection's answer through the agent's controller) and retries
// failures, the agent does the SIP work (doRegister, doUnregister). Its account, state notices and
// state listeners are the base's. What else it needs from the rest of the SDK comes through an
// `AgentHost`: the SIP engine that makes user agents, push tokens, the call repository's busy test and
// its calls, the redirection manager, the emergency locations and the network type. The stored
// accounts come from the account service, the preferences from the shared keys; either may be
// missing, and the steps that need them are then skipped.
//
// Every outgoing SIP call of the account is made here (RegistratorAgent_Calls.cpp): at once over the
// user agent, or, when the account must be registered before it calls out, as a delayed call that
// waits for the registration's outcome and is then placed or ended.
//
// Thread: the main thread, inside the message loop's turns; no lock. Work that must not run inside
// the caller's stack is posted with the agent as its source, and the destructor cancels it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Diriziv_UserAgent.h"
#include "Sip_NonStandardHeaders.h"
#include "krel_callback.h"
#include "krel_json.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/NetworkType.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/MessageWaiting.h"
#include "shared/Registrator/PeerCapabilities.h"
#include "shared/Registrator/RegistrationHeaders.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"
#include "shared/Registrator/RegistratorAgentWithPelso.h"
#include "shared/Registrator/RegistratorAgentWithPresence.h"
#include "shared/Registrator/RegistratorAgentWithPush.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"
#include "shared/Registrator/SipPushUserAgent.h"
#include "shared/Registrator/SipUserAgentSettings.h"

namespace Rurezizer::Account {
class AccountService;
}
namespace Broadsoft {
class Dfks;
}
namespace Rurezizer::Emergency {
class EmergencyLocationService;
}
namespace Call::Redirection {
class Manager;
}
namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
}

namespace Registrator {

class PresenceHolder;

using SipUserAgent = Diriziv::UserAgent<Diriziv::Sip>;

// The push tokens a registration may carry, as the push token service holds them.
struct PushTokens {
    krel::string incomingCallToken;
    krel::string otherToken;
    krel::string incomingCallAppId;
    krel::string otherAppId;
};

class AgentHost {
public:
    virtual ~AgentHost();
    // A new SIP user agent for the account from the settings; null when none can be made.
    virtual std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings, const Account& account) = 0;
    // The current push tokens; none when the service has no record.
    virtual krel::optional<PushTokens> pushTokens();
    // Whether the account has a call that has not ended.
    virtual bool hasActiveCall(const krel::string& accountId);
    virtual Rurezizer::Network::Type networkType();
    // The relay client for the account's relay hand-off; none by default (the account then
    // registers without asking a relay).
    virtual std::unique_ptr<Rurezizer::Pelso::Agent> createRelayClient(const Account& account,
                                                                        Rurezizer::Network::Type networkType);
    // The call the call repository holds for the event (borrowed for this turn); null by default.
    virtual Call::Base* callForEvent(const Rurezizer::EventHistory::CallEvent& event);
    // The redirection manager, whose attended transfer lends its source's caller identity to the
    // consultation call; none by default.
    virtual krel::shared_ptr<Call::Redirection::Manager> redirections();
    // Where emergency calls take their civic address from; none by default.
    virtual krel::shared_ptr<Rurezizer::Emergency::EmergencyLocationService> emergencyLocations();
};

class Agent final : public AgentBase,
                    public AgentWithPelso,
                    public AgentWithRegistration,
                    public AgentWithBalance,
                    public AgentWithRlsPresence,
                    public AgentWithDialogInfo,
                    public AgentWithPush {
public:
    using AccountCallback = krel::callback<void(const krel::string&)>;

    // Builds the user agent at once (not registering yet: the first refresh decides). `context`,
    // `controller`, `accounts` and `keys` may be null; they must outlive the agent.
    Agent(AgentHost& host, Rurezizer::Context* context, AgentController* controller, const Account& account,
          Rurezizer::Account::AccountService* accounts, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys);
    // Sends nothing: cancels the agent's posted work and frees the user agent.
    ~Agent() override;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // A user name and a host (name, or a non-zero IPv4 or IPv6 address).
    static bool isAccountUsable(const Account& account) noexcept;

    const krel::string& accountId() const noexcept { return getAccount().id(); }
    const Account& account() const noexcept { return getAccount(); }
    bool hasUserAgent() const noexcept { return _userAgent != nullptr; }
    SipUserAgent* userAgent() const noexcept { return _userAgent.get(); }
    // The host's name, else its IPv6 or IPv4 address; empty when none is set.
    krel::string hostText() const;

    // ---- the agent base
    // Rebuilds the user agent for pending account or preference changes while not registered, then
    // the base's refresh (the registration feature first).
    void refresh() override;
    // A new outgoing call for the event (RegistratorAgent_Calls.cpp): a `Call::Sip` over a new engine
    // call, or a `Call::SipDelayed` while "requiresRegistrationForOutgoingCalls" is on and the agent is
    // not Registered (ended at once as Unauthorized when the agent is Unauthorized, else waiting for
    // the registration, which a posted refresh starts). Null without a user agent, without an event,
    // and when the dialled text gives no SIP address with a user part. The event's
    // "rewrittenTransportUri" (and "smart" for a smart-dialling target) are written. The options'
    // five flags go to the user agent as its media bits, the first flag bit 0 (audio).
    std::unique_ptr<Call::Base> call(CallEventPointer event, CallOptions options) override;
    // Every arriving INVITE goes through the push feature, which pairs it with a call a push announced
    // or files it as a new one; the call object it gives carries the INVITE's dialog.
    std::unique_ptr<Call::Base> readIncomingCall() override;
    // PushHandshake while, in a push mode, the registration is wanted and the relay may still hold
    // it; otherwise the SIP registration's state.
    State::Type getCurrentState() const override;
    // Incoming-call mode not "off", and Registered.
    bool readyForIncoming() const override;
    bool readyForOutgoing() const override { return hasUserAgent(); }
    // The base's transport, with the agent as its incoming-message handler.
    Rurezizer::Messaging::IncomingTransport::Base* getIncomingMessagingTransport() override;
    bool hasMsrpHost() const override { return !getAccount().msrp_host.empty(); }
    // Logs "Account deleted", then the base's retirement.
    void retire() override;
    void setLocation(krel::optional<RegistrationLocation> location) override;
    krel::optional<RegistrationLocation> getLocation() const override { return _location; }
    bool isAccountValid(const Account& account) const override { return isAccountUsable(account); }
    // "sips" for the transport "tls" exactly, else "sip".
    krel::string uriScheme() const override;
    const AgentWithRegistration* registrationFeature() const override { return this; }
    AgentWithRegistration* registrationFeature() override { return this; }
    // Hidden (null) when the read-only preference "pelsoDisabled" was on as the agent was made.
    const AgentWithPelso* pelsoFeature() const override { return _pelsoDisabled ? nullptr : this; }
    AgentWithPelso* pelsoFeature() override { return _pelsoDisabled ? nullptr : this; }
    const AgentWithBalance* balanceFeature() const override { return this; }
    AgentWithBalance* balanceFeature() override { return this; }
    const AgentWithPush* pushFeature() const override { return this; }
    AgentWithPush* pushFeature() override { return this; }
    const AgentWithPresence* presenceFeature() const override { return this; }
    AgentWithPresence* presenceFeature() override { return this; }
    const AgentWithDialogInfo* dialogInfoFeature() const override { return this; }
    AgentWithDialogInfo* dialogInfoFeature() override { return this; }
    // The push feature's view of the running user agent; null without one.
    PushUserAgent* diriziv() override;
    // The busy-lamp field's: the running user agent, which carries its subscriptions; null without one.
    SipUserAgent* diriziv() const override { return _userAgent.get(); }
    // The base's tick, then the busy-lamp field's heartbeat (subscriptions still missing or due again).
    void tick() override;
    // While the busy-lamp field watches an entity: its heartbeat starts what is missing or failed.
    bool wantsTick() const override;

    // ---- the presence feature
    // "presenceMethod" publish or p2p.
    bool isPresenceEnabled() const override;
    // Unlinks the presence document from the user agent.
    void withdrawPresence() override;
    bool hasPresenceSession() const override { return false; }
    void presenceSettingsApplied() override {}
    // The balance feature's check: by registering again while the server reports the balance in its
    // answers, else by the feature's checker.
    void refresh(bool reschedule) override;

    // ---- the registration feature's protocol side
    std::int32_t registrationIntervalMs() const override;
    void storeRegistrationRecord() override;
    // Starts an unregistration; true when one is under way afterwards.
    bool doUnregister() override;
    // Registers: over the running user agent when its settings are unchanged, else after
    // unregistering (then it registers once the unregistration has completed).
    void doRegister() override;

    // ---- owner side
    AccountCallback onBalanceChanged;

    // True when the running registration must be removed before the account registers again: a
    // registration is running and the account's settings (apart from the registration's dialog
    // data) differ from those the user agent was built with.
    bool mustUnregisterBeforeReregistration();
    // The registration record saved in the stored account; empty when none is.
    Sip::Settings::RegistrationState readSavedRegistrationState() const;

    State::Type getCurrentRealState() const;
    // The server-granted lifetime, in the SIP registration's unit; 0 without a user agent.
    std::int32_t actualExpires() const;

    // ---- account and preference changes
    // Rebuilds the user agent for pending account or preference changes while not registered.
    void applyPendingChanges();
    // Reads the flags of the preference keys that changed in the current notice (the agent's
    // preference hook).
    void onPreferencesChanged();

    // ---- headers
    // An empty selector sets a request rule, else a rule for the selected responses. False when the
    // rule was refused (see Sip::NonStandardHeaders).
    bool setHeaderRule(krel::string_ref method, krel::string_ref selector, krel::string_ref name,
                       krel::string_ref value);
    void removeHeaderRule(krel::string_ref method, krel::string_ref selector, krel::string_ref name);
    const Sip::NonStandardHeaders& headerRules() const noexcept { return *_headerRules; }
    // The same rules, shared with whoever sends on the agent's behalf.
    const krel::shared_ptr<Sip::NonStandardHeaders>& sharedHeaderRules() const noexcept { return _headerRules; }
    const krel::optional<RegistrationLocation>& location() const noexcept { return _location; }
    void setReachabilityStatus(Rurezizer::Network::Type type);
    void onPortaBillingHeader(krel::string_ref header);
    const BillingBalance& balance() const noexcept { return _balance; }
    // Asks for a new balance: by registering again when the server reports it in its answers.
    void updateBalance();

    // ---- outgoing calls (RegistratorAgent_Calls.cpp)
    // The dialled target rewritten by the account's rules and parsed by the user agent; null without
    // a user agent or when it does not parse.
    std::unique_ptr<Sip::Uri> makeRemoteUri(const krel::generic_peer_address& target);
    // Sets the header in the data's "customHeaders" object (made an empty object first when it is
    // missing or holds another kind of value), replacing a value of the same name.
    static void setCustomHeader(krel::json::dict& data, krel::string_ref name, krel::string_ref value);
    // Delayed calls waiting for the registration's outcome.
    std::size_t pendingDelayedCallCount() const noexcept { return _pendingDelayedCalls.size(); }

    // ---- message-waiting indication (RegistratorAgent_MessageWaiting.cpp)
    // Subscribes to the account's message summaries when "vmcheck" and "subscribeForVoicemail" are on.
    void subscribeForMessageSummary();
    // A message-summary body the user agent received, on the subscription or unsolicited.
    void onMessageSummary(krel::string_ref body);
    const MessageSummary& messageSummary() const noexcept { return voicemailStatus(); }
    bool hasMessageSummarySubscription() const noexcept { return _messageSummarySubscription.get() != nullptr; }

    // ---- device feature-key synchronisation (RegistratorAgent_Dfks.cpp)
    // The account's feature-key client while "dfks" is on (null otherwise): made with the agent and
    // with every user agent, started once registered, deleted with the user agent it ran on.
    Broadsoft::Dfks* dfksClient() const noexcept { return _dfksClient.get(); }
    // A new client in place of the current one, whose reports reach onDfksUpdate through a message
    // posted with the agent as its source.
    void createDfksClient();
    // The client's report: once synchronised, the reported features are merged into the stored
    // account under the "gui" source and the account rebuilt from it is applied to the agent.
    // Renews itself as the client's callback first, whatever follows. Nothing without a client, a
    // synchronised report, the account service, its stored document or the shared keys.
    void onDfksUpdate();

    // ---- the other hooks of the user agent (RegistratorAgent_Hooks.cpp)
    // The file-transfer sessions' notice: the owner hears of them (the fourth owner callback) unless
    // a forward-always target takes them, the account's own or else the preferences'. No MSRP
    // sessions exist in this SDK, so nothing arms it yet and nothing ever waits.
    void onIncomingFileTransferWaiting();
    // The forward-always target incoming sessions go to: the account's own when it has one, else the
    // preferences' "forwardingNumber" while "forwardingEnabled" is on; none (kind none) otherwise.
    krel::generic_peer_address forwardAlwaysTarget() const;
    // A message the incoming transport received: kept in the event history (when there is one) before
    // the owner hears of it, so that what the owner reads back is already stored.
    void onIncomingMessage(Rurezizer::Messaging::IncomingTransport::Base& transport, MessageEventPointer event);
    // The network change goes to the user agent with the snapshot, whatever the network's type.
    void onNetworkChanged(Rurezizer::Network::Type type, const krel::network::interface_snapshot& interfaces);

    // ---- peer capabilities, asked through the user agent's store
    // The address a contact's capabilities are kept under: a bare number completed with the scheme
    // of the transport actually used ("sips" over TLS, the outbound proxy's transport when one is
    // enabled), "@" and the account's host; any other address as it is.
    krel::string capabilityAddress(krel::string_ref contact) const;
    // Fills the record's capabilities when they are known; an OPTIONS query is queued when they are
    // not, or when `refresh` asks for it. False only without a user agent.
    bool peerCapabilities(PeerCapabilityRecord& record, bool refresh);
    // Replaces `out` by a record for every address whose capabilities the store knows (available or
    // unavailable); nothing changes without a user agent.
    void knownPeerCapabilities(krel::array<PeerCapabilityRecord>& out);
    // Told with the account id whenever the store's answers change.
    AccountCallback onPeerCapabilitiesChanged;

    // Told with the account id after the agent has taken a new account (from a later turn of the loop,
    // so that the account read then is the new one).
    void setAccountNotice(AccountCallback notice) { _accountNotice = std::move(notice); }

    // ---- text messages and presence, through the user agent
    // The MESSAGE leaves at once through the user agent; the caller owns the outgoing message that
    // follows it (destroying it drops the request). Without a user agent, or without a request,
    // nothing is sent: the request is deleted and the answer is null.
    std::unique_ptr<Sip::OutgoingTextMessage> sendTextMessage(std::unique_ptr<Sip::TextMessage> request);
    // Links the holder's presence document to the user agent, and to every user agent built later;
    // null unlinks. The holder (the collection) outlives its agents.
    void attachPresenceHolder(const PresenceHolder* holder);

private:
    // SIP MESSAGE is this agent's own: it goes through the user agent.
    std::unique_ptr<Rurezizer::Messaging::OutgoingTransport::Base>
    makeOutgoingTransport(Rurezizer::Messaging::TransportKind kind) override;

    void dropMessageSummarySubscription();
    // The store's one-shot change notice, armed with every new user agent and again by each notice.
    void armPeerCapabilitiesNotice();
    void peerCapabilitiesChanged();

    // User agent setup (RegistratorAgent_UserAgent.cpp)
    void setUpUserAgent();
    krel::auto_ptr<SipUserAgentSettings> freshSettings() const;
    void applyPushHeaders();
    void applyAccountHeaderRules();
    void updateLocationHeader();

    // State changes (RegistratorAgent_StateChanges.cpp)
    void watchRegistrationState(bool whileUnregistering);
    void onRegistrationStateChanged();
    void onRegistrationStateChangedWhileUnregistering();
    void stateChangeTail();
    void storeRegistrationState(const Sip::Settings::RegistrationState& record);
    void reportRegistrationDuration(bool success);
    // True when the error was repaired (the account changed and the handler must stop).
    bool repairError(const krel::error_stack& errors, bool wanted);

    // Outgoing calls (RegistratorAgent_Calls.cpp)
    // A delayed call's dialling, kept until the registration's outcome settles it.
    struct PendingDelayedCall {
        CallEventPointer event;
        std::unique_ptr<Sip::Uri> target;
        CallOptions media;
        std::optional<Sip::CallerIds> identities;
    };
    // Registered: each waiting delayed call gets its engine call; NotRegistered, None and Error end
    // them as Error, Unauthorized as Unauthorized; any other state leaves them waiting.
    void settlePendingDelayedCalls(State::Type state);
    // Ends every waiting delayed call as Error: nothing is left to settle them.
    void failPendingDelayedCalls();
    // The engine call towards the target with the event's custom headers and the identities; the five
    // media flags become the user agent's media bits, the first flag bit 0.
    std::unique_ptr<Diriziv::Call<Diriziv::Sip>> createEngineCall(const CallEventPointer& event, const Sip::Uri& target,
                                                                  CallOptions media,
                                                                  const std::optional<Sip::CallerIds>& identities);

    void onAccountReplaced(const Account& previous, const Account& next);
    // The turn after an account change: the presence storage follows the new account, the account
    // notice is raised.
    void onAccountTaken();
    // The feature-key client's side of an account change (the agent's account listener): a client made
    // or deleted as "dfks" asks, then the items that changed pushed into it (all without a previous
    // account).
    void updateDfksClient(const Account* previous, const Account& next);
    // The account's do-not-disturb and forwarding items into the client, each only when `previous` is
    // null or its settings differ there.
    void pushDfksItems(const Account* previous, const Account& next);
    void installDfksCallback();
    // Whether the registration is wanted now: by the feature and by the collection.
    bool registrationWantedNow();
    State::Type reportedState(bool real) const;
    // The state for a log line's "State" field, without a log line of its own.
    const char* stateField() const;
    bool preferenceOn(bool (*read)(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys&)) const;

    AgentHost& _host;
    Rurezizer::Account::AccountService* _accounts;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* _keys;
    bool _hasError = false;
    // The state the listeners heard last.
    krel::optional<State::Type> _announced;
    // The states getCurrentState and getCurrentRealState last logged: asked many times a call, they
    // log a line only when their answer changes.
    mutable krel::optional<State::Type> _loggedState[2];

    krel::shared_ptr<Sip::NonStandardHeaders> _headerRules;
    const PresenceHolder* _presenceHolder = nullptr;
    // The holder's document, where the presence feature's contact-list storage finds it.
    Rurezizer::Presence* _presence = nullptr;
    AccountCallback _accountNotice;
    std::unique_ptr<SipUserAgent> _userAgent;
    // The push feature's view of `_userAgent`, pointed at it whenever it is asked for.
    SipPushUserAgent _pushView;
    // What the running user agent was built from (its registration record as then).
    krel::auto_ptr<SipUserAgentSettings> _running;
    krel::handle2 _portaBillingHandler;
    krel::handle2 _messageSummaryHandler;
    krel::auto_ptr<Sip::Subscription> _messageSummarySubscription;
    // Its subscription lives on `_userAgent`'s engine: it goes first.
    std::unique_ptr<Broadsoft::Dfks> _dfksClient;
    krel::optional<RegistrationLocation> _location;
    BillingBalance _balance;
    bool _balanceFromPortaBilling = false;
    bool _reregisterWhenUnregistered = false;
    // Redirections followed since the last Registered: a server that keeps redirecting (to itself,
    // or around a circle) is not followed for ever without a pause.
    std::int32_t _redirections = 0;
    bool _preferencesChangePending = false;
    // Read once: the relay stays hidden, or shown, for the agent's whole life.
    bool _pelsoDisabled = false;

    // When the attempt started (seconds, 0 when reported).
    double _startTime = 0;

    // The delayed calls waiting for the registration, oldest first.
    std::vector<PendingDelayedCall> _pendingDelayedCalls;

    // ---- the user agent's entry in the SDK's Diriziv repository (RegistratorAgent_UserAgent.cpp)
    // Tells the repository the account's user agent (null before it goes, while the entry is still
    // this agent's); nothing when the repository cannot be reached.
    void publishUserAgent(SipUserAgent* userAgent);

    // Settings comparison shortcut
    // `_running` was made from the account as it still is: the settings a fresh build would give are
    // the same, so the user agent is kept without writing both bundles out to compare them.
    bool _runningFromCurrentAccount = false;
};

} // namespace Registrator
