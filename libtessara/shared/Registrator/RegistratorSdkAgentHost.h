// The agent host of a running SDK: the SIP agents of the context's collection make their user agents
// on the process's engine (the SIP engine service's), over the engine's network communicator and one
// DNS client shared by every user agent of the host; push tokens come from the push token service,
// the busy test from the call repository and the network type from the network status service.
//
// Every neighbour is looked up at each use and may be missing: no engine (not built yet, or never
// because its own neighbours are missing) or no communicator means no user agent; no push token
// service means no tokens; no call repository means no call; no network status service means the
// type None; no redirection manager or emergency location service means none.
//
// Lifetime: the host must outlive every agent made over it (the context keeps it beside the
// collection and destroys it after). User agents made on an engine must be gone before that engine.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace krel::network::dns {
class client;
}

namespace Rurezizer {
class Context;
}

namespace Registrator {

class Agents;

class SdkAgentHost final : public AgentHost {
public:
    // Subscribes to the push token service when one is registered.
    SdkAgentHost();
    ~SdkAgentHost() override;
    SdkAgentHost(const SdkAgentHost&) = delete;
    SdkAgentHost& operator=(const SdkAgentHost&) = delete;

    // AgentHost
    std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings, const Account& account) override;
    krel::optional<PushTokens> pushTokens() override;
    bool hasActiveCall(const krel::string& accountId) override;
    Rurezizer::Network::Type networkType() override;
    // Over the engine's communicator, reposting through the relay's HTTP registrar. None without a
    // communicator, and none for a relay under the reserved ".invalid" domain (the name a build
    // without a relay service carries), which no resolver can answer.
    std::unique_ptr<Rurezizer::Pelso::Agent> createRelayClient(const Account& account,
                                                                Rurezizer::Network::Type networkType) override;
    // The call repository's, the redirection manager and the emergency location service of the
    // registry.
    Call::Base* callForEvent(const Rurezizer::EventHistory::CallEvent& event) override;
    krel::shared_ptr<Call::Redirection::Manager> redirections() override;
    krel::shared_ptr<Rurezizer::Emergency::EmergencyLocationService> emergencyLocations() override;

private:
    krel::shared_ptr<krel::network::dns::client> dnsClient();

    // Made with the first user agent; its options are the communicator's client's at that moment.
    krel::shared_ptr<krel::network::dns::client> _dns;
    krel::optional<PushTokens> _tokens;
    krel::handle2 _tokenSubscription;
};

// Installs on the collection the makers of real agents: SIP agents over `host` (with the SDK's
// account service and shared keys, when reachable) and push-only agents over the relay tunnel of the
// engine's shared state. `host` must outlive the collection. `context` is the collection's context.
void installSdkAgentMakers(Agents& agents, SdkAgentHost& host, Rurezizer::Context* context);

} // namespace Registrator
