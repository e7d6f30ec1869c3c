// Translation arguments: what the QML side's values become, how a QML count is read, and what a moved
// argument leaves behind.

#include "Qt/krel_qt_str_utils.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QChar>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariant>
#include <QVariantList>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

using krel::qt::translation_arg;

// Failure text for one argument. The index comes first because two alternatives can print alike:
// int 42 and the text "42" differ in nothing else. The get_if calls cover the four kinds an
// element of the QML list turns into in these tests. An argument of another kind shows just its
// index. A double prints with six decimals, so 2.5 reads 2.500000.
std::string describe(const translation_arg& value) {
    std::string out = "alternative " + std::to_string(value.index()) + ": ";
    if (const auto* text = value.get_if<QString>())
        out += text->toStdString();
    else if (const auto* number = value.get_if<int>())
        out += std::to_string(*number);
    else if (const auto* real = value.get_if<double>())
        out += std::to_string(*real);
    else if (const auto* truth = value.get_if<bool>())
        out += *truth ? "true" : "false";
    return out;
}

// QVariant has no constructor for short or long: a short would be promoted to int and a long would
// be ambiguous. Going through fromValue keeps the exact type T in the variant, which is what the
// rows for the narrow and long types need.
template <class T> QVariant variant_of(T value) { return QVariant::fromValue(value); }

// Runs one list through to_translation_args and compares it slot by slot with the table, so the
// order and the number of the arguments are checked together with the conversion of each type.
TEST(QmlTranslationArguments, EachElementBecomesTheAlternativeOfItsType) {
    // UTC keeps the text of the date the same in whatever time zone the test runs.
    const QDateTime when(QDate(2024, 5, 17), QTime(10, 20, 30), Qt::UTC);
    // Integers that fit an int become one whatever their width or sign, and the others become
    // their decimal digits as text. A float widens to double. Characters, byte arrays and dates
    // turn into text, while an invalid variant and a list give an empty text. The final check
    // finds the date row as the third from the end, so a new row has to go in before the date or
    // that index must move with it.
    const struct {
        const char* name;
        QVariant element;
        translation_arg expected;
    } cases[] = {
        {"bool true", QVariant(true), translation_arg(true)},
        {"bool false", QVariant(false), translation_arg(false)},
        {"int", QVariant(42), translation_arg(42)},
        {"negative int", QVariant(-42), translation_arg(-42)},
        {"short", variant_of<short>(-5), translation_arg(-5)},
        {"unsigned short", variant_of<unsigned short>(65535), translation_arg(65535)},
        {"unsigned int in range", QVariant(7u), translation_arg(7)},
        {"long", variant_of<long>(-123456), translation_arg(-123456)},
        {"unsigned long", variant_of<unsigned long>(99), translation_arg(99)},
        {"long long", QVariant(qlonglong{-2147483648LL}), translation_arg(std::numeric_limits<int>::min())},
        {"unsigned long long", QVariant(qulonglong{2147483647ULL}), translation_arg(std::numeric_limits<int>::max())},
        // Qt's conversion to int would keep the low 32 bits and show another number.
        {"unsigned int beyond int", QVariant(3000000000u), translation_arg(QString("3000000000"))},
        {"long long beyond int", QVariant(qlonglong{5000000000LL}), translation_arg(QString("5000000000"))},
        {"long long below int", QVariant(qlonglong{-5000000000LL}), translation_arg(QString("-5000000000"))},
        {"long long of 2^40", QVariant(qlonglong{1} << 40), translation_arg(QString("1099511627776"))},
        {"largest unsigned long long", QVariant(std::numeric_limits<qulonglong>::max()),
         translation_arg(QString("18446744073709551615"))},
        {"double", QVariant(2.5), translation_arg(2.5)},
        {"float", QVariant(1.5f), translation_arg(1.5)},
        {"text", QVariant(QString("x")), translation_arg(QString("x"))},
        {"non-ASCII text", QVariant(QString::fromUtf8("\xF0\x9F\x98\x80")), translation_arg(QString::fromUtf8("\xF0\x9F\x98\x80"))},
        {"character", QVariant(QChar(u'z')), translation_arg(QString("z"))},
        {"byte array", QVariant(QByteArray("ab")), translation_arg(QString("ab"))},
        {"date and time", QVariant(when), translation_arg(QVariant(when).toString())},
        {"invalid value", QVariant(), translation_arg(QString())},
        {"list", QVariant(QVariantList{1, 2}), translation_arg(QString())},
    };
    // A QVariantList inside the table is appended as a single element, since it is wrapped in a
    // QVariant; it does not spread its two numbers over the list.
    QVariantList list;
    for (const auto& c : cases)
        list.append(c.element);

    const krel::array<translation_arg> arguments = krel::qt::to_translation_args(list);

    // Has to stop the test on a mismatch, because the loop below indexes the arguments by table
    // row. Equal sizes also show that the invalid value and the list still take a slot, so later
    // arguments keep their numbers.
    ASSERT_EQ(arguments.size(), static_cast<std::int32_t>(std::size(cases)));
    std::int32_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const translation_arg& got = arguments[i++];
        // Compared inside EXPECT_TRUE so that describe supplies the message for both sides.
        EXPECT_TRUE(got == c.expected) << describe(got) << " instead of " << describe(c.expected);
    }
    // The date is shown as text that names it.
    EXPECT_TRUE(arguments[std::size(cases) - 3].get<QString>().contains("2024-05-17"));
}

// No elements must give no arguments, as opposed to the one empty text that an invalid element
// gives.
TEST(QmlTranslationArguments, AnEmptyListGivesNoArguments) {
    EXPECT_TRUE(krel::qt::to_translation_args(QVariantList()).empty());
}

