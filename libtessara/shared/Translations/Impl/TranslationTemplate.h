// A translation text with its placeholders parsed: "@{key}" quotes the singular text of another key,
// "@{key|count}" the plural form of that count. There is no escape and no nesting; a lone "@", "{",
// "}" or "|" is text.
//
// Thread: a value.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_stable_array.h"

#include <cstdint>

namespace Rurezizer::Translations {

class TranslationTemplate {
public:
    struct Placeholder {
        krel::stable_array<char> key;
        krel::optional<std::int32_t> count;
    };

    // Raises InvalidFormatException "Unterminated placeholder in: '%{}'" and "Invalid count in
    // placeholder in: '%{}'! Expected integer, found: '%{}'".
    static TranslationTemplate parse(const krel::stable_array<char>& text);

    const krel::stable_array<char>& text() const noexcept { return _text; }
    const krel::array<Placeholder>& placeholders() const noexcept { return _placeholders; }
    const krel::array<krel::stable_array<char>>& segments() const noexcept { return _segments; }

    // The text with each placeholder replaced by the value of the same position; a text without
    // placeholders comes back as it is.
    krel::stable_array<char> render(const krel::array<krel::stable_array<char>>& values) const;

private:
    krel::stable_array<char> _text;
    krel::array<krel::stable_array<char>> _segments;
    krel::array<Placeholder> _placeholders;
    std::int32_t _literalLength = 0;
};

} // namespace Rurezizer::Translations
