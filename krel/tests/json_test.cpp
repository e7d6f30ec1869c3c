/*
 * Checks the JSON value model, its lenient reader and its writers, together with the json2 reader
 * and writer working on the same values. Text is read into an object, and the result is compared
 * either as compact text, with dictionary members in key order, or as a flat description with one
 * line per value that keeps kinds and exact bits. The Python program in the support header prints
 * that same flat form, so Python can judge both reading and writing. Several parser tests also
 * record their inputs as seeds for json_fuzz. Reading adds to what an array or dictionary already
 * holds, so the table loops start each input from a fresh object.
 */
#include "krel_json.h"
#include "krel_json_parser.h"

#include "fuzz_seed_support.h"
#include "json_test_support.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using json_test::str;
using json_test::view;
using krel::json::object;

// With the default empty indentation the text is compact and has no final newline; a non-empty one
// gives the indented layout, which ends with a newline.
std::string text_of(const object& v, const char* indentation = "") {
    return str(krel::json::format(v, view(indentation)));
}

// A failed read is reported through EXPECT_TRUE and does not stop the test: the caller still gets
// whatever was read, so later checks may fail as well. ASSERT_TRUE cannot be used here, since it
// needs a function returning void.
object parsed(const std::string& text) {
    object v;
    EXPECT_TRUE(object::parse(v, view(text))) << text;
    return v;
}

// Keeps the dictionary's own iteration order, so comparing the result also checks how the keys are
// sorted.
std::vector<std::string> keys_of(const krel::json::dict& d) {
    std::vector<std::string> keys;
    for (const auto& e : d)
        keys.push_back(str(e.first));
    return keys;
}

// Appends one line for this value and then, depth first, the lines of its children, each as path,
// kind and payload parted by tabs. The layout has to match python_flat_program byte for byte, so a
// change here needs the same change there and in the fixture's expected text. For [true] under "$"
// the lines are "$ array 1" and "$[0] bool 1", with tabs in place of the blanks.
void flatten(const object& v, const std::string& path, std::string& out) {
    // The separator goes before a line and not after it, so the finished text has no trailing
    // newline, just like Python's "\n".join.
    if (!out.empty())
        out += "\n";
    out += path + "\t";
    switch (v.get_kind()) {
    case krel::json::null_kind:
        // The tab after the kind stays although null has no payload, because the Python side
        // prints it too.
        out += "null\t";
        break;
    case krel::json::bool_kind:
        out += std::string("bool\t") + (v.to_bool() ? "1" : "0");
        break;
    case krel::json::int_kind:
        out += "int\t" + std::to_string(v.to_int());
        break;
    case krel::json::double_kind:
        // The bit pattern as 16 hex digits, most significant first, equals Python's
        // struct.pack('>d').hex(): 1.5 gives 3ff8000000000000. Unlike decimal text it also tells
        // -0.0 from 0.0.
        out += "double\t" + json_test::double_bits(v.to_double());
        break;
    case krel::json::string_kind:
        // Hex keeps tabs and newlines inside a string from being taken for the description's own
        // separators.
        out += "string\t" + json_test::hex(*v.string_if());
        break;
    case krel::json::array_kind: {
        const auto& a = *v.array_if();
        out += "array\t" + std::to_string(a.size());
        for (std::int32_t i = 0; i < a.size(); ++i)
            flatten(a[i], path + "[" + std::to_string(i) + "]", out);
        break;
    }
    case krel::json::dict_kind: {
        const auto& d = *v.dict_if();
        out += "dict\t" + std::to_string(d.size());
        // Members come in byte order of their keys. Python dictionaries keep insertion order
        // instead, so the peer sorts by UTF-8 bytes to arrive at the same sequence.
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

// Sets the double kind explicitly, so number(2.0) stays a double and is written as 2.0e0, while
// integer(2) would be written as 2.
object number(double d) {
    object v;
    v.set_double(d);
    return v;
}

object integer(std::int64_t i) {
    object v;
    v.set_int(i);
    return v;
}

// ---- value model ----

TEST(JsonObject, DictionaryOrderAndInsertOrAssign) {
    krel::json::dict d;
    // Inserted out of order on purpose. The expected order is by byte value: the empty key first,
    // "B" (0x42) before "a" (0x61), and a prefix such as "a" before the longer "ab".
    for (const char* k : {"b", "a", "ab", "", "B"})
        d.insert_or_assign(view(k), object(k));
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"", "B", "a", "ab", "b"}));
    // The index is where the key would be inserted: "aa" falls between "a" at 2 and "ab" at 3, so
    // 3; "c" is past all five keys, so the answer equals the size.
    EXPECT_EQ(d.lower_bound_index(view("aa")), 3);
    EXPECT_EQ(d.lower_bound_index(view("c")), 5);

    object value = integer(7);
    std::int32_t index = -1;
    // Given an lvalue, insert_or_assign exchanges it with the stored value. "ab" already exists at
    // index 3, so the size stays at 5.
    d.insert_or_assign(view("ab"), value, &index);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(d.size(), 5);
    EXPECT_EQ(str(*value.string_if()), "ab"); // the caller's value now holds the old one
    EXPECT_EQ(d.find(view("ab"))->to_int(), 7);

    object fresh("new");
    // A new key has no old value to hand back, so the caller's object ends up null. "c" sorts
    // after "b" and lands at index 5.
    d.insert_or_assign(view("c"), fresh, &index);
    EXPECT_EQ(index, 5);
    EXPECT_TRUE(fresh.is_null());
    // A lookup with find leaves the dictionary unchanged, but operator[] inserts a null member for
    // an absent key. The size of 7 is therefore the five first keys plus "c" and "zz".
    EXPECT_EQ(d.find(view("zz")), nullptr);
    EXPECT_TRUE(d[view("zz")].is_null());
    EXPECT_EQ(d.size(), 7);
}

