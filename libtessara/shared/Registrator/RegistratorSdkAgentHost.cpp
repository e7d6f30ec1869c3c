/*
 * Makes SIP user agents and relay clients on the process's engine, and answers an agent's
 * questions about tokens, calls and network from the services found in the registry. Neighbours
 * are looked up during the call that needs them, so one that is missing shows as null, empty or a
 * default and not as an error. Push tokens work the other way round: a subscription made in the
 * constructor keeps a copy up to date. installSdkAgentMakers ties this to the collection by giving
 * it one factory for SIP agents, which receive the host, and one for push-only agents, which
 * receive a tunnel factory instead.
 */
#include "shared/Registrator/RegistratorSdkAgentHost.h"

#include <utility>

#include "Diriziv_Engine.h"
#include "krel_exception.h"
#include "krel_net_communicator2.h"
#include "krel_net_dns_client.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallState.h"
#include "shared/Emergency/EmergencyLocationService.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/NetworkStatusService.h"
#include "shared/Pelso/PelsoRegistrar.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PushToken/PushTokenService.h"
#include "shared/Registrator/PelsoTunnelLink.h"
#include "shared/Registrator/RegistratorAgentForPush.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SipEngine/SipEngineService.h"
#include "sip/sip_transport.h"

namespace Registrator {

namespace {

// The registry may be gone (shutdown) or never filled (a bench): then there is nothing to look up.
template <class T> krel::shared_ptr<T> lookUp() {
    // Two kinds of absence end as the same empty pointer: a lookup that throws krel::exception is
    // caught here, and a service that is already gone comes back empty from lock(). Other
    // exception types still reach the caller.
    try {
        return Rurezizer::SdkServiceHolder::get<T>().lock();
    } catch (const krel::exception&) {
        return {};
    }
}

::Diriziv::Engine* currentEngine() {
    // The service reference is local and ends with this function, so the returned pointer does not
    // keep the engine alive. Whoever stores it, or its communicator, depends on the engine
    // outliving the holder.
    const auto service = lookUp<Rurezizer::SipEngine::SipEngineService>();
    return service ? service->engine() : nullptr;
}

// Index 0 holds the incoming-call pair and index 1 the other pair. A token and its app id share an
// index, so the two arrays must be read in step.
PushTokens tokensOf(const Rurezizer::PushToken::DataSet& data) {
    PushTokens tokens;
    tokens.incomingCallToken = data.tokens[0];
    tokens.otherToken = data.tokens[1];
    tokens.incomingCallAppId = data.appIds[0];
    tokens.otherAppId = data.appIds[1];
    return tokens;
}

// The relay client's way to the relay's HTTP registrar: one registrar per post, on the communicator.
class RegistrarPostOnCommunicator final : public Rurezizer::Pelso::RegistrarPost {
public:
    explicit RegistrarPostOnCommunicator(krel::network::communicator2& communicator) : _registrar(communicator) {}
    bool post(const Account& account, krel::callback<void(bool)> done) override {
        return _registrar.post(account, std::move(done));
    }
    krel::string postedChecksum() const override { return _registrar.postedChecksum(); }
    // The registrar's errors do not tell a refused certificate apart: no exception is offered.
    bool serverCertificateRefused() const override { return false; }

private:
    // A member and not a local of post(), so it is still there when postedChecksum() is asked
    // after the post has started.
    Rurezizer::Pelso::Registrar _registrar;
};

// Gives the relay client a fresh post object for each request, while the checksum comes from a
// static function and needs no registrar at all.
class RegistrarAccessOnCommunicator final : public Rurezizer::Pelso::RegistrarAccess {
public:
    explicit RegistrarAccessOnCommunicator(krel::network::communicator2& communicator) : _communicator(communicator) {}
    krel::string checksum(const Account& account) override { return Rurezizer::Pelso::Registrar::checksum(account); }
    std::unique_ptr<Rurezizer::Pelso::RegistrarPost> createPost() override {
        return std::make_unique<RegistrarPostOnCommunicator>(_communicator);
    }
    // Goes with serverCertificateRefused() above: as no refusal is ever reported, no stored
    // exception is claimed either.
    bool certificateExceptionExists(const Account&) override { return false; }

private:
    // Borrowed, and passed on by reference to each post created here, so the communicator has to
    // outlive this object.
    krel::network::communicator2& _communicator;
};

// Matches the bare name "invalid" and names that end in ".invalid". The dot is part of the
// compared suffix, so "relay.invalid" and "s-ab.relay.invalid" match but "notinvalid" does not.
// The size test comes first because substr would throw if the subtraction wrapped around on a
// shorter host.
bool underInvalidDomain(std::string_view host) {
    constexpr std::string_view invalid = ".invalid";
    return host == invalid.substr(1) ||
           (host.size() >= invalid.size() && host.substr(host.size() - invalid.size()) == invalid);
}

} // namespace

std::unique_ptr<Rurezizer::Pelso::Agent> SdkAgentHost::createRelayClient(const Account& account,
                                                                          Rurezizer::Network::Type networkType) {
    ::Diriziv::Engine* engine = currentEngine();
    // A missing engine and an engine without a communicator both give null here, so one test
    // covers the two.
    krel::network::communicator2* communicator = engine ? engine->communicator() : nullptr;
    if (!communicator)
        return nullptr;
    const krel::network::address relay = account.pelsoHostAddress();
    // The built-in relay host of RelayAddress.h, "relay.invalid", is caught by this test, with or
    // without an "s-" prefix in front.
    if (underInvalidDomain(std::string_view(relay.host.view()))) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("No relay service for account %{}: registering without a hand-off", account.id());
            s.add_field("State", "none");
        }
        return nullptr;
    }
    // The client and its registrar access both get the communicator by reference, so the client
    // must be destroyed before the engine's communicator is.
    return std::make_unique<Rurezizer::Pelso::Agent>(*communicator, account, networkType,
                                                     std::make_unique<RegistrarAccessOnCommunicator>(*communicator));
}

