// The Linux certificate verifier against certificates made by openssl in the test (a root, an
// intermediate, server leaves good, expired, self-signed and naming addresses in different ways, and a
// client certificate), first judged directly, then through the verifier service behind the socket
// factory's TLS sockets talking to `openssl s_server` on 127.0.0.1 (started and stopped by PID here).
#include "Posix/Net/CertificateVerifierFactoryServiceImpl_Posix.h"
#include "Posix/Security/Certificates/Verifier_Posix.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"
#include "shared/Net/Impl/TlsTrustSettings.h"

#include "certificate_test_support.h"
#include "certificate_tls_test_support.h"
#include "command_test_support.h"
#include "wait_test_support.h"
#include "keychain_test_support.h"
#include "no_interfaces_test_support.h"
#include "orm_test_support.h"

#include "krel_message_pump.h"
#include "krel_net_communicator2.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using certificate_test::text;
using Security::Certificates::VerifierBase;
using Security::Certificates::Verifier_Posix;
namespace x509 = krel::public_key_cryptography::x509;
using certificate_tls_test::ref;
using certificate_tls_test::rootAnchors;
using certificate_tls_test::SServer;
using certificate_tls_test::TestPki;

// Owns the DER bytes of a certificate chain and offers them in the pointer-and-length form that
// the verifier takes. The views point into the strings of ders, so the strings must not change
// once the views are built, and the object has to stay alive while its chain is in use.
struct ChainView {
    std::vector<std::string> ders;
    std::vector<krel::array_const_ref<std::uint8_t>> views;
    // The loop reads the member ders and not the parameter, which is empty after the move. No
    // string is added or moved afterwards, which keeps the pointers valid even for short strings
    // that hold their characters inside themselves.
    explicit ChainView(std::vector<std::string> d) : ders(std::move(d)) {
        for (const std::string& c : ders)
            views.emplace_back(reinterpret_cast<const std::uint8_t*>(c.data()), static_cast<std::int32_t>(c.size()));
    }
    // An empty list of files gives a chain of length 0, which is how the "nothing sent" case below
    // reaches the verifier.
    VerifierBase::Chain chain() const {
        return VerifierBase::Chain(views.data(), static_cast<std::int32_t>(views.size()));
    }
};

// Calls judge() directly, with no socket or service in between, so a wrong verdict here points at
// the verifier itself. Each case changes the dialled name or the certificates sent and names the
// exact failure expected, not just a refusal.
TEST(VerifierPosix, JudgesPathDatesAndTheNameDialled) {
    const TestPki& pki = TestPki::shared();
    ASSERT_TRUE(pki.error().empty()) << pki.error();
    const Verifier_Posix verifier({}, {}, rootAnchors());
    using F = x509::certificate_failure;
    struct Case {
        const char* what;
        const char* host;
        std::vector<std::string> files;
        F failure;
    };
    const Case cases[] = {
        {"leaf and intermediate for the name", "server.test", {"chain.pem"}, F::none},
        {"the name in other letter case", "SERVER.Test", {"chain.pem"}, F::none},
        {"the root sent along", "server.test", {"chain3.pem"}, F::none},
        {"an IP literal among the iPAddress names", "127.0.0.1", {"chain.pem"}, F::none},
        {"another name", "other.test", {"chain.pem"}, F::name_mismatch},
        {"another address", "127.0.0.2", {"chain.pem"}, F::name_mismatch},
        {"an IP literal only among the DNS names", "127.0.0.1", {"dnsip.crt", "int.crt"}, F::name_mismatch},
        {"no name at all", "", {"chain.pem"}, F::name_mismatch},
        {"an expired leaf", "server.test", {"expired.crt", "int.crt"}, F::expired},
        {"a self-signed leaf", "server.test", {"self.crt"}, F::unknown_issuer},
        {"the intermediate missing", "server.test", {"leaf.crt"}, F::unknown_issuer},
        {"nothing sent", "server.test", {}, F::malformed},
    };
    // The trace adds the case's description to a failure message, and EXPECT lets the remaining
    // cases run after one has failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChainView chain(pki.der(c.files));
        EXPECT_EQ(verifier.judge(krel::string_ref(c.host), chain.chain()).failure, c.failure);
    }
    // The system bundle does not know the test root.
    const Verifier_Posix system({}, {});
    // These are the same certificates and name that passed in the first case above, so the missing
    // test root alone accounts for the different verdict.
    const ChainView chain(pki.der({"chain.pem"}));
    EXPECT_EQ(system.judge(krel::string_ref("server.test"), chain.chain()).failure, F::unknown_issuer);
}

