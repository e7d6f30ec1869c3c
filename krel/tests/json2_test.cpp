/*
 * Exercises the json2 value type, its reader and its writer, mostly by parsing a text and
 * comparing what the value prints as. Where compact text would hide a difference, such as the kind
 * of a null or the bits of a double, the tests ask the value itself or flatten it into typed
 * lines. Several tests read the same text into krel::json::object too, since both models must
 * agree. Outside references are strtod for doubles and Python's json module for whole documents.
 * Random inputs come from generators with fixed seeds, so a failure repeats on the next run.
 */
#include "krel_json.h"
#include "krel_json2.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"
#include "krel_json_parser.h"

#include "fuzz_seed_support.h"
#include "json_test_support.h"
#include "krel_exception.h"
#include "krel_formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using json_test::str;
using json_test::view;
using krel::json2::object;

// Dictionary members come out in key order without white space, so the text does not depend on how
// the value was built. NaN and the infinities print as null, so tests about those must look at the
// value.
std::string compact(const object& v) {
    krel::string out;
    krel::json2::format(out, v, krel::json2::format_options());
    return str(out);
}

std::string pretty(const object& v) {
    krel::string out;
    krel::json2::format(out, v, krel::json2::format_options("pretty"));
    return str(out);
}

// Parses the whole text as one value; the rest must be empty.
bool parse_all(object& v, const std::string& text) {
    krel::array_const_ref<char> rest;
    // Parsing succeeds when a value starts the text, even if more follows: "true false" reads as
    // true and leaves " false". Asking for the rest is what turns this into a check of the whole
    // text.
    return object::parse(v, view(text), &rest) && rest.size() == 0;
}

object parsed(const std::string& text) {
    object v;
    // A failure is reported but does not stop the caller, which then works with a partly read
    // value.
    EXPECT_TRUE(parse_all(v, text)) << text;
    return v;
}

std::vector<std::string> keys_of(const object& v) {
    std::vector<std::string> keys;
    // Keys are taken in iteration order and not sorted here, so callers can use the result to
    // check the dictionary's own order. The value must already be a dictionary.
    for (const auto& e : v.get<object::dict_tag>())
        keys.push_back(str(e.first));
    return keys;
}

// Writes one line per value: path, tab, kind, tab, content, with containers giving their size and
// then their children. [1] becomes "$", "array", "1" on the first line and "$[0]", "int", "1" on
// the second. The Python tests compare this text, so a change of format here must be matched by
// their expected texts.
void flatten(const object& v, const std::string& path, std::string& out) {
    // The line feed goes before every line but the first, which depends on the caller starting
    // with an empty string; the text then has no trailing line feed.
    if (!out.empty())
        out += "\n";
    out += path + "\t";
    switch (v.index()) {
    case object::null_tag:
        out += "null\t";
        break;
    case object::bool_tag:
        out += std::string("bool\t") + (v.get<object::bool_tag>() ? "1" : "0");
        break;
    case object::int_tag:
        out += "int\t" + std::to_string(v.get<object::int_tag>());
        break;
    case object::double_tag:
        // Bits instead of decimal text keep 0.0 and -0.0 apart and leave no room for rounding.
        out += "double\t" + json_test::double_bits(v.get<object::double_tag>());
        break;
    case object::string_tag:
        // Hex keeps tabs, line feeds and zero bytes inside a string from being taken for the
        // separators of this format.
        out += "string\t" + json_test::hex(v.get<object::string_tag>());
        break;
    case object::array_tag: {
        const auto& a = v.get<object::array_tag>();
        out += "array\t" + std::to_string(a.size());
        // Children are reached by recursion, one call per level. That suits documents the reader
        // accepted, whose depth is limited, but not the very deep value built further down.
        for (std::int32_t i = 0; i < a.size(); ++i)
            flatten(a[i], path + "[" + std::to_string(i) + "]", out);
        break;
    }
    case object::dict_tag: {
        const auto& d = v.get<object::dict_tag>();
        out += "dict\t" + std::to_string(d.size());
        for (const auto& e : d)
            flatten(e.second, path + "{" + json_test::hex(e.first) + "}", out);
        break;
    }
    }
}

std::string flat(const object& v) {
    std::string out;
    flatten(v, "$", out);
    return out;
}

// ---- value model ----

TEST(Json2Object, IndexingANullMakesADictionaryAndOtherKindsRefuse) {
    object v;
    // Looking up a key is enough to change the value: the null turns into a dictionary, and "x" is
    // added with a null value even though nothing is assigned.
    EXPECT_TRUE(v["x"].is_null());
    ASSERT_TRUE(v.is_dict());
    EXPECT_EQ(keys_of(v), std::vector<std::string>{"x"});

    object i(42);
    try {
        i["x"];
        FAIL() << "indexing an integer must throw";
    } catch (const krel::general_exception& e) {
        krel::string m;
        e.message(m);
        EXPECT_EQ(str(m), "String indexing used on non-dictionary and non-null json object.");
    }
    // The refused lookup must leave the integer as it was, not half turned into a dictionary.
    ASSERT_TRUE(i.is_int());
    EXPECT_EQ(i.get<object::int_tag>(), 42);
}

TEST(Json2Object, DictionaryKeysSortByBytesAndReplaceInPlace) {
    object v;
    for (const char* k : {"b", "a", "ab", "B", ""})
        v[krel::array_const_ref<char>(k, static_cast<std::int32_t>(std::strlen(k)))] = object(1);
    // Capital "B" (0x42) comes before "a" (0x61), the empty key before everything, and "a" before
    // "ab" because a prefix is smaller than what extends it.
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"", "B", "a", "ab", "b"}));
    v["ab"] = object("new");
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"", "B", "a", "ab", "b"}));
    EXPECT_EQ(compact(v), R"({"":1,"B":1,"a":1,"ab":"new","b":1})");
}

