// The registration agent of one SIP account: it builds the account's SIP user agent from the
// account record, registers it, follows the SIP registration's state changes and reports them, keeps
// the registration's dialog data in the stored account so that a restart continues it, registers
// again after failures, and rebuilds the user agent when the account's SIP settings change
// (unregistering first when a registration is running).
//
// What the agent needs from the rest of the SDK comes through an `AgentHost`: the SIP engine that
// makes user agents, the collection's answer whether the registration is wanted, push tokens, the
// call repository's busy test and the network type. The stored accounts come from the account
// service, the preferences from the shared keys; either may be missing, and the steps that need them
// are then skipped.
//
// Thread: the main thread, inside the message loop's turns; no lock. Work that must not run inside
// the caller's stack is posted with the agent as its source, and the destructor cancels it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Diriziv_UserAgent.h"
#include "Sip_NonStandardHeaders.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/NetworkType.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/MessageWaiting.h"
#include "shared/Registrator/RegistrationHeaders.h"
#include "shared/Registrator/SipUserAgentSettings.h"

namespace Rurezizer::Account {
class AccountService;
}
namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
}

namespace Registrator {

using SipUserAgent = Diriziv::UserAgent<Diriziv::Sip>;

// The push tokens a registration may carry, as the push token service holds them.
struct PushTokens {
    krel::string incomingCallToken;
    krel::string otherToken;
    krel::string incomingCallAppId;
    krel::string otherAppId;
};

// What a registration failure is reported as to the agent's owner.
struct RegistrationError {
    krel::string domain;
    std::int32_t code = 0;
    krel::string title;
    krel::string message;
};

class AgentHost {
public:
    virtual ~AgentHost();
    // A new SIP user agent for the account from the settings; null when none can be made.
    virtual std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings, const Account& account) = 0;
    // Whether the account's registration is wanted now (the collection's decision).
    virtual bool isRegistrationWanted(const Account& account);
    // The current push tokens; none when the service has no record.
    virtual krel::optional<PushTokens> pushTokens();
    // Whether the account has a call that has not ended.
    virtual bool hasActiveCall(const krel::string& accountId);
    virtual Rurezizer::Network::Type networkType();
};

class Agent {
public:
    using AccountCallback = krel::callback<void(const krel::string&)>;
    using ErrorCallback = krel::callback<void(const krel::string&, const RegistrationError&)>;
    using StateListener = krel::callback<void(State::Type)>;

    // Builds the user agent at once (not registering yet). `accounts` and `keys` may be null; they
    // must outlive the agent.
    Agent(AgentHost& host, Account account, Rurezizer::Account::AccountService* accounts,
          const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys);
    // Sends nothing: cancels the agent's posted work and frees the user agent.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // A user name and a host (name, or a non-zero IPv4 or IPv6 address).
    static bool isAccountUsable(const Account& account) noexcept;

    const krel::string& accountId() const noexcept { return _accountId; }
    const Account& account() const noexcept { return _account; }
    bool hasUserAgent() const noexcept { return _userAgent != nullptr; }
    SipUserAgent* userAgent() const noexcept { return _userAgent.get(); }
    // "sips" for the transport "tls" exactly, else "sip".
    const char* uriScheme() const noexcept;
    // The host's name, else its IPv6 or IPv4 address; empty when none is set.
    krel::string hostText() const;

    // ---- owner side
    // Called with the account id at the end of every handled state change.
    AccountCallback onStateChanged;
    // Called when the server refused the registration as forbidden.
    ErrorCallback onRegistrationError;
    AccountCallback onBalanceChanged;
    // Called when a received message summary differs from the one held.
    AccountCallback onMessageSummaryChanged;
    // Called with the real state when it differs from the one the listeners heard last.
    void addStateListener(StateListener listener);

    // ---- the registration feature: the account should be registered, or not
    // Registers now and keeps registering after failures (with a back-off) until `stop`.
    void start();
    // Unregisters and stops the reconnects.
    void stop();
    bool registrationWanted() const noexcept { return _wanted; }
    // The delay of the reconnect now scheduled; none when none is.
    krel::optional<std::int32_t> scheduledReconnectMs() const noexcept { return _scheduledReconnect; }

