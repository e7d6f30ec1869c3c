/*
 * Works as a state machine driven by the host's calls, the retry timer and the relay's replies.
 * Losing the registration goes through reportNotRegistered, which settles the claim, and
 * deliverNotRegistered, which settles the hand-off; startReport then sends. The reply comes back
 * through onReply, which completes the hand-off or asks scheduleNextAttempt for a timer that leads
 * to onRetryTimer. _pendingReport tells what the request in flight stands for, and the generations
 * tell whether its reply still counts, so code that cancels a request also moves the report
 * generation on.
 */
#include "shared/Registrator/RegistratorPelsoRegistrationStateDelivery.h"

#include <cmath>
#include <limits>

#include "krel_incident.h"

namespace Registrator {

namespace {

using Report = PelsoRegistrationStateDelivery::PendingReport;
using Claim = PelsoRegistrationStateDelivery::AboutToRegisterClaim;

// These texts end up in log fields; no decision depends on them.
constexpr const char* causeLocalRegistrationStarts = "local registration starts";
constexpr const char* causeDeadlinePassed = "the lease deadline passed";
constexpr const char* causeRegisteredAgain = "locally registered again";
constexpr const char* causeReset = "the delivery was reset";
constexpr const char* causeAccountReplaced = "the account was replaced";
constexpr const char* causeSuperseded = "the report was canceled or replaced";
constexpr const char* causeDeadlinePassedWhileRunning = "the lease deadline passed while the request was running";

// Generations only need to differ from the ones still held by replies in flight; wrapping keeps the
// increment defined however long an agent lives.
void bump(std::int32_t& generation) noexcept {
    // The sum is done unsigned because signed overflow is undefined: 2147483647 is followed by
    // -2147483648.
    generation = static_cast<std::int32_t>(static_cast<std::uint32_t>(generation) + 1u);
}

// Whole seconds towards zero, clamped into 64 bits for the log field.
std::int64_t truncatedSeconds(double seconds) noexcept {
    // NaN has to go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(seconds))
        return 0;
    // 9.2e18 lies just below 2^63 (about 9.223e18), so whatever passes both limits fits the cast;
    // infinities are caught here too.
    if (seconds >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    if (seconds <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(seconds);
}

// Success alone is not enough: a successful reply naming another state leaves the lease in place
// and an active hand-off goes on retrying.
bool isConfirmation(const PelsoRegistrationStateDelivery::RegResult& result) noexcept {
    return result.result == Rurezizer::Pelso::Agent::Success &&
           result.pelsoState == Rurezizer::Pelso::Agent::PelsoNotRegistered;
}

} // namespace

PelsoRegistrationStateDelivery::Host::~Host() = default;

// _self owns a pointer to this object, not the object itself; completions hold it weakly and find
// it expired once the destructor has dropped it.
PelsoRegistrationStateDelivery::PelsoRegistrationStateDelivery(Host& host)
    : _host(host), _self(std::make_shared<PelsoRegistrationStateDelivery*>(this)) {}

// reset() calls the host, so the host must still be usable when this object is destroyed.
PelsoRegistrationStateDelivery::~PelsoRegistrationStateDelivery() {
    reset();
    _self.reset();
}

bool PelsoRegistrationStateDelivery::isHandoffReason(NotRegisteredReportReason reason) noexcept {
    return reason == NotRegisteredReportReason::DeliberateUnregistration ||
           reason == NotRegisteredReportReason::BackgroundUnregistration;
}

bool PelsoRegistrationStateDelivery::isNotRegisteredReport(PendingReport report) noexcept {
    return report == Report::NotRegisteredOneShot() || report == Report::StateSynchronizationOneShot() ||
           report == Report::NotRegisteredHandoff();
}

// A deadline counts as passed at its very instant: with 700 it has passed at 700 but not at 699.9.
bool PelsoRegistrationStateDelivery::handoffDeadlinePassed(double now) const noexcept {
    return _handoff.deadline != 0 && now >= _handoff.deadline;
}

void PelsoRegistrationStateDelivery::deactivateHandoff() noexcept {
    _handoff.active = false;
    _handoff.deadline = 0;
    _retryIndex = 0;
}

// The generation moves before the host is called, so a completion of the old request can no longer
// match. The hand-off and its retry index are left alone.
void PelsoRegistrationStateDelivery::cancelRunningRequest() {
    bump(_reportGeneration);
    _host.cancelRelayRequest();
    _pendingReport = Report::None();
}

// Moving the generation makes an outstanding about-to-register answer outdated, and likewise the
// reply to a state synchronization started under the old claim. A deferred reason is not touched
// here.
void PelsoRegistrationStateDelivery::resetClaim() {
    bump(_claimGeneration);
    _claim = Claim::None();
    _claimDeadline.reset();
    _claimLeaseSeconds = 0;
    _localReportOverlapsClaim = false;
}

// Returns false without changing anything while a request runs. Otherwise the pending report and
// generation are set before the host is called, so that the completion finds them matching
// whenever it runs.
bool PelsoRegistrationStateDelivery::startReport(PendingReport report, std::int32_t leaseSeconds) {
    if (_host.isRelayRequestRunning())
        return false;
    _pendingReport = report;
    bump(_reportGeneration);
    const std::int32_t generation = _reportGeneration;
    const std::int32_t claimGeneration = _claimGeneration;
    const double now = _host.currentTime();
    std::weak_ptr<PelsoRegistrationStateDelivery*> self = _self;
    const bool started =
        _host.startRelayRequest(leaseSeconds, Completion([self, generation, claimGeneration](RegResult result) {
            // Everything the reply needs is copied out first: the relay client may replace the
            // callback that runs this while the reply is being handled.
            const std::shared_ptr<PelsoRegistrationStateDelivery*> delivery = self.lock();
            if (delivery && *delivery)
                (*delivery)->onReply(generation, claimGeneration, result);
        }));
    if (started) {
        // The lease counts from just before the send and does not wait for the reply, so a later
        // hand-off is bounded even if no reply comes. A start at 1000 with 600 seconds gives 1600;
        // a refused start keeps the earlier deadline.
        if (report == Report::LocallyRegistered())
            _localLeaseDeadline = now + leaseSeconds;
        return true;
    }
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("PELSO report could not start now");
        s.add_field("Report", report.to_string());
    }
    _pendingReport = Report::None();
    return false;
}

// Also cancels a one-shot not-registered request when no hand-off is active, but leaves a
// locally-registered request running. The retry timer is not cancelled here; if it still fires,
// onRetryTimer finds no active hand-off and returns.
void PelsoRegistrationStateDelivery::stopHandoff(const char* cause) {
    if (_handoff.active) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("PELSO handoff delivery stopped");
            s.add_field("Cause", cause);
        }
    }
    if (isNotRegisteredReport(_pendingReport)) {
        _pendingReport = Report::None();
        bump(_reportGeneration);
        _host.cancelRelayRequest();
    }
    deactivateHandoff();
}