TEST(Json2Object, KindsTypeNamesAndAsBool) {
    const struct {
        object value;
        const char* name;
    } cases[] = {
        {object(krel::json2::dictionary()), "dict"},
        {object(krel::array<object>()), "array"},
        {object("s"), "string"},
        {object(1), "int"},
        {object(1.5), "double"},
        {object(true), "bool"},
        {object(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::string name;
        c.value.type_name(name);
        EXPECT_EQ(str(name), c.name);
    }
    // The table above names seven kinds; the number 7 belongs to none of them and gets the general
    // name.
    EXPECT_EQ(str(object::type_name(7)), "object");

    object s("true");
    // as_bool does not interpret the text "true". It turns the string into a boolean false, which
    // the next line confirms, so calling it loses the old content unless the value was a boolean
    // already.
    EXPECT_FALSE(s.as_bool());
    EXPECT_TRUE(s.is_bool());
    object b(true);
    EXPECT_TRUE(b.as_bool());
}

TEST(Json2Object, EqualityAndOrdering) {
    // The kind is compared before the number, so 1 and 1.0 differ although they are numerically
    // equal.
    EXPECT_NE(object(1), object(1.0));
    EXPECT_LT(object(5), object(-1.0)); // every integer before every double
    EXPECT_EQ(object(), object());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(object(nan) == object(nan));
    EXPECT_EQ(object(nan) <=> object(1.0), std::partial_ordering::unordered);

    // Tag order: dictionary < array < string < integer < double < boolean < null.
    const object ordered[] = {parsed("{}"), parsed("[]"),  object("a"), object(1),
                              object(1.5),  object(false), object()};
    // Compares neighbours in both directions, six pairs for the seven kinds, so that an order
    // which holds one way round only would be noticed.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE((ordered[i] <=> ordered[i + 1]) < 0);
        EXPECT_TRUE((ordered[i + 1] <=> ordered[i]) > 0);
    }
    // Arrays compare element by element, and a prefix is smaller than the longer array.
    // Dictionaries compare each key before its value: {"a":1} is below {"b":0} because "a" sorts
    // before "b", and the values are never reached. In [[[1]]] against [[[1.0]]] the kind of the
    // innermost number decides.
    const struct {
        const char* a;
        const char* b;
        int sign;
    } pairs[] = {
        {"[1,2]", "[1,3]", -1},
        {"[1,2]", "[1,2,0]", -1},
        {"[1,[2,3]]", "[1,[2,3]]", 0},
        {R"({"a":1})", R"({"b":0})", -1},
        {R"({"a":1})", R"({"a":1,"b":0})", -1},
        {R"({"a":2})", R"({"a":1})", 1},
        {R"("B")", R"("a")", -1},
        {R"("ab")", R"("a")", 1},
        {"false", "true", -1},
        {"[[[1]]]", "[[[1.0]]]", -1},
        {R"({"k":[1,{"x":null}]})", R"({"k":[1,{"x":null}]})", 0},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.a) + " vs " + p.b);
        // All three relations are checked against the sign, so an unordered result cannot slip
        // through: it would make all three false, while one of them has to be true.
        const auto r = parsed(p.a) <=> parsed(p.b);
        EXPECT_EQ(r < 0, p.sign < 0);
        EXPECT_EQ(r == 0, p.sign == 0);
        EXPECT_EQ(r > 0, p.sign > 0);
        EXPECT_EQ(parsed(p.a) == parsed(p.b), p.sign == 0);
    }
}

TEST(Json2Object, CopiesAreDeepAndMovesTakeOver) {
    object a = parsed(R"({"list":[1,"two",{"three":3.5}],"flag":true})");
    object b = a;
    EXPECT_EQ(a, b);
    // The change is made two levels down, in a list inside the copied dictionary. A copy of the
    // outer level alone would let it show in the original.
    b["list"].get<object::array_tag>()[0] = object(100);
    EXPECT_EQ(compact(a), R"({"flag":true,"list":[1,"two",{"three":3.5e0}]})");
    EXPECT_NE(a, b);

    object target = parsed(R"({"x":1})");
    object null_value;
    // The target was a dictionary; assigning a null must drop its members and change its kind.
    target = std::move(null_value);
    EXPECT_TRUE(target.is_null());

    object moved(std::move(b));
    EXPECT_TRUE(moved.is_dict());
    EXPECT_TRUE(b.is_dict()); // the source keeps an empty container
    EXPECT_EQ(b.get<object::dict_tag>().size(), 0);
}

TEST(Json2Object, AValueCanBeAssignedItsOwnDescendant) {
    object v = parsed(R"({"a":{"b":[1,2,{"c":"deep"}]}})");
    // The source lies inside the value being assigned to. Its content must be secured before the
    // old tree is released, or the assignment would read freed memory.
    v = v["a"]["b"];
    EXPECT_EQ(compact(v), R"([1,2,{"c":"deep"}])");
    // The same hazard with a move: element 2 of the array is taken over while the array that owns
    // it is being replaced.
    v = std::move(v.get<object::array_tag>()[2]);
    EXPECT_EQ(compact(v), R"({"c":"deep"})");
}

