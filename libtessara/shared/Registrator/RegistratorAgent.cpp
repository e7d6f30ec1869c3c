/*
 * Drives one account's SIP registration and keeps its user agent in step with the account. An
 * account change that alters the SIP settings raises the reset flag; refresh() then rebuilds the
 * user agent if no registration is live, and doRegister() compares the settings again and either
 * registers or unregisters first. _reregisterWhenUnregistered carries the wish to register across
 * that gap, and _running holds the settings compared against. The listeners and posted work set up
 * by the constructor are withdrawn by the destructor before the user agent is freed.
 */
#include "shared/Registrator/RegistratorAgent.h"

#include <algorithm>

#include "krel_incident.h"
#include "krel_message_loop.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/BroadSoft/Dfks.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Emergency/EmergencyLocationService.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/SavedRegistrationState.h"
#include "shared/Registrator/UserAgentSettingsComparison.h"

namespace Registrator {

namespace {

// The busy-lamp field reads its preferences from the agent's own keys (the SDK's, or a test's).
AgentWithDialogInfo::Services dialogInfoServices(const AgentBase& agent) {
    AgentWithDialogInfo::Services services = AgentWithDialogInfo::Services::fromSdk();
    // The readers look the keys up when they are called, not here: these services are built in the
    // constructor's initializer list, before its body hands the given keys to the base. They hold
    // the agent by reference, so they must not outlive it.
    services.maxActiveSubscribeTransactions = [&agent] {
        const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = agent.sharedKeys();
        // The limit travels as text, so the fallback without keys is text too.
        return keys ? keys->maxActiveSipSubscribeTransactions.getStringValue() : krel::string("15");
    };
    services.blfLogging = [&agent] {
        const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = agent.sharedKeys();
        return keys && keys->blf.enableLogging.getCurrentValue();
    };
    return services;
}

} // namespace

AgentHost::~AgentHost() = default;
krel::optional<PushTokens> AgentHost::pushTokens() {
    return {};
}
bool AgentHost::hasActiveCall(const krel::string&) {
    return false;
}
Rurezizer::Network::Type AgentHost::networkType() {
    return Rurezizer::Network::Type::Wifi;
}
std::unique_ptr<Rurezizer::Pelso::Agent> AgentHost::createRelayClient(const Account&, Rurezizer::Network::Type) {
    return nullptr;
}
Call::Base* AgentHost::callForEvent(const Rurezizer::EventHistory::CallEvent&) {
    return nullptr;
}
krel::shared_ptr<Call::Redirection::Manager> AgentHost::redirections() {
    return {};
}
krel::shared_ptr<Rurezizer::Emergency::EmergencyLocationService> AgentHost::emergencyLocations() {
    return {};
}

Agent::Agent(AgentHost& host, Rurezizer::Context* context, AgentController* controller, const Account& account,
             Rurezizer::Account::AccountService* accounts, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys)
    : AgentBase(AgentKind::regular, account.id().view(), context, controller, account),
      AgentWithPelso(static_cast<AgentBase&>(*this)),
      AgentWithRegistration(static_cast<AgentBase&>(*this)),
      AgentWithBalance(static_cast<AgentBase&>(*this)),
      AgentWithRlsPresence(static_cast<AgentBase&>(*this), _presence, nullptr),
      AgentWithDialogInfo(static_cast<AgentBase&>(*this), dialogInfoServices(*this)),
      AgentWithPush(static_cast<AgentBase&>(*this), context),
      _host(host),
      _accounts(accounts),
      _keys(keys),
      _headerRules(krel::make_shared<Sip::NonStandardHeaders>()) {
    // The given keys must be in place before the next step, which reads "pelsoDisabled" through
    // sharedKeys() once for the agent's life.
    if (keys)
        useSharedKeys(keys);
    if (const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* shared = sharedKeys())
        _pelsoDisabled = shared->pelsoDisabled.getCurrentValue();
    useRelayFactory([this](const Account& relayAccount, Rurezizer::Network::Type type) {
        return _host.createRelayClient(relayAccount, type);
    });
    useNetworkType([this] { return _host.networkType(); });
    addAccountListener(this, [this](const Account* previous, const Account& next, bool unchanged) {
        // The shortcut in mustUnregisterBeforeReregistration() holds only for the account the user
        // agent was built from. Left set, it would let a registration go on with the old account's
        // settings.
        _runningFromCurrentAccount = false;
        if (previous)
            onAccountReplaced(*previous, next);
        if (!unchanged)
            updateDfksClient(previous, next);
        // The base takes the new account once its listeners have run: what reads it waits a turn.
        krel::message_loop::post(krel::make_message([this] { onAccountTaken(); }), 0, krel::message::mode::immediate,
                                 this, nullptr, KREL_LOCATION);
    });
    addPreferenceHook(this, [this] { onPreferencesChanged(); });
    addNetworkListener(this, [this](Rurezizer::Network::Type type, const krel::network::interface_snapshot& interfaces) {
        onNetworkChanged(type, interfaces);
    });
    if (getAccount().dfks) {
        createDfksClient();
        pushDfksItems(nullptr, getAccount());
    }
    applyPresenceSettings(buildPresenceSettings());
    setUpUserAgent();
}

void Agent::onAccountTaken() {
    applyPresenceSettings(buildPresenceSettings());
    if (_accountNotice)
        _accountNotice(getAgentId());
}

bool Agent::isPresenceEnabled() const {
    return getAccount().presenceMethod == 1 || getAccount().presenceMethod == 2;
}

void Agent::withdrawPresence() {
    if (_userAgent)
        _userAgent->setPresence(nullptr);
}

void Agent::tick() {
    AgentBase::tick();
    heartBeatDialogEvents();
}

bool Agent::wantsTick() const {
    return AgentBase::wantsTick() || wantsHeartbeat();
}

Agent::~Agent() {
    // The owner's callbacks are emptied first, so that the teardown below cannot report to the
    // owner through them.
    onBalanceChanged = AccountCallback();
    removeAccountListener(this);
    removePreferenceHook(this);
    removeNetworkListener(this);
    onPeerCapabilitiesChanged = AccountCallback();
    _accountNotice = AccountCallback();
    // This follows the removal of the listeners because the account listener posts messages with
    // the agent as their source; cancelling earlier could leave room for a new one that runs on a
    // freed agent.
    krel::message_loop::cancel_all(this);
    // The waiting calls are ended while the agent's members still exist; with the posted work
    // cancelled, no later turn would settle them.
    failPendingDelayedCalls();
    // Nothing goes to the network from here: the subscription's dialog ends without an un-SUBSCRIBE.
    if (_messageSummarySubscription)
        _messageSummarySubscription->resetSilently();
    _messageSummarySubscription.reset();
    _messageSummaryHandler = krel::handle2();
    _portaBillingHandler = krel::handle2();
    if (_dfksClient)
        _dfksClient->stopSilently();
    _dfksClient.reset();
    // The busy-lamp subscriptions live on the user agent's engine as well.
    dropDialogSubscriptionsSilently();
    if (_userAgent)
        publishUserAgent(nullptr);
    // The view borrows the user agent, so it lets go before the object is freed.
    _pushView.attach(nullptr);
    _userAgent.reset();
}

bool Agent::isAccountUsable(const Account& account) noexcept {
    if (account.username.empty())
        return false;
    const krel::network::address& host = account.host;
    return !host.host.empty() || host.ipv4 != 0 ||
           std::any_of(host.ipv6.begin(), host.ipv6.end(), [](std::uint16_t group) { return group != 0; });
}

krel::string Agent::uriScheme() const {
    return krel::string(getAccount().transport.view() == krel::string_ref("tls") ? "sips" : "sip");
}

krel::string Agent::hostText() const {
    const krel::network::address& host = getAccount().host;
    if (!host.host.empty())
        return host.host;
    if (host.ipv4 == 0 && std::all_of(host.ipv6.begin(), host.ipv6.end(), [](std::uint16_t g) { return g == 0; }))
        return krel::string();
    // The port is cleared in a copy, so the formatter has none to write and the account's record
    // stays as it was.
    krel::network::address bare = host;
    bare.port = 0;
    return krel::network::address::host_to_string(bare, krel::string_ref());
}

// Pending changes come first, because the base's refresh may register and should then do so over
// the rebuilt user agent.
void Agent::refresh() {
    applyPendingChanges();
    AgentBase::refresh();
}

std::unique_ptr<Call::Base> Agent::readIncomingCall() {
    return AgentWithPush::readIncomingCall();
}

PushUserAgent* Agent::diriziv() {
    // Attached anew on each request, since the user agent may have been replaced or dropped since
    // the last one. Callers should ask again after a rebuild instead of keeping the pointer.
    _pushView.attach(_userAgent.get());
    return _userAgent ? &_pushView : nullptr;
}

bool Agent::readyForIncoming() const {
    // Mode 3 turns incoming calls off. The state is the one with the relay taken into account, so
    // an agent in PushHandshake is not ready even if its SIP registration is Registered.
    return getAccount().incomingCallsMode().value != 3 && getCurrentState() == State::Type::Registered;
}

void Agent::retire() {
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("Account deleted");
        s.add_field("State", stateField());
    }
    AgentBase::retire();
}

