/*
 * Registers one factory under both the desktop interface and the general one; the class itself
 * adds no operation, so registration is all there is here.
 */
#include "Services/VoipTestBench/Impl/VoipTestBenchServiceImpl_Desktop.h"

namespace Rurezizer::VoipTestBench {

void VoipTestBenchServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<VoipTestBenchServiceImpl_Desktop, VoipTestBenchService_Desktop, VoipTestBenchService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<VoipTestBenchServiceImpl_Desktop>()); }));
}

} // namespace Rurezizer::VoipTestBench
