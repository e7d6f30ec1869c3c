/*
 * Checks the helpers that turn JSON values into typed C++ values for filters, and those that sort
 * such arrays and write them back. Small helpers parse JSON literals and turn results and
 * exception messages into std::string for comparison. Much of the weight lies on failures: the
 * exact message, the source location it reports and the note naming the failing element. The
 * in-house sorts are compared with std::sort on random input, and the last test covers fixed-size
 * hex encoding and lower-casing.
 */
#include "krel_actl_readers.h"

#include "krel_actl.h"
#include "krel_exception.h"
#include "krel_hex.h"
#include "krel_json2.h"
#include "krel_json2_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using krel::json2::object;

// A function that returns a value cannot use the fatal ASSERT macros, so a literal that does not
// parse marks the test as failed and execution goes on with whatever value holds.
object json(const char* text) {
    object value;
    EXPECT_TRUE(object::parse(value, krel::array_const_ref<char>(text))) << text;
    return value;
}

// Copies by length, not up to a terminator, so an embedded zero byte survives.
std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), text.size());
}

std::string compact(const object& value) {
    krel::string out;
    krel::json2::format(out, value, krel::json2::format_options());
    return str(out);
}

std::string message_of(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return str(out);
}

// The array is returned by value because the object that holds it ends with this function.
krel::array<object> arguments(const char* json_array) {
    object value = json(json_array);
    return value.get<object::array_tag>();
}

TEST(ActlReaders, ReadersAcceptOnlyTheirKind) {
    struct reader_case {
        const char* reader;
        const char* input;
        const char* error; // empty: accepted
    };
    // Nothing is converted between kinds: 1.0 is no integer and 2 is no double. Both ends of the
    // 32-bit range are accepted, and one step beyond either end gives the range error instead of
    // the kind error, since the value is still an int in JSON.
    const reader_case cases[] = {
        {"string", "\"a\\u0000b\"", ""},
        {"string", "5", "Expected one of: [string], but was: int"},
        {"string", "null", "Expected one of: [string], but was: null"},
        {"string", "{}", "Expected one of: [string], but was: dict"},
        {"int", "-2147483648", ""},
        {"int", "2147483647", ""},
        {"int", "2147483648", "Value \"2147483648\" out of range -2147483648..2147483647"},
        {"int", "-2147483649", "Value \"-2147483649\" out of range -2147483648..2147483647"},
        {"int", "1.0", "Expected one of: [integer], but was: double"},
        {"int", "\"5\"", "Expected one of: [integer], but was: string"},
        {"int", "true", "Expected one of: [integer], but was: bool"},
        {"double", "1.5", ""},
        {"double", "2", "Expected one of: [double], but was: int"},
        {"double", "[]", "Expected one of: [double], but was: array"},
    };
    for (const reader_case& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + " " + c.input);
        const object value = json(c.input);
        try {
            if (std::strcmp(c.reader, "string") == 0) {
                // The explicit length 3 is needed, because a string built from the literal alone
                // would end at the zero byte and hold just a.
                EXPECT_EQ(str(krel::actl::read_string(value)), std::string("a\0b", 3));
            } else if (std::strcmp(c.reader, "int") == 0) {
                EXPECT_EQ(krel::actl::read_int(value), value.get<object::int_tag>());
            } else {
                EXPECT_EQ(krel::actl::read_double(value), 1.5);
            }
            // Reached only when nothing was thrown, so a case that expects an error fails here. In
            // the other direction, an unexpected error fails in the handler, where its message is
            // compared with an empty string.
            EXPECT_STREQ(c.error, "");
        } catch (const krel::json::parse_exception& e) {
            EXPECT_EQ(message_of(e), c.error);
        }
    }
}

TEST(ActlReaders, ErrorsCarryTheSerializerLocations) {
    try {
        (void)krel::actl::read_int(json("2147483648"));
        // Ends the test if the reader returns normally; without it a missing exception would pass
        // unnoticed.
        FAIL();
    } catch (const krel::json::parse_exception& e) {
        // File and line are fixed parts of the expected report, so callers see
        // krel_json_serializer.h:748 for a range error whichever source file holds the reader.
        EXPECT_EQ(e.where().line, 748);
        EXPECT_EQ(e.where().file_name(), "krel_json_serializer.h");
    }
    try {
        (void)krel::actl::read_string(json("1"));
        FAIL();
    } catch (const krel::json::parse_exception& e) {
        krel::string report;
        e.message_with_location(report);
        EXPECT_EQ(str(report), "Expected one of: [string], but was: int [krel_json_serializer.h:1596]");
    }
}

