// Rurezizer::Filesystem::MetadataService: the per-file metadata that the backup saves beside each
// backed-up file and applies again on restore. Linux files carry nothing the backup must keep (their
// modes are the store's own), so the implementation here keeps none.
//
// Thread: any; no state.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_service_locator.h"

namespace Rurezizer::Filesystem {

class MetadataService : public krel::service_base {
public:
    ~MetadataService() override = default;

    // Applies metadata saved by `metadata` to the file; true when done.
    virtual bool applyMetadata(const krel::filesystem2::path& file, krel::array_const_ref<unsigned char> metadata) = 0;
    // The file's metadata; empty when there is none.
    virtual krel::optional<krel::array<unsigned char>> metadata(const krel::filesystem2::path& file) = 0;
};

} // namespace Rurezizer::Filesystem
