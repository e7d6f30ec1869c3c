/*
 * Turns account, lifecycle, location, relay and timer events into calls of doRegister and
 * doUnregister. refresh compares what is wanted now with what was wanted last time and goes to
 * reregister or unregister. reregister starts the pre-registration actions and ends in
 * attemptRegister, the gate before doRegister, which is entered again when an action succeeds or
 * the relay reports state 2. scheduleReconnect leads back to reregister through its timer, so each
 * further failure finds a later entry of the delay table until cancelReconnect or unregister
 * resets the index. State notices are posted, not raised inside the call that caused them.
 */
#include "shared/Registrator/RegistratorAgentWithRegistration.h"

#include <algorithm>

#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_time.h"
#include "krel_time_format.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/PreRegAction_WaitForLocation.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentWithPelso.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

namespace {

double nowSeconds() {
    return krel::time::now_seconds_since_2001().value;
}

// The limits themselves are accepted, so (90, 180) passes and (95, 10) does not. A NaN fails the
// comparisons and counts as invalid.
bool isValid(double latitude, double longitude) {
    return latitude >= -90 && latitude <= 90 && longitude >= -180 && longitude <= 180;
}

// Only these modes make attemptRegister hold back during PushHandshake; an account in another mode
// goes on to doRegister in that state.
bool isPushMode(const Account& account) {
    const std::int32_t mode = account.incomingCallsMode().value;
    return mode == 1 || mode == 4;
}

// While registration is wanted, such an account registers again on every background refresh, and
// on its first valid fix even when already registered.
bool isKeepAwake(const Account& account) {
    return account.incomingCallsMode().value == 2;
}

void debug(const char* text) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("%{}", text);
}

} // namespace

krel::string AgentWithRegistration::ReconnectMessage::text() const {
    krel::string out;
    krel::string when;
    try {
        when = krel::time::format_rfc1123(krel::time::calendar_from_seconds_since_2001(nextUpdateTime));
    } catch (const std::exception&) {
        // A time outside the calendar's range is shown as nothing rather than failing the log line.
    }
    // Cancelling clears the message and the interval but leaves nextUpdateTime, so with armed 0
    // the time shown is not that of a pending reconnect.
    krel::format(out, "ReconnectMessage{ interval: %{}, nextUpdateTime: %{}, armed: %{} }", interval, when,
                 message.holds() || armed() ? 1 : 0);
    return out;
}

AgentWithRegistration::AgentWithRegistration(AgentBase& agent) : _agent(agent) {
    _agent.addAccountListener(this, [this](const Account* previous, const Account& next, bool unchanged) {
        onAccountChanged(previous, next, unchanged);
    });
    watchUserAgentOverride();
}

void AgentWithRegistration::watchUserAgentOverride() {
    // The keys may come after the part is made (the agent hands them to its base in its own
    // constructor, or the preference service loads later): the first refresh that finds them watches.
    if (_watchingUserAgentOverride)
        return;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = _agent.sharedKeys();
    if (!keys)
        return;
    _watchingUserAgentOverride = true;
    // skip(1) passes over the first value delivered, so subscribing does not itself cause a
    // registration; later values do, if one is wanted at that moment.
    add(keys->userAgentOverride.getStringValueOnBelt().skip(1).subscribe([this](const krel::string&) {
        if (_wantsRegistration)
            reregister();
    }));
}

AgentWithRegistration::~AgentWithRegistration() {
    // Posted messages capture this, so they are cancelled before anything else is taken down.
    _source.cancel_all();
    // With the flag down, a callback that still arrives during the teardown and reaches reregister
    // returns at once.
    _wantsRegistration = false;
    if (Rurezizer::LocationEngine* engine = locationEngine())
        engine->unsubscribeFromLocationChanges(this);
    _reconnect.message.reset();
    _reconnect.interval = 0;
    _preRegActions.reset();
    _agent.removeAccountListener(this);
}

void AgentWithRegistration::usePreRegActionFactories(std::vector<PreRegFactory> factories) {
    _factories = std::move(factories);
    // Kept apart from the list so that an empty list means no actions at all, instead of falling
    // back to the default factories.
    _factoriesGiven = true;
}

AgentWithRegistration::LifecycleState AgentWithRegistration::currentLifecycleState() const {
    if (_lifecycleState)
        return _lifecycleState();
    if (const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock())
        return lifecycle->state();
    return LifecycleState::Active();
}

Rurezizer::LocationEngine* AgentWithRegistration::locationEngine() const {
    if (_locationEngine)
        return _locationEngine;
    return _agent.getContext() ? _agent.getContext()->locationEngine() : nullptr;
}

