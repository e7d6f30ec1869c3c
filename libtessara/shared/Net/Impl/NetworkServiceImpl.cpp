#include "shared/Net/Impl/NetworkServiceImpl.h"

#include "shared/Account/AccountService.h"

#include "krel_belt_operators.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_net_comm_observer.h"

namespace Rurezizer::Net {

namespace {

krel::string_ref yesNo(bool value) {
    return value ? krel::string_ref("yes") : krel::string_ref("no");
}

} // namespace

NetworkServiceImpl::NetworkServiceImpl(Environment environment)
    : _environment(std::move(environment)), _trust(krel::weak_ptr<CertificateVerifierService>()) {}

NetworkServiceImpl::~NetworkServiceImpl() {
    releaseUpdaters();
    _trust.attach(nullptr);
}

void NetworkServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NetworkServiceImpl, NetworkService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NetworkServiceImpl>()); }));
}

void NetworkServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _accounts = resolver->resolve<Account::AccountService>();
    _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    _verifier = resolver->resolve<CertificateVerifierService>();
    _keys = resolver->resolve<SharedKeysService>();
}

void NetworkServiceImpl::services_started() {
    releaseUpdaters();
    // A fresh trust state for the new communicator: the previous one's verifier is not carried over.
    _trust = TlsTrustSettings(_verifier);
    _communicator.reset();
    try {
        _communicator = std::make_unique<krel::network::communicator2>(
            _environment ? _environment() : krel::network::communicator2::environment());
        // The communicator does not tell its observers of interface changes by itself.
        krel::network::communicator2* comm = _communicator.get();
        comm->set_network_changed_callback(
            [comm] { comm->notify_comm_observers(&krel::network::comm_observer::parameters_changed); });
    } catch (const krel::exception& e) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Rurezizer::Net::NetworkServiceImpl::services_started\nSocket factory not available")
                .add_field("What", e.to_string());
    }
    _trust.attach(_communicator.get());
    if (const auto callbacks = _contextCallbacks.lock()) {
        add(krel::handle2(callbacks->addSoftphoneContextDestroyedCallback(
            ContextCallbacksService::Callback([this] { releaseUpdaters(); }))));
        add(krel::handle2(callbacks->addSoftphonePrefKeysReadyCallback(
            ContextCallbacksService::Callback([this] { createUpdaters(); }))));
    }
    verifyCertificates(true);
}

krel::network::communicator2* NetworkServiceImpl::communicator() {
    return _communicator.get();
}

krel::optional<void*> NetworkServiceImpl::platformObject() {
    return {};
}

void NetworkServiceImpl::setCustomDnsServers(const krel::optional<krel::string>& servers) {
    if (_communicator)
        Net::setCustomDnsServers(*_communicator, servers);
}

void NetworkServiceImpl::setTrustedRootCertificates(const krel::optional<krel::string>& pem) {
    _trust.setTrustedRootCertificates(pem);
}

void NetworkServiceImpl::verifyCertificates(bool verify) {
    _trust.verifyCertificates(verify);
}

bool NetworkServiceImpl::isTrusted(krel::array_const_ref<char> host, CertificateVerifierService::Chain chain) {
    // Before the communicator exists verification counts as on: it is switched on with it.
    if (_communicator && !_trust.verifying()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::Net::NetworkServiceImpl::isTrusted\nCertificate verification is off: the chain is "
                      "accepted without a check.");
            s.add_field("Host", krel::string(host));
        }
        return true;
    }
    const krel::shared_ptr<CertificateVerifierService> verifier = _verifier.lock();
    if (!verifier)
        return false;
    krel::network::address peer;
    peer.host = krel::string(host);
    return verifier->verifyChain(peer, chain);
}

void NetworkServiceImpl::setDnsOptions(const DnsSettings& settings) {
    if (_communicator)
        Net::setDnsOptions(*_communicator, settings);
}

