// The states of a call, as the call repository lists them, and which of them mean the call is over.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Call {

namespace State {

// Plain values: they cross logs, stored events and the user interface as these numbers.
enum Type : std::int32_t {
    Unknown = 0,
    Trying = 1,
    Ringing = 2,
    Busy = 3,
    IncomingAnswered = 4,
    IncomingTrying = 5,
    IncomingRinging = 6,
    IncomingIgnored = 7,
    IncomingRejected = 8,
    IncomingMissed = 9,
    Established = 10,
    Error = 11,
    Unauthorized = 12,
    Terminated = 13,
    IncomingForwarded = 14,
    IncomingAnsweredElsewhere = 15,
    RedirectedToAlternativeService = 16,
};

// The name as the table above spells it; "!!INVALID!!" for any other value.
krel::array_const_ref<char> toString(Type state) noexcept;

// The value whose name matches the text, letter case ignored; Unknown for a text naming none.
Type fromString(krel::array_const_ref<char> text) noexcept;

} // namespace State

// Whether the call is over. An ignored call still rings on the peer's side, so it is alive; a value
// outside the table is not a state the call code ever sets and counts as alive too.
constexpr bool isTerminalState(State::Type state) noexcept {
    switch (state) {
    case State::Busy:
    case State::IncomingRejected:
    case State::IncomingMissed:
    case State::Error:
    case State::Unauthorized:
    case State::Terminated:
    case State::IncomingForwarded:
    case State::IncomingAnsweredElsewhere:
    case State::RedirectedToAlternativeService:
        return true;
    default:
        return false;
    }
}

} // namespace Call