// Unlike stopHandoff this neither cancels the request nor moves the report generation; both
// callers move it beforehand. It also forgets the local lease, so no later hand-off can be based
// on it.
void PelsoRegistrationStateDelivery::clearDelivery(const char* cause) {
    if (_handoff.active) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
            s.message("PELSO handoff delivery stopped");
            s.add_field("Cause", cause);
        }
    }
    _pendingReport = Report::None();
    _localLeaseDeadline.reset();
    deactivateHandoff();
}

void PelsoRegistrationStateDelivery::scheduleNextAttempt() {
    if (!_handoff.active)
        return;
    const double now = _host.currentTime();
    // Only the present moment is checked, not the moment the timer will fire; onRetryTimer checks
    // the deadline again.
    if (handoffDeadlinePassed(now)) {
        stopHandoff(causeDeadlinePassed);
        return;
    }
    // Without a network no timer is set and the retry index stays put; the hand-off remains active
    // until the host calls onRetryTimer on the network's return.
    if (!_host.isNetworkAvailable())
        return;
    // The request in flight is itself an attempt, and its reply schedules the next one. onReply
    // clears _pendingReport before coming here, so this test does not stop it.
    if (isNotRegisteredReport(_pendingReport) && _host.isRelayRequestRunning())
        return;
    const auto last = static_cast<std::int32_t>(retryDelaysMs.size() - 1);
    if (_retryIndex < 0 || _retryIndex > last)
        _retryIndex = last;
    // The cast drops fractions: the waits are 500, 750, 1125, 1687, 2531 and so on up to 8542 at
    // index 7, where the index stays.
    const auto delayMs = static_cast<std::int32_t>(retryDelaysMs[static_cast<std::size_t>(_retryIndex)]);
    if (_retryIndex < last)
        ++_retryIndex;
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("PELSO handoff retry scheduled");
        s.add_field("Delay in milliseconds", static_cast<std::int64_t>(delayMs));
        s.add_field("Seconds until the lease deadline", truncatedSeconds(_handoff.deadline - now));
    }
    _host.scheduleRetry(delayMs);
}

