/*
 * Registers a factory for the terminator and ends the process through the C library, logging first
 * because nothing after the exit call runs here.
 */
#include "shared/Lifecycle/Impl/TerminatorServiceImpl.h"

#include "krel_incident.h"

#include <cstdlib>

namespace Rurezizer::Lifecycle {

TerminatorServiceImpl::TerminatorServiceImpl() = default;
TerminatorServiceImpl::~TerminatorServiceImpl() = default;

void TerminatorServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TerminatorServiceImpl, TerminatorService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TerminatorServiceImpl>()); }));
}

void TerminatorServiceImpl::killProcess() {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("Killing the process");
    // The callers' stack is not unwound, so their local objects are never destroyed.
    std::exit(0);
}

} // namespace Rurezizer::Lifecycle
