/*
 * Runs a state machine fed by platform reports and termination requests, and tells registered
 * callbacks about its moves. Reports pass through handleLifecycleUpdate, which maps them to a
 * state; updateState alone changes the state and calls the state observers, and fire runs an
 * event's callbacks. A termination goes from enqueueTerminate through repeated
 * applicationDidTerminate polls to Terminated, and respawn or a new context leads back.
 * _pendingTermination ties these together: while it is set, reports are kept for the return
 * instead of being applied.
 */
#include "shared/Lifecycle/Impl/ApplicationLifecycleImpl.h"

#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Context/ContextCallbacksService.h"

#include <utility>

namespace Application {

namespace {

void logInfo(const char* format, krel::array_const_ref<char> name, const krel::location& where) {
    if (auto s = krel::incident::log_info(where))
        s.message(format, name);
}

void logInfo(const char* format, krel::array_const_ref<char> name, krel::array_const_ref<char> value,
             const krel::location& where) {
    if (auto s = krel::incident::log_info(where))
        s.message(format, name, value);
}

// Holds the handles of one addLifecycleCallbacks record; releasing it ends them all.
struct HandleSet {
    krel::array<krel::handle2> handles;
};

} // namespace

LifecycleImpl::LifecycleImpl() = default;
LifecycleImpl::~LifecycleImpl() = default;

void LifecycleImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    const krel::shared_ptr<Rurezizer::ContextCallbacksService> callbacks =
        resolver->resolve<Rurezizer::ContextCallbacksService>().lock();
    if (!callbacks)
        return;
    add(krel::handle2(callbacks->addInitialContextCreatedCallback(
        Rurezizer::ContextCallbacksService::Callback([this] { startObserving(); }))));
    add(krel::handle2(callbacks->addSoftphoneContextCreatedCallback(Rurezizer::ContextCallbacksService::Callback([this] {
        startObserving();
        returnFromTermination();
    }))));
}

void LifecycleImpl::startObserving() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Both context callbacks lead here, whichever comes first, so the platform is hooked up only
    // once.
    if (_observerState == LifecycleObserverState::Registered())
        return;
    const State now = startObservingPlatform();
    _observerState = LifecycleObserverState::Registered();
    // State observers hear of this first state, but no event is fired for it. With a termination
    // pending it only becomes the state to return to.
    updateState(now);
}

// A new SDK context means the process goes on: a finished termination is undone without the
// ApplicationDidRespawn event, which belongs to an explicit respawn.
void LifecycleImpl::returnFromTermination() {
    if (_state != State::Terminated() || !_pendingTermination)
        return;
    const State before = _pendingTermination->stateBeforeTermination;
    // Cleared before updateState, which would otherwise just store the state in the record and
    // leave the process Terminated.
    _pendingTermination.reset();
    updateState(before);
}

void LifecycleImpl::handleLifecycleUpdate(LifecycleUpdateType updateType) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("LifecycleImpl::%{}", "Application::LifecycleImpl::handleLifecycleUpdate");
        s.add_field("updateType", updateType.to_string());
    }
    State next = State::Inactive();
    switch (updateType.get()) {
    case LifecycleUpdateType::id::WillEnterForeground:
    case LifecycleUpdateType::id::WillResignActive:
        next = State::Inactive();
        break;
    case LifecycleUpdateType::id::DidEnterBackground:
        next = State::Background();
        break;
    case LifecycleUpdateType::id::DidBecomeActive:
        next = State::Active();
        break;
    }
    // A report that leaves the state alone fires nothing: WillEnterForeground while already
    // Inactive is silent, and so is a report during a termination. The conversion relies on the
    // update values 0 to 3 matching the first four CallbackType values.
    if (updateState(next))
        fire(CallbackType(updateType.value()));
}

// Returns true only when _state changed. For example, if DidEnterBackground arrives while
// Terminating, stateBeforeTermination becomes Background, the result is false, and a later respawn
// goes to Background.
bool LifecycleImpl::updateState(State newState) {
    if (newState == _state)
        return false;
    if (_pendingTermination && newState != State::Terminating() && newState != State::Terminated()) {
        // While terminating or terminated, platform reports only change where a respawn returns to.
        _pendingTermination->stateBeforeTermination = newState;
        return false;
    }
    logInfo("LifecycleImpl::%{}: %{}\n", "Application::LifecycleImpl::updateState", newState.to_string(),
            KREL_LOCATION);
    _state = newState;
    _stateObservers.invokeAll(_state);
    return true;
}

void LifecycleImpl::fire(CallbackType type) {
    const std::int32_t index = type.value();
    _immediate[index].invokeAll();
    if (type == CallbackType::ApplicationWillTerminate() || type == CallbackType::ApplicationDidTerminate()) {
        _deferred[index].invokeAll();
        return;
    }
    // The list is walked when the message runs, not now: a deferred callback added in between is
    // called too, and one released in between is not.
    _deferredDeliveries.post(krel::make_message([this, index] { _deferred[index].invokeAll(); }));
}

