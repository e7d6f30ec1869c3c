// Short-message text: GSM 7-bit packing and segment capacities, the national language locking and single
// shift tables, UCS2 with surrogate pairs, concatenation headers with 8- and 16-bit references, joining
// segments with gaps, and user data whose lengths lie about its bytes.
#include "krel_protocol_umts_short_message_text.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "sms_test_support.h"
#include "krel_utf.h"

namespace sms = krel::protocol::umts::short_message::codec;

namespace {

using sms_test::from_hex;
using sms_test::to_hex;

// The size is passed explicitly, so a zero byte inside the text counts as text and does not end
// it.
krel::array_const_ref<char> ref(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string str(const krel::string& s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

// Text built here goes through the library's own UTF-8 writer, so tests that use it check tables
// and packing. The literal byte strings elsewhere check the UTF-8 form itself.
std::string utf8(char32_t cp) {
    krel::string s;
    krel::utf::append_utf8(s, cp);
    return str(s);
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// The default reference is wider than one octet on purpose of the header checks: an 8-bit
// concatenation element carries only its low octet, so 0x1A7 shows up as A7.
krel::array<sms::user_data_segment> encode(const std::string& text, std::int32_t locking, std::uint32_t reference = 0x1A7) {
    krel::array<sms::user_data_segment> segments;
    sms::encode_text(ref(text), reference, locking, segments);
    return segments;
}

// Starts from an empty output and hands the decode result back through the parameter, so a caller
// can compare the text first and the result after it.
std::string join(const krel::array<sms::user_data_segment>& segments, sms::decode_result& result) {
    krel::string out;
    result = sms::join_segments(segments.view(), out);
    return str(out);
}

// The length is stored as given and is not derived from the bytes, which lets a case claim more or
// fewer units than the hex holds.
sms::user_data_segment segment(std::uint8_t dcs, bool udhi, std::int32_t udl, const std::string& hex) {
    sms::user_data_segment s;
    s.data_coding_scheme = dcs;
    s.user_data_header_indicator = udhi;
    s.user_data_length = udl;
    const std::vector<unsigned char> bytes = from_hex(hex);
    for (const unsigned char b : bytes)
        s.user_data.push_back(b);
    return s;
}

// The seed of the user-data selector of the fuzz target: DCS, UDHI, UDL, then the bytes.
void record_segment(const sms::user_data_segment& s) {
    std::string input;
    input.push_back(static_cast<char>(s.data_coding_scheme));
    input.push_back(s.user_data_header_indicator ? 1 : 0);
    // One octet holds the length in the seed, so only its low eight bits survive: 200 becomes C8,
    // and a case with -4 is recorded as FC, that is 252.
    input.push_back(static_cast<char>(s.user_data_length & 0xFF));
    input.append(reinterpret_cast<const char*>(s.user_data.data()), static_cast<std::size_t>(s.user_data.size()));
    record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_user_data), input);
}

void record_text(const std::string& text, std::int32_t locking) {
    record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_text, static_cast<unsigned char>(locking)), text);
}

// Records the segment as a fuzz seed before decoding, so each case that passes through here also
// feeds the corpus. A wrong result is reported without stopping, and the text is still returned
// for the caller's own comparison.
std::string decode(const sms::user_data_segment& s, sms::decode_result expected = sms::decode_result::ok) {
    record_segment(s);
    krel::string out;
    EXPECT_EQ(sms::decode_text(s, out), expected);
    return str(out);
}

// Every character a table assigns, once, in position order.
std::string characters_of(const char32_t (&table)[128], std::int32_t avoid_locking = -1) {
    std::string text;
    std::vector<char32_t> seen;
    for (const char32_t cp : table) {
        // Zero marks a position without a character, such as 0x1B in the default locking table. It
        // must not get into the text, where it would be an ordinary NUL.
        if (cp == 0)
            continue;
        bool duplicate = false;
        for (const char32_t s : seen)
            duplicate = duplicate || s == cp;
        // With the default of -1 the second test is off and only repeats are dropped. With a
        // locking language given, characters that its table already holds are dropped too, since
        // they need no escape and would say nothing about the single shift table.
        if (duplicate || (avoid_locking >= 0 && sms::locking_position(avoid_locking, cp) >= 0))
            continue;
        seen.push_back(cp);
        text += utf8(cp);
    }
    return text;
}

// Only the low eight bits are kept, and the result is two hex digits, which the callers rely on
// when they count header octets as half the string length.
std::string hex_byte(std::int32_t v) {
    const unsigned char b = static_cast<unsigned char>(v);
    return to_hex(sms::byte_view(&b, 1));
}

