#include "shared/Assets/AssetRequest.h"

#include "krel_base64.h"
#include "krel_formatter.h"
#include "krel_json2_writer.h"
#include "shared/Placeholders/Request.h"

// Messages of the reader:
//   "Invalid asset request: Unknown type (expected dict or string)"  top level neither
//   "Invalid asset request: Missing options in platform split."      no candidate of the platform
//   "Invalid asset request"            a split with other keys, light/dark with other keys, no kind
//                                      key, a colour with other keys, a value of another kind below
//                                      the top level
//   "Asset ID is required", "Invalid asset ID", "Invalid base64 string"
//   "Key not found: \"KEY\"", "Expected one of: [KINDS], but was: KIND",
//   "Invalid enum value. Expected one of: [NAMES], but was: \"TEXT\"",
//   "Value \"V\" out of range 0..4294967295" and the colour requests' messages.

namespace Rurezizer::Assets {

namespace {

namespace json = Placeholders::detail;

using Key = krel::stable_array<char>;
using Variant = AssetRequest::Variant;
using Fit = AssetRequest::Fit;
using Base64ImageType = AssetRequest::Base64ImageType;
using ImageOptions = AssetRequest::ImageOptions;

[[noreturn]] void raise(const char* message) {
    krel::raise(krel::json::parse_exception(krel::string(krel::array_const_ref<char>(message))), KREL_LOCATION);
}

bool is(krel::array_const_ref<char> a, const char* b) noexcept {
    return a == krel::array_const_ref<char>(b);
}

const krel::json2::object* member(const krel::json2::dictionary& members, const char* key) {
    return members.find(Key(key));
}

template <class E> E readEnum(const krel::json2::object& value) {
    const Key& text = json::readString(value);
    if (const krel::optional<E> found = E::from_string(text.view(), true))
        return *found;
    krel::string message("Invalid enum value. Expected one of: [");
    bool first = true;
    for (const krel::string_enum::entry& row : E::table()) {
        if (!first)
            message.append(krel::array_const_ref<char>(", "));
        message.append(row.text);
        first = false;
    }
    message.append(krel::array_const_ref<char>("], but was: \""));
    message.append(text.view());
    message.append(krel::array_const_ref<char>("\""));
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

void checkAssetId(krel::array_const_ref<char> id) {
    if (id.empty())
        raise("Asset ID is required");
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok)
            raise("Invalid asset ID");
    }
}

ImageOptions readImageOptions(const krel::json2::dictionary& members) {
    ImageOptions options;
    if (const krel::json2::object* fit = member(members, "fit"))
        options.fit = json::underKey(krel::array_const_ref<char>("fit"), [&] { return readEnum<Fit>(*fit); });
    if (const krel::json2::object* background = member(members, "background"))
        options.background = json::underKey(krel::array_const_ref<char>("background"),
                                            [&] { return ColorRequest::fromJson(*background); });
    if (const krel::json2::object* subImage = member(members, "subImage"))
        options.subImage = json::underKey(krel::array_const_ref<char>("subImage"), [&] {
            json::readDict(*subImage);
            return AssetRequest::SubImage{Rect::fromJson(*subImage)};
        });
    if (const krel::json2::object* tint = member(members, "tint"))
        options.tint =
            json::underKey(krel::array_const_ref<char>("tint"), [&] { return ColorRequest::fromJson(*tint); });
    return options;
}

Variant readBase64(const krel::json2::dictionary& members, const krel::json2::object& value) {
    AssetRequest::Base64AssetRequest request;
    json::underKey(krel::array_const_ref<char>("base64"), [&] {
        const krel::json2::dictionary& inner = json::readDict(value);
        const krel::json2::object& bytes = json::requiredMember(inner, "bytes");
        request.base64 =
            krel::string(json::underKey(krel::array_const_ref<char>("bytes"), [&] { return json::readString(bytes); })
                             .view());
        const krel::json2::object& type = json::requiredMember(inner, "type");
        request.imageType =
            json::underKey(krel::array_const_ref<char>("type"), [&] { return readEnum<Base64ImageType>(type); });
        if (!krel::base64::is_valid(request.base64.view(), krel::base64::alphabet::standard))
            raise("Invalid base64 string");
        return 0;
    });
    request.options = readImageOptions(members);
    return Variant(std::move(request));
}

Variant readSingle(const krel::json2::object& value) {
    if (value.is_string()) {
        const Key& name = value.get<Key>();
        checkAssetId(name.view());
        return Variant(AssetRequest::ThemeAssetRequest{krel::string(name.view()), ImageOptions()});
    }
    if (!value.is_dict())
        raise("Invalid asset request");
    const krel::json2::dictionary& members = value.get<krel::json2::dictionary>();
    if (const krel::json2::object* asset = member(members, "asset")) {
        const Key& name = json::underKey(krel::array_const_ref<char>("asset"), [&] { return json::readString(*asset); });
        // The options are read before the ID is judged, so an option error wins over an ID error.
        ImageOptions options = readImageOptions(members);
        checkAssetId(name.view());
        return Variant(AssetRequest::ThemeAssetRequest{krel::string(name.view()), std::move(options)});
    }
    if (const krel::json2::object* url = member(members, "url")) {
        const Key& text = json::underKey(krel::array_const_ref<char>("url"), [&] { return json::readString(*url); });
        return Variant(AssetRequest::UrlAssetRequest{krel::string(text.view()), readImageOptions(members)});
    }
    if (const krel::json2::object* base64 = member(members, "base64"))
        return readBase64(members, *base64);
    if (const krel::json2::object* color = member(members, "color")) {
        // The colour is read before the keys are counted: its own error comes first.
        ColorRequest request =
            json::underKey(krel::array_const_ref<char>("color"), [&] { return ColorRequest::fromJson(*color); });
        if (members.size() != 1)
            raise("Invalid asset request");
        return Variant(AssetRequest::ColorAssetRequest{std::move(request)});
    }
    raise("Invalid asset request");
}

AssetRequest readLightDark(const krel::json2::object& value) {
    if (value.is_dict()) {
        const krel::json2::dictionary& members = value.get<krel::json2::dictionary>();
        const krel::json2::object* light = member(members, "light");
        const krel::json2::object* dark = member(members, "dark");
        if (light && dark) {
            if (members.size() != 2)
                raise("Invalid asset request");
            Variant darkVariant = readSingle(*dark);
            Variant lightVariant = readSingle(*light);
            return AssetRequest(std::move(lightVariant), std::move(darkVariant));
        }
    } else if (!value.is_string()) {
        raise("Invalid asset request");
    }
    Variant both = readSingle(value);
    Variant copy = both;
    return AssetRequest(std::move(both), std::move(copy));
}

bool isPlatformKey(krel::array_const_ref<char> key) noexcept {
    for (const char* name : {"android", "ios", "mobile", "win", "mac", "desktop", "shared"})
        if (is(key, name))
            return true;
    return false;
}

std::strong_ordering compareEnums(const krel::string_enum::string_enum_common& a,
                                  const krel::string_enum::string_enum_common& b) noexcept {
    return krel::string_enum::string_enum_common::compare(a, b) <=> 0;
}

std::strong_ordering compareOptions(const ImageOptions& a, const ImageOptions& b) noexcept {
    if (const auto c = compareEnums(a.fit, b.fit); c != 0)
        return c;
    if (const auto c = compareOptional(a.background, b.background); c != 0)
        return c;
    if (a.subImage.has_value() != b.subImage.has_value())
        return a.subImage.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.subImage.has_value())
        if (const auto c = a.subImage.get_if()->rect <=> b.subImage.get_if()->rect; c != 0)
            return c;
    return compareOptional(a.tint, b.tint);
}