bool LifecycleImpl::enqueueTerminate(std::uint32_t timeoutMs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    logInfo("LifecycleImpl::%{}\n", "Application::LifecycleImpl::enqueueTerminate", KREL_LOCATION);
    if (_state == State::Terminating() || _state == State::Terminated())
        return false;
    _pendingTermination.reset();
    const State before = _state;
    // State observers hear of Terminating before the record exists, so a poll from one of them
    // returns false; the ApplicationWillTerminate callbacks run once it is set.
    updateState(State::Terminating());
    // Milliseconds become the clock's nanoseconds, widened to 64 bits first: 5000 ms is
    // 5,000,000,000 ns, more than 32 bits hold.
    const std::int64_t deadline =
        krel::time::performance_counter() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
    _pendingTermination.emplace(PendingTermination{deadline, before});
    fire(CallbackType::ApplicationWillTerminate());
    return true;
}

bool LifecycleImpl::applicationDidTerminate() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_pendingTermination)
        return false;
    // Polls after completion keep answering true without asking the terminators or firing the
    // event again.
    if (_state == State::Terminated())
        return true;
    // Stays true when no terminator is registered, so the first poll then completes the
    // termination.
    bool allFinished = true;
    _terminators.forEach([&](Terminator& terminator) {
        // Every terminator is asked on each poll, also after one has reported unfinished work.
        const bool finished = terminator();
        allFinished = allFinished && finished;
    });
    // Unfinished work holds the termination up to and including the deadline; past it, the
    // terminators' answers no longer matter. No timer runs here, so a passed deadline takes effect
    // only at the next poll.
    if (_pendingTermination->deadlineNs >= krel::time::performance_counter() && !allFinished)
        return false;
    logInfo("LifecycleImpl::%{}\n", "Application::LifecycleImpl::applicationDidTerminate", KREL_LOCATION);
    // These callbacks still see the state Terminating; the state observers hear of Terminated
    // after them.
    fire(CallbackType::ApplicationDidTerminate());
    updateState(State::Terminated());
    return true;
}

// A termination still in progress is undone too: the grave digger respawns when its loop is
// interrupted before completion, and a process left Terminating would refuse every later
// termination and ignore the platform for good.
void LifecycleImpl::respawn() {
    KREL_ASSERT_SEQUENCE(_sequence);
    logInfo("LifecycleImpl::%{}\n", "Application::LifecycleImpl::respawn", KREL_LOCATION);
    if (_state != State::Terminated() && _state != State::Terminating())
        return;
    const State before = _pendingTermination->stateBeforeTermination;
    _pendingTermination.reset();
    updateState(before);
    // Fired last, so the callbacks find the earlier state restored and no termination pending.
    fire(CallbackType::ApplicationDidRespawn());
}

void LifecycleImpl::terminatorProgressed() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The record stays set after completion, until a respawn or a new context clears it, so the
    // state is checked as well: progress reported once Terminated is ignored.
    if (!_pendingTermination || _state != State::Terminating())
        return;
    _progressObservers.invokeAll();
}

krel::handle2 LifecycleImpl::addTerminationProgressObserver(krel::callback<void()>&& observer) {
    return krel::handle2(_progressObservers.add(std::move(observer)));
}

// Serves both registrations; the caller picks the immediate or the deferred lists. The order of
// inOrder must follow the CallbackType values, because fire picks the list by that number:
// willTerminate stands at 4, the value of ApplicationWillTerminate.
krel::handle2 LifecycleImpl::addCallbacks(EventList (&lists)[kCallbackTypes], Callbacks&& callbacks) {
    krel::callback<void()>* const inOrder[kCallbackTypes] = {
        &callbacks.willEnterForeground, &callbacks.didEnterBackground, &callbacks.didBecomeActive,
        &callbacks.willResignActive,    &callbacks.willTerminate,      &callbacks.didRespawn,
        &callbacks.didTerminate,
    };
    krel::shared_ptr<HandleSet> set = krel::make_shared<HandleSet>();
    // Empty callbacks are skipped, so a record without any still yields a handle, to an empty set.
    for (std::int32_t i = 0; i < kCallbackTypes; ++i)
        if (*inOrder[i])
            set->handles.push_back(krel::handle2(lists[i].add(std::move(*inOrder[i]))));
    return krel::handle2(set);
}

krel::handle2 LifecycleImpl::addLifecycleCallbacks(Callbacks&& callbacks) {
    return addCallbacks(_immediate, std::move(callbacks));
}

krel::handle2 LifecycleImpl::addDeferredLifecycleCallbacks(Callbacks&& callbacks) {
    return addCallbacks(_deferred, std::move(callbacks));
}

krel::handle2 LifecycleImpl::addStateObserver(StateObserver&& observer) {
    return krel::handle2(_stateObservers.add(std::move(observer)));
}

krel::handle2 LifecycleImpl::addTerminator(Terminator&& terminator) {
    return krel::handle2(_terminators.add(std::move(terminator)));
}

} // namespace Application
