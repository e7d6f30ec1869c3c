/*
 * Checks base64 and base32 encoding, and base64 decoding and validation, against fixed vectors,
 * hand-worked edge cases and generated input. Small helpers convert between std::string and the
 * library's views and strings, so that a test can compare plain text or hex. Encoders append to
 * what the output already holds, and several tests start from a non-empty output to prove that it
 * is kept. The decoder reports how many input characters it accepted, apart from the bytes it
 * produced, and the tests check both. Later tests cover input that aliases the output, sizes
 * beyond the array limit, caller-supplied buffers and shared results.
 */
#include "krel_base64.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_exception.h"

namespace {

using krel::array_const_ref;
namespace base32 = krel::base32;
namespace base64 = krel::base64;

// Copies by length, not up to a terminator, so decoded bytes that include NUL survive the
// comparison.
std::string text_of(array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Reads two digits per byte, so "4a" becomes the single byte 0x4A. A trailing odd digit is dropped
// by the loop bound, and a pair that starts with no hex digit makes std::stoi throw.
std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes lower-case digits, so the expected hex strings it is compared with must be lower-case
// too.
std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // The cast matters where char is signed: 0x9C would otherwise be negative and index before
        // the table. As unsigned it splits into 9 and 12, giving "9c".
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// Borrows the string's storage without copying. A temporary argument, as in view("abc"), lives
// only to the end of the full expression, so such a view must not be kept in a variable.
array_const_ref<char> view(const std::string& s) {
    return array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// Encodes into a fresh string, so the result holds the encoding alone; tests of appending call the
// library directly.
std::string b64(const std::string& in, base64::alphabet a = base64::alphabet::standard) {
    krel::string out;
    base64::append_encoded(out, view(in), a);
    return text_of(out);
}

std::string b32(const std::string& in, base32::alphabet a = base32::alphabet::standard) {
    krel::string out;
    base32::append_encoded(out, view(in), a);
    return text_of(out);
}

// Pairs the decoder's two results. The first counts input characters, including pads and skipped
// white space, not output bytes: "Q Q = =" gives 7 accepted and one byte.
struct decoded {
    std::int32_t accepted;
    std::string bytes;
};

decoded decode(const std::string& in, base64::alphabet a = base64::alphabet::standard) {
    krel::string out;
    const std::int32_t accepted = base64::append_decoded(out, view(in), a);
    return {accepted, text_of(out)};
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648TestVectors) {
    struct {
        const char* in;
        const char* base64;
        const char* base32;
        const char* base32hex;
    } const vectors[] = {
        {"", "", "", ""},
        {"f", "Zg==", "MY======", "CO======"},
        {"fo", "Zm8=", "MZXQ====", "CPNG===="},
        {"foo", "Zm9v", "MZXW6===", "CPNMU==="},
        {"foob", "Zm9vYg==", "MZXW6YQ=", "CPNMUOG="},
        {"fooba", "Zm9vYmE=", "MZXW6YTB", "CPNMUOJ1"},
        {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "CPNMUOJ1E8======"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.in);
        EXPECT_EQ(b64(v.in), v.base64);
        EXPECT_EQ(b32(v.in), v.base32);
        // Both base32 alphabets carry the same 5-bit values. The byte 0x66 of "f" splits into 12
        // and 24, which are M and Y in the standard alphabet and C and O in the extended hex one;
        // the six pads are the same.
        EXPECT_EQ(b32(v.in, base32::alphabet::extended_hex), v.base32hex);
        const decoded d = decode(v.base64);
        EXPECT_EQ(d.accepted, static_cast<std::int32_t>(std::string(v.base64).size()));
        EXPECT_EQ(d.bytes, v.in);
    }
}

// Known answers of GNU coreutils basenc (tests/data/gen_base_n_vectors.py).
TEST(Base64, AgreesWithCoreutilsBasenc) {
    // The included rows fill these fields by position, so the field order must match the column
    // order of the data file.
    struct vector {
        const char* hex;
        const char* base32;
        const char* base32hex;
        const char* base64;
        const char* base64url;
        const char* base64_wrapped_70;
    };
    static const vector vectors[] = {
#include "data/base_n_vectors.inc"
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.hex);
        const std::string in = bytes_of_hex(v.hex);
        EXPECT_EQ(b32(in), v.base32);
        EXPECT_EQ(b32(in, base32::alphabet::extended_hex), v.base32hex);
        EXPECT_EQ(b64(in), v.base64);
        EXPECT_EQ(b64(in, base64::alphabet::url), v.base64url);

        krel::string wrapped;
        // 70 is not a multiple of 4, so the first break falls two characters into a group (17 x 4
        // + 2). Decoding this form below therefore proves that white space is skipped inside a
        // group as well as between groups.
        base64::append_encoded_wrapped(wrapped, view(in), 70, "\n");
        EXPECT_EQ(text_of(wrapped), v.base64_wrapped_70);

        // Each form decodes back in full, the wrapped one across its line breaks.
        for (const auto& [text, alphabet] :
             {std::pair{std::string(v.base64), base64::alphabet::standard},
              std::pair{std::string(v.base64url), base64::alphabet::url},
              std::pair{std::string(v.base64_wrapped_70), base64::alphabet::standard}}) {
            const decoded d = decode(text, alphabet);
            // The line breaks count as accepted characters, so the wrapped text must also be
            // accepted to its full length.
            EXPECT_EQ(d.accepted, static_cast<std::int32_t>(text.size()));
            EXPECT_EQ(hex_of(d.bytes), v.hex);
        }
    }
}

TEST(Base64, UrlAlphabetIsNotMixedWithTheStandardOne) {
    // The bits 11111011 11111111 split into 62, 63 and 60. The first two are the only values on
    // which the alphabets differ, so this input shows both differing characters at once.
    EXPECT_EQ(b64("\xfb\xff", base64::alphabet::url), "-_8=");
    EXPECT_EQ(b64("\xfb\xff"), "+/8=");
    // The first character is already outside the chosen alphabet, so no group completes and
    // nothing is accepted.
    EXPECT_EQ(decode("-_8=").accepted, 0);
    EXPECT_EQ(decode("+/8=", base64::alphabet::url).accepted, 0);
    const decoded d = decode("-_8=", base64::alphabet::url);
    EXPECT_EQ(d.accepted, 4);
    EXPECT_EQ(d.bytes, "\xfb\xff");
}

TEST(Base64, EncodersForEveryOutputAgree) {
    const std::string in = "any carnal pleas";
    const std::string expected = "YW55IGNhcm5hbCBwbGVhcw==";

    krel::array<unsigned char> bytes;
    bytes.push_back('>');
    // 16 bytes make six groups, the last with one byte, hence 24 characters ending in two pads.
    // The '>' pushed first shows that this form appends as well.
    base64::append_encoded_bytes(
        bytes, array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(in.data()), 16));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ">" + expected);

