// The headless SDK registers an account over TLS at kamailio (started and stopped by the test on
// 127.0.0.1) that verifies its clients: the server certificate names 127.0.0.1 and chains to a test
// CA the settings trust, and the account's client certificate for that host is what kamailio asks
// for. Without the certificate kamailio refuses the connection: the account is in Error, and tries
// again only on its back-off, although each attempt stores its registration record in the account.

#include "context_start_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio.
#include "../../siplib/tests/sip_peer_support.h"

#include "shared/Mergeable/MergedTree.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgentService.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Registrator/RegistratorAgents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Registrator::State::Type;
using Rurezizer::Context;

constexpr int peerWaitMs = 15000;

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A CA, a server certificate for the IP address 127.0.0.1 and a client identity (certificate and
// key in one PEM text), all made by openssl.
struct Pki {
    storage_test::TempFolder folder;
    bool ok = false;

    Pki() {
        const std::string f = folder.text();
        const std::string script =
            "cd '" + f +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
            " -days 2 -subj '/CN=Registrar Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
            " -subj /CN=registrar && printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n"
            "extendedKeyUsage=serverAuth\\nsubjectAltName=IP:127.0.0.1\\n' > server.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem"
            " -extfile server.ext"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr"
            " -subj /CN=alice && printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n"
            "extendedKeyUsage=clientAuth\\n' > client.ext"
            " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem"
            " -extfile client.ext && cat client.pem client.key > client.identity";
        ok = std::system(("(" + script + ") > /dev/null 2>&1").c_str()) == 0;
    }
    std::string path(const char* name) const { return folder.text() + "/" + name; }
};

std::string accountDocument(std::uint16_t port, const std::string& identity) {
    std::string document = "<account id=\"acc1\"><username>alice</username><password>secret</password>"
                           "<host>127.0.0.1:" + std::to_string(port) + "</host><transport>tls</transport>"
                           "<listeningPort>0</listeningPort><expires>300</expires><icm>keepAwake</icm>";
    if (!identity.empty())
        document += "<clientCertificates><certificate host=\"127.0.0.1\">" + identity +
                    "</certificate></clientCertificates>";
    return document + "</account>";
}

Registrator::Agent* sipAgent() {
    Registrator::Agents* agents = Context::currentRegistratorAgents();
    return agents ? dynamic_cast<Registrator::Agent*>(agents->agentById(krel::string_ref("acc1"))) : nullptr;
}

// The account's states as the belt told them, consecutive repeats folded.
struct StatesSeen {
    explicit StatesSeen(Registrator::RegistratorAgentService& service)
        : subscription(service.getAccountRegistrationStatesOnBelt().subscribe(
              [this](const krel::array<Registrator::AccountRegistrationState>& states) {
                  for (const auto& entry : states)
                      if (entry.accountId.view() == krel::string_ref("acc1") && entry.state) {
                          const std::string name = Registrator::State::name(*entry.state);
                          if (seen.empty() || seen.back() != name)
                              seen.push_back(name);
                      }
              })) {}
    std::vector<std::string> seen;
    krel::handle2 subscription;
};

int errors(const std::vector<std::string>& seen) {
    return static_cast<int>(std::count(seen.begin(), seen.end(), "Error"));
}

std::string joined(const std::vector<std::string>& seen) {
    std::string out;
    for (const std::string& s : seen)
        out += s + " ";
    return out;
}

TEST(RegistratorSdkAgentsKamailioTls, TheAccountsClientCertificateIsWhatAVerifyingRegistrarGets) {
    Pki pki;
    ASSERT_TRUE(pki.ok) << "openssl could not make the test PKI";
    std::unique_ptr<Sip::test::kamailio_process> kamailio;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = Sip::test::free_udp_port();
        kamailio = std::make_unique<Sip::test::kamailio_process>("sdktls" + std::to_string(port));
        const std::string tls = "loadmodule \"tls.so\"\nmodparam(\"tls\", \"certificate\", \"" + pki.path("server.pem") +
                                "\")\nmodparam(\"tls\", \"private_key\", \"" + pki.path("server.key") +
                                "\")\nmodparam(\"tls\", \"ca_list\", \"" + pki.path("ca.pem") +
                                "\")\nmodparam(\"tls\", \"tls_method\", \"TLSv1.2+\")\n"
                                "modparam(\"tls\", \"verify_certificate\", 1)\n"
                                "modparam(\"tls\", \"require_certificate\", 1)\n";
        kamailio->start(Sip::test::kamailio_registrar_config(
            "enable_tls=yes\nlisten=tls:127.0.0.1:" + std::to_string(port) + "\n", tls));
        if (kamailio->wait_for({{SOCK_STREAM, port}}))
            break;
        kamailio.reset();
    }
    ASSERT_TRUE(kamailio && kamailio->running());
    const std::string ca = readText(pki.path("ca.pem"));
    const std::string identity = readText(pki.path("client.identity"));

    const struct {
        const char* what;
        bool withCertificate;
    } cases[] = {{"with the client certificate", true}, {"without it", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage_test::TempFolder home;
        sdk_test::inFreshProcess([&] {
            context_test::Sdk sdk(home.text());
            Context& context = sdk.start(context_test::xml("<config/>"));
            context_test::Sdk::keys().trustedRootCerts.setStringValue(krel::string_ref(ca));
            context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(
                context_test::xml(accountDocument(port, c.withCertificate ? identity : ""))));
            Registrator::Agent* agent = sipAgent();
            if (agent == nullptr) {
                context.reloadAccounts();
                agent = sipAgent();
            }
            ASSERT_NE(agent, nullptr);
            auto service = Rurezizer::SdkServiceHolder::get<Registrator::RegistratorAgentService>().lock();
            ASSERT_TRUE(service);
            StatesSeen states(*service);
            if (c.withCertificate) {
                ASSERT_TRUE(sdk.pump.run_until([&] { return agent->getCurrentState() == Type::Registered; }, peerWaitMs))
                    << Registrator::State::name(agent->getCurrentState());
                EXPECT_EQ(errors(states.seen), 0);
            } else {
                // Refused by kamailio: one attempt, then nothing until the back-off's first delay has
                // passed (the clock is the test's), however often the agent stores its record.
                ASSERT_TRUE(sdk.pump.run_until([&] { return errors(states.seen) >= 1; }, peerWaitMs));
                sdk.pump.run_for(1500);
                EXPECT_EQ(errors(states.seen), 1) << joined(states.seen);
                sdk.clock.advance_ms(Registrator::AgentWithRegistration::reconnectDelaysMs[0]);
                ASSERT_TRUE(sdk.pump.run_until([&] { return errors(states.seen) >= 2; }, peerWaitMs));
                sdk.pump.run_for(500);
                EXPECT_EQ(errors(states.seen), 2) << joined(states.seen);
                EXPECT_NE(agent->getCurrentState(), Type::Registered);
            }
            sdk.pump.run_until_idle();
        });
    }
}

} // namespace
