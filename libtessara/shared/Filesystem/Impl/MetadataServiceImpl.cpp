#include "shared/Filesystem/Impl/MetadataServiceImpl.h"

namespace Rurezizer::Filesystem {

void MetadataServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<MetadataServiceImpl, MetadataService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<MetadataServiceImpl>()); }));
}

bool MetadataServiceImpl::applyMetadata(const krel::filesystem2::path&, krel::array_const_ref<unsigned char>) {
    return true;
}

krel::optional<krel::array<unsigned char>> MetadataServiceImpl::metadata(const krel::filesystem2::path&) {
    return {};
}

} // namespace Rurezizer::Filesystem