    krel::array<char16_t> wide;
    base64::append_encoded_wide(
        wide, array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(in.data()), 16));
    EXPECT_EQ(std::u16string(wide.begin(), wide.end()), std::u16string(expected.begin(), expected.end()));

    // The extra '#' is a guard: encode_into must stop right after the 24 characters and write no
    // terminator over it.
    std::string into(expected.size() + 1, '#');
    char* end = base64::encode_into(into.data(), view(in));
    EXPECT_EQ(end - into.data(), static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(into, expected + "#");

    // Existing content stays in front.
    krel::string text("x: ");
    base64::append_encoded(text, view(in));
    EXPECT_EQ(text_of(text), "x: " + expected);
}

// Wide text is encoded as UTF-16LE bytes: "hé€" is 68 00 E9 00 AC 20, as Python's
// base64.b64encode("hé€".encode("utf-16-le")) gives aADpAKwg.
TEST(Base64, WideInputIsEncodedAsLittleEndianBytes) {
    const std::u16string text = u"h\u00e9\u20ac";
    // The view counts char16_t units, not bytes: 3 units are 6 bytes, which make 8 characters
    // without padding.
    const array_const_ref<char16_t> units(text.data(), 3);
    krel::string out;
    base64::append_encoded(out, units);
    EXPECT_EQ(text_of(out), "aADpAKwg");
    krel::array<char16_t> wide;
    base64::append_encoded_wide(wide, units);
    EXPECT_EQ(std::u16string(wide.begin(), wide.end()), u"aADpAKwg");
}

