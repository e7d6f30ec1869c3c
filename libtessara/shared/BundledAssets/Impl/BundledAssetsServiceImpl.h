// The bundled assets as files of the install's bundle folder (the path service's bundle path),
// read and parsed at every request.
//
// Registration (SDK module, ContextFree stage): under BundledAssetsService. Dependency: the path
// service.
//
// Thread: the main thread.
#pragma once

#include "krel_shared_ptr.h"
#include "shared/BundledAssets/BundledAssetsService.h"

namespace Rurezizer::Filesystem {
class PathService;
}

namespace Rurezizer::BundledAssets {

class BundledAssetsServiceImpl final : public BundledAssetsService {
public:
    static void registerService(krel::service_collection& bundle);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // BundledAssetsService
    krel::optional<krel::xml::tree> accountDefaults() override;
    krel::optional<krel::xml::tree> gsmAccountDefaults() override;

    // The document of the asset file; empty when it cannot be read or does not parse.
    static krel::optional<krel::xml::tree> readAsset(krel::array_const_ref<char> path);

private:
    krel::optional<krel::xml::tree> asset(const char* name);

    krel::weak_ptr<Filesystem::PathService> _paths;
};

} // namespace Rurezizer::BundledAssets
