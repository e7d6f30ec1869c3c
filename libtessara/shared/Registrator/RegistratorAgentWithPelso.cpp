// The hand-off of the account's registration between the application and the relay: the delivery's
// host operations, the about-to-register request before every local registration, the lease reports
// while the agent is registered itself and the not-registered reports when it stops.
#include "shared/Registrator/RegistratorAgentWithPelso.h"

#include <algorithm>
#include <atomic>

#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/NetworkStatusService.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace {

// Incremented for every push-triggered state report; the first one gets 1.
std::atomic<std::int32_t> reportSequence{0};

void debug(const char* text) {
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("%{}", text);
}

} // namespace

void AgentWithPelso::ReportRegistrationStateData::cancel() {
    if (owner)
        owner->_delivery->cancelPendingReport();
}

AgentWithPelso::AgentWithPelso(AgentBase& agent)
    : _agent(agent), _delivery(std::make_unique<PelsoRegistrationStateDelivery>(*this)) {
    _agent.addNetworkListener(this, [this](Rurezizer::Network::Type type, const krel::network::interface_snapshot& s) {
        onNetworkChanged(type, s);
    });
    _agent.addAccountListener(this, [this](const Account* previous, const Account& next, bool unchanged) {
        onAccountUpdated(previous, next, unchanged);
    });
}

AgentWithPelso::~AgentWithPelso() {
    if (_pushCompletion) {
        _pushCompletion->completion.reset();
        _pushCompletion->owner = nullptr;
        _pushCompletion.reset();
    }
    _reReportSource.cancel_all();
    _agent.removeAccountListener(this);
    _agent.removeNetworkListener(this);
    _pushTestResult = PushTestCallback();
    _missedCallsNotice = NoticeHook();
    _incomingCallsNotice = NoticeHook();
    _pendingMessagesNotice = NoticeHook();
    _clockOffsetNotice = NoticeHook();
    _delivery.reset();
    _retrySource.cancel_all();
    _reReportSource.cancel_all();
    _source.cancel_all();
    _relay.reset();
}

// ---- seams

Rurezizer::Network::Type AgentWithPelso::currentNetworkType() const {
    if (_networkType)
        return _networkType();
    try {
        if (auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock())
            return status->getNetworkType();
    } catch (const krel::exception&) {
        // No registry (a test bench, shutdown): no network known.
    }
    return Rurezizer::Network::Type::None;
}

AgentWithPelso::LifecycleState AgentWithPelso::currentLifecycleState() const {
    if (_lifecycleState)
        return _lifecycleState();
    try {
        if (const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock())
            return lifecycle->state();
    } catch (const krel::exception&) {
    }
    return LifecycleState::Active();
}

bool AgentWithPelso::pushMode() const {
    const std::int32_t mode = _agent.getAccount().incomingCallsMode().value;
    return mode == 1 || mode == 4;
}

bool AgentWithPelso::sipAccount() const {
    const AccountKind kind = _agent.getAccount().kind;
    return kind == AccountKind::Sip || kind == AccountKind::Unknown;
}

std::int32_t AgentWithPelso::lease() const {
    return _relay ? _relay->lease() : _agent.getAccount().pelsoExpires;
}

// ---- the delivery's host

double AgentWithPelso::currentTime() const {
    const std::int64_t monotonic = krel::time::performance_counter();
    if (!_clockAnchored) {
        _clockAnchored = true;
        _wallAnchor = krel::time::now_seconds_since_2001().value;
        _monotonicAnchor = monotonic;
    }
    return _wallAnchor + static_cast<double>(monotonic - _monotonicAnchor) / krel::time::performance_frequency;
}

bool AgentWithPelso::isNetworkAvailable() const {
    return currentNetworkType() != Rurezizer::Network::Type::None;
}

bool AgentWithPelso::isRelayRequestRunning() const {
    return _relay && _relay->locallyRegisteredPending();
}

bool AgentWithPelso::startRelayRequest(std::int32_t leaseSeconds, PelsoRegistrationStateDelivery::Completion completion) {
    if (!_relay)
        return false;
    return _relay->reportLocallyRegistered(leaseSeconds, std::move(completion));
}

