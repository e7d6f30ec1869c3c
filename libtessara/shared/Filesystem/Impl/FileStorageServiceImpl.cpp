#include "shared/Filesystem/Impl/FileStorageServiceImpl.h"

#include "shared/Storage/FileStorage.h"

#include "krel_convert.h"

namespace Rurezizer::Filesystem {

void FileStorageServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<FileStorageServiceImpl, FileStorageService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FileStorageServiceImpl>()); }));
}

void FileStorageServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<PathService>();
}

void FileStorageServiceImpl::services_started() {
    // The path service is registered in the same stage and outlives this one; should it be gone the
    // folder stays unknown and every path empty.
    if (const krel::shared_ptr<PathService> paths = _pathService.lock())
        _directory = paths->getQuickDialImagesPath();
}

bool FileStorageServiceImpl::isSingleFileName(krel::string_ref name) noexcept {
    if (name.empty() || name == krel::string_ref(".") || name == krel::string_ref(".."))
        return false;
    for (const char c : name)
        if (c == '/' || c == '\0')
            return false;
    return true;
}

// Names come from content URIs and other outside texts: one that climbs out with "..", names the
// folder itself or carries a separator would let a URI read any file of the user's.
krel::filesystem2::path FileStorageServiceImpl::inFolder(krel::string_ref name) const {
    if (_directory.empty() || !isSingleFileName(name))
        return {};
    return _directory / name;
}

krel::filesystem2::path FileStorageServiceImpl::pathForName(krel::array_const_ref<char16_t> name) {
    krel::string text;
    krel::convert::append_utf16_as_utf8(text, name);
    return inFolder(text);
}

krel::filesystem2::path FileStorageServiceImpl::pathForFile(krel::array_const_ref<char16_t> name,
                                                            krel::array_const_ref<char16_t> extension) {
    krel::string text;
    krel::convert::append_utf16_as_utf8(text, name);
    text.push_back('.');
    krel::convert::append_utf16_as_utf8(text, extension);
    return inFolder(text);
}

krel::filesystem2::path FileStorageServiceImpl::directory() {
    return _directory;
}

krel::array<char16_t> FileStorageServiceImpl::newFileName() {
    return krel::convert::to_wide(FileStorage::randomFileName());
}

} // namespace Rurezizer::Filesystem
