// Rurezizer::Filesystem::FileStorageService: paths inside the quick-dial image store, one flat folder
// of stored pictures, and fresh random names for new entries. The quick-dial content provider reads
// avatar files through it; downloaders store their images through it.
//
// Names and extensions are UTF-16 (they travel through the SDK's wide interfaces); each name becomes
// exactly one file name inside the folder. A name that could not stay there (see pathForName) gives
// the empty path, which names no file: opening it fails like opening a missing file.
//
// Nothing here touches the file system: no folder is made, no file looked for.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_service_locator.h"

namespace Rurezizer::Filesystem {

class FileStorageService : public krel::service_base {
public:
    ~FileStorageService() override = default;

    // The folder with one more segment, the name. The empty path when the folder is not known yet, or
    // the name is empty, "." or "..", or holds "/" or a NUL character.
    virtual krel::filesystem2::path pathForName(krel::array_const_ref<char16_t> name) = 0;
    // pathForName of name + "." + extension (the dot is always written), refused the same way.
    virtual krel::filesystem2::path pathForFile(krel::array_const_ref<char16_t> name,
                                                krel::array_const_ref<char16_t> extension) = 0;
    // The quick-dial image folder; empty until the service has started.
    virtual krel::filesystem2::path directory() = 0;
    // Ten ASCII letters and digits from the secure random generator.
    virtual krel::array<char16_t> newFileName() = 0;
};

} // namespace Rurezizer::Filesystem
