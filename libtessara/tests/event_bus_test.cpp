/*
 * Checks how the event bus delivers and consumes events. post() calls the live subscribers one
 * after another before it returns, then leaves the caller's event valueless, even when nobody
 * listens or a subscriber throws. A subscription lasts as long as the object onAny() returned,
 * which is why the tests keep it in a local. The containers the callbacks write to are declared
 * before the subscriptions, so they outlive them.
 */
#include "shared/Events/Impl/BusImpl.h"

#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Events::BusImpl;
using Events::SdkEvent;
using strings = std::vector<std::string>;

TEST(EventBus, SubscribersSeeEveryEventInSubscriptionOrder) {
    BusImpl bus;
    strings seen;
    auto first = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent& e) { seen.push_back(sdk_test::joined("a", std::to_string(e.index()))); }));
    auto second = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent& e) { seen.push_back(sdk_test::joined("b", std::to_string(e.index()))); }));

    SdkEvent reset{Events::Event::ResetFinished{}};
    bus.post(std::move(reset));
    EXPECT_TRUE(reset.valueless());
    SdkEvent http{Events::Event::SignificantHttpResponseReceived{}};
    bus.post(std::move(http));
    // The digit is the position of the event type within SdkEvent, so adding a type ahead of these
    // shifts the expected strings.
    EXPECT_EQ(seen, (strings{"a5", "b5", "a6", "b6"}));
    EXPECT_EQ(std::string(Events::Event::SignificantHttpResponseReceived::Meaning::logout().to_string().data()), "logout");

    // A released subscription is skipped and dropped at the next post.
    first.reset();
    seen.clear();
    bus.post(SdkEvent{Events::Event::RequestReprovisioning{}});
    EXPECT_EQ(seen, (strings{"b8"}));
    EXPECT_EQ(bus.subscriberEntries(), 1);

    second.reset();
    bus.post(SdkEvent{Events::Event::RequestReprovisioning{}}); // nobody listens: only consumed
    EXPECT_EQ(bus.subscriberEntries(), 0);
}

TEST(EventBus, FunctionInvokedReleasesItsDataOnceAfterAllSubscribers) {
    BusImpl bus;
    krel::stable_array<char> name("function name 4711");
    std::vector<std::int32_t> countsSeen;
    auto sub = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent& e) {
        const auto* invoked = e.get_if<Events::Event::FunctionInvoked>();
        ASSERT_NE(invoked, nullptr);
        countsSeen.push_back(invoked->name.use_count());
    }));
    auto sub2 = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent& e) {
        countsSeen.push_back(e.get<Events::Event::FunctionInvoked>().name.use_count());
    }));
    // Taken before the event gets its own reference. The copy into invoked adds one and the moves
    // after it add none, so both subscribers see before + 1: the event is shared, not copied for
    // each.
    const std::int32_t before = name.use_count();
    Events::Event::FunctionInvoked invoked;
    invoked.argument = krel::string("argument");
    invoked.name = name;
    SdkEvent event{std::move(invoked)};
    bus.post(std::move(event));
    EXPECT_EQ(countsSeen, (std::vector<std::int32_t>{before + 1, before + 1}));
    // event is still in scope here, so the reference was given up by post() and not by the event's
    // destructor.
    EXPECT_EQ(name.use_count(), before);
    EXPECT_TRUE(event.valueless());
}

TEST(EventBus, SubscribingDuringAPostWaitsForTheNextEvent) {
    BusImpl bus;
    strings seen;
    Events::SdkBus::Subscription late;
    auto sub = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent&) {
        seen.push_back("first");
        // Subscribes only once; without the check the second post would replace the subscription
        // while the bus is walking.
        if (!late)
            late = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent&) { seen.push_back("late"); }));
    }));
    bus.post(SdkEvent{Events::Event::SettingsChanged{}});
    EXPECT_EQ(seen, (strings{"first"}));
    bus.post(SdkEvent{Events::Event::SettingsChanged{}});
    EXPECT_EQ(seen, (strings{"first", "first", "late"}));
}

TEST(EventBus, AThrowingSubscriberStopsTheWalkAndTheEventIsStillConsumed) {
    BusImpl bus;
    strings seen;
    auto a = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent&) {
        seen.push_back("a");
        krel::throw_general_exception("subscriber failed", KREL_LOCATION);
    }));
    // Subscribed after the throwing one, so its missing entry shows that the walk ended there.
    auto b = bus.onAny(Events::SdkBus::Callback([&](const SdkEvent&) { seen.push_back("b"); }));
    SdkEvent event{Events::Event::RestoreSuccess{}};
    EXPECT_THROW(bus.post(std::move(event)), krel::general_exception);
    EXPECT_EQ(seen, (strings{"a"}));
    EXPECT_TRUE(event.valueless());
}

} // namespace
