// Rurezizer::Styles::ButtonStyle: how a provisioned button looks: its labels (normal and active),
// optional state icons, tooltip and badge channels. The theme draws it; the definitions only carry it.
//
// Reading from an object: "labels" required {"normal" required, "active" optional, defaulting to
// normal}, each a translation request; "icons" optional {"normal" required, "hover", "pressed",
// "active", "disabled" optional, each defaulting to normal}, each an asset request; "tooltip" required
// translation request; "badge" optional array of {"channel" required text, "subChannel" optional text,
// empty when absent}. Errors are those of JsonReading.h, with key and index notes.
//
// Writing into a value (null or an object, else krel::json::format_exception "Expected dict, but
// was: KIND"): "labels" {"normal", "active"}, "icons" only when present, "tooltip" and "badge"; each
// translation request is written as a string holding its text form.
#pragma once

#include "gui/shared/Translations/TranslationRequest.h"
#include "krel_array.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Assets/AssetRequest.h"

namespace Rurezizer::Styles {

struct ButtonStyle {
    struct Labels {
        Translations::TranslationRequest normal;
        Translations::TranslationRequest active;
        friend bool operator==(const Labels&, const Labels&) = default;
    };
    struct Icons {
        Assets::AssetRequest normal;
        Assets::AssetRequest hover;
        Assets::AssetRequest pressed;
        Assets::AssetRequest active;
        Assets::AssetRequest disabled;
        friend bool operator==(const Icons&, const Icons&) = default;
    };
    struct Badge {
        krel::string channel;
        krel::string subChannel;
        friend bool operator==(const Badge&, const Badge&) = default;
    };

    Labels labels;
    krel::optional<Icons> icons;
    Translations::TranslationRequest tooltip;
    krel::array<Badge> badge;

    static ButtonStyle fromJson(const krel::json2::object& value);
    void toJson(krel::json2::object& target) const;

    friend bool operator==(const ButtonStyle&, const ButtonStyle&) = default;
};

} // namespace Rurezizer::Styles
