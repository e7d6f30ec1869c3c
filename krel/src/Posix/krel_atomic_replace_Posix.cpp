#include "Posix/krel_atomic_replace_Posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "krel_serializer.h"
#include "krel_string.h"

namespace krel::posix {

namespace {

// The temporary file's name keeps at most this much of the target's name, so that the name with its
// prefix and random suffix stays below the 255-byte limit of a file name.
constexpr std::int32_t kept_name_bytes = 200;

bool sync_folder(const string& folder) {
    filesystem2::file::file_handle dir(::open(folder.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    while (::fsync(dir.get()) != 0) {
        // Some file systems cannot sync a folder; their renames are as durable as they get.
        if (errno == EINVAL)
            return true;
        if (errno != EINTR)
            return false;
    }
    return dir.close();
}

} // namespace

bool replace_file_atomically(array_const_ref<char> path, array_const_ref<unsigned char> bytes) {
    if (path.empty() || std::memchr(path.data(), 0, static_cast<std::size_t>(path.size())))
        return false;
    const std::string_view text(path);
    const std::size_t slash = text.rfind('/');
    const string folder(slash == std::string_view::npos ? std::string_view(".")
                        : slash == 0                    ? std::string_view("/")
                                                        : text.substr(0, slash));
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty())
        return false;

    string temporary;
    if (slash != std::string_view::npos)
        temporary.append(text.substr(0, slash + 1));
    temporary.push_back('.');
    temporary.append(name.substr(0, kept_name_bytes));
    temporary.append(".XXXXXX");

    filesystem2::file::file_handle file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid())
        return false;
    bool written = false;
    try {
        filesystem2::file::serializer_<filesystem2::file::file_handle&> sink(file);
        written = sink.write(bytes) == bytes.size();
    } catch (...) {
        written = false;
    }
    if (written) {
        int r;
        while ((r = ::fsync(file.get())) != 0 && errno == EINTR) {
        }
        written = r == 0;
    }
    written = file.close() && written;
    if (!written || ::rename(temporary.data(), string(path).data()) != 0) {
        ::unlink(temporary.data());
        return false;
    }
    return sync_folder(folder);
}

} // namespace krel::posix
