/*
 * Pausing and terminating act at once on lifecycle events, whereas resuming is always indirect:
 * triggers only request a check, and the check, run later from a context notification, tests every
 * condition afresh. Dependencies must be acquired before the services start, because the
 * subscriptions are made through them. The state is changed before observers are called, so one
 * that asks for it sees the new value.
 */
#include "shared/DataSync/Impl/DataSyncStateServiceImpl.h"

#include "krel_belts.h"
#include "krel_incident.h"

#include <utility>

namespace Rurezizer::DataSync {

namespace {

// The registrations of one observer, released together.
struct ObserverRegistrations {
    WeakCallbackList<void()>::Handle resumed;
    WeakCallbackList<void()>::Handle paused;
    WeakCallbackList<void()>::Handle terminated;
};

} // namespace

DataSyncStateServiceImpl::DataSyncStateServiceImpl() = default;
DataSyncStateServiceImpl::~DataSyncStateServiceImpl() = default;

void DataSyncStateServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<DataSyncStateServiceImpl, DataSyncStateService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DataSyncStateServiceImpl>()); }));
}

krel::handle2 DataSyncStateServiceImpl::addObserver(DataSyncStateObserver&& observer) {
    auto registrations = krel::make_shared<ObserverRegistrations>();
    registrations->resumed = _resumedCallbacks.add(std::move(observer.onResumed));
    registrations->paused = _pausedCallbacks.add(std::move(observer.onPaused));
    registrations->terminated = _terminatedCallbacks.add(std::move(observer.onTerminated));
    // The returned handle holds the shared record, so the three registrations end with it.
    return krel::handle2(registrations);
}

DataSyncStateService::DataSyncState DataSyncStateServiceImpl::state() const {
    return _state;
}

void DataSyncStateServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    // Each use locks these references and skips its work when the service has gone.
    _lifecycle = resolver->resolve<Application::Lifecycle>();
    _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    _preferenceKeys = resolver->resolve<SharedKeysService>();
}

void DataSyncStateServiceImpl::services_started() {
    if (const auto lifecycle = _lifecycle.lock()) {
        Application::Lifecycle::Callbacks callbacks;
        // Going to the background and resigning activation may both arrive; pause ignores the
        // second, so observers hear of one transition.
        callbacks.didEnterBackground = krel::callback<void()>([this] { pause(); });
        callbacks.didBecomeActive = krel::callback<void()>([this] {
            if (_state == DataSyncState::Paused())
                requestResumeCheck();
        });
        callbacks.willResignActive = krel::callback<void()>([this] { pause(); });
        callbacks.willTerminate = krel::callback<void()>([this] { terminate(); });
        add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
    }
    if (const auto contextCallbacks = _contextCallbacks.lock()) {
        // The check itself tests the state, so the context's own trigger asks unconditionally.
        add(krel::handle2(contextCallbacks->addSoftphoneContextInitializedCallback(
            ContextCallbacksService::Callback([this] { requestResumeCheck(); }))));
        add(krel::handle2(contextCallbacks->addSoftphonePrefKeysReadyCallback(
            ContextCallbacksService::Callback([this] { watchAgreement(); }))));
    }
}

void DataSyncStateServiceImpl::watchAgreement() {
    const auto preferenceKeys = _preferenceKeys.lock();
    if (!preferenceKeys)
        return;
    PreferenceKeys::LibtessaraSharedKeys* keys = preferenceKeys->keysPointer();
    if (!keys)
        return;
    // The old subscription is dropped first, so a repeated ready callback does not leave two of
    // them triggering checks.
    _agreementSubscription.reset();
    // The delivered value is ignored on purpose: it only prompts a check, which reads the current
    // value itself.
    _agreementSubscription = keys->eulaAgreed.getCurrentValueBelt().subscribe(
        krel::belts::consumer<bool>::build().on_next([this](const bool&) {
            if (_state == DataSyncState::Paused())
                requestResumeCheck();
        }));
}

void DataSyncStateServiceImpl::setState(const DataSyncState& next) {
    // Logged before the assignment, while the member still holds the old state.
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Data sync state changed");
        s.add_field("old state", _state.to_string());
        s.add_field("new state", next.to_string());
    }
    _state = next;
}

void DataSyncStateServiceImpl::pause() {
    // Besides suppressing repeats, this keeps Terminated final: a late background event cannot
    // turn it back into Paused.
    if (_state != DataSyncState::Resumed())
        return;
    setState(DataSyncState::Paused());
    _pausedCallbacks.invokeAll();
}

// Accepts any current state, since the application may end while synchronisation is paused.
void DataSyncStateServiceImpl::terminate() {
    setState(DataSyncState::Terminated());
    _terminatedCallbacks.invokeAll();
}

void DataSyncStateServiceImpl::requestResumeCheck() {
    // Several triggers before the next notification share one check. If the callbacks service is
    // missing, nothing is stored and a later trigger can try again.
    if (_pendingCheck)
        return;
    const auto contextCallbacks = _contextCallbacks.lock();
    if (!contextCallbacks)
        return;
    _pendingCheck = contextCallbacks->addContextNotificationCallback(
        ContextCallbacksService::Callback([this] { runResumeCheck(); }));
}

void DataSyncStateServiceImpl::runResumeCheck() {
    // One-shot: the list runs this callback under a strong reference of its own, so letting go of
    // the registration here is safe.
    _pendingCheck.reset();
    // A check that fails any test returns without scheduling another; the next trigger has to ask
    // again, such as activation or a change of the agreement.
    const auto lifecycle = _lifecycle.lock();
    if (!lifecycle || lifecycle->state() != Application::Lifecycle::State::Active())
        return;
    // The state may have changed between the request and this run, for instance through
    // termination.
    if (_state != DataSyncState::Paused())
        return;
    const auto preferenceKeys = _preferenceKeys.lock();
    // The loaded test comes before any key is read, so the agreement is judged on loaded
    // preferences.
    if (!preferenceKeys || !preferenceKeys->isLoaded())
        return;
    PreferenceKeys::LibtessaraSharedKeys& keys = preferenceKeys->keys();
    // An empty address means that no agreement is asked for, so the accepted flag matters only
    // when there is one.
    if (!keys.eulaUrl.getCurrentValue().empty() && !keys.eulaAgreed.getCurrentValue())
        return;
    setState(DataSyncState::Resumed());
    _resumedCallbacks.invokeAll();
}

} // namespace Rurezizer::DataSync