TEST(Base64, WrappedEncoding) {
    const std::string b54(54, '\x5a'), b51(51, '\x5a');
    krel::string out;
    // 54 bytes encode to 72 characters: one line of 70, the two-character separator and the
    // remaining 2 make 74.
    base64::append_encoded_wrapped(out, view(b54), 70, "\r\n");
    ASSERT_EQ(out.size(), 74);
    EXPECT_EQ(text_of(out).substr(70, 2), "\r\n");
    EXPECT_EQ(text_of(out), b64(b54).substr(0, 70) + "\r\n" + b64(b54).substr(70));

    out = krel::string();
    // 51 bytes encode to 68 characters, which fit on one line, so no separator appears.
    base64::append_encoded_wrapped(out, view(b51), 70, "\r\n");
    EXPECT_EQ(text_of(out), b64(b51));

    // Every line length against the plain encoding cut into pieces; the separator never ends the text.
    for (int n : {0, 1, 2, 3, 4, 5, 17, 48}) {
        // Zero bytes must add nothing, not even a separator. 48 bytes make 64 characters, which
        // fill a line of 64 exactly and must not be followed by a separator either.
        const std::string in(static_cast<std::size_t>(n), '\x9c');
        const std::string plain = b64(in);
        for (int line : {1, 2, 3, 4, 5, 7, 64, 76}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, lines of " << line);
            std::string expected;
            for (std::size_t i = 0; i < plain.size(); i += static_cast<std::size_t>(line))
                expected += (i ? "<sep>" : "") + plain.substr(i, static_cast<std::size_t>(line));
            // The text already present does not count towards the first line: with lines of 4,
            // four encoded characters still follow "pre" before the first separator.
            krel::string wrapped("pre");
            base64::append_encoded_wrapped(wrapped, view(in), line, "<sep>");
            EXPECT_EQ(text_of(wrapped), "pre" + expected);
        }
    }
}

TEST(Base64, WrappedEncodingNeedsAPositiveLineLength) {
    krel::string out("keep");
    // The length is checked before anything is appended, so the output is unchanged after the
    // exception.
    EXPECT_THROW(base64::append_encoded_wrapped(out, view("abc"), 0, "\n"), krel::general_exception);
    EXPECT_THROW(base64::append_encoded_wrapped(out, view("abc"), -3, "\n"), krel::general_exception);
    EXPECT_EQ(text_of(out), "keep");
}

TEST(Base64, DecodingEdgeCases) {
    struct {
        const char* in;
        // A failing group is given back whole, so acceptance ends after the last complete group
        // and any white space behind it. "QUJDR" yields 4, while "QUJD !" yields 5.
        std::int32_t accepted;
        const char* bytes_hex;
    } const cases[] = {
        {"", 0, ""},
        {"  \t\r\n\v\f", 7, ""},              // all white space is valid and empty
        {"QQ==", 4, "41"},                    // one byte with two pads
        {"QQ=", 3, "41"},                     // with one pad
        {"QQ", 2, "41"},                      // without padding
        {"Q Q = =", 7, "41"},                 // spaces between all four characters
        {" QUI\n", 5, "4142"},                // two bytes without their pad
        {"QUJD\r\nREVG", 10, "414243444546"}, // a line break between groups
        {"Q", 0, ""},                         // a single character
        {"Q ", 0, ""},                        // ... even with space after it
        {"  Q", 0, ""},                       // the first group fails after leading space
        {"QUJDR", 4, "414243"},               // a complete group and a lone character
        {"QQ==QQ==", 4, "41"},                // decoding ends at the first padding
        {"QUJD!", 4, "414243"},               // a complete group and a stray character
        {"QUJD !", 5, "414243"},              // the space after the group is accepted with it
        {"Q=", 0, ""},                        // a pad in second place
        {"=QQ=", 0, ""},
        {"QQ=x", 3, "41"}, // text after a single pad is left unread
        {"QUE= x", 5, "4141"},
        {"QR==", 4, "41"},      // unused low bits are ignored
        {"QUJ\xc3\xa9", 0, ""}, // bytes from 0x80 up are in no alphabet
        {"QUJD\xff", 4, "414243"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        // Each case is also passed to record_fuzz_seed, under the same target and prefix that the
        // IsValid table uses.
        record_fuzz_seed("codec_fuzz", fuzz_prefix(fuzz_seed::codec_base64), c.in);
        const decoded d = decode(c.in);
        EXPECT_EQ(d.accepted, c.accepted);
        EXPECT_EQ(hex_of(d.bytes), c.bytes_hex);
    }
}

TEST(Base64, DecodingAppendsToBothOutputs) {
    krel::string text("ab");
    EXPECT_EQ(base64::append_decoded(text, "Zm9vYmFy"), 8);
    EXPECT_EQ(text_of(text), "abfoobar");

    krel::array<unsigned char> bytes;
    bytes.push_back(0xEE);
    // The missing pad is no error: three characters carry 18 bits, of which two bytes are kept and
    // the last two bits dropped.
    EXPECT_EQ(base64::append_decoded_bytes(bytes, "-_8", base64::alphabet::url), 3);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()),
              (std::vector<unsigned char>{0xEE, 0xFB, 0xFF}));
}