krel::string AgentWithRegistration::locationPolicy() const {
    // Without keys the policy reads as "none", which makes refresh drop the location subscription
    // and onLocation start no registration.
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = _agent.sharedKeys();
    return keys ? keys->regLocationPolicy.getStringValue() : krel::string("none");
}

std::int32_t AgentWithRegistration::locationIntervalSeconds() const {
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = _agent.sharedKeys();
    if (!keys)
        return 60;
    return PreRegAction::parseLocationIntervalSeconds(keys->regLocationPolicyIntervalSeconds.getStringValue().view());
}

bool AgentWithRegistration::isSipAccount() const {
    const AccountKind kind = _agent.getAccount().kind;
    // An account of unknown kind is handled as a SIP account in the reports to the relay.
    return kind == AccountKind::Sip || kind == AccountKind::Unknown;
}

// ---- the refresh step

void AgentWithRegistration::refresh() {
    KREL_ASSERT_SEQUENCE(_sequence);
    watchUserAgentOverride();
    const Account& account = _agent.getAccount();
    AgentController* owner = _agent.getOwner();
    // An agent without an owner is not wanted registered, so losing the owner leads to unregister
    // on the next refresh.
    const bool should = owner && owner->shouldRegister(account);
    const LifecycleState lifecycle = currentLifecycleState();

    if (Rurezizer::LocationEngine* engine = locationEngine()) {
        if (locationPolicy().view() == krel::string_ref("none") || !should) {
            // Also reached when registration is no longer wanted, so an unregistered account does
            // not keep asking for positions.
            engine->unsubscribeFromLocationChanges(this);
        } else {
            Rurezizer::LocationEngine::SubscriptionOptions options;
            // Read on every refresh, so a changed interval preference takes effect with the next
            // one.
            options.minimumIntervalSeconds = locationIntervalSeconds();
            options.option = 1;
            options.callback = [this](const krel::optional<Rurezizer::Location>& location) { onLocation(location); };
            engine->subscribeForLocationChanges(this, std::move(options));
        }
    }

    // Every state other than Background gives 1, so a move between two such states is not a change
    // and does not register again.
    const std::int32_t mode = lifecycle == LifecycleState::Background() ? 2 : 1;
    // _lifecycleMode starts at 0, which neither state yields, so the first refresh acts even when
    // registration is not wanted. After that, going from foreground to background (1 to 2) is
    // enough to register again.
    if (should != _wantsRegistration || mode != _lifecycleMode || _accountChanged) {
        _lifecycleMode = mode;
        _wantsRegistration = should;
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("account %{} %{} register, lifecycle=%{}, keepAwake=%{}\n", account.title,
                      should ? "WILL" : "won't", lifecycle.to_string(), isKeepAwake(account) ? 1 : 0);
            s.add_field("State", State::name(_agent.getCurrentState()));
        }
        if (should)
            reregister();
        else
            unregister();
    } else if ((isKeepAwake(account) && lifecycle == LifecycleState::Background()) ||
               _agent.getCurrentState() == State::Type::Error) {
        // Nothing changed, but a keep-awake account in the background, or an agent in Error, still
        // gets a new attempt on each refresh, without waiting for the reconnect timer.
        if (should)
            reregister();
    }
    // Cleared only after the decision above has used it; otherwise each later refresh would
    // register again.
    _accountChanged = false;
}

void AgentWithRegistration::reregister() {
    KREL_ASSERT_SEQUENCE(_sequence);
    debug("AgentWithRegistration::reregister()\n");
    if (!_wantsRegistration)
        return;
    _lastReregisterTime = krel::time::now_seconds_since_2001();
    // Drops actions left from an earlier attempt, so that attemptRegister is not held back by them
    // when the new attempt has none.
    _preRegActions.reset();

    std::vector<krel::auto_ptr<PreRegAction::Agent>> actions;
    const Account& account = _agent.getAccount();
    if (_factoriesGiven) {
        // A factory may return null, meaning that it has no action for this account.
        for (const PreRegFactory& factory : _factories)
            if (factory)
                if (krel::auto_ptr<PreRegAction::Agent> action = factory(account))
                    actions.push_back(std::move(action));
    } else {
        Rurezizer::AgentFactoryList<PreRegAction::Agent>& list = PreRegAction::preRegActionFactories();
        for (std::int32_t i = 0; i < list.size(); ++i)
            if (list.at(i).factory)
                if (krel::auto_ptr<PreRegAction::Agent> action = list.at(i).factory(account))
                    actions.push_back(std::move(action));
    }
    if (!actions.empty()) {
        // Stored before triggerNow, so that a completion arriving during that call finds the
        // collection to release.
        _preRegActions = std::make_unique<PreRegAction::AgentCollection>(std::move(actions));
        _preRegActions->setAgent(&_agent);
        (void)_preRegActions->triggerNow(
            [this](PreRegAction::Agent* action, bool ok) { onPreRegActionComplete(action, ok); });
    }
    // The relay is told that a local registration starts and is asked to give its own up.
    if (AgentWithPelso* relay = _agent.pelsoFeature())
        relay->startLocalRegistration();
    // While an action runs this returns at the first check, and onPreRegActionComplete calls it
    // again.
    attemptRegister();
}

