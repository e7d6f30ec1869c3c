// Rurezizer::FileStorage::Storage: a folder of files handed out by name (the SDK keeps one over the
// data folder's "qdimages", the images of quick-dial entries). Files are created 0600 and folders 0700.
// Handles and streams that it returns belong to the caller and close the file when destroyed.
//
// Names and extensions are UTF-8, joined with "." into one path segment; createFile refuses a segment
// that is no valid file name, so that no name leads out of the folder.
//
// Thread: the SDK's main thread; the object keeps no state besides its folder.
#pragma once

#include "krel_auto_generic_handle.h"
#include "krel_file.h"
#include "krel_filesystem_path.h"
#include "krel_sequence_checker.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::FileStorage {

using FileStream = krel::filesystem2::file::serializer_<krel::filesystem2::file::file_handle>;

struct FileSizeResult {
    std::int32_t status = 1; // 0 success, 1 failure
    std::int64_t size = 0;   // 0 on failure
};

class Storage {
public:
    // Creates the folder and every missing parent; a failure shows at the first file operation.
    explicit Storage(krel::filesystem2::path folder);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage();

    // createFile, with the handle wrapped in a file stream that owns it.
    virtual krel::auto_ptr<FileStream> createFileStream(krel::string_ref name, krel::string_ref extension);
    // openFile, wrapped the same way.
    virtual krel::auto_ptr<FileStream> openFileStream(const krel::filesystem2::path& file, bool create);
    // The file filePath(name, extension), its parent folders created, opened for reading and writing,
    // created or truncated. Raises krel::posix::platform_exception ("open()") when it cannot be opened;
    // folders created before stay. A name and extension that do not make one valid file name (a
    // separator, NUL, "..") raise krel::general_exception and create nothing.
    virtual krel::filesystem2::file::file_handle createFile(krel::string_ref name, krel::string_ref extension);
    // With create, as createFile for the path; without, opens an existing file for reading and writing.
    // Raises as createFile.
    virtual krel::filesystem2::file::file_handle openFile(const krel::filesystem2::path& file, bool create);
    // True when the file was deleted or did not exist.
    virtual bool removeFile(const krel::filesystem2::path& file);
    // Removes the folder and everything in it; true when it was removed or did not exist.
    virtual bool removeFolder(const krel::filesystem2::path& folder);
    // Status 0 and the size, or status 1 and 0.
    virtual FileSizeResult fileSize(const krel::filesystem2::path& file);

    // folder / (name + "." + extension), one segment.
    krel::filesystem2::path filePath(krel::string_ref name, krel::string_ref extension) const;
    const krel::filesystem2::path& folderPath() const noexcept { return _folder; }

private:
    krel::filesystem2::path _folder;
    krel::sequence_checker _sequence;
};

// Ten random characters from the secure generator: Base64 of fresh random bytes with "+" and "/"
// replaced by letters, so the name is safe as a file name.
krel::string randomFileName();

// The random text of the given length (0 or less gives the empty text): ((length - 1) / 4 + 1) * 3
// random bytes Base64-encoded, "+" replaced by 'A' + (first byte % 16) and "/" by 'z' - (first byte %
// 16), cut to the length.
krel::string generateRandomString(std::int32_t length);

} // namespace Rurezizer::FileStorage
