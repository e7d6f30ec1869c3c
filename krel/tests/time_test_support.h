// Reads krel/tests/data/time_vectors.txt (made by make_time_vectors.py from Python's datetime and
// email.utils): one known answer per line, the kind first, fields separated by tabs.
#pragma once

#include "krel_time_common.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace time_vectors {

struct row {
    std::string kind;
    std::vector<std::string> fields; // after the kind
};

inline std::vector<row> load(const std::string& kind) {
    std::ifstream in(std::string(KREL_TEST_DATA_DIR) + "/time_vectors.txt");
    std::vector<row> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            parts.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (parts[0] == kind)
            rows.push_back({parts[0], std::vector<std::string>(parts.begin() + 1, parts.end())});
    }
    return rows;
}

// Parts from their field values.
inline krel::time::parts make_parts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    krel::time::parts p;
    p.year = static_cast<std::int16_t>(y);
    p.month = static_cast<std::int16_t>(mo);
    p.day = static_cast<std::int16_t>(d);
    p.hour = static_cast<std::uint16_t>(h);
    p.minute = static_cast<std::uint16_t>(mi);
    p.second = static_cast<std::uint16_t>(s);
    p.millisecond = static_cast<std::uint16_t>(ms);
    return p;
}

// "Y M D h m s [ms]" into parts.
inline krel::time::parts parse_parts(const std::string& text) {
    std::istringstream in(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    in >> y >> mo >> d >> h >> mi >> s;
    if (!(in >> ms))
        ms = 0;
    return make_parts(y, mo, d, h, mi, s, ms);
}

} // namespace time_vectors