void AgentWithRegistration::attemptRegister() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_preRegActions) {
        debug("AgentWithRegistration::attemptRegister, SKIP - preRegAction active\n");
        return;
    }
    if (isPushMode(_agent.getAccount()) && _agent.getCurrentState() == State::Type::PushHandshake) {
        debug("AgentWithRegistration::attemptRegister, SKIP - push handshake\n");
        return;
    }
    debug("AgentWithRegistration::attemptRegister() - reregister\n");
    doRegister();
}

bool AgentWithRegistration::unregister() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Reset even when no reconnect is pending, so the next registration's failures start again at
    // 500 ms.
    _reconnectIndex = 0;
    if (_reconnect.armed()) {
        debug("AgentWithRegistration::canceling reconnect\n");
        _reconnect.message.reset();
        _reconnect.interval = 0;
    }
    if (AgentWithPelso* relay = _agent.pelsoFeature())
        relay->accountWillUnregister();
    const bool started = doUnregister();
    // No unregistration is under way, so no state change will follow to inform others; the notice
    // is posted here instead.
    if (!started) {
        if (AgentWithPelso* relay = _agent.pelsoFeature(); relay && isSipAccount())
            relay->reportUnregisteredUnderPush();
        postStateNotice();
    }
    return started;
}

bool AgentWithRegistration::scheduleReconnect(State::Type state) {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::int32_t interval = unauthorizedRetryMs;
    // An Unauthorized failure waits an hour and leaves the index alone, so it does not lengthen
    // the delays of other failures.
    if (state != State::Type::Unauthorized) {
        // Successive failures wait 500, 1000 and 2000 ms, then 4000 ms seven times, then 20000 ms.
        // The index stops at the last entry, so the eleventh failure and those after it wait 20
        // seconds.
        interval = reconnectDelaysMs[static_cast<std::size_t>(_reconnectIndex)];
        if (_reconnectIndex < static_cast<std::int32_t>(reconnectDelaysMs.size()) - 1)
            ++_reconnectIndex;
    }
    const double now = nowSeconds();
    const krel::time::absolute_time next{now + interval / 1000.0};
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Scheduling new reconnect\n");
        s.add_field("New interval", static_cast<std::int64_t>(interval));
        s.add_field("Next update time", next.value);
        s.add_field("State", State::name(state));
    }
    if (_reconnect.armed()) {
        // The sooner reconnect wins and a tie keeps the pending one. With one due in 4 seconds, an
        // Unauthorized failure is ignored; with the hour-long one pending, a 500 ms one replaces
        // it. The index has already advanced even when the request is ignored.
        if (next >= _reconnect.nextUpdateTime) {
            if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
                s.message("Ignoring new reconnect as it's later than the existing one\n");
                s.add_field("Current message", _reconnect.text());
                s.add_field("State", State::name(state));
            }
            return false;
        }
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
            s.message("Cancelling existing reconnect as new interval is sooner\n");
            s.add_field("Current message", _reconnect.text());
            s.add_field("State", State::name(state));
        }
        _reconnect.message.reset();
        _reconnect.interval = 0;
    }
    // Setting the interval is what makes armed() true, so it must be set and cleared together with
    // the message.
    _reconnect.interval = interval;
    _reconnect.nextUpdateTime = next;
    _reconnect.message = krel::make_message([this] { onReconnectTimer(); });
    _reconnect.message.post_delayed(interval);
    return true;
}

void AgentWithRegistration::onReconnectTimer() {
    // Disarmed before registering. Otherwise the next failure would be compared with this
    // reconnect's past time, count as later and be ignored, and the retries would stop. The index
    // is kept, so the delays go on growing.
    _reconnect.message.reset();
    _reconnect.interval = 0;
    reregister();
}

bool AgentWithRegistration::cancelReconnect() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Must come before the armed check: when an attempt started by the timer succeeds, nothing is
    // armed any more. After three failures the index is 3, and without the reset the next failure
    // would wait 4000 ms instead of 500.
    _reconnectIndex = 0;
    if (!_reconnect.armed())
        return false;
    debug("AgentWithRegistration::canceling reconnect\n");
    _reconnect.message.reset();
    _reconnect.interval = 0;
    return true;
}

