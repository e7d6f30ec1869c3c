// The desktop's log header: the SDK's entries, then in "Pre-Init" the four folders a report needs
// ("Path Bundled", "Path Temp", "Path Cache", "Path Troubleshoot", written with "/") and in
// "Post-Init" the headset integration setting ("App - Headset Integration Enabled", true for "1" or
// "on" in any case, absent until the keys have loaded) and the connected headset handlers ("Available
// Headset Handlers", "Not initialized" while there is no headset manager). Each call reads the
// services afresh, so the header shows the state when it is written.
//
// Registration (desktop module, ContextFree platform slot): under Logs::LogHeaderService, in place
// of the SDK's.
//
// Thread: as the SDK's log header (LogHeaderService.h).
#pragma once

#include "shared/Logs/Impl/LogHeaderServiceImpl.h"

#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::PreferenceKeys {
class LibtessaraKeys_Desktop;
template <class K> class PreferenceKeysService;
} // namespace Rurezizer::PreferenceKeys

namespace Rurezizer::Logs {

class LogHeaderServiceImpl_Desktop final : public LogHeaderServiceImpl {
public:
    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // "true" for "1" and "on" in any case, "false" for every other text.
    static krel::string headsetIntegrationText(krel::string_ref setting);

    // LogHeaderService
    Values getPreInitValues() override;
    Values getPostInitValues() override;

private:
    krel::weak_ptr<Filesystem::PathService> _pathService;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>> _desktopKeys;
};

} // namespace Rurezizer::Logs