TEST(JsonObject, GetInt) {
    krel::json::dict d;
    d[view("pos")] = number(2.9);
    d[view("neg")] = number(-2.9);
    d[view("int")] = integer(-12);
    d[view("text")] = object("5");
    d[view("nan")] = number(std::numeric_limits<double>::quiet_NaN());
    d[view("huge")] = number(1e300);
    // Doubles are cut toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN gives 0 and a value too
    // large for the range gives INT64_MAX. Text is not converted here, not even "5", although
    // to_int on the object itself would read it.
    EXPECT_EQ(*d.get_int(view("pos")), 2);
    EXPECT_EQ(*d.get_int(view("neg")), -2);
    EXPECT_EQ(*d.get_int(view("int")), -12);
    EXPECT_FALSE(d.get_int(view("text")).has_value());
    EXPECT_FALSE(d.get_int(view("missing")).has_value());
    EXPECT_EQ(*d.get_int(view("nan")), 0);
    EXPECT_EQ(*d.get_int(view("huge")), INT64_MAX);
}

TEST(JsonObject, KindChanges) {
    object v("text");
    // Asking for another kind discards the old content, here the text, and leaves an empty
    // dictionary. The reference points into v, so it must not be used once v changes kind again
    // below.
    krel::json::dict& d = v.as_dict();
    EXPECT_EQ(v.get_kind(), krel::json::dict_kind);
    EXPECT_EQ(d.size(), 0);
    d[view("k")] = integer(1);
    EXPECT_EQ(v.as_dict().size(), 1); // kept when already a dictionary
    // Even this query-like call changes the kind: the dictionary is dropped and v becomes a false
    // boolean.
    EXPECT_FALSE(v.as_bool());
    v.set_kind(krel::json::string_kind);
    EXPECT_EQ(v.string_if()->size(), 0);
    v.set_int(5);
    EXPECT_EQ(v.to_int(), 5);
    v.reset();
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(str(krel::json::kind_name(krel::json::dict_kind)), "dict");
    EXPECT_EQ(str(krel::json::kind_name(krel::json::double_kind)), "double");
    EXPECT_EQ(str(krel::json::kind_name(9)), "object");
}