SdkAgentHost::SdkAgentHost() {
    // The service is looked up just this once. If it is not registered when the host is
    // constructed, _tokens stays empty for the host's whole life.
    if (const auto service = lookUp<Rurezizer::PushToken::PushTokenService>())
        _tokenSubscription = service->subscribe([this](const krel::optional<Rurezizer::PushToken::DataSet>& data) {
            // An empty notice clears the stored tokens, so pushTokens() does not go on handing out
            // a set the service has withdrawn.
            _tokens = data ? krel::optional<PushTokens>(tokensOf(*data)) : krel::optional<PushTokens>();
        });
}

// Members are destroyed in reverse order of declaration, so the subscription handle goes before
// _tokens, which its callback writes. Keep _tokenSubscription the last member.
SdkAgentHost::~SdkAgentHost() = default;

// Builds the client on the first call and returns the same one afterwards, so later user agents
// share it. The options are copied at creation and not read again.
krel::shared_ptr<krel::network::dns::client> SdkAgentHost::dnsClient() {
    if (!_dns) {
        _dns = krel::make_shared<krel::network::dns::client>();
        // The communicator's client carries the servers the platform and the preferences chose
        // (custom DNS servers among them); without them a fresh client walks down from the roots.
        if (::Diriziv::Engine* engine = currentEngine())
            if (krel::network::communicator2* communicator = engine->communicator())
                _dns->set_options(communicator->dns_client().get_options());
    }
    return _dns;
}

std::unique_ptr<SipUserAgent> SdkAgentHost::createUserAgent(SipUserAgent::Settings settings, const Account& account) {
    ::Diriziv::Engine* engine = currentEngine();
    krel::network::communicator2* communicator = engine ? engine->communicator() : nullptr;
    // The low-latency sockets are tested along with the engine because both the signalling
    // transport and the media network below are built on them. An agent that gets null has to ask
    // again later, since nothing here retries.
    if (!engine || !communicator || !communicator->low_latency()) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("No SIP engine yet: account %{} gets no user agent", account.id());
            s.add_field("State", "none");
        }
        return nullptr;
    }
    Sip::transport_network network;
    network.dispatcher = communicator->dispatcher();
    network.sockets = communicator->low_latency();
    network.dns = dnsClient();
    network.interfaces = communicator->interface_detector();
    // TLS servers are judged, and client certificates chosen, as for every other TLS connection of
    // the SDK: by the communicator's verifier (trusted roots, exceptions, certificates per host).
    network.tls_layer = [communicator](const krel::network::stream_socket_options& options) {
        // The lambda holds the communicator as a bare pointer and may run on any later TLS
        // connection, hence the rule that user agents go before their engine.
        return communicator->make_tls_layer(options);
    };
    auto userAgent =
        std::make_unique<SipUserAgent>(engine->shared(), std::move(network), std::move(settings), account.id().view());
    // The calls' media go over the same sockets and interfaces as their signalling; without this
    // every session would wait for a network that never comes and no call could be answered or placed.
    ::Diriziv::UserAgentCore<::Diriziv::Sip>::MediaNetwork media;
    // These are plain pointers taken with get(), so the media network does not own the sockets or
    // the interface source. They stay valid through the communicator, not through this structure.
    media.Environment.Communicator = communicator->low_latency().get();
    media.Environment.Interfaces.Source = communicator->interface_detector().get();
    // Set before the user agent is returned, so no caller can start or answer a call on it without
    // a media network.
    userAgent->core().setMediaNetwork(std::move(media));
    return userAgent;
}