// A value nested far deeper than any stack allows recursion for: copying, comparing, writing and destroying
// it must not recurse once per level.
TEST(Json2Object, ArbitrarilyDeepValuesAreCopiedComparedWrittenAndDestroyed) {
    constexpr int depth = 300000;
    object root;
    // Points at the innermost value so far, a null that the next turn of the loop makes into a
    // container. Each container gets one child and is not touched again, so the pointer stays
    // good.
    object* cur = &root;
    for (int i = 0; i < depth; ++i) {
        if (i % 2 == 0) {
            auto& a = cur->emplace<object::array_tag>();
            a.push_back(object());
            // The address is taken after push_back, since growing the array could move its
            // elements.
            cur = &a[0];
        } else {
            // Indexing the null makes it a dictionary and returns its new member "k", which
            // becomes the next level.
            cur = &(*cur)["k"];
        }
    }
    *cur = object(7);

    object copy(root);
    EXPECT_TRUE(copy == root);
    object other = root;
    // Equality and ordering are separate operations, so both are run over the full depth.
    EXPECT_EQ(other <=> root, std::partial_ordering::equivalent);

    krel::string text;
    krel::json2::format(text, copy, krel::json2::format_options());
    // An array level costs two characters, the brackets. A dictionary level costs six: five for
    // {"k": and one for the closing brace. With 150000 of each and the final 7 that makes 1200001.
    EXPECT_EQ(text.size(), depth / 2 * 2 + depth / 2 * 6 + 1);
    EXPECT_EQ(str(krel::array_const_ref<char>(text.data(), 8)), R"([{"k":[{)");

    // The reader refuses such a document instead of building it.
    object back;
    EXPECT_FALSE(object::parse(back, krel::array_const_ref<char>(text.data(), text.size())));

    // Releases one deep tree explicitly; the others are destroyed when the test ends and would
    // overflow the stack there if destruction recursed.
    copy.reset();
    EXPECT_TRUE(copy.is_null());
}

// ---- reader ----

struct read_case {
    const char* text;
    const char* compact; // nullptr: the read fails
    // What must be left after the value. It is compared when the read succeeds, so a row that must
    // fail leaves it out.
    const char* rest = "";
};

void check_reads(const std::vector<read_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input: ") + c.text);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_shared), c.text);
        object v;
        krel::array_const_ref<char> rest;
        const bool ok = object::parse(v, view(c.text), &rest);
        // Stops at the first wrong outcome. Past this point a successful read implies an expected
        // text, so the comparison below never meets the null pointer of a failing row.
        ASSERT_EQ(ok, c.compact != nullptr);
        if (ok) {
            EXPECT_EQ(compact(v), c.compact);
            EXPECT_EQ(str(rest), c.rest);
        }
    }
}

TEST(Json2Reader, Structure) {
    // White space before a value is skipped, but white space after it stays in the rest: " [ ] "
    // leaves one space. A word need not end at a boundary, so "nullx" reads as null and leaves
    // "x". When a key repeats, the last value wins.
    check_reads({
        {"[]", "[]"},
        {" [ ] ", "[]", " "},
        {"{}", "{}"},
        {"\t\r\n{ }", "{}"},
        {"[1,2,3]", "[1,2,3]"},
        {"[1 , 2 ,\n3 ]", "[1,2,3]"},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"a" : [ {"b" : null} ] })", R"({"a":[{"b":null}]})"},
        {"[1,]", nullptr},
        {"[,1]", nullptr},
        {"[1 2]", nullptr},
        {R"({"a":1,})", nullptr},
        {"{,}", nullptr},
        {R"({"a":1 "b":2})", nullptr},
        {R"({"a" 1})", nullptr},
        {"{a:1}", nullptr},
        {"[", nullptr},
        {"[1", nullptr},
        {R"({"a":)", nullptr},
        {"]", nullptr},
        {"", nullptr},
        {" \t\r\n", nullptr},
        {"\v1", nullptr}, // vertical tab and form feed are not white space
        {"\f1", nullptr},
        {"true false", "true", " false"},
        {"nullx", "null", "x"},
        {"[1]]", "[1]", "]"},
        {"tru", nullptr},
        {"TRUE", nullptr},
        {"True", nullptr},
        {"nul", nullptr},
        {"fals", nullptr},
    });
}

TEST(Json2Reader, Numbers) {
    // Digits alone make an integer, which must fit in 64 bits; a point or an exponent makes a
    // double. So -0 is the integer 0, while 9223372036854775808 fails and 9223372036854775808.0
    // reads. A point needs a digit before it but none after it, and an exponent needs at least one
    // digit.
    check_reads({
        {"0", "0"},
        {"-0", "0"},
        {"007", "7"},
        {"10", "10"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", nullptr},
        {"-9223372036854775809", nullptr},
        {"12345678901234567890", nullptr},
        // Past 64 bits only an integer fails: a fraction or exponent makes the number a double.
        {"12345678901234567890.5", "1.2345678901234567e19"},
        {"9223372036854775808.0", "9.223372036854776e18"},
        {"-9223372036854775809.0", "-9.223372036854776e18"},
        {"12345678901234567890e0", "1.2345678901234567e19"},
        {"100000000000000000000E-2", "1.0e18"},
        {"[18446744073709551616.5,1]", "[1.8446744073709552e19,1]"},
        {"1.0", "1.0e0"},
        {"1E2", "1.0e2"},
        {"1e5", "1.0e5"},
        {"1.0e-5", "1.0e-5"},
        {"-2.5E+3", "-2.5e3"},
        {"1.", "1.0e0"},
        {"1.e3", "1.0e3"},
        {"2E+2", "2.0e2"},
        {"1e", nullptr},
        {"1.5e+", nullptr},
        {"1e400", "null"}, // out of range reads as infinity, which has no JSON text
        // An integer part of more digits than a double carries, with a fraction.
        {"777777777777777777777777777777777777.777777777", "7.777777777777778e35"},
        {"-", nullptr},
        {"-a", nullptr},
        {".5", nullptr},
        {"+1", nullptr},
        {"[1.0e-5]", "[1.0e-5]"},
        {"1.5x", "1.5e0", "x"},
    });
    object v = parsed("-0.0");
    ASSERT_TRUE(v.is_double());
    // -0.0 compares equal to 0.0, so the sign has to be asked for directly.
    EXPECT_TRUE(std::signbit(v.get<object::double_tag>()));
    // A number too small for a double reads as zero but stays a double.
    v = parsed("1e-400");
    ASSERT_TRUE(v.is_double());
    EXPECT_EQ(v.get<object::double_tag>(), 0.0);
    // Printing would show null for infinity, so the stored value itself is compared.
    v = parsed("1e400");
    EXPECT_EQ(v.get<object::double_tag>(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(parsed("1.0").is_double());
    EXPECT_TRUE(parsed("10").is_int());
}

TEST(Json2Reader, StringEscapes) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\qb")", "a\\qb"},
        {R"("\u0041")", "A"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83dx")", "\\ud83dx"},
        {R"("\ud83d")", "\\ud83d"},
        {R"("\ud83d\/")", "\\ud83d\\/"},
        {R"("\ud83d\n")", "\\ud83d\n"},
        {R"("\ud83d\u0041")", "\\ud83dA"},
        {R"("\ud83d\ud83d\ude00")", "\\ud83d\xF0\x9F\x98\x80"},
        {R"("\ude00\ud83d")", "\\ude00\\ud83d"},
        {R"("\ud83d\u12")", "\\ud83d\\u12"},
        {R"("\u12")", "\\u12"},
        {R"("\u12x")", "\\u12x"},
        {"\"raw\nline\ttab\"", "raw\nline\ttab"},
        {"\"\xFF\xFE bytes\"", "\xFF\xFE bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_shared), c.text);
        object v;
        ASSERT_TRUE(parse_all(v, c.text));
        ASSERT_TRUE(v.is_string());
        EXPECT_EQ(json_test::hex(v.get<object::string_tag>()), json_test::hex(view(c.bytes)));
    }
    for (const char* bad : {R"("abc)", R"("\)", R"("\u12)", R"("\ud83d\u)", "\"\\"}) {
        SCOPED_TRACE(bad);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_shared), bad);
        object v;
        EXPECT_FALSE(object::parse(v, view(bad)));
    }
}

