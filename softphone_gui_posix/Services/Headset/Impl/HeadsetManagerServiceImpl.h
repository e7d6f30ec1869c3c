// The headset manager while no headset integration is built: it knows no headset.
//
// Registration (desktop module, ContextBound stage): under HeadsetManagerService.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Headset/HeadsetManagerService.h"

namespace Rurezizer::Headset {

class HeadsetManagerServiceImpl final : public HeadsetManagerService {
public:
    static void registerService(krel::service_collection& bundle);
};

} // namespace Rurezizer::Headset
