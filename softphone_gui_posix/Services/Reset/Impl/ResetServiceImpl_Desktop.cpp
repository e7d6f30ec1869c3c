#include "Services/Reset/Impl/ResetServiceImpl_Desktop.h"

#include "krel_incident.h"

namespace Rurezizer::Reset {

void ResetServiceImpl_Pellicor::acquire_dependencies(const krel::service_resolver* resolver) {
    ResetServiceImpl::acquire_dependencies(resolver);
}

krel::array<ResetMode> ResetServiceImpl_Pellicor::getAvailableResetModes() {
    const krel::string text = _keys.resetModes ? _keys.resetModes() : krel::string("reset");
    krel::array<ResetMode> modes;
    try {
        modes = parseResetModes(text.view());
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("The reset modes cannot be read, none is offered");
            krel::string reason;
            e.message(reason);
            s.add_field("Error", reason);
        }
        return {};
    }
    const krel::string user = _keys.globalUsername ? _keys.globalUsername() : krel::string();
    if (!user.empty())
        return modes;
    krel::array<ResetMode> offered;
    for (const ResetMode& mode : modes)
        if (mode != ResetMode::logout())
            offered.push_back(mode);
    return offered;
}

ResetServiceImpl_Desktop::ResetServiceImpl_Desktop() : ResetServiceImpl_Pellicor(Keys()) {}

ResetServiceImpl_Desktop::ResetServiceImpl_Desktop(Keys keys, krel::weak_ptr<Lifecycle::Necromancer> necromancer)
    : ResetServiceImpl_Pellicor(std::move(keys)), _necromancer(std::move(necromancer)) {}

void ResetServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ResetServiceImpl_Desktop, ResetService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ResetServiceImpl_Desktop>()); }));
}

void ResetServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    ResetServiceImpl_Pellicor::acquire_dependencies(resolver);
    _necromancer = resolver->resolve<Lifecycle::Necromancer>();
}

void ResetServiceImpl_Desktop::performInteractiveReset(const ResetMode& mode, bool ask) {
    const auto necromancer = _necromancer.lock();
    if (!necromancer)
        return;
    if (mode == ResetMode::logout())
        necromancer->logoutAndRestart(ask);
    else
        necromancer->resetAndRestart(ask);
}

} // namespace Rurezizer::Reset