void PelsoRegistrationStateDelivery::localRegistrationStarting() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _registrationWanted = true;
    _localRegistrationActive = true;
    // A not-registered report still waiting for the claim is out of date now; kept, it would be
    // sent when the outcome arrives.
    _deferredReason.reset();
    _host.cancelRetry();
    stopHandoff(causeLocalRegistrationStarts);
}

std::int32_t PelsoRegistrationStateDelivery::beginAboutToRegister(std::int32_t leaseSeconds) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The relay may already have received the report being cancelled, so the overlap is
    // remembered: the lease stays, and a "nothing to yield" answer must not wipe it.
    if (_pendingReport == Report::LocallyRegistered() && _host.isRelayRequestRunning()) {
        cancelRunningRequest();
        _localReportOverlapsClaim = true;
    }
    _registrationWanted = true;
    _claim = Claim::Unresolved();
    _claimLeaseSeconds = leaseSeconds;
    _claimDeadline.reset();
    bump(_claimGeneration);
    return _claimGeneration;
}

void PelsoRegistrationStateDelivery::cancelAboutToRegister(std::int32_t claimGeneration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A late cancel for an older request must not clear the claim of a newer one.
    if (claimGeneration == _claimGeneration)
        resetClaim();
}

void PelsoRegistrationStateDelivery::onAboutToRegisterOutcome(std::int32_t claimGeneration,
                                                              AboutToRegisterOutcome outcome) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (claimGeneration != _claimGeneration)
        return;
    switch (outcome.get()) {
    case AboutToRegisterOutcome::id::Yielded:
        _claim = Claim::Yielded();
        // The claim's lease runs from the arrival of the answer: 600 seconds answered at 1000 end
        // at 1600.
        _claimDeadline = _host.currentTime() + _claimLeaseSeconds;
        break;
    case AboutToRegisterOutcome::id::Uncertain:
        _claim = Claim::Uncertain();
        _claimDeadline = _host.currentTime() + _claimLeaseSeconds;
        break;
    case AboutToRegisterOutcome::id::NothingToYield:
        _claimDeadline.reset();
        // With an overlapping local report the answer may describe the time before the relay heard
        // it, so the local lease is kept and a later hand-off can still use it. Without one, the
        // relay holds nothing for the application and the lease is dropped.
        if (_localReportOverlapsClaim) {
            _claim = Claim::None();
        } else {
            _claim = Claim::NothingToYield();
            _localLeaseDeadline.reset();
        }
        break;
    case AboutToRegisterOutcome::id::NotAboutResult: break;
    }
    _localReportOverlapsClaim = false;
    if (_deferredReason) {
        // Copied and cleared first because reportNotRegistered writes the same field.
        const NotRegisteredReportReason reason = *_deferredReason;
        _deferredReason.reset();
        reportNotRegistered(reason);
    }
}

void PelsoRegistrationStateDelivery::reportLocallyRegistered(std::int32_t leaseSeconds) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool wasActive = _localRegistrationActive;
    _localRegistrationActive = true;
    _host.cancelRetry();
    stopHandoff(causeLocalRegistrationStarts);
    // A request left over from the time before this registration would block the new report. If
    // the registration was already active, the running request stays and startReport below
    // refuses.
    if (!wasActive && _host.isRelayRequestRunning())
        cancelRunningRequest();
    if (!startReport(Report::LocallyRegistered(), leaseSeconds))
        return;
    // While the claim is unresolved its answer is still to come and must keep its generation, so
    // only the overlap is noted. Otherwise the claim has served its purpose.
    if (_claim == Claim::Unresolved())
        _localReportOverlapsClaim = true;
    else
        resetClaim();
}