// A 7-bit segment built by hand: the header (UDHL included) and the septets after its fill bits.
sms::user_data_segment gsm_segment(const std::string& header_hex, const std::vector<int>& septets) {
    const std::vector<unsigned char> header = from_hex(header_hex);
    // Text septets start on a septet boundary, so the header's bits are rounded up to whole
    // septets. Four octets are 32 bits: (32 + 6) / 7 gives 5 septets, 35 bits, three of them fill.
    // Seven octets are 56 bits, exactly 8 septets with no fill.
    const std::int32_t skip = header.empty() ? 0 : (static_cast<std::int32_t>(header.size()) * 8 + 6) / 7;
    sms::user_data_segment s;
    s.user_data_header_indicator = !header.empty();
    // For 7-bit text the length counts septets and includes those taken up by the header and its
    // fill bits.
    s.user_data_length = skip + static_cast<std::int32_t>(septets.size());
    // Septets are rounded up to whole octets: 9 septets are 63 bits and take 8 octets. The packing
    // below ORs bits in, so the octets beyond the header have to start at zero.
    s.user_data.resize((s.user_data_length * 7 + 7) / 8);
    for (std::size_t i = 0; i < header.size(); ++i)
        s.user_data[static_cast<std::int32_t>(i)] = header[i];
    std::int32_t bit = skip * 7;
    for (const int septet : septets) {
        // Septets are packed from the low bits up. With 0x41 and then 0x1B, the first sits in
        // octet 0; the second starts at bit 7, adds 0x80 to make C1, and leaves 0x0D for octet 1.
        s.user_data[bit / 8] = static_cast<unsigned char>(s.user_data[bit / 8] | septet << (bit % 8));
        // A septet starting at bit 0 or 1 of an octet ends within it. Only from bit 2 on does it
        // spill over, and writing without this test could index past the last octet when the final
        // septet ends exactly there.
        if (bit % 8 > 1)
            s.user_data[bit / 8 + 1] = static_cast<unsigned char>(s.user_data[bit / 8 + 1] | septet >> (8 - bit % 8));
        bit += 7;
    }
    return s;
}

const std::string euro = "\xE2\x82\xAC";          // U+20AC, extension table 0x65
const std::string s_cedilla = "\xC5\x9F";         // U+015F, Turkish single shift
const std::string cjk = "\xE4\xB8\xAD";           // U+4E2D, in no table
const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600, beyond U+FFFF
// The text that join_segments is expected to put where parts are absent or unreadable: U+22EF in
// parentheses.
const std::string marker = "(\xE2\x8B\xAF)";

} // namespace

// Five septets are 35 bits and round up to five octets, so here the length and the octet count
// happen to agree. The first octet is H (0x48) with the lowest bit of e (0x65) on top, which gives
// C8; the rest of e gives 32.
TEST(SmsText, HelloPacksIntoFiveOctets) {
    const auto segments = encode("Hello", 0);
    ASSERT_EQ(segments.size(), 1);
    const sms::user_data_segment& s = segments[0];
    EXPECT_EQ(s.data_coding_scheme, 0x00);
    EXPECT_FALSE(s.user_data_header_indicator);
    EXPECT_EQ(s.user_data_length, 5);
    EXPECT_EQ(to_hex(s.user_data.view()), "C8329BFD06");
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.sequence, 1);
    EXPECT_EQ(decode(s), "Hello");
}

