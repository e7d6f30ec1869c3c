#include "krel_encoding.h"

#include <cstring>

namespace krel {

namespace {

struct name_text {
    const char* text;
    std::int32_t size;
};

constexpr name_text names[] = {
    {"", 0},         {"utf-8", 5},         {"utf-16be", 8},      {"utf-16le", 8},    {"utf-32be", 8},
    {"utf-32le", 8}, {"windows-1250", 12}, {"windows-1252", 12}, {"iso-8859-1", 10}, {"iso-8859-2", 10},
    {"ibm850", 6},   {"ibm852", 6},        {"gsm0338", 7},
};
constexpr std::uint32_t name_count = sizeof(names) / sizeof(names[0]);

// ASCII folding on purpose: the names are ASCII and a charset parameter must not match differently
// under another process locale.
char lower_ascii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_lower(const char* lower, array_const_ref<char> name, std::int32_t size) noexcept {
    if (name.size() != size)
        return false;
    for (std::int32_t i = size - 1; i >= 0; --i)
        if (lower_ascii(name.data()[i]) != lower[i])
            return false;
    return true;
}

bool begins_with(array_const_ref<char> data, const char* prefix, std::int32_t size) noexcept {
    return data.size() >= size && std::memcmp(data.data(), prefix, static_cast<std::size_t>(size)) == 0;
}

} // namespace

namespace hidden {

bool match_encoding_name(encoding& out, encoding id, array_const_ref<char> name) noexcept {
    const auto index = static_cast<std::uint32_t>(id);
    if (index >= name_count)
        return false;
    if (!equals_lower(names[index].text, name, names[index].size))
        return false;
    out = id;
    return true;
}

} // namespace hidden

bool encoding_from_name(encoding& out, array_const_ref<char> name, array_const_ref<char> data) {
    if (equals_lower("utf-16", name, 6)) {
        out = begins_with(data, "\xFF\xFE", 2) ? encoding::utf16le : encoding::utf16be;
        return true;
    }
    if (equals_lower("utf-32", name, 6)) {
        out = begins_with(data, "\xFF\xFE\0\0", 4) ? encoding::utf32le : encoding::utf32be;
        return true;
    }
    if (name.size() == 0) {
        out = encoding::none;
        return true;
    }
    for (std::int32_t id = 1; id < static_cast<std::int32_t>(name_count); ++id)
        if (hidden::match_encoding_name(out, static_cast<encoding>(id), name))
            return true;
    return false;
}

array_const_ref<char> encoding_name(encoding id) noexcept {
    const auto index = static_cast<std::uint32_t>(id);
    if (index >= name_count)
        return array_const_ref<char>("!!!", 3);
    return array_const_ref<char>(names[index].text, names[index].size);
}

} // namespace krel
