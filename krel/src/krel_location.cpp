#include "krel_location.h"

#include <charconv>

#include "krel_array.h"

namespace krel {

std::string_view location::file_name() const noexcept {
    if (file == nullptr)
        return {};
    std::string_view path(file);
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

void location::append_to(string& out) const {
    out.append(file_name());
    out.push_back(':');
    char digits[12];
    const auto result = std::to_chars(digits, digits + sizeof(digits), line);
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(result.ptr - digits)));
}

string location::to_string() const {
    string out;
    append_to(out);
    return out;
}

void format_location(string& out, const location& where, array_const_ref<char>) {
    where.append_to(out);
}

} // namespace krel
