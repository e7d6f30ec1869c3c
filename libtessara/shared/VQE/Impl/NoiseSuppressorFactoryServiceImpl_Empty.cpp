#include "shared/VQE/Impl/NoiseSuppressorFactoryServiceImpl_Empty.h"

namespace Rurezizer::VQE {

void NoiseSuppressorFactoryServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<NoiseSuppressorFactoryServiceImpl_Empty, NoiseSuppressorFactoryService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<NoiseSuppressorFactoryServiceImpl_Empty>());
        }));
}

Rtp::Bridge::NoiseSuppressorFactory NoiseSuppressorFactoryServiceImpl_Empty::createNoiseSuppressorFactory(std::int32_t) {
    return {};
}

} // namespace Rurezizer::VQE
