// The identifier of a history object as other subsystems name it: the 16-byte UUID of its event,
// typed by the event kind so that a call's id cannot be passed where a message's is meant.
//
// Text form (the "%{}" formatter): "ObjectId<Call>{ .id = 01234567-89ab-cdef-0123-456789abcdef }",
// the kind's name from EventType::name and the UUID in lower case.
#pragma once

#include <cstdint>

#include "krel_string.h"
#include "krel_uuid.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer::EventHistory {

template <std::uint32_t Kind> struct ObjectId {
    static constexpr std::uint32_t kind = Kind;

    krel::uuid id;

    friend bool operator==(const ObjectId&, const ObjectId&) = default;

    static void format(krel::string& out, const ObjectId& value, krel::array_const_ref<char> modifier);
};

using CallObjectId = ObjectId<EventType::Call>;

// The object id of the call's event (its uuid).
inline CallObjectId objectIdOf(const CallEvent& event) noexcept {
    return CallObjectId{event.uuid};
}

namespace detail {
void formatObjectId(krel::string& out, std::uint32_t kind, const krel::uuid& id);
}

template <std::uint32_t Kind>
void ObjectId<Kind>::format(krel::string& out, const ObjectId& value, krel::array_const_ref<char> modifier) {
    (void)modifier;
    detail::formatObjectId(out, Kind, value.id);
}

} // namespace Rurezizer::EventHistory
