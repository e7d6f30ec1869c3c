// The dispatcher of debugging commands. Handlers are held weakly: releasing the holder that
// registerCommand returned ends the registration.
//
// Registration (SDK module, ContextFree stage): under DebugCommandService and DebugCommandReceiver.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array_map.h"

#include "shared/Debugging/DebugCommandService.h"

namespace Rurezizer::Debugging {

class DebugCommandServiceImpl final : public DebugCommandReceiver {
public:
    static void registerService(krel::service_collection& bundle);

    // DebugCommandService
    krel::shared_ptr<DebugCommandHandler> registerCommand(krel::array_const_ref<char> name,
                                                          DebugCommandHandler handler) override;
    krel::array<krel::string> registeredCommands() override;

    // DebugCommandReceiver
    void receiveCommand(krel::array_const_ref<char> name,
                        krel::optional<krel::json::object> arguments) override;

private:
    krel::array_map<krel::string, krel::array<krel::weak_ptr<DebugCommandHandler>>> _commands;
};

} // namespace Rurezizer::Debugging
