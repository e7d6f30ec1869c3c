// libFuzzer target: colour and asset requests read from JSON text of arbitrary bytes.
// Properties:
//  - a read either returns a request or raises krel::json::parse_exception with a message, never
//    anything else;
//  - a colour request that reads is written and read again as an equal request with the same printed
//    form, and written again as the same JSON;
//  - an asset request that reads (for each platform) is written, its text parsed and read again as an
//    equal request with the same printed form and the same text;
//  - equality agrees with the three-way comparison both ways round.
// Seeds: the tables of asset_requests_test.cpp.
#include "fuzz_support.h"

#include <cstdint>
#include <string>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2.h"
#include "krel_json2_writer.h"
#include "shared/Assets/AssetRequest.h"
#include "shared/Assets/ColorRequest.h"

namespace {

using Rurezizer::Assets::AssetPlatform;
using Rurezizer::Assets::AssetRequest;
using Rurezizer::Assets::ColorRequest;

template <class T> krel::string printed(const T& value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

krel::string compact(const krel::json2::object& value) {
    krel::string out;
    krel::json2::format(out, value, krel::json2::format_options());
    return out;
}

template <class F> bool reads(F&& read) {
    try {
        read();
        return true;
    } catch (const krel::json::parse_exception& e) {
        krel::string message;
        e.message(message);
        FUZZ_CHECK(!message.empty());
        return false;
    }
}

void checkColor(const krel::json2::object& value) {
    ColorRequest request;
    if (!reads([&] { request = ColorRequest::fromJson(value); }))
        return;
    FUZZ_CHECK(!request.valueless());
    krel::json2::object written;
    request.toJson(written);
    const ColorRequest again = ColorRequest::fromJson(written);
    FUZZ_CHECK(again == request);
    FUZZ_CHECK((again <=> request) == 0);
    FUZZ_CHECK(printed(again).view() == printed(request).view());
    krel::json2::object rewritten;
    again.toJson(rewritten);
    FUZZ_CHECK(compact(rewritten).view() == compact(written).view());
}

void checkAsset(const krel::json2::object& value, AssetPlatform platform) {
    krel::optional<AssetRequest> request;
    if (!reads([&] { request = AssetRequest::fromJson(value, platform); }))
        return;
    const AssetRequest& first = *request;
    const krel::string text = first.toJsonText();
    krel::json2::object parsed;
    FUZZ_CHECK(krel::json2::object::parse(parsed, text.view()));
    // The written form holds no platform split, so any platform reads it the same way.
    const AssetRequest again = AssetRequest::fromJson(parsed, AssetPlatform::android);
    FUZZ_CHECK(again == first);
    FUZZ_CHECK(first == again);
    FUZZ_CHECK((again <=> first) == 0);
    FUZZ_CHECK(printed(again).view() == printed(first).view());
    FUZZ_CHECK(again.toJsonText().view() == text.view());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    krel::json2::object value;
    if (!krel::json2::object::parse(value, fuzz::chars(data, size)))
        return 0;
    checkColor(value);
    for (const AssetPlatform platform : {AssetPlatform::android, AssetPlatform::ios, AssetPlatform::win, AssetPlatform::mac})
        checkAsset(value, platform);
    return 0;
}
