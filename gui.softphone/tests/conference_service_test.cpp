// The conference service: one controller at a time, held weakly, asked to leave its room when a
// native call becomes established, when the SDK context is destroyed and when the application is
// about to terminate.

#include "gui.softphone/shared/RTC/Impl/RTCConferenceServiceImpl.h"

#include "call_services_test_support.h"
#include "krel_exception.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace call_services_test;
using Rurezizer::RTC::ConferenceController;
using Rurezizer::RTC::ConferenceService;
using Rurezizer::RTC::ControllerInterface;
using Rurezizer::RTC::RTCConferenceServiceImpl;
using State = ::Call::State::Type;

// The room state is a plain field that the tests flip by hand. leaveRoom counts the request and
// clears the flag, so a service that checks isInRoom first asks once per stay in a room, and a
// request made without that check shows up as an extra count.
class FakeController final : public ControllerInterface {
public:
    bool isInRoom() override { return inRoom; }
    void leaveRoom() override {
        ++left;
        inRoom = false;
    }
    bool inRoom = true;
    int left = 0;
};

// Termination is played by calling the kept callbacks directly from enqueueTerminate, on the
// caller's stack and without regard to the time given. The other registrations drop their argument
// and return an empty handle, so a service under test can hear of termination here only through
// addLifecycleCallbacks.
class FakeLifecycle final : public Application::Lifecycle, public krel::service_base {
public:
    krel::handle2 addLifecycleCallbacks(Callbacks&& callbacks) override {
        kept.push_back(std::move(callbacks));
        // The handle remembers an index because a later push_back may move the elements. Releasing
        // it blanks the slot instead of erasing it, which keeps the indexes held by other handles
        // valid. The function also captures this, so the fake has to outlive the handles it gives
        // out.
        const std::size_t index = kept.size() - 1;
        return krel::make_handle2([this, index] { kept[index] = Callbacks(); });
    }
    krel::handle2 addDeferredLifecycleCallbacks(Callbacks&&) override { return {}; }
    krel::handle2 addStateObserver(StateObserver&&) override { return {}; }
    krel::handle2 addTerminator(Terminator&&) override { return {}; }
    State state() const override { return State::Active(); }
    bool enqueueTerminate(std::uint32_t) override {
        for (Callbacks& callbacks : kept)
            if (callbacks.willTerminate)
                callbacks.willTerminate();
        return true;
    }
    bool applicationDidTerminate() override { return true; }
    void respawn() override {}
    void terminatorProgressed() override {}
    krel::handle2 addTerminationProgressObserver(krel::callback<void()>&&) override { return {}; }
    std::vector<Callbacks> kept;
};

// The record carries just a weak pointer, so the test's own shared pointer decides how long the
// controller lives, and its use_count stays at 1 after registration.
ConferenceController controllerOf(const krel::shared_ptr<FakeController>& controller) {
    return ConferenceController{krel::weak_ptr<ControllerInterface>(controller)};
}

struct Fixture {
    Fixture() {
        contextCallbacks->setResolverSource([]() -> const krel::service_resolver* { return nullptr; });
        krel::service_collection bundle;
        RTCConferenceServiceImpl::registerService(bundle);
        registerShared<Rurezizer::ContextCallbacksService>(bundle, contextCallbacks);
        registerShared<Application::Lifecycle>(bundle, lifecycle);
        registerShared<::Call::Repository>(bundle, repository);
        // The bundle is moved into the locator, so each registration has to come before this line.
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        // This strong reference keeps the service alive independently of the locator. A test that
        // wants the service gone has to reset both.
        conference = locator->resolve<ConferenceService>().lock();
    }

    // The fakes are owned here as well as registered, so tests can drive them directly. Members
    // are destroyed in reverse order: the conference and the locator go first, and the objects
    // they subscribed to are still there when they let go.
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> contextCallbacks =
        krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    krel::shared_ptr<FakeLifecycle> lifecycle = krel::make_shared<FakeLifecycle>();
    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<ConferenceService> conference;
};

TEST(ConferenceService, OneControllerAtATimeHeldWeakly) {
    Fixture f;
    EXPECT_FALSE(f.conference->isInConference());
    f.conference->leaveConference();

    auto first = krel::make_shared<FakeController>();
    ConferenceController record = controllerOf(first);
    // The record is moved from and then inspected on purpose: its weak pointer must have been
    // taken over, not copied.
    krel::handle2 registration = f.conference->registerController(std::move(record));
    EXPECT_TRUE(record.controller.expired()) << "the caller's record is left empty";
    EXPECT_EQ(first.use_count(), 1) << "the service does not own the controller";
    EXPECT_TRUE(f.conference->isInConference());
    first->inRoom = false;
    EXPECT_FALSE(f.conference->isInConference());
    f.conference->leaveConference();
    EXPECT_EQ(first->left, 0) << "out of a room nothing is asked";

    auto second = krel::make_shared<FakeController>();
    // The inner catch reads the message and rethrows, so that EXPECT_THROW can still check the
    // exception's type.
    EXPECT_THROW(
        {
            try {
                (void)f.conference->registerController(controllerOf(second));
            } catch (const krel::runtime_exception& e) {
                EXPECT_NE(
                    call_services_test::str(e.to_string()).find("Cannot register more than one controller"),
                    std::string::npos);
                throw;
            }
        },
        krel::runtime_exception);
    first->inRoom = true;
    EXPECT_TRUE(f.conference->isInConference()) << "the first registration stays in force";

    // A controller gone without its handle: nothing runs, yet it still blocks a second one.
    first.reset();
    EXPECT_FALSE(f.conference->isInConference());
    f.conference->leaveConference();
    EXPECT_THROW((void)f.conference->registerController(controllerOf(second)), krel::runtime_exception);
    // Assigning an empty handle releases the first registration. The slot belongs to the handle
    // and not to the controller's lifetime, which is why the same call threw just before and
    // succeeds just after.
    registration = krel::handle2();
    krel::handle2 again = f.conference->registerController(controllerOf(second));
    EXPECT_TRUE(f.conference->isInConference());
    f.conference->leaveConference();
    EXPECT_EQ(second->left, 1);
}

