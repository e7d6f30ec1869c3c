// The relay registration-state delivery against a scripted host: the host's clock, network flag and
// one relay request that the test completes, leaves running or cancels; the retry delays it is asked
// for; and the replies it is handed, counted or stale.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "log_test_support.h"
#include "shared/Registrator/RegistratorPelsoRegistrationStateDelivery.h"

namespace {

using Registrator::NotRegisteredReportReason;
using Delivery = Registrator::PelsoRegistrationStateDelivery;
using Report = Delivery::PendingReport;
using Claim = Delivery::AboutToRegisterClaim;
using Outcome = Delivery::AboutToRegisterOutcome;
using RegResult = Delivery::RegResult;
using Relay = Rurezizer::Pelso::Agent;
using log_test::str;

// Sets the two parts of a relay answer separately, because the delivery weighs both: whether the
// request itself worked, and which registration state the relay gave with it.
RegResult reply(std::int32_t result, std::int32_t state) {
    RegResult r;
    r.result = result;
    r.pelsoState = state;
    return r;
}
// The relay knows the application is not registered.
const RegResult confirmed = reply(Relay::Success, Relay::PelsoNotRegistered);
// The usual answer to a locally-registered report: the request succeeded, so the lease stands, but
// the relay does not say that the application is gone.
const RegResult possiblyRegistered = reply(Relay::Success, Relay::PelsoPossiblyRegistered);
const RegResult failed = reply(Relay::Failure, Relay::PelsoPossiblyRegistered);
// Carries the "not registered" state without success. A hand-off that gets this reply still
// schedules its 500 ms retry, so the state alone does not end it; the request must have succeeded
// too.
const RegResult timedOut = reply(Relay::Timeout, Relay::PelsoNotRegistered);

// Nothing happens here by itself: the clock moves when a test changes it, a reply comes when a
// test calls complete(), and a retry fires when a test calls the delivery's onRetryTimer(). Each
// call from the delivery is recorded, so a test can compare whole sequences.
class ScriptedHost final : public Delivery::Host {
public:
    double currentTime() const override { return now; }
    bool isNetworkAvailable() const override { return network; }
    bool isRelayRequestRunning() const override { return running; }
    // Holds one request at a time and refuses a second. The lease is recorded only once a request
    // is accepted, so the size of leases is the number of requests started; a "not registered"
    // report shows up there as 0.
    bool startRelayRequest(std::int32_t leaseSeconds, Delivery::Completion completion) override {
        if (noRelay || running)
            return false;
        running = true;
        inFlight = std::move(completion);
        leases.push_back(leaseSeconds);
        return true;
    }
    // Counts every call, even with nothing in flight. Only a running request moves into dropped,
    // so an idle cancel does not overwrite the completion kept from an earlier one.
    void cancelRelayRequest() override {
        ++cancels;
        if (running)
            dropped = std::move(inFlight);
        running = false;
        inFlight = Delivery::Completion();
    }
    // Records the delay and starts no timer. A test that wants the retry advances now by the delay
    // and calls onRetryTimer() itself.
    void scheduleRetry(std::int32_t delayMs) override { retries.push_back(delayMs); }
    void cancelRetry() override { ++retryCancels; }
    // Both vectors are filled before the callback runs, because onCounted may start another
    // report, and what it triggers must find this reply already recorded.
    void onRelayReply(RegResult result, bool mayReregister) override {
        counted.push_back(mayReregister);
        countedStates.push_back(result.pelsoState);
        if (onCounted)
            onCounted();
    }
    void onStaleRelayReply(RegResult result) override { stale.push_back(result.result); }

    // The relay answers the request in flight.
    void complete(const RegResult& result) {
        // A fatal assertion leaves only this function, not the test that called it, so after a
        // failure here the test goes on with its next line.
        ASSERT_TRUE(running) << "no relay request in flight";
        // The completion is moved out and running cleared before the call, since handling the
        // reply may start the next request at once. With running still true that request would be
        // refused, and a completion called in place would be overwritten by the new one while it
        // executes.
        Delivery::Completion done = std::move(inFlight);
        running = false;
        done(result);
    }

