#include "krel_file_contents.h"

#include "Posix/krel_atomic_replace_Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace krel::file_contents {

namespace {

// Closes on every path out of a function.
class descriptor {
public:
    explicit descriptor(int fd) noexcept : _fd(fd) {}
    ~descriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close() noexcept {
        const int fd = _fd;
        _fd = -1;
        return ::close(fd) == 0;
    }

private:
    int _fd;
};

std::string c_path(array_const_ref<char> path) {
    return std::string(path.data(), static_cast<std::size_t>(path.size()));
}

template <class Output> bool load_into(array_const_ref<char> path, Output& out) {
    out.clear();
    try {
        const std::string p = c_path(path);
        // An embedded zero would name another file than the caller's.
        if (p.find('\0') != std::string::npos)
            return false;
        descriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_load_size)
            return false;
        const std::int32_t size = static_cast<std::int32_t>(st.st_size);
        out.resize(size);
        std::int32_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd.get(), out.data() + done, static_cast<std::size_t>(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::int32_t>(n);
        }
        if (done != size) {
            out.clear();
            return false;
        }
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

bool write_all(int fd, const unsigned char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool save_path(const std::string& p, array_const_ref<unsigned char> bytes) noexcept {
    if (p.find('\0') != std::string::npos)
        return false;
    descriptor fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    if (!write_all(fd.get(), bytes.data(), static_cast<std::size_t>(bytes.size())))
        return false;
    if (::fsync(fd.get()) != 0)
        return false;
    return fd.close();
}

} // namespace

bool load(array_const_ref<char> path, array<unsigned char>& out) {
    return load_into(path, out);
}

bool load(array_const_ref<char> path, string& out) {
    return load_into(path, out);
}

bool save(array_const_ref<char> path, array_const_ref<unsigned char> bytes) {
    try {
        return save_path(c_path(path), bytes);
    } catch (...) {
        return false;
    }
}

bool atomic_save(array_const_ref<char> path, array_const_ref<unsigned char> bytes) {
    try {
        return posix::replace_file_atomically(path, bytes);
    } catch (...) {
        return false;
    }
}

} // namespace krel::file_contents
