#include "shared/Logs/Sinks/Posix/krel_file_log_sink_Posix.h"

#include "krel_incident_text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace Rurezizer::Logs::Sinks {

namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

bool is_absolute(const char* path) noexcept {
    return path != nullptr && path[0] == '/';
}

// Makes every missing folder of `path` with mode 0700 (the umask can only narrow it). The last one
// must end up a folder; when it belongs to this user and is open to others it is closed to them.
// Returns 0 or the errno value of the failure.
int make_private_folder(const krel::string& path) {
    for (std::int32_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const krel::string prefix(path.view().sub(0, i));
        if (::mkdir(prefix.c_str(), folder_mode) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), folder_mode) != 0)
        return errno;
    return 0;
}

} // namespace

DesktopFileLogSink::DesktopFileLogSink(krel::string folder, krel::string file_name, header_source header)
    : _folder(std::move(folder)), _header(std::move(header)) {
    _path = _folder;
    if (_path.empty() || _path[_path.size() - 1] != '/')
        _path.append("/");
    _path.append(file_name.view());
}

DesktopFileLogSink::DesktopFileLogSink(adopt_descriptor_t, int descriptor, krel::string label,
                                       header_source header)
    : _path(std::move(label)), _header(std::move(header)), _fd(descriptor) {}

DesktopFileLogSink::~DesktopFileLogSink() {
    if (_fd >= 0)
        ::close(_fd);
}

bool DesktopFileLogSink::open_file() {
    if (!is_absolute(_folder.c_str())) {
        stop(ENOENT);
        return false;
    }
    if (const int code = make_private_folder(_folder); code != 0) {
        stop(code);
        return false;
    }
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, file_mode);
    if (fd < 0) {
        stop(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        stop(code);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        stop(EINVAL);
        return false;
    }
    // A file left by an earlier run with wider rights is narrowed.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, file_mode) != 0) {
        const int code = errno;
        ::close(fd);
        stop(code);
        return false;
    }
    _fd = fd;
    return true;
}

bool DesktopFileLogSink::write_all(krel::string_ref text) {
    const char* p = text.data();
    std::size_t left = static_cast<std::size_t>(text.size());
    while (left > 0) {
        const ssize_t n = ::write(_fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            stop(errno);
            return false;
        }
        if (n == 0) {
            stop(ENOSPC);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void DesktopFileLogSink::write(entry_ptr e) {
    if (_stopped)
        return;
    try {
        if (_fd < 0 && !open_file())
            return;
        krel::string text;
        if (_header_pending) {
            _header_pending = false;
            if (_header)
                _header(text);
        }
        krel::incident::append_text(*e, text, _previous.get(), _options);
        if (write_all(text.view()))
            _previous = std::move(e);
    } catch (...) {
        // Formatting failed (an entry whose time has no calendar form, or memory): this entry is
        // left out, the file stays open.
    }
}

void DesktopFileLogSink::stop(int code) noexcept {
    if (_stopped)
        return;
    _stopped = true;
    _failure = code;
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    hidden::report_stopped_output("Rurezizer::Logs::Sinks::DesktopFileLogSink::write",
                                  "Writing the log file failed; the file log is stopped.", _path.view(), code,
                                  {});
}

krel::string default_log_folder(krel::string_ref application) {
    krel::string folder;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (is_absolute(state)) {
        folder = state;
    } else if (is_absolute(home)) {
        folder = home;
        folder.append("/.local/state");
    } else {
        return {};
    }
    folder.append("/");
    folder.append(application);
    folder.append("/logs");
    return folder;
}

krel::array<LogSinkPtr> platform_log_sinks() {
    krel::array<LogSinkPtr> sinks;
    krel::string folder = default_log_folder(log_application_name);
    if (folder.empty())
        return sinks;
    krel::string name(log_application_name);
    name.append(".log");
    sinks.push_back(LogSinkPtr(krel::make_shared<DesktopFileLogSink>(std::move(folder), std::move(name))));
    return sinks;
}

} // namespace Rurezizer::Logs::Sinks
