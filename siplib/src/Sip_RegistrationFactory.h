#pragma once

// The choice of an account's registration. An account whose settings' `Capabilities` name a Cisco phone
// model (`RegistrationCisco::deviceModelCapability`) registers with active, standby and fallback
// servers; every other account with the standard REGISTER state machine.
//
// Thread: the engine's dispatcher.

#include "Sip_IRegistration.h"

namespace Sip {

class Shared;
class UserAgent;

// Makes the registration for the engine's account and stores it in the owner record, deleting the one
// held before; then stores the refresh scheduler that the SIP global object's factory
// (`global_info::refresh_scheduler_factory`) makes for the record, or none when it offers no factory,
// deleting the earlier one either way. A registration that cannot be made raises, and the record keeps
// what it held.
void createRegistration(IRegistration::Owner& owner, Shared& engine);
// The same for the user agent's engine.
void createRegistration(IRegistration::Owner& owner, UserAgent& userAgent);

} // namespace Sip
