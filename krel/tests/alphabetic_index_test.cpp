#include "krel_alphabetic_index.h"

#include "detail/krel_icu_functions.h"
#include "krel_exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using krel::optional;
using krel::string_ref;
namespace icu = krel::icu;

std::string labels_of(icu::alphabetic_index& index) {
    std::string out;
    for (std::int32_t i = 0; i < index.bucket_count(); ++i) {
        if (i > 0)
            out += ' ';
        out += index.bucket_at(i).label.c_str();
    }
    return out;
}

std::u16string u16(krel::array_const_ref<char16_t> units) {
    return std::u16string(units.data(), static_cast<std::size_t>(units.size()));
}

// The labels as ICU 72's own alphabetic index shows them for these locales (its "…" written "...").
// Russian keeps no separate "Ё": it differs from "Е" by an accent only.
TEST(AlphabeticIndex, LabelsOfLocales) {
    static const struct {
        const char* locale;
        const char* labels;
    } cases[] = {
        {"en", "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z ..."},
        {"de", "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z ..."},
        {"sv", "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z Å Ä Ö ..."},
        {"tr", "... A B C Ç D E F G H I İ J K L M N O Ö P Q R S Ş T U Ü V W X Y Z ..."},
        {"pl", "... A B C Ć D E F G H I J K L Ł M N O Ó P Q R S Ś T U V W X Y Z Ź Ż ..."},
        {"cs", "... A B C Č D E F G H CH I J K L M N O P Q R Ř S Š T U V W X Y Z Ž ..."},
        {"ru", "... А Б В Г Д Е Ж З И Й К Л М Н О П Р С Т У Ф Х Ц Ч Ш Щ Ы Э Ю Я ..."},
        {"el", "... Α Β Γ Δ Ε Ζ Η Θ Ι Κ Λ Μ Ν Ξ Ο Π Ρ Σ Τ Υ Φ Χ Ψ Ω ..."},
        {"ja", "... あ か さ た な は ま や ら わ ..."},
        {"ko", "... ㄱ ㄴ ㄷ ㄹ ㅁ ㅂ ㅅ ㅇ ㅈ ㅊ ㅋ ㅌ ㅍ ㅎ ..."},
        {"zh", "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        icu::alphabetic_index index{string_ref(c.locale)};
        EXPECT_EQ(labels_of(index), c.labels);
    }
}

// Sections as ICU 72's own alphabetic index gives them, except where noted: names of another script
// go to the overflow section, digits and punctuation to the underflow one.
TEST(AlphabeticIndex, NamesToSections) {
    static const struct {
        const char* locale;
        const char* name;
        const char* label;
    } cases[] = {
        {"en", "Anna", "A"},
        {"en", "anna", "A"},
        {"en", "Émile", "E"},
        {"en", "Æsir", "A"},
        {"en", "Łukasz", "L"},
        {"en", "Øyvind", "O"},
        {"en", "Zoë", "Z"},
        {"en", "zz", "Z"},
        {"en", "42 Club", "..."},
        {"en", "@home", "..."},
        {"en", "", "..."},
        {"en", "Ωmega", "..."},
        {"en", "Владимир", "..."},
        {"en", "张伟", "..."},
        {"de", "Müller", "M"},
        {"de", "Ärger", "A"},
        {"de", "Özil", "O"},
        {"de", "Straße", "S"},
        {"sv", "Åsa", "Å"},
        {"sv", "Ängel", "Ä"},
        {"sv", "Ævar", "Ä"},
        {"sv", "Örjan", "Ö"},
        {"sv", "Øberg", "Ö"},
        {"sv", "Üllo", "Y"},
        {"sv", "Zorro", "Z"},
        {"tr", "ılgaz", "I"},
        {"tr", "Ismail", "I"},
        {"tr", "İstanbul", "İ"},
        {"tr", "Çelik", "Ç"},
        {"tr", "Şahin", "Ş"},
        {"cs", "Chudý", "CH"},
        {"cs", "Cibulka", "C"},
        {"cs", "Hrad", "H"},
        {"cs", "Čapek", "Č"},
        {"cs", "Řehoř", "Ř"},
        {"ru", "Анна", "А"},
        {"ru", "Елена", "Е"},
        {"ru", "Ёлкин", "Е"},
        {"ru", "Жанна", "Ж"},
        {"ru", "Щукин", "Щ"},
        {"ru", "Яна", "Я"},
        {"ru", "42", "..."},
        {"ru", "Ivan", "..."}, // Russian sorts Cyrillic before every other script
        {"el", "Αλέξανδρος", "Α"},
        {"el", "άλφα", "Α"},
        {"el", "Ευάγγελος", "Ε"},
        {"el", "Ωμέγα", "Ω"},
        {"el", "Anna", "..."},
        {"el", "Илья", "..."},
        {"ja", "あおき", "あ"},
        {"ja", "たなか", "た"},
        {"ja", "タナカ", "た"},
        {"ja", "わたなべ", "わ"},
        {"ja", "Tanaka", "..."},
        {"ja", "田中", "..."},
        // The overflow section starts after everything beginning with the last label, "わ" itself;
        // ICU's own index puts the rest of its row ("を", "ん") under "わ" as well.
        {"ja", "ん", "..."},
        {"ko", "김민수", "ㄱ"},
        {"ko", "박지성", "ㅂ"},
        {"ko", "이영희", "ㅇ"},
        {"ko", "하나", "ㅎ"},
        {"ko", "田中", "ㅈ"}, // Korean collation sorts Han by its Hangul reading
        {"ko", "Kim", "..."},
        {"zh", "Anna", "A"},
        {"zh", "Zoe", "Z"},
        // Chinese collation sorts every ideograph before the Latin letters, so without pinyin
        // sections of its own a Chinese name lands before "A" (ICU's own index uses the pinyin
        // boundaries of its tailoring instead).
        {"zh", "张伟", "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ": " + c.name);
        icu::alphabetic_index index{string_ref(c.locale)};
        const std::int32_t number = index.bucket_index(c.name);
        ASSERT_GE(number, 0);
        EXPECT_EQ(std::string(index.bucket_at(number).label.c_str()), c.label);
    }
}

TEST(AlphabeticIndex, UnderflowAndOverflowSections) {
    icu::alphabetic_index index{string_ref("en")};
    ASSERT_EQ(index.bucket_count(), 28);
    const icu::bucket& first = index.bucket_at(0);
    const icu::bucket& a = index.bucket_at(1);
    const icu::bucket& last = index.bucket_at(27);
    EXPECT_EQ(first.type, icu::bucket_type::underflow);
    EXPECT_TRUE(first.lower_bound.empty());
    EXPECT_EQ(a.type, icu::bucket_type::normal);
    EXPECT_EQ(u16(a.lower_bound.view()), u"A");
    EXPECT_EQ(last.type, icu::bucket_type::overflow);
    EXPECT_EQ(u16(last.lower_bound.view()), u"Z\uFFFF");
    // Both "..." labels are one shared text.
    EXPECT_EQ(first.label.data(), last.label.data());
    EXPECT_EQ(index.bucket_index("42"), 0);
    EXPECT_EQ(index.bucket_index("Zzzzzz"), 26);
    EXPECT_EQ(index.bucket_index("Ωmega"), 27);
}

TEST(AlphabeticIndex, LocalesWithoutIndexLetters) {
    static const struct {
        const char* locale;
        const char* labels;
    } cases[] = {
        // No letters at all (root): A to Z.
        {"root", "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z ..."},
        {"", "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z ..."},
        // Latin standard letters: the locale's own (its accented ones merge with their base letter)
        // and A to Z, in the locale's order: Hawaiian puts its vowels first and has the ʻokina.
        {"gsw", "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z ..."},
        {"haw", "... A E I O U B C D F G H J K L M N P Q R S T V W ʻ X Y Z ..."},
        // Other scripts: the locale's letters alone.
        {"uz_Cyrl", "... А Б В Г Ғ Д Е Ж З И Й К Қ Л М Н О П Р С Т У Ф Х Ҳ Ч Ш Ъ Э Ю Я ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        icu::alphabetic_index index{string_ref(c.locale)};
        EXPECT_EQ(labels_of(index), c.labels);
    }
    icu::alphabetic_index hawaiian{string_ref("haw")};
    EXPECT_EQ(std::string(hawaiian.bucket_at(hawaiian.bucket_index("ʻAkaka")).label.c_str()), "ʻ");
    EXPECT_EQ(std::string(hawaiian.bucket_at(hawaiian.bucket_index("Keoni")).label.c_str()), "K");
}

// Vai's letters are one range of 269 syllables (U+A500 to U+A60C) and five more: the range gives
// every eighth syllable and its last one.
TEST(AlphabeticIndex, LargeRangesAreSampled) {
    icu::alphabetic_index index{string_ref("vai")};
    std::vector<std::u16string> labels;
    for (std::int32_t i = 1; i + 1 < index.bucket_count(); ++i)
        labels.push_back(u16(index.bucket_at(i).lower_bound.view()));
    auto has = [&](char16_t c) {
        return std::find(labels.begin(), labels.end(), std::u16string(1, c)) != labels.end();
    };
    EXPECT_EQ(labels.front(), u"\uA500");
    for (char16_t c = 0xA500; c <= 0xA608; c += 8) {
        // U+A558 collates equal to U+A610, which sorts before it and is kept in its place.
        if (c != 0xA558) {
            EXPECT_TRUE(has(c)) << std::hex << unsigned(c);
        }
    }
    EXPECT_TRUE(has(0xA60C));
    EXPECT_TRUE(has(0xA610));
    EXPECT_FALSE(has(0xA501));
    EXPECT_FALSE(has(0xA60B));
    // 34 samples, the range end and five more, less the one that collates equal.
    EXPECT_EQ(labels.size(), 39u);
}

TEST(AlphabeticIndex, AddedLabelsAreUpperCasedAndRebuildTheSections) {
    icu::alphabetic_index index{string_ref("en")};
    EXPECT_EQ(index.bucket_index("Ωmega"), 27);
    index.add_label("ω");
    index.add_label("");
    index.add_label("ä");      // "Ä", one letter with "A"
    index.add_label("\u0301"); // a lone accent collates like nothing and is dropped
    index.add_label("b");      // "B" again
    ASSERT_EQ(index.bucket_count(), 29);
    EXPECT_EQ(std::string(index.bucket_at(27).label.c_str()), "Ω");
    EXPECT_EQ(index.bucket_index("Ωmega"), 27);
    EXPECT_EQ(index.bucket_index("Zoë"), 26);
    EXPECT_EQ(index.bucket_index("Ärger"), 1);
    EXPECT_EQ(index.bucket_at(28).type, icu::bucket_type::overflow);
    EXPECT_EQ(u16(index.bucket_at(28).lower_bound.view()), u"Ω\uFFFF");
}

// 130 labels (A to Z, and "AA" to "DZ", which sort in plain letter order among them: A, AA ... AZ, B,
// BA ... DZ, E ... Z) keep 99, taken at i * 129 / 98 for i = 0 ... 98: "A", "AA", "AB", "AC", then
// "AE" (position 5), ..., and "Z" last.
TEST(AlphabeticIndex, AtMost99LabelsSpreadEvenly) {
    icu::alphabetic_index index{string_ref("en")};
    for (char first = 'A'; first <= 'D'; ++first) {
        for (char second = 'A'; second <= 'Z'; ++second) {
            const char label[] = {first, second, 0};
            index.add_label(label);
        }
    }
    ASSERT_EQ(index.bucket_count(), 101);
    EXPECT_EQ(labels_of(index).substr(0, 19), "... A AA AB AC AE A");
    EXPECT_EQ(std::string(index.bucket_at(99).label.c_str()), "Z");
    EXPECT_EQ(index.bucket_at(100).type, icu::bucket_type::overflow);
    EXPECT_EQ(index.bucket_index("Adams"), 4);
}

TEST(AlphabeticIndex, SectionNumbersOutsideTheIndexRaise) {
    icu::alphabetic_index index{string_ref("en")};
    EXPECT_THROW(index.bucket_at(-1), krel::general_exception);
    EXPECT_THROW(index.bucket_at(28), krel::general_exception);
    EXPECT_NO_THROW(index.bucket_at(27));
}

TEST(AlphabeticIndex, WithoutIcuFallsBackToAToZInCodeUnitOrder) {
    auto table = icu::hidden::linked_functions();
    table.ulocdata_open = nullptr;
    table.ucol_open = nullptr;
    table.u_strToUpper = nullptr;
    icu::hidden::scoped_function_table replaced(table);
    icu::alphabetic_index index{string_ref("sv")};
    EXPECT_EQ(labels_of(index), "... A B C D E F G H I J K L M N O P Q R S T U V W X Y Z ...");
    EXPECT_EQ(index.bucket_index("Bob"), 2);
    EXPECT_EQ(index.bucket_index("0815"), 0);
    // Without a collator lower case sorts after every capital, as in plain code-unit order.
    EXPECT_EQ(index.bucket_index("bob"), 27);
    // Without case mapping a label is taken as it is.
    index.add_label("ω");
    EXPECT_EQ(std::string(index.bucket_at(27).label.c_str()), "ω");
}

} // namespace