// ---- against openssl s_server


// The SDK's side: the verifier service over the Linux factory with the test root, its file in a folder
// that outlives the service (a restart keeps the exceptions), and a socket factory that hands every
// server chain to the service.
struct Sdk {
    // Declared first and therefore destroyed last, so that the services and the network can still
    // use the pump while they are taken down.
    krel::message_pump pump;
    krel::shared_ptr<orm_test::FolderPathService> paths;
    // Gives the same key for every use case and in every Sdk, so a second Sdk on the same folder
    // works with the key the first one had. The array is static so that its bytes outlive the call
    // that hands out a reference to them.
    krel::shared_ptr<keychain_test::ScriptedKeychain> keys = krel::make_shared<keychain_test::ScriptedKeychain>(
        [](const Rurezizer::Keychain::UseCase&) {
            static const unsigned char k[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
            return Rurezizer::Keychain::Key(krel::array_const_ref<unsigned char>(k, 16));
        });
    // Held here and not only in the locator, so that a test can add accounts before start().
    krel::shared_ptr<certificate_test::FakeAccounts> accounts = krel::make_shared<certificate_test::FakeAccounts>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Net::CertificateVerifierService> service;
    std::unique_ptr<krel::network::communicator2> network;

    // The anchors the platform check trusts: the test root, or (as a system bundle would) none of ours.
    krel::shared_ptr<const Verifier_Posix::Anchors> platformAnchors = rootAnchors();

    // Only notes the folder. Starting is a separate step so that a test can first change accounts
    // or platformAnchors.
    explicit Sdk(const std::string& folder) : paths(krel::make_shared<orm_test::FolderPathService>(folder)) {}
    ~Sdk() { stop(); }

    // Registers the real verifier and bus beside fakes for folder, keychain and accounts, resolves
    // the verifier, and then installs it as the network's certificate callback. The factory takes
    // platformAnchors here, so assigning another value afterwards does not reach the factory
    // already made.
    void start() {
        krel::service_collection bundle;
        certificate_test::registerFake<Rurezizer::Net::CertificateVerifierFactoryServiceImpl_Posix,
                                       Rurezizer::Net::CertificateVerifierFactoryService>(
            bundle, krel::make_shared<Rurezizer::Net::CertificateVerifierFactoryServiceImpl_Posix>(platformAnchors));
        Rurezizer::Net::CertificateVerifierServiceImpl::registerService(bundle);
        Events::BusImpl::registerService(bundle);
        certificate_test::registerFake<orm_test::FolderPathService, Rurezizer::Filesystem::PathService>(bundle, paths);
        certificate_test::registerFake<keychain_test::ScriptedKeychain, Rurezizer::Keychain::KeychainService>(bundle,
                                                                                                            keys);
        certificate_test::registerFake<certificate_test::FakeAccounts, Rurezizer::Account::AccountService>(bundle,
                                                                                                         accounts);
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        locator->acquire_dependencies();
        // The lock turns the resolved reference into an owning one. The service therefore has two
        // holders, this member and the locator, and both must let go before it is destroyed.
        service = locator->resolve<Rurezizer::Net::CertificateVerifierService>().lock();
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        network = std::make_unique<krel::network::communicator2>(std::move(env));
        // The callback holds the service weakly, so the network does not keep it alive. One test
        // below relies on this when it drops the service while the network stays.
        krel::weak_ptr<Rurezizer::Net::CertificateVerifierService> weak(service);
        network->set_certificate_verifier(krel::callback<void(krel::network::certificate_async_operation)>(
            [weak](krel::network::certificate_async_operation op) {
                // If the service is gone, the operation is destroyed without an answer when the
                // lambda returns, and the connection is expected to fail.
                if (const auto s = weak.lock())
                    s->verifyChainAsync(std::move(op));
            }));
    }
    // The network goes first so that it asks for no more verdicts while the service is taken down.
    // The pump runs last to finish tasks still queued. Calling this twice does no harm, since
    // resetting an empty pointer does nothing.
    void stop() {
        network.reset();
        service.reset();
        locator.reset();
        pump.run_until_idle();
    }

    // Tells whether a connection to the local port under the given host name succeeded. Needs
    // start() first, because it dereferences network.
    bool talk(std::uint16_t port, const char* host) {
        return certificate_tls_test::talk(pump, *network, port, host);
    }
};

// Each test gets its own fixture and so a fresh folder, while two Sdk objects within one test
// share it. A failed assertion in SetUp keeps the test body from running without certificates.
struct CertificateVerifierTls : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(TestPki::shared().error().empty()) << TestPki::shared().error(); }
    krel_test::temp_folder data;
};

