// The stand-by diagnostics: every report is dropped. Registered by the SDK module in the ContextFree
// stage; a module above may register a real one in its place.
#pragma once

#include "krel_service_locator.h"
#include "shared/Diagnostics/DiagnosticsService.h"

namespace Rurezizer::Diagnostics {

class DiagnosticsServiceImpl_Empty final : public DiagnosticsService {
public:
    // Under DiagnosticsService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // DiagnosticsService
    void reportEvent(krel::string_ref name) override;
    void reportValue(krel::string_ref name, krel::string_ref value) override;
    void reportError(krel::string_ref name, krel::string_ref message) override;
    void reportBlockLookup(krel::string_ref number, bool blocked) override;
};

} // namespace Rurezizer::Diagnostics
