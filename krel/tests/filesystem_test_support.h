#pragma once

// Helpers of the file-system tests: a private temporary folder, whole-file reads and writes through
// the standard library (an independent view of what the layer wrote), a recorder of the layer's log
// entries, and a tiny tmpfs for full-disk cases (mounted only where the process may mount).

#include "detail/krel_filesystem_log.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace krel::test {

// Removed by the process that made it only (a forked child that ends through exit() runs the
// parent's static destructors too).
class temp_folder {
public:
    temp_folder() : _owner(::getpid()) {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/krel_fs_XXXXXX";
        if (mkdtemp(tmpl.data()))
            _path = tmpl;
    }
    ~temp_folder() {
        std::error_code ignored;
        if (!_path.empty() && ::getpid() == _owner) {
            // Folders made unreadable by a test must be opened again before they can be removed.
            std::filesystem::permissions(_path, std::filesystem::perms::owner_all, ignored);
            for (auto it = std::filesystem::recursive_directory_iterator(
                     _path, std::filesystem::directory_options::skip_permission_denied, ignored);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
                if (it->is_directory(ignored) && !it->is_symlink(ignored))
                    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ignored);
            }
            std::filesystem::remove_all(_path, ignored);
        }
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    bool ok() const { return !_path.empty(); }
    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

    // Names directly inside the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ignored;
        for (const auto& e : std::filesystem::directory_iterator(_path, ignored))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    pid_t _owner;
    std::string _path;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

inline unsigned permissions_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFFFFFu;
}

// Bytes of a repeatable pseudo-random pattern.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Collects the file layer's log entries while alive.
class log_recorder final : public filesystem2::hidden::log_observer {
public:
    struct entry {
        filesystem2::hidden::log_level level;
        std::string message;
        std::vector<std::pair<std::string, std::string>> properties;

        std::string property(const std::string& name) const {
            for (const auto& p : properties)
                if (p.first == name)
                    return p.second;
            return "<none>";
        }
    };

    log_recorder() { _previous = filesystem2::hidden::set_log_observer(this); }
    ~log_recorder() { filesystem2::hidden::set_log_observer(_previous); }

    void incident(filesystem2::hidden::log_level level, const location&, string_ref message,
                  array_const_ref<filesystem2::hidden::log_property> properties) override {
        entry e{level, std::string(std::string_view(message)), {}};
        for (const auto& p : properties)
            e.properties.emplace_back(p.name, std::string(std::string_view(p.value)));
        std::lock_guard<std::mutex> lock(_lock);
        _entries.push_back(std::move(e));
    }

    std::vector<entry> entries() const {
        std::lock_guard<std::mutex> lock(_lock);
        return _entries;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_lock);
        _entries.clear();
    }
    // Entries with this message.
    std::vector<entry> with_message(const std::string& message) const {
        std::vector<entry> out;
        for (const auto& e : entries())
            if (e.message == message)
                out.push_back(e);
        return out;
    }

private:
    mutable std::mutex _lock;
    std::vector<entry> _entries;
    filesystem2::hidden::log_observer* _previous = nullptr;
};

// A tmpfs of `bytes` mounted on a fresh folder, for full-disk cases; ok() is false where the process
// may not mount (the test then skips).
class tiny_tmpfs {
public:
    explicit tiny_tmpfs(std::size_t bytes) {
        if (!_folder.ok())
            return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("tmpfs", _folder.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            _mounted = true;
    }
    ~tiny_tmpfs() {
        if (_mounted)
            umount2(_folder.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return _mounted; }
    const std::string& path() const { return _folder.path(); }
    std::string operator/(const std::string& name) const { return _folder / name; }

    // Fills the file system until a write fails, with a file of its own; returns its name.
    std::string fill() const {
        const std::string name = _folder / "filler";
        std::ofstream out(name, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
            out.flush();
        return name;
    }

private:
    temp_folder _folder;
    bool _mounted = false;
};

inline bool running_as_root() {
    return geteuid() == 0;
}

} // namespace krel::test
