#pragma once

// Helpers for the cryptography tests: hex conversion, the NIST response-file format (also used by
// the reference vector files of python3-cryptography-vectors) and the locations of vector sets.

#include <gtest/gtest.h>

#include "krel_array.h"
#include "krel_cpu_features.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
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

// The code paths of the accelerated primitives, from the widest down: 256-bit AES rounds and
// carry-less products; AES-NI, PCLMULQDQ and the SHA extensions on 128-bit registers; no extension.
enum class code_path { wide, narrow, portable };

inline const char* path_name(code_path p) {
    switch (p) {
    case code_path::wide:
        return "256-bit AES and carry-less products";
    case code_path::narrow:
        return "128-bit AES-NI, PCLMULQDQ and SHA extensions";
    default:
        return "portable";
    }
}

// The processor features each path may use.
inline krel::cpu::feature_set allowed_features(code_path p) {
    namespace cpu = krel::cpu;
    if (p == code_path::portable)
        return cpu::feature_set{cpu::feature::sse2};
    cpu::feature_set all;
    for (auto& w : all.words)
        w = ~std::uint64_t{0};
    if (p == code_path::narrow) {
        all.clear(cpu::feature::vaes);
        all.clear(cpu::feature::vpclmulqdq);
    }
    return all;
}

// Whether this processor can take the path at all (the portable one always).
inline bool path_available(code_path p) {
    namespace cpu = krel::cpu;
    if (p == code_path::wide)
        return cpu::supports(cpu::vaes_avx2_requirement);
    if (p == code_path::narrow)
        return cpu::supports(cpu::aes_clmul_requirement) || cpu::supports(cpu::sha_ni_requirement);
    return true;
}

// Runs body(path) with each available path forced; objects built inside the body take that path.
template <class F> void on_each_code_path(F&& body) {
    for (code_path p : {code_path::wide, code_path::narrow, code_path::portable}) {
        if (!path_available(p))
            continue;
        SCOPED_TRACE(path_name(p));
        krel::cpu::hidden::scoped_restriction r(allowed_features(p));
        body(p);
    }
}

inline bytes random_buffer(std::size_t n, std::mt19937& rng) {
    bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

} // namespace krel_test
