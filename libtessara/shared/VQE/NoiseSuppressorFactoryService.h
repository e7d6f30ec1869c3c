// Where the media engine gets the maker of the noise suppressors of received audio. The service
// applies its own level settings: a new factory is asked for whenever they change.
//
// Thread: the main thread.
#pragma once

#include <cstdint>

#include "Rtp_NoiseSuppressor.h"
#include "krel_service_locator.h"

namespace Rurezizer::VQE {

class NoiseSuppressorFactoryService : public virtual krel::service_base {
public:
    // A factory for the suppressor kind (0: received audio); an empty one when there is none.
    virtual Rtp::Bridge::NoiseSuppressorFactory createNoiseSuppressorFactory(std::int32_t kind) = 0;
};

} // namespace Rurezizer::VQE
