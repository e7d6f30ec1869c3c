// Which registration-state report an account's relay hears, when, how often it is retried and which
// replies still count.
//
// The relay can hold an account's registration while the application does not. Before registering
// itself the application asks the relay to yield (the about-to-register claim); while registered it
// tells the relay so, with a lease; once it stops being registered it says so, so that the relay takes
// the registration back. A not-registered report made to hand the registration back ("deliberate" or
// "background" unregistration) is retried with growing delays until the relay confirms it or the lease
// the relay was last given has run out, since until then the relay believes the application answers
// the account's calls; every other not-registered report is sent once.
//
// The delivery does no networking and keeps no timers: everything goes through its Host (the relay
// hand-off feature). Only one relay request runs at a time. Every request carries the report and claim
// generations of its start, so a reply to a request that was cancelled, replaced or overtaken by a
// reset reaches the host as stale and never moves the state.
//
// Thread: the main thread (checked in debug builds); no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_string_enum.h"
#include "shared/Pelso/PelsoAgent.h"
#include "shared/Registrator/AgentState.h"

namespace Registrator {

class PelsoRegistrationStateDelivery {
public:
    using RegResult = Rurezizer::Pelso::Agent::PelsoRegResult;
    using AboutToRegisterOutcome = Rurezizer::Pelso::Agent::AboutToRegisterOutcome;
    using Completion = krel::callback<void(RegResult)>;

    // The report whose relay request is in flight. The last three are the not-registered reports.
    KREL_STRING_ENUM(PendingReport, (None, 0, "none"), (LocallyRegistered, 1, "locally registered"),
                     (NotRegisteredOneShot, 2, "not registered, one-shot"),
                     (StateSynchronizationOneShot, 3, "state synchronization, one-shot"),
                     (NotRegisteredHandoff, 4, "not registered, handoff"));

    // Who owns the registration after an about-to-register request, as far as the delivery knows.
    KREL_STRING_ENUM(AboutToRegisterClaim, (None, 0, "none"), (Unresolved, 1, "unresolved"),
                     (Yielded, 2, "PELSO yielded responsibility to the app"),
                     (NothingToYield, 3, "PELSO reported no registration to yield"),
                     (Uncertain, 4, "ownership uncertain"));

    // What the delivery needs from its owner. Times are seconds (since 2001-01-01 00:00 UTC in the
    // hand-off feature's time base) and serve only to measure leases: a clock that jumps with the
    // system time would end a hand-off early or keep a retired agent alive, so the host's clock should
    // advance steadily.
    class Host {
    public:
        virtual ~Host();
        virtual double currentTime() const = 0;
        virtual bool isNetworkAvailable() const = 0;
        // While a registration-state request of the relay client is in flight.
        virtual bool isRelayRequestRunning() const = 0;
        // Sends the registration-state request with that lease (0: not registered). False, with the
        // completion dropped uncalled, when there is no relay client or a request is in flight;
        // otherwise the completion runs once with the reply unless the request is cancelled first.
        virtual bool startRelayRequest(std::int32_t leaseSeconds, Completion completion) = 0;
        // Drops the request in flight; its completion is never called.
        virtual void cancelRelayRequest() = 0;
        // Replaces any pending retry timer by one that calls onRetryTimer after the delay.
        virtual void scheduleRetry(std::int32_t delayMs) = 0;
        virtual void cancelRetry() = 0;
        // A reply that counts. With mayReregister the host may let the registration re-evaluate the
        // account when the relay's state changed.
        virtual void onRelayReply(RegResult result, bool mayReregister) = 0;
        // A reply to a request that no longer counts: bookkeeping only.
        virtual void onStaleRelayReply(RegResult result) = 0;
    };

    // Each 1.5 times the one before; every attempt after the seventh waits the last one.
    static constexpr std::array<double, 8> retryDelaysMs{500,     750,      1125,      1687.5,
                                                         2531.25, 3796.875, 5695.3125, 8542.96875};

    explicit PelsoRegistrationStateDelivery(Host& host);
    // Resets (the cause "the delivery was reset"); a reply arriving later is dropped.
    ~PelsoRegistrationStateDelivery();
    PelsoRegistrationStateDelivery(const PelsoRegistrationStateDelivery&) = delete;
    PelsoRegistrationStateDelivery& operator=(const PelsoRegistrationStateDelivery&) = delete;

