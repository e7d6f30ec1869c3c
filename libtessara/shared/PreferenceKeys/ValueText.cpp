#include "shared/PreferenceKeys/ValueText.h"

#include <limits>

#include "krel_base64.h"
#include "krel_convert.h"
#include "krel_integer_text.h"
#include "krel_net_http_headers.h"
#include "krel_number_text.h"
#include "krel_url.h"
#include "krel_xml_writer.h"

namespace PreferenceKeys {

namespace {

// The percent-encoding of map texts: letters, digits and these stay, every other byte becomes "%XX";
// a "+" is a "+" both ways.
constexpr char mapSafeCharacters[] = "-_.!~*'():@";

krel::url_encoding mapEncoding() noexcept {
    krel::url_encoding encoding;
    encoding.allowed = krel::string_ref(mapSafeCharacters);
    encoding.space_as_plus = false;
    return encoding;
}

template <class Unsigned> Unsigned parseUnsigned(krel::string_ref text) noexcept {
    // krel's unsigned reader takes "-0"; the stored form of an unsigned value never has a sign but
    // "+", and "-0" reading 0 is the neutral value anyway.
    std::uint64_t value = 0;
    krel::string_ref rest;
    if (!krel::parse_decimal_unsigned(value, 0, std::numeric_limits<Unsigned>::max(), text, &rest) || !rest.empty())
        return 0;
    return static_cast<Unsigned>(value);
}

template <class Number> krel::string decimalText(Number value) {
    krel::decimal_text digits;
    if constexpr (std::is_signed_v<Number>)
        krel::append_int64(digits, static_cast<std::int64_t>(value));
    else
        krel::append_uint64(digits, static_cast<std::uint64_t>(value));
    return krel::string(digits.view());
}

} // namespace

krel::string_ref trimmedText(krel::string_ref text) noexcept {
    return krel::network::http::trimmed(text);
}

krel::array<krel::string> splitListText(krel::string_ref text) {
    krel::array<krel::string> items;
    if (text.empty())
        return items;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',') {
            items.push_back(krel::string(trimmedText(text.sub(start, i - start))));
            start = i + 1;
        }
    }
    return items;
}

krel::string joinListText(krel::array_const_ref<krel::string> items) {
    return krel::join(items, ",");
}

krel::string ValueText<bool>::format(bool value) {
    return krel::string(value ? "1" : "0");
}

bool ValueText<bool>::parse(krel::string_ref text) noexcept {
    return text == krel::string_ref("1") || krel::equals_nocase(text, "on");
}

krel::string ValueText<int>::format(int value) {
    return decimalText(value);
}

int ValueText<int>::parse(krel::string_ref text) noexcept {
    // A stored number outside the int range reads as a bad text does: cutting it to its low 32 bits
    // would turn a large timeout or size into an arbitrary, possibly negative, one.
    const std::int64_t value = krel::parse_llong_or_zero(text);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(value);
}

krel::string ValueText<long long>::format(long long value) {
    return decimalText(value);
}

long long ValueText<long long>::parse(krel::string_ref text) noexcept {
    return krel::parse_llong_or_zero(text);
}

krel::string ValueText<unsigned int>::format(unsigned int value) {
    return decimalText(value);
}

unsigned int ValueText<unsigned int>::parse(krel::string_ref text) noexcept {
    return parseUnsigned<unsigned int>(text);
}

krel::string ValueText<unsigned short>::format(unsigned short value) {
    return decimalText(value);
}

unsigned short ValueText<unsigned short>::parse(krel::string_ref text) noexcept {
    return parseUnsigned<unsigned short>(text);
}

krel::string ValueText<double>::format(double value) {
    krel::convert::number_text out;
    krel::convert::format_double(out, value);
    return krel::string(out.view());
}

double ValueText<double>::parse(krel::string_ref text) noexcept {
    krel::convert::number_cursor cursor;
    krel::convert::parse_double_range(cursor, text);
    return cursor.value;
}

krel::string ValueText<krel::array<unsigned char>>::format(const krel::array<unsigned char>& value) {
    krel::string out;
    krel::base64::append_encoded(out, value.view());
    return out;
}

krel::array<unsigned char> ValueText<krel::array<unsigned char>>::parse(krel::string_ref text) {
    krel::array<unsigned char> bytes;
    if (krel::base64::append_decoded_bytes(bytes, text) != text.size())
        bytes.clear();
    return bytes;
}

krel::string ValueText<krel::small_string_map>::format(const krel::small_string_map& value) {
    const krel::url_encoding encoding = mapEncoding();
    krel::string out;
    for (const auto& entry : value) {
        krel::url::append_encoded(out, entry.first.view(), encoding);
        out.push_back('=');
        krel::url::append_encoded(out, entry.second.view(), encoding);
        out.push_back(';');
    }
    return out;
}

krel::small_string_map ValueText<krel::small_string_map>::parse(krel::string_ref text) {
    const krel::url_encoding encoding = mapEncoding();
    krel::small_string_map map;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= text.size(); ++i) {
        if (i != text.size() && text[i] != ';')
            continue;
        const krel::string_ref part = trimmedText(text.sub(start, i - start));
        start = i + 1;
        if (part.empty())
            continue;
        std::int32_t equals = 0;
        while (equals < part.size() && part[equals] != '=')
            ++equals;
        if (equals == part.size())
            continue;
        krel::string key;
        krel::string entryValue;
        krel::url::append_decoded(key, trimmedText(part.sub(0, equals)), encoding);
        krel::url::append_decoded(entryValue, trimmedText(part.sub(equals + 1)), encoding);
        map.set(std::move(key), std::move(entryValue));
    }
    return map;
}

krel::string ValueText<krel::xml::tree>::format(const krel::xml::tree& value) {
    return krel::xml::to_string(value);
}

krel::xml::tree ValueText<krel::xml::tree>::parse(krel::string_ref text) {
    krel::xml::tree tree;
    if (!tree.parse(text))
        return krel::xml::tree();
    return tree;
}

namespace detail {

krel::string wrappedTypeName(krel::string_ref wrapper, krel::string_ref inner) {
    krel::string name(wrapper);
    name.push_back('<');
    name.append(inner);
    name.push_back('>');
    return name;
}

} // namespace detail

} // namespace PreferenceKeys
