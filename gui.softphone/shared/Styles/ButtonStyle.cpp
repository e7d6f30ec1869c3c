/*
 * Translates a button style between its JSON object and the struct. Reading fills every gap it may
 * fill, so a missing state icon or active label becomes a copy of the normal one and later code
 * needs no fallback. Writing puts out the filled values, with translation requests as text forms,
 * so the result is not the notation a style is read from.
 */
#include "gui.softphone/shared/Styles/ButtonStyle.h"

#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Rurezizer::Styles {

namespace Json = JsonReading;
using krel::json2::dictionary;
using krel::json2::object;
using Translations::TranslationRequest;

namespace {

Assets::AssetRequest asset(const object& value) {
    return Assets::AssetRequest::fromJson(value);
}

// A request read from the string "Go" comes out as "RawTranslationRequest{ .raw =  Go }", not as
// "Go".
object requestText(const TranslationRequest& request) {
    return object(request.toString().view());
}

} // namespace

ButtonStyle ButtonStyle::fromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    ButtonStyle style;
    style.labels = Json::required(members, "labels", [](const object& o) {
        const dictionary& labels = Json::asDict(o);
        Labels read;
        read.normal = Json::required(labels, "normal", TranslationRequest::fromJson);
        // Needs normal to be read first, since it is the fallback: {"normal": "Go"} gives "Go" for
        // both labels.
        read.active = Json::optional(labels, "active", TranslationRequest::fromJson).value_or(read.normal);
        return read;
    });
    // The key may be missing as a whole, but once it is there its "normal" is required.
    style.icons = Json::optional(members, "icons", [](const object& o) {
        const dictionary& icons = Json::asDict(o);
        Icons read;
        read.normal = Json::required(icons, "normal", asset);
        // Each state falls back to normal and not to a neighbouring state: with only normal and
        // hover given, pressed shows normal.
        read.hover = Json::optional(icons, "hover", asset).value_or(read.normal);
        read.pressed = Json::optional(icons, "pressed", asset).value_or(read.normal);
        read.active = Json::optional(icons, "active", asset).value_or(read.normal);
        read.disabled = Json::optional(icons, "disabled", asset).value_or(read.normal);
        return read;
    });
    style.tooltip = Json::required(members, "tooltip", TranslationRequest::fromJson);
    // A missing key and an empty array both end as an empty array, so toJson writes "badge": []
    // for either.
    style.badge = Json::optional(members, "badge", [](const object& o) {
                      return Json::arrayOf(o, [](const object& element) {
                          const dictionary& b = Json::asDict(element);
                          Badge badge;
                          badge.channel = Json::required(b, "channel", Json::asString);
                          badge.subChannel =
                              Json::optional(b, "subChannel", Json::asString).value_or(krel::string());
                          return badge;
                      });
                  }).value_or(krel::array<Badge>());
    return style;
}

void ButtonStyle::toJson(object& target) const {
    // Checked before the first write, so a refused target keeps its value. Null passes because
    // adding the first key turns it into a dictionary.
    if (!target.is_null() && !target.is_dict()) {
        krel::string message;
        krel::format(message, "Expected dict, but was: %{}", object::type_name(target.kind()));
        krel::raise(krel::json::format_exception(std::move(message)), KREL_LOCATION);
    }
    object& labelsOut = target["labels"];
    // Starting from a fresh dictionary drops members that an earlier "labels" value in the target
    // may have had.
    labelsOut = object(dictionary());
    labelsOut["normal"] = requestText(labels.normal);
    labelsOut["active"] = requestText(labels.active);
    // All five states are written, including those that were only defaulted from normal.
    if (icons) {
        object& iconsOut = target["icons"];
        iconsOut = object(dictionary());
        icons->normal.toJson(iconsOut["normal"]);
        icons->hover.toJson(iconsOut["hover"]);
        icons->pressed.toJson(iconsOut["pressed"]);
        icons->active.toJson(iconsOut["active"]);
        icons->disabled.toJson(iconsOut["disabled"]);
    }
    target["tooltip"] = requestText(tooltip);
    krel::array<object> badges;
    for (const Badge& b : badge) {
        object entry{dictionary()};
        entry["channel"] = object(b.channel.view());
        entry["subChannel"] = object(b.subChannel.view());
        badges.push_back(std::move(entry));
    }
    target["badge"] = object(std::move(badges));
}

} // namespace Rurezizer::Styles
