/*
 * Compares text by the user's collation locale and cuts text at a separator. compare_nocase turns
 * the environment's locale settings into a collator once per thread, then widens both texts to
 * UTF-16 on each call. split works on plain bytes, with no locale involved.
 */
#include "krel_str_utils.h"

#include <cstdlib>

#include "krel_convert.h"
#include "krel_exception.h"
#include "krel_icu.h"
#include "krel_optional.h"

namespace krel::str {

namespace hidden {

string collation_locale_id(const char* lc_all, const char* lc_collate, const char* lang) {
    const char* chosen = nullptr;
    // An empty variable counts as unset: LC_ALL="" with LANG="de_DE.UTF-8" falls through to LANG.
    for (const char* value : {lc_all, lc_collate, lang}) {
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
    // Tested after the cut, so "C.UTF-8" also ends as the empty id.
    if (id == array_const_ref<char>("C") || id == array_const_ref<char>("POSIX"))
        id.clear();
    return id;
}

} // namespace hidden

int compare_nocase(array_const_ref<char> a, array_const_ref<char> b) {
    // Opening a collator costs far more than a comparison, and a collator is not to be shared
    // between threads.
    struct nocase_collator {
        // Must stay declared before the collator, whose initialiser reads it.
        string locale_id = hidden::collation_locale_id(std::getenv("LC_ALL"), std::getenv("LC_COLLATE"),
                                                       std::getenv("LANG"));
        icu::collator collator{optional<string_ref>(string_ref(locale_id))};
        nocase_collator() { collator.set_strength(icu::collation_strength::secondary); }
    };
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
    // Negative for a text shorter than the separator, so the loop never runs.
    const std::int32_t last_start = text.size() - separator.size();
    for (std::int32_t at = 0; at <= last_start;) {
        if (text.sub(at, separator.size()) == separator) {
            pieces.push_back(string(text.sub(start, at - start)));
            // Skipping the whole separator keeps matches from overlapping: "aaa" split at "aa"
            // gives "" and "a".
            at += separator.size();
            start = at;
        } else {
            ++at;
        }
    }
    pieces.push_back(string(text.sub(start)));
    return pieces;
}

} // namespace krel::str
