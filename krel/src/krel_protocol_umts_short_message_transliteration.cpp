#include "krel_protocol_umts_short_message_transliteration.h"

#include "detail/krel_protocol_umts_short_message_fallback.h"
#include "krel_protocol_umts_short_message_text.h"
#include "krel_utf.h"

namespace krel::protocol::umts::short_message::codec {

namespace {

template <int N>
bool append_binary(const detail::fallback_row<N>* rows, std::int32_t count, char32_t cp, string& out) {
    std::int32_t low = 0;
    std::int32_t high = count;
    while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        if (rows[middle].source < cp)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == count || rows[low].source != cp)
        return false;
    for (const char16_t r : rows[low].replacement)
        utf::append_utf8(out, r);
    return true;
}

template <int N>
bool append_linear(const detail::fallback_row<N>* rows, std::int32_t count, char32_t cp, string& out) {
    for (std::int32_t i = 0; i < count; ++i) {
        if (rows[i].source == cp) {
            for (const char16_t r : rows[i].replacement)
                utf::append_utf8(out, r);
            return true;
        }
    }
    return false;
}

bool in_alphabet(char32_t cp) {
    return locking_position(unspecified, cp) >= 0 || single_shift_position(unspecified, cp) >= 0;
}

} // namespace

string transliterate(array_const_ref<char> text) {
    string out;
    out.reserve(text.size());
    std::int32_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        const std::int32_t n = utf::decode_utf8(cp, text.sub(at));
        if (n <= 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = utf::replacement_character;
            at += 1;
        } else {
            at += n;
        }
        if (in_alphabet(cp)) {
            utf::append_utf8(out, cp);
            continue;
        }
        if (cp <= 0xFFFF &&
            (append_binary(detail::fallback_one_to_one, detail::fallback_one_to_one_size, cp, out) ||
             append_binary(detail::fallback_one_to_two, detail::fallback_one_to_two_size, cp, out) ||
             append_linear(detail::fallback_one_to_three, detail::fallback_one_to_three_size, cp, out) ||
             append_linear(detail::fallback_one_to_four, detail::fallback_one_to_four_size, cp, out) ||
             append_linear(detail::fallback_one_to_five, detail::fallback_one_to_five_size, cp, out) ||
             append_linear(detail::fallback_one_to_six, detail::fallback_one_to_six_size, cp, out)))
            continue;
        out.push_back('?');
    }
    return out;
}

} // namespace krel::protocol::umts::short_message::codec
