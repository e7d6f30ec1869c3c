// Rurezizer::Functions::Definitions::Trigger: a function the application runs by itself when
// something happens: a call state, a call-group event, a hold change, a transfer state, a completed
// reprovisioning or a key press.
//
// Reading one element of "triggers": "definition" (required object), its "@" (required text), "id"
// (required, beside "definition"), the kind's members from "definition" (an unknown "@" raises the
// json_exception "Unknown trigger type: TEXT"), "condition" and "function" (a required reference)
// beside "definition". The call state is read without regard to case, and a text naming no state
// reads as Unknown; every other enumeration is exact. Errors as JsonReading.h, each member's key
// noted.
#pragma once

#include <variant>

#include "gui.softphone/shared/Functions/Definitions/FunctionRequest.h"
#include "gui.softphone/shared/HID/KeyPress.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Call/CallState.h"

namespace Rurezizer::Functions::Definitions {

namespace TriggerKinds {

struct CallState {
    ::Call::State::Type state = ::Call::State::Unknown;
};
struct GroupEvent {
    KREL_STRING_ENUM(Event, (groupCreated, 0, "groupCreated"), (callAdded, 1, "callAdded"),
                     (callRemoved, 2, "callRemoved"), (groupRemoved, 3, "groupRemoved"));
    Event event = Event::groupCreated();
};
struct Hold {
    krel::optional<bool> whenHeld;
};
struct Transfer {
    KREL_STRING_ENUM(State, (Started, 0, "Started"), (Successful, 1, "Successful"), (Failed, 2, "Failed"));
    State state = State::Started();
};
struct Reprovision {
    KREL_STRING_ENUM(EventType, (AfterCompleted, 0, "AfterCompleted"));
    EventType eventType = EventType::AfterCompleted();
};
struct KeyPress {
    HID::KeyPressEvent event;
    HID::KeyPressTarget target;
};

} // namespace TriggerKinds

struct Trigger {
    using CallState = TriggerKinds::CallState;
    using GroupEvent = TriggerKinds::GroupEvent;
    using Hold = TriggerKinds::Hold;
    using Transfer = TriggerKinds::Transfer;
    using Reprovision = TriggerKinds::Reprovision;
    using KeyPress = TriggerKinds::KeyPress;

    using Definition = std::variant<CallState, GroupEvent, Hold, Transfer, Reprovision, KeyPress>;

    krel::string id;
    Definition definition;
    krel::json2::dictionary condition;
    FunctionRequest function;

    static Trigger fromJson(const krel::json2::dictionary& element);
};

} // namespace Rurezizer::Functions::Definitions
