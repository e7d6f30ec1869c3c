// Colour and asset requests as configuration JSON carries them: every form read, written back in its
// shortest form and read again as the same request; the printed forms that caches hash; and the
// refusals with their messages and the keys they name. The valid inputs of the tables seed
// asset_request_fuzz.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2.h"
#include "krel_json2_writer.h"
#include "shared/Assets/AssetRequest.h"
#include "shared/Assets/ColorRequest.h"

namespace {

using Rurezizer::Assets::AssetPlatform;
using Rurezizer::Assets::AssetRequest;
using Rurezizer::Assets::Color;
using Rurezizer::Assets::ColorRequest;

// The length is passed explicitly, so text that holds a null byte or has no terminator is copied
// whole.
std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// A text that does not parse fails the test but does not stop it: `EXPECT_TRUE` is non-fatal, and
// the value is still returned to the caller.
krel::json2::object json(const std::string& text) {
    krel::json2::object value;
    EXPECT_TRUE(krel::json2::object::parse(value, krel::array_const_ref<char>(text))) << text;
    return value;
}

std::string compact(const krel::json2::object& value) {
    krel::string out;
    krel::json2::format(out, value, krel::json2::format_options());
    return str(out);
}

// Goes through `krel::format` with "%{}", so the tables compare the type's own printed form and
// not one put together here.
template <class T> std::string printed(const T& value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return str(out);
}

// What a refusal reports. `context` lists the keys from the inside out: a bad `type` within
// `base64` gives "type" first and "base64" second.
struct Failure {
    std::string message;
    std::vector<std::string> context;
};

// Runs `read` and turns the `parse_exception` it must throw into plain strings. Another kind of
// exception is not caught here and ends the test as a failure.
template <class F> Failure failureOf(F&& read) {
    try {
        read();
    } catch (const krel::json::parse_exception& e) {
        krel::string message;
        e.message(message);
        Failure f{str(message), {}};
        // The order of the notes is kept, because the tables compare the list as a whole.
        for (const krel::string& note : e.context_texts())
            f.context.push_back(str(note));
        return f;
    }
    // Reached when `read` came back without throwing, as the handler above returns. The empty
    // `Failure` then fails the caller's message comparison too, inside its trace of the input.
    ADD_FAILURE() << "no parse_exception";
    return {};
}

// The name of the JSON type that was found follows, for example "int" or "null". As this is a
// plain pointer, the rows wrap it in `std::string` before they append to it.
const char* const wrongString = "Expected one of: [string], but was: ";

TEST(ColorRequest, ReadsWritesAndPrintsEveryForm) {
    // The colour is written in lower case and with single digits where both digits of every
    // channel match: "#00000000" becomes "#0000", while "#ff000080" stays long because 80 is not a
    // doubled digit. A missing alpha is not added in writing. An ID is always written as a
    // dictionary here, even when it was read from a plain string.
    struct {
        const char* in;
        const char* printed;
        const char* written;
    } cases[] = {
        {R"("#FFF")", "ColorRequest{.color = #fff}", R"("#fff")"},
        {R"("#fff8")", "ColorRequest{.color = #fff8}", R"("#fff8")"},
        {R"("#FF000080")", "ColorRequest{.color = #ff000080}", R"("#ff000080")"},
        {R"("#ff8000")", "ColorRequest{.color = #ff8000}", R"("#ff8000")"},
        {R"("#00000000")", "ColorRequest{.color = #0000}", R"("#0000")"},
        {R"("primary")", "ColorRequest{.colorId = primary}", R"({"id":"primary"})"},
        // A blank before the "#" makes an ID, and an ID that begins with "#" is written as a dictionary
        // so that it reads back as an ID.
        {R"(" #abc")", "ColorRequest{.colorId =  #abc}", R"({"id":" #abc"})"},
        {R"({"id":"#abc"})", "ColorRequest{.colorId = #abc}", R"({"id":"#abc"})"},
        {R"({"hex":"#f00"})", "ColorRequest{.color = #f00}", R"("#f00")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Recorded before the read, so an input whose read throws has already been handed over.
        record_fuzz_seed("asset_request_fuzz", std::string(c.in));
        const ColorRequest request = ColorRequest::fromJson(json(c.in));
        EXPECT_EQ(printed(request), c.printed);
        krel::json2::object written;
        request.toJson(written);
        EXPECT_EQ(compact(written), c.written);
        // The round trip is compared as requests and not as text, because the spelling may change:
        // "#FFF" comes back as "#fff", and {"hex":"#f00"} as a plain string.
        EXPECT_EQ(ColorRequest::fromJson(written), request);
    }
    // A short digit stands for the same digit twice, so f, 0, 0 gives ff, 00, 00 and both
    // spellings are one colour.
    EXPECT_EQ(ColorRequest::fromJson(json(R"("#f00")")), ColorRequest::fromJson(json(R"("#ff0000")")));
    // The alpha digit is doubled as well: 8 becomes 0x88, which is 136.
    EXPECT_EQ(ColorRequest::fromJson(json(R"("#fff8")")), ColorRequest(Color{255, 255, 255, 136}));
    // Equal text is not enough: a colour and an ID that both read "#f00" are different requests.
    EXPECT_NE(ColorRequest::fromJson(json(R"("#f00")")), ColorRequest::fromJson(json(R"({"id":"#f00"})")));
    // A valueless request writes nothing and prints as nullptr.
    krel::json2::object untouched;
    // The object starts as null and must still be null afterwards.
    ColorRequest().toJson(untouched);
    EXPECT_TRUE(untouched.is_null());
    EXPECT_EQ(printed(ColorRequest()), "nullptr");
}

TEST(ColorRequest, RefusesWithTheMessageAndTheKey) {
    // Three, four, six and eight digits are accepted in the tests above; two, none and five are
    // refused here, as is a digit beyond f. The same text can be judged differently by place:
    // "ff0000" under "hex" is a bad colour, where a plain string without "#" would be an ID. "hex"
    // and "id" together are refused, with neither one winning. A key is named when its value is at
    // fault; a wrong overall form names none.
    struct {
        const char* in;
        std::string message;
        std::vector<std::string> context;
    } cases[] = {
        {R"("#12")", "Expected hex color, but was #12", {}},
        {R"("#")", "Expected hex color, but was #", {}},
        {R"("#abcde")", "Expected hex color, but was #abcde", {}},
        {R"("#gggggg")", "Expected hex color, but was #gggggg", {}},
        {R"("")", "Color ID must not be empty", {}},
        {R"({"hex":"ff0000"})", "Expected hex color, but was ff0000", {"loading key: \"hex\""}},
        {R"({"hex":5})", std::string(wrongString) + "int", {"loading key: \"hex\""}},
        {R"({"id":""})", "Color ID must not be empty", {"loading key: \"id\""}},
        {R"({"id":null})", std::string(wrongString) + "null", {"loading key: \"id\""}},
        {R"({})", "Invalid color request", {}},
        {R"({"name":"x"})", "Invalid color request", {}},
        {R"({"hex":"#fff","id":"x"})", "Invalid color request", {}},
        {"null", "Invalid color request", {}},
        {"true", "Invalid color request", {}},
        {"5", "Invalid color request", {}},
        {R"(["#fff"])", "Invalid color request", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Refused inputs go to the same fuzz target as the accepted ones.
        record_fuzz_seed("asset_request_fuzz", std::string(c.in));
        // The request itself is thrown away; what counts is the exception on the way to it.
        const Failure f = failureOf([&] { ColorRequest::fromJson(json(c.in)); });
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.context, c.context);
    }
}

// Fixes the order between requests: colours, then IDs, then absent values. Code that sorts by this
// order or keeps sorted keys depends on the direction of these comparisons.
TEST(ColorRequest, OrdersColoursBeforeIdsAndAbsentLast) {
    const ColorRequest red(Color{255, 0, 0, 255});
    const ColorRequest green(Color{0, 255, 0, 255});
    const ColorRequest id(krel::stable_array<char>("a"));
    const ColorRequest longer(krel::stable_array<char>("ab"));
    // Green is the smaller one although its second channel is larger, so the first channel decides
    // before the second.
    EXPECT_LT(green, red);
    EXPECT_LT(red, id);
    // An ID that is the beginning of another one comes before it.
    EXPECT_LT(id, longer);
    const krel::optional<ColorRequest> absent;
    // An absent request sorts after a present one, the reverse of `std::optional`, where the empty
    // value is the smallest.
    EXPECT_TRUE(Rurezizer::Assets::compareOptional(krel::optional<ColorRequest>(id), absent) < 0);
    EXPECT_TRUE(Rurezizer::Assets::compareOptional(absent, absent) == 0);
}

// The tail of a printed variant whose options were left out. It has no braces of its own: a row
// puts "{" and the name in front and closes it with "}". Rows that set an option spell the whole
// tail out.
const char* const defaults = ".fit = fill, .background = optional{nullptr}, .subImage = optional{nullptr}, "
                             ".tint = optional{nullptr}";

// The printed form of a request whose light and dark variants have the same content, as results
// from input without a theme split.
std::string both(const std::string& variant) {
    return "AssetRequest{.light = " + variant + ", .dark = " + variant + "}";
}

TEST(AssetRequest, ReadsWritesAndReadsBackEveryForm) {
    // Writing drops what reading would fill in again: "fill" is the default fit, so an asset with
    // that fit and no other option shrinks to a plain string, and equal light and dark variants
    // shrink to one. Unknown keys such as "z" and "extra" are ignored. "asset" wins over "url" and
    // also over "light". In the platform split "win" is taken before "shared", "mac" is passed
    // over, and the chosen entry may itself hold light and dark. Written keys come out in
    // alphabetical order.
    struct {
        const char* in;
        std::string printed;
        const char* written;
    } cases[] = {
        {R"("logo")", both(std::string("{.assetName = logo, ") + defaults + "}"), R"("logo")"},
        {R"("ic_call-1.5$")", both(std::string("{.assetName = ic_call-1.5$, ") + defaults + "}"), R"("ic_call-1.5$")"},
        {R"({"asset":"logo","fit":"fill"})", both(std::string("{.assetName = logo, ") + defaults + "}"), R"("logo")"},
        {R"({"asset":"x","url":"y"})", both(std::string("{.assetName = x, ") + defaults + "}"), R"("x")"},
        {R"({"asset":"logo","fit":"cover"})",
         both("{.assetName = logo, .fit = cover, .background = optional{nullptr}, .subImage = optional{nullptr}, "
              ".tint = optional{nullptr}}"),
         R"({"asset":"logo","fit":"cover"})"},
        {R"({"url":""})", both(std::string("{.url = , ") + defaults + "}"), R"({"url":""})"},
        {R"({"url":"https://x/a.png","background":"#fff","tint":{"id":"accent"},"subImage":{"x":1,"y":2,"width":3,"height":4,"z":9}})",
         both("{.url = https://x/a.png, .fit = fill, .background = ColorRequest{.color = #fff}, .subImage = "
              "SubImage{.rect = Rect{x = 1, y = 2, width = 3, height = 4}}, .tint = ColorRequest{.colorId = accent}}"),
         R"({"background":"#fff","subImage":{"height":4,"width":3,"x":1,"y":2},"tint":{"id":"accent"},"url":"https://x/a.png"})"},
        {R"({"base64":{"bytes":"","type":"png"}})",
         both(std::string("{.base64 = , .imageType = png, ") + defaults + "}"), R"({"base64":{"bytes":"","type":"png"}})"},
        {R"({"base64":{"bytes":"AAA=","type":"svg","extra":1},"fit":"contain"})",
         both("{.base64 = AAA=, .imageType = svg, .fit = contain, .background = optional{nullptr}, .subImage = "
              "optional{nullptr}, .tint = optional{nullptr}}"),
         R"({"base64":{"bytes":"AAA=","type":"svg"},"fit":"contain"})"},
        {R"({"color":"#f00"})", both("{.color = ColorRequest{.color = #f00}}"), R"({"color":"#f00"})"},
        {R"({"light":"a","dark":"b"})",
         "AssetRequest{.light = {.assetName = a, " + std::string(defaults) + "}, .dark = {.assetName = b, " + defaults + "}}",
         R"({"dark":"b","light":"a"})"},
        {R"({"light":"a","dark":"a"})", both(std::string("{.assetName = a, ") + defaults + "}"), R"("a")"},
        {R"({"light":"a","asset":"x"})", both(std::string("{.assetName = x, ") + defaults + "}"), R"("x")"},
        // The platform split, read for the desktop.
        {R"({"win":"a","shared":"b"})", both(std::string("{.assetName = a, ") + defaults + "}"), R"("a")"},
        {R"({"mac":"a","shared":"b"})", both(std::string("{.assetName = b, ") + defaults + "}"), R"("b")"},
        {R"({"desktop":{"light":"a","dark":"b"}})",
         "AssetRequest{.light = {.assetName = a, " + std::string(defaults) + "}, .dark = {.assetName = b, " + defaults + "}}",
         R"({"dark":"b","light":"a"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        record_fuzz_seed("asset_request_fuzz", std::string(c.in));
        // No platform is given, so the default argument decides which entry of a platform split is
        // taken.
        const AssetRequest request = AssetRequest::fromJson(json(c.in));
        EXPECT_EQ(printed(request), c.printed);
        EXPECT_EQ(str(request.toJsonText()), c.written);
        // Reads the expected text from the table, which equals the written text when the check
        // above holds.
        const AssetRequest again = AssetRequest::fromJson(json(c.written));
        EXPECT_EQ(again, request);
        // Writing a second time must change nothing, so the shortest form is stable.
        EXPECT_EQ(str(again.toJsonText()), c.written);
    }
}

// Two spellings of one content are equal, but an asset and a URL with the same text are not, and a
// sub-image makes a difference even where the URL agrees. On iOS the entry for "mobile" is taken
// ahead of "shared", and the one for "android" is passed over.
TEST(AssetRequest, EqualityFollowsContentNotSpelling) {
    const auto read = [](const char* text) { return AssetRequest::fromJson(json(text)); };
    EXPECT_EQ(read(R"("logo")"), read(R"({"asset":"logo","fit":"fill"})"));
    EXPECT_EQ(read(R"({"asset":"logo","background":"#fff"})"), read(R"({"asset":"logo","background":"#ffffff"})"));
    EXPECT_NE(read(R"({"asset":"logo"})"), read(R"({"url":"logo"})"));
    EXPECT_NE(read(R"({"url":"u","subImage":{"x":0,"y":0,"width":1,"height":1}})"), read(R"({"url":"u"})"));
    // Read without light and dark, the two themes hold equal but separate variants; a copy shares them.
    const AssetRequest one = read(R"("logo")");
    // Compares addresses, since comparing the contents could not tell separate variants from
    // shared ones.
    EXPECT_NE(one.light.get(), one.dark.get());
    const AssetRequest copy = one;
    EXPECT_EQ(copy.light.get(), one.light.get());
    // The platform decides which candidate is read.
    EXPECT_EQ(AssetRequest::fromJson(json(R"({"android":"a","mobile":"b","shared":"c"})"), AssetPlatform::ios),
              read(R"("b")"));
}

TEST(AssetRequest, RefusesWithTheMessageAndTheKeys) {
    // The bare message, for a form that fits no kind of request. The rows with a reason after the
    // colon spell their message out.
    const std::string invalid = "Invalid asset request";
    // The rows also fix which error wins. A broken colour is reported before the extra key beside
    // it, but a good colour with "fit" is refused as a form. A number for "dark" gives the general
    // message without a key, even when "light" is an empty ID. Base64 needs a length divisible by
    // four and takes no blanks, line breaks or "-". The rectangle's numbers must fit 32 unsigned
    // bits: -1 and 4294967296 are just outside, while 1.5 already fails on its type.
    struct {
        const char* in;
        std::string message;
        std::vector<std::string> context;
    } cases[] = {
        {"5", "Invalid asset request: Unknown type (expected dict or string)", {}},
        {"null", "Invalid asset request: Unknown type (expected dict or string)", {}},
        {"true", "Invalid asset request: Unknown type (expected dict or string)", {}},
        {"[]", "Invalid asset request: Unknown type (expected dict or string)", {}},
        {R"("")", "Asset ID is required", {}},
        {R"("my logo")", "Invalid asset ID", {}},
        {R"("logo/2x")", "Invalid asset ID", {}},
        {"\"l\xc3\xb6go\"", "Invalid asset ID", {}},
        // Options are read before the ID is judged.
        {R"({"asset":"","fit":"zoom"})", "Invalid enum value. Expected one of: [contain, cover, fill], but was: \"zoom\"",
         {"loading key: \"fit\""}},
        {R"({"asset":"x","fit":null})", std::string(wrongString) + "null", {"loading key: \"fit\""}},
        {R"({"asset":"x","fit":"Fill"})", "Invalid enum value. Expected one of: [contain, cover, fill], but was: \"Fill\"",
         {"loading key: \"fit\""}},
        {R"({"asset":"x","background":null})", "Invalid color request", {"loading key: \"background\""}},
        {R"({"asset":5})", std::string(wrongString) + "int", {"loading key: \"asset\""}},
        {R"({"color":"#f00","fit":"cover"})", invalid, {}},
        {R"({"color":"#zz","extra":1})", "Expected hex color, but was #zz", {"loading key: \"color\""}},
        {R"({"light":"a","dark":"b","fit":"cover"})", invalid, {}},
        {R"({"light":"a"})", invalid, {}},
        {R"({"light":"a","dark":5})", invalid, {}},
        {R"({"light":"","dark":5})", invalid, {}},
        {R"({"android":"a","mobile":"b"})", "Invalid asset request: Missing options in platform split.", {}},
        {R"({"win":"a","asset":"x"})", invalid, {}},
        {R"({"win":{"win":"a"}})", invalid, {}},
        {R"({"win":5})", invalid, {}},
        {R"({"base64":{"bytes":"AAAAA","type":"png"}})", "Invalid base64 string", {"loading key: \"base64\""}},
        {R"({"base64":{"bytes":"AA A","type":"png"}})", "Invalid base64 string", {"loading key: \"base64\""}},
        {R"({"base64":{"bytes":"AA\nA","type":"png"}})", "Invalid base64 string", {"loading key: \"base64\""}},
        {R"({"base64":{"bytes":"AA-A","type":"png"}})", "Invalid base64 string", {"loading key: \"base64\""}},
        {R"({"base64":{"bytes":"AAAA"}})", "Key not found: \"type\"", {"loading key: \"base64\""}},
        {R"({"base64":{"bytes":"AAAA","type":"gif"}})",
         "Invalid enum value. Expected one of: [png, jpeg, svg], but was: \"gif\"",
         {"loading key: \"type\"", "loading key: \"base64\""}},
        {R"({"base64":"AAAA"})", "Expected one of: [dict], but was: string", {"loading key: \"base64\""}},
        {R"({"url":"u","subImage":{"x":0,"y":0,"width":16}})", "Key not found: \"height\"", {"loading key: \"subImage\""}},
        {R"({"url":"u","subImage":{"x":-1,"y":0,"width":1,"height":1}})", "Value \"-1\" out of range 0..4294967295",
         {"loading key: \"x\"", "loading key: \"subImage\""}},
        {R"({"url":"u","subImage":{"x":4294967296,"y":0,"width":1,"height":1}})",
         "Value \"4294967296\" out of range 0..4294967295", {"loading key: \"x\"", "loading key: \"subImage\""}},
        {R"({"url":"u","subImage":{"x":1.5,"y":0,"width":1,"height":1}})", "Expected one of: [integer], but was: double",
         {"loading key: \"x\"", "loading key: \"subImage\""}},
        {R"({"fit":"cover"})", invalid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        record_fuzz_seed("asset_request_fuzz", std::string(c.in));
        const Failure f = failureOf([&] { AssetRequest::fromJson(json(c.in)); });
        EXPECT_EQ(f.message, c.message);
        // Nested failures need both keys in this order, the inner one first; a missing or an
        // additional key fails the row.
        EXPECT_EQ(f.context, c.context);
    }
}

TEST(AssetRequest, BuiltInCodeWritesItsForms) {
    // One variant given to the constructor is written without a light and dark split. The colour
    // is fully transparent, and its zero alpha must be written: "#000" would lose it.
    const AssetRequest colour(AssetRequest::Variant(AssetRequest::ColorAssetRequest{ColorRequest(Color{0, 0, 0, 0})}));
    EXPECT_EQ(str(colour.toJsonText()), R"({"color":"#0000"})");
    krel::json2::object valueless;
    // Without variants there is nothing to write, so the object stays null, as with a valueless
    // colour; the printed form still names both themes.
    AssetRequest().toJson(valueless);
    EXPECT_TRUE(valueless.is_null());
    EXPECT_EQ(printed(AssetRequest()), "AssetRequest{.light = nullptr, .dark = nullptr}");
}

} // namespace