bool isDefault(const ImageOptions& options) noexcept {
    return compareOptions(options, AssetRequest::defaultImageOptions()) == 0;
}

void variantToJson(const Variant& variant, krel::json2::object& target) {
    if (const auto* theme = variant.get_if<AssetRequest::ThemeAssetRequest>()) {
        if (isDefault(theme->options)) {
            target = krel::json2::object(theme->assetName.view());
            return;
        }
        krel::json2::dictionary out;
        out.set(Key("asset"), krel::json2::object(theme->assetName.view()));
        AssetRequest::writeImageOptions(theme->options, out);
        target = krel::json2::object(std::move(out));
    } else if (const auto* url = variant.get_if<AssetRequest::UrlAssetRequest>()) {
        krel::json2::dictionary out;
        out.set(Key("url"), krel::json2::object(url->url.view()));
        AssetRequest::writeImageOptions(url->options, out);
        target = krel::json2::object(std::move(out));
    } else if (const auto* base64 = variant.get_if<AssetRequest::Base64AssetRequest>()) {
        krel::json2::dictionary inner;
        inner.set(Key("bytes"), krel::json2::object(base64->base64.view()));
        inner.set(Key("type"), krel::json2::object(base64->imageType.to_string()));
        krel::json2::dictionary out;
        out.set(Key("base64"), krel::json2::object(std::move(inner)));
        AssetRequest::writeImageOptions(base64->options, out);
        target = krel::json2::object(std::move(out));
    } else if (const auto* color = variant.get_if<AssetRequest::ColorAssetRequest>()) {
        krel::json2::object colorJson;
        color->color.toJson(colorJson);
        krel::json2::dictionary out;
        out.set(Key("color"), std::move(colorJson));
        target = krel::json2::object(std::move(out));
    } else {
        target.reset();
    }
}