void PelsoRegistrationStateDelivery::reportNotRegistered(NotRegisteredReportReason reason) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_claim == Claim::Unresolved()) {
        // One reason is kept. A later one replaces it, except that a hand-off reason does not give
        // way to another kind: background unregistration followed by state synchronization stays
        // background unregistration.
        if (!(_deferredReason && isHandoffReason(*_deferredReason) && !isHandoffReason(reason)))
            _deferredReason = reason;
        return;
    }
    _deferredReason.reset();
    // The relay has no lease to wait out, so a hand-off reason ends here without a request; other
    // reasons go on to a one-shot report.
    if (_claim == Claim::NothingToYield()) {
        _localLeaseDeadline.reset();
        resetClaim();
        if (isHandoffReason(reason)) {
            _localRegistrationActive = false;
            return;
        }
    }
    if (isHandoffReason(reason) && (_claim == Claim::Yielded() || _claim == Claim::Uncertain())) {
        if (_claimDeadline && *_claimDeadline > _host.currentTime()) {
            // A hand-off already running keeps its deadline and retry index, so repeated reports
            // do not restart the short delays. A new one takes the claim's deadline, and
            // deliverNotRegistered then leaves the local lease aside.
            if (!_handoff.active) {
                _handoff.deadline = *_claimDeadline;
                _retryIndex = 0;
                _handoff.active = true;
            }
        } else {
            // An expired claim bounds nothing any more; deliverNotRegistered may still start the
            // hand-off from the local lease.
            _claim = Claim::None();
            _claimDeadline.reset();
        }
    }
    // State synchronization keeps the claim until the relay confirms, since onReply compares the
    // claim generation first.
    if (!isHandoffReason(reason) && reason != NotRegisteredReportReason::StateSynchronization)
        resetClaim();
    deliverNotRegistered(reason);
}

void PelsoRegistrationStateDelivery::deliverNotRegistered(NotRegisteredReportReason reason) {
    const bool wasActive = _localRegistrationActive;
    _localRegistrationActive = false;
    const double now = _host.currentTime();
    // An expired hand-off is ended first, so that a local lease still running can start a fresh
    // one below.
    if (_handoff.active && handoffDeadlinePassed(now))
        stopHandoff(causeDeadlinePassed);
    // True for a hand-off reason even without a lease. The report then goes out as a hand-off
    // report, but with no active hand-off scheduleNextAttempt does nothing, so it is sent once.
    const bool handoff = _handoff.active || isHandoffReason(reason);
    if (!_handoff.active && isHandoffReason(reason) && _localLeaseDeadline && *_localLeaseDeadline > now) {
        _handoff.deadline = *_localLeaseDeadline;
        _retryIndex = 0;
        _handoff.active = true;
    }
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("PELSO not-registered report requested");
        s.add_field("Reason", text(reason));
        if (_handoff.active) {
            s.add_field("Delivery", "retried until the local-registration lease expires");
            s.add_field("Seconds until the lease deadline", truncatedSeconds(_handoff.deadline - now));
        } else if (isHandoffReason(reason)) {
            s.add_field("Delivery", "one-shot because no active local-registration lease exists");
        } else {
            s.add_field("Delivery", "one-shot");
        }
    }
    // A request started while locally registered is overtaken by this change and must not block
    // the new report.
    if (wasActive && _host.isRelayRequestRunning())
        cancelRunningRequest();
    if (_host.isRelayRequestRunning()) {
        if (!handoff)
            return;
        // The one-shot in flight already tells the relay the same thing, so it is relabelled
        // instead of sent again; its reply is then judged as a hand-off's and may lead to a retry.
        if (_pendingReport == Report::NotRegisteredOneShot() || _pendingReport == Report::StateSynchronizationOneShot())
            _pendingReport = Report::NotRegisteredHandoff();
        scheduleNextAttempt();
        return;
    }
    PendingReport report = Report::NotRegisteredOneShot();
    if (handoff)
        report = Report::NotRegisteredHandoff();
    else if (reason == NotRegisteredReportReason::StateSynchronization)
        report = Report::StateSynchronizationOneShot();
    if (!startReport(report, 0) && handoff)
        scheduleNextAttempt();
}

void PelsoRegistrationStateDelivery::registrationNoLongerWanted() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Read only by isDeliveryInProgress, which from now on counts an open claim as a reason to
    // stay alive. Starting a registration or a new claim sets it back.
    _registrationWanted = false;
}

void PelsoRegistrationStateDelivery::onRetryTimer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_handoff.active)
        return;
    if (handoffDeadlinePassed(_host.currentTime())) {
        stopHandoff(causeDeadlinePassed);
        return;
    }
    if (_localRegistrationActive) {
        stopHandoff(causeRegisteredAgain);
        return;
    }
    if (isNotRegisteredReport(_pendingReport) && _host.isRelayRequestRunning())
        return;
    if (!_host.isNetworkAvailable())
        return;
    if (_pendingReport == Report::LocallyRegistered()) {
        scheduleNextAttempt();
        return;
    }
    // No request is running for this report, so the mark is left over and would misdescribe the
    // state if the start below is refused.
    if (isNotRegisteredReport(_pendingReport))
        _pendingReport = Report::None();
    if (!startReport(Report::NotRegisteredHandoff(), 0))
        scheduleNextAttempt();
}