std::int32_t Agent::registrationIntervalMs() const {
    // The product is formed in 64 bits and then clamped: 3600 gives 3,600,000, while 4,000,000
    // would give 4,000,000,000, beyond the 32-bit range, and becomes 2,147,483,647. A negative
    // lifetime becomes 0.
    const std::int64_t ms = static_cast<std::int64_t>(actualExpires()) * 1000;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

bool Agent::registrationWantedNow() {
    // The collection is asked only after the feature wants the registration and an owner exists;
    // without an owner the answer is false.
    return wantsRegistration() && getOwner() && getOwner()->shouldRegister(getAccount());
}

void Agent::doRegister() {
    // A start time already set is kept, so repeated attempts are measured from the first one until
    // the time is cleared again.
    if (_startTime <= 0)
        _startTime = static_cast<double>(krel::time::performance_counter()) / krel::time::performance_frequency;
    if (mustUnregisterBeforeReregistration()) {
        if (_userAgent->registration().realState() != Sip::IRegistration::State::Unregistering)
            doUnregister();
        // Set after doUnregister(), which clears this flag; in the other order the account would
        // unregister and not come back.
        _reregisterWhenUnregistered = true;
        return;
    }
    setUpUserAgent();
    // The watch is armed before registerWithServer() so that a state change during that call is
    // not missed.
    watchRegistrationState(false);
    if (!_userAgent)
        return;
    Sip::IRegistration& registration = _userAgent->registration();
    switch (toAgentState(registration.state())) {
    case State::Type::Unregistering:
        // An unregistration is still under way, so the watcher meant for it takes over and this
        // attempt ends. The flag makes the registration start once that has completed.
        watchRegistrationState(true);
        _reregisterWhenUnregistered = true;
        return;
    case State::Type::Unauthorized:
    case State::Type::Error:
        // The registration gets its own record back, so its dialog data is carried over the reset
        // from the failed state.
        registration.reset(registration.registrationState());
        watchRegistrationState(false);
        break;
    default: break;
    }
    registration.registerWithServer();
}

bool Agent::doUnregister() {
    dropMessageSummarySubscription();
    // Without a user agent this flag alone decides between Error and NotRegistered, so an old
    // failure would otherwise still be reported after a deliberate unregistration.
    _hasError = false;
    _reregisterWhenUnregistered = false;
    if (!_userAgent) {
        // Nothing can be registered without a user agent; one is built for later use, and false
        // tells the caller that no unregistration is under way.
        setUpUserAgent();
        return false;
    }
    switch (toAgentState(_userAgent->registration().state())) {
    case State::Type::Registering:
    case State::Type::Registered:
        // As with registering, the watch precedes the request, here with the handler for the
        // unregistering phase. The Unregistering case below sends no second request but still
        // answers true.
        watchRegistrationState(true);
        _userAgent->registration().unregisterFromServer();
        return true;
    case State::Type::Unregistering: return true;
    default: return false;
    }
}

bool Agent::mustUnregisterBeforeReregistration() {
    if (!_userAgent || !_running)
        return false;
    using S = Sip::IRegistration::State;
    const S state = _userAgent->registration().state();
    // These three states leave nothing to remove from the server, and an unchanged account needs
    // no comparison. Registering, Registered and Unregistering go on to the full check.
    if (state == S::NotRegistered || state == S::Unauthorized || state == S::Error || _runningFromCurrentAccount)
        return false;
    krel::auto_ptr<SipUserAgentSettings> fresh = freshSettings();
    // The registration's dialog data never counts as a change.
    fresh->sip.Optional_.RegistrationState_ = _running->sip.Optional_.RegistrationState_;
    if (sameUserAgentSettings(*_running, *fresh))
        return false;
    // The decision has already been made; both bundles are written out as trees only so that the
    // log line can name where they differ.
    krel::xml::tree running(krel::stable_array<char>("settings"));
    krel::xml::tree wanted(krel::stable_array<char>("settings"));
    writeUserAgentSettings(*_running, running, "ua");
    writeUserAgentSettings(*fresh, wanted, "ua");
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        s.message("mustUnregisterBeforeReregistration TRUE, settings differ in %{}\n", settingsDifference(running, wanted));
        s.add_field("State", stateField());
    }
    return true;
}