TEST(ActlReaders, OptionalBoolArgument) {
    // An index past the end means the argument was left out and gives an empty optional: index 0
    // of no arguments, or index 1 of one.
    EXPECT_FALSE(krel::actl::read_optional_bool_argument(arguments("[]"), 0).has_value());
    EXPECT_FALSE(krel::actl::read_optional_bool_argument(arguments("[true]"), 1).has_value());
    // The dereference matters: it checks the stored false, while testing the optional itself would
    // only show that a value is present.
    EXPECT_FALSE(*krel::actl::read_optional_bool_argument(arguments("[false]"), 0));
    EXPECT_TRUE(*krel::actl::read_optional_bool_argument(arguments("[1, true]"), 1));
    // A null argument is not the same as a missing one: it is present with the wrong kind, so it
    // is an error.
    try {
        (void)krel::actl::read_optional_bool_argument(arguments("[null]"), 0);
        FAIL();
    } catch (const krel::json::parse_exception& e) {
        EXPECT_EQ(message_of(e), "Expected one of: [boolean], but was: null");
    }
}

TEST(ActlReaders, StringArgument) {
    EXPECT_EQ(str(krel::actl::read_string_argument(arguments("[\"x\", \"y\"]"), 1)), "y");
    try {
        (void)krel::actl::read_string_argument(arguments("[\"x\"]"), 1);
        FAIL();
    } catch (const krel::actl::filter_exception& e) {
        // The message counts arguments, not indexes: reading index 1 needs at least 2, and 1 was
        // given.
        EXPECT_EQ(message_of(e), "Expected at least '2' arguments, found: '1'");
        // Thrown without a location: the evaluator reports the filter and the call instead.
        EXPECT_EQ(e.where().line, 0);
    }
    // A present argument of the wrong kind gives the parse exception of the plain reader, not the
    // filter exception used for a missing one.
    try {
        (void)krel::actl::read_string_argument(arguments("[3]"), 0);
        FAIL();
    } catch (const krel::json::parse_exception& e) {
        EXPECT_EQ(message_of(e), "Expected one of: [string], but was: int");
    }
}

TEST(ActlReaders, TypedArraysRoundTrip) {
    const object source = json("[3, -1, 2]");
    // This is a view into source, which therefore has to outlive the read below.
    const krel::array_const_ref<object> elements = source.get<object::array_tag>().view();
    krel::array<std::int32_t> ints = krel::actl::read_array<std::int32_t>(elements);
    krel::actl::sort_ascending(ints);
    object out;
    krel::actl::write_array(out, ints);
    EXPECT_EQ(compact(out), "[-1,2,3]");

    // The temporary document lives until the end of this statement, so the view taken from it is
    // valid for the whole read.
    krel::array<krel::string> texts =
        krel::actl::read_array<krel::string>(json("[\"b\",\"a\",\"ab\"]").get<object::array_tag>().view());
    krel::actl::sort_ascending(texts);
    object text_out = json("[0]");
    krel::actl::write_array(text_out, texts);
    EXPECT_EQ(compact(text_out), "[0,\"a\",\"ab\",\"b\"]") << "an array target keeps its elements";

    // A default-constructed target becomes an array even when there is nothing to write, so an
    // empty result is [] and not null.
    object empty_out;
    krel::actl::write_array(empty_out, krel::array<double>());
    EXPECT_TRUE(empty_out.is_array());
    EXPECT_EQ(compact(empty_out), "[]");

    // A target that is neither fresh nor an array is refused, and the check after the handler
    // shows that it keeps its old value.
    object string_target = json("\"s\"");
    try {
        krel::actl::write_array(string_target, krel::array<double>{1.0});
        FAIL();
    } catch (const krel::json::json_exception& e) {
        EXPECT_EQ(message_of(e), "Expected array, but was: string");
        EXPECT_EQ(e.where().line, 1726);
    }
    EXPECT_EQ(compact(string_target), "\"s\"");
}

