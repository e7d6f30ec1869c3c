#include "shared/BundledAssets/Impl/BundledAssetsServiceImpl.h"

#include "krel_file_contents.h"
#include "shared/Filesystem/PathService.h"

namespace Rurezizer::BundledAssets {

void BundledAssetsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<BundledAssetsServiceImpl, BundledAssetsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<BundledAssetsServiceImpl>()); }));
}

void BundledAssetsServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService>();
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::accountDefaults() {
    return asset("accountDefaults.xml");
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::gsmAccountDefaults() {
    return asset("gsmAccountDefaults.xml");
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::readAsset(krel::array_const_ref<char> path) {
    krel::string text;
    krel::xml::tree document;
    if (!krel::file_contents::load(path, text) || !document.parse(text.view()))
        return krel::optional<krel::xml::tree>();
    return document;
}

krel::optional<krel::xml::tree> BundledAssetsServiceImpl::asset(const char* name) {
    const auto paths = _paths.lock();
    if (!paths)
        return krel::optional<krel::xml::tree>();
    const krel::filesystem2::path file = paths->getBundlePath() / krel::string_ref(name);
    krel::string where;
    file.append_to(where);
    return readAsset(where.view());
}

} // namespace Rurezizer::BundledAssets
