#include "shared/Registrator/AgentState.h"

#include "krel_exception.h"
#include "krel_string_enum.h"

namespace Registrator {

const char* State::name(Type state) noexcept {
    switch (state) {
    case Type::None: return "None";
    case Type::Discovering: return "Discovering";
    case Type::NotRegistered: return "NotRegistered";
    case Type::PushHandshake: return "PushHandshake";
    case Type::Registering: return "Registering";
    case Type::Registered: return "Registered";
    case Type::Unregistering: return "Unregistering";
    case Type::Unauthorized: return "Unauthorized";
    case Type::Error: return "Error";
    }
    return "!!Invalid!!";
}

State::Type toAgentState(Sip::IRegistration::State state) noexcept {
    using S = Sip::IRegistration::State;
    switch (state) {
    case S::NotRegistered: return State::Type::NotRegistered;
    case S::Registering: return State::Type::Registering;
    case S::Registered: return State::Type::Registered;
    case S::Unregistering: return State::Type::Unregistering;
    case S::Unauthorized: return State::Type::Unauthorized;
    default: return State::Type::Error;
    }
}

const char* text(NotRegisteredReportReason reason) {
    switch (reason) {
    case NotRegisteredReportReason::DeliberateUnregistration: return "deliberate unregistration";
    case NotRegisteredReportReason::BackgroundUnregistration: return "background unregistration";
    case NotRegisteredReportReason::LocalRegistrationDisabled: return "local registration disabled";
    case NotRegisteredReportReason::NonSipUnregistration: return "non-SIP unregistration";
    case NotRegisteredReportReason::StateSynchronization: return "state synchronization";
    }
    throw krel::string_enum::invalid_string_enum_value_exception(krel::string_enum::value_not_found_message);
}

} // namespace Registrator
