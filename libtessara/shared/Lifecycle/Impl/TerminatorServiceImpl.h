// The SDK's terminator: logs "Killing the process" and ends the process through the normal exit
// (status 0), so the exit handlers and static destructors run.
#pragma once

#include "krel_service_locator.h"
#include "shared/Lifecycle/TerminatorService.h"

namespace Rurezizer::Lifecycle {

class TerminatorServiceImpl final : public TerminatorService, public krel::service_base {
public:
    TerminatorServiceImpl();
    ~TerminatorServiceImpl() override;

    // Adds the definition (interface TerminatorService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // TerminatorService
    [[noreturn]] void killProcess() override;
};

} // namespace Rurezizer::Lifecycle
