/*
 * Compares, splits and converts text. For comparison, the collation locale is worked out from
 * environment variables, a collator is opened for it once per thread, and both UTF-8 texts are
 * widened to UTF-16 before it compares them. Conversion to a code page runs in two steps: UTF-16
 * first becomes UTF-8 with broken surrogates replaced, and that UTF-8 is then either the result or
 * the source for a single-byte encoding. The per-thread collator is the only state kept between
 * calls.
 */
#include "Posix/krel_str_utils_Posix.h"

#include <cerrno>
#include <cstdlib>

#include "Posix/krel_convert_platform.h"
#include "Posix/krel_posix_error.h"
#include "krel_convert.h"
#include "krel_encoding.h"
#include "krel_exception.h"
#include "krel_icu.h"
#include "krel_optional.h"

namespace krel::str {

namespace hidden {

string collation_locale_id(const char* lc_all, const char* lc_collate, const char* lang) {
    const char* chosen = nullptr;
    for (const char* value : {lc_all, lc_collate, lang}) {
        // An empty variable counts as unset, so LC_ALL="" lets LC_COLLATE decide.
        if (value != nullptr && value[0] != '\0') {
            chosen = value;
            break;
        }
    }
    if (chosen == nullptr)
        return string();
    string id;
    for (const char* c = chosen; *c != '\0' && *c != '.' && *c != '@'; ++c)
        id.push_back(*c);
    // Tested after the codeset is cut off, so "C.UTF-8" also ends up as the empty id.
    if (id == array_const_ref<char>("C") || id == array_const_ref<char>("POSIX"))
        id.clear();
    return id;
}

} // namespace hidden

int compare_nocase(array_const_ref<char> a, array_const_ref<char> b) {
    // Opening a collator costs far more than a comparison, and a collator is not to be shared
    // between threads.
    struct nocase_collator {
        string locale_id = hidden::collation_locale_id(std::getenv("LC_ALL"), std::getenv("LC_COLLATE"),
                                                       std::getenv("LANG"));
        // Must stay declared after locale_id: members are initialized in declaration order, and
        // this one reads that string.
        icu::collator collator{optional<string_ref>(string_ref(locale_id))};
        nocase_collator() { collator.set_strength(icu::collation_strength::secondary); }
    };
    // Built on a thread's first call; later changes to the environment do not reach a thread that
    // already has its collator.
    thread_local nocase_collator local;
    array<char16_t> wide_a;
    array<char16_t> wide_b;
    convert::append_utf8_as_utf16(wide_a, a);
    convert::append_utf8_as_utf16(wide_b, b);
    return local.collator.compare(wide_a, wide_b);
}

array<string> split(array_const_ref<char> text, array_const_ref<char> separator) {
    KREL_THROW_IF(separator.empty());
    array<string> pieces;
    std::int32_t start = 0;
    // Negative when the separator is longer than the text; the loop is then skipped and the whole
    // text becomes the one piece.
    const std::int32_t last_start = text.size() - separator.size();
    for (std::int32_t at = 0; at <= last_start;) {
        if (text.sub(at, separator.size()) == separator) {
            pieces.push_back(string(text.sub(start, at - start)));
            // Jumping past the whole match keeps matches from overlapping: "aaa" split at "aa"
            // gives "" and "a".
            at += separator.size();
            start = at;
        } else {
            ++at;
        }
    }
    // The rest after the last match is added even when empty, so there is one more piece than
    // there are matches.
    pieces.push_back(string(text.sub(start)));
    return pieces;
}

} // namespace krel::str

namespace krel::posix {
namespace {

encoding encoding_of_code_page(std::uint32_t code_page) noexcept {
    switch (code_page) {
    case code_page::system_default:
    case code_page::utf8:
        return encoding::utf8;
    case code_page::ibm850:
        return encoding::ibm850;
    case code_page::ibm852:
        return encoding::ibm852;
    case code_page::windows_1250:
        return encoding::windows_1250;
    case code_page::windows_1252:
        return encoding::windows_1252;
    case code_page::iso_8859_1:
        return encoding::iso_8859_1;
    case code_page::iso_8859_2:
        return encoding::iso_8859_2;
    default:
        // Marks an unknown number; to_multibyte turns it into an EINVAL error.
        return encoding::none;
    }
}

bool is_high_surrogate(char16_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) noexcept {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-16 to UTF-8 with every unpaired surrogate (high or low) replaced: the result is always valid
// UTF-8, which a UTF-8 target must be.
string wide_to_utf8(array_const_ref<char16_t> wide) {
    string out;
    out.reserve(wide.size());
    for (std::int32_t i = 0; i < wide.size(); ++i) {
        const char16_t unit = wide[i];
        char32_t code_point = unit;
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls through to the replacement branch.
        if (is_high_surrogate(unit) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code_point = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00);
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            code_point = 0xFFFD;
        }
        append_code_point(out, code_point);
    }
    return out;
}

} // namespace

string to_multibyte(array_const_ref<char16_t> wide, std::uint32_t code_page) {
    // Comes before the code page lookup, so empty text never throws, even with an unknown code
    // page.
    if (wide.empty())
        return string();
    const encoding target = encoding_of_code_page(code_page);
    if (target == encoding::none)
        throw_system_error(EINVAL, "encoding_of_code_page(code_page)", KREL_LOCATION, true);
    string utf8 = wide_to_utf8(wide);
    if (target == encoding::utf8)
        return utf8;
    string out;
    (void)convert::append_converted(out, target, utf8, encoding::utf8, U'\uFFFD');
    return out;
}

} // namespace krel::posix