krel::optional<std::int32_t> AgentWithRegistration::scheduledReconnectMs() const noexcept {
    if (!_reconnect.armed())
        return {};
    // This is the full delay as scheduled, not the time still left.
    return _reconnect.interval;
}

void AgentWithRegistration::onPelsoStateChanged(std::int32_t pelsoState) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const State::Type state = _agent.getCurrentState();
    if (pelsoState == 2) {
        _handoffRetryIndex = 0;
        // An attempt already in Registering is left to finish.
        if (_wantsRegistration && state != State::Type::Registering)
            attemptRegister();
    } else if (pelsoState == 1) {
        if (state == State::Type::Registered) {
            _handoffRetryIndex = 0;
            _agent.refresh();
        } else if (state == State::Type::PushHandshake && _wantsRegistration) {
            // The cast drops the fraction: the waits are 500, 750, 1125, 1687 ms and so on up to
            // 8542, which then repeats. The index returns to 0 when the relay reports 2, or
            // reports 1 while the agent is Registered.
            const auto delay = static_cast<std::int32_t>(handoffRetryDelaysMs[static_cast<std::size_t>(_handoffRetryIndex)]);
            if (_handoffRetryIndex < static_cast<std::int32_t>(handoffRetryDelaysMs.size()) - 1)
                ++_handoffRetryIndex;
            _source.post_delayed(krel::make_message([this] {
                                     if (_handoffRetry)
                                         _handoffRetry();
                                     else if (AgentWithPelso* relay = _agent.pelsoFeature())
                                         relay->retryAboutToRegister();
                                 }),
                                 delay);
        } else if (state == State::Type::NotRegistered && !_wantsRegistration) {
            // The relay may hold a registration nobody wants any more: it is told the account is
            // not registered here.
            if (AgentWithPelso* relay = _agent.pelsoFeature())
                relay->reportNotRegistered(isSipAccount() ? NotRegisteredReportReason::BackgroundUnregistration
                                                          : NotRegisteredReportReason::NonSipUnregistration);
        }
    }
    postStateNotice();
}

void AgentWithRegistration::onAccountChanged(const Account*, const Account&, bool unchanged) {
    // Only noted here; the next refresh acts on it.
    _accountChanged = !unchanged;
}

void AgentWithRegistration::onLocation(const krel::optional<Rurezizer::Location>& location) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!location || !isValid(location->latitude, location->longitude))
        return;
    // Read before setLocation, since afterwards the stored position would be the new one and every
    // fix would look like a repeat.
    const krel::optional<RegistrationLocation> previous = _agent.getLocation();
    const bool hadValid = previous && isValid(previous->latitude, previous->longitude);
    _agent.setLocation(RegistrationLocation{location->latitude, location->longitude, location->accuracy});
    // Only the first valid fix may start a registration. Later ones just update the stored
    // position, so movement does not cause repeated registrations.
    if (locationPolicy().view() == krel::string_ref("none") || hadValid)
        return;
    if (!_wantsRegistration)
        return;
    const Account& account = _agent.getAccount();
    if (!isKeepAwake(account)) {
        const State::Type state = _agent.getCurrentState();
        // The agent is already registered or on its way, so the fix is only stored.
        if (state == State::Type::Registered || state == State::Type::Registering)
            return;
    }
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("account %{} got valid location and WILL register, lifecycle=%{}, keepAwake=%{}\n", account.title,
                  currentLifecycleState().to_string(), isKeepAwake(account) ? 1 : 0);
        s.add_field("State", State::name(_agent.getCurrentState()));
    }
    reregister();
}

void AgentWithRegistration::onPreRegActionComplete(PreRegAction::Agent*, bool ok) {
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("Pre-reg action complete");
        s.add_field("Result", ok ? "1" : "0");
        s.add_field("State", State::name(_agent.getCurrentState()));
    }
    // The collection is running this completion: it is destroyed from a later message.
    if (_preRegActions)
        _source.post(krel::make_message(
            [finished = std::shared_ptr<PreRegAction::AgentCollection>(_preRegActions.release())] {}));
    // _preRegActions is null by now, so attemptRegister passes its first check. After a failed
    // action no registration starts here and only the notice goes out.
    if (ok)
        attemptRegister();
    postStateNotice();
}

void AgentWithRegistration::postStateNotice() {
    // Runs after the current call has returned, so listeners do not re-enter a half-finished step;
    // being posted through _source, it is cancelled by the destructor.
    _source.post(krel::make_message([this] { notifyStateChanged(); }));
}

void AgentWithRegistration::notifyStateChanged() {
    _agent.raiseRegistrationState();
}

} // namespace Registrator
