/*
 * Feeds two event sources, Qt's application state and the system's sleep and wake, into the
 * lifecycle transitions of the base class. acquire_dependencies must run before services_started,
 * which subscribes to the system-state service resolved there. Both handlers check the current
 * state before activating, so a repeated activation report starts no second transition.
 */
#include "Services/Lifecycle/Impl/LifecycleServiceImpl_Desktop.h"

#include "krel_incident.h"

#include <QGuiApplication>

namespace Rurezizer::Lifecycle {

LifecycleServiceImpl_Desktop::LifecycleServiceImpl_Desktop() = default;
LifecycleServiceImpl_Desktop::~LifecycleServiceImpl_Desktop() = default;

void LifecycleServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LifecycleServiceImpl_Desktop, Application::Lifecycle>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LifecycleServiceImpl_Desktop>()); }));
}

void LifecycleServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    LifecycleImpl::acquire_dependencies(resolver);
    _systemState = resolver->resolve<OS::SystemStateService>();
}

void LifecycleServiceImpl_Desktop::services_started() {
    // Without the service, Qt's events alone drive the lifecycle.
    if (const auto systemState = _systemState.lock())
        add(systemState->observeSystemState([this](const OS::SystemStateType& type) { onSystemStateChanged(type); }));
}

Application::Lifecycle::State LifecycleServiceImpl_Desktop::startObservingPlatform() {
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Passing this as the context object makes Qt drop the connection when this object is
        // destroyed. The initial state is read below because the signal reports only later
        // changes.
        connect(application, &QGuiApplication::applicationStateChanged, this,
                &LifecycleServiceImpl_Desktop::onApplicationStateChanged);
        return QGuiApplication::applicationState() == Qt::ApplicationActive ? State::Active() : State::Inactive();
    }
    return State::Inactive();
}

void LifecycleServiceImpl_Desktop::onApplicationStateChanged(Qt::ApplicationState state) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Application state changed");
        s.add_field("State", static_cast<std::int32_t>(state));
    }
    if (this->state() == State::NotRunning())
        applicationWillEnterForeground();
    // Read again, because the foreground step above may have changed it.
    const State now = this->state();
    // Every Qt state other than active counts as a loss of activity, but it matters only when
    // leaving Active: a change from inactive to hidden calls nothing.
    if (state == Qt::ApplicationActive) {
        if (now != State::Active())
            applicationDidBecomeActive();
    } else if (now == State::Active()) {
        applicationWillResignActive();
    }
}

void LifecycleServiceImpl_Desktop::onSystemStateChanged(const OS::SystemStateType& type) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("System state changed");
        s.add_field("State", krel::string(type.to_string()));
    }
    switch (type.get()) {
    case OS::SystemStateType::id::Sleep:
        applicationDidEnterBackground();
        break;
    case OS::SystemStateType::id::Awake:
        // Waking takes the same two steps as an activation by Qt: first out of NotRunning, then to
        // Active unless already there.
        if (this->state() == State::NotRunning())
            applicationWillEnterForeground();
        if (this->state() != State::Active())
            applicationDidBecomeActive();
        break;
    case OS::SystemStateType::id::None:
        break;
    }
}

} // namespace Rurezizer::Lifecycle