krel::optional<krel::xml::tree>
NetworkServiceImpl::accountTree(const krel::optional<krel::stable_array<char>>& account) const {
    if (!account || account->empty())
        return {};
    const auto accounts = _accounts.lock();
    if (!accounts)
        return {};
    const krel::shared_ptr<const Account::Xml> settings = accounts->getAccountSettings(Account::AccountSelector(*account));
    if (!settings)
        return {};
    return krel::optional<krel::xml::tree>(settings->root());
}

krel::auto_ptr<WebService::Agent>
NetworkServiceImpl::createAgent(const WebService::Definition& definition,
                                const krel::optional<krel::stable_array<char>>& account) {
    if (krel::optional<krel::xml::tree> tree = accountTree(account))
        return createAgent(definition, *tree);
    return krel::make_auto<WebService::Agent>(communicator(), definition);
}

krel::auto_ptr<WebService::SsoAwareAgent>
NetworkServiceImpl::createSsoAwareAgent(const WebService::Definition& definition,
                                        const krel::optional<krel::stable_array<char>>& account) {
    if (krel::optional<krel::xml::tree> tree = accountTree(account))
        return createSsoAwareAgent(definition, *tree);
    return krel::make_auto<WebService::SsoAwareAgent>(communicator(), definition);
}

// ---- the updaters

void NetworkServiceImpl::releaseUpdaters() {
    // Taken out first: a handle whose release reaches back here finds the list empty.
    krel::array<krel::handle2> updaters = std::move(_updaters);
    _updaters = krel::array<krel::handle2>();
    updaters.clear();
}

void NetworkServiceImpl::createUpdaters() {
    const auto service = _keys.lock();
    PreferenceKeys::LibtessaraSharedKeys* keys = service ? service->keysPointer() : nullptr;
    if (keys == nullptr)
        return;
    // A second "ready" without a "destroyed" between them replaces the set rather than doubling it.
    releaseUpdaters();
    createVerifierUpdater(*keys);
    createTrustedRootsUpdater(*keys);
    createBuiltinCertStoreValidationPolicyUpdater(*keys);
    createIpOptionsUpdater(*keys);
    createDnsOptionsUpdater(*keys);
}

void NetworkServiceImpl::createVerifierUpdater(PreferenceKeys::LibtessaraSharedKeys& keys) {
    _updaters.push_back(keys.verifyCerts.getCurrentValueBelt().subscribe(
        krel::belts::consumer<bool>::build().on_next([this](const bool& verify) { verifyCertificates(verify); })));
}

void NetworkServiceImpl::createTrustedRootsUpdater(PreferenceKeys::LibtessaraSharedKeys& keys) {
    _updaters.push_back(keys.trustedRootCerts.getCurrentValueBelt().subscribe(
        krel::belts::consumer<krel::string>::build().on_next([this](const krel::string& pem) {
            // Always a present text: an empty preference installs an empty store.
            setTrustedRootCertificates(krel::optional<krel::string>(pem));
        })));
}

void NetworkServiceImpl::createBuiltinCertStoreValidationPolicyUpdater(PreferenceKeys::LibtessaraSharedKeys& keys) {
    using Policy = krel::public_key_cryptography::x509::validation_policy;
    krel::belts::belt<Policy> policy = krel::belts::combine_latest(
        keys.builtinCertStoreStrictValidation.getCurrentValueBelt(), keys.builtinCertStoreAcceptSha1.getCurrentValueBelt(),
        [](const bool& strict, const bool& sha1) { return Policy{strict, sha1}; });
    _updaters.push_back(policy.subscribe(krel::belts::consumer<Policy>::build().on_next([this](const Policy& p) {
        _builtinPolicy = p;
    })));
}

krel::belts::belt<NetworkServiceImpl::QoSSettings>
NetworkServiceImpl::createQosSettingsBelt(PreferenceKeys::LibtessaraSharedKeys& keys) {
    return krel::belts::combine_latest(keys.sipTosByte.getCurrentValueBelt(), keys.rtcpTosByte.getCurrentValueBelt(),
                                       keys.rtpTosByte.getCurrentValueBelt(),
                                       keys.videoRtpTosByte.getCurrentValueBelt(),
                                       [](const int& sip, const int& rtcp, const int& rtp, const int& video) {
                                           return QoSSettings{sip, rtcp, rtp, video};
                                       });
}

