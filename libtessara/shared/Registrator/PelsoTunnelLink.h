// The real relay tunnel of the push-only agent: a PelsoClientTransport to the account's relay and a
// SIP user agent (the glue layer's Diriziv::UserAgent<Sip>) running over it, adapted to what the push
// feature and the push-only agent ask of them.
//
// Thread: the main thread (the sockets' dispatcher); no lock.
#pragma once

#include "Diriziv_Shared.h"
#include "krel_net_communicator2.h"
#include "krel_shared_ptr.h"
#include "shared/Registrator/PelsoTunnel.h"
#include "shared/Registrator/SipUserAgentSettings.h"

namespace Registrator {

// What every tunnel of the process is built on. Neither is owned; both outlive the tunnels.
struct PelsoTunnelEnvironment {
    krel::shared_ptr<Diriziv::Private::Shared> shared;
    krel::network::communicator2* sockets = nullptr;
};

// A factory for AgentForPush; a tunnel is made only with both parts of the environment.
PelsoTunnelFactory makePelsoTunnelFactory(PelsoTunnelEnvironment environment);

// The account's user-agent settings turned into those of a tunnel: the user agent speaks for the
// base account, the first server route goes over "udp" (the tunnel presents itself as a UDP path),
// SDES is allowed over the tunnel when the account allows it over unencrypted channels or the tunnel
// is TLS, and no request waits for a registration (a tunnel never registers).
void adjustTunnelSettings(SipUserAgentSettings& settings, const PelsoTunnelRequest& request);

} // namespace Registrator