void formatOptional(krel::string& out, const krel::optional<ColorRequest>& value) {
    if (const ColorRequest* request = value.get_if())
        format_value(out, *request, krel::array_const_ref<char>());
    else
        out.append(krel::array_const_ref<char>("optional{nullptr}"));
}

void formatOptions(krel::string& out, const ImageOptions& options) {
    krel::format(out, ".fit = %{}, .background = ", options.fit.to_string());
    formatOptional(out, options.background);
    out.append(krel::array_const_ref<char>(", .subImage = "));
    if (const AssetRequest::SubImage* subImage = options.subImage.get_if())
        krel::format(out, "SubImage{.rect = %{}}", subImage->rect);
    else
        out.append(krel::array_const_ref<char>("optional{nullptr}"));
    out.append(krel::array_const_ref<char>(", .tint = "));
    formatOptional(out, options.tint);
}

void formatVariant(krel::string& out, const Variant& variant) {
    if (const auto* theme = variant.get_if<AssetRequest::ThemeAssetRequest>()) {
        krel::format(out, "{.assetName = %{}, ", theme->assetName.view());
        formatOptions(out, theme->options);
        out.push_back('}');
    } else if (const auto* url = variant.get_if<AssetRequest::UrlAssetRequest>()) {
        krel::format(out, "{.url = %{}, ", url->url.view());
        formatOptions(out, url->options);
        out.push_back('}');
    } else if (const auto* base64 = variant.get_if<AssetRequest::Base64AssetRequest>()) {
        krel::format(out, "{.base64 = %{}, .imageType = %{}, ", base64->base64.view(), base64->imageType.to_string());
        formatOptions(out, base64->options);
        out.push_back('}');
    } else if (const auto* color = variant.get_if<AssetRequest::ColorAssetRequest>()) {
        krel::format(out, "{.color = %{}}", color->color);
    } else {
        out.append(krel::array_const_ref<char>("nullptr"));
    }
}

} // namespace

AssetRequest::AssetRequest() : AssetRequest(Variant()) {}

AssetRequest::AssetRequest(Variant both) : light(krel::make_shared<Variant>(std::move(both))), dark(light) {}

AssetRequest::AssetRequest(Variant lightVariant, Variant darkVariant)
    : light(krel::make_shared<Variant>(std::move(lightVariant))),
      dark(krel::make_shared<Variant>(std::move(darkVariant))) {}

AssetRequest AssetRequest::fromJson(const krel::json2::object& value) {
    return fromJson(value, AssetPlatform::win);
}

AssetRequest AssetRequest::fromJson(const krel::json2::object& value, AssetPlatform platform) {
    if (value.is_string())
        return readLightDark(value);
    if (!value.is_dict())
        raise("Invalid asset request: Unknown type (expected dict or string)");
    const krel::json2::dictionary& members = value.get<krel::json2::dictionary>();
    std::int32_t platformKeys = 0;
    for (const auto& entry : members)
        if (isPlatformKey(entry.first.view()))
            ++platformKeys;
    if (platformKeys == 0)
        return readLightDark(value);
    if (platformKeys != members.size())
        raise("Invalid asset request");
    const auto bits = static_cast<std::uint32_t>(platform);
    const char* const* candidates = nullptr;
    static const char* const android[] = {"android", "mobile", "shared"};
    static const char* const ios[] = {"ios", "mobile", "shared"};
    static const char* const win[] = {"win", "desktop", "shared"};
    static const char* const mac[] = {"mac", "desktop", "shared"};
    if (bits & static_cast<std::uint32_t>(AssetPlatform::android))
        candidates = android;
    else if (bits & static_cast<std::uint32_t>(AssetPlatform::ios))
        candidates = ios;
    else if (bits & static_cast<std::uint32_t>(AssetPlatform::win))
        candidates = win;
    else if (bits & static_cast<std::uint32_t>(AssetPlatform::mac))
        candidates = mac;
    if (candidates)
        for (int i = 0; i < 3; ++i)
            if (const krel::json2::object* chosen = member(members, candidates[i]))
                return readLightDark(*chosen);
    raise("Invalid asset request: Missing options in platform split.");
}

