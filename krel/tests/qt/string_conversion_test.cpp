// Texts crossing between Qt's strings and the core library's: what survives a round trip, what is
// repaired on the way and how, and what is refused.

#include "Qt/krel_qt_str_utils.h"

#include "krel_exception.h"
#include "krel_string_cache.h"

#include <gtest/gtest.h>

#include <QChar>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

krel::array_const_ref<char> view_of(std::string_view text) { return krel::array_const_ref<char>(text); }

// Copies by length rather than up to a terminator, so NUL characters inside the text take part in
// the comparisons below.
std::string bytes(krel::array_const_ref<char> text) { return std::string(text.data(), static_cast<std::size_t>(text.size())); }

// Gives the UTF-16 code units of the QString, not its characters: a character outside the BMP
// counts as two, so "a", U+1F600, "z" gives four units. Taking size() units from utf16() also
// keeps NUL units.
std::vector<char16_t> units(const QString& text) {
    return std::vector<char16_t>(reinterpret_cast<const char16_t*>(text.utf16()),
                                 reinterpret_cast<const char16_t*>(text.utf16()) + text.size());
}

// Appends unit by unit without any decoding, so unpaired surrogates get into the QString as they
// are. Building the same text from UTF-8 would replace them before the conversion under test saw
// them.
QString from_units(std::initializer_list<char16_t> list) {
    QString text;
    for (char16_t unit : list)
        text.append(QChar(unit));
    return text;
}

// Well-formed UTF-8 as the Unicode standard defines it (no overlong forms, no surrogates, nothing
// beyond U+10FFFF), which is what the rest of the system takes every krel::string to be.
bool is_well_formed_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // Bounds for the second byte alone; later bytes of a sequence may be anything from 0x80 to
        // 0xBF. Some lead bytes narrow these bounds to shut out overlong forms, surrogates and
        // values that are too large.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b < 0x80) {
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // The range starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80,
            // which must be written as one byte.
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            // After 0xE0 a second byte below 0xA0 would give a value under U+0800, which fits in
            // two bytes.
            low = b == 0xE0 ? 0xA0 : 0x80;
            // After 0xED a second byte above 0x9F would give a surrogate: ED A0 80 would be
            // U+D800.
            high = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            // After 0xF0 a second byte below 0x90 would give a value under U+10000, which fits in
            // three bytes.
            low = b == 0xF0 ? 0x90 : 0x80;
            // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 would already be U+110000.
            high = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Reached by a continuation byte standing where a sequence should start, by 0xC0 and
            // 0xC1, and by 0xF5 and above.
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below could
        // read past the end.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

// Takes out each U+FFFD, written as the three bytes EF BF BD. The search starts again from the
// front after an erase, and it ends because each pass makes the text three bytes shorter.
std::string without_replacements(std::string text) {
    const std::string replacement = "\xEF\xBF\xBD";
    for (std::size_t at = text.find(replacement); at != std::string::npos; at = text.find(replacement))
        text.erase(at, replacement.size());
    return text;
}

TEST(QtStringBridge, EmptyTextsOfEveryKindGiveTheEmptyQString) {
    EXPECT_TRUE(krel::qt::to_qstring(krel::stable_array<char>()).isEmpty());
    EXPECT_TRUE(krel::qt::to_qstring(krel::array_const_ref<char>()).isEmpty());
    EXPECT_TRUE(krel::qt::to_qstring(krel::array_const_ref<char>(nullptr, 0)).isEmpty());
    EXPECT_TRUE(krel::qt::to_qstring(krel::string()).isEmpty());
    EXPECT_TRUE(krel::qt::to_qstring(krel::array_const_ref<char16_t>()).isEmpty());

    // Qt tells a null QString from an empty one; both have to come out as the same empty text.
    EXPECT_TRUE(krel::qt::to_string(QString()).empty());
    EXPECT_TRUE(krel::qt::to_string(QString("")).empty());
    EXPECT_TRUE(krel::qt::to_wstring(QString()).empty());
    EXPECT_TRUE(krel::qt::to_wstring(QString("")).empty());
}

