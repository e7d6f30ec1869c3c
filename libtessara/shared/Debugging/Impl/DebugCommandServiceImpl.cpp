#include "shared/Debugging/Impl/DebugCommandServiceImpl.h"

namespace Rurezizer::Debugging {

void DebugCommandServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<DebugCommandServiceImpl, DebugCommandService, DebugCommandReceiver>(
            [] {
                return krel::shared_ptr<krel::service_base>(krel::make_shared<DebugCommandServiceImpl>());
            }));
}

krel::shared_ptr<DebugCommandHandler>
DebugCommandServiceImpl::registerCommand(krel::array_const_ref<char> name, DebugCommandHandler handler) {
    auto holder = krel::make_shared<DebugCommandHandler>(std::move(handler));
    _commands[name].push_back(krel::weak_ptr<DebugCommandHandler>(holder));
    return holder;
}

krel::array<krel::string> DebugCommandServiceImpl::registeredCommands() {
    krel::array<krel::string> names;
    for (const auto& entry : _commands)
        names.push_back(entry.first);
    return names;
}

void DebugCommandServiceImpl::receiveCommand(krel::array_const_ref<char> name,
                                             krel::optional<krel::json::object> arguments) {
    auto* handlers = _commands.find(name);
    if (!handlers)
        return;
    const DebugCommand command{krel::string(name), std::move(arguments)};
    // The live handlers are taken first: a handler may register or release others (or itself) while
    // it runs, which would move the list under the loop.
    krel::array<krel::shared_ptr<DebugCommandHandler>> live;
    krel::array<krel::weak_ptr<DebugCommandHandler>> kept;
    for (const auto& weak : *handlers)
        if (auto strong = weak.lock()) {
            live.push_back(strong);
            kept.push_back(weak);
        }
    *handlers = std::move(kept);
    for (const auto& handler : live)
        (*handler)(command);
}

} // namespace Rurezizer::Debugging
