// The module registry: collects the modules and the modules each builds on, and, when locked, turns
// them into service registrars ordered so that every module comes before the modules it depends on
// (the more derived module registers its services first, and the first registration of an
// interface wins). Modules with no dependency between them come in ascending order of their type
// identities.
//
// Calling order: every registerModule, then lock(). The SDK service holder locks the registry when
// it is created; after that the registrars (owned here until the process ends) and the module
// names are read-only.
//
// Errors (krel::general_exception with the check's location):
//  - "HierarchicalRegistry was locked before all modules were registered.": registerModule after lock;
//  - "Module already registered": a second registration of one module type (the first stays);
//  - "ModuleServiceRegistrar cannot be null": a module returned no registrar;
//  - "Cycle detected while computing topological sort": the dependencies form a cycle; the exception
//    is the graph's cycle_detected_exception, whose cycle begins and ends with the same module;
//  - a dependency that was never registered as a module fails the lock in the map's look-up.
// A failed lock leaves the registry locked with the registrars made before the failure; later
// lock() calls return at once.
//
// Thread: no lock of its own. Registration and the first lock happen on the start-up thread (the
// latter under the service holder's lock); only the creation of instance() is safe against
// concurrent first use.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_type_id.h"
#include "shared/Modules/Module.h"

namespace Rurezizer::Modules {

class HierarchicalModuleRegistry : krel::noncopyable {
public:
    HierarchicalModuleRegistry() = default;
    // Module names first, then the registrars (the last first), then modules never locked.
    ~HierarchicalModuleRegistry();

    // The process's registry, made on first call and destroyed at exit.
    static HierarchicalModuleRegistry& instance();

    // Takes ownership of both arguments in every case, also when it refuses them.
    void registerModule(krel::type_id_t key, krel::array<krel::type_id_t>&& dependencies,
                        krel::auto_ptr<Module>&& module);

    template <class M> void registerModule(krel::array<krel::type_id_t> dependencies = {}) {
        registerModule(krel::type_id_of<M>(), std::move(dependencies), krel::auto_ptr<Module>(new M()));
    }

    // Ends registration and builds the registrars and names in dependency order. Idempotent.
    void lock();

    bool locked() const noexcept { return _locked; }

    // For test processes only: back to the empty, open registry of the process's start. The
    // service holder that took the registrars is gone.
    void resetForTests();

    // In dependency order, most derived first; empty before lock().
    krel::array<ServiceRegistrar*> registrars() const;
    const krel::array<krel::string>& moduleNames() const noexcept { return _moduleNames; }

private:
    struct Entry {
        krel::array<krel::type_id_t> dependencies;
        krel::auto_ptr<Module> module;
    };

    bool _locked = false;
    krel::array_map<krel::type_id_t, Entry> _modules;
    krel::auto_ptr_array<ServiceRegistrar> _registrars;
    krel::array<krel::string> _moduleNames;
};

} // namespace Rurezizer::Modules