    // In seconds, while retry delays are in milliseconds, hence the division by 1000.0 where a
    // test waits one out. The tests use only differences from this start value.
    double now = 800'000'000.0;
    bool network = true;
    // No relay client: nothing starts.
    bool noRelay = false;
    bool running = false;
    // Kept by the host until the reply or a cancel. A test may also move it out directly, to call
    // it after the delivery has been destroyed.
    Delivery::Completion inFlight;
    // The completion of the last request the delivery cancelled, kept to show that calling it anyway
    // changes nothing.
    Delivery::Completion dropped;
    std::vector<std::int32_t> leases;
    int cancels = 0;
    std::vector<std::int32_t> retries;
    int retryCancels = 0;
    std::vector<bool> counted;
    std::vector<std::int32_t> countedStates;
    std::vector<std::int32_t> stale;
    // Empty unless a test sets it; then it runs inside the delivery's reply handling, at the end
    // of onRelayReply().
    std::function<void()> onCounted;
};

// Holds copies of the texts, so a test can go on reading them after the log entry itself has been
// released.
struct LoggedEntry {
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(const std::string& key) const {
        for (const auto& [k, v] : fields)
            if (k == key)
                return v;
        // A visible marker instead of an empty string, so a missing field can be told from one
        // logged empty. A default entry, as lastLogged() returns when nothing matches, gives this
        // for every key.
        return "<absent>";
    }
};

// The delivery's Info entries, in order.
class DeliveryLog final : public krel::incident::consumer {
public:
    // The filter compares the address of the scope, not its text, and lets one level through. It
    // knows nothing of who wrote an entry, so deliveries that a test creates locally are logged
    // here as well.
    DeliveryLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &krel::incident::general_message && in.level == 2
                         ? krel::incident::filter_result::deliver
                         : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        const std::string message = str(e->message.view());
        // A search from the end that may start no later than position 0 can match only there, so
        // this is a prefix test. Any other result, including "not found", skips the entry.
        if (message.rfind("PELSO", 0) != 0)
            return;
        LoggedEntry entry{message, {}};
        // Only these keys are copied, and only where the entry has them. A test that asks for a
        // further key must add it here, or it will read "<absent>" even when the delivery logs it.
        for (const char* key : {"Report", "Cause", "Reason", "Delivery", "Delay in milliseconds",
                                "Seconds until the lease deadline"})
            if (const auto* value = e->find(krel::string_ref(key)))
                entry.fields.emplace_back(key, str(value->view()));
        entries.push_back(std::move(entry));
    }
    std::vector<LoggedEntry> entries;
};

class PelsoDelivery : public ::testing::Test {
protected:
    // The order matters: the message loop exists before the pump, and the log listens before the
    // delivery is created, so nothing the delivery writes from its construction on is missed.
    PelsoDelivery() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        log = std::make_unique<DeliveryLog>();
        delivery = std::make_unique<Delivery>(host);
    }
    // Takes things down in the reverse order. The delivery goes while its host still lives, then
    // the log stops listening, and the pump runs what is still queued before it and the message
    // loop are given up.
    ~PelsoDelivery() override {
        delivery.reset();
        log.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Entries arrive at the log while the pump runs, so it is drained before each look. The result
    // refers to the live vector, which grows with later calls and is emptied by tests that clear
    // it.
    const std::vector<LoggedEntry>& logged() {
        pump->run_until_idle();
        return log->entries;
    }
    // The last entry with that message, or an empty one.
    LoggedEntry lastLogged(const std::string& message) {
        // The loop does not stop at the first match, so a later entry with the same message
        // replaces an earlier one.
        LoggedEntry found;
        for (const LoggedEntry& e : logged())
            if (e.message == message)
                found = e;
        return found;
    }
    int countLogged(const std::string& message) {
        int n = 0;
        for (const LoggedEntry& e : logged())
            n += e.message == message ? 1 : 0;
        return n;
    }

    // The account registered itself and the relay acknowledged the lease.
    void registeredWithLease(std::int32_t lease) {
        // The steps follow a real registration: announce it, report the lease, get the answer.
        // Each use leaves one more entry in host.leases and a true in host.counted, which the
        // expected lists of the tests include. The host must be idle beforehand, or the report
        // cannot start.
        delivery->localRegistrationStarting();
        delivery->reportLocallyRegistered(lease);
        ASSERT_EQ(delivery->pendingReport(), Report::LocallyRegistered());
        host.complete(possiblyRegistered);
    }

    ScriptedHost host;
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<DeliveryLog> log;
    std::unique_ptr<Delivery> delivery;
};

