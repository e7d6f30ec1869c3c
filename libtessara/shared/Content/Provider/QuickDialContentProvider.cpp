#include "shared/Content/Provider/QuickDialContentProvider.h"

#include "shared/Filesystem/Posix/StoredFile_Posix.h"
#include "shared/SdkServiceHolder.h"

#include "krel_convert.h"
#include "krel_file.h"

namespace Rurezizer::Content {

namespace {

using FileSource = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;

krel::deserializer2 contentOf(Filesystem::FileStorageService& storage, const krel::string& name,
                              const krel::string& extension) {
    const krel::array<char16_t> wideName = krel::convert::to_wide(name);
    const krel::array<char16_t> wideExtension = krel::convert::to_wide(extension);
    if (wideName.empty() || wideExtension.empty())
        return {};
    const krel::filesystem2::path file = storage.pathForFile(wideName, wideExtension);
    if (file.empty())
        return {};
    krel::filesystem2::file::file_handle handle = Filesystem::posix::openStoredFile(file.to_string());
    if (!handle.valid())
        return {};
    return krel::deserializer2::make<FileSource>(std::move(handle));
}

} // namespace

krel::shared_ptr<Filesystem::FileStorageService> QuickDialContentProvider::storage() const {
    if (_injected)
        return _storage.lock();
    return SdkServiceHolder::get<Filesystem::FileStorageService>().lock();
}

krel::handle2 QuickDialContentProvider::provideContent(krel::array_const_ref<char> uriAuthority,
                                                       krel::array_const_ref<krel::string> pathSegments,
                                                       krel::one_shot_callback<void(krel::deserializer2)> completion) {
    krel::deserializer2 content;
    if (uriAuthority == krel::string_ref(authority) && pathSegments.size() == 4 &&
        pathSegments[0] == krel::string_ref("images") && pathSegments[3] == krel::string_ref("avatar")) {
        // A storage service gone at exit is a file that cannot be opened.
        if (const krel::shared_ptr<Filesystem::FileStorageService> files = storage())
            content = contentOf(*files, pathSegments[1], pathSegments[2]);
    }
    completion(std::move(content));
    return {};
}

} // namespace Rurezizer::Content
