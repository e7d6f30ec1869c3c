// The quick-dial image store's paths: the path service's "qdimages" folder in the data folder, known
// from services_started on (until then every path is the empty one, never a name relative to the
// process's working folder).
//
// Dependencies: Rurezizer::Filesystem::PathService (kept weakly). Registered by the SDK module under
// Rurezizer::Filesystem::FileStorageService (context-free stage).
// Thread: the SDK's main thread.
#pragma once

#include "shared/Filesystem/FileStorageService.h"
#include "shared/Filesystem/PathService.h"

#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Rurezizer::Filesystem {

class FileStorageServiceImpl : public FileStorageService {
public:
    FileStorageServiceImpl() = default;
    // Under FileStorageService, in the ContextFree stage.
    static void registerService(krel::service_collection& bundle);
    ~FileStorageServiceImpl() override = default;

    // One UTF-8 file name that stays inside a folder: not empty, not "." or "..", no "/" and no NUL.
    static bool isSingleFileName(krel::string_ref name) noexcept;

    // FileStorageService
    krel::filesystem2::path pathForName(krel::array_const_ref<char16_t> name) override;
    krel::filesystem2::path pathForFile(krel::array_const_ref<char16_t> name,
                                        krel::array_const_ref<char16_t> extension) override;
    krel::filesystem2::path directory() override;
    krel::array<char16_t> newFileName() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    krel::filesystem2::path inFolder(krel::string_ref name) const;

    krel::filesystem2::path _directory;
    krel::weak_ptr<PathService> _pathService;
};

} // namespace Rurezizer::Filesystem