// A hand-off repeats the "not registered" report until the relay confirms it or the lease it was
// given runs out. This test follows one through ten failures up to the deadline.
TEST_F(PelsoDelivery, HandoffRetriesGrowByHalfAndHoldAtTheLastDelayUntilTheLeaseEnds) {
    registeredWithLease(120);
    const double deadline = host.now + 120;
    // The deadline is the time of the report plus the lease; the clock stands still during the
    // registration, so it is exactly 120 s from now.
    EXPECT_EQ(delivery->localLeaseDeadline(), krel::optional<double>(deadline));
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    ASSERT_TRUE(delivery->isHandoffActive());
    EXPECT_EQ(delivery->handoffDeadline(), deadline);

    // Each round fails the attempt in flight, waits out the delay asked for and fires the timer,
    // which starts the next attempt. After ten rounds an eleventh attempt is therefore running,
    // which is why leases ends with eleven zeros.
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_EQ(delivery->pendingReport(), Report::NotRegisteredHandoff()) << attempt;
        host.complete(failed);
        ASSERT_EQ(host.retries.size(), static_cast<std::size_t>(attempt + 1));
        host.now += host.retries.back() / 1000.0;
        delivery->onRetryTimer();
    }
    // The delay is 500 ms times a power of 1.5, cut to whole milliseconds only at the end: the
    // fifth is 500 * 1.5^4 = 2531.25, so 2531, whereas 1687 * 1.5 would give 2530. From the eighth
    // on, 500 * 1.5^7 = 8542.97 gives 8542 and the delay stays there.
    EXPECT_EQ(host.retries, (std::vector<std::int32_t>{500, 750, 1125, 1687, 2531, 3796, 5695, 8542, 8542, 8542}));
    // Every attempt reports "not registered" and hands the reply over without re-registering.
    EXPECT_EQ(host.leases, (std::vector<std::int32_t>{120, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The single true belongs to the reply to the locally-registered report; the ten false ones
    // are the failed hand-off attempts.
    EXPECT_EQ(host.counted, (std::vector<bool>{true, false, false, false, false, false, false, false, false,
                                               false, false}));
    const LoggedEntry scheduled = lastLogged("PELSO handoff retry scheduled");
    // Logged by the tenth failure, before its own delay is waited out, so nine delays have passed
    // by then. The remaining time is cut to whole seconds: 86.832 becomes 86.
    EXPECT_EQ(scheduled.field("Delay in milliseconds"), "8542");
    // 120 s less the 33.168 s waited for the first nine retries.
    EXPECT_EQ(scheduled.field("Seconds until the lease deadline"), "86");

    // The lease runs out while an attempt is in flight: its reply no longer counts.
    host.now = deadline;
    // The clock stands exactly on the deadline, and that already counts as past it. The reply goes
    // to the stale side and no eleventh retry is asked for.
    host.complete(failed);
    EXPECT_FALSE(delivery->isHandoffActive());
    EXPECT_EQ(host.stale.size(), 1u);
    EXPECT_EQ(host.retries.size(), 10u);
    EXPECT_EQ(lastLogged("PELSO reply ignored").field("Cause"),
              "the lease deadline passed while the request was running");
    // A timer that fires after the end must not start a new attempt.
    delivery->onRetryTimer();
    EXPECT_FALSE(host.running);
}

// The reason picks the kind of report, and the lease decides whether a hand-off is repeated. A
// hand-off without a live lease is still sent as a hand-off, with re-registering ruled out, but
// just once.
TEST_F(PelsoDelivery, TheDeliveryOfANotRegisteredReportFollowsItsReasonAndTheLease) {
    struct Case {
        const char* name;
        NotRegisteredReportReason reason;
        // Lease of an earlier local registration; 0 for none, negative for one already run out.
        std::int32_t lease;
        Report sent;
        const char* delivery;
        bool retried;
        bool mayReregister;
    } cases[] = {
        {"DeliberateWithLease", NotRegisteredReportReason::DeliberateUnregistration, 60,
         Report::NotRegisteredHandoff(), "retried until the local-registration lease expires", true, false},
        {"BackgroundWithLease", NotRegisteredReportReason::BackgroundUnregistration, 60,
         Report::NotRegisteredHandoff(), "retried until the local-registration lease expires", true, false},
        {"DeliberateWithoutLease", NotRegisteredReportReason::DeliberateUnregistration, 0,
         Report::NotRegisteredHandoff(), "one-shot because no active local-registration lease exists", false, false},
        {"DeliberateAfterTheLeaseRanOut", NotRegisteredReportReason::DeliberateUnregistration, -60,
         Report::NotRegisteredHandoff(), "one-shot because no active local-registration lease exists", false, false},
        {"LocalRegistrationDisabled", NotRegisteredReportReason::LocalRegistrationDisabled, 60,
         Report::NotRegisteredOneShot(), "one-shot", false, true},
        {"NonSip", NotRegisteredReportReason::NonSipUnregistration, 60, Report::NotRegisteredOneShot(), "one-shot",
         false, true},
        {"StateSynchronization", NotRegisteredReportReason::StateSynchronization, 0,
         Report::StateSynchronizationOneShot(), "one-shot", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A host and delivery of its own for each case, so no lease, claim or retry index carries
        // over. The host is declared first because it must outlive the delivery that uses it.
        ScriptedHost h;
        Delivery d(h);
        if (c.lease != 0) {
            d.localRegistrationStarting();
            // A negative lease is set up as a real one of 60 s that the clock then passes by 1 s.
            d.reportLocallyRegistered(c.lease > 0 ? c.lease : 60);
            h.complete(possiblyRegistered);
            if (c.lease < 0)
                h.now += 61;
        }
        // The earlier registration, if there was one, has already added its own request, so the
        // check below looks for exactly one more.
        const std::size_t before = h.leases.size();
        d.reportNotRegistered(c.reason);
        ASSERT_EQ(h.leases.size(), before + 1);
        EXPECT_EQ(h.leases.back(), 0);
        EXPECT_EQ(d.pendingReport(), c.sent);
        EXPECT_EQ(d.isHandoffActive(), c.retried);
        EXPECT_FALSE(d.isLocalRegistrationActive());
        pump->run_until_idle();
        EXPECT_EQ(log->entries.back().message, "PELSO not-registered report requested");
        EXPECT_EQ(log->entries.back().field("Reason"), Registrator::text(c.reason));
        EXPECT_EQ(log->entries.back().field("Delivery"), c.delivery);
        // The time left is logged only for a report that will be retried.
        // "LocalRegistrationDisabled" and "NonSip" have a 60 s lease as well, yet their entries
        // carry no such field.
        EXPECT_EQ(log->entries.back().field("Seconds until the lease deadline"), c.retried ? "60" : "<absent>");

        // This reply names the "not registered" state but is a timeout, so the hand-offs with a
        // lease must still ask for their first retry.
        h.complete(timedOut);
        EXPECT_EQ(h.retries, c.retried ? std::vector<std::int32_t>{500} : std::vector<std::int32_t>{});
        ASSERT_FALSE(h.counted.empty());
        EXPECT_EQ(h.counted.back(), c.mayReregister);
        EXPECT_TRUE(h.stale.empty());
        // All cases share the fixture's log, and the checks read its last entry, so each case
        // starts with an empty one.
        log->entries.clear();
    }
}

// A successful reply with the "not registered" state is what a hand-off waits for. It clears the
// retry index and the lease deadline, so a late timer finds nothing to do.
TEST_F(PelsoDelivery, AConfirmationEndsTheHandoffAndTheClaim) {
    // The relay yielded, then the local registration's report took the responsibility over.
    delivery->onAboutToRegisterOutcome(delivery->beginAboutToRegister(90), Outcome::Yielded());
    ASSERT_EQ(delivery->claim(), Claim::Yielded());
    registeredWithLease(60);
    EXPECT_EQ(delivery->claim(), Claim::None());
    delivery->reportNotRegistered(NotRegisteredReportReason::BackgroundUnregistration);
    // One failure first, so that the retry index checked at the end has to be set back to 0 rather
    // than never having moved.
    host.complete(failed);
    host.now += 0.5;
    delivery->onRetryTimer();
    host.complete(confirmed);
    EXPECT_FALSE(delivery->isHandoffActive());
    EXPECT_EQ(delivery->retryIndex(), 0);
    EXPECT_FALSE(delivery->localLeaseDeadline().has_value());
    EXPECT_EQ(host.retries, std::vector<std::int32_t>{500});
    EXPECT_EQ(host.countedStates.back(), Relay::PelsoNotRegistered);
    EXPECT_EQ(countLogged("PELSO confirmed the app is not registered; handoff delivery complete"), 1);
    delivery->onRetryTimer();
    EXPECT_FALSE(host.running);
    EXPECT_FALSE(delivery->isDeliveryInProgress());
}

TEST_F(PelsoDelivery, NoRetryTimerRunsWithoutNetworkAndTheHandoffResumesWhenAsked) {
    registeredWithLease(60);
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    // The network goes while the attempt is in flight. Its failure leaves the hand-off active but
    // schedules nothing, so resuming depends on someone calling onRetryTimer() once the network is
    // back; the second call below does that.
    host.network = false;
    host.complete(failed);
    EXPECT_TRUE(host.retries.empty());
    EXPECT_TRUE(delivery->isHandoffActive());
    delivery->onRetryTimer();
    EXPECT_FALSE(host.running);
    host.network = true;
    delivery->onRetryTimer();
    EXPECT_TRUE(host.running);
    EXPECT_EQ(delivery->pendingReport(), Report::NotRegisteredHandoff());
    // Past the lease, the next wake-up stops the hand-off.
    host.complete(failed);
    // One second past the 60 s lease. The deadline is checked when the timer fires, so the
    // hand-off ends there without another request.
    host.now += 61;
    delivery->onRetryTimer();
    EXPECT_FALSE(delivery->isHandoffActive());
    EXPECT_EQ(lastLogged("PELSO handoff delivery stopped").field("Cause"), "the lease deadline passed");
}

// Starting can fail outright when the host returns false. A locally-registered report is then
// given up and leaves no lease deadline, while a hand-off treats it like a failed attempt and
// schedules its next try.
TEST_F(PelsoDelivery, AReportThatCannotStartIsLoggedAndAHandoffTriesAgain) {
    host.noRelay = true;
    delivery->localRegistrationStarting();
    delivery->reportLocallyRegistered(60);
    EXPECT_EQ(delivery->pendingReport(), Report::None());
    EXPECT_FALSE(delivery->localLeaseDeadline().has_value());
    EXPECT_EQ(lastLogged("PELSO report could not start now").field("Report"), "locally registered");

    // With a lease the relay was given earlier, the hand-off keeps trying while no relay client exists.
    host.noRelay = false;
    // The registration announced above is still active, so the report can be made again without
    // announcing it once more.
    delivery->reportLocallyRegistered(60);
    host.complete(possiblyRegistered);
    host.noRelay = true;
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    EXPECT_EQ(lastLogged("PELSO report could not start now").field("Report"), "not registered, handoff");
    EXPECT_EQ(host.retries, std::vector<std::int32_t>{500});
    // The relay client is still absent, so this attempt does not start either, yet it moves the
    // delay on from 500 to 750 ms.
    delivery->onRetryTimer();
    EXPECT_EQ(host.retries, (std::vector<std::int32_t>{500, 750}));
    host.noRelay = false;
    delivery->onRetryTimer();
    EXPECT_EQ(delivery->pendingReport(), Report::NotRegisteredHandoff());
}

TEST_F(PelsoDelivery, ALocalRegistrationEndsTheHandoffAndDropsItsRequest) {
    registeredWithLease(60);
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    ASSERT_TRUE(host.running);
    // Earlier steps may have cancelled a timer already, so the test compares with this count
    // instead of expecting a fixed number.
    const int retryCancels = host.retryCancels;
    // A new local registration makes "not registered" untrue, so the hand-off must stop at once:
    // its request is cancelled and so is its retry timer.
    delivery->localRegistrationStarting();
    EXPECT_FALSE(delivery->isHandoffActive());
    EXPECT_FALSE(host.running);
    EXPECT_EQ(host.cancels, 1);
    EXPECT_GT(host.retryCancels, retryCancels);
    EXPECT_EQ(lastLogged("PELSO handoff delivery stopped").field("Cause"), "local registration starts");
    // The dropped request's reply, should it still come, changes nothing.
    host.dropped(confirmed);
    EXPECT_EQ(host.stale.size(), 1u);
    EXPECT_EQ(host.counted.size(), 1u);
    delivery->reportLocallyRegistered(60);
    EXPECT_EQ(delivery->pendingReport(), Report::LocallyRegistered());
}

TEST_F(PelsoDelivery, AOneShotReportMeetsTheRequestAlreadyInFlight) {
    // The locally-registered report of the registration that just ended gives way to the report.
    delivery->localRegistrationStarting();
    delivery->reportLocallyRegistered(60);
    // While the local registration is active, its own report in flight is cancelled in favour of
    // this one. The cancelled request stays in leases, which therefore reads 60, then 0.
    delivery->reportNotRegistered(NotRegisteredReportReason::NonSipUnregistration);
    EXPECT_EQ(host.cancels, 1);
    EXPECT_EQ(delivery->pendingReport(), Report::NotRegisteredOneShot());
    EXPECT_EQ(host.leases, (std::vector<std::int32_t>{60, 0}));

    // Another report in flight and no local registration: the one-shot report is dropped.
    delivery->reportNotRegistered(NotRegisteredReportReason::NonSipUnregistration);
    EXPECT_EQ(host.leases.size(), 2u);
    EXPECT_EQ(host.cancels, 1);
    // One reply is counted although two requests were started, because the first was cancelled
    // before it was answered.
    host.complete(confirmed);
    EXPECT_EQ(host.counted, std::vector<bool>{true});
}

// A one-shot report and a hand-off send the relay the same thing, a lease of 0, so a running
// one-shot request can be taken over instead of being sent again.
TEST_F(PelsoDelivery, AHandoffTakesOverAOneShotReportInFlight) {
    registeredWithLease(60);
    // This ends the local registration but keeps the lease deadline; the hand-off requested next
    // needs that deadline in order to be retried.
    delivery->reportNotRegistered(NotRegisteredReportReason::LocalRegistrationDisabled);
    ASSERT_EQ(delivery->pendingReport(), Report::NotRegisteredOneShot());
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    // No second request: the one in flight becomes the hand-off's, and its reply continues it.
    EXPECT_EQ(host.leases.size(), 2u);
    EXPECT_EQ(delivery->pendingReport(), Report::NotRegisteredHandoff());
    EXPECT_TRUE(host.retries.empty());
    host.complete(failed);
    EXPECT_EQ(host.retries, std::vector<std::int32_t>{500});
    EXPECT_EQ(host.counted.back(), false);
}

// While a claim is unresolved, a "not registered" report is held back and only its reason is kept.
// A hand-off reason stays even if another follows, and a reason that hands nothing off gives way
// to a later one. "Nothing to yield" then drops a hand-off but still sends a one-shot report.
TEST_F(PelsoDelivery, NotRegisteredReportsWaitForTheClaimsOutcome) {
    struct Case {
        const char* name;
        std::vector<NotRegisteredReportReason> requested;
        Outcome outcome;
        // Reports started after the outcome.
        std::vector<Report> sent;
        Claim claimAfter;
        bool handoff;
    } cases[] = {
        {"YieldStartsAHandoffBoundedByTheClaim",
         {NotRegisteredReportReason::DeliberateUnregistration, NotRegisteredReportReason::StateSynchronization},
         Outcome::Yielded(), {Report::NotRegisteredHandoff()}, Claim::Yielded(), true},
        {"UncertaintyDoesTheSame",
         {NotRegisteredReportReason::BackgroundUnregistration, NotRegisteredReportReason::NonSipUnregistration},
         Outcome::Uncertain(), {Report::NotRegisteredHandoff()}, Claim::Uncertain(), true},
        {"ALaterReasonReplacesOneThatHandsNothingOff",
         {NotRegisteredReportReason::StateSynchronization, NotRegisteredReportReason::LocalRegistrationDisabled},
         Outcome::Yielded(), {Report::NotRegisteredOneShot()}, Claim::None(), false},
        {"NothingToYieldSendsNoHandoff",
         {NotRegisteredReportReason::DeliberateUnregistration, NotRegisteredReportReason::StateSynchronization},
         Outcome::NothingToYield(), {}, Claim::None(), false},
        {"NothingToYieldStillSendsAOneShot",
         {NotRegisteredReportReason::LocalRegistrationDisabled},
         Outcome::NothingToYield(), {Report::NotRegisteredOneShot()}, Claim::None(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost h;
        Delivery d(h);
        // The generation identifies this claim. An outcome must bring the same number back, which
        // is how an answer to an older claim is told apart.
        const std::int32_t generation = d.beginAboutToRegister(45);
        ASSERT_EQ(d.claim(), Claim::Unresolved());
        for (NotRegisteredReportReason reason : c.requested)
            d.reportNotRegistered(reason);
        EXPECT_TRUE(h.leases.empty());
        ASSERT_TRUE(d.deferredReason().has_value());
        // An outcome for an older request changes nothing.
        d.onAboutToRegisterOutcome(generation - 1, c.outcome);
        EXPECT_EQ(d.claim(), Claim::Unresolved());
        EXPECT_TRUE(h.leases.empty());

        d.onAboutToRegisterOutcome(generation, c.outcome);
        EXPECT_FALSE(d.deferredReason().has_value());
        std::vector<Report> sent;
        // The host runs one request at a time and nothing is completed here, so the pending report
        // is the only one that can have started.
        if (h.running)
            sent.push_back(d.pendingReport());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(d.claim(), c.claimAfter);
        EXPECT_EQ(d.isHandoffActive(), c.handoff);
        if (c.handoff) {
            // No local registration took place in these cases, so the limit comes from the 45 s
            // given to beginAboutToRegister().
            EXPECT_EQ(d.handoffDeadline(), h.now + 45);
        }
    }
}

TEST_F(PelsoDelivery, AfterNoRegistrationToYieldADeliberateUnregistrationSendsNothing) {
    delivery->localRegistrationStarting();
    const std::int32_t generation = delivery->beginAboutToRegister(60);
    delivery->onAboutToRegisterOutcome(generation, Outcome::NothingToYield());
    ASSERT_EQ(delivery->claim(), Claim::NothingToYield());
    // Without a claim, a deliberate unregistration is sent once even when no lease exists. Here
    // the relay has already said there is nothing to yield, so nothing is sent, and the report
    // uses up the claim, which changes the generation.
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    EXPECT_TRUE(host.leases.empty());
    EXPECT_EQ(delivery->claim(), Claim::None());
    EXPECT_NE(delivery->claimGeneration(), generation);
    EXPECT_FALSE(delivery->isLocalRegistrationActive());
    EXPECT_FALSE(delivery->isDeliveryInProgress());
}

TEST_F(PelsoDelivery, ALocalReportOverlappingTheClaimKeepsItsLease) {
    // The locally-registered report in flight makes way for the about-to-register request; the relay's
    // "nothing to yield" then does not cancel the lease the relay may already have been given.
    registeredWithLease(60);
    delivery->reportLocallyRegistered(60);
    ASSERT_TRUE(host.running);
    // Cancels the locally-registered report in flight but remembers that one was running. That
    // memory makes "nothing to yield" end the claim as None and keep the lease deadline, where it
    // would otherwise stay as NothingToYield.
    const std::int32_t generation = delivery->beginAboutToRegister(60);
    EXPECT_FALSE(host.running);
    EXPECT_TRUE(delivery->localReportOverlapsClaim());
    delivery->onAboutToRegisterOutcome(generation, Outcome::NothingToYield());
    EXPECT_EQ(delivery->claim(), Claim::None());
    EXPECT_FALSE(delivery->localReportOverlapsClaim());
    EXPECT_TRUE(delivery->localLeaseDeadline().has_value());

    // A report started while the claim is unresolved overlaps it too.
    const std::int32_t next = delivery->beginAboutToRegister(60);
    // Unlike a yielded claim, which such a report clears, an unresolved one stays open and waits
    // for its own outcome. The relay's reply to the report does not settle it either.
    delivery->reportLocallyRegistered(60);
    EXPECT_TRUE(delivery->localReportOverlapsClaim());
    EXPECT_EQ(delivery->claim(), Claim::Unresolved());
    host.complete(possiblyRegistered);
    delivery->onAboutToRegisterOutcome(next, Outcome::Yielded());
    EXPECT_EQ(delivery->claim(), Claim::Yielded());
    EXPECT_FALSE(delivery->localReportOverlapsClaim());
}

// A reply is matched to the report it was sent for, so it is stale once that report is gone,
// whether or not the host could stop the request. It goes to onStaleRelayReply() and leaves the
// counted lists untouched.
TEST_F(PelsoDelivery, RepliesToSupersededRequestsAreStale) {
    struct Case {
        const char* name;
        std::function<void(Delivery&, ScriptedHost&)> supersede;
        // Whether the request is still in flight for the relay to answer.
        bool stillRunning;
        const char* cause;
    } cases[] = {
        {"Reset", [](Delivery& d, ScriptedHost&) { d.reset(); }, true, "the report was canceled or replaced"},
        {"AccountReplaced", [](Delivery& d, ScriptedHost&) { d.accountReplaced(); }, false,
         "the report was canceled or replaced"},
        {"CancelPendingReport", [](Delivery& d, ScriptedHost&) { d.cancelPendingReport(); }, false,
         "the report was canceled or replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost h;
        Delivery d(h);
        d.localRegistrationStarting();
        d.reportLocallyRegistered(60);
        c.supersede(d, h);
        EXPECT_EQ(h.running, c.stillRunning);
        EXPECT_EQ(d.pendingReport(), Report::None());
        // After a reset the request still runs and is answered the normal way. The other two
        // cancel it, so the completion kept in dropped is called instead.
        if (c.stillRunning)
            h.complete(confirmed);
        else
            h.dropped(confirmed); // a host that calls a cancelled completion anyway
        EXPECT_TRUE(h.counted.empty());
        EXPECT_EQ(h.stale, std::vector<std::int32_t>{Relay::Success});
        pump->run_until_idle();
        ASSERT_FALSE(log->entries.empty());
        EXPECT_EQ(log->entries.back().message, "PELSO reply ignored");
        EXPECT_EQ(log->entries.back().field("Cause"), c.cause);
        log->entries.clear();
    }
}

TEST_F(PelsoDelivery, AResetStopsTheHandoffAndForgetsTheClaim) {
    registeredWithLease(60);
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    // A claim begun during a hand-off does not end it: the request keeps running, and the stop
    // logged below gives the reset as its cause.
    const std::int32_t claimGeneration = delivery->beginAboutToRegister(60);
    delivery->reset();
    EXPECT_FALSE(delivery->isHandoffActive());
    EXPECT_EQ(delivery->claim(), Claim::None());
    EXPECT_EQ(delivery->claimLeaseSeconds(), 0);
    // Not cancelled by a reset.
    EXPECT_TRUE(host.running);
    EXPECT_EQ(lastLogged("PELSO handoff delivery stopped").field("Cause"), "the delivery was reset");
    // The claim's outcome is outdated now.
    delivery->onAboutToRegisterOutcome(claimGeneration, Outcome::Yielded());
    EXPECT_EQ(delivery->claim(), Claim::None());
    // Besides giving the stale reply, this frees the host; otherwise the registration below could
    // not start its report.
    host.complete(confirmed);
    EXPECT_EQ(host.stale.size(), 1u);

    registeredWithLease(60);
    delivery->reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
    delivery->accountReplaced();
    EXPECT_FALSE(host.running);
    EXPECT_EQ(lastLogged("PELSO handoff delivery stopped").field("Cause"), "the account was replaced");
}

TEST_F(PelsoDelivery, AStateSynchronizationReplyFromAnOlderClaimIsStale) {
    delivery->reportNotRegistered(NotRegisteredReportReason::StateSynchronization);
    ASSERT_EQ(delivery->pendingReport(), Report::StateSynchronizationOneShot());
    // A new claim begins and is cancelled while the report runs; the report itself still counts for the
    // relay, but its reply predates the claim.
    delivery->cancelAboutToRegister(delivery->beginAboutToRegister(60));
    host.complete(confirmed);
    EXPECT_TRUE(host.counted.empty());
    EXPECT_EQ(host.stale.size(), 1u);

    // Without a claim change, a confirmation resets the claim and counts.
    delivery->reportNotRegistered(NotRegisteredReportReason::StateSynchronization);
    // Read after the report has started, so the change checked below comes from the confirmation
    // and not from sending.
    const std::int32_t generation = delivery->claimGeneration();
    host.complete(confirmed);
    EXPECT_EQ(host.counted, std::vector<bool>{true});
    EXPECT_NE(delivery->claimGeneration(), generation);
}

// Work means a report that counts by itself, a hand-off before its deadline, or a claim that is no
// longer wanted and not yet settled. A hand-off report without a lease is none of these, even
// while its request runs.
TEST_F(PelsoDelivery, TheDeliveryIsInProgressWhileItStillHasWork) {
    struct Case {
        const char* name;
        std::function<void(Delivery&, ScriptedHost&)> setup;
        bool inProgress;
    } cases[] = {
        {"Fresh", [](Delivery&, ScriptedHost&) {}, false},
        {"LocallyRegisteredReportInFlight",
         [](Delivery& d, ScriptedHost&) {
             d.localRegistrationStarting();
             d.reportLocallyRegistered(60);
         },
         true},
        {"OneShotReportInFlight",
         [](Delivery& d, ScriptedHost&) { d.reportNotRegistered(NotRegisteredReportReason::NonSipUnregistration); },
         true},
        {"HandoffReportWithoutLeaseInFlight",
         [](Delivery& d, ScriptedHost&) { d.reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration); },
         false},
        {"HandoffWaitingForItsRetry",
         [](Delivery& d, ScriptedHost& h) {
             d.localRegistrationStarting();
             d.reportLocallyRegistered(60);
             h.complete(possiblyRegistered);
             d.reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
             // No request is running after this failure; the hand-off counts as work because a
             // retry is still due before the lease ends.
             h.complete(failed);
         },
         true},
        {"HandoffPastItsDeadline",
         [](Delivery& d, ScriptedHost& h) {
             d.localRegistrationStarting();
             d.reportLocallyRegistered(60);
             h.complete(possiblyRegistered);
             d.reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
             h.complete(failed);
             // Exactly the lease length, which already counts as past the deadline.
             h.now += 60;
         },
         false},
        {"UnresolvedClaimWhileRegistrationIsWanted", [](Delivery& d, ScriptedHost&) { d.beginAboutToRegister(60); },
         false},
        {"UnresolvedClaimNoLongerWanted",
         [](Delivery& d, ScriptedHost&) {
             d.beginAboutToRegister(60);
             // An open claim counts as work only from here on: while registration is still wanted,
             // the case above expects false for the same claim.
             d.registrationNoLongerWanted();
         },
         true},
        {"YieldedClaimNoLongerWanted",
         [](Delivery& d, ScriptedHost&) {
             d.onAboutToRegisterOutcome(d.beginAboutToRegister(60), Outcome::Yielded());
             d.registrationNoLongerWanted();
         },
         true},
        {"YieldedClaimNoLongerWantedPastItsDeadline",
         [](Delivery& d, ScriptedHost& h) {
             d.onAboutToRegisterOutcome(d.beginAboutToRegister(60), Outcome::Yielded());
             d.registrationNoLongerWanted();
             // A yielded claim has the same inclusive limit as a hand-off: 60 s after it began
             // there is nothing left to hand back.
             h.now += 60;
         },
         false},
        {"NothingToYieldNoLongerWanted",
         [](Delivery& d, ScriptedHost&) {
             d.onAboutToRegisterOutcome(d.beginAboutToRegister(60), Outcome::NothingToYield());
             d.registrationNoLongerWanted();
         },
         false},
        {"StaleRequestAfterReset",
         [](Delivery& d, ScriptedHost&) {
             d.reportNotRegistered(NotRegisteredReportReason::DeliberateUnregistration);
             // Before the reset this report would not count as work, since it has no lease.
             // Afterwards its request belongs to no report, and it counts for as long as it runs.
             d.reset();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost h;
        Delivery d(h);
        c.setup(d, h);
        EXPECT_EQ(d.isDeliveryInProgress(), c.inProgress);
    }
}

TEST_F(PelsoDelivery, AFollowUpReportFromInsideAReplyStarts) {
    // The host asks for the next locally-registered report while it handles a reply (more missed calls
    // wait at the relay): the reply is fully handled by then, so the new report starts.
    registeredWithLease(60);
    delivery->reportLocallyRegistered(60);
    int followUps = 0;
    // Set only now, so the reply inside registeredWithLease() does not trigger it. The counter
    // lets the first call alone start a report; otherwise each reply would ask for another.
    host.onCounted = [&] {
        if (followUps++ == 0)
            delivery->reportLocallyRegistered(60);
    };
    host.complete(possiblyRegistered);
    EXPECT_TRUE(host.running);
    EXPECT_EQ(delivery->pendingReport(), Report::LocallyRegistered());
    host.complete(possiblyRegistered);
    // The registration's reply, the one to the second report and the one to the follow-up. None is
    // stale, although the follow-up replaced the pending report from inside a reply.
    EXPECT_EQ(host.counted.size(), 3u);
    EXPECT_TRUE(host.stale.empty());
}

TEST_F(PelsoDelivery, AReplyAfterTheDeliveryIsGoneIsDropped) {
    delivery->localRegistrationStarting();
    delivery->reportLocallyRegistered(60);
    // Taken out of the host so that it outlives the delivery. Calling it must then reach neither
    // the delivery nor the host, so the reply is not even reported as stale.
    Delivery::Completion late = std::move(host.inFlight);
    delivery.reset();
    late(confirmed);
    EXPECT_TRUE(host.counted.empty());
    EXPECT_TRUE(host.stale.empty());
}

TEST(PelsoDeliveryReasons, AReasonWithoutANameThrowsAsAStringEnumDoes) {
    EXPECT_STREQ(Registrator::text(NotRegisteredReportReason::NonSipUnregistration), "non-SIP unregistration");
    try {
        // 7 matches none of the named reasons, so the lookup has no text to return and throws. The
        // line after it is reached only if it does not.
        Registrator::text(static_cast<NotRegisteredReportReason>(7));
        FAIL() << "no exception";
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        EXPECT_EQ(str(e.message_text()), "Could not find string value for EnumName");
    }
    // Background and deliberate unregistration are the reasons that lead to a hand-off; the other
    // three are sent as one-shot reports.
    EXPECT_TRUE(Delivery::isHandoffReason(NotRegisteredReportReason::BackgroundUnregistration));
    EXPECT_FALSE(Delivery::isHandoffReason(NotRegisteredReportReason::StateSynchronization));
}

} // namespace
