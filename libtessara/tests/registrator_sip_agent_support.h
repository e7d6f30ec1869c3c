#pragma once

// The SIP agent as the agents collection sees an agent, for the peer tests and benchmarks: the
// account's Registrator::Agent over user agents on the SIP layer's own sockets bound to 127.0.0.1,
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
        Sip::transport_network network;
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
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
    std::vector<std::unique_ptr<Sip::SharedObserver>> observers;
    std::vector<std::string> registers;
    // Off for timing: nothing then watches the engines.
    bool record = true;
};

// The SIP agent as the collection sees an agent: it registers while the collection's decision says
// so, and a retired agent unregisters.
class SipAgentBridge final : public Registrator::AgentBase {
public:
    SipAgentBridge(Registrator::AgentHost& host, Registrator::AgentController* owner, const Registrator::Account& account)
        : AgentBase(Registrator::AgentKind::regular, account.id().view(), nullptr, owner, account),
          sip(host, account, nullptr, nullptr) {
        sip.onStateChanged = [this](const krel::string&) { raiseRegistrationState(); };
    }
    void refresh() override {
        const bool wanted = getOwner()->shouldRegister(getAccount());
        if (wanted && !sip.registrationWanted())
            sip.start();
        else if (!wanted && sip.registrationWanted())
            sip.stop();
    }
    void retire() override { sip.stop(); }
    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    Registrator::State::Type getCurrentState() const override { return sip.getCurrentRealState(); }
    bool readyForIncoming() const override { return getCurrentState() == Registrator::State::Type::Registered; }
    bool readyForOutgoing() const override { return getCurrentState() == Registrator::State::Type::Registered; }

    Registrator::Agent sip;
};

} // namespace agents_test
