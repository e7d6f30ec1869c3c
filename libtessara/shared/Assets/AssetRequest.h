// Rurezizer::Assets::AssetRequest: which picture to show, for the light and for the dark theme: a
// theme asset by ID, an image at a URL, an inline Base64 image (kept undecoded) or a flat colour; the
// three image kinds also say how the image is fitted, what lies behind it, which part of it is used
// and how it is tinted. Requests are carried in configuration JSON (buttons, home-screen tabs,
// quick-dial items, contact avatars) and are immutable once built: a copy shares the two variants.
//
// Reading (fromJson) goes in three levels:
//   - the platform split, top level only: a dictionary whose keys are all among "android", "ios",
//     "mobile", "win", "mac", "desktop", "shared" gives the value of the first candidate of the
//     platform present (win: "win", "desktop", "shared"); a dictionary mixing them with other keys is
//     refused;
//   - light and dark: a dictionary with both "light" and "dark" (and nothing else) gives each its own
//     request (dark read first); anything else is one request for both themes;
//   - the request: a string is a theme asset ID; a dictionary is decided by the first of "asset",
//     "url", "base64", "color" it holds. Asset IDs are non-empty and made of ASCII letters, digits and
//     "$-._"; Base64 text must be valid in the standard alphabet; a colour takes no other key.
// Errors raise krel::json::parse_exception with the messages listed in the source; an error under a
// key is noted with "loading key: \"KEY\"" (a nested key's note first). Nothing partly read is
// returned.
//
// Writing (toJson) gives the shortest form that reads back as the same request: one form when light
// and dark are equal, a theme asset with default options as its bare ID, image options only where
// they differ from the defaults. The platform split is never written.
//
// Printed ("%{}"): "AssetRequest{.light = ..., .dark = ...}" as the source spells out; avatar and
// call-log caches hash that text into their keys, so it must not change.
//
// Thread: immutable values; any thread (the variants' counts are atomic).
#pragma once

#include <compare>
#include <cstdint>

#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_variant.h"
#include "shared/Assets/Color.h"
#include "shared/Assets/ColorRequest.h"

namespace Rurezizer::Assets {

// The platform the reader reads for: the first bit set, tested in this order, picks the candidates.
enum class AssetPlatform : std::uint32_t {
    android = 1,
    ios = 2,
    win = 4,
    mac = 8,
};

struct AssetRequest {
    KREL_STRING_ENUM(Fit, (contain, 0, "contain"), (cover, 1, "cover"), (fill, 2, "fill"));
    KREL_STRING_ENUM(Base64ImageType, (png, 0, "png"), (jpeg, 1, "jpeg"), (svg, 2, "svg"));

    struct SubImage {
        Rect rect;
    };

    struct ImageOptions {
        Fit fit = Fit::fill();
        krel::optional<ColorRequest> background; // behind the image
        krel::optional<SubImage> subImage;       // the part of the image used
        krel::optional<ColorRequest> tint;       // the image tinted with it
    };

    struct ThemeAssetRequest {
        krel::string assetName;
        ImageOptions options;
    };
    struct UrlAssetRequest {
        krel::string url;
        ImageOptions options;
    };
    struct Base64AssetRequest {
        krel::string base64;
        Base64ImageType imageType = Base64ImageType::png();
        ImageOptions options;
    };
    struct ColorAssetRequest {
        ColorRequest color;
    };

    using Variant = krel::variant<ThemeAssetRequest, UrlAssetRequest, Base64AssetRequest, ColorAssetRequest>;

    // Never null.
    krel::shared_ptr<const Variant> light;
    krel::shared_ptr<const Variant> dark;

    // Both themes valueless (printed "nullptr", written as null).
    AssetRequest();
    // One variant for both themes (shared).
    explicit AssetRequest(Variant both);
    AssetRequest(Variant lightVariant, Variant darkVariant);

    // Reads for the desktop (win).
    static AssetRequest fromJson(const krel::json2::object& value);
    static AssetRequest fromJson(const krel::json2::object& value, AssetPlatform platform);
    // Replaces the target (a fresh null value, normally) by the request's JSON form.
    void toJson(krel::json2::object& target) const;
    // The compact JSON text of toJson.
    krel::string toJsonText() const;

    // Fit fill and nothing else set.
    static const ImageOptions& defaultImageOptions();
    // The options' members written into `out`: "fit" only when it is not fill, each optional member only
    // when present.
    static void writeImageOptions(const ImageOptions& options, krel::json2::dictionary& out);

    // Light, then dark; a variant by alternative, then its fields in order.
    friend std::strong_ordering operator<=>(const AssetRequest& a, const AssetRequest& b) noexcept;
    friend bool operator==(const AssetRequest& a, const AssetRequest& b) noexcept { return (a <=> b) == 0; }
};

std::strong_ordering compareVariants(const AssetRequest::Variant& a, const AssetRequest::Variant& b) noexcept;

void format_value(krel::string& out, const AssetRequest& request, krel::array_const_ref<char> modifier);

} // namespace Rurezizer::Assets