TEST(ConferenceService, AnEstablishedCallEndsTheConference) {
    Fixture f;
    FakeCall& call = f.repository->add("g1", newCallEvent(), State::Trying);
    FakeCall& other = f.repository->add("g2", newCallEvent(), State::IncomingRinging);
    auto controller = krel::make_shared<FakeController>();
    krel::handle2 registration = f.conference->registerController(controllerOf(controller));

    // The call is established before the context callback has run, so this notification must go
    // unheard even though the controller is in a room.
    f.repository->notify(call, State::Established);
    EXPECT_EQ(controller->left, 0) << "calls are watched once the context has initialised";
    f.contextCallbacks->onSoftphoneContextInitialized();

    // The controller stays in its room throughout this loop, so a reaction to one of these states
    // would raise the count at once.
    for (const State state : {State::Ringing, State::IncomingAnswered, State::Terminated, State::Error}) {
        f.repository->notify(call, state);
        EXPECT_EQ(controller->left, 0) << ::Call::State::toString(state).data();
    }
    f.repository->notify(call, State::Established);
    EXPECT_EQ(controller->left, 1);
    // Out of the room now: a second established call asks nothing; back in a room, it asks again.
    f.repository->notify(other, State::Established);
    EXPECT_EQ(controller->left, 1);
    controller->inRoom = true;
    // The same call reports Established a second time. What changed since the last report is
    // inRoom, so the count going from 1 to 2 shows that the room state is read at each
    // notification.
    f.repository->notify(other, State::Established);
    EXPECT_EQ(controller->left, 2);
}

TEST(ConferenceService, ContextDestructionAndQuitEndTheConferenceWhenInARoom) {
    Fixture f;
    auto controller = krel::make_shared<FakeController>();
    krel::handle2 registration = f.conference->registerController(controllerOf(controller));
    f.contextCallbacks->onSoftphoneContextDestroyed();
    EXPECT_EQ(controller->left, 1);
    f.contextCallbacks->onSoftphoneContextDestroyed();
    EXPECT_EQ(controller->left, 1) << "not when out of a room";
    // Put back in a room, the controller is asked once by the first termination. The second finds
    // it outside again, so the count stops at 2.
    controller->inRoom = true;
    (void)f.lifecycle->enqueueTerminate(1000);
    EXPECT_EQ(controller->left, 2);
    (void)f.lifecycle->enqueueTerminate(1000);
    EXPECT_EQ(controller->left, 2);
}

TEST(ConferenceService, ThePlainServiceKeepsConferencingDisabled) {
    Fixture f;
    EXPECT_FALSE(f.conference->isConferencingEnabled());
    const krel::belts::belt<bool> enabled = f.conference->isConferencingEnabledOnBelt();
    // Each watcher gets its own list and hears one false during subscribe itself, as no message
    // loop runs here. The second pass shows that a late subscriber is told the current value too.
    for (int watcher = 0; watcher < 2; ++watcher) {
        std::vector<bool> heard;
        krel::handle2 h = enabled.subscribe([&](const bool& v) { heard.push_back(v); });
        EXPECT_EQ(heard, std::vector<bool>{false});
    }
}

TEST(ConferenceService, ItsSubscriptionsEndWithIt) {
    Fixture f;
    f.contextCallbacks->onSoftphoneContextInitialized();
    EXPECT_EQ(f.repository->liveObservers(), 1);
    auto controller = krel::make_shared<FakeController>();
    krel::handle2 registration = f.conference->registerController(controllerOf(controller));
    // The fixture's reference and the locator are both dropped, and the observer count falling
    // from 1 to 0 shows the service has gone and taken its call subscription with it.
    f.conference.reset();
    f.locator.reset();
    EXPECT_EQ(f.repository->liveObservers(), 0);
    // The event sources outlive the service and are fired once more. The controller is still in a
    // room, so a subscription left behind would raise its count above 0.
    f.contextCallbacks->onSoftphoneContextDestroyed();
    (void)f.lifecycle->enqueueTerminate(1000);
    EXPECT_EQ(controller->left, 0);
    registration = krel::handle2(); // after the service: does nothing
}

} // namespace
