#include "shared/Net/Impl/CertificateVerifierServiceMixin.h"

#include "krel_pem.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/ClientCertificates.h"

#include <string_view>

namespace Rurezizer::Net {

namespace {

bool sameHost(krel::string_ref a, krel::string_ref b) {
    if (a.size() != b.size() || a.empty())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        x = x >= 'A' && x <= 'Z' ? static_cast<char>(x + 32) : x;
        y = y >= 'A' && y <= 'Z' ? static_cast<char>(y + 32) : y;
        if (x != y)
            return false;
    }
    return true;
}

// The host text of a server setting read as an address ("host", "host:port", "[v6]:port").
krel::string hostOfSetting(const std::optional<krel::string>& setting) {
    if (!setting || setting->empty())
        return krel::string();
    const krel::network::address a = krel::network::address::parse(setting->view(), 0, true);
    return Security::Certificates::VerifierBase::peerHostOf(a);
}

Security::Certificates::ClientCertificate decoded(const krel::string& pem) {
    auto data = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    krel::public_key_cryptography::pem::decode(*data, pem.view());
    return data;
}

} // namespace

Security::Certificates::ClientCertificate CertificateVerifierServiceMixin::chooseClientCertificate(
    const krel::network::address& peer) {
    const krel::shared_ptr<Account::AccountService> accounts = _accounts.lock();
    if (!accounts)
        return {};
    const krel::string host = Security::Certificates::VerifierBase::peerHostOf(peer);
    auto fromList = [&](krel::string_ref id) -> std::optional<krel::string> {
        const std::optional<krel::xml::tree> list = accounts->treeProperty(id, "clientCertificates");
        if (!list)
            return std::nullopt;
        return Account::ClientCertificates(*list).find(host.view());
    };

    const std::optional<krel::string> defaultId = accounts->resolveDefaultAccountId();
    const bool defaultEnabled = defaultId && accounts->isAccountEnabled(defaultId->view());
    if (defaultEnabled)
        if (std::optional<krel::string> found = fromList(defaultId->view()))
            return decoded(*found);
    const krel::array<krel::string> enabled = accounts->enabledAccountIds();
    for (const krel::string& id : enabled) {
        if (defaultEnabled && id.view() == defaultId->view())
            continue;
        if (std::optional<krel::string> found = fromList(id.view()))
            return decoded(*found);
    }
    for (const krel::string& id : enabled) {
        const std::optional<Account::AccountType> type = accounts->accountType(id.view());
        if (!type || *type == Account::AccountType::Gsm)
            continue;
        bool matches = sameHost(host.view(), hostOfSetting(accounts->textProperty(id.view(), "host")).view()) ||
                       sameHost(host.view(), hostOfSetting(accounts->textProperty(id.view(), "proxy")).view());
        if (!matches && accounts->boolProperty(id.view(), "outboundProxy_enabled").value_or(false))
            matches = sameHost(host.view(), hostOfSetting(accounts->textProperty(id.view(), "outboundProxy_host")).view());
        if (!matches)
            continue;
        const std::optional<krel::string> certificate = accounts->textProperty(id.view(), "clientCertificate");
        if (certificate && !certificate->empty())
            return decoded(*certificate);
    }
    return {};
}

} // namespace Rurezizer::Net
