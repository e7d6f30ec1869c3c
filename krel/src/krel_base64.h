// Base32 and Base64 text of bytes (RFC 4648).
//
// Base32 (sections 6 and 7) is encode-only. Base64 (sections 4 and 5) encodes and decodes; every
// alphabet pads with "=", the URL-safe one too. Inputs are byte or character views; wide (UTF-16)
// input is encoded as its little-endian bytes, two per unit, whatever the host's byte order.
//
// Encoders size their output once and write in place; an output that would pass the capacity limit
// of the target array raises "Requested capacity too large" before anything is written. Decoders
// never raise for bad input: they report how much of it they accepted.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace krel {

namespace base32 {

enum class alphabet : int {
    standard = 0,     // "A".."Z", "2".."7"
    extended_hex = 1, // "0".."9", "A".."V"
};

// 8 x ceil(n / 5) characters for n bytes.
constexpr std::int64_t encoded_length(std::int64_t n) noexcept {
    return (n + 4) / 5 * 8;
}

// Writes the encoding at the start of the buffer and returns a view of it. A buffer shorter than the
// encoding gets nothing written and the result is the buffer's pointer with length 0.
array_ref<char> encode_into(array_ref<char> buffer, array_const_ref<unsigned char> input,
                            alphabet which = alphabet::standard) noexcept;
array_ref<char> encode_into(array_ref<char> buffer, array_const_ref<char> input,
                            alphabet which = alphabet::standard) noexcept;

// Appends the encoding; returns out.
string& append_encoded(string& out, array_const_ref<unsigned char> input,
                       alphabet which = alphabet::standard);
string& append_encoded(string& out, array_const_ref<char> input, alphabet which = alphabet::standard);

// The encoding as a shared string, through the process-wide string cache (an equal cached text is
// reused).
stable_array<char> encode_shared(array_const_ref<unsigned char> input, alphabet which = alphabet::standard);
stable_array<char> encode_shared(array_const_ref<char> input, alphabet which = alphabet::standard);

} // namespace base32

namespace base64 {

enum class alphabet : int {
    standard = 0, // ... "+" "/"
    url = 1,      // ... "-" "_"
};

// 4 x ceil(n / 3) characters for n bytes.
constexpr std::int64_t encoded_length(std::int64_t n) noexcept {
    return (n + 2) / 3 * 4;
}

// Writes encoded_length(input.size()) characters at output (the caller has made room) and returns the
// position after them.
char* encode_into(char* output, array_const_ref<unsigned char> input,
                  alphabet which = alphabet::standard) noexcept;
char* encode_into(char* output, array_const_ref<char> input, alphabet which = alphabet::standard) noexcept;

// Append the encoding to a text, a byte array or a wide text (one unit per character); return out.
string& append_encoded(string& out, array_const_ref<unsigned char> input,
                       alphabet which = alphabet::standard);
string& append_encoded(string& out, array_const_ref<char> input, alphabet which = alphabet::standard);
string& append_encoded(string& out, array_const_ref<char16_t> input, alphabet which = alphabet::standard);
array<unsigned char>& append_encoded_bytes(array<unsigned char>& out, array_const_ref<unsigned char> input,
                                           alphabet which = alphabet::standard);
array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<unsigned char> input,
                                     alphabet which = alphabet::standard);
array<char16_t>& append_encoded_wide(array<char16_t>& out, array_const_ref<char16_t> input,
                                     alphabet which = alphabet::standard);

// The encoding as a shared string, through the process-wide string cache.
stable_array<char> encode_shared(array_const_ref<unsigned char> input, alphabet which = alphabet::standard);
stable_array<char> encode_shared(array_const_ref<char> input, alphabet which = alphabet::standard);

// Appends the encoding broken into lines of at most line_length characters (at least 1, else a
// krel::general_exception): the separator stands between lines, never after the last one.
string& append_encoded_wrapped(string& out, array_const_ref<unsigned char> input, std::int32_t line_length,
                               array_const_ref<char> separator, alphabet which = alphabet::standard);
string& append_encoded_wrapped(string& out, array_const_ref<char> input, std::int32_t line_length,
                               array_const_ref<char> separator, alphabet which = alphabet::standard);

// Decoding. White space (space, tab, line feed, vertical tab, form feed, carriage return) may stand
// before, between and after the characters. A final group may come with its padding, with one "="
// of two, or without it. Decoding ends at the first padding; unused low bits before the padding are
// not checked.
//
// Appends the decoded bytes and returns how many input characters were accepted: the whole length
// when the text is valid (empty and all-space texts are). On bad input the result is the position
// after the last complete group (0 when the first group fails) and the bytes of the complete groups
// stay appended; callers that need the whole input compare the result with its length and discard
// the output otherwise.
[[nodiscard]] std::int32_t append_decoded(string& out, array_const_ref<char> text, alphabet which = alphabet::standard);
[[nodiscard]] std::int32_t append_decoded_bytes(array<unsigned char>& out, array_const_ref<char> text,
                                  alphabet which = alphabet::standard);

// Whether the text has the shape of Base64 of the alphabet: empty; or letters, digits and the
// alphabet's two extra characters, not 1 mod 4 long, with at most two "=" at the end of a text of a
// multiple of 4. No white space.
bool is_valid(array_const_ref<char> text, alphabet which = alphabet::standard) noexcept;

} // namespace base64
} // namespace krel