TEST(JsonObject, Conversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row gives one value and what the four conversions make of it. Numbers are true when
    // above zero, so -1 and -2.9 are false and 0.1 is true although its integer is 0. Text is true
    // when its integer reading is nonzero, so "-1" is true. The integer reading needs the whole
    // text to be a number in range, while the double reading skips leading blanks and takes the
    // longest numeric start: "2.5e1z" gives 0 and 25.0.
    const struct {
        const char* name;
        object value;
        bool as_bool;
        std::int64_t as_int;
        double as_double;
        const char* as_text;
    } cases[] = {
        {"null", object(), false, 0, 0.0, ""},
        {"text -1", object("-1"), true, -1, -1.0, "-1"},
        {"text +5", object("+5"), true, 5, 5.0, "+5"},
        {"text 0", object("0"), false, 0, 0.0, "0"},
        {"text 1x", object("1x"), false, 0, 1.0, "1x"},
        {"text blank 7", object(" 7"), false, 0, 7.0, " 7"},
        {"text too big", object("9223372036854775808"), false, 0, 9223372036854775808.0,
         "9223372036854775808"},
        {"text 2.5e1z", object("2.5e1z"), false, 0, 25.0, "2.5e1z"},
        {"text abc", object("abc"), false, 0, 0.0, "abc"},
        {"true",
         [] {
             // as_bool turns the null object into a boolean and returns a reference to it, through
             // which the value is set.
             object b;
             b.as_bool() = true;
             return b;
         }(),
         true, 1, 1.0, "1"},
        {"int -1", integer(-1), false, -1, -1.0, "-1"},
        {"int 3", integer(3), true, 3, 3.0, "3"},
        {"double 1.5", number(1.5), true, 1, 1.5, "1.5e0"},
        {"double -2.9", number(-2.9), false, -2, -2.9, "-2.9e0"},
        {"double 1e300", number(1e300), true, INT64_MAX, 1e300, "1.0e300"},
        {"double -1e24", number(-1e24), false, INT64_MIN, -1e24, "-1.0e24"},
        {"double 0.1", number(0.1), true, 0, 0.1, "1.0e-1"},
        {"array", parsed("[1]"), false, 0, 0.0, ""},
        {"dict", parsed(R"({"a":1})"), false, 0, 0.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.to_bool(), c.as_bool);
        EXPECT_EQ(c.value.to_int(), c.as_int);
        EXPECT_EQ(c.value.to_double(), c.as_double);
        EXPECT_EQ(str(c.value.to_string()), c.as_text);
    }
    // NaN stands outside the table because it is unequal to itself, so the to_double comparison
    // there would fail. As a converted string it is "nan", whereas the JSON writers put null.
    const object n = number(nan);
    EXPECT_FALSE(n.to_bool());
    EXPECT_EQ(n.to_int(), 0);
    EXPECT_EQ(str(n.to_string()), "nan");
}

TEST(JsonObject, CopyAssignSwap) {
    object a = parsed(R"({"b":[1,"x",{"c":null}],"a":true})");
    object b = a;
    EXPECT_EQ(text_of(b), text_of(a));
    // The copy is deep: a change made through b must not show in a.
    b.as_dict()[view("a")] = integer(0);
    EXPECT_EQ(text_of(a), R"({"a":true,"b":[1,"x",{"c":null}]})");
    EXPECT_EQ(keys_of(*b.dict_if()), (std::vector<std::string>{"a", "b"}));

    const object& self = a;
    // Self-assignment, through an alias, must leave the content as it was.
    a = self;
    EXPECT_EQ(text_of(a), R"({"a":true,"b":[1,"x",{"c":null}]})");
    // The source lives inside the value being overwritten, so it has to be secured before the old
    // dictionary is destroyed. The next step does the same with a move: a shrinks from the
    // dictionary to its "b" array, then to that array's third element.
    a = (*a.dict_if()->find(view("b")));
    EXPECT_EQ(text_of(a), R"([1,"x",{"c":null}])");
    a = std::move((*a.array_if())[2]);
    EXPECT_EQ(text_of(a), R"({"c":null})");

    object s("inside text");
    // The assigned range points into the string it replaces. Skipping the 7 bytes of "inside "
    // leaves "text", which must be taken before the old storage is freed or overwritten.
    s = s.string_if()->view().sub(7);
    EXPECT_EQ(str(*s.string_if()), "text");

    object x = integer(4);
    object y("str");
    x.swap(y);
    EXPECT_EQ(str(*x.string_if()), "str");
    EXPECT_EQ(y.to_int(), 4);
    object moved(std::move(x));
    // A moved-from object is null, a firmer promise than the usual unspecified state.
    EXPECT_TRUE(x.is_null());
    EXPECT_EQ(str(*moved.string_if()), "str");

    krel::string owned("owned");
    object taken(std::move(owned));
    EXPECT_EQ(owned.size(), 0);
    EXPECT_EQ(str(*taken.string_if()), "owned");
}

TEST(JsonObject, ArbitrarilyDeepValuesAreCopiedWrittenAndDestroyed) {
    // At this depth, code that copies, writes or destroys by recursion would need a stack frame or
    // more per level and could exhaust the stack, so all three have to work without it.
    constexpr int depth = 300000;
    object root;
    object* cur = &root;
    for (int i = 0; i < depth; ++i) {
        // Even levels become one-element arrays and odd levels dictionaries with the single key
        // "k"; cur then steps into the new, still null child, which the next pass converts.
        if (i % 2 == 0) {
            auto& a = cur->as_array();
            a.push_back(object());
            cur = &a[0];
        } else {
            cur = &cur->as_dict()[view("k")];
        }
    }
    cur->set_int(7);
    object copy(root);
    const krel::string text = krel::json::format(copy);
    // Each of the 150000 arrays adds 2 characters, [ and ], each of the 150000 dictionaries adds
    // 6, {"k":}, and the innermost 7 adds 1: 300000 + 900000 + 1 = 1200001.
    EXPECT_EQ(text.size(), depth / 2 * 2 + depth / 2 * 6 + 1);
    krel::string other;
    krel::json2::format_json_object(other, root, krel::json2::format_options());
    EXPECT_EQ(str(other), str(text));
    object back;
    // Writing has no depth limit but reading does, so this text cannot be read back.
    EXPECT_FALSE(object::parse(back, text));
    // Destroys both deep values within the test, one through reset and one through assignment, so
    // that each way is exercised.
    copy.reset();
    root = object();
    EXPECT_TRUE(root.is_null());
}

