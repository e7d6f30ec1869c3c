// Rurezizer::Functions::Definitions::Button: a button that provisioning adds to a place of the user
// interface (one of six locations, each with its slots), the functions its press and long press run,
// its style, the condition under which it shows and whether web views are offered it.
//
// Reading one element of "buttons": "definition" (required object), "id" (required text, beside
// "definition"), then from "definition" "location" (object: "@" names the location, exactly; a
// missing "@" is the json_exception "Expected '@' member", an unknown one "Unknown button location
// type: TEXT"; "slot" names a slot of that location), "interactions" (object: "press" and
// "longPress", each an optional function reference) and "style"; then "condition" and "exported"
// beside "definition". Errors as JsonReading.h, each member's key noted.
//
// The exported form (what web views receive) keeps id, location, style and the interactions that
// run a function; a button not exported has none. Writing a location gives {"@", "slot"}; writing an
// exported button {"id", "location", "interactions", "style"}.
//
// Plain values; any thread.
#pragma once

#include <variant>

#include "gui.softphone/shared/Functions/Definitions/FunctionRequest.h"
#include "gui.softphone/shared/Styles/ButtonStyle.h"
#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/EventHistory/ObjectId.h"

namespace Rurezizer::Functions::Definitions {

namespace ButtonParts {

KREL_STRING_ENUM(LocationType, (keypad, 0, "keypad"), (callScreen, 1, "callScreen"),
                 (accountDetails, 2, "accountDetails"), (homeBar, 3, "homeBar"),
                 (jaxterMessagingStreamList, 4, "jaxterMessagingStreamList"),
                 (jaxterMessagingStreamDetails, 5, "jaxterMessagingStreamDetails"));
KREL_STRING_ENUM(KeypadSlot, (voiceMail, 0, "voiceMail"), (call, 1, "call"), (gsmCall, 2, "gsmCall"));
KREL_STRING_ENUM(CallScreenSlot, (custom1, 0, "custom1"), (custom2, 1, "custom2"), (custom3, 2, "custom3"),
                 (custom4, 3, "custom4"), (custom5, 4, "custom5"), (custom6, 5, "custom6"));
KREL_STRING_ENUM(AccountDetailsSlot, (custom1, 0, "custom1"), (custom2, 1, "custom2"),
                 (custom3, 2, "custom3"), (custom4, 3, "custom4"), (custom5, 4, "custom5"));
KREL_STRING_ENUM(HomeBarSlot, (custom1, 0, "custom1"), (custom2, 1, "custom2"));
KREL_STRING_ENUM(JaxterMessagingStreamListSlot, (custom1, 0, "custom1"), (custom2, 1, "custom2"));
KREL_STRING_ENUM(JaxterMessagingStreamDetailsSlot, (custom1, 0, "custom1"), (custom2, 1, "custom2"),
                 (custom3, 2, "custom3"), (custom4, 3, "custom4"), (custom5, 4, "custom5"));
KREL_STRING_ENUM(Interaction, (press, 0, "press"), (longPress, 1, "longPress"));

template <class Slot> struct SlotLocation {
    Slot slot = Slot(0);
    friend bool operator==(const SlotLocation&, const SlotLocation&) = default;
};
struct KeypadLocation : SlotLocation<KeypadSlot> {};
struct CallScreenLocation : SlotLocation<CallScreenSlot> {};
struct AccountDetailsLocation : SlotLocation<AccountDetailsSlot> {};
struct HomeBarLocation : SlotLocation<HomeBarSlot> {};
struct JaxterMessagingStreamListLocation : SlotLocation<JaxterMessagingStreamListSlot> {};
struct JaxterMessagingStreamDetailsLocation : SlotLocation<JaxterMessagingStreamDetailsSlot> {};

// The places a client asks buttons for, each with what its scope needs. Read from an object whose
// members are location-type texts: absent members are not in the set; a present one must be an object
// ("keypad" and "jaxterMessagingStreamList" are not looked into; "callScreen" needs "groupId" and may
// have a UUID "callId"; "accountDetails" and "homeBar" need "tabId", a text or null;
// "jaxterMessagingStreamDetails" needs "streamId"). A failure is that member's error with its key
// note; no partial set is returned.
struct LocationSet {
    struct CallScreen {
        krel::string groupId;
        krel::optional<EventHistory::CallObjectId> callId;
    };
    struct Tab {
        krel::optional<krel::stable_array<char>> tabId;
    };
    struct StreamDetails {
        krel::stable_array<char> streamId;
    };
    bool keypad = false;
    krel::optional<CallScreen> callScreen;
    krel::optional<Tab> accountDetails;
    krel::optional<Tab> homeBar;
    bool jaxterMessagingStreamList = false;
    krel::optional<StreamDetails> jaxterMessagingStreamDetails;

