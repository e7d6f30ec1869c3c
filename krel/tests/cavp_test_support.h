#pragma once

// NIST CAVP response files read record by record, each with the bracketed lines in force above it.
// The files mix two kinds of bracketed line: the curve ("[P-256]", "[P-256,SHA-384]") and others that
// follow it ("[B.4.2 Key Pair Generation by Testing Candidates]", "[EC - SHA256]"), so both are kept.

#include "crypto_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace cavp_test {

struct record {
    std::string curve_section; // the last bracketed line that names a curve: "P-256,SHA-384"
    std::string section;       // the last bracketed line of any kind
    int line = 0;              // of the record's first field
    std::map<std::string, std::string> fields;

    const std::string& operator[](const std::string& key) const {
        static const std::string none;
        const auto found = fields.find(key);
        return found == fields.end() ? none : found->second;
    }
    // The part of the curve section before its comma ("P-256").
    std::string curve() const { return curve_section.substr(0, curve_section.find(',')); }
    // The part after it ("SHA-384"), empty when there is none.
    std::string hash() const {
        const auto comma = curve_section.find(',');
        return comma == std::string::npos ? std::string() : curve_section.substr(comma + 1);
    }
};

// Every record (a run of "key = value" lines) of the file, in order; a test fails when it cannot be read.
inline std::vector<record> read(const std::filesystem::path& path) {
    std::vector<record> out;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "missing vector file " << path;
        return out;
    }
    record current;
    std::string curve_section, section, line;
    int line_no = 0;
    const auto flush = [&] {
        if (!current.fields.empty())
            out.push_back(current);
        current = record{};
    };
    while (std::getline(in, line)) {
        ++line_no;
        line = krel_test::trim(line);
        if (line.empty() || line[0] == '#') {
            flush();
            continue;
        }
        if (line[0] == '[') {
            flush();
            section = line.substr(1, line.find(']') - 1);
            if (section.size() > 2 && (section[0] == 'P' || section[0] == 'K' || section[0] == 'B') &&
                section[1] == '-')
                curve_section = section;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (current.fields.empty()) {
            current.curve_section = curve_section;
            current.section = section;
            current.line = line_no;
        }
        current.fields[krel_test::trim(line.substr(0, eq))] = krel_test::trim(line.substr(eq + 1));
    }
    flush();
    return out;
}

} // namespace cavp_test