// Hostile input: every byte value in every place of a group, plus random mixtures of alphabet
// characters, pads, white space and high bytes. The decoder must stay inside the input, write no more
// than three quarters of it, and its verdict must be stable: the accepted prefix decodes alone to the
// same bytes and is accepted whole.
TEST(Base64, HostileInputIsBoundedAndSelfConsistent) {
    // The fixed seed makes the generated inputs the same on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(4648);
    static const char piece_chars[] = "QUJDZm9v+/-_= \t\n\r\v\f!\x80\xff\0";
    // The explicit length keeps the NUL written at the end of the literal as one of the pieces and
    // drops only the implicit terminator.
    const std::string pieces(piece_chars, sizeof piece_chars - 1);
    std::vector<std::string> inputs;
    for (int b = 0; b < 256; ++b)
        for (int place = 0; place < 6; ++place) {
            // One full group followed by a padded one. Places 0 to 5 cover the first group and the
            // two data characters of the second; the pads themselves stay as they are.
            std::string s = "QUJDRA==";
            s[static_cast<std::size_t>(place)] = static_cast<char>(b);
            inputs.push_back(s);
        }
    for (int i = 0; i < 3000; ++i) {
        std::string s(rng() % 24, ' ');
        for (char& c : s)
            c = pieces[rng() % pieces.size()];
        inputs.push_back(s);
    }
    for (const auto& in : inputs) {
        SCOPED_TRACE(testing::PrintToString(in));
        for (auto a : {base64::alphabet::standard, base64::alphabet::url}) {
            // Exactly-sized heap copy, so that ASan sees any read past the end.
            std::vector<char> exact(in.begin(), in.end());
            krel::string out("keep");
            const std::int32_t n = static_cast<std::int32_t>(exact.size());
            const std::int32_t accepted =
                base64::append_decoded(out, array_const_ref<char>(exact.data(), n), a);
            ASSERT_GE(accepted, 0);
            ASSERT_LE(accepted, n);
            // The 4 is the length of "keep". The product is widened to 64 bits before the
            // division; for 7 characters the bound is 21 / 4 = 5 bytes, just what a full group and
            // three more characters can give.
            ASSERT_LE(out.size() - 4, static_cast<std::int64_t>(n) * 3 / 4);
            ASSERT_EQ(text_of(out).substr(0, 4), "keep");
            const decoded again = decode(in.substr(0, static_cast<std::size_t>(accepted)), a);
            EXPECT_EQ(again.accepted, accepted);
            EXPECT_EQ(again.bytes, text_of(out).substr(4));
            // The implication holds one way only: "QQ=" is accepted whole by the decoder, yet
            // is_valid refuses it.
            if (base64::is_valid(view(in), a)) {
                // A text of valid shape is accepted whole.
                EXPECT_EQ(accepted, n);
            }
        }
    }
}

TEST(Base64, EncodingIntoItself) {
    krel::string s("foob");
    // The view points into the very string that is appended to. Its length is fixed before the
    // call, so only the original "foob" is encoded, not the growing output.
    base64::append_encoded(s, array_const_ref<char>(s.data(), s.size()));
    EXPECT_EQ(text_of(s), "foobZm9vYg==");
    // Large enough to force a new block, so that the input must be followed there.
    const std::string thousand(1000, 'x');
    krel::string big(view(thousand));
    base64::append_encoded(big, array_const_ref<char>(big.data(), big.size()));
    EXPECT_EQ(text_of(big), std::string(1000, 'x') + b64(std::string(1000, 'x')));

    krel::string wrapped("ab");
    // Here the separator aliases the output too. "ab" encodes to "YWI=", and lines of 2 put the
    // separator "a" in the middle, giving "YWaI=" after the original text.
    base64::append_encoded_wrapped(wrapped, array_const_ref<char>(wrapped.data(), 2), 2,
                                   array_const_ref<char>(wrapped.data(), 1));
    EXPECT_EQ(text_of(wrapped), "abYWaI=");

    krel::string coded("Zm9vYmFy");
    EXPECT_EQ(base64::append_decoded(coded, array_const_ref<char>(coded.data(), coded.size())), 8);
    EXPECT_EQ(text_of(coded), "Zm9vYmFyfoobar");
}

