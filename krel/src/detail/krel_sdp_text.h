#pragma once

// Text helpers shared by the SDP reader, writer, attribute grammars and format descriptors. Every
// helper returns views into the caller's text.

#include <cstddef>
#include <cstdint>

#include "krel_array.h"
#include "krel_mime.h"

namespace krel::sdp::text {

using text_ref = array_const_ref<char>;

template <std::size_t N> text_ref lit(const char (&text)[N]) noexcept {
    return text_ref(text, static_cast<std::int32_t>(N - 1));
}

inline std::int32_t find_char(text_ref text, char c, std::int32_t from = 0) noexcept {
    for (std::int32_t i = from; i < text.size(); ++i)
        if (text[i] == c)
            return i;
    return -1;
}

inline text_ref trim(text_ref text) noexcept {
    return trim_right(trim_left(text));
}

// Pieces between single separators, empty ones kept, each trimmed of white space.
inline void split_trimmed(array<text_ref>& out, text_ref text, char separator) {
    out.reserve(16);
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            out.push_back(trim(text.sub(start, i - start)));
            start = i + 1;
        }
    }
}

} // namespace krel::sdp::text
