// The application lifecycle: in which state the process is (in front, inactive, in the
// background, terminating, terminated), callbacks on the transitions, and an orderly termination:
// enqueueTerminate starts it with a deadline, every registered terminator is asked on each
// applicationDidTerminate poll whether it has finished, and the process counts as terminated once
// all have or the deadline has passed. respawn undoes a finished termination. The parts behind the
// terminators tell when their answer may have changed (terminatorProgressed), so that the one who
// waits for the termination asks again then rather than at its next look.
//
// Registrations keep only weak references: each add operation returns the handle that keeps its
// callbacks registered, and releasing it ends them. Callbacks run in registration order.
// Immediate callbacks run inside the operation that fires them; deferred ones later, from the
// message loop, except those of ApplicationWillTerminate and ApplicationDidTerminate, which run at
// once after the immediate ones.
//
// Thread: the message loop's; no lock. Errors: none in normal operation.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_string_enum.h"

#include <cstdint>

namespace Application {

class Lifecycle {
public:
    KREL_STRING_ENUM(State,
                     (NotRunning, 0, "NotRunning"),
                     (Background, 1, "Background"),
                     (Inactive, 2, "Inactive"),
                     (Active, 3, "Active"),
                     (Terminating, 4, "Terminating"),
                     (Terminated, 5, "Terminated"));

    // One optional callback per event; an empty one is not registered.
    struct Callbacks {
        krel::callback<void()> willEnterForeground;
        krel::callback<void()> didEnterBackground;
        krel::callback<void()> didBecomeActive;
        krel::callback<void()> willResignActive;
        krel::callback<void()> willTerminate;
        krel::callback<void()> didRespawn;
        krel::callback<void()> didTerminate;
    };

    using StateObserver = krel::callback<void(const State&)>;
    // True once the part that registered it has finished terminating.
    using Terminator = krel::callback<bool()>;

    virtual ~Lifecycle() = default;

    // One handle for all the record's present callbacks.
    [[nodiscard]] virtual krel::handle2 addLifecycleCallbacks(Callbacks&& callbacks) = 0;
    [[nodiscard]] virtual krel::handle2 addDeferredLifecycleCallbacks(Callbacks&& callbacks) = 0;
    [[nodiscard]] virtual krel::handle2 addStateObserver(StateObserver&& observer) = 0;
    [[nodiscard]] virtual krel::handle2 addTerminator(Terminator&& terminator) = 0;
    virtual State state() const = 0;
    // False (and nothing changes, the deadline included) while terminating or terminated.
    virtual bool enqueueTerminate(std::uint32_t timeoutMs) = 0;
    // Asked repeatedly while a termination runs; true once the process counts as terminated. False
    // when no termination was enqueued.
    virtual bool applicationDidTerminate() = 0;
    // Returns a terminating or terminated process to the state it held before the termination
    // (updated by the platform's reports meanwhile); otherwise only logs.
    virtual void respawn() = 0;

    // What a terminator's part calls when the work its terminator waits for may have ended (a
    // registration left, a call ended). While a termination runs, every progress observer is called
    // inside it; otherwise nothing happens. Observers must not end the termination from inside the
    // call (they queue their look).
    virtual void terminatorProgressed() = 0;
    [[nodiscard]] virtual krel::handle2 addTerminationProgressObserver(krel::callback<void()>&& observer) = 0;

protected:
    Lifecycle() = default;
    Lifecycle(const Lifecycle&) = default;
    Lifecycle& operator=(const Lifecycle&) = default;
};

} // namespace Application