krel::belts::belt<NetworkServiceImpl::DualStackSettings>
NetworkServiceImpl::createDualStackSettingsBelt(PreferenceKeys::LibtessaraSharedKeys& keys) {
    return keys.enableDualStack.getCurrentValueBelt().map([](const bool& on) { return DualStackSettings{on}; });
}

void NetworkServiceImpl::createIpOptionsUpdater(PreferenceKeys::LibtessaraSharedKeys& keys) {
    krel::belts::belt<IpOptions> options = krel::belts::combine_latest(
        createQosSettingsBelt(keys), createDualStackSettingsBelt(keys),
        [](const QoSSettings& qos, const DualStackSettings& dualStack) { return IpOptions{qos, dualStack}; });
    _updaters.push_back(options.subscribe(krel::belts::consumer<IpOptions>::build().on_next([this](const IpOptions& o) {
        if (_communicator)
            pushIpOptions(*_communicator, o);
    })));
}

krel::belts::belt<NetworkServiceImpl::DnsSettings>
NetworkServiceImpl::createDnsSettingsBelt(PreferenceKeys::LibtessaraSharedKeys& keys) {
    return krel::belts::combine_latest(
        keys.customDnsServers.getCurrentValueBelt(), keys.builtinDnsClientMinTtlSeconds.getCurrentValueBelt(),
        keys.preferPlatformDnsClient.getCurrentValueBelt(),
        [](const krel::string& servers, const int& minTtl, const bool& preferPlatform) {
            DnsSettings settings;
            settings.customDnsServers = servers;
            settings.builtinDnsClientMinTtlSeconds = minTtl;
            settings.preferPlatformDnsClient = preferPlatform;
            return settings;
        });
}

void NetworkServiceImpl::createDnsOptionsUpdater(PreferenceKeys::LibtessaraSharedKeys& keys) {
    _updaters.push_back(createDnsSettingsBelt(keys).subscribe(
        krel::belts::consumer<DnsSettings>::build().on_next([this](const DnsSettings& s) { setDnsOptions(s); })));
}

// ---- IP options

krel::string NetworkServiceImpl::describe(const IpOptions& options) {
    krel::string qos;
    krel::format(qos, "QoS{sipTosByte: %{}, rtcpTosByte: %{}, audioRtpTosByte: %{}, videoRtpTosByte: %{}}",
                 options.qos.sipTosByte, options.qos.rtcpTosByte, options.qos.audioRtpTosByte,
                 options.qos.videoRtpTosByte);
    krel::string dualStack;
    krel::format(dualStack, "DualStack{useDualStackSockets: %{}}", yesNo(options.dualStack.useDualStackSockets));
    krel::string out;
    krel::format(out, "IpOptions\n{\n    %{},\n    %{}\n}", qos.view(), dualStack.view());
    return out;
}

void NetworkServiceImpl::pushIpOptions(krel::network::communicator2& communicator, const IpOptions& options) {
    auto statement = krel::incident::log_info(KREL_LOCATION);
    if (statement)
        statement.message("Updating Network Communicator IP Options").details(describe(options).view());
    krel::array_map<std::int32_t, std::int32_t> table = communicator.get_network_parameters().ip_options;
    table.set(11, options.qos.sipTosByte);
    for (std::int32_t rtcpClass : {5, 6, 7})
        table.set(rtcpClass, options.qos.rtcpTosByte);
    table.set(8, options.qos.audioRtpTosByte);
    table.set(9, options.qos.videoRtpTosByte);
    table.set(10, options.qos.audioRtpTosByte);
    communicator.set_ip_options(table, options.dualStack.useDualStackSockets);
}

} // namespace Rurezizer::Net
