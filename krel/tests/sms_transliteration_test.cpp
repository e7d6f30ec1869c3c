// Short-message transliteration: text that already fits the GSM 7-bit alphabet stays as it is, other
// characters take plain spellings or "?", and the look-alike tables hold only what the alphabet can send.
#include "krel_protocol_umts_short_message_transliteration.h"

#include <string>

#include <gtest/gtest.h>

#include "detail/krel_protocol_umts_short_message_fallback.h"
#include "fuzz_seed_support.h"
#include "krel_protocol_umts_short_message_text.h"
#include "krel_utf.h"

namespace sms = krel::protocol::umts::short_message::codec;

namespace {

// Borrows the string's bytes, so the string has to outlive the result. The length travels with the
// pointer, and no terminator is relied on.
krel::array_const_ref<char> ref(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string transliterated(const std::string& text) {
    record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_transliterate), text);
    const krel::string out = sms::transliterate(ref(text));
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

// Both lookups give a negative number for a character they lack. Position 0 is a real place in the
// table, so the test is ">= 0"; "> 0" would drop the character stored there.
bool in_alphabet(char32_t cp) {
    return sms::locking_position(0, cp) >= 0 || sms::single_shift_position(0, cp) >= 0;
}

// N is the number of UTF-16 units in each replacement, so one template serves all six tables. A
// failed ASSERT leaves just this helper, and the caller goes on to the next table.
template <int N> void check_table(const sms::detail::fallback_row<N>* rows, std::int32_t count) {
    ASSERT_GT(count, 0);
    for (std::int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<int>(rows[i].source));
        if (i > 0) {
            // Strictly ascending order also rules out two rows for one source character.
            EXPECT_LT(rows[i - 1].source, rows[i].source);
        }
        // A row for a character that can be sent as it is would contradict the rule that fitting
        // text stays unchanged.
        EXPECT_FALSE(in_alphabet(rows[i].source));
        // The no-break space has no row on purpose: the examples expect "a?b" for it, not a plain
        // space.
        EXPECT_NE(rows[i].source, 0x00A0);
        for (const char16_t r : rows[i].replacement)
            EXPECT_TRUE(in_alphabet(r)) << static_cast<int>(r);
    }
}

} // namespace

TEST(SmsTransliteration, Examples) {
    struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"empty", "", ""},
        {"danish town names stay", "\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing, \xC3\x85" "benr\xC3\xA5",
         "\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing, \xC3\x85" "benr\xC3\xA5"},
        {"accents the alphabet lacks", "na\xC3\xAFve caf\xC3\xA9", "naive caf\xC3\xA9"},
        {"typography", "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s\xE2\x80\xA6", "\"Hi\" - it's..."},
        {"extension table stays", "{[~]} \xE2\x82\xAC 5 ^|\\", "{[~]} \xE2\x82\xAC 5 ^|\\"},
        {"tab, bullet, alpha, c acute", "\t\xE2\x80\xA2\xCE\xB1\xC4\x87", " *ac"},
        {"longer spellings", "\xC5\x92uvre \xC2\xB1" "1 \xC2\xA9 \xE2\x85\x93 \xE2\x85\x92 \xE2\x85\xA7 \xE2\x86\x87 \xE2\x86\x88",
         "OEuvre +-1 (c) 1/3 1/10 VIII 50000 100000"},
        {"cyrillic", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD0\xA9", "Moskva Shch"},
        {"no entry", "\xE4\xB8\xAD", "?"},
        {"no-break space", "a\xC2\xA0" "b", "a?b"},
        {"emoji", "ok \xF0\x9F\x98\x80", "ok ?"},
        {"malformed bytes one by one", "\xFF\xE4\xB8" "a\xED\xA0\x80", "???a???"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = transliterated(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(sms::find_single_shift(ref(out), 0), 0);
    }
}

TEST(SmsTransliteration, TablesHoldOnlySendableSpellings) {
    check_table(sms::detail::fallback_one_to_one, sms::detail::fallback_one_to_one_size);
    check_table(sms::detail::fallback_one_to_two, sms::detail::fallback_one_to_two_size);
    check_table(sms::detail::fallback_one_to_three, sms::detail::fallback_one_to_three_size);
    check_table(sms::detail::fallback_one_to_four, sms::detail::fallback_one_to_four_size);
    check_table(sms::detail::fallback_one_to_five, sms::detail::fallback_one_to_five_size);
    check_table(sms::detail::fallback_one_to_six, sms::detail::fallback_one_to_six_size);
    // With the rows in ascending order the first source is the smallest, so this one check keeps
    // every character below the tab out of the table.
    EXPECT_GE(sms::detail::fallback_one_to_one[0].source, 0x0009);
}

TEST(SmsTransliteration, EveryBasicPlaneCharacterComesOutSendable) {
    // Each character alone: the result always fits the default alphabet, and a character of the alphabet
    // comes back as it is.
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        // Surrogates are halves of UTF-16 pairs, not characters, and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        krel::string in;
        krel::utf::append_utf8(in, cp);
        const krel::string out = sms::transliterate(in.view());
        // ASSERT stops at the first bad character; EXPECT could report tens of thousands of them.
        ASSERT_EQ(sms::find_single_shift(out.view(), 0), 0) << std::hex << static_cast<int>(cp);
        if (in_alphabet(cp)) {
            ASSERT_EQ(std::string(out.data(), static_cast<std::size_t>(out.size())),
                      std::string(in.data(), static_cast<std::size_t>(in.size())));
        }
    }
}
