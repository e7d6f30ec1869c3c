// Colour texts and rectangles of the asset requests: parsing every digit count and the texts that are
// no colour, printing with and without a pattern, and unsigned members read from both JSON models with
// the reader's messages and notes. The tables seed color_value_fuzz.

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json.h"
#include "krel_json2.h"
#include "krel_json_parser.h"
#include "shared/Assets/Color.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::Assets::Color;
using Rurezizer::Assets::Rect;
using storage_test::str;

std::string hex(const Color& c, const char* pattern = "") {
    krel::string out("kept:");
    Color::toHexString(out, c, krel::string_ref(pattern));
    return str(out.view());
}

TEST(ColorValues, ParsesEveryDigitCountAndNothingElse) {
    const Color untouched{1, 2, 3, 4};
    struct {
        const char* text;
        bool parses;
        Color color;
    } cases[] = {
        {"#f00", true, {255, 0, 0, 255}},
        {"#F00", true, {255, 0, 0, 255}},
        {"#f008", true, {255, 0, 0, 136}},
        {"#ff000080", true, {255, 0, 0, 128}},
        {"#FfA500", true, {255, 165, 0, 255}},
        {"#12345678", true, {0x12, 0x34, 0x56, 0x78}},
        {"#000", true, {0, 0, 0, 255}},
        {"#0000", true, {0, 0, 0, 0}},
        // The bounded hexadecimal reader skips a "+" and lets "-" stand before a zero only.
        {"#+f+f+f", true, {15, 15, 15, 255}},
        {"#-0-0-0", true, {0, 0, 0, 255}},
        {"#-1-1-1", false, {}},
        {"#--0000", false, {}},
        {"", false, {}},
        {"#", false, {}},
        {"f00", false, {}},
        {"ff0000", false, {}},
        {"#ff", false, {}},
        {"#ff00f", false, {}},
        {"#ff00ff0", false, {}},
        {"#ff00ff000", false, {}},
        {"#gg0000", false, {}},
        {"#f0g", false, {}},
        {" #f00", false, {}},
        {"#f00 ", false, {}},
        {"#0x1234", false, {}},
        {"##f00", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("color_value_fuzz", std::string_view(c.text));
        Color out = untouched;
        EXPECT_EQ(Color::parseHex(krel::string_ref(c.text), out), c.parses);
        EXPECT_EQ(out, c.parses ? c.color : untouched);
    }
}

TEST(ColorValues, PrintsShortOrLongWithAndWithoutAPattern) {
    struct {
        Color color;
        const char* pattern;
        const char* text;
    } cases[] = {
        {{255, 0, 0, 255}, "", "#f00"},
        {{255, 128, 0, 255}, "", "#ff8000"},
        {{255, 128, 0, 128}, "", "#ff800080"},
        {{255, 0, 0, 0}, "", "#f000"},
        {{17, 34, 51, 68}, "", "#1234"},
        {{0, 0, 0, 255}, "", "#000"},
        {{255, 0, 0, 255}, "ARGB", "#FF00"},
        {{255, 128, 0, 255}, "argb", "#ffff8000"},
        {{171, 205, 239, 255}, "rGb", "#abCDef"},
        {{171, 205, 239, 18}, "RGBA", "#ABCDEF12"},
        {{255, 0, 0, 255}, "rrgg", "#ff00"},
        {{255, 0, 0, 255}, "xyz", "#"},
        {{255, 128, 0, 255}, "r-g b!", "#ff8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex(c.color, c.pattern), std::string("kept:") + c.text);
        if (!*c.pattern) {
            EXPECT_EQ(str(krel::string::format("%{}", c.color).view()), c.text);
            Color back;
            ASSERT_TRUE(Color::parseHex(krel::string_ref(c.text), back));
            EXPECT_EQ(back, c.color);
        }
    }
    EXPECT_EQ(str(krel::string::format("%{ARGB}", Color{255, 0, 0, 255}).view()), "#FF00");
}

struct Failure {
    std::string message;
    std::vector<std::string> notes;
};

template <class F> Failure failureOf(F&& f) {
    try {
        f();
    } catch (const krel::json::parse_exception& e) {
        krel::string text;
        e.message(text);
        Failure out{str(text.view()), {}};
        for (const krel::string& note : e.context_texts())
            out.notes.push_back(str(note.view()));
        return out;
    }
    return {"<no failure>", {}};
}

// Each document in both JSON models; the member "v".
TEST(ColorValues, UnsignedMembersReadTheSameFromBothModels) {
    struct {
        const char* json;
        const char* value; // the number read, or the message
        std::vector<std::string> notes;
    } cases[] = {
        {R"({"v":0})", "0", {}},
        {R"({"v":4})", "4", {}},
        {R"({"v":4294967295})", "4294967295", {}},
        {R"({"v":-1})", "Value \"-1\" out of range 0..4294967295", {"loading key: \"v\""}},
        {R"({"v":4294967296})", "Value \"4294967296\" out of range 0..4294967295", {"loading key: \"v\""}},
        {R"({"v":"1"})", "Expected one of: [integer], but was: string", {"loading key: \"v\""}},
        {R"({"v":1.0})", "Expected one of: [integer], but was: double", {"loading key: \"v\""}},
        {R"({"v":true})", "Expected one of: [integer], but was: bool", {"loading key: \"v\""}},
        {R"({"v":null})", "Expected one of: [integer], but was: null", {"loading key: \"v\""}},
        {R"({"v":[1]})", "Expected one of: [integer], but was: array", {"loading key: \"v\""}},
        {R"({"v":{}})", "Expected one of: [integer], but was: dict", {"loading key: \"v\""}},
        {R"({"w":1})", "Key not found: \"v\"", {}},
        {R"({"V":1})", "Key not found: \"v\"", {}},
        {R"([1])", "Expected one of: [dict], but was: array", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("color_value_fuzz", std::string_view(c.json));
        krel::json2::object second;
        ASSERT_TRUE(krel::json2::object::parse(second, krel::string_ref(c.json)));
        krel::json::object first;
        ASSERT_TRUE(krel::json::object::parse(first, krel::string_ref(c.json)));
        for (int model = 0; model < 2; ++model) {
            SCOPED_TRACE(model == 0 ? "json2" : "json");
            std::string read;
            const Failure f = failureOf([&] {
                read = std::to_string(model == 0 ? Rurezizer::Assets::readUInt32Member(second, "v")
                                                 : Rurezizer::Assets::readUInt32Member(first, "v"));
            });
            EXPECT_EQ(f.message == "<no failure>" ? read : f.message, c.value);
            EXPECT_EQ(f.notes, c.notes);
        }
    }
    EXPECT_EQ(Rurezizer::Assets::unsignedToJson2(4294967295u).get<std::int64_t>(), 4294967295LL);
    EXPECT_EQ(Rurezizer::Assets::unsignedToJson(4294967295u).to_int(), 4294967295LL);
    EXPECT_EQ(Rurezizer::Assets::unsignedToJson(7).get_kind(), krel::json::int_kind);
}

TEST(ColorValues, RectanglesReadInOrderAndWriteInPlace) {
    const Rect r{1, 2, 30, 40};
    EXPECT_EQ(str(krel::string::format("%{}", r).view()), "Rect{x = 1, y = 2, width = 30, height = 40}");
    krel::json2::dictionary members;
    members.set(krel::stable_array<char>("x"), krel::json2::object("old"));
    members.set(krel::stable_array<char>("label"), krel::json2::object("kept"));
    r.toJson(members);
    EXPECT_EQ(str(krel::string::format("%{}", krel::json2::object(members)).view()),
              R"({"height":40,"label":"kept","width":30,"x":1,"y":2})");
    EXPECT_EQ(Rect::fromJson(krel::json2::object(members)), r);

    struct {
        const char* json;
        const char* message;
        std::vector<std::string> notes;
    } failures[] = {
        {R"({"x":1,"y":2,"width":-1,"height":4})", "Value \"-1\" out of range 0..4294967295", {"loading key: \"width\""}},
        // The first failing member decides: x is read before anything else.
        {R"({"y":"a","width":-1})", "Key not found: \"x\"", {}},
        {R"({"x":0,"y":"2","width":-1})", "Expected one of: [integer], but was: string", {"loading key: \"y\""}},
        {R"({"x":0,"y":0,"width":0})", "Key not found: \"height\"", {}},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("color_value_fuzz", std::string_view(c.json));
        krel::json2::object value;
        ASSERT_TRUE(krel::json2::object::parse(value, krel::string_ref(c.json)));
        const Failure f = failureOf([&] { (void)Rect::fromJson(value); });
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.notes, c.notes);
    }
}

} // namespace
