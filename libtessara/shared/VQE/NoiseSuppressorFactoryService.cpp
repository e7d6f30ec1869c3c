/*
 * Default answers for services that do not override these operations: an empty factory and a null
 * suppressor, with the sink left unused.
 */
#include "shared/VQE/NoiseSuppressorFactoryService.h"

namespace Rurezizer::VQE {

NoiseSuppressorFactoryService::IncomingProcessorFactory
NoiseSuppressorFactoryService::incomingRtpFactory(NoiseSuppressorDiagnosticSink*) {
    return {};
}

std::unique_ptr<IStreamingNoiseSuppressor>
NoiseSuppressorFactoryService::outgoingNoiseSuppressor(std::uint32_t, NoiseSuppressorDiagnosticSink*) {
    return nullptr;
}

} // namespace Rurezizer::VQE