// A quotation mark or backslash at every position of the first bytes of a string body, next to bytes of
// 0x80 and above: the string must end, and the escape decode, exactly where they stand.
TEST(Json2Reader, StringEndsAndEscapesAtEveryPosition) {
    for (int before = 0; before <= 20; ++before) {
        for (const char* filler : {"a", "\xC3\xA9", "\xFF"}) {
            std::string lead;
            // The two-byte filler can overshoot by one byte, which the resize cuts off. For a
            // length of 3 that leaves one whole character and the first half of another, which the
            // reader must pass through unchanged.
            while (static_cast<int>(lead.size()) < before)
                lead += filler;
            lead.resize(static_cast<std::size_t>(before));
            // The tail makes up for the lead, so the total length stays the same while the special
            // character moves from position 0 to 20.
            const std::string tail(static_cast<std::size_t>(20 - before), 'z');
            SCOPED_TRACE(json_test::hex(view(lead)));
            // Three strings share the lead. The first ends right after it, the second has an
            // escaped quotation mark there, and the third has an escaped backslash directly
            // followed by \n, so two escapes meet.
            object v = parsed("[\"" + lead + "\",\"" + lead + "\\\"" + tail + "\",\"" + lead + "\\\\\\n" +
                              tail + "\"]");
            const auto& a = v.get<object::array_tag>();
            ASSERT_EQ(a.size(), 3);
            EXPECT_EQ(json_test::hex(a[0].get<object::string_tag>()), json_test::hex(view(lead)));
            EXPECT_EQ(json_test::hex(a[1].get<object::string_tag>()),
                      json_test::hex(view(lead + "\"" + tail)));
            EXPECT_EQ(json_test::hex(a[2].get<object::string_tag>()),
                      json_test::hex(view(lead + "\\\n" + tail)));
            object cut;
            // Without the closing quotation mark the read must fail at each of these lengths
            // instead of running past the end of the text.
            EXPECT_FALSE(object::parse(cut, view("\"" + lead)));
        }
    }
}

// Doubles of few digits take a short conversion; every one must still be the double the C library's
// strtod gives (exactly, sign of zero included), across the edge of that short way in digits and exponent.
TEST(Json2Reader, DoublesMatchTheCLibraryConversion) {
    std::mt19937_64 rng(3);
    // 9007199254740992 is 2 to the 53rd, beyond which doubles no longer hold every integer, and
    // 1e22 is the largest power of ten that a double holds exactly. The texts around them lie on
    // both sides of those edges. Each has a point or an exponent, since without one it would read
    // as an integer.
    std::vector<std::string> texts = {"0.0",
                                      "-0.0",
                                      "0e5",
                                      "9007199254740992.0",
                                      "9007199254740993.0",
                                      "9007199254740991e22",
                                      "9007199254740993e-22",
                                      "1e22",
                                      "1e23",
                                      "1e-22",
                                      "1e-23",
                                      "0.1",
                                      "0.30000000000000004",
                                      "123456789012345678e-5",
                                      "4.9e-324",
                                      "2.2250738585072014e-308",
                                      "1.7976931348623157e308",
                                      "00000000000000000000001.5",
                                      "1.50000000000000000000000000",
                                      "0.00000000000000000000000000001e29",
                                      "1E+0",
                                      "1e-0"};
    for (int i = 0; i < 3000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 19);
        // Starts with a number from 1 to 10, so the digits never begin with zero. A wanted length
        // of 1 can therefore still give two digits, "10".
        std::string mantissa = std::to_string(rng() % 10 + 1);
        while (static_cast<int>(mantissa.size()) < digits)
            mantissa += static_cast<char>('0' + rng() % 10);
        // The point goes after at least one digit and at the latest after the last, which gives
        // texts such as "123." that the reader accepts.
        const std::size_t point = rng() % mantissa.size() + 1;
        std::string text = (rng() & 1 ? "-" : "") + mantissa.substr(0, point) + "." + mantissa.substr(point);
        // About two texts in three get an exponent, from -30 to 30. The remainder is cast to int
        // before 30 is subtracted, since in unsigned arithmetic the result would wrap.
        if (rng() % 3 != 0)
            text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
        texts.push_back(text);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        SCOPED_TRACE(text);
        // Limits the recorded seeds to the 22 fixed texts and the first 18 random ones.
        if (i < 40)
            record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_shared), text);
        const object v = parsed(text);
        ASSERT_TRUE(v.is_double());
        EXPECT_EQ(json_test::double_bits(v.get<object::double_tag>()),
                  json_test::double_bits(std::strtod(text.c_str(), nullptr)));
    }
}

