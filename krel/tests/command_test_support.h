#pragma once

// Helpers for tests that check files with outside programs: a private temporary folder, whole-file
// reading and writing, and running a command to collect its exit status and standard output.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace krel_test {

// A folder made for one test and removed with everything in it afterwards.
// Removed with its contents by the process that made it only: a forked child that ends through
// exit() runs the destructors of the parent's statics too, and must not take their folders away.
class temp_folder {
public:
    temp_folder() : _owner(::getpid()) {
        char name[] = "/tmp/krel_test_XXXXXX";
        if (mkdtemp(name) != nullptr)
            _path = name;
    }
    ~temp_folder() {
        if (!_path.empty() && ::getpid() == _owner) {
            std::error_code ignored;
            std::filesystem::remove_all(_path, ignored);
        }
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    bool valid() const { return !_path.empty(); }
    std::string path(const std::string& name) const { return _path + "/" + name; }

private:
    pid_t _owner;
    std::string _path;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

struct command_result {
    int status = -1; // the exit status, -1 when the command did not run or did not exit
    std::string output;
};

// Runs the command through the shell; standard error is left to the test's own.
inline command_result run_command(const std::string& command) {
    command_result result;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            result.output.append(buffer, n);
        const int status = pclose(p);
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
    }
    return result;
}

// Single quotes for the shell.
inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline bool have_program(const char* path) {
    return access(path, X_OK) == 0;
}

} // namespace krel_test