// ---- this model's reader ----

struct read_case {
    // A C string ends at its first NUL, so inputs containing one cannot be listed here;
    // NulFailsAnywhere uses std::string for them.
    const char* text;
    const char* compact; // nullptr: the read fails
};

// Reads each input into a new object and compares the compact text, which also shows key order and
// which of several repeated members won.
void check_reads(const std::vector<read_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input: ") + c.text);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_lenient), c.text);
        object v;
        const bool ok = object::parse(v, view(c.text));
        // A mismatch returns from this function and skips the remaining cases of the table, but
        // the calling test goes on.
        ASSERT_EQ(ok, c.compact != nullptr);
        if (ok) {
            EXPECT_EQ(text_of(v), c.compact);
        }
    }
}

TEST(JsonParser, StructureAndLeniency) {
    // Commas between array elements may be left out, but a leading or trailing one fails.
    // Dictionaries are the reverse: members need a comma between them, and one after the last is
    // accepted. A repeated key keeps its last value, the literals ignore case, and after the value
    // just whitespace may follow.
    check_reads({
        {"[1,2,3]", "[1,2,3]"},
        {"[1 2  3]", "[1,2,3]"},
        {"[1\n2,3]", "[1,2,3]"},
        {"[1,2,]", nullptr},
        {"[,1]", nullptr},
        {"[]", "[]"},
        {"[ \t]", "[]"},
        {R"({"a":1,})", R"({"a":1})"},
        {R"({"a":1 "b":2})", nullptr},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {"{}", "{}"},
        {"{,}", nullptr},
        {R"({"a" 1})", nullptr},
        {"{a:1}", nullptr},
        {"true", "true"},
        {"TRUE", "true"},
        {"True", "true"},
        {"tRuE", "true"},
        {"nUlL", "null"},
        {"FALSE", "false"},
        {"nul", nullptr},
        {"true false", nullptr},
        {" [1] ", "[1]"},
        {"", nullptr},
        {" \r\n\t", nullptr},
        {"[1]x", nullptr},
        {"[[1],{\"a\":[]}]", R"([[1],{"a":[]}])"},
    });
}

// Members of nested dictionaries in any order and repeated, nested arrays with this reader's separator
// rules, records of one document repeating their keys: each ends as reading them one by one leaves it; a
// failed read keeps the root's members read so far, in key order, merged into what it held.
TEST(JsonParser, NestedMembersAndElements) {
    check_reads({
        {R"({"z":{"b":1,"a":2,"b":3},"y":[{"d":1,"c":2,"d":4}]})",
         R"({"y":[{"c":2,"d":4}],"z":{"a":2,"b":3}})"},
        {"[[1,]]", nullptr},
        {"[[ ],[1 2],[[3]4]]", "[[],[1,2],[[3],4]]"},
        {"[[1],[,]]", nullptr},
        {R"([{"b":1,"a":2},{"b":3,"a":4},{"b":5,"a":6,"a":7},{"b":8,"aa":9}])",
         R"([{"a":2,"b":1},{"a":4,"b":3},{"a":7,"b":5},{"aa":9,"b":8}])"},
    });
    krel::json::dict d;
    ASSERT_TRUE(krel::json::parse_dict(d, view(R"({"b":1,"a":2})")));
    // The members "d" and "b" are complete before the text breaks off, so they are merged: "b"
    // goes from 1 to 5 and "a" stays. "c" was still being read and leaves no trace.
    EXPECT_FALSE(krel::json::parse_dict(d, view(R"({"d":1,"b":5,"c":{"x":[1,)")));
    EXPECT_EQ(json_test::str(krel::json::format(d)), R"({"a":2,"b":5,"d":1})");
}

