#include "gui.softphone/shared/Functions/Definitions/Button.h"

#include "gui.softphone/shared/Functions/Definitions/DefaultCondition.h"
#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Rurezizer::Functions::Definitions {

namespace Json = JsonReading;
using krel::json2::dictionary;
using krel::json2::object;

namespace {

template <std::size_t I = 0>
krel::optional<Button::Location> readLocation(krel::string_ref kind, const dictionary& members) {
    if constexpr (I == std::variant_size_v<Button::Location>) {
        return {};
    } else {
        using Alternative = std::variant_alternative_t<I, Button::Location>;
        using Slot = decltype(Alternative::slot);
        if (Button::LocationType(static_cast<std::int32_t>(I)).to_string() == kind) {
            Alternative location{{Json::required(members, "slot", Json::asEnum<Slot>)}};
            return Button::Location(std::in_place_index<I>, std::move(location));
        }
        return readLocation<I + 1>(kind, members);
    }
}

void expectDict(const object& target) {
    if (!target.is_null() && !target.is_dict()) {
        krel::string message;
        krel::format(message, "Expected dict, but was: %{}", object::type_name(target.kind()));
        krel::raise(krel::json::format_exception(std::move(message)), KREL_LOCATION);
    }
}

} // namespace

Button::Location Button::locationFromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    const krel::optional<krel::string> kind = Json::optional(members, "@", Json::asString);
    if (!kind)
        Json::raiseJson(krel::string("Expected '@' member"), KREL_LOCATION);
    krel::optional<Location> location = readLocation(kind->view(), members);
    if (!location) {
        krel::string message;
        krel::format(message, "Unknown button location type: %{}", kind->view());
        Json::raiseJson(std::move(message), KREL_LOCATION);
    }
    return std::move(*location);
}

Button::Interactions Button::interactionsFromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    Interactions interactions;
    for (const krel::string_enum::entry& row : Interaction::table())
        interactions.set(Interaction(row.value),
                         Json::optional(members, row.text, FunctionRequest::fromJson));
    return interactions;
}

Button Button::fromJson(const dictionary& element) {
    const dictionary& definition =
        *Json::required(element, "definition", [](const object& o) { return &Json::asDict(o); });
    Button button;
    button.id = Json::required(element, "id", Json::asString);
    button.location = Json::required(definition, "location", locationFromJson);
    button.interactions = Json::required(definition, "interactions", interactionsFromJson);
    button.style = Json::required(definition, "style", Styles::ButtonStyle::fromJson);
    button.condition = readCondition(element);
    button.exported = Json::optional(element, "exported", Json::asBool).value_or(false);
    return button;
}

ButtonParts::LocationSet ButtonParts::LocationSet::fromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    LocationSet set;
    set.keypad = Json::optional(members, "keypad", [](const object& o) {
                     return (void)Json::asDict(o), true;
                 }).value_or(false);
    set.callScreen = Json::optional(members, "callScreen", [](const object& o) {
        const dictionary& d = Json::asDict(o);
        CallScreen screen;
        screen.groupId = Json::required(d, "groupId", Json::asString);
        screen.callId = Json::optional(d, "callId", [](const object& id) {
            EventHistory::CallObjectId parsed{};
            if (!krel::uuid::parse(Json::asString(id).view(), parsed.id))
                Json::raiseParse(krel::string("Failed to parse string"), KREL_LOCATION);
            return parsed;
        });
        return screen;
    });
    const auto tab = [](const object& o) {
        return Tab{Json::nullable(Json::asDict(o), "tabId", Json::asSharedString)};
    };
    set.accountDetails = Json::optional(members, "accountDetails", tab);
    set.homeBar = Json::optional(members, "homeBar", tab);
    set.jaxterMessagingStreamList = Json::optional(members, "jaxterMessagingStreamList", [](const object& o) {
                                        return (void)Json::asDict(o), true;
                                    }).value_or(false);
    set.jaxterMessagingStreamDetails =
        Json::optional(members, "jaxterMessagingStreamDetails", [](const object& o) {
            return StreamDetails{Json::required(Json::asDict(o), "streamId", Json::asSharedString)};
        });
    return set;
}

void Button::locationToJson(const Location& location, object& target) {
    expectDict(target);
    if (target.is_null())
        target = object(dictionary());
    std::visit([&](const auto& l) { target["slot"] = object(l.slot.to_string()); }, location);
    target["@"] = object(LocationType(static_cast<std::int32_t>(location.index())).to_string());
}

} // namespace Rurezizer::Functions::Definitions

namespace Rurezizer::Functions::UI {

using Definitions::Button;

void BoundExportedButton::toJson(krel::json2::object& target) const {
    Definitions::expectDict(target);
    target["id"] = krel::json2::object(id.view());
    Button::locationToJson(location, target["location"]);
    krel::json2::object& list = target["interactions"];
    if (!list.is_null() && !list.is_array()) {
        krel::string message;
        krel::format(message, "Expected array, but was: %{}", krel::json2::object::type_name(list.kind()));
        krel::raise(krel::json::format_exception(std::move(message)), KREL_LOCATION);
    }
    if (list.is_null())
        list = krel::json2::object(krel::array<krel::json2::object>());
    auto& elements = list.get<krel::array<krel::json2::object>>();
    for (std::int32_t i = 0; i < interactions.size(); ++i) {
        try {
            elements.push_back(krel::json2::object(interactions[i].to_string()));
        } catch (krel::exception& e) {
            krel::string note;
            krel::string what;
            e.message(what);
            krel::format(note, "dumping index #%{}: %{}", i, what);
            e.add_context(KREL_LOCATION, note);
            throw;
        }
    }
    style.toJson(target["style"]);
}

krel::json2::object BoundExportedButton::listToJson(const krel::array<BoundExportedButton>& buttons) {
    krel::array<krel::json2::object> out;
    for (const BoundExportedButton& button : buttons) {
        krel::json2::object one;
        button.toJson(one);
        out.push_back(std::move(one));
    }
    return krel::json2::object(std::move(out));
}

krel::optional<BoundExportedButton> toExportedButton(const Button& button) {
    if (!button.exported)
        return {};
    BoundExportedButton exported{button.id, button.location, {}, button.style};
    for (const auto& entry : button.interactions)
        if (entry.second)
            exported.interactions.push_back(entry.first);
    return exported;
}

} // namespace Rurezizer::Functions::UI