void AgentWithPelso::cancelRelayRequest() {
    if (_relay)
        _relay->cancelLocallyRegistered(false);
}

void AgentWithPelso::scheduleRetry(std::int32_t delayMs) {
    _retrySource.cancel_all();
    _retrySource.post_delayed(krel::make_message([this] {
                                  debug("PELSO registration-state retry timer fired\n");
                                  _delivery->onRetryTimer();
                              }),
                              delayMs);
}

void AgentWithPelso::cancelRetry() {
    _retrySource.cancel_all();
}

void AgentWithPelso::onRelayReply(PelsoRegResult result, bool mayReregister) {
    onPelsoResult(result, mayReregister);
}

void AgentWithPelso::onStaleRelayReply(PelsoRegResult result) {
    debug("Stale PELSO REGISTERED result - skipping registration-state bookkeeping\n");
    afterPelsoResult(result);
}

// ---- the hand-off

void AgentWithPelso::startLocalRegistration() {
    _delivery->localRegistrationStarting();
    startAboutToRegister();
}

void AgentWithPelso::startAboutToRegister() {
    updatePelsoAgent();
    _relayState = 0;
    _lastRelayExchange = currentTime();
    if (!_relay) {
        // No relay to ask: nothing holds the registration but the application.
        _relayState = RelayClient::PelsoNotRegistered;
        debug("AgentWithPelso::startAboutToRegister: no relay client, registering without a hand-off\n");
        return;
    }
    if (_relay->aboutToRegisterPending()) {
        debug("previous aboutToRegister pending, wait for it to finish\n");
        return;
    }
    const std::int32_t generation = _delivery->beginAboutToRegister(_relay->lease());
    const bool started = _relay->aboutToRegister(
        [this, generation](PelsoRegResult result) { onAboutToRegisterDone(generation, result); });
    if (started) {
        if (AgentWithRegistration* registration = _agent.registrationFeature())
            registration->onPelsoStateChanged(_relayState);
        return;
    }
    _delivery->cancelAboutToRegister(generation);
    debug("previous aboutToRegister pending, wait for it to finish\n");
}

void AgentWithPelso::onAboutToRegisterDone(std::int32_t generation, PelsoRegResult result) {
    _delivery->onAboutToRegisterOutcome(generation, result.outcome);
    onPelsoResult(result, true);
}

void AgentWithPelso::retryAboutToRegister() {
    const AgentWithRegistration* registration = _agent.registrationFeature();
    if (registration && registration->wantsRegistration())
        startAboutToRegister();
    else
        debug("stale ABOUT retry dropped - local registration is no longer wanted\n");
}

void AgentWithPelso::onPelsoResult(PelsoRegResult result, bool mayReregister) {
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("onPelsoResult with result %{}\n", RelayClient::resultText(result.result));
        s.add_field("State", State::name(_agent.getCurrentState()));
    }
    if (result.pelsoState != _relayState) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("onPelsoResult from %{} to %{}\n", RelayClient::pelsoStateText(_relayState),
                      RelayClient::pelsoStateText(result.pelsoState));
            s.add_field("State", State::name(_agent.getCurrentState()));
        }
        _relayState = result.pelsoState;
        _lastRelayExchange = currentTime();
        if (!pushMode()) {
            debug("onPelsoResult, push is off, ignored\n");
            completePush();
            return;
        }
        if (mayReregister)
            if (AgentWithRegistration* registration = _agent.registrationFeature())
                registration->onPelsoStateChanged(_relayState);
    }
    afterPelsoResult(result);
}

void AgentWithPelso::afterPelsoResult(PelsoRegResult result) {
    if (result.result == RelayClient::Success && result.incomingCallCount > 0 && _locallyRegistered) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("onPelsoResult, we have %{} missed calls, get some more\n", result.incomingCallCount);
            s.add_field("State", State::name(_agent.getCurrentState()));
        }
        _delivery->reportLocallyRegistered(lease());
        return;
    }
    completePush();
}

void AgentWithPelso::completePush() {
    if (!_pushCompletion || !_pushCompletion->completion)
        return;
    CompletionInfo info;
    info.status = 1;
    // Once: a later reply (a lease report, another hand-off) is not the push's answer. Taken out
    // first, since the completion may start another report, which replaces the record.
    PushCompletion completion = std::move(_pushCompletion->completion);
    _pushCompletion->completion.reset();
    completion(info);
}