    // Registers again: over the running user agent when its settings are unchanged, else after
    // unregistering (then it registers once the unregistration has completed).
    void reregister();
    // Starts an unregistration; true when one is under way afterwards.
    bool unregister();
    // True when the running registration must be removed before the account registers again: a
    // registration is running and the account's settings (apart from the registration's dialog
    // data) differ from those the user agent was built with.
    bool mustUnregisterBeforeReregistration();
    // The registration record saved in the stored account; empty when none is.
    Sip::Settings::RegistrationState readSavedRegistrationState() const;

    State::Type getCurrentState() const;
    State::Type getCurrentRealState() const;
    // The server-granted lifetime, in the SIP registration's unit; 0 without a user agent.
    std::int32_t actualExpires() const;

    // ---- account and preference changes
    // The base's account update: the agent sees the change, then holds the new account.
    void updateAccount(Account account);
    // Rebuilds the user agent for pending account or preference changes while not registered.
    void applyPendingChanges();
    // Reads the flags of the preference keys that changed in the current notice.
    void onPreferencesChanged();

    // ---- headers
    // An empty selector sets a request rule, else a rule for the selected responses. False when the
    // rule was refused (see Sip::NonStandardHeaders).
    bool setHeaderRule(krel::string_ref method, krel::string_ref selector, krel::string_ref name,
                       krel::string_ref value);
    void removeHeaderRule(krel::string_ref method, krel::string_ref selector, krel::string_ref name);
    const Sip::NonStandardHeaders& headerRules() const noexcept { return *_headerRules; }
    void setLocation(krel::optional<RegistrationLocation> location);
    const krel::optional<RegistrationLocation>& location() const noexcept { return _location; }
    void setReachabilityStatus(Rurezizer::Network::Type type);
    void onPortaBillingHeader(krel::string_ref header);
    const Balance& balance() const noexcept { return _balance; }
    // Asks for a new balance: by registering again when the server reports it in its answers.
    void updateBalance();

    // ---- message-waiting indication (RegistratorAgent_MessageWaiting.cpp)
    // Subscribes to the account's message summaries when "vmcheck" and "subscribeForVoicemail" are on.
    void subscribeForMessageSummary();
    // A message-summary body the user agent received, on the subscription or unsolicited.
    void onMessageSummary(krel::string_ref body);
    const MessageSummary& messageSummary() const noexcept { return _messageSummary; }
    bool hasMessageSummarySubscription() const noexcept { return _messageSummarySubscription.get() != nullptr; }

private:
    void dropMessageSummarySubscription();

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

    // Registration scheduling
    void scheduleReconnect(State::Type reason);
    void cancelReconnect();
    State::Type reportedState(bool real) const;
    // The state for a log line's "State" field, without a log line of its own.
    const char* stateField() const;
    bool preferenceOn(bool (*read)(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys&)) const;

    AgentHost& _host;
    Rurezizer::Account::AccountService* _accounts;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* _keys;
    Account _account;
    krel::string _accountId;
    bool _hasError = false;
    std::vector<StateListener> _stateListeners;
    // The state the listeners heard last.
    krel::optional<State::Type> _announced;

    krel::shared_ptr<Sip::NonStandardHeaders> _headerRules;
    std::unique_ptr<SipUserAgent> _userAgent;
    // What the running user agent was built from (its registration record as then).
    krel::auto_ptr<SipUserAgentSettings> _running;
    krel::handle2 _portaBillingHandler;
    krel::handle2 _messageSummaryHandler;
    krel::auto_ptr<Sip::Subscription> _messageSummarySubscription;
    MessageSummary _messageSummary;
    krel::optional<RegistrationLocation> _location;
    Balance _balance;
    bool _balanceFromPortaBilling = false;
    bool _reregisterWhenUnregistered = false;
    // Redirections followed since the last Registered: a server that keeps redirecting (to itself,
    // or around a circle) is not followed for ever without a pause.
    std::int32_t _redirections = 0;
    bool _accountChangePending = false;
    bool _preferencesChangePending = false;

    // Registration scheduling: wanted, when the attempt started (seconds, 0 when reported), the
    // next back-off step.
    bool _wanted = false;
    double _startTime = 0;
    std::int32_t _nextBackoffMs = 500;
    krel::optional<std::int32_t> _scheduledReconnect;
    const char _reconnectTag = 0;
};

} // namespace Registrator
