// Helpers of the certificate tests: a key store with a key of the test's choosing, a verifier whose
// platform check is scripted and counted, chains from byte strings, and the exceptions file's folder.
#pragma once

#include "orm_test_support.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Security/Certificates/VerifierBase.h"
#include "storage_test_support.h"

#include "krel_service_locator.h"

#include <atomic>
#include <string>
#include <vector>

namespace cert_test {

// Hands out `key` for every use case; an empty key raises as the real store does when locked.
class FixedKeys final : public Rurezizer::Keychain::KeychainService, public krel::service_base {
public:
    using UseCase = Rurezizer::Keychain::UseCase;
    explicit FixedKeys(std::string key) : key(std::move(key)) {}
    krel::optional<Rurezizer::Keychain::Key> findKey(const UseCase& useCase) override { return getKey(useCase); }
    Rurezizer::Keychain::Key getKey(const UseCase& useCase) override {
        lastUseCase = useCase.kind();
        if (key.empty())
            krel::throw_optional_is_null(KREL_LOCATION);
        return Rurezizer::Keychain::Key(krel::array_const_ref<unsigned char>(
            reinterpret_cast<const unsigned char*>(key.data()), static_cast<std::int32_t>(key.size())));
    }
    bool removeKey(const UseCase&) override { return false; }
    void exportKeyStore(krel::array<unsigned char>& out) override { out.clear(); }
    bool importKeyStore(krel::array_const_ref<unsigned char>, bool) override { return false; }
    void dropAllKeys() override {}
    std::string key;
    UseCase::Kind lastUseCase = UseCase::Kind::Settings;
};

inline const std::string testKey = "0123456789abcdef";

// The platform accepts what `accept` says and counts its calls (from any thread).
class ScriptedVerifier final : public Security::Certificates::VerifierBase {
public:
    using VerifierBase::VerifierBase;
    ~ScriptedVerifier() override { stopPlatformChecks(); }
    bool verifyWithPlatform(const krel::network::address&, krel::array_const_ref<char> host,
                            Security::Certificates::Chain, krel::array_const_ref<char>) override {
        ++calls;
        lastHost = std::string(host.data(), static_cast<std::size_t>(host.size()));
        return accept;
    }
    std::atomic<bool> accept{false};
    std::atomic<int> calls{0};
    std::string lastHost;
};

// Byte strings as a chain; the strings must outlive the views.
struct Chain {
    explicit Chain(std::vector<std::string> certificates) : certificates(std::move(certificates)) {
        for (const std::string& c : this->certificates)
            views.push_back(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(c.data()),
                                                                 static_cast<std::int32_t>(c.size())));
    }
    Security::Certificates::Chain view() const { return views.view(); }
    std::vector<std::string> certificates;
    krel::array<krel::array_const_ref<unsigned char>> views;
};

inline std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// The exceptions as "host=fp1,fp2;" for compact comparisons.
inline std::string listed(const Security::Certificates::ExceptionMap& map) {
    std::string out;
    for (const auto& e : map) {
        out += str(e.first.view()) + "=";
        for (std::int32_t i = 0; i < e.second.size(); ++i)
            out += (i ? "," : "") + str(e.second[i].view());
        out += ";";
    }
    return out;
}

inline krel::network::address named(const std::string& host, std::uint16_t port = 443) {
    krel::network::address a;
    a.host = storage_test::kstring(host);
    a.port = port;
    return a;
}

} // namespace cert_test

#include "shared/Account/AccountService.h"

#include <map>

namespace cert_test {

// Accounts as plain records, in the order given.
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    // The settings-tree side of the service, which the certificate choice does not use.
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    struct Account {
        std::string id;
        bool enabled = true;
        std::optional<Rurezizer::Account::AccountType> type = Rurezizer::Account::AccountType::Sip;
        std::map<std::string, std::string> text;
        std::map<std::string, bool> flags;
        // host -> PEM text, the children of "clientCertificates"; absent: no such property.
        std::optional<std::vector<std::pair<std::string, std::string>>> certificates;
    };
    std::vector<Account> accounts;
    std::optional<std::string> defaultId;

    std::optional<krel::string> resolveDefaultAccountId() override {
        if (!defaultId)
            return std::nullopt;
        return storage_test::kstring(*defaultId);
    }
    bool isAccountEnabled(krel::string_ref id) override {
        const Account* a = find(id);
        return a && a->enabled;
    }
    krel::array<krel::string> enabledAccountIds() override {
        krel::array<krel::string> ids;
        for (const Account& a : accounts)
            if (a.enabled)
                ids.push_back(storage_test::kstring(a.id));
        return ids;
    }
    std::optional<Rurezizer::Account::AccountType> accountType(krel::string_ref id) override {
        const Account* a = find(id);
        return a ? a->type : std::nullopt;
    }
    std::optional<krel::string> textProperty(krel::string_ref id, krel::string_ref name) override {
        const Account* a = find(id);
        if (!a)
            return std::nullopt;
        const auto it = a->text.find(str(name));
        if (it == a->text.end())
            return std::nullopt;
        return storage_test::kstring(it->second);
    }
    std::optional<bool> boolProperty(krel::string_ref id, krel::string_ref name) override {
        const Account* a = find(id);
        if (!a)
            return std::nullopt;
        const auto it = a->flags.find(str(name));
        if (it == a->flags.end())
            return std::nullopt;
        return it->second;
    }
    std::optional<krel::xml::tree> treeProperty(krel::string_ref id, krel::string_ref name) override {
        const Account* a = find(id);
        if (!a || str(name) != "clientCertificates" || !a->certificates)
            return std::nullopt;
        krel::xml::tree list(krel::stable_array<char>(krel::string_ref("clientCertificates")));
        for (const auto& [host, pem] : *a->certificates) {
            krel::xml::tree& entry = list.add_node(krel::stable_array<char>(krel::string_ref("certificate")),
                                                   krel::stable_array<char>(krel::string_ref(pem.data(), static_cast<std::int32_t>(pem.size()))));
            entry.attributes.set(krel::stable_array<char>(krel::string_ref("host")),
                                 krel::stable_array<char>(krel::string_ref(host.data(), static_cast<std::int32_t>(host.size()))));
        }
        return list;
    }

private:
    const Account* find(krel::string_ref id) const {
        for (const Account& a : accounts)
            if (a.id == str(id))
                return &a;
        return nullptr;
    }
};

} // namespace cert_test