// Records of one document that repeat a key sequence, or nearly repeat it (one key longer, shorter or
// changed by a byte, a repeated key, more sequences than are remembered, one too long to remember), must
// each end as inserting their members one by one leaves them, in both models.
TEST(Json2Reader, RepeatedRecordShapesKeepTheirOwnKeys) {
    const std::vector<std::vector<std::string>> shapes = {
        {"id", "name", "uri", "kind"},
        {"id", "name", "uri", "kinds"},
        {"id", "name", "ur", "kind"},
        {"id", "name", "uri", "kinc"},
        {"id", "name", "id", "kind"},
        {"id", "name", "uri"},
        {"b", "a"},
        {"b", "a", "b"},
        {"a", "c", "b", "d", "a"},
    };
    std::vector<std::vector<std::string>> all = shapes;
    std::vector<std::string> long_shape;
    for (int i = 70; i > 0; --i)
        long_shape.push_back("key" + std::to_string(i));
    all.push_back(long_shape);
    std::mt19937 rng(11);
    std::string text = "[";
    std::vector<krel::json2::dictionary> expected;
    for (int r = 0; r < 200; ++r) {
        // Shapes are drawn at random, so one key sequence is often followed by another with the
        // same beginning, where a guess based on the earlier record has to be given up midway.
        const auto& keys = all[rng() % all.size()];
        std::string record = "{";
        krel::json2::dictionary d;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The value encodes record and position, so a member that ends up in the wrong place
            // shows: member 2 of record 3 is 302. The longest shape has 70 keys, so the ranges of
            // two records do not overlap.
            const int value = r * 100 + static_cast<int>(i);
            record += (i ? "," : "") + ("\"" + keys[i] + "\":") + std::to_string(value);
            // Setting a key again replaces its value, so for the shape b, a, b the expected
            // dictionary keeps the third value under "b".
            d.set(krel::stable_array<char>(view(keys[i])), object(value));
        }
        text += (r ? "," : "") + record + "}";
        expected.push_back(std::move(d));
    }
    text += "]";
    record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_shared), text);
    const object v = parsed(text);
    const auto& a = v.get<object::array_tag>();
    ASSERT_EQ(a.size(), static_cast<std::int32_t>(expected.size()));
    krel::json::object first;
    ASSERT_TRUE(krel::json2::parse_json_object(first, view(text)));
    for (std::size_t r = 0; r < expected.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(a[static_cast<std::int32_t>(r)], object(expected[r]));
        // The two models have different types and are compared through their text.
        EXPECT_EQ(str(krel::json::format((*first.array_if())[static_cast<std::int32_t>(r)])),
                  compact(object(expected[r])));
    }
}

TEST(Json2Reader, ContainerEntryPointsAppendAndMerge) {
    krel::array<object> a;
    a.push_back(object(0));
    // A named variable, because parse_array moves its beginning; the rest starts behind the
    // closing bracket.
    krel::array_const_ref<char> text = view(" [1, 2] tail");
    krel::array_const_ref<char> rest;
    // The array already holds 0, and the elements read are added behind it.
    ASSERT_TRUE(krel::json2::parse_array(a, text, &rest));
    krel::string written;
    krel::json2::format_array(written, a, krel::json2::format_options());
    EXPECT_EQ(str(written), "[0,1,2]");
    EXPECT_EQ(str(rest), " tail");
    EXPECT_EQ(str(text), "[1, 2] tail"); // the caller's text was moved past the white space

    krel::json2::dictionary d;
    d.set(krel::stable_array<char>(view("keep")), object(1));
    d.set(krel::stable_array<char>(view("b")), object(1));
    // Merges into the existing members: "b" gets the new value, "a" is added and "keep" stays.
    ASSERT_TRUE(krel::json2::parse_dictionary(d, view(R"({"b":2,"a":3})")));
    krel::string out;
    krel::json2::format_dictionary(out, d, krel::json2::format_options());
    EXPECT_EQ(str(out), R"({"a":3,"b":2,"keep":1})");

    // These entry points demand their own kind of container, so a well-formed value of the other
    // kind fails.
    EXPECT_FALSE(krel::json2::parse_array(a, view(R"({"x":1})")));
    EXPECT_FALSE(krel::json2::parse_dictionary(d, view("[1]")));

    // Reading an array into an array value appends; into another kind replaces.
    object v = parsed("[0]");
    ASSERT_TRUE(object::parse(v, view("[1]")));
    EXPECT_EQ(compact(v), "[0,1]");
    v = object("text");
    ASSERT_TRUE(object::parse(v, view(R"({"a":1})")));
    EXPECT_EQ(compact(v), R"({"a":1})");
}

TEST(Json2Reader, RepeatedTextsShareOneBuffer) {
    const object v = parsed(R"([{"name":"same text"},{"name":"same text"}])");
    const auto& a = v.get<object::array_tag>();
    const auto& first = *a[0].get<object::dict_tag>().begin();
    const auto& second = *a[1].get<object::dict_tag>().begin();
    // Compares addresses, not contents: equal pointers show that the second record uses the buffer
    // of the first, for the key here and for the string value below.
    EXPECT_EQ(first.first.data(), second.first.data());
    EXPECT_EQ(first.second.get<object::string_tag>().data(), second.second.get<object::string_tag>().data());
}

