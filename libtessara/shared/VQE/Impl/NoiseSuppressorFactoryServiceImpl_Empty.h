// No noise suppression: every factory is empty. Stands by (ContextFree stage) until the
// voice-quality module registers its own service ahead of it.
#pragma once

#include "shared/VQE/NoiseSuppressorFactoryService.h"

namespace Rurezizer::VQE {

class NoiseSuppressorFactoryServiceImpl_Empty final : public NoiseSuppressorFactoryService {
public:
    static void registerService(krel::service_collection& bundle);

    // NoiseSuppressorFactoryService
    Rtp::Bridge::NoiseSuppressorFactory createNoiseSuppressorFactory(std::int32_t kind) override;
};

} // namespace Rurezizer::VQE
