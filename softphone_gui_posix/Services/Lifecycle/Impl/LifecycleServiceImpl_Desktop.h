// The desktop's source of the SDK's application lifecycle: Qt's application state (a window of the
// program active or not) and the system's sleep and wake (OS::SystemStateService). Sleep sends the
// application to the background; waking makes it active whatever Qt reports.
//
// Registration (desktop module, ContextFree platform slot): under Application::Lifecycle, ahead of
// the SDK's headless lifecycle.
//
// Thread: the main thread; Qt and the system-state service deliver there.
#pragma once

#include "Services/OS/SystemStateService.h"

#include "krel_shared_ptr.h"
#include "shared/Lifecycle/Impl/ApplicationLifecycleImpl.h"

#include <QObject>

namespace Rurezizer::Lifecycle {

class LifecycleServiceImpl_Desktop final : public QObject, public Application::LifecycleImpl {
    Q_OBJECT
public:
    LifecycleServiceImpl_Desktop();
    ~LifecycleServiceImpl_Desktop() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

    void onSystemStateChanged(const OS::SystemStateType& type);

public Q_SLOTS:
    void onApplicationStateChanged(Qt::ApplicationState state);

protected:
    // Application::LifecycleImpl
    State startObservingPlatform() override;

private:
    krel::weak_ptr<OS::SystemStateService> _systemState;
};

} // namespace Rurezizer::Lifecycle