void PelsoRegistrationStateDelivery::cancelPendingReport() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_host.isRelayRequestRunning()) {
        bump(_reportGeneration);
        _host.cancelRelayRequest();
    }
    // Cleared before scheduling, so that scheduleNextAttempt does not take the dropped report for
    // a running attempt.
    _pendingReport = Report::None();
    if (_handoff.active)
        scheduleNextAttempt();
}

bool PelsoRegistrationStateDelivery::isDeliveryInProgress() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const double now = _host.currentTime();
    if (!_registrationWanted) {
        if (_claim == Claim::Unresolved())
            return true;
        if (_claimDeadline && *_claimDeadline > now && _claim != Claim::None())
            return true;
    }
    if (_handoff.active && (_handoff.deadline == 0 || _handoff.deadline > now))
        return true;
    // A hand-off request does not count by itself: the deadline test above covers it, so one sent
    // without a lease does not keep the agent alive. Any other running request does.
    return _host.isRelayRequestRunning() && _pendingReport != Report::NotRegisteredHandoff();
}

void PelsoRegistrationStateDelivery::reset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    bump(_reportGeneration);
    resetClaim();
    _host.cancelRetry();
    clearDelivery(causeReset);
    _localRegistrationActive = false;
    _deferredReason.reset();
}

void PelsoRegistrationStateDelivery::accountReplaced() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The generation moves before the cancel, and the request goes before the new account's
    // reports, which startReport would refuse while it runs.
    bump(_reportGeneration);
    if (_host.isRelayRequestRunning())
        _host.cancelRelayRequest();
    resetClaim();
    _host.cancelRetry();
    clearDelivery(causeAccountReplaced);
    _localRegistrationActive = false;
    _deferredReason.reset();
}

void PelsoRegistrationStateDelivery::passStale(RegResult result, const char* cause) {
    if (auto s = krel::incident::general_message.log_info(KREL_LOCATION)) {
        s.message("PELSO reply ignored");
        s.add_field("Cause", cause);
    }
    _host.onStaleRelayReply(result);
}

void PelsoRegistrationStateDelivery::onReply(std::int32_t reportGeneration, std::int32_t claimGeneration,
                                             RegResult result) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (reportGeneration != _reportGeneration) {
        passStale(result, causeSuperseded);
        return;
    }
    // Taken and cleared before anything else, so that scheduleNextAttempt and whatever the host
    // starts from its callbacks see no report pending.
    const PendingReport report = _pendingReport;
    _pendingReport = Report::None();
    if (report == Report::None()) {
        passStale(result, causeSuperseded);
        return;
    }
    // Past the deadline even a confirmation is passed on as stale.
    if (report == Report::NotRegisteredHandoff() && _handoff.active && handoffDeadlinePassed(_host.currentTime())) {
        deactivateHandoff();
        passStale(result, causeDeadlinePassedWhileRunning);
        return;
    }
    if (report == Report::LocallyRegistered()) {
        _host.onRelayReply(result, true);
        return;
    }
    // The claim changed while the request ran, for example sent under claim generation 4 with
    // beginAboutToRegister since moving it to 5; this reply must not clear the newer claim or the
    // local lease.
    if (report == Report::StateSynchronizationOneShot() && claimGeneration != _claimGeneration) {
        _host.onStaleRelayReply(result);
        return;
    }
    const bool confirmed = isConfirmation(result);
    // After a confirmation the relay no longer counts on the application, so no later hand-off may
    // be based on this lease.
    if (confirmed)
        _localLeaseDeadline.reset();
    if (report == Report::StateSynchronizationOneShot()) {
        if (confirmed)
            resetClaim();
        _host.onRelayReply(result, true);
        return;
    }
    if (report == Report::NotRegisteredOneShot()) {
        _host.onRelayReply(result, true);
        return;
    }
    if (confirmed) {
        if (auto s = krel::incident::general_message.log_info(KREL_LOCATION))
            s.message("PELSO confirmed the app is not registered; handoff delivery complete");
        // State is settled before the host hears of the reply, so calls it makes from onRelayReply
        // meet a finished hand-off.
        deactivateHandoff();
        resetClaim();
    } else if (_handoff.active) {
        scheduleNextAttempt();
    }
    // The application is giving the registration up, so this reply does not invite the host to
    // register again.
    _host.onRelayReply(result, false);
}

} // namespace Registrator
