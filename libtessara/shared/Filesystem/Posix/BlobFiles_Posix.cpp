#include "shared/Filesystem/Posix/BlobFiles_Posix.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Rurezizer::Filesystem::posix {

namespace {

std::string text(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

krel::string ktext(const std::string& s) {
    return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

int syncDescriptor(int fd) {
    int r;
    while ((r = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    if (r == 0)
        return 0;
    // File systems that cannot flush a folder say so with EINVAL; there is nothing more to do then.
    return errno == EINVAL ? 0 : errno;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string piece;
    for (char c : path) {
        if (c == '/') {
            if (!piece.empty())
                parts.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty())
        parts.push_back(std::move(piece));
    return parts;
}

} // namespace

int makePrivateFolders(krel::string_ref path) {
    const std::string full = text(path);
    if (full.empty())
        return EINVAL;
    std::string built = full[0] == '/' ? "/" : "";
    for (const std::string& part : split(full)) {
        if (!built.empty() && built.back() != '/')
            built.push_back('/');
        built.append(part);
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if ((st.st_mode & 07777) != 0700 && ::chmod(full.c_str(), 0700) != 0)
        return errno;
    return 0;
}

int syncFileAndFolder(int fd, krel::string_ref folder) {
    if (const int r = syncDescriptor(fd))
        return r;
    const std::string name = text(folder);
    const int dir = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    const int r = syncDescriptor(dir);
    ::close(dir);
    return r;
}

EntryState entryState(krel::string_ref path) {
    const std::string name = text(path);
    if (name.empty() || name.find('\0') != std::string::npos)
        return EntryState::missing;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? EntryState::missing : EntryState::unknown;
    return S_ISREG(st.st_mode) ? EntryState::regular : EntryState::other;
}

krel::optional<krel::string> resolvedPath(krel::string_ref path) {
    const std::string name = text(path);
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return ktext(out);
}

krel::optional<krel::string> absolutePath(krel::string_ref path) {
    std::string name = text(path);
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    if (name[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return {};
        name = std::string(cwd) + "/" + name;
    }
    // Resolve the longest leading part that exists, so that a link anywhere above a missing file
    // still counts; the rest is normalised by hand.
    std::vector<std::string> parts = split(name);
    std::size_t existing = parts.size();
    std::string resolvedHead = "/";
    for (; existing > 0; --existing) {
        std::string head;
        for (std::size_t i = 0; i < existing; ++i)
            head += "/" + parts[i];
        if (char* r = ::realpath(head.c_str(), nullptr)) {
            resolvedHead = r;
            std::free(r);
            break;
        }
    }
    std::vector<std::string> out = split(resolvedHead);
    for (std::size_t i = existing; i < parts.size(); ++i) {
        if (parts[i] == ".")
            continue;
        if (parts[i] == "..") {
            if (!out.empty())
                out.pop_back();
            continue;
        }
        out.push_back(parts[i]);
    }
    std::string joined;
    for (const std::string& p : out)
        joined += "/" + p;
    return ktext(joined.empty() ? std::string("/") : joined);
}

} // namespace Rurezizer::Filesystem::posix
