// The VoIP test bench (test calls and network checks of the settings screens), and its desktop face.
// Its operations come with the test bench; until then callers can already find the service under both
// names.
//
// Thread: the GUI thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::VoipTestBench {

class VoipTestBenchService : public virtual krel::service_base {};

class VoipTestBenchService_Desktop : public virtual VoipTestBenchService {};

} // namespace Rurezizer::VoipTestBench
