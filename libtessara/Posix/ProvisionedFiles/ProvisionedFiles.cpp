#include "Posix/ProvisionedFiles/ProvisionedFiles.h"

#include "shared/Filesystem/PathService.h"
#include "shared/SdkServiceHolder.h"

#include <string>
#include <sys/stat.h>

namespace Rurezizer::ProvisionedFiles {

namespace {

// The name's own segments are the only ones below the folder: no root, no climbing, no empty name.
bool staysInside(krel::array_const_ref<char> name) {
    if (name.empty() || name[0] == '/')
        return false;
    const krel::filesystem2::path parsed(krel::string_ref(name.data(), name.size()));
    for (const krel::string& segment : parsed.segments())
        if (segment == krel::string_ref("..") || segment.empty())
            return false;
    return true;
}

} // namespace

krel::filesystem2::path filePath(krel::array_const_ref<char> name) {
    if (!staysInside(name))
        return {};
    const krel::shared_ptr<Filesystem::PathService> paths = SdkServiceHolder::get<Filesystem::PathService>().lock();
    if (!paths)
        return {};
    // One more segment, unsplit: the "/" inside it separates the subfolders when the text is used.
    krel::filesystem2::path file = paths->getProvisionedPath() / krel::string_ref(name.data(), name.size());
    // Only a regular file: the caller reads the bytes at once, and a FIFO or device of that name would
    // hold the read for as long as nobody writes.
    const krel::string text = file.to_string();
    struct stat info {};
    if (::stat(std::string(text.data(), static_cast<std::size_t>(text.size())).c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode))
        return {};
    return file;
}

} // namespace Rurezizer::ProvisionedFiles