TEST_F(CertificateVerifierTls, TrustedChainsConnectAndRefusedOnesDoNot) {
    const TestPki& pki = TestPki::shared();
    Sdk sdk(data.path(""));
    sdk.start();
    std::vector<std::string> refused;
    krel::handle2 failures = sdk.service->subscribeToVerificationFailures(
        Rurezizer::Net::CertificateVerifierService::FailureListener(
            [&](krel::array_const_ref<char> host, krel::array_const_ref<char>) { refused.push_back(text(host)); }));
    struct Case {
        const char* what;
        const char* certificate;
        const char* key;
        const char* host;
        bool connects;
    };
    const Case cases[] = {
        {"good", "leaf.crt", "leaf.key", "server.test", true},
        {"wrong host", "leaf.crt", "leaf.key", "wrong.test", false},
        {"expired", "expired.crt", "leaf.key", "server.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server is started for each case. expired.crt runs with leaf.key, so the two leaves
        // share one key and differ for the client only in the certificate.
        SServer server({"-cert", pki.path(c.certificate), "-key", pki.path(c.key), "-cert_chain", pki.path("int.crt")});
        ASSERT_NE(server.port(), 0) << server.output();
        EXPECT_EQ(sdk.talk(server.port(), c.host), c.connects) << server.output();
    }
    // Failure notices may still be queued when talk() returns, so the pump is drained before
    // comparing. The good case adds nothing; the other two add the dialled name in order,
    // wrong.test and then server.test for the expired leaf.
    sdk.pump.run_until_idle();
    EXPECT_EQ(refused, (std::vector<std::string>{"wrong.test", "server.test"}));
}

TEST_F(CertificateVerifierTls, ASelfSignedServerIsAcceptedOnceTheUserTrustedItAlsoAfterARestart) {
    const TestPki& pki = TestPki::shared();
    // The server is started outside the inner scope so that both Sdk objects meet the same
    // certificate on the same port.
    SServer server({"-cert", pki.path("self.crt"), "-key", pki.path("self.key")});
    ASSERT_NE(server.port(), 0) << server.output();
    {
        Sdk sdk(data.path(""));
        sdk.start();
        std::string host, fingerprint;
        // The listener stands for the user's dialogue: told of the refusal, the user trusts the server.
        krel::handle2 failures = sdk.service->subscribeToVerificationFailures(
            Rurezizer::Net::CertificateVerifierService::FailureListener(
                [&](krel::array_const_ref<char> h, krel::array_const_ref<char> fp) {
                    host = text(h);
                    fingerprint = text(fp);
                    sdk.service->addCertificateException(h, fp);
                }));
        // This connection is refused even though the listener adds an exception for it: the
        // exception counts from the next connection on.
        EXPECT_FALSE(sdk.talk(server.port(), "server.test"));
        // The notice can arrive after the connection has failed, so the pump runs until the host
        // is filled in. If the wait runs out, the host is still empty and the next check fails.
        sdk.pump.run_until([&] { return !host.empty(); }, 5000);
        EXPECT_EQ(host, "server.test");
        // Computes the fingerprint separately from the certificate file, to check that the
        // listener was given that of the chain the server sent.
        const ChainView self(pki.der({"self.crt"}));
        EXPECT_EQ(fingerprint, text(VerifierBase::chainFingerprint(self.chain()).view()));
        EXPECT_TRUE(sdk.talk(server.port(), "server.test"));
        // The exception is for that host only.
        EXPECT_FALSE(sdk.talk(server.port(), "other.test"));
    }
    // The first Sdk was stopped at the end of its scope. This one has no listener and adds no
    // exception, so it can accept the server only through what was stored in the shared folder.
    Sdk restarted(data.path(""));
    restarted.start();
    EXPECT_TRUE(restarted.talk(server.port(), "server.test"));
}

TEST_F(CertificateVerifierTls, AServerThatRequiresAClientCertificateGetsTheAccountsOne) {
    const TestPki& pki = TestPki::shared();
    // With -Verify the server insists on a client certificate, and with -verify_return_error it
    // ends the handshake if that certificate does not check out against clientca.crt.
    SServer server({"-cert", pki.path("leaf.crt"), "-key", pki.path("leaf.key"), "-cert_chain", pki.path("int.crt"),
                    "-Verify", "1", "-CAfile", pki.path("clientca.crt"), "-verify_return_error"});
    ASSERT_NE(server.port(), 0) << server.output();
    {
        // No account offers one: the server refuses the handshake.
        Sdk sdk(data.path(""));
        sdk.start();
        EXPECT_FALSE(sdk.talk(server.port(), "server.test"));
    }
    Sdk sdk(data.path(""));
    // The first entry is for other hosts and holds no usable certificate, so choosing it would
    // fail. The second must be found for server.test despite its different letter case, and
    // carries certificate and key one after the other in one element.
    sdk.accounts->add("id=\"a\"", "<clientCertificates><certificate host=\"*.other.test\">x</certificate>"
                                  "<certificate host=\"Server.Test\">" +
                                      pki.read("client.crt") + pki.read("client.key") +
                                      "</certificate></clientCertificates>");
    sdk.start();
    EXPECT_TRUE(sdk.talk(server.port(), "server.test")) << server.output();
    // The client's subject in the server's output shows that the certificate really arrived, which
    // a successful connection alone would not prove.
    EXPECT_NE(server.output().find("CN = user.test"), std::string::npos) << server.output();
}

TEST_F(CertificateVerifierTls, VerificationOffAcceptsEveryServerAndAGoneVerifierRefusesThemAll) {
    const TestPki& pki = TestPki::shared();
    SServer self({"-cert", pki.path("self.crt"), "-key", pki.path("self.key")});
    SServer good({"-cert", pki.path("leaf.crt"), "-key", pki.path("leaf.key"), "-cert_chain", pki.path("int.crt")});
    ASSERT_NE(self.port(), 0) << self.output();
    ASSERT_NE(good.port(), 0) << good.output();
    Sdk sdk(data.path(""));
    sdk.start();
    Rurezizer::Net::TlsTrustSettings trust{krel::weak_ptr<Rurezizer::Net::CertificateVerifierService>(sdk.service)};
    trust.verifyCertificates(true); // no factory yet: nothing happens
    EXPECT_FALSE(trust.verifying());
    // The network is passed as a plain pointer and stays owned by sdk, which is declared before
    // trust and so outlives it.
    trust.attach(sdk.network.get());
    trust.verifyCertificates(true);
    EXPECT_FALSE(sdk.talk(self.port(), "server.test"));
    EXPECT_TRUE(sdk.talk(good.port(), "server.test"));
    // With verification off even a wrong name passes. The self-signed server is refused again once
    // it is switched back on, so the accepted connection left no lasting exception behind.
    trust.verifyCertificates(false);
    EXPECT_TRUE(sdk.talk(self.port(), "server.test"));
    EXPECT_TRUE(sdk.talk(good.port(), "wrong.test"));
    trust.verifyCertificates(true);
    EXPECT_FALSE(sdk.talk(self.port(), "server.test"));
    // The service goes while the factory stays: nobody judges, so nobody is trusted.
    sdk.service.reset();
    // The locator holds the service too, so both references must be dropped before the weak ones
    // in the callback and in trust expire.
    sdk.locator.reset();
    EXPECT_FALSE(sdk.talk(good.port(), "server.test"));

    // Switched on with no service at all.
    Rurezizer::Net::TlsTrustSettings orphan{krel::weak_ptr<Rurezizer::Net::CertificateVerifierService>()};
    orphan.attach(sdk.network.get());
    orphan.verifyCertificates(true);
    EXPECT_FALSE(sdk.talk(good.port(), "server.test"));
}

// A server of a private CA: the platform's roots do not know it, the "trustedRootCerts" roots do, and
// verification stays on throughout (the exception list is not what lets it in).
TEST_F(CertificateVerifierTls, RootsFromTheSettingsAreTrustedBesideThePlatformsWhileVerifying) {
    const TestPki& pki = TestPki::shared();
    SServer good({"-cert", pki.path("leaf.crt"), "-key", pki.path("leaf.key"), "-cert_chain", pki.path("int.crt")});
    SServer self({"-cert", pki.path("self.crt"), "-key", pki.path("self.key")});
    ASSERT_NE(good.port(), 0) << good.output();
    ASSERT_NE(self.port(), 0) << self.output();
    Sdk sdk(data.path(""));
    // An empty text yields no anchors, which stands in for a platform that does not know the
    // private root. It has to be set before start(), which hands it to the factory.
    sdk.platformAnchors = Verifier_Posix::anchorsFromPem(krel::array_const_ref<char>());
    sdk.start();
    Rurezizer::Net::TlsTrustSettings trust{krel::weak_ptr<Rurezizer::Net::CertificateVerifierService>(sdk.service)};
    trust.attach(sdk.network.get());
    trust.verifyCertificates(true);
    // The starting point: without extra roots the private CA's server is refused, so a later
    // success must come from the settings.
    EXPECT_FALSE(sdk.talk(good.port(), "server.test"));

    const std::string root = pki.read("root.crt");
    const std::string key = pki.read("leaf.key");
    const std::string keyThenRoot = key + root;
    struct Step {
        const char* what;
        krel::optional<krel::string> roots;
        bool good; // the private CA's server under its own name
    };
    // The order matters, because each step replaces the roots of the one before. The empty text
    // must undo the first step's root, and "none" must undo the root given after a key. That
    // fourth step also shows that a PEM block of another kind is passed over and does not end the
    // reading.
    const Step steps[] = {
        {"the private root", krel::optional<krel::string>(krel::string(ref(root))), true},
        {"an empty text", krel::optional<krel::string>(krel::string()), false},
        {"a key but no certificate", krel::optional<krel::string>(krel::string(ref(key))), false},
        {"the root after a key", krel::optional<krel::string>(krel::string(ref(keyThenRoot))), true},
        {"none", krel::optional<krel::string>(), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Takes effect on the running network: the connections that follow are judged with the new
        // roots without a restart.
        trust.setTrustedRootCertificates(step.roots);
        EXPECT_EQ(sdk.talk(good.port(), "server.test"), step.good) << good.output();
        // A trusted root still needs the right name, and trusts no stranger.
        EXPECT_FALSE(sdk.talk(good.port(), "wrong.test"));
        EXPECT_FALSE(sdk.talk(self.port(), "server.test"));
    }
    // Rules out the two other ways in: verification was not switched off, and no exception was
    // recorded along the way.
    EXPECT_TRUE(trust.verifying());
    EXPECT_TRUE(sdk.service->getCertificateExceptions().empty());
}

} // namespace
