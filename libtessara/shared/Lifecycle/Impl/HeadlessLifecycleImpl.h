// The lifecycle of a process without a GUI toolkit (the headless SDK, command-line programs, the
// desktop until its own lifecycle exists): there is no application-state signal to follow, so the
// application counts as Active from the moment observation starts.
//
// Thread: the message loop's.
#pragma once

#include "shared/Lifecycle/Impl/ApplicationLifecycleImpl.h"

namespace Application {

class HeadlessLifecycleImpl final : public LifecycleImpl {
public:
    HeadlessLifecycleImpl();
    ~HeadlessLifecycleImpl() override;

    // Adds the definition (interface Application::Lifecycle) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

protected:
    // LifecycleImpl
    State startObservingPlatform() override;
};

} // namespace Application