TEST(JsonParser, NumbersFollowRfc8259) {
    // A point or an exponent makes a double, anything else an integer. An integer outside the
    // 64-bit range fails and does not turn into a double, while 1e400 is read but written back as
    // null. Leading zeros and missing digits are tolerated, so "007" is 7, "." is 0 and "1.5e" is
    // 1.5, but a second point or a lone minus fails.
    check_reads({
        {"007", "7"},
        {"-0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", nullptr},
        {"1e5", "1.0e5"},
        {"1E5", "1.0e5"},
        {"1.0e5", "1.0e5"},
        {"1.0e+5", "1.0e5"},
        {"1.0e-5", "1.0e-5"},
        {"[1.0e-5]", "[1.0e-5]"},
        {"[1.0e-5,-5]", "[1.0e-5,-5]"},
        {R"({"x":2.5E-3})", R"({"x":2.5e-3})"},
        {"-1.5", "-1.5e0"},
        {".", "0.0e0"},
        {"-.5", "-5.0e-1"},
        {"1.", "1.0e0"},
        {"1.5e", "1.5e0"},
        {"1.2.3", nullptr},
        {"1e5.3", nullptr},
        {"-", nullptr},
        {"1e400", "null"},
    });
    object v = parsed("1e5");
    EXPECT_EQ(v.get_kind(), krel::json::double_kind);
    EXPECT_EQ(v.to_double(), 100000.0);
    EXPECT_EQ(parsed("1.0e-5").to_double(), 1.0e-5);
    // -0.0 == 0.0 is true, so only the sign bit shows that the minus was kept. Without a point,
    // "-0" is the integer 0 and has no sign to keep.
    EXPECT_TRUE(std::signbit(parsed("-0.0").to_double()));
}

TEST(JsonParser, Strings) {
    // Raw control characters are accepted, and an unknown escape vanishes together with its
    // letter. Surrogate escapes must come as a high one directly followed by a low one, otherwise
    // the read fails. Invalid UTF-8 does not fail: each bad byte becomes U+FFFD.
    const struct {
        const char* text;
        std::string bytes; // empty with `fails`
        bool fails = false;
    } cases[] = {
        {"\"raw\ttab\nline\"", "raw\ttab\nline"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\qb")", "ab"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud800")", "", true},
        {R"("\ude00\ud83d")", "", true},
        {R"("\ud83d\u0041")", "", true},
        {R"("\ud83dx")", "", true},
        {R"("\u12g4")", "", true},
        {"\"\xFF\"", "\xEF\xBF\xBD"},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
        // Past U+10FFFF: no character, each byte reads as U+FFFD.
        {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"\xF7\xBF\xBF\xBF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"open", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_lenient), c.text);
        object v;
        const bool ok = object::parse(v, view(c.text));
        EXPECT_EQ(ok, !c.fails);
        if (ok && !c.fails) {
            ASSERT_NE(v.string_if(), nullptr);
            EXPECT_EQ(json_test::hex(*v.string_if()), json_test::hex(view(c.bytes)));
        }
    }
    // A key read with such bytes is written and reads back as the same key.
    object d = parsed("{\"k\xF4\x9E\x9E\x9E\":1}");
    // The bad bytes were already replaced while reading, so the stored key is valid UTF-8 and the
    // writer, which refuses invalid keys, accepts it.
    const krel::string written = krel::json::format(d);
    object back;
    ASSERT_TRUE(object::parse(back, written.view()));
    EXPECT_EQ(json_test::str(krel::json::format(back)), json_test::str(written));
}

TEST(JsonParser, NulFailsAnywhere) {
    // The lengths are given explicitly because construction from a plain literal would stop at the
    // NUL. The cases put it inside a string, between elements, after a complete value, alone, and
    // in place of a member's value.
    for (const std::string& text :
         {std::string("\"a\0b\"", 5), std::string("[1,\0 2]", 7), std::string("1\0", 2), std::string("\0", 1),
          std::string("{\"a\":\0}", 7)}) {
        SCOPED_TRACE(json_test::hex(view(text)));
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_lenient), text);
        object v;
        EXPECT_FALSE(object::parse(v, view(text)));
    }
}

