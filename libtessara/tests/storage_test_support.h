#pragma once

// Helpers of the storage and key store tests beside krel's (command_test_support.h: whole files, hex,
// shell quoting, commands with their output): a private temporary folder, text conversions, and the
// forms of writing a file and running a command (sqlite3, openssl, /usr/bin/python3) these tests use.

#include "command_test_support.h"

#include "krel_array.h"
#include "krel_string.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace storage_test {

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}
inline std::string text(krel::array_const_ref<char> s) { return str(s); }

inline krel::string kstring(const std::string& s) {
    return krel::string(krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size())));
}

// A fresh 0700 folder below $TMPDIR (or /tmp), removed with everything in it at the end of the test
// (its modes restored first, in case a test took them away), by the process that made it only: a
// forked child that ends through exit() must not take its parent's folders away.
class TempFolder {
public:
    TempFolder() : _owner(::getpid()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/storage_test.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        _path = std::filesystem::canonical(pattern);
    }
    ~TempFolder() {
        if (::getpid() != _owner)
            return;
        std::error_code ignored;
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::string text() const { return _path.string(); }
    std::string operator/(const std::string& name) const { return (_path / name).string(); }

private:
    pid_t _owner;
    std::filesystem::path _path;
};

// A write that fails stops the test instead of leaving it to check a file that is not there.
inline void writeFile(const std::string& path, const std::string& bytes) {
    if (!krel_test::write_file(path, bytes))
        throw std::runtime_error("write " + path);
}

// Standard output of the shell command; `status` gets its exit status (-1 when it did not run or exit).
inline std::string run(const std::string& command, int& status) {
    krel_test::command_result result = krel_test::run_command(command);
    status = result.status;
    return std::move(result.output);
}

} // namespace storage_test
