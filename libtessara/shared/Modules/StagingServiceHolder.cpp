#include "shared/Modules/StagingServiceHolder.h"

#include "krel_exception.h"
#include "krel_string.h"

namespace Rurezizer::Modules {

namespace {

krel::string stageMessage(const char* format, Stage stage) {
    return krel::string::format(format, stageName(stage));
}

} // namespace

krel::array_const_ref<char> stageName(Stage stage) noexcept {
    switch (stage) {
    case Stage::ContextFree:
        return "ContextFree";
    case Stage::ContextBound:
        return "ContextBound";
    }
    return "Unknown";
}

StagingServiceHolder::StagingServiceHolder(krel::array<ServiceRegistrar*>&& registrars)
    : _registrars(std::move(registrars)) {
    _stageCallbacks.set(static_cast<std::int32_t>(Stage::ContextFree),
                        StageCallback([this](krel::service_collection& bundle) {
                            for (ServiceRegistrar* registrar : _registrars) {
                                registrar->registerPlatformContextFreeServices(bundle);
                                registrar->registerContextFreeServices(bundle);
                            }
                        }));
    _stageCallbacks.set(static_cast<std::int32_t>(Stage::ContextBound),
                        StageCallback([this](krel::service_collection& bundle) {
                            for (ServiceRegistrar* registrar : _registrars) {
                                registrar->registerPlatformContextBoundServices(bundle);
                                registrar->registerContextBoundServices(bundle);
                            }
                        }));
}

StagingServiceHolder::~StagingServiceHolder() {
    _stageCallbacks.clear();
    _registrars.clear();
    // Each stage's services go before the services of the stages below, which they may still use
    // while they are released.
    while (!_running.empty()) {
        _current = _running.back().locator;
        _running.erase_back(1);
        _current.reset();
    }
    _current.reset();
}

bool StagingServiceHolder::isStarted(Stage stage) const noexcept {
    return !_running.empty() &&
           static_cast<std::int32_t>(_running.back().stage) >= static_cast<std::int32_t>(stage);
}

void StagingServiceHolder::start(Stage stage) {
    for (std::int32_t i = _running.size(); i-- > 0;)
        if (_running[i].stage == stage)
            krel::raise(krel::runtime_exception(stageMessage("Stage %{} already started", stage)), KREL_LOCATION);

    for (auto& entry : _stageCallbacks) {
        const Stage entryStage = static_cast<Stage>(entry.first);
        if (entry.first > static_cast<std::int32_t>(stage))
            break;
        if (isStarted(entryStage))
            continue;
        try {
            startOne(entryStage, entry.second);
        } catch (krel::exception& e) {
            e.add_context(KREL_LOCATION, stageMessage("Starting stage %{}", entryStage));
            throw;
        }
    }
}

void StagingServiceHolder::startOne(Stage stage, StageCallback& fill) {
    krel::service_collection bundle;
    try {
        fill(bundle);
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, stageMessage("Registering bundles for %{}", stage));
        throw;
    }

    krel::shared_ptr<krel::service_locator> locator;
    try {
        locator = krel::shared_ptr<krel::service_locator>(
            krel::service_locator::create(std::move(bundle), _current).release());
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, stageMessage("Creating locator for %{}", stage));
        throw;
    }

    try {
        locator->acquire_dependencies();
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, stageMessage("Acquiring dependencies for %{}", stage));
        throw;
    }

    _running.push_back(Running{stage, locator});
    _current = std::move(locator);
}

void StagingServiceHolder::stop(Stage stage) {
    std::int32_t found = -1;
    for (std::int32_t i = _running.size(); i-- > 0;)
        if (_running[i].stage == stage) {
            found = i;
            break;
        }
    if (found < 0)
        krel::raise(krel::runtime_exception(stageMessage("Stage %{} not started", stage)), KREL_LOCATION);

    try {
        // The popped stages stay alive through the current locator (which chains them) until it is
        // replaced below, so they are released highest first, each before the one it chains to.
        _running.erase_back(_running.size() - found);
        _current = _running.empty() ? krel::shared_ptr<krel::service_locator>() : _running.back().locator;
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, stageMessage("Stopping stage %{}", stage));
        throw;
    }
}

} // namespace Rurezizer::Modules