TEST(Json2Reader, FailureKeepsWhatWasReadBefore) {
    object v;
    EXPECT_FALSE(object::parse(v, view(R"({"a":1,"b":[2,3],"c":x})")));
    // The members finished before the bad one remain, and "c" is not added with some placeholder.
    EXPECT_EQ(compact(v), R"({"a":1,"b":[2,3]})");

    krel::array_const_ref<char> rest = view("unchanged");
    object n(5);
    // A string that never ends changes neither the target nor the caller's rest.
    EXPECT_FALSE(object::parse(n, view("\"open"), &rest));
    EXPECT_EQ(compact(n), "5");
    EXPECT_EQ(str(rest), "unchanged");
    EXPECT_FALSE(object::parse(n, view("tru")));
    // The broken word "tru" fails too, yet it has replaced the 5 by false. After a failed read the
    // old value cannot be relied on.
    EXPECT_EQ(compact(n), "false");
}

// Dictionaries come in any key order, with repeated keys, small and large: both models must end up with
// what inserting the members one by one leaves (key order, the last value of a repeated key), and a failed
// read keeps the members read before it in key order.
TEST(Json2Reader, MembersInAnyOrderEndAsInsertedOneByOne) {
    std::mt19937 rng(7);
    for (const int members : {2, 5, 24, 25, 80}) {
        // The second choice draws from about half as many keys, 41 for 80 members, so repeats are
        // certain.
        for (const int distinct : {members, members / 2 + 1}) {
            std::string text = "{";
            krel::json2::dictionary expected;
            krel::json::object expected_first;
            for (int i = 0; i < members; ++i) {
                // Multiplying by 7 modulo 101 scrambles the key order without merging keys,
                // because 101 is prime and the numbers stay below it: 14 gives k98 and 15 gives
                // k4.
                const std::string key = "k" + std::to_string(static_cast<int>(rng() % distinct) * 7 % 101);
                text += (i ? "," : "") + ("\"" + key + "\":") + std::to_string(i);
                expected.set(krel::stable_array<char>(view(key)), object(i));
                krel::json::object number;
                number.set_int(i);
                expected_first.as_dict().insert_or_assign(view(key), number);
            }
            text += "}";
            object v;
            ASSERT_TRUE(parse_all(v, text)) << text;
            EXPECT_EQ(v, object(expected)) << text;
            // Nested in arrays and dictionaries as well.
            object nested;
            // The text appears twice, below a dictionary and below an array, and "z" is written
            // before "a" so that the outer dictionary needs sorting as well.
            ASSERT_TRUE(parse_all(nested, "[{\"z\":" + text + ",\"a\":[" + text + "]}]")) << text;
            const auto& inner = nested.get<object::array_tag>()[0].get<object::dict_tag>();
            EXPECT_EQ(keys_of(nested.get<object::array_tag>()[0]), (std::vector<std::string>{"a", "z"}));
            EXPECT_EQ(*inner.find(view("z")), object(expected)) << text;

            krel::json::object first;
            ASSERT_TRUE(krel::json2::parse_json_object(first, view(text))) << text;
            EXPECT_EQ(str(krel::json::format(first)), str(krel::json::format(expected_first))) << text;
        }
    }

    object v;
    EXPECT_FALSE(object::parse(v, view(R"({"c":1,"a":2,"c":3,"b":{"z":1,"y":)")));
    // "b" was still open when the text ended and is left out completely, including its finished
    // member "z". The repeated "c" has its later value.
    EXPECT_EQ(compact(v), R"({"a":2,"c":3})");
    EXPECT_FALSE(object::parse(v, view(R"({"q":[{"y":1,"x":2},{"w":)")));
    EXPECT_EQ(compact(v), R"({"a":2,"c":3})"); // a dictionary target merges; nothing of "q" was finished
    object w;
    EXPECT_FALSE(object::parse(w, view(R"({"q":[{"y":1}],"p":0,"o":{"n":)")));
    // "q" was complete and is kept, "o" was not. Both remaining members are in key order although
    // the text had "q" first.
    EXPECT_EQ(compact(w), R"({"p":0,"q":[{"y":1}]})");
    krel::json::dict d;
    EXPECT_FALSE(krel::json2::parse_json_dict(d, view(R"({"c":1,"a":2,"b":[)")));
    ASSERT_EQ(d.size(), 2);
    // "c" was read first but is the second entry: the members are put in order even when the read
    // fails.
    EXPECT_EQ(krel::string(d.entry_at(0).first), krel::string(view("a")));
    EXPECT_EQ(krel::string(d.entry_at(1).first), krel::string(view("c")));
}

TEST(Json2Reader, NestingIsLimited) {
    const auto nested = [](int depth, const char* open, const char* close) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += open;
        s += "1";
        for (int i = 0; i < depth; ++i)
            s += close;
        return s;
    };
    // The limit counts arrays and dictionaries together. One repeat of [{"k": opens two levels, so
    // half as many repeats reach the limit, and one more exceeds it.
    const int limit = krel::json2::max_nesting_depth;
    object v;
    EXPECT_TRUE(parse_all(v, nested(limit, "[", "]")));
    EXPECT_FALSE(parse_all(v, nested(limit + 1, "[", "]")));
    EXPECT_TRUE(parse_all(v, nested(limit, R"({"k":)", "}")));
    EXPECT_FALSE(parse_all(v, nested(limit + 1, R"({"k":)", "}")));
    EXPECT_TRUE(parse_all(v, nested(limit / 2, R"([{"k":)", "}]")));
    EXPECT_FALSE(parse_all(v, nested(limit / 2 + 1, R"([{"k":)", "}]")));
    // A hostile document of a million openers fails without exhausting anything.
    EXPECT_FALSE(parse_all(v, std::string(1000000, '[')));
    krel::array<object> a;
    // The array handed to parse_array counts as a level too, so its entry point gives no extra
    // depth.
    EXPECT_FALSE(krel::json2::parse_array(a, view(nested(limit + 1, "[", "]"))));
}