// A count that does not convert gives an empty optional. One that converts is rounded if it has a
// fraction, and held at the nearest int limit if it is too large or too small.
TEST(QmlTranslationArguments, TheCountIsUsedOnlyWhenItConvertsToAnInteger) {
    const int lowest = std::numeric_limits<int>::min();
    const int highest = std::numeric_limits<int>::max();
    // An empty expected value means that there is no count, which is not the same as a count of 0.
    // The row for 2^32 + 1 shows why the limits matter: its low 32 bits are 1, so a plain cut
    // would pass for a single item, while 3000000000 would turn into -1294967296.
    const struct {
        const char* name;
        QVariant count;
        krel::optional<int> expected;
    } cases[] = {
        {"undefined", QVariant(), {}},
        {"null", QVariant::fromValue(nullptr), {}},
        {"text that is no number", QVariant(QString("many")), {}},
        {"empty text", QVariant(QString()), {}},
        {"list", QVariant(QVariantList{3}), {}},
        {"NaN", QVariant(std::nan("")), {}},
        {"int", QVariant(3), 3},
        {"zero", QVariant(0), 0},
        {"negative", QVariant(-4), -4},
        {"text of a number", QVariant(QString("7")), 7},
        {"whole double", QVariant(12.0), 12},
        {"fraction rounds to nearest", QVariant(2.7), 3},
        {"half rounds away from zero", QVariant(-2.5), -3},
        {"float", QVariant(1.0f), 1},
        {"bool", QVariant(true), 1},
        // Qt's conversion would wrap these to unrelated numbers, some of them 1 or negative.
        {"double beyond int", QVariant(1e12), highest},
        {"double below int", QVariant(-1e12), lowest},
        {"infinity", QVariant(std::numeric_limits<double>::infinity()), highest},
        {"long long of 2^32 + 1", QVariant((qlonglong{1} << 32) + 1), highest},
        {"long long below int", QVariant(qlonglong{-5000000000LL}), lowest},
        {"unsigned int beyond int", QVariant(3000000000u), highest},
        {"unsigned long long in range", QVariant(qulonglong{5}), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const krel::optional<int> got = krel::qt::to_translation_count(c.count);
        // Presence is settled first and ends the test when it differs, so the dereferences below
        // run with both optionals filled.
        ASSERT_EQ(bool(got), bool(c.expected));
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

// A moved-from argument still reports the alternative it held, but with an empty value. Both move
// construction and move assignment are used, across text kinds that own their characters and a
// range that merely points at them.
TEST(TranslationArgument, AMovedArgumentIsLeftEmptyInItsOwnKind) {
    // The range arguments point into this string and do not copy it, so it has to outlive them.
    const std::string backing = "range";
    translation_arg qt_text(QString("qt"));
    translation_arg owned(krel::string(krel::array_const_ref<char>("owned text that is long enough")));
    translation_arg range(krel::array_const_ref<char>(backing.data(), 5));
    translation_arg shared(krel::stable_array<char>("shared"));
    translation_arg fixed("fixed");

    translation_arg a(std::move(qt_text));
    translation_arg b(std::move(owned));
    translation_arg c(std::move(range));
    // One assignment target starts out default-constructed and the next holds an int, so
    // assignment is seen replacing an alternative of another type.
    translation_arg d;
    d = std::move(shared);
    translation_arg e(42);
    e = std::move(fixed);

    EXPECT_EQ(a.get<QString>(), QString("qt"));
    EXPECT_EQ(b.get<krel::string>(), krel::string(krel::array_const_ref<char>("owned text that is long enough")));
    // Equal pointers show that the range still looks at the original characters after the move.
    EXPECT_EQ(c.get<krel::array_const_ref<char>>().data(), backing.data());
    EXPECT_EQ(d.get<krel::stable_array<char>>(), "shared");
    EXPECT_STREQ(e.get<const char*>(), "fixed");

    // Each holds check is an ASSERT because the get after it needs exactly that alternative.
    ASSERT_TRUE(qt_text.holds<QString>());
    EXPECT_TRUE(qt_text.get<QString>().isEmpty());
    ASSERT_TRUE(owned.holds<krel::string>());
    // Stronger than a length of 0: the source has the same data pointer as a newly made string, so
    // nothing of the old buffer is left in it.
    EXPECT_EQ(owned.get<krel::string>().data(), krel::string().data());
    ASSERT_TRUE(range.holds<krel::array_const_ref<char>>());
    EXPECT_EQ(range.get<krel::array_const_ref<char>>().size(), 0);
    // Moving a pointer and a size would normally leave both in place. Here the source must equal a
    // default range, so it no longer points into the backing string.
    EXPECT_EQ(range.get<krel::array_const_ref<char>>().data(), krel::array_const_ref<char>().data());
    ASSERT_TRUE(shared.holds<krel::stable_array<char>>());
    EXPECT_TRUE(shared.get<krel::stable_array<char>>().empty());

    // A range moved by assignment is emptied too, and an argument moved into itself keeps its value.
    translation_arg f(krel::array_const_ref<char>(backing.data(), 2));
    translation_arg g;
    g = std::move(f);
    EXPECT_EQ(g.get<krel::array_const_ref<char>>().size(), 2);
    EXPECT_EQ(f.get<krel::array_const_ref<char>>().size(), 0);
    translation_arg& self = g;
    // Assigning through a reference avoids the compiler's self-move warning. An assignment that
    // emptied its source without looking for this case would leave g with size 0.
    g = std::move(self);
    EXPECT_EQ(g.get<krel::array_const_ref<char>>().size(), 2);

    // Unlike a move, reset leaves no alternative behind at all.
    d.reset();
    EXPECT_TRUE(d.valueless());
}

} // namespace
