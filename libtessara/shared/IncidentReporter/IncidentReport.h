// Incidents: notable failures of the SDK and the desktop (a settings file that cannot be read,
// decrypted or migrated, a store that cannot be opened) logged as ordinary entries of the root scope
// "SoftphoneIncident", each with fields that describe the installation and the device. The incident
// reporter's upload client takes only this scope, so these entries, masked, are what reaches the
// upload server.
//
// Thread: the SDK's main thread (the services it reads are looked up through the service holder).
#pragma once

#include "krel_array.h"
#include "krel_incident.h"
#include "krel_location.h"

#include <cstdint>

namespace Rurezizer::IncidentReporter {

inline constexpr krel::incident::scope incidentScope{"SoftphoneIncident"};

// Logs the message at the level (callers use Error and Warning) from the caller's location, with the
// fields "Identifier" (the installation's instSalt), "Platform", "Platform Version", "Device Type",
// "Locale" (the locales joined by ","), "CPU Version", "Application Version" and "Build", in that
// order. A service that is missing leaves its fields empty. When no consumer wants the entry nothing
// is read.
void reportIncident(const krel::location& where, std::int32_t level, krel::array_const_ref<char> message);

} // namespace Rurezizer::IncidentReporter
