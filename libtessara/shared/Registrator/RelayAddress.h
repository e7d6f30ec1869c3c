// Where an account's relay connections go: the relay transport, whether the relay runs on this
// machine, and the relay host and port from the account's relay settings.
//
// Thread: plain functions; any thread.
#pragma once

#include <string_view>

#include "krel_network_address.h"
#include "krel_string.h"
#include "shared/Contacts/IncomingCallsMode.h"

namespace Registrator::Relay {

// The relay's built-in host, used when an account names none. Nothing is built in on this platform: a
// name under ".invalid" never resolves, so an account without a relay host reaches no one.
inline constexpr std::string_view defaultHost = "relay.invalid";
inline constexpr std::uint16_t defaultPort = 4998;
inline constexpr std::uint16_t defaultTlsPort = 24998;

// "tls" for exactly "tls" or "tls+sip:", else "tcp".
krel::string transportFor(std::string_view transport);
// An IPv4 address in 127.0.0.0/8 or ::1, read with the relay's default port; host names are not.
bool isLoopback(std::string_view host);
// localPush, or push with a loopback relay host.
bool usesLocalRelay(Rurezizer::IncomingCallsMode icm, std::string_view pelsoHost);
// The relay address. Local: the host or 127.0.0.1, the local listening port text (0 when it is not a
// number) as the default port. Otherwise "s-<prefix>." (when there is a prefix), then the host, else
// the fallback, else the built-in host, with 24998 for "tls" and 4998 for the rest as the default
// port. A port written in the host text wins.
krel::network::address address(bool local, std::string_view prefix, std::string_view host, std::string_view fallback,
                                std::string_view transport, std::string_view localListeningPort);

} // namespace Registrator::Relay
