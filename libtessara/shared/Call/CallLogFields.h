// How the call repository names calls and groups in its log statements.
//
// Text forms (each is a "%{}" formatter value; the caller finishes the format text):
//  - EventFieldText: "Event<Call>{ .id = @0x00007F12345678A0 }", or "Event<Null>{ .id = @0x0000000000000000 }"
//    for an empty pointer;
//  - EventMessageText: "@0x00007F12345678A0: {eventType: Call; mEventId: 7}" (the address and, for a
//    set pointer, ": " and the event's own description);
//  - GroupIdListText: the ids joined by ", ", no brackets; nothing for an empty list.
// An object id prints as its own type says (ObjectId.h); an optional text as the text or
// "optional{nullptr}".
//
// The builders add one named field to a statement and return it, so that they chain; on an empty
// statement they do nothing.
#pragma once

#include "krel_array.h"
#include "krel_incident.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/RepositoryChange.h"
#include "shared/EventHistory/Event.h"

namespace Call {

using LogStatement = krel::incident::custom;

struct EventFieldText {
    const Rurezizer::EventHistory::CallEvent* event = nullptr;
    static void format(krel::string& out, const EventFieldText& value, krel::array_const_ref<char> modifier);
};

struct EventMessageText {
    const Rurezizer::EventHistory::CallEvent* event = nullptr;
    static void format(krel::string& out, const EventMessageText& value, krel::array_const_ref<char> modifier);
};

struct GroupIdListText {
    const krel::array<krel::string>& ids;
    static void format(krel::string& out, const GroupIdListText& value, krel::array_const_ref<char> modifier);
};

LogStatement& addObjectIdField(LogStatement& log, krel::string_ref key, const ObjectId& id);
LogStatement& addEventField(LogStatement& log, krel::string_ref key, const Rurezizer::EventHistory::CallEvent* event);
LogStatement& addGroupIdListField(LogStatement& log, krel::string_ref key, const krel::array<krel::string>& ids);
LogStatement& addOptionalTextField(LogStatement& log, krel::string_ref key, const krel::optional<krel::string>& text);
// `messageFormat` has two placeholders, filled with the event (message form) and the group id:
// "Failed to add call %{} to group %{}".
LogStatement& addCallGroupErrorField(LogStatement& log, krel::string_ref key, krel::string_ref messageFormat,
                                     const Rurezizer::EventHistory::CallEvent* event, krel::string_ref groupId);

} // namespace Call