// RFC 8259, section 13.
TEST(Json2Reader, Rfc8259Examples) {
    EXPECT_EQ(compact(parsed(json_test::rfc8259_image())), json_test::rfc8259_image_sorted_compact());
    const object places = parsed(json_test::rfc8259_places());
    ASSERT_TRUE(places.is_array());
    const auto& second = places.get<object::array_tag>()[1].get<object::dict_tag>();
    // An exact comparison is right for this double: the compiler and the reader both round the
    // same decimal digits to the nearest value.
    EXPECT_EQ(second.find(krel::stable_array<char>(view("Longitude")))->get<object::double_tag>(),
              -122.026020);
    EXPECT_EQ(compact(parsed(R"("Hello world!")")), R"("Hello world!")");
    EXPECT_EQ(compact(parsed("42")), "42");
    EXPECT_EQ(compact(parsed("true")), "true");
}

// Documents written by Python's json module (tests/data/json/make_json_fixtures.py) read as Python means
// them, value for value and bit for bit.
TEST(Json2Reader, ReadsWhatPythonWrites) {
    const auto docs = json_test::load_python_documents();
    // Without this check a fixture file that loads as empty would let the loop pass without
    // testing anything.
    ASSERT_GT(docs.size(), 20u);
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_shared), doc.text);
        object v;
        ASSERT_TRUE(parse_all(v, doc.text));
        EXPECT_EQ(flat(v), doc.expect);
    }
}

// ---- writer ----

TEST(Json2Writer, CompactAndPrettyLayout) {
    const object v = parsed(R"({"b":[true,null],"a":1})");
    EXPECT_EQ(compact(v), R"({"a":1,"b":[true,null]})");
    EXPECT_EQ(pretty(v), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}\n");
    // An empty container still gets a line break between its brackets in this layout, unlike in
    // compact form.
    EXPECT_EQ(pretty(parsed("[]")), "[\n]\n");
    EXPECT_EQ(compact(parsed("[]")), "[]");
    EXPECT_EQ(pretty(parsed(R"({"e":{},"f":[]})")), "{\n  \"e\": {\n  },\n  \"f\": [\n  ]\n}\n");
    EXPECT_EQ(pretty(object(5)), "5"); // a top-level scalar gets no line feed

    krel::string out;
    // The style name must match exactly; "Pretty" with a capital is not recognized and gives
    // compact text.
    krel::json2::format(out, v, krel::json2::format_options("Pretty"));
    EXPECT_EQ(str(out), R"({"a":1,"b":[true,null]})");

    out = krel::string();
    // Starting at depth 1 indents the element by two levels and the closing bracket by one. The
    // opening bracket gets no indentation, since it continues a line that the caller has begun.
    krel::json2::format(out, parsed("[1]"), krel::json2::format_options("pretty"), 1);
    EXPECT_EQ(str(out), "[\n    1\n  ]"); // inner depth: no final line feed

    krel::json2::format_options wide("pretty");
    wide.width = 4;
    out = krel::string();
    krel::json2::format(out, parsed(R"({"a":[1]})"), wide);
    EXPECT_EQ(str(out), "{\n    \"a\": [\n        1\n    ]\n}\n");
}

TEST(Json2Writer, StringEscapes) {
    std::string all;
    for (int c = 0; c < 0x20; ++c)
        all += static_cast<char>(c);
    krel::string out;
    krel::json2::append_escaped(out, view(all));
    EXPECT_EQ(str(out), "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000B\\f\\r"
                        "\\u000E\\u000F\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
                        "\\u001A\\u001B\\u001C\\u001D\\u001E\\u001F");
    out = krel::string();
    krel::json2::append_escaped(out, view("q\" b\\ / \x7F \xC3\xA9 \xF0\x9F\x98\x80"));
    // Only the quotation mark and the backslash change. The slash, the byte 0x7F and multi-byte
    // characters pass through as they are.
    EXPECT_EQ(str(out), "q\\\" b\\\\ / \x7F \xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(Json2Writer, DoublesUseShortestRoundTripDigits) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {2.5, "2.5e0"},
        {100.0, "1.0e2"},
        {0.0, "0.0e0"},
        {1e-9, "1.0e-9"},
        {0.1, "1.0e-1"},
        {-1.5, "-1.5e0"},
        {1e300, "1.0e300"},
        {123.456, "1.23456e2"},
        {1e21, "1.0e21"},
        {5e-324, "5.0e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    // A point and an exponent are written even for whole numbers, so 100.0 becomes 1.0e2. Written
    // as 100 it would read back as an integer and change its kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("number_fuzz", fuzz_prefix(fuzz_seed::number_json), c.text);
        EXPECT_EQ(compact(object(c.value)), c.text);
    }
    // Any finite double, written and read again, is the same double.
    for (double d : {1e23, 9007199254740993.0, 2.2250738585072014e-308, 4.9406564584124654e-324, -0.0}) {
        object back;
        ASSERT_TRUE(parse_all(back, compact(object(d))));
        EXPECT_EQ(json_test::double_bits(back.get<object::double_tag>()), json_test::double_bits(d));
    }
    std::mt19937_64 rng(8259);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns spread over the whole range of exponents, which random decimal
        // numbers would hardly reach. Infinities and NaNs among them are skipped, since they are
        // written as null.
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d))
            continue;
        const std::string text = compact(object(d));
        object back;
        ASSERT_TRUE(parse_all(back, text)) << text;
        ASSERT_TRUE(back.is_double()) << text;
        ASSERT_EQ(json_test::double_bits(back.get<object::double_tag>()), json_test::double_bits(d)) << text;
    }
}

