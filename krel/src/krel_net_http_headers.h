// The HTTP header list and the parsed response head, shared by the client's engines, parsers and
// authentication. Names compare ASCII case-insensitively and every look-up takes the first match;
// duplicates are kept in arrival order. Plain values, one thread at a time.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel::network::http {

using header = pair<string, string>;
using header_list = array<header>;

// The first pair at or after min(start, size) whose name equals `name` case-insensitively; the list's
// size when there is none.
std::int32_t find_key_nocase(const header_list& list, array_const_ref<char> name, std::int32_t start = 0) noexcept;
// The value of the first pair of that name, or null.
const string* find_value_nocase(const header_list& list, array_const_ref<char> name) noexcept;
// Replaces the value of the first pair of that name (its name's letter case and position stay), or
// appends the pair.
void set_nocase(header_list& list, array_const_ref<char> name, array_const_ref<char> value);
// Removes every pair of that name; the others keep their order.
void remove_all_nocase(header_list& list, array_const_ref<char> name) noexcept;
// set_nocase for each pair of `other`, in order.
void merge_nocase(header_list& list, const header_list& other);

// For each pair: name, ": ", value, separator.
void write_text(string& out, const header_list& list, array_const_ref<char> separator);
// The same with every value passed through mask_header_value; only for logs.
void write_masked(string& out, const header_list& list, array_const_ref<char> separator);
// The value as a log may show it: credentials of "...Authorization" headers become their scheme word
// and " ********"; Cookie and Set-Cookie values become asterisks; any other value is appended as is.
void mask_header_value(string& out, array_const_ref<char> name, array_const_ref<char> value);

// A parsed response head; body stays empty until an engine hands the collected body over.
struct response {
    string version;     // as received, "HTTP/1.1"
    string status_code; // the digits as received
    string reason;
    header_list headers;
    string body;
};

void swap(response& a, response& b) noexcept;

// Status line, separator, header fields each ending in "\r\n", separator, body.
void to_text(const response& r, array_const_ref<char> separator, string& out);
inline void to_text(const response& r, string& out) { to_text(r, "\r\n", out); }

// C white space: space, tab, CR, LF, VT, FF.
bool is_c_space(char c) noexcept;
// The text without C white space at either end.
array_const_ref<char> trimmed(array_const_ref<char> text) noexcept;

} // namespace krel::network::http
