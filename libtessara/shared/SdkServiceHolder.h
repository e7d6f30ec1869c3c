// The one way any code reaches an SDK service: SdkServiceHolder::get<T>() answers with a weak
// pointer to the implementation of interface T that the running stages provide (empty when none
// does). The first look-up of any type in the process starts the ContextFree stage; the SDK context
// starts and stops the ContextBound stage through the holder. Answers are cached per type for all
// threads and emptied at every stage change, so a stopped stage's services are never handed out
// again.
//
// Callers lock the weak pointer for the length of one use and treat an expired one as an absent
// service; the locator holds the only lasting strong reference to each service.
//
// Thread: get<T> may be called from any thread. The holder lock (process-wide, recursive, made at
// constant initialisation so that no start-up order can find it missing) serialises look-ups,
// cache resets and stage changes. A thread that changes a stage marks itself (a thread-local flag)
// so that a service calling get<T> from its constructor, acquire_dependencies, services_started or
// destructor is refused rather than shown a half-built stage; such code uses the resolver handed to
// acquire_dependencies. Other threads wait on the lock and then see the finished stage.
//
// Errors: "Recursive access to service locator while changing state: %{}" (krel::runtime_exception,
// with an Error log entry whose field "Service" names the type) for a look-up during a stage change;
// a failing first start of ContextFree propagates out of get<T> with the context
// "Failed to start context free services: %{}" (the caller's location), and the next get<T> tries
// again. An absent service is no error.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_location.h"
#include "krel_noncopyable.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_type_id.h"
#include "shared/Modules/StagingServiceHolder.h"

#include <mutex>

namespace Rurezizer {

class SdkServiceHolder : krel::noncopyable {
public:
    // Locks the module registry and takes its registrars in order; starts no stage.
    SdkServiceHolder();
    ~SdkServiceHolder();

    template <class T> static krel::weak_ptr<T> get(krel::location where = krel::location::current());

    // The SDK service holder of the singleton holder (made on first use).
    static SdkServiceHolder& instance();

    // Stage changes. The caller holds the holder lock and has marked its thread (StateChange does
    // both). Each empties every instance cache first.
    void startContextFree(const krel::location& where);
    void startContextBound(const krel::location& where);
    void stopContextBound(const krel::location& where);

    bool isContextFreeStarted() const noexcept;
    bool isContextBoundStarted() const noexcept;

    // The top running stage's locator; null while no stage runs.
    krel::service_locator* serviceLocator() const noexcept;

    static void markChangingState() noexcept { s_changingState = true; }
    static void clearChangingState() noexcept { s_changingState = false; }
    static bool isChangingState() noexcept { return s_changingState; }

    // The holder lock (recursive).
    static std::recursive_mutex& holderLock() noexcept { return s_lock; }

    // Holds the holder lock and marks the calling thread for one stage change; the flag is cleared
    // also when the change fails.
    class StateChange : krel::noncopyable {
    public:
        StateChange() : _guard(s_lock) { markChangingState(); }
        ~StateChange() { clearChangingState(); }

    private:
        std::lock_guard<std::recursive_mutex> _guard;
    };

    // Appends a resetter to the list run by resetInstanceCaches. Takes the holder lock.
    static void addInstanceCacheReset(krel::callback<void()>&& reset);
    // Runs every non-empty resetter in registration order. The caller holds the holder lock.
    static void resetInstanceCaches();

    [[noreturn]] static void throwRecursiveAccess(krel::array_const_ref<char> typeName, const krel::location& where);

private:
    // One per interface type used with get<T>. Never destroyed: a stage change during exit (a
    // context torn down by its exit-time owner) still runs the resetters, which must find their
    // caches.
    template <class T> struct InstanceCache {
        InstanceCache() {
            addInstanceCacheReset(krel::callback<void()>([this] { service.reset(); }));
        }
        krel::weak_ptr<T> service;
    };

    // Starts ContextFree unless it runs (first lock pair of get<T>).
    void ensureContextFree(const krel::location& where);
    krel::shared_ptr<krel::service_base> find(krel::type_id_t key, krel::array_const_ref<char> name) const;

    static std::recursive_mutex s_lock;
    static constinit thread_local bool s_changingState;

    krel::auto_ptr<Modules::StagingServiceHolder> _staging;
};

template <class T> krel::weak_ptr<T> SdkServiceHolder::get(krel::location where) {
    SdkServiceHolder& holder = instance();
    if (s_changingState) [[unlikely]]
        throwRecursiveAccess(krel::type_name_of<T>(), where);
    holder.ensureContextFree(where);

    static InstanceCache<T>* const cache = new InstanceCache<T>();
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (cache->service.expired()) [[unlikely]]
        cache->service = krel::weak_ptr<T>(
            krel::dynamic_pointer_cast<T>(holder.find(krel::type_id_of<T>(), krel::type_name_of<T>())));
    return cache->service;
}

} // namespace Rurezizer
