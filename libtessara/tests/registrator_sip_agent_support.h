#pragma once

// The SIP agent for the peer tests and benchmarks of the agents collection: the account's
// Registrator::Agent over user agents on the SIP layer's own sockets bound to 127.0.0.1,
// registering while the collection's decision says so and unregistering when retired.

#include <memory>
#include <string>
#include <vector>

#include "Diriziv_UserAgent.h"
#include "Sip_SharedObserver.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "sip/sip_writer.h"

namespace agents_test {

// User agents bound to 127.0.0.1, every REGISTER they send written down (while `record`).
class SipHost final : public Registrator::AgentHost {
public:
    explicit SipHost(Sip::global_info& global)
        : shared(krel::make_shared<Diriziv::Private::Shared>(nullptr, global, krel::make_shared<Rtp::SharedContext>())) {}
    std::unique_ptr<Registrator::SipUserAgent> createUserAgent(Registrator::SipUserAgent::Settings settings,
                                                               const Registrator::Account&) override {
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        // One network stack for every user agent, as an application has: a communicator per user
        // agent would start a socket thread for each account.
        Sip::transport_network network;
        network.sockets = sockets;
        network.dns = dns;
        auto ua = std::make_unique<Registrator::SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
        if (!record)
            return ua;
        observers.push_back(std::make_unique<Sip::SharedObserver>(ua->core().engine()));
        observers.back()->registerPreSend = [this](Sip::tree& m) {
            krel::string text;
            Sip::write_message(text, m, false);
            registers.push_back(std::string(text.data(), static_cast<std::size_t>(text.size())));
        };
        return ua;
    }
    krel::shared_ptr<Diriziv::Private::Shared> shared;
    krel::shared_ptr<krel::network::low_latency::communicator> sockets = krel::network::low_latency::make_communicator();
    krel::shared_ptr<krel::network::dns::client> dns = krel::make_shared<krel::network::dns::client>();
    std::vector<std::unique_ptr<Sip::SharedObserver>> observers;
    std::vector<std::string> registers;
    // Off for timing: nothing then watches the engines.
    bool record = true;
};

// The account's SIP agent as the collection files it; it registers while the collection's decision
// says so, and a retired agent unregisters.
inline std::unique_ptr<Registrator::AgentBase> makeSipAgent(Registrator::AgentHost& host, Registrator::AgentController& owner,
                                                            const Registrator::Account& account) {
    return std::make_unique<Registrator::Agent>(host, nullptr, &owner, account, nullptr, nullptr);
}

} // namespace agents_test
