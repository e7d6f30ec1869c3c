#include "shared/Diagnostics/Impl/DiagnosticsServiceImpl_Empty.h"

namespace Rurezizer::Diagnostics {

void DiagnosticsServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<DiagnosticsServiceImpl_Empty, DiagnosticsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DiagnosticsServiceImpl_Empty>()); }));
}

void DiagnosticsServiceImpl_Empty::reportEvent(krel::string_ref) {}
void DiagnosticsServiceImpl_Empty::reportValue(krel::string_ref, krel::string_ref) {}
void DiagnosticsServiceImpl_Empty::reportError(krel::string_ref, krel::string_ref) {}
void DiagnosticsServiceImpl_Empty::reportBlockLookup(krel::string_ref, bool) {}

} // namespace Rurezizer::Diagnostics
