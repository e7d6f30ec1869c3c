#include "shared/Net/Impl/CertificateVerifierServiceMixin.h"

#include "shared/Account/HostCertificates.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Security/Certificates/VerifierBase.h"

#include <variant>

namespace Rurezizer::Net {

namespace {

using krel::array_const_ref;

bool isOne(const krel::stable_array<char>& value) noexcept {
    return value.view() == array_const_ref<char>("1", 1);
}

bool enabled(const krel::xml::tree& root) noexcept {
    return !isOne(root.attributes.value_of("disabled")) && !isOne(root.attributes.value_of("import"));
}

struct AccountEntry {
    krel::stable_array<char> id;
    krel::stable_array<char> type;
};

// The enabled accounts in the service's order.
krel::array<AccountEntry> enabledAccounts(Account::AccountService& accounts) {
    krel::array<AccountEntry> out;
    for (const krel::stable_array<char>& id : accounts.getAccountIds(0)) {
        const krel::shared_ptr<const Account::Xml> settings = accounts.getAccountSettings(Account::AccountSelector(id));
        if (settings && enabled(settings->root()))
            out.push_back(AccountEntry{id, settings->root().attributes.value_of("type")});
    }
    return out;
}

bool knownType(const krel::stable_array<char>& type) noexcept {
    const array_const_ref<char> t = type.view();
    return t.empty() || t == array_const_ref<char>("sip", 3) || t == array_const_ref<char>("xmpp", 4) ||
           t == array_const_ref<char>("gsm", 3);
}

krel::string textProp(Account::AccountService& accounts, krel::string_ref name, const krel::stable_array<char>& id) {
    const Account::TypeErasedProp prop =
        accounts.getTypeErasedProp(name, Account::PropType::Text, Account::AccountSelector(id));
    if (const krel::string* text = std::get_if<krel::string>(&prop.value))
        return *text;
    return {};
}

// The host part of a server setting, as the peer's host is written.
krel::string serverHost(const krel::string& setting) {
    if (setting.empty())
        return {};
    return Security::Certificates::VerifierBase::peerHost(krel::network::address::parse(setting.view(), 0, false));
}

CertificateVerifierServiceMixin::ClientCertificate decoded(array_const_ref<char> text) {
    auto pem = krel::make_shared<krel::public_key_cryptography::pem::binary_data>();
    krel::public_key_cryptography::pem::decode(*pem, text);
    return CertificateVerifierServiceMixin::ClientCertificate(pem);
}

krel::optional<krel::string> listedCertificate(Account::AccountService& accounts, const krel::stable_array<char>& id,
                                               array_const_ref<char> host) {
    const Account::TypeErasedProp prop =
        accounts.getTypeErasedProp("clientCertificates", Account::PropType::Xml, Account::AccountSelector(id));
    if (const krel::xml::tree* list = std::get_if<krel::xml::tree>(&prop.value))
        return CertificateVerifierServiceMixin::findCertificate(*list, host);
    return {};
}

} // namespace

// The accounts' host matching, so that an account's list and the verifier's own never disagree.
bool CertificateVerifierServiceMixin::patternMatches(array_const_ref<char> pattern, array_const_ref<char> host) {
    return Account::hostPatternCovers(pattern, host);
}

krel::optional<krel::string> CertificateVerifierServiceMixin::findCertificate(const krel::xml::tree& list,
                                                                              array_const_ref<char> host) {
    if (const krel::optional<krel::stable_array<char>> found =
            Account::findCertificate(Account::readCertificateList(list), host))
        return krel::string(found->view());
    return {};
}

CertificateVerifierServiceMixin::ClientCertificate
CertificateVerifierServiceMixin::chooseClientCertificate(const krel::network::address& peer) {
    const krel::shared_ptr<Account::AccountService> accounts = _accounts.lock();
    if (!accounts)
        return {};
    const krel::string host = Security::Certificates::VerifierBase::peerHost(peer);
    // A peer without a name or address names no server, and would match every empty setting.
    if (host.empty())
        return {};

    krel::optional<krel::stable_array<char>> defaultId;
    if (const krel::shared_ptr<const Account::Xml> settings =
            accounts->getAccountSettings(Account::AccountSelector(Account::DefaultAccountMarker{}))) {
        const krel::stable_array<char>& id = Mergeable::nodeId(settings->root());
        if (!id.empty() && enabled(settings->root())) {
            defaultId = id;
            if (krel::optional<krel::string> found = listedCertificate(*accounts, id, host.view()))
                return decoded(found->view());
        }
    }
    const krel::array<AccountEntry> enabledOnes = enabledAccounts(*accounts);
    for (const AccountEntry& account : enabledOnes) {
        if (defaultId && account.id.view() == defaultId->view())
            continue;
        if (krel::optional<krel::string> found = listedCertificate(*accounts, account.id, host.view()))
            return decoded(found->view());
    }
    for (const AccountEntry& account : enabledOnes) {
        if (!knownType(account.type) || account.type.view() == array_const_ref<char>("gsm", 3))
            continue;
        const auto names = [&](krel::string_ref property) {
            return krel::equals_nocase(serverHost(textProp(*accounts, property, account.id)).view(), host.view());
        };
        bool matches = names("host") || names("proxy");
        if (!matches) {
            const krel::optional<bool> outbound = Account::boolProp(accounts->getTypeErasedProp(
                "outboundProxy_enabled", Account::PropType::Bool, Account::AccountSelector(account.id)));
            matches = outbound && *outbound && names("outboundProxy_host");
        }
        if (!matches)
            continue;
        const krel::string certificate = textProp(*accounts, "clientCertificate", account.id);
        if (!certificate.empty())
            return decoded(certificate.view());
    }
    return {};
}

} // namespace Rurezizer::Net
