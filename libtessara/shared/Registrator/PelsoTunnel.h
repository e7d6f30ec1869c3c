// The relay tunnel as the push-only agent drives it: the SIP transport carried through the relay
// (PelsoClientTransport) together with the SIP user agent that runs over it. The agent asks a factory
// for both at once, so that a test can script the tunnel's states and its waiting calls.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "PelsoClientTransport.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_string.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/PushUserAgent.h"

namespace Sip {
class NonStandardHeaders;
}

namespace Registrator {

class PelsoTunnel {
public:
    using State = PelsoClientTransport::State;

    virtual ~PelsoTunnel();

    virtual State state() const = 0;
    // The state the transport returns to (what it was before it started connecting again).
    virtual State previousState() const = 0;
    // Initialized: asks the relay for the waiting calls; Ready: pings the relay; else nothing.
    virtual void wantIncomingCall() = 0;
    // The next connection asks for the calls again; from Ready it reconnects now.
    virtual void restartIncomingCollection() = 0;
    // Closes the connection for good (Error).
    virtual void shutDown() = 0;
    // Holds the message; the next state change posts it once.
    virtual void notifyStateChange(krel::auto_ptr<krel::message> message) = 0;
    // The body the relay sent with its last NoIncomingCall answer; empty when none.
    virtual krel::string noIncomingCallBody() const = 0;
    // The relay's address as text, for the logs.
    virtual krel::string relayAddressText() const = 0;
};

// What a tunnel is made from.
struct PelsoTunnelRequest {
    const Account* account = nullptr;
    // Chosen by the agents collection; passed unchanged.
    krel::string relayParameter;
    // The account the user agent speaks for.
    krel::string baseAccountId;
    // The account's relay transport text is "tls".
    bool secure = false;
    bool useDialogId = false;
    krel::shared_ptr<Sip::NonStandardHeaders> nonStandardHeaders;
};

struct PelsoTunnelLink {
    std::shared_ptr<PelsoTunnel> transport;
    std::unique_ptr<PushUserAgent> userAgent;
};

// Nothing in `transport` when no tunnel can be made.
using PelsoTunnelFactory = krel::callback<PelsoTunnelLink(const PelsoTunnelRequest&)>;

} // namespace Registrator
