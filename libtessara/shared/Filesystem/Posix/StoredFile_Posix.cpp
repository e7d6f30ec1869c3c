/*
 * Opens a stored file by handing the path on to openRegularFileNoLink, which makes every check.
 */
#include "shared/Filesystem/Posix/StoredFile_Posix.h"

#include "shared/Filesystem/Posix/RegularFile_Posix.h"

namespace Rurezizer::Filesystem::posix {

krel::filesystem2::file::file_handle openStoredFile(krel::string_ref path) {
    return openRegularFileNoLink(path);
}

} // namespace Rurezizer::Filesystem::posix
