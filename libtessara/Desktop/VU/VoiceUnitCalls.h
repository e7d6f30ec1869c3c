// What the voice unit asks of the calls: how many are in some states. The owner of the call model
// fills it (the call-state queries over the call repository); without one the voice unit answers as
// if no call existed.
//
// Thread: the main thread (the voice unit asks while it chooses the device to open).
#pragma once

#include "shared/Call/CallState.h"

#include <cstdint>
#include <initializer_list>

namespace Rurezizer::VU {

class VoiceUnitCalls {
public:
    virtual ~VoiceUnitCalls() = default;
    // The number of current calls whose state is one of `states`.
    virtual std::int32_t countCallsInStates(std::initializer_list<Call::State::Type> states) const = 0;
};

} // namespace Rurezizer::VU
