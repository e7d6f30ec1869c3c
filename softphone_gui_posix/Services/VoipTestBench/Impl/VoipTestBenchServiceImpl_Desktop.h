// The desktop's VoIP test bench while none is built: it runs no test.
//
// Registration (desktop module, ContextBound stage): one object under VoipTestBenchService_Desktop and
// VoipTestBenchService.
//
// Thread: the GUI thread.
#pragma once

#include "Services/VoipTestBench/VoipTestBenchService.h"

namespace Rurezizer::VoipTestBench {

class VoipTestBenchServiceImpl_Desktop final : public VoipTestBenchService_Desktop {
public:
    static void registerService(krel::service_collection& bundle);
};

} // namespace Rurezizer::VoipTestBench