// A message holds 140 octets, that is 160 septets. A concatenation header takes 6 octets or 7
// septets and leaves 153 for text, so 161 letters split into 153 and 8, with lengths 160 and 7 + 8
// = 15. An escaped character costs two septets and stays whole, which is why 81 euro signs leave
// one septet of the first part unused.
TEST(SmsText, SegmentCapacities) {
    const std::string a_acute = "\xC3\xA1"; // only in the Spanish and Portuguese single shift tables
    struct {
        const char* name;
        std::string text;
        std::int32_t locking;
        // The expected length of each part in septets, header included. A locking element makes a
        // 4-octet header, 5 septets, so 155 letters still fit. With concatenation it grows to 9
        // octets, 11 septets: 156 letters split into 149 and 7, giving 160 and 18. Both national
        // elements plus concatenation take 12 octets, 14 septets, which leaves 146.
        std::vector<std::int32_t> udls;
        std::int32_t single_shift; // expected 0x24 element value, 0 for none
    } cases[] = {
        {"160 default", repeat("a", 160), 0, {160}, 0},
        {"161 default", repeat("a", 161), 0, {160, 15}, 0},
        {"306 default", repeat("a", 306), 0, {160, 160}, 0},
        {"307 default", repeat("a", 307), 0, {160, 160, 8}, 0},
        {"80 euro", repeat(euro, 80), 0, {160}, 0},
        // 76 euro signs (152 septets) fill a part beside its 7-septet header.
        {"81 euro", repeat(euro, 81), 0, {159, 17}, 0},
        {"euro never split", "a" + repeat(euro, 81), 0, {160, 17}, 0},
        {"155 with locking", repeat("a", 155), 1, {160}, 0},
        {"156 with locking", repeat("a", 156), 1, {160, 18}, 0},
        {"152 with two", repeat("a", 150) + a_acute, 1, {160}, 2},
        {"153 with two", repeat("a", 151) + a_acute, 1, {160, 21}, 2},
        {"empty", "", 0, {0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_text(c.text, c.locking);
        const auto segments = encode(c.text, c.locking);
        // Empty text still yields one segment, of length 0. The count is asserted because the loop
        // below indexes the expected lengths by segment number.
        ASSERT_EQ(segments.size(), static_cast<std::int32_t>(c.udls.size()));
        const bool multi = c.udls.size() > 1;
        for (std::int32_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(i);
            const sms::user_data_segment& s = segments[i];
            EXPECT_EQ(s.user_data_length, c.udls[static_cast<std::size_t>(i)]);
            // The octet count must be the septet count rounded up, so a short last part carries no
            // trailing octets: 15 septets are 105 bits, or 14 octets.
            EXPECT_EQ(s.user_data.size(), (s.user_data_length * 7 + 7) / 8);
            EXPECT_EQ(s.data_coding_scheme, 0x00);
            EXPECT_EQ(s.total, segments.size());
            EXPECT_EQ(s.sequence, i + 1);
            // A header appears only when something needs it: more than one part, a locking
            // language or a single shift language. Plain text in one part must keep all 160
            // septets.
            const bool header = multi || c.locking != 0 || c.single_shift != 0;
            EXPECT_EQ(s.user_data_header_indicator, header);
            if (!header)
                continue;
            // Header: national elements first, then the concatenation element.
            std::string expected;
            if (c.locking)
                expected += "2501" + hex_byte(c.locking);
            if (c.single_shift)
                expected += "2401" + hex_byte(c.single_shift);
            if (multi)
                expected += "0003A7" + hex_byte(segments.size()) + hex_byte(i + 1);
            // The leading length octet counts the octets after itself, at two hex digits each. A
            // lone concatenation element is ten digits, so 05 goes in front.
            expected = hex_byte(static_cast<std::int32_t>(expected.size() / 2)) + expected;
            // Only the header is compared. Fill bits and packed text follow it, and those are
            // covered by joining the parts again below.
            EXPECT_EQ(to_hex(s.user_data.view()).substr(0, expected.size()), expected);
        }
        sms::decode_result result{};
        // Joining the parts back shows that nothing was lost or doubled at a boundary, which the
        // lengths alone would not reveal.
        EXPECT_EQ(join(segments, result), c.text);
        EXPECT_EQ(result, sms::decode_result::ok);
    }
}

// The choice is 0 when the locking table and the default extension table suffice, a language
// number when its single shift table is needed, and -1 when no table covers the text.
TEST(SmsText, SingleShiftChoice) {
    struct {
        const char* name;
        // Literals are split after a hex escape where the next letter is itself a hex digit:
        // without the split, the escape for C3 followed by a would be read as one longer escape.
        std::string text;
        std::int32_t locking;
        // Where several tables would do, the lowest number is expected: a acute is in tables 2 and
        // 3 and gives 2, while e circumflex gives 3. The choice depends on the locking language
        // too: Devanagari letter a gives -1 with language 0 but 0 with language 6, whose locking
        // table holds it.
        std::int32_t single_shift;
    } cases[] = {
        {"ascii", "Hello, world!", 0, 0},
        {"c cedilla at 0x09", "Gar\xC3\xA7on", 0, 0},
        {"euro in the extension table", euro + "5", 0, 0},
        {"s cedilla", "Ku" + s_cedilla, 0, 1},
        {"a acute", "m\xC3\xA1s", 0, 2},
        {"e circumflex", "voc\xC3\xAA", 0, 3},
        {"Devanagari letter a", "\xE0\xA4\x85", 0, -1},
        {"Devanagari with Hindi locking", "\xE0\xA4\x85", 6, 0},
        {"Devanagari digit with Hindi locking", "\xE0\xA5\xA6", 6, 6},
        {"cjk", "a" + cjk, 0, -1},
        {"emoji", grinning, 0, -1},
        {"no-break space", "\xC2\xA0", 0, -1},
        {"malformed bytes skipped", "\xFF\xC3" "a\xED\xA0\x80", 0, 0},
        {"locking out of range counts as 0", "Ku" + s_cedilla, 99, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_text(c.text, c.locking);
        EXPECT_EQ(sms::find_single_shift(ref(c.text), c.locking), c.single_shift);
        // The two functions must agree: text fits the 7-bit alphabet exactly when a single shift
        // choice, 0 included, exists.
        EXPECT_EQ(sms::fits_gsm_alphabet(ref(c.text), c.locking), c.single_shift >= 0);
    }
}

TEST(SmsText, TurkishSingleShiftElement) {
    const auto segments = encode("Ku" + s_cedilla, 0);
    ASSERT_EQ(segments.size(), 1);
    // UDHL 3, element 0x24 for language 1, one fill bit, then K, u, escape, 0x73.
    EXPECT_TRUE(segments[0].user_data_header_indicator);
    EXPECT_EQ(to_hex(segments[0].user_data.view()).substr(0, 8), "03240101");
    // The 4-octet header rounds up to 5 septets. The text adds four, because the cedilla letter
    // costs an escape and a position.
    EXPECT_EQ(segments[0].user_data_length, 5 + 4);
    EXPECT_EQ(decode(segments[0]), "Ku" + s_cedilla);
}

TEST(SmsText, TablesHoldTheStandardsCharacters) {
    // Spot checks of the 3GPP TS 23.038 tables, a few per kind of table.
    struct {
        // The language number indexes both sets of tables directly, with 0 standing for the
        // default alphabet and its extension table.
        std::int32_t language;
        bool locking;
        std::int32_t position;
        char32_t cp; // 0: no character
    } cases[] = {
        {0, true, 0x00, 0x0040},  {0, true, 0x09, 0x00E7},  {0, true, 0x1B, 0},       {0, true, 0x7F, 0x00E0},
        {0, false, 0x0A, 0x000C}, {0, false, 0x65, 0x20AC}, {0, false, 0x2F, 0x005C}, {0, false, 0x00, 0},
        {1, true, 0x04, 0x20AC},  {1, true, 0x07, 0x0131},  {1, false, 0x47, 0x011E}, {1, false, 0x73, 0x015F},
        {2, true, 0x04, 0x00E8},  {2, false, 0x09, 0x00E7}, {2, false, 0x41, 0x00C1}, {2, false, 0x4F, 0x00D3},
        {3, true, 0x60, 0x007E},  {3, true, 0x7D, 0x0060},  {3, false, 0x12, 0x03A6}, {3, false, 0x7F, 0x00E2},
        {4, true, 0x00, 0x0981},  {4, true, 0x0C, 0},       {4, false, 0x20, 0x09EC}, {6, true, 0x7F, 0x097F},
        {6, false, 0x30, 0x095B}, {8, true, 0x7F, 0x0D79},  {11, true, 0x7F, 0x0BF9}, {12, false, 0x19, 0},
        {13, true, 0x00, 0x0627}, {13, false, 0x3F, 0x06D4}, {13, true, 0x1B, 0},      {13, false, 0x1B, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.language << (c.locking ? " locking " : " single shift ") << c.position);
        // Each case is checked in both directions: the table entry at the position here, then the
        // lookup from the character back to the position below.
        const char32_t held = c.locking ? sms::tables::locking_shift_tables[c.language][c.position]
                                        : sms::tables::single_shift_tables[c.language][c.position];
        // Both sides are converted to plain integers so that they are compared, and reported on
        // failure, as numbers.
        EXPECT_EQ(static_cast<std::uint32_t>(held), static_cast<std::uint32_t>(c.cp));
        // Zero means that no character stands there, so there is nothing to look up in the other
        // direction.
        if (c.cp != 0) {
            EXPECT_EQ(c.locking ? sms::locking_position(c.language, c.cp) : sms::single_shift_position(c.language, c.cp),
                      c.position);
        }
    }
    // Spanish has no locking shift table of its own.
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(sms::tables::locking_shift_tables[2][i], sms::tables::locking_shift_tables[0][i]);
}

// Takes its text from the tables themselves, so it shows that encoder and decoder agree on each
// position, not that a table holds the right character. The spot checks in
// TablesHoldTheStandardsCharacters cover that side.
TEST(SmsText, EveryNationalTableRoundTrips) {
    for (std::int32_t language = 0; language < sms::national_language_count; ++language) {
        SCOPED_TRACE(str(krel::string(sms::language_name(language))));
        // Locking tables: all their characters, with the language as the locking language.
        const std::string locking_text = characters_of(sms::tables::locking_shift_tables[language]);
        record_text(locking_text, language);
        // This has to be asserted: if the text fell back to UCS2 it would still survive the round
        // trip below, and the locking table would go untested.
        ASSERT_EQ(sms::find_single_shift(ref(locking_text), language), 0);
        const auto locked = encode(locking_text, language);
        EXPECT_EQ(locked[0].user_data_header_indicator, locked.size() > 1 || language != 0);
        if (language != 0) {
            // Skipping two digits passes over the header length octet, which depends on whether
            // the text needed several parts. The locking element comes first after it in either
            // case.
            EXPECT_EQ(to_hex(locked[0].user_data.view()).substr(2, 6), "2501" + hex_byte(language));
        }
        sms::decode_result result{};
        EXPECT_EQ(join(locked, result), locking_text);
        EXPECT_EQ(result, sms::decode_result::ok);

        // Single shift tables: the characters the default alphabet lacks, sent with locking language 0.
        const std::string shift_text = characters_of(sms::tables::single_shift_tables[language], 0);
        // A table that adds nothing to the default alphabet leaves no text to send.
        if (shift_text.empty())
            continue;
        record_text(shift_text, 0);
        const std::int32_t chosen = sms::find_single_shift(ref(shift_text), 0);
        // A choice of -1 would mean UCS2, where the round trip succeeds without using a single
        // shift table.
        ASSERT_GE(chosen, 0);
        // This language's own table covers the whole text, so the search cannot need a higher
        // number. It may settle on a lower one whose table also holds all of these characters.
        ASSERT_LE(chosen, language);
        EXPECT_EQ(join(encode(shift_text, 0), result), shift_text);
        EXPECT_EQ(result, sms::decode_result::ok);
    }
}

TEST(SmsText, NationalElementsSteerDecoding) {
    struct {
        const char* name;
        // These segments are built by hand because many of them, such as a trailing escape or an
        // element longer than its header, are forms the encoder has no reason to produce.
        sms::user_data_segment segment;
        std::string text;
    } cases[] = {
        // Portuguese locking (0x25 03): septet 0x04 is e circumflex, not e grave.
        {"portuguese locking", gsm_segment("03250103", {0x04}), "\xC3\xAA"},
        {"default without header", gsm_segment("", {0x04}), "\xC3\xA8"},
        // Turkish single shift (0x24 01): escape then 0x47 is G breve.
        {"turkish single shift", gsm_segment("03240101", {0x1B, 0x47}), "\xC4\x9E"},
        {"both", gsm_segment("06250101240101", {0x07, 0x1B, 0x47}), "\xC4\xB1\xC4\x9E"},
        // An identifier of 0 or past 13 is ignored: the default tables stay.
        {"language 14 ignored", gsm_segment("0325010E", {0x04}), "\xC3\xA8"},
        // An element longer than the header ends the reading.
        {"element past the header", gsm_segment("03250203", {0x04}), "\xC3\xA8"},
        // Escape, escape: the second escape is looked up in the single shift table, where 0x1B holds
        // nothing, which reads as a space.
        {"double escape", gsm_segment("", {0x1B, 0x1B, 0x43}), " C"},
        {"euro", gsm_segment("", {0x1B, 0x65}), euro},
        // Bengali locking leaves 0x0C without a character, the default extension table 0x41.
        {"unassigned position", gsm_segment("03250104", {0x0C}), " "},
        {"unassigned extension", gsm_segment("", {0x1B, 0x41}), " "},
        {"trailing escape", gsm_segment("", {0x41, 0x1B}), "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must also decode with result ok, the default that decode expects: unknown
        // languages, empty positions and a dangling escape are tolerated and are not errors.
        EXPECT_EQ(decode(c.segment), c.text);
    }
}

// For UCS2 the length counts octets, not characters: 70 characters fill all 140. One more brings
// in the 6-octet concatenation header, which leaves 134 octets or 67 characters per part, so the
// second part holds 4 characters and has length 6 + 8 = 14.
TEST(SmsText, Ucs2Segments) {
    record_text(repeat(cjk, 70), 0);
    const auto one = encode(repeat(cjk, 70), 0);
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].data_coding_scheme, 0x08);
    EXPECT_FALSE(one[0].user_data_header_indicator);
    EXPECT_EQ(one[0].user_data_length, 140);
    EXPECT_EQ(to_hex(one[0].user_data.view()).substr(0, 8), "4E2D4E2D");

    // Reference 0x305 does not fit the 8-bit element, so the headers below carry its low octet,
    // 05.
    const auto two = encode(repeat(cjk, 71), 0, 0x305);
    ASSERT_EQ(two.size(), 2);
    EXPECT_TRUE(two[0].user_data_header_indicator);
    EXPECT_EQ(two[0].user_data_length, 140);
    EXPECT_EQ(two[1].user_data_length, 14);
    EXPECT_EQ(to_hex(two[0].user_data.view()).substr(0, 16), "0500030502014E2D");
    EXPECT_EQ(to_hex(two[1].user_data.view()), "0500030502024E2D4E2D4E2D4E2D");
    sms::decode_result result{};
    EXPECT_EQ(join(two, result), repeat(cjk, 71));
    EXPECT_EQ(result, sms::decode_result::ok);
}

TEST(SmsText, Ucs2CarriesCharactersBeyondTheBasicPlane) {
    // The emoji travels as a surrogate pair counted in the length, and comes back.
    const std::string text = "Hi " + grinning;
    record_text(text, 0);
    const auto segments = encode(text, 0);
    ASSERT_EQ(segments.size(), 1);
    EXPECT_EQ(segments[0].data_coding_scheme, 0x08);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(to_hex(segments[0].user_data.view()), "004800690020D83DDE00");
    EXPECT_EQ(segments[0].user_data_length, 10);
    EXPECT_EQ(decode(segments[0]), text);

    // 70 units fit one message; a pair that would straddle a part boundary moves to the next part.
    struct {
        const char* name;
        std::string text;
        // Lengths in octets, written as header plus text. In the boundary case 66 characters leave
        // one free unit of the 67, too few for a pair, so the first part stops at 132 octets and
        // the second holds the pair and three characters, 10 octets. Forty pairs split into 33 and
        // 7 for the same reason.
        std::vector<std::int32_t> udls;
    } cases[] = {
        {"68 + pair", repeat(cjk, 68) + grinning, {140}},
        {"69 + pair", repeat(cjk, 69) + grinning, {6 + 134, 6 + 8}},
        {"pair at the boundary", repeat(cjk, 66) + grinning + repeat(cjk, 3), {6 + 132, 6 + 10}},
        {"pairs only", repeat(grinning, 40), {6 + 132, 6 + 28}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_text(c.text, 0);
        const auto parts = encode(c.text, 0);
        ASSERT_EQ(parts.size(), static_cast<std::int32_t>(c.udls.size()));
        for (std::int32_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(parts[i].user_data_length, c.udls[static_cast<std::size_t>(i)]);
        sms::decode_result result{};
        EXPECT_EQ(join(parts, result), c.text);
        EXPECT_EQ(result, sms::decode_result::ok);
    }
}

// Each surrogate without its partner becomes one U+FFFD, and reading goes on with the next unit.
// In high, high, low the first is replaced and the second still pairs with the low one. An odd
// last octet is dropped: 5 octets give two characters.
TEST(SmsText, Ucs2DecodingAlwaysGivesValidUtf8) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct {
        const char* name;
        sms::user_data_segment segment;
        std::string text;
    } cases[] = {
        {"odd octet ignored", segment(0x08, false, 5, "0041004200"), "AB"},
        {"pair", segment(0x08, false, 4, "D83DDE00"), grinning},
        {"lone high", segment(0x08, false, 4, "D83D0041"), replacement + "A"},
        {"lone low", segment(0x08, false, 4, "DE000041"), replacement + "A"},
        {"high at the end", segment(0x08, false, 4, "0041D83D"), "A" + replacement},
        {"high, high, low", segment(0x08, false, 6, "D83DD83DDE00"), replacement + grinning},
        {"header skipped", segment(0x08, true, 10, "0500030102010041"), "A"},
        {"message waiting group", segment(0xE0, false, 2, "00E9"), "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case with a header claims 10 octets but holds 8, so it also shows that a UCS2 length
        // beyond the data stops at its end with result ok.
        EXPECT_EQ(decode(c.segment), c.text);
    }
}

// The five packed octets of Hello are reused throughout, so only the coding scheme decides whether
// they are read. The bad header cases either have no octet for the header length or announce more
// octets than follow: 05 with three, 07 with four.
TEST(SmsText, CodingClassesAndBadHeaders) {
    struct {
        std::uint8_t dcs;
        bool udhi;
        const char* hex;
        sms::decode_result result;
        const char* text;
    } cases[] = {
        {0x04, false, "C8329BFD06", sms::decode_result::unsupported_coding, ""},
        {0x24, false, "C8329BFD06", sms::decode_result::compressed, ""},
        {0x0C, false, "C8329BFD06", sms::decode_result::unsupported_coding, ""},
        {0x40, false, "C8329BFD06", sms::decode_result::ok, "Hello"}, // group 01xx: 7-bit as group 00xx
        {0x44, false, "C8329BFD06", sms::decode_result::unsupported_coding, ""},
        {0xBF, false, "C8329BFD06", sms::decode_result::unsupported_coding, ""},
        {0xF4, false, "C8329BFD06", sms::decode_result::unsupported_coding, ""},
        {0x10, false, "C8329BFD06", sms::decode_result::ok, "Hello"},
        {0xC0, false, "C8329BFD06", sms::decode_result::ok, "Hello"},
        {0xD8, false, "C8329BFD06", sms::decode_result::ok, "Hello"},
        {0xF1, false, "C8329BFD06", sms::decode_result::ok, "Hello"},
        {0x00, true, "", sms::decode_result::bad_header, ""},
        {0x00, true, "05000301", sms::decode_result::bad_header, ""},
        {0x08, true, "", sms::decode_result::bad_header, ""},
        {0x08, true, "0700030102", sms::decode_result::bad_header, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.dcs) << " " << c.hex);
        // A failed decode must leave the output empty as well as report its result.
        EXPECT_EQ(decode(segment(c.dcs, c.udhi, 5, c.hex), c.result), c.text);
    }
    // Bit 0x20 marks compression only within groups 00xx and 01xx, so 0x3F counts as compressed
    // and 0x40 does not.
    EXPECT_TRUE(sms::is_compressed(0x20) && sms::is_compressed(0x3F) && !sms::is_compressed(0x40));
    EXPECT_TRUE(sms::is_gsm_7bit(0x00) && sms::is_gsm_7bit(0xDF) && sms::is_gsm_7bit(0xF3));
    EXPECT_FALSE(sms::is_gsm_7bit(0x08) || sms::is_gsm_7bit(0xE0) || sms::is_gsm_7bit(0xF4));
    EXPECT_TRUE(sms::is_ucs2(0x08) && sms::is_ucs2(0x18) && sms::is_ucs2(0xEF));
    // 0x28 has the UCS2 alphabet bits but also the compression bit, and 0x0C has both alphabet
    // bits set; neither counts as UCS2.
    EXPECT_FALSE(sms::is_ucs2(0x28) || sms::is_ucs2(0xF8) || sms::is_ucs2(0x0C));
    // Group 01xx, marked for automatic deletion, codes its alphabet as group 00xx does.
    EXPECT_TRUE(sms::is_gsm_7bit(0x40) && sms::is_ucs2(0x48) && sms::is_compressed(0x60));
    EXPECT_FALSE(sms::is_gsm_7bit(0x44) || sms::is_gsm_7bit(0x48) || sms::is_ucs2(0x44));
}

// A length that disagrees with the data is no error here: each case decodes with result ok to
// whatever whole septets exist. In the last case seven octets hold 8 whole septets, the header
// takes 7, and the upper seven bits of 0x90 are 0x48, the letter H.
TEST(SmsText, SeptetCountsPastTheDataStopAtItsEnd) {
    struct {
        const char* name;
        sms::user_data_segment segment;
        std::string text;
    } cases[] = {
        // 200 septets claimed, three octets given: the three whole septets in them.
        {"udl past the data", segment(0x00, false, 200, "C8329B"), "Hel"},
        {"udl 255, empty data", segment(0x00, false, 255, ""), ""},
        {"negative udl", segment(0x00, false, -4, "C8329BFD06"), ""},
        // Header of 6 octets (7 septets) with UDL below the header: nothing to read.
        {"udl inside the header", segment(0x00, true, 3, "050003010201C8"), ""},
        {"udl past data after header", segment(0x00, true, 160, "050003010201" "90"), "H"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.segment), c.text);
    }
}

TEST(SmsText, JoiningSegments) {
    // Short text is encoded as a single segment without a header, and only the sequence and total
    // fields are then set. The joining cases therefore rest on those fields and not on a
    // concatenation element in the data.
    auto part = [](std::int32_t sequence, std::int32_t total, const std::string& text) {
        auto segments = encode(text, 0);
        sms::user_data_segment s = segments[0];
        s.sequence = sequence;
        s.total = total;
        return s;
    };
    // The octets are still good 7-bit text; the changed coding scheme alone makes this part
    // undecodable.
    sms::user_data_segment unsupported = part(2, 2, "zz");
    unsupported.data_coding_scheme = 0x04;
    struct {
        const char* name;
        std::vector<sms::user_data_segment> segments;
        std::string text;
        // The first trouble met in order decides the result. An undecodable part 2 after a good
        // part 1 gives unsupported_coding; with part 1 absent as well the result is incomplete,
        // and the two neighbouring holes share one marker.
        sms::decode_result result;
    } cases[] = {
        {"complete", {part(1, 3, "one "), part(2, 3, "two "), part(3, 3, "three")}, "one two three",
         sms::decode_result::ok},
        {"gap", {part(1, 3, "one"), part(3, 3, "three")}, "one" + marker + "three", sms::decode_result::incomplete},
        {"lone last", {part(2, 2, "two")}, marker + "two", sms::decode_result::incomplete},
        {"missing end", {part(1, 2, "one")}, "one" + marker, sms::decode_result::incomplete},
        {"gap and missing end", {part(2, 4, "two"), part(3, 4, "three")}, marker + "twothree" + marker,
         sms::decode_result::incomplete},
        {"unsupported part", {part(1, 2, "one"), unsupported}, "one" + marker, sms::decode_result::unsupported_coding},
        {"unsupported first", {unsupported}, marker, sms::decode_result::incomplete},
        {"nothing", {}, "", sms::decode_result::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text already in the output must stay, which shows that join_segments appends to it and
        // does not clear it.
        krel::string out("> ");
        const sms::decode_result result =
            sms::join_segments(krel::array_const_ref<sms::user_data_segment>(c.segments.data(),
                                                                             static_cast<std::int32_t>(c.segments.size())),
                               out);
        EXPECT_EQ(str(out), "> " + c.text);
        EXPECT_EQ(result, c.result);
    }
}

// The return value says whether the header fits inside the data, not whether a concatenation
// element was found. An element with a wrong length, a total of 0, or a sequence outside 1 to the
// total is passed over and still returns true.
TEST(SmsText, ConcatenationElements) {
    struct {
        const char* name;
        const char* hex;
        bool ok;
        std::uint32_t reference;
        std::int32_t total, sequence;
    } cases[] = {
        {"8-bit", "050003A70302", true, 0xA7, 3, 2},
        {"16-bit", "06080412340201", true, 0x1234, 2, 1},
        {"after a national element", "08250101000305" "0202", true, 5, 2, 2},
        {"later replaces earlier", "0B" "0003010201" "080412340303", true, 0x1234, 3, 3},
        {"sequence 0", "050003010200", true, 9, 9, 9},
        {"sequence past total", "050003010203", true, 9, 9, 9},
        {"total 0", "050003010000", true, 9, 9, 9},
        {"wrong length", "0400020102", true, 9, 9, 9},
        {"element past the header", "040003010201", true, 9, 9, 9},
        {"header past the data", "0600030102", false, 9, 9, 9},
        {"empty", "", false, 9, 9, 9},
        {"empty header", "00", true, 9, 9, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> data = from_hex(c.hex);
        sms::user_data_segment s;
        // The nines are sentinels: a case that expects 9, 9, 9 shows that the fields were left
        // alone and not reset to defaults.
        s.reference = 9;
        s.total = 9;
        s.sequence = 9;
        EXPECT_EQ(sms::read_concatenation(sms::byte_view(data.empty() ? nullptr : data.data(),
                                                         static_cast<std::int32_t>(data.size())),
                                          s),
                  c.ok);
        EXPECT_EQ(s.reference, c.reference);
        EXPECT_EQ(s.total, c.total);
        EXPECT_EQ(s.sequence, c.sequence);
    }
}

namespace {

// An SMS-DELIVER carrying a segment, as a service centre sends each part of a long message.
std::vector<unsigned char> deliver_of(const sms::user_data_segment& s) {
    // The first octet gains 0x40 when the user data starts with a header. After it come the sender
    // address (four digits, type 0x81, digits 1234 with swapped halves), a zero protocol
    // identifier and the coding scheme.
    std::vector<unsigned char> pdu = {static_cast<unsigned char>(s.user_data_header_indicator ? 0x44 : 0x04), 0x04,
                                      0x81, 0x21, 0x43, 0x00, s.data_coding_scheme};
    // The time stamp has a fixed size of seven octets, which places the length octet that follows
    // it.
    const std::vector<unsigned char> time = from_hex("42105121436523");
    pdu.insert(pdu.end(), time.begin(), time.end());
    // The length is the segment's own count, in septets for 7-bit text, so it may differ from the
    // number of octets appended after it.
    pdu.push_back(static_cast<unsigned char>(s.user_data_length));
    pdu.insert(pdu.end(), s.user_data.data(), s.user_data.data() + s.user_data.size());
    return pdu;
}

} // namespace

TEST(SmsText, LongMessagesRoundTripThroughDeliverMessages) {
    const std::string texts[] = {
        repeat("The quick brown fox jumps over the lazy dog. " + euro + "{}[] ", 9),
        repeat("Kurba" + s_cedilla + "a gidiyorum. ", 25),
        repeat("\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 ", 60), // Hindi
        repeat(cjk + grinning, 50),
    };
    // One locking language for each text above: default, Turkish, Hindi, and default again for the
    // text that only UCS2 can carry.
    const std::int32_t lockings[] = {0, 1, 6, 0};
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        record_text(texts[t], lockings[t]);
        // The reference fits in one octet, so the received parts can be compared with the full
        // value.
        const auto segments = encode(texts[t], lockings[t], 0x42);
        // Only a message of several parts carries a concatenation element, and the reference check
        // below needs one.
        ASSERT_GT(segments.size(), 1);
        std::vector<sms::user_data_segment> received;
        for (const sms::user_data_segment& s : segments) {
            const std::vector<unsigned char> pdu = deliver_of(s);
            record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_deliver), pdu);
            sms::tp_deliver m;
            krel::array_const_ref<char> error;
            ASSERT_TRUE(sms::parse_tp_deliver(m, sms::byte_view(pdu.data(), static_cast<std::int32_t>(pdu.size())),
                                              nullptr, error));
            // The received segment is rebuilt from the message alone, so reference, total and
            // sequence have to come from the header inside the user data.
            received.push_back(sms::segment_from(m));
            EXPECT_EQ(received.back().reference, 0x42u);
            EXPECT_EQ(received.back().total, segments.size());

            sms::tp_submit submit;
            sms::submit_from_segment(s, submit);
            EXPECT_EQ(submit.user_data_length, s.user_data_length);
            EXPECT_EQ(submit.data_coding_scheme, s.data_coding_scheme);
            EXPECT_EQ(submit.user_data_header_indicator, s.user_data_header_indicator);
            EXPECT_EQ(to_hex(submit.user_data.view()), to_hex(s.user_data.view()));

            // The part as it leaves: SMS-SUBMIT inside RP-DATA, the header flag in the first octet and
            // UDL with the user data at the end.
            submit.destination.digits = krel::string("+15551234");
            submit.destination.type_of_number = 1;
            submit.destination.numbering_plan = 1;
            sms::bytes tpdu;
            sms::write_tp_submit(submit, tpdu);
            // The header flag is bit 0x40 of the first octet, the same bit that deliver_of sets in
            // the other direction.
            EXPECT_EQ((tpdu[0] & 0x40) != 0, s.user_data_header_indicator);
            EXPECT_EQ(*sms::tp_message_type(tpdu.view()), 1);
            const std::string tpdu_hex = to_hex(tpdu.view());
            // The tail is taken by size: two digits for the length octet and two for each user
            // data octet. This avoids depending on the length of the fields in front.
            EXPECT_EQ(tpdu_hex.substr(tpdu_hex.size() - 2 - 2 * static_cast<std::size_t>(s.user_data.size())),
                      hex_byte(s.user_data_length) + to_hex(s.user_data.view()));
            sms::rp_mo_data relay;
            relay.message_reference = 7;
            relay.destination.digits = krel::string("+447785016005");
            relay.destination.type_of_number = 1;
            relay.destination.numbering_plan = 1;
            relay.user_data = tpdu;
            sms::bytes rp;
            sms::write_rp_mo_data(relay, rp);
            EXPECT_EQ(*sms::rp_message_type(rp.view()), 0);
            // Type 0 and reference 7 are followed by an empty originator address. The destination
            // is 07 octets long: type 91, then the twelve digits with each pair swapped, so 85 is
            // written 58. The message follows behind its own length octet.
            EXPECT_EQ(to_hex(rp.view()), "000700" "0791447758100650" + hex_byte(tpdu.size()) + tpdu_hex);
        }
        krel::string out;
        EXPECT_EQ(sms::join_segments(krel::array_const_ref<sms::user_data_segment>(
                                         received.data(), static_cast<std::int32_t>(received.size())),
                                     out),
                  sms::decode_result::ok);
        // The whole path is compared at the end: encoded, wrapped as received messages, parsed,
        // and joined back to the original text.
        EXPECT_EQ(str(out), texts[t]);
    }
}

TEST(SmsText, SixteenBitReferenceParts) {
    // Two UCS2 parts with a 16-bit reference element, as some service centres send them.
    const std::vector<unsigned char> first = from_hex("440481214300084210512143652309060804BEEF0201" "0048");
    const std::vector<unsigned char> second = from_hex("440481214300084210512143652309060804BEEF0202" "0069");
    std::vector<sms::user_data_segment> received;
    for (const auto* pdu : {&first, &second}) {
        record_fuzz_seed("sms_fuzz", fuzz_prefix(fuzz_seed::sms_deliver), *pdu);
        sms::tp_deliver m;
        krel::array_const_ref<char> error;
        ASSERT_TRUE(sms::parse_tp_deliver(m, sms::byte_view(pdu->data(), static_cast<std::int32_t>(pdu->size())),
                                          nullptr, error));
        received.push_back(sms::segment_from(m));
        // The full 16-bit value must come back; reading only one octet of it would also shift
        // total and sequence.
        EXPECT_EQ(received.back().reference, 0xBEEFu);
        EXPECT_EQ(received.back().total, 2);
    }
    krel::string out;
    EXPECT_EQ(sms::join_segments(krel::array_const_ref<sms::user_data_segment>(received.data(), 2), out),
              sms::decode_result::ok);
    EXPECT_EQ(str(out), "Hi");
}

// Without a concatenation element a received message counts as part 1 of 1 with reference 0, so it
// can be handled like any other segment. A status report yields a segment only if its parameter
// indicator announces user data.
TEST(SmsText, SegmentsFromDeliverAndStatusReport) {
    const std::vector<unsigned char> pdu = from_hex("040B911346610089F60000208062917314080CC8F71D14969741F977FD07");
    sms::tp_deliver m;
    krel::array_const_ref<char> error;
    ASSERT_TRUE(sms::parse_tp_deliver(m, sms::byte_view(pdu.data(), static_cast<std::int32_t>(pdu.size())), nullptr,
                                      error));
    const sms::user_data_segment s = sms::segment_from(m);
    EXPECT_EQ(s.reference, 0u);
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.sequence, 1);
    EXPECT_EQ(decode(s), "How are you?");

    sms::tp_status_report report;
    EXPECT_FALSE(sms::segment_from(report).has_value());
    // Bit 0x04 announces the user data length, and bit 0x02, still clear here, the coding scheme.
    report.parameter_indicator = 0x04;
    report.data_coding_scheme = 0x08; // not announced: read as 0
    report.user_data_length = 5;
    report.user_data = krel::array<unsigned char>({0xC8, 0x32, 0x9B, 0xFD, 0x06});
    const auto with_text = sms::segment_from(report);
    ASSERT_TRUE(with_text.has_value());
    EXPECT_EQ(with_text->data_coding_scheme, 0x00);
    EXPECT_EQ(decode(*with_text), "Hello");
    // With the coding scheme bit set as well, the 0x08 stored earlier takes effect, and the same
    // report now reads as UCS2 with its length in octets.
    report.parameter_indicator = 0x06;
    report.user_data = krel::array<unsigned char>({0x00, 0x4F, 0x00, 0x4B});
    report.user_data_length = 4;
    EXPECT_EQ(decode(*sms::segment_from(report)), "OK");
}

// The two lookups treat a number outside the table differently, on either side of the range:
// language_name returns a visible placeholder, language_text an empty text.
TEST(SmsText, LanguageNames) {
    EXPECT_EQ(str(krel::string(sms::language_name(0))), "Unspecified");
    EXPECT_EQ(str(krel::string(sms::language_name(sms::portuguese))), "Portuguese");
    EXPECT_EQ(str(krel::string(sms::language_name(13))), "Urdu");
    EXPECT_EQ(str(krel::string(sms::language_name(14))), "!!!");
    EXPECT_EQ(str(krel::string(sms::language_name(-1))), "!!!");
    EXPECT_EQ(str(krel::string(sms::language_text(sms::tamil))), "Tamil");
    EXPECT_TRUE(sms::language_text(14).empty());
    EXPECT_TRUE(sms::language_text(-3).empty());
}