TEST(Json2Writer, ValuesWithoutJsonFormAreWrittenAsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    object v;
    v["nan"] = object(std::numeric_limits<double>::quiet_NaN());
    v["inf"] = object(inf);
    v["-inf"] = object(-inf);
    v["list"] = parsed("[1]");
    v["list"].get<object::array_tag>().push_back(object(-inf));
    const std::string text = compact(v);
    // The key "-inf" comes first because the minus sign (0x2D) is smaller than any letter.
    EXPECT_EQ(text, R"({"-inf":null,"inf":null,"list":[1,null],"nan":null})");
    object back;
    EXPECT_TRUE(parse_all(back, text)); // the stored document stays readable
}

TEST(Json2Writer, ReplacedFormattersChangeValuesAndKeys) {
    krel::json2::format_options options;
    // The replacement is called for keys as well as values and writes the complete text, quotation
    // marks included: the output has <k> with no quotation marks around it. A replacement meant to
    // give valid JSON must therefore quote and escape by itself.
    options.formatters.string_formatter = [](krel::string& out,
                                             krel::array_const_ref<char> s) -> krel::string& {
        out.append(krel::array_const_ref<char>("<"));
        out.append(s);
        out.append(krel::array_const_ref<char>(">"));
        return out;
    };
    options.formatters.int_formatter = [](krel::string& out, std::int64_t) -> krel::string& {
        out.append(krel::array_const_ref<char>("#"));
        return out;
    };
    krel::string out;
    krel::json2::format(out, parsed(R"({"k":["v",1,2.5]})"), options);
    // The double keeps its usual form, since its formatter was not replaced.
    EXPECT_EQ(str(out), "{<k>:[<v>,#,2.5e0]}");
}

TEST(Json2Writer, FormatterHooksOfBothModels) {
    const object v = parsed(R"({"a":[1]})");
    krel::string out;
    // Called without a namespace, so the function is found through its krel arguments.
    format_value(out, v, view("pretty"));
    EXPECT_EQ(str(out), "{\n  \"a\": [\n    1\n  ]\n}\n");
    out = krel::string();
    format_value(out, v, view("pretty "));
    // The trailing space makes "pretty " a different name, which falls back to compact.
    EXPECT_EQ(str(out), R"({"a":[1]})");

    krel::json::object first;
    ASSERT_TRUE(krel::json2::parse_json_object(first, view(R"({"b":2.5,"a":null})")));
    // Starts with some text to show that the value is appended and the existing content kept.
    out = krel::string("x=");
    format_value(out, first, view(""));
    EXPECT_EQ(str(out), R"(x={"a":null,"b":2.5e0})");
    out = krel::string();
    format_value(out, *first.dict_if(), view("pretty"));
    EXPECT_EQ(str(out), "{\n  \"a\": null,\n  \"b\": 2.5e0\n}\n");

    // Through the core formatter's placeholders; a double comes out as "%{}" writes it.
    out = krel::string();
    // The text between the braces of a placeholder is passed on as the style, so %{pretty} gives
    // the indented form and %{} the compact one.
    krel::format(out, "v=%{} p=%{pretty} f=%{} d=%{}", v, parsed("[]"), first, 0.1);
    EXPECT_EQ(str(out), "v={\"a\":[1]} p=[\n]\n f={\"a\":null,\"b\":2.5e0} d=1.0e-1");
    std::mt19937_64 rng(1113);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d))
            continue;
        krel::string expected;
        krel::format(expected, "%{}", d);
        // Ties the two writers of doubles together: a change of number format in one has to be
        // made in the other.
        ASSERT_EQ(compact(object(d)), str(expected));
    }
}

// Python's json module reads what the writer produces, compact and indented, as the same values.
TEST(Json2Writer, PythonReadsWhatWeWrite) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    object doc;
    std::mt19937_64 rng(3339);
    for (const auto& d : json_test::load_python_documents()) {
        object v;
        ASSERT_TRUE(parse_all(v, d.text));
        doc[view(d.name)] = v;
    }
    // A reference into doc, used until the additions are done. No further member is added to doc
    // meanwhile, which might move the array.
    auto& extra = doc["extra"].emplace<object::array_tag>();
    for (int i = 0; i < 500; ++i) {
        const std::uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        // A pattern that is no finite double goes in as an integer instead of being skipped. This
        // keeps the count at exactly 500, so the string below gets index 500 and the NaN 501.
        extra.push_back(std::isfinite(x) ? object(x) : object(static_cast<std::int64_t>(bits)));
    }
    std::string controls;
    // Covers all of ASCII, with the zero byte, the quotation mark and the backslash, in one
    // string.
    for (int c = 0; c < 0x80; ++c)
        controls += static_cast<char>(c);
    extra.push_back(object(view(controls)));
    extra.push_back(object(std::numeric_limits<double>::quiet_NaN()));

    const std::string expected = [&] {
        object copy = doc;
        // The expected text is made from a copy with index 501 replaced, because Python sees the
        // null that was written and not the NaN.
        copy["extra"].get<object::array_tag>()[501] = object(); // NaN goes out as null
        return flat(copy);
    }();
    // One expected text serves both styles, since layout must not change what is read.
    for (const char* style : {"", "pretty"}) {
        SCOPED_TRACE(style);
        krel::string text;
        krel::json2::format(text, doc, krel::json2::format_options(view(style)));
        bool ok = false;
        const std::string seen = json_test::python_reads(str(text), ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(seen, expected);
    }
}

} // namespace
