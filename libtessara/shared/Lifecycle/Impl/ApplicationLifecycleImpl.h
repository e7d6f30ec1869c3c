// The SDK's lifecycle, leaving one hook to the platform: startObservingPlatform starts delivering
// the platform's application-state changes to the protected update operations and returns the
// state the application has now. Observation starts when the first context callback arrives
// (InitialContextCreated or SoftphoneContextCreated); a new SDK context also returns a terminated
// process silently to its earlier state.
//
// The termination deadline runs on the monotonic clock (krel::time::performance_counter), so a
// change of the wall clock neither ends a termination early nor holds it up, and a fake clock
// drives it in tests.
//
// Deferred callbacks are delivered through a message source of the lifecycle's own: destroying the
// lifecycle drops deliveries still queued.
//
// Thread: the message loop's; no lock. The operations that move the state check it (debug builds);
// registrations may also come from the thread that starts the stage, in another service's
// acquire_dependencies.
#pragma once

#include "krel_handle.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/WeakCallbackList.h"

#include <cstdint>

namespace Application {

class LifecycleImpl : public Lifecycle, public krel::service_base, public krel::enable_handle2_disposer {
public:
    KREL_STRING_ENUM(LifecycleUpdateType,
                     (WillEnterForeground, 0, "WillEnterForeground"),
                     (DidEnterBackground, 1, "DidEnterBackground"),
                     (DidBecomeActive, 2, "DidBecomeActive"),
                     (WillResignActive, 3, "WillResignActive"));

    KREL_STRING_ENUM(CallbackType,
                     (ApplicationWillEnterForeground, 0, "ApplicationWillEnterForeground"),
                     (ApplicationDidEnterBackground, 1, "ApplicationDidEnterBackground"),
                     (ApplicationDidBecomeActive, 2, "ApplicationDidBecomeActive"),
                     (ApplicationWillResignActive, 3, "ApplicationWillResignActive"),
                     (ApplicationWillTerminate, 4, "ApplicationWillTerminate"),
                     (ApplicationDidRespawn, 5, "ApplicationDidRespawn"),
                     (ApplicationDidTerminate, 6, "ApplicationDidTerminate"));

    KREL_STRING_ENUM(LifecycleObserverState, (NotRegistered, 0, "NotRegistered"), (Registered, 1, "Registered"));

    ~LifecycleImpl() override;

    // Lifecycle
    krel::handle2 addLifecycleCallbacks(Callbacks&& callbacks) override;
    krel::handle2 addDeferredLifecycleCallbacks(Callbacks&& callbacks) override;
    krel::handle2 addStateObserver(StateObserver&& observer) override;
    krel::handle2 addTerminator(Terminator&& terminator) override;
    State state() const override { return _state; }
    bool enqueueTerminate(std::uint32_t timeoutMs) override;
    bool applicationDidTerminate() override;
    void respawn() override;
    void terminatorProgressed() override;
    krel::handle2 addTerminationProgressObserver(krel::callback<void()>&& observer) override;

    LifecycleObserverState observerState() const noexcept { return _observerState; }

protected:
    LifecycleImpl();

    // The platform hook.
    virtual State startObservingPlatform() = 0;

    // What the platform reports.
    void applicationWillEnterForeground() { handleLifecycleUpdate(LifecycleUpdateType::WillEnterForeground()); }
    void applicationDidEnterBackground() { handleLifecycleUpdate(LifecycleUpdateType::DidEnterBackground()); }
    void applicationDidBecomeActive() { handleLifecycleUpdate(LifecycleUpdateType::DidBecomeActive()); }
    void applicationWillResignActive() { handleLifecycleUpdate(LifecycleUpdateType::WillResignActive()); }

    // krel::service_base: registers with the context callbacks service.
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    static constexpr std::int32_t kCallbackTypes = 7;
    using EventList = Rurezizer::WeakCallbackList<void()>;

    struct PendingTermination {
        std::int64_t deadlineNs; // monotonic
        State stateBeforeTermination;
    };

    void startObserving();
    void returnFromTermination();
    void handleLifecycleUpdate(LifecycleUpdateType updateType);
    bool updateState(State newState);
    void fire(CallbackType type);
    krel::handle2 addCallbacks(EventList (&lists)[kCallbackTypes], Callbacks&& callbacks);

    Rurezizer::WeakCallbackList<void(const State&)> _stateObservers;
    Rurezizer::WeakCallbackList<bool()> _terminators;
    Rurezizer::WeakCallbackList<void()> _progressObservers;
    EventList _immediate[kCallbackTypes];
    EventList _deferred[kCallbackTypes];
    LifecycleObserverState _observerState = LifecycleObserverState::NotRegistered();
    State _state = State::NotRunning();
    krel::optional<PendingTermination> _pendingTermination;
    [[no_unique_address]] krel::sequence_checker _sequence;
    // Last, so that it cancels queued deliveries before the lists they walk go.
    krel::message::source _deferredDeliveries;
};

} // namespace Application