TEST(JsonParser, ConsumedCountsCodePoints) {
    std::int32_t consumed = -1;
    object v;
    ASSERT_TRUE(object::parse(v, view(" [1, \"\xC3\xA9\"] "), &consumed));
    // The count includes the blanks around the value: blank, [, 1, comma, blank, quote, letter,
    // quote, ], blank.
    EXPECT_EQ(consumed, 10); // the two-byte letter is one code point
    EXPECT_FALSE(object::parse(v, view("[1, x]"), &consumed));
    // On failure the count tells where reading stopped: "[1, " is four code points, and the x is
    // not counted.
    EXPECT_EQ(consumed, 4);
    ASSERT_TRUE(object::parse(v, view("\"\xFF\xFE\""), &consumed));
    EXPECT_EQ(consumed, 4); // each invalid byte is one code point

    // Strings that mix plain runs, valid and invalid sequences and escapes, and reads that stop inside a
    // string or a number: the count and the text read so far.
    const struct {
        // std::string again, since the last case contains a NUL. Some literals are split in two
        // because a hex escape would otherwise swallow following letters such as c and d.
        std::string text;
        bool ok;
        std::int32_t consumed;
        // What the object holds afterwards, even on failure. An unfinished string or number is not
        // stored, so a broken root string leaves null and a broken first element leaves an empty
        // array.
        const char* written;
    } cases[] = {
        {"\"ab\xFF"
         "cd\xC3\xA9\"",
         true, 8, "\"ab\xEF\xBF\xBD"
                  "cd\xC3\xA9\""},
        {"\"\xC3\xA9\\n\xE6\x9D\x8E x\"", true, 8, "\"\xC3\xA9\\n\xE6\x9D\x8E x\""},
        {"{\"k\xC3\xA9\":\"v\", \"x\":[1 2]}", true, 21, "{\"k\xC3\xA9\":\"v\",\"x\":[1,2]}"},
        {"[\"a\xC3\", 2]", true, 9, "[\"a\xEF\xBF\xBD\",2]"},
        {"[\"x\", 1e+]", true, 10, "[\"x\",1.0e0]"},
        {"\"ab\\", false, 4, "null"},
        {"\"\xC3\xA9"
         "abc",
         false, 5, "null"},
        {"[1.2.3]", false, 4, "[]"},
        {std::string("[\"ab\0c\"]", 8), false, 4, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json_test::hex(view(c.text)));
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_lenient), c.text);
        object w;
        // Reset for each case, so a read that failed to set the count would show up as -1 and not
        // as the previous result.
        consumed = -1;
        EXPECT_EQ(object::parse(w, view(c.text), &consumed), c.ok);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(text_of(w), c.written);
    }
}

TEST(JsonParser, EntryPoints) {
    krel::json::array a;
    // parse_array wants the bracket as the very first character but tolerates blanks after the
    // array; parse_dict below accepts blanks on both sides.
    EXPECT_FALSE(krel::json::parse_array(a, view(" [1]")));
    a = krel::json::array();
    ASSERT_TRUE(krel::json::parse_array(a, view("[1, 2]  ")));
    EXPECT_EQ(a.size(), 2);
    krel::json::dict d;
    ASSERT_TRUE(krel::json::parse_dict(d, view(R"(  {"b":1} )")));
    // The second read merges into the same dictionary, so "b" from the first one stays.
    ASSERT_TRUE(krel::json::parse_dict(d, view(R"({"a":2})")));
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(krel::json::parse_dict(d, view("[1]")));

    object v = parsed("[0]");
    // Reading an array into an object that already holds one appends: [0] followed by [1] gives
    // [0,1], and [] adds nothing. A caller who wants just the new content has to begin with an
    // empty value.
    ASSERT_TRUE(object::parse(v, view("[1]")));
    EXPECT_EQ(text_of(v), "[0,1]");
    ASSERT_TRUE(object::parse(v, view("[]")));
    EXPECT_EQ(text_of(v), "[0,1]");
}

TEST(JsonParser, NestingIsLimited) {
    // nested(2) is "[[1]]", so the argument is the number of open brackets around the number.
    const auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
    const int limit = krel::json2::max_nesting_depth;
    object v;
    // The limit itself is still allowed and one level more is refused. Only the results matter
    // here, so it does no harm that v is reused and keeps earlier elements.
    EXPECT_TRUE(object::parse(v, view(nested(limit))));
    EXPECT_FALSE(object::parse(v, view(nested(limit + 1))));
    std::string dicts;
    // Counting up to and including the limit opens limit + 1 dictionaries, one too many.
    for (int i = 0; i <= limit; ++i)
        dicts += R"({"k":)";
    EXPECT_FALSE(object::parse(v, view(dicts + "1" + std::string(limit + 1, '}'))));
    // A million open brackets must end in an ordinary failure; a reader that descended through
    // them all could run out of stack first.
    EXPECT_FALSE(object::parse(v, view(std::string(1000000, '['))));
    krel::json::array a;
    EXPECT_FALSE(krel::json::parse_array(a, view(nested(limit + 1))));
}

// RFC 8259, section 13.
TEST(JsonParser, Rfc8259Examples) {
    EXPECT_EQ(text_of(parsed(json_test::rfc8259_image())), json_test::rfc8259_image_sorted_compact());
    const object places = parsed(json_test::rfc8259_places());
    EXPECT_EQ((*places.array_if())[1].dict_if()->find(view("Longitude"))->to_double(), -122.026020);
    EXPECT_EQ(text_of(parsed(R"("Hello world!")")), R"("Hello world!")");
    EXPECT_EQ(text_of(parsed("42")), "42");
}