void AgentWithPelso::onLocallyRegistered() {
    updatePelsoAgent();
    _delivery->reportLocallyRegistered(lease());
    if (pushMode())
        scheduleReReport();
    _locallyRegistered = true;
}

void AgentWithPelso::scheduleReReport() {
    _reReportSource.cancel_all();
    const std::int32_t seconds = std::max(lease() - 10, 2);
    _reReportPending = true;
    _reReportSource.post_delayed(krel::make_message([this] {
                                     _reReportPending = false;
                                     _delivery->reportLocallyRegistered(lease());
                                     scheduleReReport();
                                 }),
                                 seconds * 1000);
}

void AgentWithPelso::reportNotRegistered(NotRegisteredReportReason reason) {
    updatePelsoAgent();
    _delivery->reportNotRegistered(reason);
    _reReportSource.cancel_all();
    _reReportPending = false;
    _locallyRegistered = false;
}

void AgentWithPelso::reportUnregisteredUnderPush() {
    if (!pushMode())
        return;
    updatePelsoAgent();
    _delivery->reportNotRegistered(NotRegisteredReportReason::BackgroundUnregistration);
    _reReportSource.cancel_all();
    _reReportPending = false;
    _locallyRegistered = false;
}

void AgentWithPelso::accountWillUnregister() {
    if (pushMode()) {
        // The relay keeps the account reachable; the unregistration that follows reports itself.
        _delivery->registrationNoLongerWanted();
        return;
    }
    debug("AgentWithPelso::accountWillUnregister() - initialize agent\n");
    updatePelsoAgent();
    _relayState = 0;
    _lastRelayExchange = currentTime();
    reportNotRegistered(sipAccount() ? NotRegisteredReportReason::LocalRegistrationDisabled
                                     : NotRegisteredReportReason::NonSipUnregistration);
}

void AgentWithPelso::reportCurrentState() {
    updatePelsoAgent();
    if (_locallyRegistered) {
        _delivery->reportLocallyRegistered(lease());
        if (pushMode())
            scheduleReReport();
        return;
    }
    _delivery->reportNotRegistered(NotRegisteredReportReason::StateSynchronization);
    _reReportSource.cancel_all();
    _reReportPending = false;
}

AgentWithPelso::ReportHandle AgentWithPelso::reportRegistrationState(PushCompletion completion) {
    if (_pushCompletion) {
        _pushCompletion->completion.reset();
        _pushCompletion.reset();
    }
    auto record = krel::make_shared<ReportRegistrationStateData>();
    record->owner = this;
    record->completion = std::move(completion);
    record->sequence = ++reportSequence;
    _pushCompletion = record;
    reportCurrentState();
    return ReportHandle(std::move(record));
}

bool AgentWithPelso::isDeliveryInProgress() const {
    return _delivery->isDeliveryInProgress();
}

bool AgentWithPelso::isBusyWithRelay() const {
    const bool outstanding = _relay && (_relay->aboutToRegisterPending() || _relay->locallyRegisteredPending());
    return outstanding || _delivery->isHandoffActive() || _delivery->isDeliveryInProgress();
}

void AgentWithPelso::refresh() {
    if (_firstRefresh) {
        if (currentLifecycleState() == LifecycleState::Background())
            reportCurrentState();
        _firstRefresh = false;
    }
    if (!_relay)
        return;
    if (_locallyRegistered && currentTime() - _lastRelayExchange >= lease()) {
        _delivery->reportLocallyRegistered(lease());
        scheduleReReport();
    }
    _delivery->onRetryTimer();
}

void AgentWithPelso::onAccountUpdated(const Account*, const Account&, bool unchanged) {
    if (!unchanged)
        _delivery->accountReplaced();
}

void AgentWithPelso::onNetworkChanged(Rurezizer::Network::Type type, const krel::network::interface_snapshot&) {
    if (_relay)
        _relay->setNetworkType(type);
    if (type != Rurezizer::Network::Type::None)
        _delivery->onRetryTimer();
}

} // namespace Registrator
