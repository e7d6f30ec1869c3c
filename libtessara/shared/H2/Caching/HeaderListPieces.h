// The comma-separated pieces of a caching header's value (Cache-Control, Vary), as both the cache's
// rules and its storage read them: commas inside double quotes do not count, and inside quotes a
// backslash before a quote keeps the quoted stretch open.
#pragma once

#include "krel_array.h"
#include "krel_string.h"

namespace Rurezizer::H2::Caching {

// The pieces as written (untrimmed), in order; an empty value and a trailing comma give an empty last
// piece.
inline krel::array<krel::string_ref> headerListPieces(krel::string_ref value) {
    krel::array<krel::string_ref> pieces;
    std::int32_t start = 0;
    bool quoted = false;
    for (std::int32_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            const char c = value[i];
            if (quoted && c == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
                ++i;
                continue;
            }
            if (c == '"')
                quoted = !quoted;
            if (quoted || c != ',')
                continue;
        }
        pieces.push_back(value.sub(start, i - start));
        start = i + 1;
    }
    return pieces;
}

} // namespace Rurezizer::H2::Caching
