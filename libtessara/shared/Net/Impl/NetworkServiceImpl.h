// The SDK's network service: it owns the process's one communicator (made when the services have
// started) and keeps the communicator's settings in step with the shared preference keys: certificate
// verification ("verifyCerts", on unless a setting switches it off, which is warned), the extra
// trusted roots, the TOS byte of each traffic class and dual-stack sockets, and the DNS options.
// A settled change of the interface detector reaches the communicator's observers (the network status
// follows them).
//
// Preferences are followed from each "preference keys ready" of the context until the next
// "context destroyed"; the communicator keeps what it was last given. Every change of a TOS or the
// dual-stack preference pushes the whole IP options record (Info "Updating Network Communicator IP
// Options"), leaving classes other than 5 to 11 as the communicator holds them. Verification is on
// from services_started, before any preference is read.
//
// The built-in store's validation policy ("builtinCertStoreStrictValidation",
// "builtinCertStoreAcceptSha1") is kept here: the communicator has no member for it, and the chains
// are judged by the certificate verifier service, whose checks are strict and refuse SHA-1 anyway.
//
// Agents for an account identifier carry that account's settings; without one, for an unknown
// one or with no account service, they are context-free.
//
// Registration (SDK module, ContextFree stage): under Net::NetworkService; it depends on the account
// service, the context callbacks, the certificate verifier service and the shared key set, all held
// weakly; a missing one is skipped (no subscriptions without the callbacks, no updaters without the
// keys).
//
// Thread: the SDK's main thread; no lock.
#pragma once

#include "shared/Context/ContextCallbacksService.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/Net/Impl/DnsServerConfiguration.h"
#include "shared/Net/Impl/TlsTrustSettings.h"
#include "shared/Net/NetworkService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_net_communicator2.h"
#include "krel_x509_verification.h"

#include <cstdint>
#include <memory>

namespace Rurezizer::Account {
class AccountService;
}

namespace Rurezizer::Net {

class NetworkServiceImpl final : public NetworkService, public krel::enable_handle2_disposer {
public:
    struct QoSSettings {
        std::int32_t sipTosByte = 0;
        std::int32_t rtcpTosByte = 0;
        std::int32_t audioRtpTosByte = 0;
        std::int32_t videoRtpTosByte = 0;
        friend bool operator==(const QoSSettings&, const QoSSettings&) = default;
    };
    struct DualStackSettings {
        bool useDualStackSockets = false;
        friend bool operator==(const DualStackSettings&, const DualStackSettings&) = default;
    };
    struct IpOptions {
        QoSSettings qos;
        DualStackSettings dualStack;
        friend bool operator==(const IpOptions&, const IpOptions&) = default;
    };
    using DnsSettings = Net::DnsSettings;

    // What the communicator is made on; the platform's detector, resolver and sockets by default.
    using Environment = krel::callback<krel::network::communicator2::environment()>;

    explicit NetworkServiceImpl(Environment environment = Environment());
    ~NetworkServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // NetworkService
    krel::network::communicator2* communicator() override;
    krel::optional<void*> platformObject() override;
    void setCustomDnsServers(const krel::optional<krel::string>& servers) override;
    void setTrustedRootCertificates(const krel::optional<krel::string>& pem) override;
    void verifyCertificates(bool verify) override;
    bool isTrusted(krel::array_const_ref<char> host, CertificateVerifierService::Chain chain) override;
    using NetworkService::createAgent;
    using NetworkService::createSsoAwareAgent;
    krel::auto_ptr<WebService::Agent> createAgent(const WebService::Definition& definition,
                                                  const krel::optional<krel::stable_array<char>>& account) override;
    krel::auto_ptr<WebService::SsoAwareAgent>
    createSsoAwareAgent(const WebService::Definition& definition,
                        const krel::optional<krel::stable_array<char>>& account) override;

    // Whether the verifier service's check is installed.
    bool verifyingCertificates() const noexcept { return _trust.verifying(); }
    // The latest policy of the built-in store ({strict, accept SHA-1}; both on until the keys say).
    krel::public_key_cryptography::x509::validation_policy builtinCertStoreValidationPolicy() const noexcept {
        return _builtinPolicy;
    }

    // Writes classes 5 to 11 of the communicator's IP options table from `options` (others stay) and
    // its dual-stack flag, with the Info statement "Updating Network Communicator IP Options".
    static void pushIpOptions(krel::network::communicator2& communicator, const IpOptions& options);
    // "IpOptions\n{\n    QoS{...},\n    DualStack{...}\n}", the details of that statement.
    static krel::string describe(const IpOptions& options);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

    void createUpdaters();
    void releaseUpdaters();
    void createVerifierUpdater(PreferenceKeys::LibtessaraSharedKeys& keys);
    void createTrustedRootsUpdater(PreferenceKeys::LibtessaraSharedKeys& keys);
    void createBuiltinCertStoreValidationPolicyUpdater(PreferenceKeys::LibtessaraSharedKeys& keys);
    void createIpOptionsUpdater(PreferenceKeys::LibtessaraSharedKeys& keys);
    void createDnsOptionsUpdater(PreferenceKeys::LibtessaraSharedKeys& keys);
    static krel::belts::belt<QoSSettings> createQosSettingsBelt(PreferenceKeys::LibtessaraSharedKeys& keys);
    static krel::belts::belt<DualStackSettings> createDualStackSettingsBelt(PreferenceKeys::LibtessaraSharedKeys& keys);
    static krel::belts::belt<DnsSettings> createDnsSettingsBelt(PreferenceKeys::LibtessaraSharedKeys& keys);
    void setDnsOptions(const DnsSettings& settings);
    // The settings of the account with that identifier; none for no identifier, an unknown one or a
    // gone account service.
    krel::optional<krel::xml::tree> accountTree(const krel::optional<krel::stable_array<char>>& account) const;

    Environment _environment;
    krel::weak_ptr<Account::AccountService> _accounts;
    krel::weak_ptr<ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<SharedKeysService> _keys;
    krel::weak_ptr<CertificateVerifierService> _verifier;
    std::unique_ptr<krel::network::communicator2> _communicator;
    // Released before the communicator: their emissions write into it.
    krel::array<krel::handle2> _updaters;
    TlsTrustSettings _trust;
    krel::public_key_cryptography::x509::validation_policy _builtinPolicy{true, true};
};

} // namespace Rurezizer::Net
