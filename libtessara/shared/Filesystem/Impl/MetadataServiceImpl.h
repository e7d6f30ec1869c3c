// Keeps no metadata: every file has none, and applying any succeeds without changing the file.
//
// Registered by the SDK module under Rurezizer::Filesystem::MetadataService (context-free stage).
// Thread: any.
#pragma once

#include "shared/Filesystem/MetadataService.h"

namespace Rurezizer::Filesystem {

class MetadataServiceImpl : public MetadataService {
public:
    MetadataServiceImpl() = default;
    // Under MetadataService, in the ContextFree stage.
    static void registerService(krel::service_collection& bundle);
    ~MetadataServiceImpl() override = default;

    // MetadataService
    bool applyMetadata(const krel::filesystem2::path& file, krel::array_const_ref<unsigned char> metadata) override;
    krel::optional<krel::array<unsigned char>> metadata(const krel::filesystem2::path& file) override;
};

} // namespace Rurezizer::Filesystem
