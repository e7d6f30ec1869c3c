#include "shared/SdkServiceHolder.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_string.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SingletonHolder.h"

namespace Rurezizer {

// Constant-initialised: the lock exists before any static initialiser of any unit runs, so a
// service looked up from another unit's initialiser cannot meet it unbuilt.
constinit std::recursive_mutex SdkServiceHolder::s_lock;
constinit thread_local bool SdkServiceHolder::s_changingState = false;

namespace {

// Never destroyed, like the caches whose resetters it holds.
krel::array<krel::callback<void()>>& cacheResetters() {
    static krel::array<krel::callback<void()>>* const resetters = new krel::array<krel::callback<void()>>();
    return *resetters;
}

krel::array<Modules::ServiceRegistrar*> lockedRegistrars() {
    Modules::HierarchicalModuleRegistry& registry = Modules::HierarchicalModuleRegistry::instance();
    registry.lock();
    return registry.registrars();
}

template <class Change> void changeStage(const char* failure, const krel::location& where, Change&& change) {
    SdkServiceHolder::resetInstanceCaches();
    try {
        change();
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, krel::string::format(failure, where.to_string()));
        throw;
    }
}

} // namespace

SdkServiceHolder::SdkServiceHolder()
    : _staging(new Modules::StagingServiceHolder(lockedRegistrars())) {}

SdkServiceHolder::~SdkServiceHolder() = default;

SdkServiceHolder& SdkServiceHolder::instance() {
    return SingletonHolder::get().sdkServiceHolder();
}

void SdkServiceHolder::ensureContextFree(const krel::location& where) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (isContextFreeStarted()) [[likely]]
        return;
    markChangingState();
    try {
        startContextFree(where);
    } catch (...) {
        clearChangingState();
        throw;
    }
    clearChangingState();
}

void SdkServiceHolder::startContextFree(const krel::location& where) {
    changeStage("Failed to start context free services: %{}", where,
                [&] { _staging->start(Modules::Stage::ContextFree); });
}

void SdkServiceHolder::startContextBound(const krel::location& where) {
    changeStage("Failed to start context bound services: %{}", where,
                [&] { _staging->start(Modules::Stage::ContextBound); });
}

void SdkServiceHolder::stopContextBound(const krel::location& where) {
    changeStage("Failed to stop context bound services: %{}", where,
                [&] { _staging->stop(Modules::Stage::ContextBound); });
}

bool SdkServiceHolder::isContextFreeStarted() const noexcept {
    return _staging->isStarted(Modules::Stage::ContextFree);
}

bool SdkServiceHolder::isContextBoundStarted() const noexcept {
    return _staging->isStarted(Modules::Stage::ContextBound);
}

krel::service_locator* SdkServiceHolder::serviceLocator() const noexcept {
    return _staging->currentLocator().get();
}

krel::shared_ptr<krel::service_base> SdkServiceHolder::find(krel::type_id_t key,
                                                            krel::array_const_ref<char> name) const {
    const krel::shared_ptr<krel::service_locator>& locator = _staging->currentLocator();
    if (!locator)
        return {};
    return locator->resolve(key, name, false);
}

void SdkServiceHolder::addInstanceCacheReset(krel::callback<void()>&& reset) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    cacheResetters().push_back(std::move(reset));
}

void SdkServiceHolder::resetInstanceCaches() {
    for (krel::callback<void()>& reset : cacheResetters())
        if (reset)
            reset();
}

void SdkServiceHolder::throwRecursiveAccess(krel::array_const_ref<char> typeName, const krel::location& where) {
    if (auto s = krel::incident::log_error(where)) {
        s.message("Recursive access to service locator while changing state");
        s.add_field("Service", typeName);
    }
    krel::raise(krel::runtime_exception(
                    krel::string::format("Recursive access to service locator while changing state: %{}", typeName)),
                where);
}

} // namespace Rurezizer