TEST(QtStringBridge, ValidUtf8RoundTripsByteForByteFromEveryCoreLibraryKind) {
    // The literal "Gr\xC3\xBC\xC3\x9F" "e" is in two pieces because a hex escape would otherwise
    // take the "e" as one more digit. The s suffix keeps the NULs, which a plain literal turned
    // into std::string would stop at. The surrogate pair for U+1F600 comes from 0x1F600 - 0x10000
    // = 0xF600: the upper ten bits give 0xD83D, the lower ten 0xDE00.
    const struct {
        const char* name;
        std::string utf8;
        std::vector<char16_t> utf16;
    } cases[] = {
        {"ascii", "plain text", {u'p', u'l', u'a', u'i', u'n', u' ', u't', u'e', u'x', u't'}},
        {"latin", "Gr\xC3\xBC\xC3\x9F" "e", {u'G', u'r', 0x00FC, 0x00DF, u'e'}},
        {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC", {0x65E5, 0x672C}},
        {"outside the BMP", "a\xF0\x9F\x98\x80z", {u'a', 0xD83D, 0xDE00, u'z'}},
        {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"NUL inside", "a\0b"s, {u'a', 0, u'b'}},
        {"NUL at both ends", "\0mid\0"s, {0, u'm', u'i', u'd', 0}},
        {"only NUL", "\0"s, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const krel::string owned(view_of(c.utf8));
        const krel::stable_array<char> shared(view_of(c.utf8));
        const QString from_range = krel::qt::to_qstring(view_of(c.utf8));

        EXPECT_EQ(units(from_range), c.utf16);
        EXPECT_EQ(units(krel::qt::to_qstring(owned)), c.utf16);
        EXPECT_EQ(units(krel::qt::to_qstring(shared)), c.utf16);
        EXPECT_EQ(bytes(krel::qt::to_string(from_range)), c.utf8);

        const krel::array<char16_t> wide = krel::qt::to_wstring(from_range);
        // The wide form must hold the same units, and the next check turns it back into an equal
        // QString, which closes the round trip through UTF-16 as well.
        EXPECT_EQ(std::vector<char16_t>(wide.begin(), wide.end()), c.utf16);
        EXPECT_EQ(krel::qt::to_qstring(wide), from_range);
    }
}

TEST(QtStringBridge, ConversionsCopyAndShareNothingWithTheirSource) {
    krel::string source(view_of("source"));
    const QString converted = krel::qt::to_qstring(source);
    // Had the QString kept pointing at the source's characters, it would now read "Xource".
    source[0] = 'X';
    EXPECT_EQ(converted, QString("source"));

    QString text("text");
    krel::string back = krel::qt::to_string(text);
    text[0] = QChar('X');
    EXPECT_EQ(bytes(back), "text");
}

TEST(QtStringBridge, ARangeIsReadToItsLengthNeitherShorterAtANulNorPastIt) {
    // The range ends before the terminator of the buffer it points into, and holds a NUL of its own.
    const char buffer[] = "ab\0cdEF";
    // Five units cover a, b, NUL, c and d. Stopping at the NUL would give two, running on to the
    // buffer's terminator seven.
    const QString text = krel::qt::to_qstring(krel::array_const_ref<char>(buffer, 5));
    EXPECT_EQ(units(text), (std::vector<char16_t>{u'a', u'b', 0, u'c', u'd'}));
}

TEST(QtStringBridge, InvalidUtf8BecomesReplacementCharactersAndKeepsTheValidTextAround) {
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"stray continuation byte", "a\x80z"},
        {"byte that never starts a sequence", "a\xFFz"},
        {"sequence cut at the end", "az\xC3"},
        {"four-byte sequence cut short", "a\xF0\x9F\x98z"},
        {"overlong slash", "a\xC0\xAFz"},
        {"encoded surrogate", "a\xED\xA0\x80z"},
        {"beyond U+10FFFF", "a\xF4\x90\x80\x80z"},
        {"NUL between invalid bytes", "\xFE\0\xFE"s},
        {"nothing valid at all", "\xC3\xC3\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString decoded = krel::qt::to_qstring(view_of(c.input));
        // Asks for at least one replacement character and not for a number of them, so how many a
        // broken sequence turns into is left open.
        EXPECT_TRUE(decoded.contains(QChar(QChar::ReplacementCharacter)));

        const std::string utf8 = bytes(krel::qt::to_string(decoded));
        EXPECT_TRUE(is_well_formed_utf8(utf8));

        // Every multi-byte sequence in these cases is broken, so the valid part is the ASCII bytes; it
        // is what remains once the replacements are taken out.
        std::string valid_part;
        // For a, ED, A0, 80, z this collects "az". In the case with a NUL between two bad bytes
        // the NUL itself is the valid part, and for three C3 bytes nothing is left.
        for (char byte : c.input) {
            if (static_cast<unsigned char>(byte) < 0x80)
                valid_part += byte;
        }
        EXPECT_EQ(without_replacements(utf8), valid_part);
    }
}

TEST(QtStringBridge, UnpairedSurrogatesAreWrittenAsReplacementCharactersNeverAsQuestionMarks) {
    const std::string fffd = "\xEF\xBF\xBD";
    // In D83D D83D DE00 the first high surrogate has no low one right after it and is replaced,
    // while the second forms U+1F600 with DE00. The case that ends in "?" has a real question
    // mark, which has to stay apart from the replacement before it.
    const struct {
        const char* name;
        QString input;
        std::string utf8;
    } cases[] = {
        {"high surrogate at the end", from_units({u'a', 0xD83D}), "a" + fffd},
        {"low surrogate at the start", from_units({0xDE00, u'a'}), fffd + "a"},
        {"pair in the wrong order", from_units({0xDE00, 0xD83D}), fffd + fffd},
        {"two high surrogates before a low one", from_units({0xD83D, 0xD83D, 0xDE00}), fffd + "\xF0\x9F\x98\x80"},
        {"lone surrogate after a valid pair", from_units({0xD83D, 0xDE00, 0xDC00, u'?'}), "\xF0\x9F\x98\x80" + fffd + "?"},
        {"only a high surrogate", from_units({0xDBFF}), fffd},
        {"valid pair untouched", from_units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = c.input;
        const std::string utf8 = bytes(krel::qt::to_string(c.input));
        EXPECT_EQ(utf8, c.utf8);
        EXPECT_TRUE(is_well_formed_utf8(utf8));
        // The caller's text is left as it was.
        EXPECT_EQ(units(c.input), units(before));
        // The wide form is the code units themselves, unpaired ones included.
        const krel::array<char16_t> wide = krel::qt::to_wstring(c.input);
        EXPECT_EQ(std::vector<char16_t>(wide.begin(), wide.end()), units(c.input));
    }
}

TEST(QtStringBridge, WideTextIsTakenUnitForUnitWithNoByteOrderMarkHandling) {
    // U+FFFE is U+FEFF with its bytes swapped. A decoder that honours byte order marks would drop
    // a leading U+FEFF, leaving nothing of the text that holds it alone, and would swap the bytes
    // of the units after U+FFFE.
    const struct {
        const char* name;
        std::vector<char16_t> input;
    } cases[] = {
        {"leading U+FEFF", {0xFEFF, u'a', u'b'}},
        {"leading U+FFFE", {0xFFFE, u'a', u'b'}},
        {"U+FEFF alone", {0xFEFF}},
        {"lone surrogates", {0xDC00, u'x', 0xD800}},
        {"NUL", {u'a', 0, u'b'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = krel::qt::to_qstring(
            krel::array_const_ref<char16_t>(c.input.data(), static_cast<std::int32_t>(c.input.size())));
        EXPECT_EQ(units(text), c.input);
    }
}

TEST(QtStringBridge, LengthsBeyondTheCoreLibrarysArrayLimitAreRefused) {
    const std::int32_t limit = krel::string::capacity_limit();
    // Lengths are checked as plain numbers, so no text of such a size is made. The sum limit + 1
    // is computed in qsizetype, where it cannot overflow 32 bits. The low 32 bits of 1 << 40 are
    // all zero, so a check made after narrowing to 32 bits would take that length for 0.
    const struct {
        qsizetype length;
        bool refused;
    } cases[] = {
        {0, false},
        {1, false},
        {limit, false},
        {qsizetype{limit} + 1, true},
        {qsizetype{0x7FFFFFFF} + 1, true},
        {qsizetype{1} << 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        if (!c.refused) {
            EXPECT_EQ(krel::qt::hidden::checked_length(c.length, limit), c.length);
            continue;
        }
        // Caught by hand because the message is compared too. ADD_FAILURE records the failure
        // without throwing, so an accepted length is reported and the loop goes on.
        try {
            krel::qt::hidden::checked_length(c.length, limit);
            ADD_FAILURE() << "accepted";
        } catch (const krel::general_exception& e) {
            krel::string message;
            e.message(message);
            EXPECT_EQ(bytes(message), "Requested capacity too large");
        }
    }
}

TEST(UpperCaseSharedText, OnlyAsciiLettersChangeForEveryByteValue) {
    // The counter is an int so that it can reach 256 and end the loop; a char could not. Zero is
    // left out.
    for (int value = 1; value < 256; ++value) {
        SCOPED_TRACE(value);
        const char byte = static_cast<char>(value);
        // The length is given because a single char has no terminator after it.
        krel::stable_array<char> text(krel::array_const_ref<char>(&byte, 1));
        const krel::stable_array<char> upper = krel::to_upper_shared(text);
        // Letters move by the distance between the two alphabets, so 'q' (0x71) becomes 'Q'
        // (0x51). Bytes from 0x80 up are expected back unchanged, whatever the locale says about
        // them.
        const char expected = value >= 'a' && value <= 'z' ? static_cast<char>(value - 'a' + 'A') : byte;
        ASSERT_EQ(upper.size(), 1);
        EXPECT_EQ(upper[0], expected);
        EXPECT_EQ(text[0], expected);
    }
}

TEST(UpperCaseSharedText, ReplacesTheReferenceAndSharesTheCachedText) {
    // "é" stays as its two UTF-8 bytes; the hyphen and the digits stay too.
    krel::stable_array<char> first("caf\xC3\xA9-latte-42");
    const krel::stable_array<char> returned = krel::to_upper_shared(first);
    EXPECT_EQ(first, "CAF\xC3\xA9-LATTE-42");
    // Equal addresses, not just equal characters: the argument and the result hold one shared
    // text, and the cache look-up on the next line finds that same one.
    EXPECT_EQ(returned.data(), first.data());
    EXPECT_EQ(krel::string_cache::find(view_of("CAF\xC3\xA9-LATTE-42")).data(), first.data());

    // A different spelling with the same upper case. It must end up on the text that first still
    // holds, not on a second copy.
    krel::stable_array<char> second("Caf\xC3\xA9-Latte-42");
    krel::to_upper_shared(second);
    EXPECT_EQ(second.data(), first.data());

    krel::stable_array<char> empty;
    const krel::stable_array<char> still_empty = krel::to_upper_shared(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(still_empty.empty());
    EXPECT_EQ(still_empty.data(), krel::stable_array<char>().data());
}

TEST(UpperCaseSharedText, TheOldTextIsReleasedAndTheNewOneCountedForBothHolders) {
    // A text used nowhere else in these tests, so that no other holder disturbs the counts.
    krel::stable_array<char> text(krel::array_const_ref<char>("only-here-9f31c2"));
    // A second holder keeps the old text alive after the call has replaced the first, so its count
    // and characters can still be read.
    const krel::stable_array<char> old = text;
    const std::int32_t old_count = old.use_count();

    const krel::stable_array<char> returned = krel::to_upper_shared(text);
    // Compared with the count taken before the call, so the check does not depend on how many
    // references the cache itself keeps.
    EXPECT_EQ(old.use_count(), old_count - 1);
    EXPECT_EQ(old, "only-here-9f31c2");
    // The cache, the replaced reference and the returned one.
    EXPECT_EQ(returned.use_count(), 3);
}

} // namespace
