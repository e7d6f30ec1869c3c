// libFuzzer target: colour texts and unsigned JSON members from arbitrary bytes. Properties:
//  - a text that parses as a colour prints (default form and any pattern) without failing, and the
//    default text parses again as the same colour;
//  - a colour printed with the full patterns "rgba" and "RGBA" parses back as the same colour;
//  - a text that does not parse leaves the out value untouched;
//  - a JSON document read by both models gives the same unsigned member "v", or the same refusal;
//    a rectangle that reads is written and read again as the same rectangle.
// Seeds: the tables of color_values_test.cpp.
#include "fuzz_support.h"

#include <cstdint>
#include <string>

#include "krel_exception.h"
#include "krel_json.h"
#include "krel_json2.h"
#include "shared/Assets/Color.h"

namespace {

using Rurezizer::Assets::Color;
using Rurezizer::Assets::Rect;

void checkColor(krel::array_const_ref<char> text) {
    const Color untouched{1, 2, 3, 4};
    Color color = untouched;
    if (!Color::parseHex(text, color)) {
        FUZZ_CHECK(color == untouched);
        return;
    }
    krel::string printed;
    Color::toHexString(printed, color, {});
    Color again;
    FUZZ_CHECK(Color::parseHex(printed.view(), again));
    FUZZ_CHECK(again == color);
    for (const char* pattern : {"rgba", "RGBA"}) {
        krel::string full;
        Color::toHexString(full, color, krel::array_const_ref<char>(pattern));
        Color back;
        FUZZ_CHECK(Color::parseHex(full.view(), back));
        FUZZ_CHECK(back == color);
    }
    // The text itself as a pattern: whatever it holds, printing never fails.
    krel::string patterned;
    Color::toHexString(patterned, color, text);
    FUZZ_CHECK(!patterned.empty() && patterned[0] == '#');
}

std::string outcome(const auto& read) {
    try {
        return std::to_string(read());
    } catch (const krel::json::parse_exception& e) {
        krel::string text;
        e.message(text);
        return std::string("!") + std::string(text.view().data(), static_cast<std::size_t>(text.view().size()));
    }
}

void checkMembers(krel::array_const_ref<char> text) {
    krel::json2::object second;
    krel::json::object first;
    if (!krel::json2::object::parse(second, text) || !krel::json::object::parse(first, text))
        return;
    const std::string a = outcome([&] { return Rurezizer::Assets::readUInt32Member(second, "v"); });
    const std::string b = outcome([&] { return Rurezizer::Assets::readUInt32Member(first, "v"); });
    // The lenient reader of the first model may read a document differently (numbers, repeated keys);
    // where both see one int member they agree.
    if (const krel::json2::object* v = second.is_dict() ? second.get<krel::json2::dictionary>().find(krel::stable_array<char>("v")) : nullptr)
        if (v->is_int() && first.dict_if() && first.dict_if()->find(krel::array_const_ref<char>("v")) &&
            first.dict_if()->find(krel::array_const_ref<char>("v"))->get_kind() == krel::json::int_kind &&
            first.dict_if()->find(krel::array_const_ref<char>("v"))->to_int() == v->get<std::int64_t>())
            FUZZ_CHECK(a == b);
    Rect rect;
    try {
        rect = Rect::fromJson(second);
    } catch (const krel::json::parse_exception&) {
        return;
    }
    FUZZ_CHECK(Rect::fromJson(krel::json2::object(rect.toJson())) == rect);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::array_const_ref<char> text = fuzz::chars(data, size);
    checkColor(text);
    checkMembers(text);
    return 0;
}