    // The account is about to register itself: any hand-off ends.
    void localRegistrationStarting();
    // Called just before the host sends the about-to-register request; returns the claim generation
    // the host hands back with the outcome.
    std::int32_t beginAboutToRegister(std::int32_t leaseSeconds);
    // The host could not send the request of that generation.
    void cancelAboutToRegister(std::int32_t claimGeneration);
    // The relay's answer to the request of that generation; outdated generations are ignored.
    void onAboutToRegisterOutcome(std::int32_t claimGeneration, AboutToRegisterOutcome outcome);
    // The local registration succeeded; the relay is to be given that lease.
    void reportLocallyRegistered(std::int32_t leaseSeconds);
    // The account is not (or no longer) registered locally. Deferred while the claim is unresolved.
    void reportNotRegistered(NotRegisteredReportReason reason);
    // The relay keeps the account reachable from now on; the delivery no longer waits for the claim.
    void registrationNoLongerWanted();
    // The retry timer fired, or the host wants the hand-off tried again now (the network came back).
    void onRetryTimer();
    // Drops the report in flight; an active hand-off schedules its next attempt.
    void cancelPendingReport();
    // Whether the agent must be kept alive for the delivery's sake.
    bool isDeliveryInProgress() const;
    // The host re-initialises its relay client. A request in flight is not cancelled; its reply will be
    // stale.
    void reset();
    // The account the relay client serves was replaced: as reset, and the request in flight is dropped.
    void accountReplaced();

    // ---- State, for the host's logs and for tests
    PendingReport pendingReport() const noexcept { return _pendingReport; }
    AboutToRegisterClaim claim() const noexcept { return _claim; }
    const krel::optional<double>& localLeaseDeadline() const noexcept { return _localLeaseDeadline; }
    const krel::optional<double>& claimDeadline() const noexcept { return _claimDeadline; }
    bool isHandoffActive() const noexcept { return _handoff.active; }
    // 0 when none.
    double handoffDeadline() const noexcept { return _handoff.deadline; }
    std::int32_t retryIndex() const noexcept { return _retryIndex; }
    std::int32_t reportGeneration() const noexcept { return _reportGeneration; }
    std::int32_t claimGeneration() const noexcept { return _claimGeneration; }
    std::int32_t claimLeaseSeconds() const noexcept { return _claimLeaseSeconds; }
    bool isLocalRegistrationActive() const noexcept { return _localRegistrationActive; }
    bool localReportOverlapsClaim() const noexcept { return _localReportOverlapsClaim; }
    bool isRegistrationWanted() const noexcept { return _registrationWanted; }
    const krel::optional<NotRegisteredReportReason>& deferredReason() const noexcept { return _deferredReason; }

    // Deliberate and background unregistration: the reasons that may start a retried hand-off.
    static bool isHandoffReason(NotRegisteredReportReason reason) noexcept;
    static bool isNotRegisteredReport(PendingReport report) noexcept;

private:
    struct Handoff {
        bool active = false;
        // 0 never passes.
        double deadline = 0;
    };

    // The one place where a relay request starts.
    bool startReport(PendingReport report, std::int32_t leaseSeconds);
    void onReply(std::int32_t reportGeneration, std::int32_t claimGeneration, RegResult result);
    void passStale(RegResult result, const char* cause);
    void stopHandoff(const char* cause);
    void clearDelivery(const char* cause);
    void resetClaim();
    void scheduleNextAttempt();
    void deliverNotRegistered(NotRegisteredReportReason reason);
    void cancelRunningRequest();
    bool handoffDeadlinePassed(double now) const noexcept;
    void deactivateHandoff() noexcept;

    Host& _host;
    PendingReport _pendingReport = PendingReport::None();
    krel::optional<double> _localLeaseDeadline;
    Handoff _handoff;
    std::int32_t _retryIndex = 0;
    std::int32_t _reportGeneration = 0;
    bool _localRegistrationActive = false;
    AboutToRegisterClaim _claim = AboutToRegisterClaim::None();
    krel::optional<double> _claimDeadline;
    std::int32_t _claimLeaseSeconds = 0;
    std::int32_t _claimGeneration = 0;
    bool _localReportOverlapsClaim = false;
    bool _registrationWanted = true;
    krel::optional<NotRegisteredReportReason> _deferredReason;
    // Held weakly by every completion handed to the host, so a reply after destruction is dropped.
    std::shared_ptr<PelsoRegistrationStateDelivery*> _self;
    krel::sequence_checker _sequence;
};

} // namespace Registrator
