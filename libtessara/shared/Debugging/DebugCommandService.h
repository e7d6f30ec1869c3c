// Named debugging commands: parts of the program register handlers under a command name, and whoever
// receives a debugging command hands it over, to be given to every handler of that name. The service
// defines no commands itself.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_json.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rurezizer::Debugging {

struct DebugCommand {
    krel::string name;
    krel::optional<krel::json::object> arguments;
};

using DebugCommandHandler = krel::callback<void(const DebugCommand&)>;

class DebugCommandService : public virtual krel::service_base {
public:
    // Adds the handler under the name (names compare byte by byte, letter case included) and returns
    // its holder: the handler is called while the caller keeps the holder.
    virtual krel::shared_ptr<DebugCommandHandler> registerCommand(krel::array_const_ref<char> name,
                                                                  DebugCommandHandler handler) = 0;
    // Every name ever registered, in byte order; a name stays listed after its handlers are released.
    virtual krel::array<krel::string> registeredCommands() = 0;
};

class DebugCommandReceiver : public DebugCommandService {
public:
    // Calls every live handler of the name, in registration order, with the name and the arguments;
    // an unknown name is ignored.
    virtual void receiveCommand(krel::array_const_ref<char> name,
                                krel::optional<krel::json::object> arguments) = 0;
};

} // namespace Rurezizer::Debugging
