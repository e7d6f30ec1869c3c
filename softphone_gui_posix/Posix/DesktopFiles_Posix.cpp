#include "Posix/DesktopFiles_Posix.h"

#include <QFile>
#include <QSaveFile>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Rurezizer::posix {

namespace {

// Far beyond any list of default applications; a larger file is not one of ours to rewrite.
constexpr std::size_t maxTextFileSize = 4 * 1024 * 1024;

std::string errnoText(int error) {
    char buffer[256];
    return std::string(::strerror_r(error, buffer, sizeof buffer));
}

std::optional<std::string> homeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> baseFolder(const char* variable, const char* underHome) {
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return std::string(value);
    std::optional<std::string> home = homeFolder();
    if (!home)
        return std::nullopt;
    return *home + underHome;
}

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool isControl(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename of a replaced or removed file is durable only once its folder is flushed too.
FileChange flushFolder(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return FileChange::failed("cannot open the folder " + folder + ": " + errnoText(errno));
    const bool flushed = ::fsync(descriptor) == 0;
    const int error = errno;
    ::close(descriptor);
    if (!flushed)
        return FileChange::failed("cannot flush the folder " + folder + ": " + errnoText(error));
    return {};
}

FileChange makeFolders(const std::string& folder) {
    std::size_t next = 1;
    while (next <= folder.size()) {
        const std::size_t slash = folder.find('/', next);
        const std::string part = folder.substr(0, slash);
        next = slash == std::string::npos ? folder.size() + 1 : slash + 1;
        if (part.empty() || part.back() == '/')
            continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return FileChange::failed("cannot make the folder " + part + ": " + errnoText(errno));
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return FileChange::failed("cannot make the folder " + folder + ": it is not a folder");
    return {};
}

} // namespace

std::optional<std::string> dataHome() {
    return baseFolder("XDG_DATA_HOME", "/.local/share");
}

std::optional<std::string> configHome() {
    return baseFolder("XDG_CONFIG_HOME", "/.config");
}

std::optional<std::string> runningProgramPath() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    if (isRegularFile(path))
        return path;
    // The kernel marks the link of a file that was unlinked or renamed over while the process ran; the
    // update that did it left the new program at the old path.
    constexpr std::string_view gone = " (deleted)";
    if (path.size() > gone.size() && path.ends_with(gone)) {
        path.resize(path.size() - gone.size());
        if (isRegularFile(path))
            return path;
    }
    return std::nullopt;
}

std::string desktopEntryText(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == ' ' && i == 0)
            out += "\\s"; // readers drop blanks after the '='
        else if (isControl(c))
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::optional<std::string> execProgram(std::string_view path) {
    if (path.empty() || path.front() != '/' || !isUtf8(path))
        return std::nullopt;
    std::string quoted = "\"";
    for (const char c : path) {
        if (isControl(c))
            return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string escaping comes on top of the quoting: the file's reader undoes it first.
    std::string out;
    out.reserve(quoted.size());
    for (const char c : quoted) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

bool isSafeFileName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.')
        return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

FileChange readTextFile(const std::string& path, std::string& text, bool& exists) {
    text.clear();
    exists = false;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return {};
        return FileChange::failed("cannot read " + path + ": " + errnoText(errno));
    }
    exists = true;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(descriptor);
            return FileChange::failed("cannot read " + path + ": " + errnoText(error));
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maxTextFileSize) {
            ::close(descriptor);
            return FileChange::failed("cannot read " + path + ": the file is too large");
        }
    }
    ::close(descriptor);
    return {};
}

FileChange replaceTextFile(const std::string& path, std::string_view text) {
    if (FileChange made = makeFolders(folderOf(path)); !made)
        return made;
    QSaveFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::WriteOnly))
        return FileChange::failed("cannot write " + path + ": " + file.errorString().toStdString());
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        const std::string why = file.errorString().toStdString();
        file.cancelWriting();
        return FileChange::failed("cannot write " + path + ": " + why);
    }
    if (!file.commit())
        return FileChange::failed("cannot write " + path + ": " + file.errorString().toStdString());
    // Through a symbolic link the rename happened in the link target's folder.
    char resolved[PATH_MAX];
    const std::string written = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    return flushFolder(folderOf(written));
}

FileChange removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return {};
        return FileChange::failed("cannot remove " + path + ": " + errnoText(errno));
    }
    return flushFolder(folderOf(path));
}

} // namespace Rurezizer::posix
