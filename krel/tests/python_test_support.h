#pragma once

// Runs a Python program under Debian's interpreter as an independent peer: the program gets the path of
// a file holding the input bytes as its first argument and answers on standard output.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace krel::test {

inline bool have_python3() {
    return access("/usr/bin/python3", X_OK) == 0;
}

// Hexadecimal of bytes and back, for passing exact bytes through line-based peer output.
inline std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline bool write_whole_file(char* path_template, const std::string& bytes) {
    const int fd = mkstemp(path_template);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return true;
}

// Standard output of the program; `ok` tells whether it ran and exited with status 0.
inline std::string run_python3(const std::string& program, const std::string& input, bool& ok) {
    ok = false;
    char program_path[] = "/tmp/krel_py_program_XXXXXX";
    char input_path[] = "/tmp/krel_py_input_XXXXXX";
    std::string out;
    if (write_whole_file(program_path, program) && write_whole_file(input_path, input)) {
        const std::string command = std::string("/usr/bin/python3 ") + program_path + " " + input_path;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
                out.append(buffer, n);
            const int status = pclose(p);
            ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    unlink(program_path);
    unlink(input_path);
    return out;
}

// Lines of the text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace krel::test