krel::optional<PushTokens> SdkAgentHost::pushTokens() {
    return _tokens;
}

bool SdkAgentHost::hasActiveCall(const krel::string& accountId) {
    const auto calls = lookUp<Call::Repository>();
    if (!calls)
        return false;
    // The repository may still list calls that have ended, so being listed is not enough: the
    // state must be non-terminal too. One such call of the account settles the answer.
    for (const Call::Repository::Listed& call : calls->listCalls())
        if (call.accountId.view() == accountId.view() && !Call::isTerminalState(call.state))
            return true;
    return false;
}

Call::Base* SdkAgentHost::callForEvent(const Rurezizer::EventHistory::CallEvent& event) {
    const auto calls = lookUp<Call::Repository>();
    // The call is borrowed from the repository, and the reference that found it is dropped on
    // return. Use the pointer at once and do not store it.
    return calls ? calls->callForEvent(event) : nullptr;
}

krel::shared_ptr<Call::Redirection::Manager> SdkAgentHost::redirections() {
    return lookUp<Call::Redirection::Manager>();
}

krel::shared_ptr<Rurezizer::Emergency::EmergencyLocationService> SdkAgentHost::emergencyLocations() {
    return lookUp<Rurezizer::Emergency::EmergencyLocationService>();
}

Rurezizer::Network::Type SdkAgentHost::networkType() {
    const auto status = lookUp<Rurezizer::NetworkStatusService>();
    return status ? status->getNetworkType() : Rurezizer::Network::Type::None;
}

// The makers keep a reference to the host and the bare context pointer, and use them whenever the
// collection creates an agent, long after this function has returned.
void installSdkAgentMakers(Agents& agents, SdkAgentHost& host, Rurezizer::Context* context) {
    agents.setSipAgentMaker([&host, context](Agents& owner, const Account& account) -> std::unique_ptr<AgentBase> {
        // Both are ContextBound services, which stop only after the context (and its agents) is gone.
        const auto accounts = lookUp<Rurezizer::Account::AccountService>();
        const auto keys = lookUp<Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>();
        // The agent receives plain pointers to the account service and the keys, either of which
        // may be null. The local references end when the maker returns.
        auto agent = std::make_unique<Agent>(host, context, &owner, account, accounts.get(),
                                             keys ? keys->keysPointer() : nullptr);
        // The collection's one presence document, on every user agent the agent builds.
        agent->attachPresenceHolder(&owner);
        return agent;
    });
    agents.setPushAgentMaker(
        [context](Agents& owner, krel::string_ref selector, const Account& account, const AgentId& id,
                  AgentWithPush* pushFeature, AgentBase* accountAgent) -> std::unique_ptr<AgentBase> {
            // Stays null unless the account's agent is a SIP Agent. A null accountAgent takes the
            // same path, because dynamic_cast of null gives null.
            krel::shared_ptr<Sip::NonStandardHeaders> headers;
            if (auto* sipAgent = dynamic_cast<Agent*>(accountAgent))
                headers = sipAgent->sharedHeaderRules();
            // Read now, not when the makers were installed: the engine may have been rebuilt since.
            PelsoTunnelEnvironment environment;
            // Without an engine the environment stays as constructed and the push agent is still
            // made. This differs from createUserAgent, where a missing engine means no object.
            if (::Diriziv::Engine* engine = currentEngine()) {
                environment.shared = engine->shared();
                environment.sockets = engine->communicator();
            }
            return std::make_unique<AgentForPush>(selector, id.view(), context, &owner, account, pushFeature,
                                                  std::move(headers), makePelsoTunnelFactory(std::move(environment)));
        },
        [](AgentBase& agent) { return isPushAgentReadyToDie(agent); });
}

} // namespace Registrator