TEST(ActlReaders, LoadingNamesTheFailingElement) {
    const object source = json("[1, 2, \"x\"]");
    try {
        (void)krel::actl::read_array<std::int32_t>(source.get<object::array_tag>().view());
        FAIL();
    } catch (const krel::json::parse_exception& e) {
        EXPECT_EQ(message_of(e), "Expected one of: [integer], but was: string");
        const krel::array<krel::string> notes = e.context_texts();
        // Fatal on purpose, as the next line reads element 0.
        ASSERT_EQ(notes.size(), 1);
        EXPECT_EQ(str(notes[0]), "loading index #2: string");
    }
    // 3000000000 is an int in JSON but does not fit 32 bits, so the error is about range while the
    // note still gives the kind as int. The index in the note counts from zero.
    const object wide = json("[1, 3000000000]");
    try {
        (void)krel::actl::read_array<std::int32_t>(wide.get<object::array_tag>().view());
        FAIL();
    } catch (const krel::json::parse_exception& e) {
        EXPECT_EQ(message_of(e), "Value \"3000000000\" out of range -2147483648..2147483647");
        ASSERT_EQ(e.context_texts().size(), 1);
        EXPECT_EQ(str(e.context_texts()[0]), "loading index #1: int");
    }
}

// The heap sort against the standard library's sort on random inputs of every small size, duplicates
// included: a wrong sift bound shows up as a misplaced element at some size.
TEST(ActlReaders, SortsAgreeWithStdSort) {
    std::mt19937 rng(7);
    for (int n = 0; n < 40; ++n) {
        for (int round = 0; round < 5; ++round) {
            krel::array<std::int32_t> ints;
            krel::array<double> doubles;
            krel::array<krel::string> texts;
            std::vector<std::int32_t> ref_ints;
            std::vector<double> ref_doubles;
            std::vector<std::string> ref_texts;
            for (int i = 0; i < n; ++i) {
                // Later rounds shift away more bits, narrowing the range: round 0 keeps full
                // 32-bit values, and round 4 shifts by 24 and leaves -128 to 127, where duplicates
                // become likely.
                const std::int32_t v = static_cast<std::int32_t>(rng()) >> (round * 6);
                ints.push_back(v);
                ref_ints.push_back(v);
                doubles.push_back(v / 7.0);
                ref_doubles.push_back(v / 7.0);
                // Lengths of 0 to 3 over three characters allow only 40 different strings, so
                // duplicates, empty strings and prefixes of one another turn up often. The byte
                // 0xff must sort after a and b, which a comparison of signed characters would get
                // wrong.
                std::string t(rng() % 4, 'a');
                for (char& ch : t)
                    ch = static_cast<char>("ab\xff"[rng() % 3]);
                texts.push_back(krel::string(krel::array_const_ref<char>(t.data(), std::int32_t(t.size()))));
                ref_texts.push_back(t);
            }
            krel::actl::sort_ascending(ints);
            krel::actl::sort_ascending(doubles);
            krel::actl::sort_ascending(texts);
            std::sort(ref_ints.begin(), ref_ints.end());
            std::sort(ref_doubles.begin(), ref_doubles.end());
            // Unsigned bytes, shorter first: std::string's char_traits<char> compare as unsigned char.
            std::sort(ref_texts.begin(), ref_texts.end());
            // The sizes grow from 0, and the first mismatch ends the test, so the n printed is the
            // smallest failing size.
            ASSERT_EQ(std::vector<std::int32_t>(ints.begin(), ints.end()), ref_ints) << n;
            ASSERT_EQ(std::vector<double>(doubles.begin(), doubles.end()), ref_doubles) << n;
            std::vector<std::string> got;
            for (const krel::string& t : texts)
                got.push_back(str(t));
            ASSERT_EQ(got, ref_texts) << n;
        }
    }
}

TEST(ActlReaders, FixedHexAndLowerCase) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    const auto lower = krel::hex::encoded_fixed(bytes, true);
    // Two characters per byte make 32 for 16 bytes, and the capacity is known at compile time.
    static_assert(decltype(lower)::capacity() == 32);
    EXPECT_EQ(str(lower), "000102030405060708090a0b0c0d0e0f");
    // The letters A, B and F show the effect of the second argument: false selects upper case.
    unsigned char high[2] = {0xAB, 0xF0};
    EXPECT_EQ(str(krel::hex::encoded_fixed(high, false)), "ABF0");

    // Only A to Z change. The characters @ and [ lie directly outside that range, and the grave
    // accent and { directly outside a to z, so a range check off by one would show. The two bytes
    // of the non-ASCII letter stay as they are.
    EXPECT_EQ(str(krel::to_lower(krel::string("MiXeD 09 \xC3\x84 @[`{"))), "mixed 09 \xC3\x84 @[`{");
}

} // namespace
