#include "shared/Modules/HierarchicalModuleRegistry.h"

#include "krel_directed_graph.h"
#include "krel_exception.h"

namespace Rurezizer::Modules {

HierarchicalModuleRegistry::~HierarchicalModuleRegistry() {
    _moduleNames.clear();
    _registrars.clear();
    _modules.clear();
}

HierarchicalModuleRegistry& HierarchicalModuleRegistry::instance() {
    static HierarchicalModuleRegistry registry;
    return registry;
}

void HierarchicalModuleRegistry::registerModule(krel::type_id_t key, krel::array<krel::type_id_t>&& dependencies,
                                                krel::auto_ptr<Module>&& module) {
    // Both arguments are ours from here on, so that a refused module is deleted here and not leaked
    // by a caller that no longer holds it.
    krel::array<krel::type_id_t> ownDependencies = std::move(dependencies);
    krel::auto_ptr<Module> ownModule = std::move(module);
    if (_locked)
        krel::throw_general_exception("HierarchicalRegistry was locked before all modules were registered.",
                                      KREL_LOCATION);
    if (_modules.contains(key))
        krel::throw_general_exception("Module already registered", KREL_LOCATION);
    _modules.set(key, Entry{std::move(ownDependencies), std::move(ownModule)});
}

void HierarchicalModuleRegistry::lock() {
    if (_locked)
        return;
    // Set before anything can fail, so that a failed lock still ends registration.
    _locked = true;

    krel::graph::directed_graph<krel::type_id_t> graph;
    for (const auto& module : _modules) {
        graph.add_vertex(module.first);
        for (const krel::type_id_t dependency : module.second.dependencies)
            graph.add_edge(module.first, dependency);
    }
    const krel::array<krel::type_id_t> order = graph.topological_sort();

    for (const krel::type_id_t key : order) {
        Entry* entry = _modules.find(key);
        KREL_THROW_IF(entry == nullptr);
        krel::auto_ptr<Module> module = std::move(entry->module);
        krel::auto_ptr<ServiceRegistrar> registrar = module->createServiceRegistrar();
        if (!registrar)
            krel::throw_general_exception("ModuleServiceRegistrar cannot be null", KREL_LOCATION);
        _registrars.push_back(std::move(registrar));
        _moduleNames.push_back(krel::string(module->name()));
    }
    _modules.clear();
}

void HierarchicalModuleRegistry::resetForTests() {
    _moduleNames.clear();
    _registrars.clear();
    _modules.clear();
    _locked = false;
}

krel::array<ServiceRegistrar*> HierarchicalModuleRegistry::registrars() const {
    krel::array<ServiceRegistrar*> out;
    out.reserve(_registrars.size());
    for (ServiceRegistrar* registrar : _registrars)
        out.push_back(registrar);
    return out;
}

} // namespace Rurezizer::Modules