// Both readers of this model read what Python's json module writes as Python means it.
TEST(JsonParser, ReadsWhatPythonWrites) {
    const auto docs = json_test::load_python_documents();
    // With the fixture missing or cut short, the loop below would have little or nothing to check
    // and the test would pass all the same.
    ASSERT_GT(docs.size(), 20u);
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_lenient), doc.text);
        record_fuzz_seed("json_fuzz", fuzz_prefix(fuzz_seed::json_into_first), doc.text);
        object own;
        ASSERT_TRUE(object::parse(own, view(doc.text)));
        // Compares kinds, exact double bits and string bytes, which compact text would not fully
        // show.
        EXPECT_EQ(flat(own), doc.expect);
        object shared;
        krel::array_const_ref<char> rest;
        ASSERT_TRUE(krel::json2::parse_json_object(shared, view(doc.text), &rest));
        // An empty rest shows that the json2 reader used up the whole document and did not stop
        // early after a valid start.
        EXPECT_TRUE(rest.empty());
        EXPECT_EQ(flat(shared), doc.expect);
    }
}

// ---- writers ----

TEST(JsonWriter, Layout) {
    const object v = parsed(R"({"b":[true,null],"a":1,"e":{}})");
    EXPECT_EQ(text_of(v), R"({"a":1,"b":[true,null],"e":{}})");
    // The indented layout repeats the given text once per level, puts a blank on both sides of the
    // colon, and spreads even an empty dictionary over two lines.
    EXPECT_EQ(text_of(v, "  "),
              "{\n  \"a\" : 1,\n  \"b\" : [\n    true,\n    null\n  ],\n  \"e\" : {\n  }\n}\n");
    EXPECT_EQ(text_of(parsed("{}"), "\t"), "{\n}\n");
    EXPECT_EQ(text_of(integer(5), "  "), "5\n");
    krel::json::dict d;
    d[view("k")] = object("v");
    EXPECT_EQ(str(krel::json::format(d)), R"({"k":"v"})");
}

TEST(JsonWriter, Escaping) {
    EXPECT_EQ(str(krel::json::escape(view("a/b \x1F \x7F \"q\" \\ \b\f\n\r\t"))),
              "a/b \\u001F \x7F \\\"q\\\" \\\\ \\b\\f\\n\\r\\t");
    // Characters above U+FFFF are written as a surrogate pair, the others stay as UTF-8. For
    // U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give D83D and its
    // lower ten, 0x200, give DE00.
    EXPECT_EQ(str(krel::json::escape(view("\xF0\x9F\x98\x80 \xC3\xA9 \xE2\x82\xAC"))),
              "\\uD83D\\uDE00 \xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(str(krel::json::escape(view("\xFF"))), "\xEF\xBF\xBD");
    EXPECT_EQ(str(krel::json::escape(view("\xF5\x80\x80\x80x"))), "x"); // above U+10FFFF: nothing
    EXPECT_EQ(text_of(object("slash/")), R"("slash/")");
}

TEST(JsonWriter, KeysThatWouldNotReadBackAreRefused) {
    const struct {
        std::string key;
        bool written;
    } cases[] = {
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF
        {"", true},
        {"\xFF", false},
        {"a\xFE", false},
        {"\xC3", false},             // cut off
        {"\xC0\x80", false},         // overlong
        {"\xF5\x80\x80\x80", false}, // past U+10FFFF
        {"\xED\xA0\x80", true},      // a surrogate's bytes read back unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json_test::hex(view(c.key)));
        // Next to a key the replacement character would make of it: both must survive, or neither is
        // written.
        krel::json::dict d;
        d[view(c.key)] = object("first");
        // If "\xFF" were replaced as it is in values, both keys would be written alike, and since
        // a reader keeps the last of two equal keys, "first" would be lost.
        d[view("\xEF\xBF\xBD")] = object("second");
        if (!c.written) {
            EXPECT_THROW((void)krel::json::format(d), krel::json::format_exception);
            EXPECT_THROW((void)krel::json::format(d, view("  ")), krel::json::format_exception);
            continue;
        }
        const std::string text = str(krel::json::format(d));
        const object back = parsed(text);
        const krel::json::dict* members = back.dict_if();
        ASSERT_NE(members, nullptr);
        EXPECT_EQ(members->size(), 2);
        EXPECT_EQ(text_of(back), text);
    }
    // Values keep the documented replacement: no member is lost through them.
    krel::json::dict d;
    d[view("k")] = object("\xFF");
    EXPECT_EQ(str(krel::json::format(d)), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonWriter, DoublesRoundTripAndNonFiniteIsNull) {
    // The exponent is written even when it is zero, so the text reads back as a double and not as
    // the integer 2.
    EXPECT_EQ(text_of(number(2.0)), "2.0e0");
    EXPECT_EQ(text_of(number(1e-9)), "1.0e-9");
    EXPECT_EQ(text_of(number(1e300)), "1.0e300"); // no fixed notation, nothing too long to write
    const double inf = std::numeric_limits<double>::infinity();
    krel::json::array a;
    a.push_back(number(std::numeric_limits<double>::quiet_NaN()));
    a.push_back(number(inf));
    a.push_back(number(-inf));
    object v;
    v.as_array() = std::move(a);
    EXPECT_EQ(text_of(v), "[null,null,null]");
    krel::string shared;
    krel::json2::format_json_object(shared, v, krel::json2::format_options());
    EXPECT_EQ(str(shared), "[null,null,null]");
    object back;
    EXPECT_TRUE(object::parse(back, view(text_of(v))));

    // The fixed seed gives the same bit patterns on each run. Random bits, unlike random values,
    // spread over all exponents and both signs; infinities and NaNs are skipped because they are
    // written as null.
    std::mt19937_64 rng(2119);
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d))
            continue;
        const std::string text = text_of(number(d));
        object r;
        ASSERT_TRUE(object::parse(r, view(text))) << text;
        // Comparing bits demands an exact round trip, including the sign of zero.
        ASSERT_EQ(json_test::double_bits(r.to_double()), json_test::double_bits(d)) << text;
        // Both writers give a double the same text.
        krel::string other;
        krel::json2::format_json_object(other, number(d), krel::json2::format_options());
        ASSERT_EQ(str(other), text);
    }
}

