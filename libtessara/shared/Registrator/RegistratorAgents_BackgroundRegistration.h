// The collection's record of one account's background registration window (inside the collection
// only).
#pragma once

#include "shared/Registrator/RegistratorAgents.h"

namespace Registrator {

struct Agents::BackgroundRegistration {
    // ---- fields of the background registration record
};

} // namespace Registrator