Sip::Settings::RegistrationState Agent::readSavedRegistrationState() const {
    // Read in place where the service lends its stored tree: the record is copied out before
    // anything can replace the account, so the whole document need not be copied first.
    if (_accounts) {
        // The lent tree is tried first, then a shared copy that stays alive through the read.
        if (const Rurezizer::Account::Xml* stored = _accounts->getAccount(getAgentId()))
            return Registrator::readSavedRegistrationState(stored->root());
        if (krel::shared_ptr<const Rurezizer::Account::Xml> stored = _accounts->getAccountSettings(getAgentId()))
            return Registrator::readSavedRegistrationState(stored->root());
    }
    // Without a service or a stored document, the same reader runs over an empty tree, so callers
    // get an empty record and need no special case.
    return Registrator::readSavedRegistrationState(krel::xml::tree());
}

State::Type Agent::reportedState(bool real) const {
    if (!_userAgent) {
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
            s.message("getCurrentRealState: no diriziv\n");
        return _hasError ? State::Type::Error : State::Type::NotRegistered;
    }
    const Sip::IRegistration& registration = _userAgent->registration();
    const State::Type state = toAgentState(real ? registration.realState() : registration.state());
    // Slot 0 remembers the last logged state() and slot 1 the last logged realState(), so the two
    // queries do not disturb each other's logging.
    krel::optional<State::Type>& logged = _loggedState[real ? 1 : 0];
    if (logged && *logged == state)
        return state;
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        // The state is remembered only when a line is really written. One first seen while info
        // logging is off is therefore still logged once logging is on.
        logged = state;
        s.message(real ? "getCurrentRealState: return state: %{}\n" : "getCurrentState: return state: %{}\n",
                  State::name(state));
        s.add_field("State", State::name(state));
    }
    return state;
}

