// The call telemetry service: the ringing stamps its listener writes into call events, and the
// figures it computes from them on a fake clock.

#include "gui.softphone/shared/Call/Impl/CallTelemetryServiceImpl.h"

#include "call_services_test_support.h"
#include "krel_time.h"
#include "sdk_test_support.h"
#include "shared/Call/CallSipDelayed.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/SipCall.h"

#include <gtest/gtest.h>

namespace {

using namespace call_services_test;
using Rurezizer::Call::CallTelemetry;
using Rurezizer::Call::TelemetryService;
using Rurezizer::Call::TelemetryServiceImpl;
using State = ::Call::State::Type;

constexpr char started[] = "startedRingingTimestamp";
constexpr char finished[] = "finishedRingingTimestamp";

krel::optional<std::string> attribute(const FakeCall& call, const char* key) {
    const auto* found = call.event()->attributes.find(krel::string_ref(key));
    if (found == nullptr)
        return {};
    return str(found->value.view());
}

struct Fixture {
    Fixture() {
        krel::service_collection bundle;
        TelemetryServiceImpl::registerService(bundle);
        registerShared<::Call::Repository>(bundle, repository);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        telemetry = locator->resolve<TelemetryService>().lock();
    }
    FakeCall& add(State state) { return repository->add("g1", newCallEvent(), state); }

