#pragma once

// Helpers for the cryptography tests: hex conversion, the NIST response-file format (also used by
// the reference vector files of python3-cryptography-vectors) and the locations of vector sets.

#include <gtest/gtest.h>

#include "krel_array.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace krel_test {

using bytes = std::vector<unsigned char>;

inline bytes from_hex(std::string_view hex) {
    bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

inline krel::array_const_ref<unsigned char> view(const bytes& b) {
    return krel::array_const_ref<unsigned char>(b.data(), static_cast<std::int32_t>(b.size()));
}
inline krel::array_ref<unsigned char> mview(bytes& b) {
    return krel::array_ref<unsigned char>(b.data(), static_cast<std::int32_t>(b.size()));
}

inline bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// One record of a response file: its "Key = Value" lines, the bare words (such as FAIL) and the
// bracketed section attributes in force ("[Keylen = 128]" gives section["Keylen"]).
struct rsp_record {
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> section;
    std::vector<std::string> words;
    int line = 0;

    bool has(const std::string& k) const { return fields.count(k) != 0; }
    const std::string& operator[](const std::string& k) const {
        static const std::string empty;
        auto it = fields.find(k);
        return it == fields.end() ? empty : it->second;
    }
    bytes hex(const std::string& k) const { return from_hex((*this)[k]); }
    bool has_word(const std::string& w) const {
        for (const auto& x : words)
            if (x == w)
                return true;
        return false;
    }
};

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

inline std::vector<rsp_record> read_rsp(const std::filesystem::path& path) {
    std::vector<rsp_record> records;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return records;
    }
    std::map<std::string, std::string> section;
    rsp_record current;
    bool open = false;
    int line_no = 0;
    auto flush = [&] {
        if (open && (!current.fields.empty() || !current.words.empty()))
            records.push_back(current);
        current = rsp_record{};
        open = false;
    };
    std::string line;
    while (std::getline(in, line)) {
        ++line_no;
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#')
            continue;
        if (line[0] == '[') {
            flush();
            std::string inner = line.substr(1, line.find(']') - 1);
            auto eq = inner.find('=');
            if (eq == std::string::npos)
                section[trim(inner)] = "";
            else
                section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
            continue;
        }
        if (!open) {
            current.section = section;
            current.line = line_no;
            open = true;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos)
            current.words.push_back(line);
        else
            current.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    flush();
    return records;
}

inline std::filesystem::path shared_vectors() { return KREL_SHARED_VECTORS_DIR; }

// NIST CAVP and other reference vectors, as Debian's python3-cryptography-vectors installs them.
inline std::filesystem::path reference_vectors() {
    return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

} // namespace krel_test