TEST(JsonWriter, SharedWriterAndReaderOnThisModel) {
    const object v = parsed(R"({"b":[1,2.5,"x\u0001"],"a":{"c":false}})");
    krel::string out;
    krel::json2::format_json_object(out, v, krel::json2::format_options("pretty"));
    // The "pretty" layout of this writer differs from krel::json::format with two blanks: there is
    // no blank before the colon.
    EXPECT_EQ(str(out),
              "{\n  \"a\": {\n    \"c\": false\n  },\n  \"b\": [\n    1,\n    2.5e0,\n    \"x\\u0001\"\n"
              "  ]\n}\n");
    krel::string arr;
    krel::json2::format_json_array(arr, *(*v.dict_if()).find(view("b"))->array_if(),
                                   krel::json2::format_options());
    EXPECT_EQ(str(arr), R"([1,2.5e0,"x\u0001"])");
    krel::string dict_text;
    krel::json2::format_json_dict(dict_text, *v.dict_if(), krel::json2::format_options());
    EXPECT_EQ(str(dict_text), R"({"a":{"c":false},"b":[1,2.5e0,"x\u0001"]})");

    krel::json::dict d;
    ASSERT_TRUE(krel::json2::parse_json_dict(d, dict_text.view()));
    EXPECT_EQ(str(krel::json::format(d)), str(dict_text));
    EXPECT_FALSE(krel::json2::parse_json_dict(d, view("[1]")));
    object literal;
    EXPECT_FALSE(krel::json2::parse_json_object(literal, view("TRUE"))); // the shared reader is strict
}

// Python's json module reads what both writers produce for this model, compact and indented.
TEST(JsonWriter, PythonReadsWhatWeWrite) {
    if (!krel::test::have_python3())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    object doc;
    // The reference points into doc, so the members added through it are what gets described and
    // written below.
    krel::json::dict& d = doc.as_dict();
    for (const auto& p : json_test::load_python_documents()) {
        object v;
        ASSERT_TRUE(object::parse(v, view(p.text)));
        d.insert_or_assign(view(p.name), v);
    }
    std::string bytes;
    // Covers each ASCII byte except NUL, followed by characters of two, four and three UTF-8
    // bytes, the last being U+FFFF.
    for (int c = 1; c < 0x80; ++c)
        bytes += static_cast<char>(c);
    bytes += "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF";
    d.insert_or_assign(view("bytes"), object(view(bytes)));
    // Computed from the model before any text is written, so every layout and both writers are
    // held to the same description.
    const std::string expected = flat(doc);
    for (const char* indentation : {"", "  ", "\t"}) {
        SCOPED_TRACE(std::string("indentation of ") + std::to_string(std::strlen(indentation)));
        bool ok = false;
        EXPECT_EQ(json_test::python_reads(text_of(doc, indentation), ok), expected);
        // Checked apart from the description, because ok also tells whether Python ran and
        // accepted the text.
        EXPECT_TRUE(ok);
    }
    krel::string shared;
    krel::json2::format_json_object(shared, doc, krel::json2::format_options("pretty"));
    bool ok = false;
    EXPECT_EQ(json_test::python_reads(str(shared), ok), expected);
    EXPECT_TRUE(ok);
}

} // namespace
