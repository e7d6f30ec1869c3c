/*
 * Cuts a translation text into literal segments and placeholders, and later joins the segments
 * with values the caller has found. parse does the checking of the grammar, and render only puts
 * pieces together, so one parsed template can be rendered many times with different values.
 * Segment i stands before placeholder i, and one more segment may follow the last placeholder;
 * render relies on this pairing.
 */
#include "shared/Translations/Impl/TranslationTemplate.h"

#include "krel_formatter.h"
#include "krel_integer_text.h"
#include "shared/Translations/TranslationExceptions.h"

#include <limits>

namespace Rurezizer::Translations {

namespace {

// Gives the first position of what, counted from the start of the view passed in, or -1. A text
// shorter than what fails the loop condition at once.
std::int32_t find(krel::array_const_ref<char> text, krel::array_const_ref<char> what) {
    for (std::int32_t i = 0; i + what.size() <= text.size(); ++i)
        if (text.sub(i, what.size()) == what)
            return i;
    return -1;
}

} // namespace

TranslationTemplate TranslationTemplate::parse(const krel::stable_array<char>& text) {
    TranslationTemplate out;
    out._text = text;
    krel::array_const_ref<char> rest = text.view();
    while (rest.size() >= 2) {
        const std::int32_t open = find(rest, "@{");
        if (open < 0)
            break;
        out._segments.push_back(krel::stable_array<char>(rest.sub(0, open)));
        rest = rest.sub(open + 2);
        const std::int32_t close = find(rest, "}");
        if (close < 0) {
            krel::string message;
            krel::format(message, "Unterminated placeholder in: '%{}'", text);
            krel::raise(InvalidFormatException(message.view()), KREL_LOCATION);
        }
        // A bar past the closing brace is plain text: in "@{a} or b|c" it lies after close, so the
        // key is "a" and no count is set.
        const std::int32_t bar = find(rest, "|");
        Placeholder placeholder;
        if (bar >= 0 && bar < close) {
            placeholder.key = krel::stable_array<char>(rest.sub(0, bar));
            const krel::array_const_ref<char> countText = rest.sub(bar + 1, close - bar - 1);
            std::int64_t count = 0;
            krel::array_const_ref<char> after;
            // The number must fill the whole span between bar and brace: "2x" leaves "x" in after
            // and is refused.
            if (!krel::parse_decimal_integer(count, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max(), countText, &after) ||
                !after.empty()) {
                krel::string message;
                krel::format(message,
                             "Invalid count in placeholder in: '%{}'! Expected integer, found: '%{}'", text,
                             countText);
                krel::raise(InvalidFormatException(message.view()), KREL_LOCATION);
            }
            placeholder.count = static_cast<std::int32_t>(count);
        } else {
            placeholder.key = krel::stable_array<char>(rest.sub(0, close));
        }
        out._placeholders.push_back(std::move(placeholder));
        rest = rest.sub(close + 1);
    }
    if (out._placeholders.empty()) {
        out._segments.clear();
        out._literalLength = text.size();
        return out;
    }
    // "Hi @{a}, @{b}!" gives the segments "Hi ", ", " and "!" and a literal length of 6. Without
    // the "!" there are as many segments as placeholders, which render tests for.
    if (!rest.empty())
        out._segments.push_back(krel::stable_array<char>(rest));
    for (const auto& segment : out._segments)
        out._literalLength += segment.size();
    return out;
}

krel::stable_array<char>
TranslationTemplate::render(const krel::array<krel::stable_array<char>>& values) const {
    if (_placeholders.empty())
        return _text;
    krel::string out;
    std::int32_t length = _literalLength;
    for (const auto& value : values)
        length += value.size();
    out.reserve(length);
    // A placeholder with no value at its position adds nothing, and values past the last
    // placeholder are left out.
    for (std::int32_t i = 0; i < _placeholders.size(); ++i) {
        out.append(_segments[i].view());
        if (i < values.size())
            out.append(values[i].view());
    }
    if (_segments.size() > _placeholders.size())
        out.append(_segments[_placeholders.size()].view());
    return krel::stable_array<char>(std::move(out));
}

} // namespace Rurezizer::Translations