    krel::time::fake_clock clock;
    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<TelemetryService> telemetry;
};

TEST(CallTelemetry, RingingIsMeasuredFromTheFirstRingToItsEnd) {
    Fixture f;
    FakeCall& call = f.add(State::IncomingTrying);
    EXPECT_FALSE(f.telemetry->getCallTelemetry(call).incomingRingingDuration) << "never rang";

    f.repository->notify(call, State::IncomingRinging);
    const krel::optional<std::string> start = attribute(call, started);
    ASSERT_TRUE(start);
    f.clock.advance_ms(700);
    EXPECT_EQ(f.telemetry->getCallTelemetry(call).incomingRingingDuration, 700000)
        << "still ringing: up to now";
    f.repository->notify(call, State::IncomingRinging);
    EXPECT_EQ(attribute(call, started), start) << "the first stamp wins";
    f.clock.advance_ms(800);
    EXPECT_EQ(f.telemetry->getCallTelemetry(call).incomingRingingDuration, 1500000);
    EXPECT_FALSE(attribute(call, finished)) << "a ringing call gets no end";

    f.repository->notify(call, State::Established);
    f.clock.advance_ms(5000);
    f.repository->notify(call, State::Terminated);
    EXPECT_EQ(f.telemetry->getCallTelemetry(call).incomingRingingDuration, 1500000) << "no longer grows";
    EXPECT_FALSE(call.event()->isModified()) << "the stamps travel with the event's next write";
}

TEST(CallTelemetry, EachStateDecidesWhatIsStamped) {
    const struct {
        State state;
        bool start;
        bool end;
    } cases[] = {
        {State::IncomingRinging, true, false},  {State::Established, false, true},
        {State::Terminated, false, true},       {State::IncomingMissed, false, true},
        {State::IncomingRejected, false, true}, {State::Busy, false, true},
        {State::IncomingIgnored, false, false}, {State::Trying, false, false},
        {State::Ringing, false, false},         {State::IncomingAnswered, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::Call::State::toString(c.state).data());
        Fixture f;
        FakeCall& call = f.add(State::Unknown);
        f.repository->notify(call, c.state);
        EXPECT_EQ(attribute(call, started).has_value(), c.start);
        EXPECT_EQ(attribute(call, finished).has_value(), c.end);
    }
}

TEST(CallTelemetry, AQueryEndsTheRingingOfACallNoLongerRinging) {
    for (const State now : {State::IncomingIgnored, State::IncomingRinging, State::IncomingAnswered}) {
        SCOPED_TRACE(::Call::State::toString(now).data());
        Fixture f;
        FakeCall& call = f.add(State::Unknown);
        f.repository->notify(call, State::IncomingRinging);
        f.clock.advance_ms(1000);
        call.current = now; // changed without a notice yet
        EXPECT_EQ(f.telemetry->getCallTelemetry(call).incomingRingingDuration, 1000000);
        f.clock.advance_ms(1000);
        const bool stillRinging = now != State::IncomingAnswered;
        EXPECT_EQ(f.telemetry->getCallTelemetry(call).incomingRingingDuration,
                  stillRinging ? 2000000 : 1000000);
        EXPECT_EQ(attribute(call, finished).has_value(), !stillRinging);
    }
}

TEST(CallTelemetry, AClockSetBackGivesNoNegativeTimes) {
    Fixture f;
    FakeCall& call = f.add(State::Unknown);
    f.repository->notify(call, State::IncomingRinging);
    f.clock.set_realtime_us(f.clock.realtime_us() - 5'000'000);
    f.repository->notify(call, State::Established);
    const CallTelemetry figures = f.telemetry->getCallTelemetry(call);
    EXPECT_EQ(figures.incomingRingingDuration, 0);
    EXPECT_EQ(figures.duration, 0) << "the event was stamped after the clock's new now";
}

TEST(CallTelemetry, StampsThatAreNoNumbersCountAsAbsent) {
    Fixture f;
    FakeCall& call = f.add(State::Unknown);
    call.event()->attributes[krel::string(krel::string_ref(started))].value =
        krel::string(krel::string_ref("soon"));
    EXPECT_FALSE(f.telemetry->getCallTelemetry(call).incomingRingingDuration);
    f.repository->notify(call, State::IncomingRinging);
    ASSERT_TRUE(attribute(call, started));
    EXPECT_NE(*attribute(call, started), "soon") << "overwritten with a time";
    f.clock.advance_ms(250);
    EXPECT_EQ(f.telemetry->getCallTelemetry(call).incomingRingingDuration, 250000);
}

TEST(CallTelemetry, TheAgeOfTheCallEvent) {
    Fixture f;
    FakeCall& call = f.add(State::Established);
    const double stamped = call.event()->timestamp;
    f.clock.advance_ms(1234);
    CallTelemetry figures = f.telemetry->getCallTelemetry(call);
    EXPECT_EQ(figures.startTime, stamped);
    EXPECT_EQ(figures.duration, 1234000);
    call.event()->timestamp = 0;
    figures = f.telemetry->getCallTelemetry(call);
    EXPECT_EQ(figures.startTime, 0);
    EXPECT_EQ(figures.duration, 0);
}

TEST(CallTelemetry, DeliveryMethodByCallKind) {
    // The SIP call kinds tell the registration agents of their end through the loop: a process of
    // their own keeps that from the other tests. A pushed call whose INVITE came without a push is
    // "direct": the peer tests show it.
    sdk_test::inFreshProcess([] {
        Fixture f;
        const krel::string_ref account("acc1");
        ::Call::Sip direct(newCallEvent(), nullptr, State::IncomingRinging, true, account, account);
        ::Call::SipDelayed delayed(newCallEvent(), nullptr, State::Trying, account, account);
        ::Call::SipPushed pushed(newCallEvent(), account, account, krel::string_ref("audio"));
        FakeCall& other = f.add(State::IncomingRinging);
        EXPECT_EQ(str(f.telemetry->getCallTelemetry(direct).deliveryMethod.view()), "direct");
        EXPECT_EQ(str(f.telemetry->getCallTelemetry(delayed).deliveryMethod.view()), "pushed");
        EXPECT_EQ(str(f.telemetry->getCallTelemetry(pushed).deliveryMethod.view()), "pushed");
        EXPECT_EQ(str(f.telemetry->getCallTelemetry(other).deliveryMethod.view()), "unknown");
    });
}

TEST(CallTelemetry, TheListenerEndsWithTheService) {
    Fixture f;
    EXPECT_EQ(f.repository->liveObservers(), 1);
    f.telemetry.reset();
    f.locator.reset();
    EXPECT_EQ(f.repository->liveObservers(), 0);
}

} // namespace