void AssetRequest::toJson(krel::json2::object& target) const {
    if (compareVariants(*light, *dark) == 0) {
        variantToJson(*light, target);
        return;
    }
    krel::json2::object lightJson;
    krel::json2::object darkJson;
    variantToJson(*light, lightJson);
    variantToJson(*dark, darkJson);
    krel::json2::dictionary out;
    out.set(Key("light"), std::move(lightJson));
    out.set(Key("dark"), std::move(darkJson));
    target = krel::json2::object(std::move(out));
}

krel::string AssetRequest::toJsonText() const {
    krel::json2::object value;
    toJson(value);
    krel::string out;
    krel::json2::format(out, value, krel::json2::format_options());
    return out;
}

const AssetRequest::ImageOptions& AssetRequest::defaultImageOptions() {
    static const ImageOptions* const options = new ImageOptions();
    return *options;
}

void AssetRequest::writeImageOptions(const ImageOptions& options, krel::json2::dictionary& out) {
    if (compareEnums(options.fit, defaultImageOptions().fit) != 0)
        out.set(Key("fit"), krel::json2::object(options.fit.to_string()));
    if (const ColorRequest* background = options.background.get_if()) {
        krel::json2::object value;
        background->toJson(value);
        out.set(Key("background"), std::move(value));
    }
    if (const SubImage* subImage = options.subImage.get_if())
        out.set(Key("subImage"), krel::json2::object(subImage->rect.toJson()));
    if (const ColorRequest* tint = options.tint.get_if()) {
        krel::json2::object value;
        tint->toJson(value);
        out.set(Key("tint"), std::move(value));
    }
}

std::strong_ordering compareVariants(const AssetRequest::Variant& a, const AssetRequest::Variant& b) noexcept {
    if (a.index() != b.index())
        return a.index() <=> b.index();
    if (const auto* x = a.get_if<AssetRequest::ThemeAssetRequest>()) {
        const auto* y = b.get_if<AssetRequest::ThemeAssetRequest>();
        if (const auto c = compareBytes(x->assetName.view(), y->assetName.view()); c != 0)
            return c;
        return compareOptions(x->options, y->options);
    }
    if (const auto* x = a.get_if<AssetRequest::UrlAssetRequest>()) {
        const auto* y = b.get_if<AssetRequest::UrlAssetRequest>();
        if (const auto c = compareBytes(x->url.view(), y->url.view()); c != 0)
            return c;
        return compareOptions(x->options, y->options);
    }
    if (const auto* x = a.get_if<AssetRequest::Base64AssetRequest>()) {
        const auto* y = b.get_if<AssetRequest::Base64AssetRequest>();
        if (const auto c = compareBytes(x->base64.view(), y->base64.view()); c != 0)
            return c;
        if (const auto c = compareEnums(x->imageType, y->imageType); c != 0)
            return c;
        return compareOptions(x->options, y->options);
    }
    if (const auto* x = a.get_if<AssetRequest::ColorAssetRequest>())
        return x->color <=> b.get_if<AssetRequest::ColorAssetRequest>()->color;
    return std::strong_ordering::equal;
}

std::strong_ordering operator<=>(const AssetRequest& a, const AssetRequest& b) noexcept {
    if (const auto c = compareVariants(*a.light, *b.light); c != 0)
        return c;
    return compareVariants(*a.dark, *b.dark);
}

void format_value(krel::string& out, const AssetRequest& request, krel::array_const_ref<char>) {
    out.append(krel::array_const_ref<char>("AssetRequest{.light = "));
    formatVariant(out, *request.light);
    out.append(krel::array_const_ref<char>(", .dark = "));
    formatVariant(out, *request.dark);
    out.push_back('}');
}

} // namespace Rurezizer::Assets
