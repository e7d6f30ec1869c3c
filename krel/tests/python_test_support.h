#pragma once

// Runs a Python program under Debian's interpreter as an independent peer: the program gets the path of
// a file holding the input bytes as its first argument and answers on standard output.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <istream>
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

// Runs a shell command; its standard output, and whether it exited with 0.
inline std::string run_command(const std::string& command, bool& ok) {
    ok = false;
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        const int status = pclose(p);
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return out;
}

// Where a peer's complaints on standard error go: left to the terminal, dropped (a peer that is meant to
// refuse some inputs), or into the returned output (where a test shows it on failure).
enum class python_errors { shown, dropped, in_output };

// Standard output of the program; `ok` tells whether it ran and exited with status 0.
inline std::string run_python3(const std::string& program, const std::string& input, bool& ok,
                               python_errors errors = python_errors::shown) {
    ok = false;
    char program_path[] = "/tmp/krel_py_program_XXXXXX";
    char input_path[] = "/tmp/krel_py_input_XXXXXX";
    std::string out;
    if (write_whole_file(program_path, program) && write_whole_file(input_path, input)) {
        std::string command = std::string("/usr/bin/python3 ") + program_path + " " + input_path;
        if (errors == python_errors::dropped)
            command += " 2>/dev/null";
        else if (errors == python_errors::in_output)
            command += " 2>&1";
        out = run_command(command, ok);
    }
    unlink(program_path);
    unlink(input_path);
    return out;
}

// Reads the record files the Python fixture generators write: "#doc NAME" opens a record and its "text"
// section, a line "#SECTION" (lower-case letters) opens another section, "#end" closes the record. Every
// other line inside a record goes to add(record, section, line); lines outside records, and a record never
// closed, are dropped. Record needs a `name`.
template <class Record, class Add> std::vector<Record> read_fixture_records(std::istream& in, Add add) {
    const auto is_section = [](const std::string& line) {
        if (line.size() < 2 || line[0] != '#')
            return false;
        for (std::size_t i = 1; i < line.size(); ++i)
            if (line[i] < 'a' || line[i] > 'z')
                return false;
        return true;
    };
    std::vector<Record> records;
    std::string line;
    Record record{};
    std::string section;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("#doc ", 0) == 0) {
            record = Record{};
            record.name = line.substr(5);
            section = "text";
            inside = true;
        } else if (line == "#end") {
            if (inside)
                records.push_back(record);
            inside = false;
        } else if (inside && is_section(line)) {
            section = line.substr(1);
        } else if (inside) {
            add(record, section, line);
        }
    }
    return records;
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