// An encoding longer than any array raises the capacity error before anything is read or written;
// 4 x ceil(n / 3) of such inputs does not fit 32 bits.
TEST(Base64, OversizedEncodingsRaiseBeforeWriting) {
    static const unsigned char byte = 0;
    // The view claims 2147483647 bytes but only one exists, so the size check must come before any
    // access to the data. The encoding would need 2863311532 characters, above the largest signed
    // 32-bit size.
    const array_const_ref<unsigned char> huge(&byte, 0x7FFFFFFF);
    static const char16_t unit = 0;
    // 0x40000000 units are 2147483648 bytes, so here the byte count alone already exceeds a signed
    // 32-bit integer, before the growth by a third.
    const array_const_ref<char16_t> huge_wide(&unit, 0x40000000);
    krel::string out("keep");
    // Runs one call and requires the capacity error with its exact message, then checks that the
    // string output is untouched. An exception of an unrelated type passes through and fails the
    // test.
    const auto expect_capacity_error = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(text_of(e.message_text()), "Requested capacity too large");
        }
        EXPECT_EQ(text_of(out), "keep");
    };
    expect_capacity_error([&] { base64::append_encoded(out, huge); });
    expect_capacity_error([&] { base64::append_encoded(out, huge_wide); });
    expect_capacity_error([&] { base64::append_encoded_wrapped(out, huge, 70, "\n"); });
    expect_capacity_error([&] { base32::append_encoded(out, huge); });
    krel::array<char16_t> wide;
    expect_capacity_error([&] { base64::append_encoded_wide(wide, huge); });
}

TEST(Base64, IsValid) {
    // Validation is stricter than decoding about pads: they must be absent or complete. "QQ" and
    // "QQ==" are valid but "QQ=" is not, and nothing may follow the padding.
    struct {
        const char* text;
        bool valid;
    } const cases[] = {
        {"", true},         {"QQ", true},          {"QUI", true},   {"QQ==", true},      {"QUI=", true},
        {"Zm9vYmFy", true}, {"+/+/", true},        {"QQ=", false},  {"Q", false},        {"QUJDR", false},
        {"QU!D", false},    {"====", false},       {"Q===", false}, {"QQ==QQ==", false}, {"QQ =", false},
        {"-_-_", false},    {"Q\xc3\xa9=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("codec_fuzz", fuzz_prefix(fuzz_seed::codec_base64), c.text);
        EXPECT_EQ(base64::is_valid(c.text), c.valid);
    }
    EXPECT_TRUE(base64::is_valid("-_-_", base64::alphabet::url));
    EXPECT_FALSE(base64::is_valid("+/+/", base64::alphabet::url));
}

TEST(Base32, EncodeIntoABuffer) {
    char buffer[16];
    const krel::array_ref<char> seven(buffer, 7), eight(buffer, 8);
    // One byte needs a full group of 8 characters. With room for 7 the result is an empty view at
    // the start of the buffer, not a truncated encoding.
    const auto short_result = base32::encode_into(seven, view("f"));
    EXPECT_EQ(short_result.data(), buffer);
    EXPECT_EQ(short_result.size(), 0);

    const auto result = base32::encode_into(eight, view("f"));
    EXPECT_EQ(std::string(result.data(), static_cast<std::size_t>(result.size())), "MY======");

    // Empty input also gives size 0, so the size alone does not tell a caller whether the buffer
    // was too small.
    EXPECT_EQ(base32::encode_into(eight, view("")).size(), 0);
    // Six bytes need two groups, which fill the 16 characters exactly. The sixth byte, 0x21,
    // splits into 4 and 4, hence "44" before the six pads.
    const auto whole = base32::encode_into(krel::array_ref<char>(buffer, 16), view("fooba!"),
                                           base32::alphabet::extended_hex);
    EXPECT_EQ(std::string(whole.data(), static_cast<std::size_t>(whole.size())), "CPNMUOJ144======");
}

} // namespace

namespace {

TEST(Base64, SharedEncodingsComeFromTheStringCache) {
    const krel::stable_array<char> a = krel::base64::encode_shared(krel::array_const_ref<char>("foob"));
    const krel::stable_array<char> b = krel::base64::encode_shared(krel::array_const_ref<char>("foob"));
    EXPECT_EQ(std::string(a.c_str()), "Zm9vYg==");
    // Compares the addresses, not the text, while both handles are still alive; two separate
    // blocks with equal content would fail here.
    EXPECT_EQ(a.c_str(), b.c_str()); // one block for equal encodings
    const krel::stable_array<char> c = krel::base32::encode_shared(krel::array_const_ref<char>("foob"),
                                                                   krel::base32::alphabet::extended_hex);
    EXPECT_EQ(std::string(c.c_str()), "CPNMUOG=");
    EXPECT_EQ(krel::base64::encode_shared(krel::array_const_ref<char>("")).size(), 0);
}

} // namespace
