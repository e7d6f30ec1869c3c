#pragma once

// The Qt string bridge: the one place where texts cross between Qt's strings and the core library's
// (krel::string, the mutable UTF-8 text, and krel::stable_array<char>, the shared one), and the one
// way the desktop program gets a translated text.
//
// Every conversion is by value: the result owns its characters and shares nothing with the source.
// The core library's side is always UTF-8, and a conversion never fails on content:
//  - bytes that are not UTF-8 become U+FFFD, one for each byte Qt's decoder cannot place;
//  - a UTF-16 surrogate without its partner (a QString cut in the middle of a pair, from QML or a
//    clipboard) is written as U+FFFD, the character the decoding side uses too, so the UTF-8 produced is
//    always valid and never gains a character of its own meaning ("?" would start a URI's query);
//  - NUL characters are text like any other, on both sides.
// A text longer than a core-library array can hold raises "Requested capacity too large"
// (krel::general_exception); so does an argument list beyond that limit.
//
// Translation asks the translator that the SDK installs (krel_translator.h). Whatever the service
// returns comes back unchanged: for a key it has no text for, the key itself. With no translator
// installed, or once the service has gone (possible only while the SDK shuts down), the key's own text
// comes back. Errors of the look-up or of the service's formatting pass to the caller; nothing partial
// is returned.
//
// Thread: the conversions run on any thread; translate runs on the main thread.

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_variant.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstddef>
#include <cstdint>

namespace krel::qt {

// One argument of a translated text. The alternatives' order is their index: 0 text, 1 UTF-8 text,
// 2 UTF-8 text not owned (the caller keeps it alive for the call), 3 integer, 4 number, 5 truth value,
// 6 NUL-terminated 8-bit text not owned (fixed literals such as "Office 365"), 7 shared UTF-8 text. A
// default-made argument holds nothing and is left out of the translation.
using translation_arg_alternatives = krel::variant<QString, krel::string, krel::array_const_ref<char>, int, double,
                                                   bool, const char*, krel::stable_array<char>>;

class translation_arg : public translation_arg_alternatives {
public:
    using translation_arg_alternatives::translation_arg_alternatives;

    translation_arg() noexcept = default;
    // A literal is kept as alternative 6, by its address.
    template <std::size_t N>
    translation_arg(const char (&literal)[N]) noexcept : translation_arg_alternatives(static_cast<const char*>(literal)) {}

    translation_arg(const translation_arg&) = default;
    translation_arg& operator=(const translation_arg&) = default;

    // The source keeps its alternative, left empty in its own kind: texts on the shared empty buffer, a
    // character range on the empty text with length 0.
    translation_arg(translation_arg&& other) noexcept : translation_arg_alternatives(std::move(other.base())) {
        other.empty_range();
    }
    translation_arg& operator=(translation_arg&& other) noexcept {
        if (this != &other) {
            base() = std::move(other.base());
            other.empty_range();
        }
        return *this;
    }

private:
    translation_arg_alternatives& base() noexcept { return *this; }
    void empty_range() noexcept {
        if (index() == index_of<krel::array_const_ref<char>>)
            get<krel::array_const_ref<char>>() = krel::array_const_ref<char>();
    }
};

// The characters decoded as UTF-8, exactly as long as the text (embedded NUL bytes included).
QString to_qstring(const krel::stable_array<char>& text);
QString to_qstring(krel::array_const_ref<char> text);
QString to_qstring(const krel::string& text);

// The code units taken as UTF-16, one QChar each, as they stand: a leading U+FEFF or U+FFFE is text,
// not a byte-order mark, and nothing is swapped or dropped.
QString to_qstring(krel::array_const_ref<char16_t> text);

// The UTF-8 encoding of the text (unpaired surrogates as U+FFFD); a null QString gives the empty text.
krel::string to_string(const QString& text);

// The text's UTF-16 code units, one element each (a character outside the Basic Multilingual Plane is
// two); the empty text gives the empty array.
krel::array<char16_t> to_wstring(const QString& text);

// The key's text in the current language with the arguments put into its placeholders; with a count,
// the plural form that the count chooses (even when there are no arguments). The arguments go to the
// service in order as: texts (0, 1, 2, 7) their UTF-8 characters, copied; integers (3) as they are;
// truth values (5) as the integer 1 or 0; numbers (4) as they are; fixed texts (6) by their address, a
// null address as the empty text; an argument holding nothing is left out. The key is handed on as a
// shared text, an equal text the string cache already holds being reused.
krel::stable_array<char> translate(const QString& key, const krel::array<translation_arg>& arguments = {},
                                   krel::optional<int> count = {});
krel::stable_array<char> translate(krel::array_const_ref<char> key, const krel::array<translation_arg>& arguments = {},
                                   krel::optional<int> count = {});
// A key given as a literal (or a character buffer, which is why it ends at the first NUL).
template <std::size_t N>
krel::stable_array<char> translate(const char (&key)[N], const krel::array<translation_arg>& arguments = {},
                                   krel::optional<int> count = {}) {
    std::int32_t length = 0;
    while (length < static_cast<std::int32_t>(N) && key[length] != '\0')
        ++length;
    return translate(krel::array_const_ref<char>(key, length), arguments, count);
}

// The arguments of a translation asked for from QML, one for each element in the list's order, by the
// element's type: bool as a truth value; Qt's integer kinds of 16 to 64 bits as an integer, except that
// a value outside the signed 32-bit range becomes its exact decimal text rather than a wrapped number;
// double and float as a number; a QString as it is; anything else (characters, byte arrays, dates,
// lists, invalid values) as its conversion to QString, which may be empty.
krel::array<translation_arg> to_translation_args(const QVariantList& list);

// The plural count of a translation asked for from QML: none when the value is invalid or does not
// convert to an integer (undefined, null, a text that is no number, NaN). Integer kinds and numbers
// outside the signed 32-bit range are held at its nearer end, whose plural form is that of a large
// number; numbers in it are rounded to the nearest integer, halves away from zero.
krel::optional<int> to_translation_count(const QVariant& count);

namespace hidden {
// The length as a core-library array length; beyond `limit` raises "Requested capacity too large".
std::int32_t checked_length(qsizetype length, std::int32_t limit);
} // namespace hidden

} // namespace krel::qt

namespace krel {

// Replaces the shared text by its upper-case form and returns a further reference to the new one. Only
// the ASCII letters a to z change, whatever the process locale (Qt sets it from the environment): the
// bytes of multi-byte UTF-8 sequences, and every other byte, stay as they are. An equal text already in
// the string cache is shared; the empty text gives the shared empty string.
stable_array<char> to_upper_shared(stable_array<char>& text);

} // namespace krel