    static LocationSet fromJson(const krel::json2::object& value);
};

} // namespace ButtonParts

struct Button {
    using LocationType = ButtonParts::LocationType;
    using KeypadSlot = ButtonParts::KeypadSlot;
    using CallScreenSlot = ButtonParts::CallScreenSlot;
    using AccountDetailsSlot = ButtonParts::AccountDetailsSlot;
    using HomeBarSlot = ButtonParts::HomeBarSlot;
    using JaxterMessagingStreamListSlot = ButtonParts::JaxterMessagingStreamListSlot;
    using JaxterMessagingStreamDetailsSlot = ButtonParts::JaxterMessagingStreamDetailsSlot;
    using Interaction = ButtonParts::Interaction;
    using KeypadLocation = ButtonParts::KeypadLocation;
    using CallScreenLocation = ButtonParts::CallScreenLocation;
    using AccountDetailsLocation = ButtonParts::AccountDetailsLocation;
    using HomeBarLocation = ButtonParts::HomeBarLocation;
    using JaxterMessagingStreamListLocation = ButtonParts::JaxterMessagingStreamListLocation;
    using JaxterMessagingStreamDetailsLocation = ButtonParts::JaxterMessagingStreamDetailsLocation;
    using LocationSet = ButtonParts::LocationSet;
    template <class Slot> using SlotLocation = ButtonParts::SlotLocation<Slot>;

    // The alternative's index is its LocationType value.
    using Location = std::variant<KeypadLocation, CallScreenLocation, AccountDetailsLocation, HomeBarLocation,
                                  JaxterMessagingStreamListLocation, JaxterMessagingStreamDetailsLocation>;

    // One entry per interaction, press then longPress; none where the interaction does nothing.
    using Interactions = krel::array_map<Interaction, krel::optional<FunctionRequest>>;

    krel::string id;
    Location location;
    Interactions interactions;
    Styles::ButtonStyle style;
    krel::json2::dictionary condition;
    bool exported = false;

    static Button fromJson(const krel::json2::dictionary& element);
    static Location locationFromJson(const krel::json2::object& value);
    static Interactions interactionsFromJson(const krel::json2::object& value);
    // Into a null value or an object.
    static void locationToJson(const Location& location, krel::json2::object& target);
};

} // namespace Rurezizer::Functions::Definitions

namespace Rurezizer::Functions::UI {

struct BoundExportedButton {
    krel::string id;
    Definitions::Button::Location location;
    krel::array<Definitions::Button::Interaction> interactions;
    Styles::ButtonStyle style;

    // Into a null value or an object.
    void toJson(krel::json2::object& target) const;
    // A JSON array of the buttons, in order.
    static krel::json2::object listToJson(const krel::array<BoundExportedButton>& buttons);

    friend bool operator==(const BoundExportedButton&, const BoundExportedButton&) = default;
};

// None unless the button is exported.
krel::optional<BoundExportedButton> toExportedButton(const Definitions::Button& button);

} // namespace Rurezizer::Functions::UI
