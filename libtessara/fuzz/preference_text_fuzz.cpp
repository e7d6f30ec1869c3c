// libFuzzer target: the text forms of preference values, as read from a settings file that anyone
// with the file could have edited.
//
// Input: a selector byte (tests/preference_fuzz_seeds.h), then the stored text.
//  - numbers: the int, long and unsigned readers agree with std::from_chars over the whole text (an
//    int outside its range reads 0); the double reader agrees with strtod in the "C" locale; what a
//    number reads is written and reads back as the same number;
//  - lists, maps, blobs, XML, paths, enumerations: the value read is written, and that text reads as
//    an equal value and writes the same text again;
//  - collection validator: its verdict equals checking every split item against the allowed set.
#include "fuzz_support.h"
#include "preference_fuzz_seeds.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>

#include "shared/Contacts/ContactSourceType.h"
#include "shared/PreferenceKeys/KeyValidator.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"
#include "shared/PreferenceKeys/ValueText.h"

namespace {

using namespace PreferenceKeys;

// The whole text as a decimal number with an optional sign ("+" included), as from_chars reads it.
template <class N> bool wholeNumber(krel::string_ref text, N& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    bool negative = false;
    if (first != last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    if (first == last || *first < '0' || *first > '9')
        return false;
    if constexpr (std::is_signed_v<N>) {
        // Read with the sign so that the most negative value fits.
        std::string signedText = (negative ? "-" : "") + std::string(first, last);
        const auto result = std::from_chars(signedText.data(), signedText.data() + signedText.size(), out);
        return result.ec == std::errc() && result.ptr == signedText.data() + signedText.size();
    } else {
        const auto result = std::from_chars(first, last, out);
        if (result.ec != std::errc() || result.ptr != last)
            return false;
        return !negative || out == 0;
    }
}

template <class N> void numbers(krel::string_ref text) {
    const N read = ValueText<N>::parse(text);
    N expected = 0;
    if (!wholeNumber(text, expected))
        expected = 0;
    FUZZ_CHECK(read == expected);
    FUZZ_CHECK(ValueText<N>::parse(ValueText<N>::format(read).view()) == read);
}

void ints(krel::string_ref text) {
    const int read = ValueText<int>::parse(text);
    long long wide = 0;
    if (!wholeNumber(text, wide))
        wide = 0;
    const int expected = wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max() ? 0 : int(wide);
    FUZZ_CHECK(read == expected);
    FUZZ_CHECK(ValueText<int>::parse(ValueText<int>::format(read).view()) == read);
}

void doubles(krel::string_ref text) {
    const double read = ValueText<double>::parse(text);
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod stops at the first NUL; so does the reader, which reads the longest leading number.
    const std::string copy(text.data(), static_cast<std::size_t>(text.size()));
    const double expected = strtod_l(copy.c_str(), nullptr, c);
    FUZZ_CHECK((std::isnan(read) && std::isnan(expected)) || std::memcmp(&read, &expected, sizeof read) == 0);
    try {
        const krel::string written = ValueText<double>::format(read);
        FUZZ_CHECK(written.size() <= 31);
    } catch (const krel::general_exception&) {
        // Too long for the stored form: only magnitudes of 10^23 and more.
        FUZZ_CHECK(std::fabs(read) >= 1e23);
    }
}

template <class T> void roundTrip(krel::string_ref text) {
    const T first = ValueText<T>::parse(text);
    const krel::string written = ValueText<T>::format(first);
    const T second = ValueText<T>::parse(written.view());
    FUZZ_CHECK(fuzz::view(ValueText<T>::format(second)) == fuzz::view(written));
}

void paths(krel::string_ref text) {
    const krel::filesystem2::path first = ValueText<krel::filesystem2::path>::parse(text);
    const krel::string written = ValueText<krel::filesystem2::path>::format(first);
    const krel::filesystem2::path second = ValueText<krel::filesystem2::path>::parse(written.view());
    // A last empty segment ("a//") writes as a separator at the end, which adds nothing when read:
    // the one path the text form cannot carry. Every other path comes back equal.
    const auto& segments = first.segments();
    if (!segments.empty() && segments[segments.size() - 1].empty())
        return;
    FUZZ_CHECK(second == first);
}

void lists(krel::string_ref text) {
    const auto first = ValueText<krel::array<krel::string>>::parse(text);
    const krel::string written = ValueText<krel::array<krel::string>>::format(first);
    const auto second = ValueText<krel::array<krel::string>>::parse(written.view());
    // One empty item writes as the empty text, which is the empty list: the one list the text form
    // cannot carry.
    if (first.size() == 1 && first[0].empty()) {
        FUZZ_CHECK(second.empty());
        return;
    }
    FUZZ_CHECK(second.size() == first.size());
    for (std::int32_t i = 0; i < first.size(); ++i)
        FUZZ_CHECK(second[i].view() == first[i].view());
}

void maps(krel::string_ref text) {
    const auto first = ValueText<krel::small_string_map>::parse(text);
    const krel::string written = ValueText<krel::small_string_map>::format(first);
    const auto second = ValueText<krel::small_string_map>::parse(written.view());
    FUZZ_CHECK(second.size() == first.size());
    for (std::int32_t i = 0; i < first.size(); ++i) {
        FUZZ_CHECK(second.entry_at(i).first.view() == first.entry_at(i).first.view());
        FUZZ_CHECK(second.entry_at(i).second.view() == first.entry_at(i).second.view());
    }
}

void blobs(krel::string_ref text) {
    const auto first = ValueText<krel::array<unsigned char>>::parse(text);
    const krel::string written = ValueText<krel::array<unsigned char>>::format(first);
    FUZZ_CHECK(ValueText<krel::array<unsigned char>>::parse(written.view()) == first.view());
}

void xmls(krel::string_ref text) {
    const krel::xml::tree first = ValueText<krel::xml::tree>::parse(text);
    const krel::string written = ValueText<krel::xml::tree>::format(first);
    FUZZ_CHECK(ValueText<krel::xml::tree>::parse(written.view()) == first);
}

void enums(krel::string_ref text) {
    using Rurezizer::PreferenceKeys::Data::QuickdialMode;
    const bool accepted = StringEnumValidator<QuickdialMode>().validate(krel::string(text));
    try {
        const QuickdialMode mode = ValueText<QuickdialMode>::parse(text);
        FUZZ_CHECK(accepted);
        FUZZ_CHECK(ValueText<QuickdialMode>::parse(ValueText<QuickdialMode>::format(mode).view()) == mode);
    } catch (const krel::string_enum::invalid_string_enum_value_exception&) {
        FUZZ_CHECK(!accepted);
    }
}

void enumLists(krel::string_ref text) {
    using Sources = krel::array<Rurezizer::Contacts::ContactSourceType>;
    const CollectionValidator validator(true, krel::auto_ptr<KeyValidator>(
                                                  new StringEnumValidator<Rurezizer::Contacts::ContactSourceType>()));
    const bool accepted = validator.validate(krel::string(text));
    try {
        const Sources first = ValueText<Sources>::parse(text);
        FUZZ_CHECK(accepted);
        const Sources second = ValueText<Sources>::parse(ValueText<Sources>::format(first).view());
        FUZZ_CHECK(second.size() == first.size());
        for (std::int32_t i = 0; i < first.size(); ++i)
            FUZZ_CHECK(second[i] == first[i]);
    } catch (const krel::string_enum::invalid_string_enum_value_exception&) {
        FUZZ_CHECK(!accepted);
    }
}

void collections(krel::string_ref input) {
    std::int32_t nul = 0;
    while (nul < input.size() && input[nul] != '\0')
        ++nul;
    const auto allowed = splitListText(input.sub(0, nul));
    const krel::string text(input.sub(nul + 1));
    const CollectionValidator validator(false, krel::auto_ptr<KeyValidator>(new SetValidator<>(allowed.view())));
    bool expected = !text.empty();
    if (expected) {
        for (const krel::string& item : splitListText(text.view())) {
            bool found = false;
            for (const krel::string& a : allowed)
                found = found || a.view() == item.view();
            expected = expected && found;
        }
    }
    FUZZ_CHECK(validator.validate(text) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const krel::string_ref text = fuzz::chars(data + 1, size - 1);
    switch (data[0] % prefs_fuzz::text_selectors) {
    case prefs_fuzz::text_bool: {
        const bool read = ValueText<bool>::parse(text);
        FUZZ_CHECK(read == (fuzz::view(text) == "1" || krel::equals_nocase(text, "on")));
        FUZZ_CHECK(ValueText<bool>::parse(ValueText<bool>::format(read).view()) == read);
        break;
    }
    case prefs_fuzz::text_int: ints(text); break;
    case prefs_fuzz::text_long: numbers<long long>(text); break;
    case prefs_fuzz::text_uint: numbers<unsigned int>(text); break;
    case prefs_fuzz::text_ushort: numbers<unsigned short>(text); break;
    case prefs_fuzz::text_double: doubles(text); break;
    case prefs_fuzz::text_list: lists(text); break;
    case prefs_fuzz::text_map: maps(text); break;
    case prefs_fuzz::text_blob: blobs(text); break;
    case prefs_fuzz::text_xml: xmls(text); break;
    case prefs_fuzz::text_path: paths(text); break;
    case prefs_fuzz::text_enum: enums(text); break;
    case prefs_fuzz::text_enum_list: enumLists(text); break;
    case prefs_fuzz::text_collection: collections(text); break;
    }
    return 0;
}
