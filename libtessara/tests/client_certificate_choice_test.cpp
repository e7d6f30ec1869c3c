// The client certificate the account settings give to a TLS server that asks: the default account's
// list, then the other enabled accounts' lists, then an enabled non-GSM account whose server is the
// peer. Accounts are plain records (cert_test::FakeAccounts); the certificates are PEM texts whose
// block content names the case that chose them.
#include "shared/Account/ClientCertificates.h"
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"

#include "certificate_test_support.h"

#include <gtest/gtest.h>

namespace {

using cert_test::FakeAccounts;
using Account = cert_test::FakeAccounts::Account;
using Rurezizer::Account::AccountType;

// A PEM block whose content is the text (the choice decodes it, so the test reads the content back).
std::string pem(const std::string& name) {
    const std::string padded = name + std::string((3 - name.size() % 3) % 3, ' ');
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < padded.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(padded[i]) << 16) | (static_cast<unsigned char>(padded[i + 1]) << 8) |
                           static_cast<unsigned char>(padded[i + 2]);
        for (int k = 3; k >= 0; --k)
            text.push_back(alphabet[(v >> (6 * k)) & 63]);
    }
    return "-----BEGIN CERTIFICATE-----\n" + text + "\n-----END CERTIFICATE-----\n";
}

class Chooser : public Rurezizer::Net::CertificateVerifierServiceMixin {
public:
    explicit Chooser(const krel::shared_ptr<FakeAccounts>& accounts) { _accounts = accounts; }
};

// The name in the chosen certificate, "" for an empty result object, "none" for no result.
std::string chosen(const krel::shared_ptr<FakeAccounts>& accounts, const krel::network::address& peer) {
    Chooser chooser(accounts);
    const auto result = chooser.chooseClientCertificate(peer);
    if (!result)
        return "none";
    if (result->entries.empty())
        return "";
    std::string content(result->entries[0].data.data(), static_cast<std::size_t>(result->entries[0].data.size()));
    while (!content.empty() && content.back() == ' ')
        content.pop_back();
    return content;
}

Account listing(const std::string& id, std::vector<std::pair<std::string, std::string>> entries) {
    Account a;
    a.id = id;
    for (auto& [host, name] : entries)
        name = name.empty() ? std::string() : pem(name);
    a.certificates = std::move(entries);
    return a;
}

Account serving(const std::string& id, std::map<std::string, std::string> text, const std::string& certificate) {
    Account a;
    a.id = id;
    a.text = std::move(text);
    if (!certificate.empty())
        a.text["clientCertificate"] = pem(certificate);
    return a;
}

TEST(ClientCertificateChoice, ListsMatchExactlyBeforePatternsOfOneMoreLabel) {
    struct {
        const char* pattern;
        const char* host;
        bool matches;
    } cases[] = {
        {"*.example.org", "sip.example.org", true},
        {"*.example.org", "SIP.Example.ORG", true},
        {"*.example.org", "example.org", false},
        {"*.example.org", "a.sip.example.org", false},
        {"*.", "a.", false},
        {"*.org", "example.org", false},
        {"*.example.org.", "sip.example.org.", false},
        {"*..example.org", "sip..example.org", false},
        {"*.ex*ample.org", "sip.ex*ample.org", false},
        {"sip.example.org", "sip.example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.host);
        EXPECT_EQ(Rurezizer::Account::ClientCertificates::patternMatches(c.pattern, c.host), c.matches);
    }

    auto accounts = krel::make_shared<FakeAccounts>();
    accounts->accounts.push_back(
        listing("a", {{"*.example.org", "pattern"}, {"SIP.example.org", "exact"}, {"other.org", ""}}));
    EXPECT_EQ(chosen(accounts, cert_test::named("sip.example.org")), "exact");
    EXPECT_EQ(chosen(accounts, cert_test::named("www.example.org")), "pattern");
    // An entry without a certificate is never chosen.
    EXPECT_EQ(chosen(accounts, cert_test::named("other.org")), "none");
}

TEST(ClientCertificateChoice, TheDefaultAccountFirstThenTheOthersThenTheServers) {
    struct Case {
        const char* what;
        std::vector<Account> accounts;
        std::optional<std::string> defaultId;
        std::string peer;
        std::string expected;
    };
    Account disabledDefault = listing("d", {{"sip.test", "from-disabled-default"}});
    disabledDefault.enabled = false;
    Account gsm = serving("g", {{"host", "sip.test"}}, "from-gsm");
    gsm.type = AccountType::Gsm;
    Account unknownType = serving("u", {{"host", "sip.test"}}, "from-unknown");
    unknownType.type = std::nullopt;
    Account outboundOff = serving("o", {{"outboundProxy_host", "sip.test:5061"}}, "outbound");
    Account outboundOn = outboundOff;
    outboundOn.flags["outboundProxy_enabled"] = true;
    const std::vector<Case> cases = {
        {"the default account's list wins over an earlier account",
         {listing("a", {{"sip.test", "from-a"}}), listing("b", {{"sip.test", "from-default"}})}, "b", "sip.test",
         "from-default"},
        {"a disabled default is passed over everywhere",
         {disabledDefault, listing("a", {{"sip.test", "from-a"}})}, "d", "sip.test", "from-a"},
        {"lists before servers",
         {serving("s", {{"host", "sip.test"}}, "from-server"), listing("a", {{"sip.test", "from-list"}})}, {},
         "sip.test", "from-list"},
        {"a server by host with a port", {serving("s", {{"host", "SIP.test:5061"}}, "host")}, {}, "sip.test", "host"},
        {"a server by proxy", {serving("s", {{"proxy", "sip.test"}}, "proxy")}, {}, "sip.test", "proxy"},
        {"an outbound proxy only while enabled", {outboundOff}, {}, "sip.test", "none"},
        {"an enabled outbound proxy", {outboundOn}, {}, "sip.test", "outbound"},
        {"GSM accounts and unknown types are no servers", {gsm, unknownType}, {}, "sip.test", "none"},
        {"a matching server without a certificate does not end the search",
         {serving("s1", {{"host", "sip.test"}}, ""), serving("s2", {{"proxy", "sip.test"}}, "second")}, {},
         "sip.test", "second"},
        {"a numeric peer by its address text", {serving("s", {{"host", "192.0.2.7:5061"}}, "numeric")}, {},
         "192.0.2.7", "numeric"},
        {"nothing matches", {listing("a", {{"other.test", "x"}})}, {}, "sip.test", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto accounts = krel::make_shared<FakeAccounts>();
        accounts->accounts = c.accounts;
        accounts->defaultId = c.defaultId;
        krel::network::address peer = krel::network::address::parse(storage_test::kstring(c.peer).view(), 5061, true);
        EXPECT_EQ(chosen(accounts, peer), c.expected);
    }
    // Without an account service nothing is offered; a text that is no PEM gives an empty result.
    EXPECT_EQ(chosen(krel::shared_ptr<FakeAccounts>(), cert_test::named("sip.test")), "none");
    auto accounts = krel::make_shared<FakeAccounts>();
    Account junk;
    junk.id = "j";
    junk.certificates = std::vector<std::pair<std::string, std::string>>{{"sip.test", "not pem"}};
    accounts->accounts.push_back(junk);
    EXPECT_EQ(chosen(accounts, cert_test::named("sip.test")), "");
}

} // namespace