const char* Agent::stateField() const {
    if (!_userAgent)
        return State::name(_hasError ? State::Type::Error : State::Type::NotRegistered);
    return State::name(toAgentState(_userAgent->registration().state()));
}

State::Type Agent::getCurrentState() const {
    const std::int32_t mode = getAccount().incomingCallsMode().value;
    // In modes 1 and 4 a relay state other than PelsoNotRegistered hides the SIP state, whatever
    // it is. getCurrentRealState() skips this test.
    if ((mode == 1 || mode == 4) && wantsRegistration() && relayState() != Rurezizer::Pelso::Agent::PelsoNotRegistered)
        return State::Type::PushHandshake;
    return reportedState(false);
}

State::Type Agent::getCurrentRealState() const {
    return reportedState(true);
}

std::int32_t Agent::actualExpires() const {
    return _userAgent ? _userAgent->registration().actualExpires() : 0;
}

void Agent::onAccountReplaced(const Account& previous, const Account& next) {
    // The held record heard again (AgentBase::reapplyAccount): its settings are the same by
    // construction.
    if (&previous == &next)
        return;
    // Accounts that differ only in state the agent writes itself (the registration record) are the
    // same to the agent.
    krel::auto_ptr<SipUserAgentSettings> before = previous.createSipSettings();
    krel::auto_ptr<SipUserAgentSettings> after = next.createSipSettings();
    after->sip.Optional_.RegistrationState_ = before->sip.Optional_.RegistrationState_;
    // This only raises a request: the user agent is still in use here, and the rebuild waits for
    // applyPendingChanges() in the next refresh.
    if (!sameUserAgentSettings(*before, *after))
        setResetRequested(true);
}

void Agent::applyPendingChanges() {
    if (resetRequested() || _preferencesChangePending) {
        const State::Type state = _userAgent ? toAgentState(_userAgent->registration().state()) : State::Type::None;
        // A user agent that is Registering, Registered or Unregistering is kept, since replacing
        // it would drop a registration the server still holds; doRegister() handles that case by
        // unregistering first.
        if (!_userAgent || state == State::Type::NotRegistered || state == State::Type::Unauthorized ||
            state == State::Type::Error)
            setUpUserAgent();
    }
    // Both requests are used up even when the user agent was kept. The comparison in
    // mustUnregisterBeforeReregistration() does not read them.
    setResetRequested(false);
    _preferencesChangePending = false;
}

bool Agent::setHeaderRule(krel::string_ref method, krel::string_ref selector, krel::string_ref name,
                          krel::string_ref value) {
    return selector.empty() ? _headerRules->setHeaderRule(method, name, value)
                            : _headerRules->setHeaderRule(method, selector, name, value);
}

void Agent::removeHeaderRule(krel::string_ref method, krel::string_ref selector, krel::string_ref name) {
    if (selector.empty())
        _headerRules->removeHeaderRule(method, name);
    else
        _headerRules->removeHeaderRule(method, selector, name);
}

// This overload belongs to the balance feature and is separate from the agent's refresh() without
// arguments. When the server reports the balance itself, `reschedule` has no effect, because the
// new value comes with the answer to a REGISTER.
void Agent::refresh(bool reschedule) {
    if (_balanceFromPortaBilling)
        updateBalance();
    else
        AgentWithBalance::refresh(reschedule);
}

void Agent::updateBalance() {
    if (!_balanceFromPortaBilling)
        return;
    // Only a Registered account is renewed; in other states the request is dropped and not queued.
    // The call goes straight to the registration, bypassing doRegister(), so it neither compares
    // settings nor starts the attempt's clock.
    if (_userAgent && _userAgent->registration().state() == Sip::IRegistration::State::Registered)
        _userAgent->registration().registerWithServer();
}

} // namespace Registrator
