// The two stages of the SDK's services: ContextFree (for the whole run of the process) and
// ContextBound (while an SDK context exists). Starting a stage asks every registrar, in the
// registry's order, for its definitions of the stage (platform slot first), builds a locator from
// them chained to the stage below, constructs and starts its services; stopping a stage drops its
// locator, whose services are released in reverse start order. The current locator is always the
// top running stage's, through which every running service is found.
//
// Errors (krel::runtime_exception unless the locator raises its own):
//  - "Stage %{} already started": the requested stage itself runs (for ContextFree also when
//    ContextBound runs above it);
//  - "Stage %{} not started": stopping a stage that does not run;
//  - a failing start carries "Registering bundles for %{}", "Creating locator for %{}" or
//    "Acquiring dependencies for %{}" (the step that failed), then "Starting stage %{}". The failing
//    stage is not pushed; lower stages started by the same call keep running.
// The placeholder is the stage's text form ("ContextFree", "ContextBound", "Unknown").
//
// Thread: not synchronised; the SDK service holder serialises every call under its lock.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_noncopyable.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Modules/Module.h"

#include <cstdint>

namespace Rurezizer::Modules {

enum class Stage : std::int32_t {
    ContextFree = 0,
    ContextBound = 1,
};

// "ContextFree", "ContextBound", "Unknown" for any other value.
krel::array_const_ref<char> stageName(Stage stage) noexcept;

class StagingServiceHolder : krel::noncopyable {
public:
    // The registrars are not owned (the module registry keeps them for the process's life).
    explicit StagingServiceHolder(krel::array<ServiceRegistrar*>&& registrars);
    // The running stages are released from the top down.
    ~StagingServiceHolder();

    // Starts every stage up to and including `stage` that does not run yet, lowest first.
    void start(Stage stage);
    // Stops `stage` and every stage above it, highest first.
    void stop(Stage stage);
    // Some stage runs and the top one is at or above `stage`.
    bool isStarted(Stage stage) const noexcept;

    // The top running stage's locator; empty while none runs.
    const krel::shared_ptr<krel::service_locator>& currentLocator() const noexcept { return _current; }

private:
    struct Running {
        Stage stage;
        krel::shared_ptr<krel::service_locator> locator;
    };
    using StageCallback = krel::callback<void(krel::service_collection&)>;

    void startOne(Stage stage, StageCallback& fill);

    // Members in release order (reverse of declaration): the current locator goes last.
    krel::shared_ptr<krel::service_locator> _current;
    krel::array<Running> _running;
    krel::array<ServiceRegistrar*> _registrars;
    krel::array_map<std::int32_t, StageCallback> _stageCallbacks;
};

} // namespace Rurezizer::Modules
