// libFuzzer target: Base64, Base32 and hexadecimal text, the UTF decoders and the converters between
// the twelve text encodings (UTF forms, single-byte code pages, GSM 03.38).
//
// Input: a selector byte (fuzz_seed_support.h), then the text; the converter reads one more byte first,
// the source encoding in its high four bits and the target in its low four.
//  - decoders of Base64 and hexadecimal: valid text decodes whole, and what it decodes to encodes to text
//    that decodes to the same bytes; is_valid agrees with the decoder;
//  - encoders: any bytes encode to text that decodes back to them (wrapped and grouped forms too);
//  - UTF: every sequence a decoder accepts is what the encoder writes for its code point; wide text
//    through UTF-32 and back is unchanged; cleaned UTF-8 is valid, no longer and stays as it is when
//    cleaned again;
//  - converters: a conversion without replacements converts back to the same bytes without
//    replacements (from GSM 03.38: to bytes that read back as the same text), and converting a text that lies inside the output gives what converting a copy gives.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_base64.h"
#include "krel_convert.h"
#include "krel_encoding.h"
#include "krel_hex.h"
#include "krel_utf.h"

#include <string>
#include <string_view>

namespace {

std::string_view as_view(const krel::array<unsigned char>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void base64_decoder(krel::array_const_ref<char> text, krel::base64::alphabet which) {
    krel::string decoded;
    const std::int32_t consumed = krel::base64::append_decoded(decoded, text, which);
    FUZZ_CHECK(consumed >= 0 && consumed <= text.size());
    bool has_space = false;
    for (const char c : text)
        has_space = has_space || is_space(c);
    if (!has_space && krel::base64::is_valid(text, which))
        FUZZ_CHECK(consumed == text.size());
    krel::array<unsigned char> as_bytes;
    FUZZ_CHECK(krel::base64::append_decoded_bytes(as_bytes, text, which) == consumed);
    FUZZ_CHECK(as_view(as_bytes) == fuzz::view(decoded));
    if (consumed != text.size())
        return;
    krel::string encoded;
    krel::base64::append_encoded(encoded, decoded.view(), which);
    FUZZ_CHECK(krel::base64::is_valid(encoded.view(), which));
    krel::string again;
    FUZZ_CHECK(krel::base64::append_decoded(again, encoded.view(), which) == encoded.size());
    FUZZ_CHECK(fuzz::view(again) == fuzz::view(decoded));
}

void hex_decoder(krel::array_const_ref<char> text) {
    krel::string decoded;
    const std::int32_t consumed = krel::hex::append_decoded(decoded, text);
    FUZZ_CHECK(consumed >= 0 && consumed <= text.size());
    FUZZ_CHECK(decoded.size() * 2 <= consumed);
    krel::string encoded;
    krel::hex::append_encoded(encoded, decoded.view(), (text.size() & 1) != 0);
    krel::string again;
    FUZZ_CHECK(krel::hex::append_decoded(again, encoded.view()) == encoded.size());
    FUZZ_CHECK(fuzz::view(again) == fuzz::view(decoded));
}

void encoders(krel::array_const_ref<char> input) {
    for (const auto which : {krel::base64::alphabet::standard, krel::base64::alphabet::url}) {
        krel::string encoded;
        krel::base64::append_encoded(encoded, input, which);
        FUZZ_CHECK(encoded.size() == krel::base64::encoded_length(input.size()));
        FUZZ_CHECK(krel::base64::is_valid(encoded.view(), which));
        krel::string decoded;
        FUZZ_CHECK(krel::base64::append_decoded(decoded, encoded.view(), which) == encoded.size());
        FUZZ_CHECK(fuzz::view(decoded) == fuzz::view(input));

        krel::string wrapped;
        krel::base64::append_encoded_wrapped(wrapped, input, 1 + input.size() % 77, "\r\n", which);
        krel::string unwrapped;
        FUZZ_CHECK(krel::base64::append_decoded(unwrapped, wrapped.view(), which) == wrapped.size());
        FUZZ_CHECK(fuzz::view(unwrapped) == fuzz::view(input));
    }
    for (const bool lower : {false, true}) {
        krel::string encoded;
        krel::hex::append_encoded(encoded, input, lower);
        FUZZ_CHECK(encoded.size() == 2 * input.size());
        krel::string decoded;
        FUZZ_CHECK(krel::hex::append_decoded(decoded, encoded.view()) == encoded.size());
        FUZZ_CHECK(fuzz::view(decoded) == fuzz::view(input));

        krel::string grouped;
        krel::hex::append_encoded_grouped(grouped, input, 1 + input.size() % 5, " ", lower);
        krel::string ungrouped;
        FUZZ_CHECK(krel::hex::append_decoded(ungrouped, grouped.view()) == grouped.size());
        FUZZ_CHECK(fuzz::view(ungrouped) == fuzz::view(input));
    }
    for (const auto which : {krel::base32::alphabet::standard, krel::base32::alphabet::extended_hex}) {
        krel::string encoded;
        krel::base32::append_encoded(encoded, input, which);
        FUZZ_CHECK(encoded.size() == krel::base32::encoded_length(input.size()));
        const std::string_view digits = which == krel::base32::alphabet::standard
                                            ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
                                            : "0123456789ABCDEFGHIJKLMNOPQRSTUV";
        // No decoder in the library: decode by hand, five bytes per eight digits, "=" only at the end.
        std::string decoded;
        std::uint64_t bits = 0;
        int count = 0;
        bool padding = false;
        for (const char c : fuzz::view(encoded)) {
            if (c == '=') {
                padding = true;
                continue;
            }
            FUZZ_CHECK(!padding);
            const std::size_t value = digits.find(c);
            FUZZ_CHECK(value != std::string_view::npos);
            bits = (bits << 5) | value;
            count += 5;
            if (count >= 8) {
                count -= 8;
                decoded += static_cast<char>((bits >> count) & 0xFF);
            }
        }
        FUZZ_CHECK(decoded == fuzz::view(input));
    }
}

template <class Decode, class Encode>
void utf_form(krel::array_const_ref<char> text, std::int32_t unit, Decode decode, Encode encode) {
    for (std::int32_t at = 0; at < text.size();) {
        char32_t cp = 0xDEADu;
        const krel::array_const_ref<char> rest(text.data() + at, text.size() - at);
        const std::int32_t length = decode(cp, rest);
        if (length == 0) {
            FUZZ_CHECK(cp == 0xDEADu);
            at += unit;
            continue;
        }
        FUZZ_CHECK(length <= rest.size());
        const std::string written = encode(cp);
        FUZZ_CHECK(static_cast<std::int32_t>(written.size()) == length);
        FUZZ_CHECK(written == fuzz::view(rest).substr(0, static_cast<std::size_t>(length)));
        at += length;
    }
}

std::string utf8_of(char32_t cp) {
    const krel::utf::utf8_sequence s = krel::utf::encode_utf8(cp);
    return std::string(reinterpret_cast<const char*>(s.bytes), s.count);
}
std::string utf16_of(char32_t cp, bool big_endian) {
    const krel::utf::utf16_sequence s = krel::utf::encode_utf16(cp);
    std::string out;
    for (int i = 0; i < s.count; ++i) {
        const char high = static_cast<char>(s.units[i] >> 8), low = static_cast<char>(s.units[i] & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    }
    return out;
}
std::string utf32_of(char32_t cp, bool big_endian) {
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(cp >> (big_endian ? 24 - 8 * i : 8 * i));
    return out;
}

void utf_decoders(krel::array_const_ref<char> text) {
    utf_form(text, 1, krel::utf::decode_utf8, utf8_of);
    utf_form(text, 2, krel::utf::decode_utf16le, [](char32_t cp) { return utf16_of(cp, false); });
    utf_form(text, 2, krel::utf::decode_utf16be, [](char32_t cp) { return utf16_of(cp, true); });
    utf_form(text, 4, krel::utf::decode_utf32le, [](char32_t cp) { return utf32_of(cp, false); });
    utf_form(text, 4, krel::utf::decode_utf32be, [](char32_t cp) { return utf32_of(cp, true); });
    for (std::int32_t at = 0; at < text.size(); ++at) {
        const krel::array_const_ref<char> rest(text.data() + at, text.size() - at);
        char32_t cp = 0;
        FUZZ_CHECK(krel::utf::utf8_sequence_length(rest) == krel::utf::decode_utf8(cp, rest));
    }

    // Wide text to code points and back.
    krel::array<char16_t> wide;
    for (std::int32_t i = 0; i + 1 < text.size(); i += 2)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                             (static_cast<unsigned char>(text[i + 1]) << 8)));
    krel::array<char32_t> code_points;
    const std::int32_t replaced = krel::utf::utf16_to_utf32(code_points, wide.view());
    if (replaced == 0) {
        krel::array<char16_t> back;
        krel::utf::utf32_to_utf16(back, code_points.view(), wide.size());
        FUZZ_CHECK(back.view() == wide.view());
    }

    krel::string clean(text);
    krel::utf::sanitize_utf8(clean);
    FUZZ_CHECK(clean.size() <= text.size());
    for (std::int32_t at = 0; at < clean.size();) {
        char32_t cp = 0;
        const std::int32_t length =
            krel::utf::decode_utf8(cp, krel::array_const_ref<char>(clean.data() + at, clean.size() - at));
        FUZZ_CHECK(length > 0);
        at += length;
    }
    krel::string twice(clean.view());
    krel::utf::sanitize_utf8(twice);
    FUZZ_CHECK(fuzz::view(twice) == fuzz::view(clean));
}

void converters(std::uint8_t pair, krel::array_const_ref<char> text) {
    const auto source = static_cast<krel::encoding>(1 + (pair >> 4) % 12);
    const auto target = static_cast<krel::encoding>(1 + (pair & 0x0F) % 12);
    constexpr char32_t replacement = krel::utf::replacement_character;

    krel::string converted;
    const std::int32_t replaced = krel::convert::append_converted(converted, target, text, source, replacement);
    FUZZ_CHECK(replaced >= 0 && replaced != krel::convert::not_convertible);

    // The input inside the output.
    krel::string overlapping("prefix");
    overlapping.append(text);
    const std::int32_t replaced_in_place = krel::convert::append_converted(
        overlapping, target, krel::array_const_ref<char>(overlapping.data() + 6, text.size()), source,
        replacement);
    FUZZ_CHECK(replaced_in_place == replaced);
    FUZZ_CHECK(fuzz::view(overlapping).substr(6 + static_cast<std::size_t>(text.size())) == fuzz::view(converted));

    // Through UTF-8 and back.
    krel::string utf8;
    if (krel::convert::append_converted(utf8, krel::encoding::utf8, text, source, replacement) != 0)
        return;
    krel::string back;
    FUZZ_CHECK(krel::convert::append_converted(back, source, utf8.view(), krel::encoding::utf8, replacement) == 0);
    if (source != krel::encoding::gsm0338) {
        FUZZ_CHECK(fuzz::view(back) == fuzz::view(text));
        return;
    }
    // GSM 03.38 reads an escape that starts no known pair as U+00A0 (the standard's mapping), and
    // U+00A0 is written as the space, so two byte texts can read as one text and the bytes need not
    // come back. The text does: the bytes written for it read back as it, with a space for U+00A0.
    krel::string again;
    FUZZ_CHECK(krel::convert::append_converted(again, krel::encoding::utf8, back.view(), source, replacement) == 0);
    std::string expected(fuzz::view(utf8));
    for (std::size_t at = expected.find("\xC2\xA0"); at != std::string::npos; at = expected.find("\xC2\xA0", at))
        expected.replace(at, 2, " ");
    FUZZ_CHECK(fuzz::view(again) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const krel::array_const_ref<char> text = fuzz::chars(data + 1, size - 1);
    switch (data[0] % fuzz_seed::codec_selectors) {
    case fuzz_seed::codec_base64:
        base64_decoder(text, krel::base64::alphabet::standard);
        break;
    case fuzz_seed::codec_base64_url:
        base64_decoder(text, krel::base64::alphabet::url);
        break;
    case fuzz_seed::codec_hex:
        hex_decoder(text);
        break;
    case fuzz_seed::codec_utf_decoders:
        utf_decoders(text);
        break;
    case fuzz_seed::codec_convert:
        if (size >= 2)
            converters(data[1], fuzz::chars(data + 2, size - 2));
        break;
    case fuzz_seed::codec_encode:
        encoders(text);
        break;
    }
    return 0;
}
