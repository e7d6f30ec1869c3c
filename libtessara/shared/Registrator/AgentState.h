// The registration states an agent reports, the SIP registration's states mapped onto them, and the
// reasons given to the relay service for an account that is not registered.
#pragma once

#include <cstdint>

#include "Sip_IRegistration.h"
#include "krel_string.h"

namespace Registrator {

namespace State {
enum class Type : std::int32_t {
    None = 0,
    Discovering = 1,
    NotRegistered = 2,
    PushHandshake = 3,
    Registering = 4,
    Registered = 5,
    Unregistering = 6,
    Unauthorized = 7,
    Error = 8,
};
// "None" ... "Error"; "!!Invalid!!" for any other value.
const char* name(Type state) noexcept;
} // namespace State

// NotRegistered, Registering, Registered, Unregistering, Unauthorized; Error for everything else.
State::Type toAgentState(Sip::IRegistration::State state) noexcept;

enum class NotRegisteredReportReason : std::int32_t {
    DeliberateUnregistration = 0,
    BackgroundUnregistration = 1,
    LocalRegistrationDisabled = 2,
    NonSipUnregistration = 3,
    StateSynchronization = 4,
};
// "deliberate unregistration" ...; a value without a text throws, as a string enum does,
// krel::string_enum::invalid_string_enum_value_exception "Could not find string value for EnumName".
const char* text(NotRegisteredReportReason reason);

} // namespace Registrator
