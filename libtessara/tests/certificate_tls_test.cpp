// Server certificates judged end to end: the communicator's TLS sockets, with the verifier service
// installed as their judge, against openssl s_server on 127.0.0.1 serving chains that openssl makes
// here (a root, an intermediate, leaves good, expired, self-signed, for other names). Also the client
// certificate that the account settings give to a server that asks for one.
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"

#include "certificate_test_support.h"
#include "krel_certificate_store.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_interface.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Net/Impl/Posix/CertificateVerifierFactoryServiceImpl_Posix.h"
#include "shared/Net/Impl/TlsTrustSettings.h"
#include "shared/Security/Certificates/Posix/Verifier_Posix.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cert_test::FakeAccounts;
using cert_test::str;
using storage_test::kstring;
using state = krel::network::socket::state;
namespace pkc = krel::public_key_cryptography;

// A file that cannot be opened reads as empty, so a log can be polled before it has any content.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test PKI, made once per run by the openssl program.
struct Pki {
    // Holds the script, keys and certificates, and also the log of each Server, so it has to
    // outlive them all.
    storage_test::TempFolder folder;
    // The script's output if it failed; the fixture's SetUp stops each test on it.
    std::string error;

    Pki() {
        const std::string script = folder / "make.sh";
        storage_test::writeFile(script, R"(set -e
cd "$1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
openssl req -x509 $ec -keyout root.key -out root.pem -days 30 -subj /CN=Test-Root \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req $ec -keyout inter.key -out inter.csr -subj /CN=Test-Intermediate
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 30 -extfile ca.ext
leaf() { # name, subjectAltName
  printf "subjectAltName=$2\nextendedKeyUsage=serverAuth,clientAuth\nkeyUsage=critical,digitalSignature\n" > $1.ext
  openssl req $ec -keyout $1.key -out $1.csr -subj /CN=$1
  openssl x509 -req -in $1.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out $1.pem -days 30 -extfile $1.ext
}
leaf good DNS:server.test,IP:127.0.0.1
leaf ipasdns DNS:127.0.0.1
leaf client DNS:client.test
# An expired leaf: only the ca command takes dates in the past.
mkdir -p db && : > db/index.txt && echo 01 > db/serial
cat > ca.cnf <<EOF
[ca]
default_ca=d
[d]
database=db/index.txt
serial=db/serial
new_certs_dir=db
default_md=sha256
policy=p
[p]
commonName=supplied
[x]
subjectAltName=DNS:server.test
extendedKeyUsage=serverAuth
EOF
openssl req $ec -keyout expired.key -out expired.csr -subj /CN=expired
openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extensions x -notext
openssl req -x509 $ec -keyout self.key -out self.pem -days 30 -subj /CN=server.test -addext subjectAltName=DNS:server.test
)");
        int status = -1;
        // The folder is the script's $1, and the script changes into it, so its file names can be
        // relative. openssl reports errors on stderr, which 2>&1 brings into the captured text.
        const std::string out = storage_test::run("/bin/sh " + script + " " + folder.text() + " 2>&1", status);
        if (status != 0)
            error = out;
    }
    std::string operator/(const std::string& name) const { return folder / name; }

    // The local static is built at the first call and kept to the end of the process, so the
    // costly key making happens once and later tests reuse the files.
    static const Pki& shared() {
        static Pki pki;
        return pki;
    }
};

// openssl s_server on 127.0.0.1, port chosen by the system, stopped by its process id.
class Server {
public:
    // Returns once the server has announced its port or the wait has run out. Failure is not
    // thrown: port stays 0, and a test must check that before dialling.
    Server(const std::string& certificate, const std::string& key, std::vector<std::string> more = {}) {
        const Pki& pki = Pki::shared();
        // Servers share the PKI folder, so the process id and a running number keep their logs
        // apart.
        _log = pki.folder / ("s_server." + std::to_string(::getpid()) + "." + std::to_string(counter()++) + ".log");
        // Port 0 lets the system pick a free one. -cert_chain sends the intermediate along with
        // the leaf, which a client that trusts the root alone needs to complete the chain.
        std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         pki / certificate, "-key", pki / key, "-cert_chain", pki / "inter.pem"};
        args.insert(args.end(), more.begin(), more.end());
        // These pointers lead into the strings of args, so args must not change from here on.
        // execv needs the null entry that ends the list.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The server ends at the end of its input, so its input stays open until it is stopped.
        int input[2] = {-1, -1};
        // Leaving here keeps _pid at -1 and port at 0, so the destructor has nothing to stop or
        // close.
        if (::pipe(input) != 0)
            return;
        _input = input[1];
        // Everything is made before the fork: the child of a process with threads may only make
        // async-signal-safe calls (a sanitizer's lock taken by another thread would never be freed).
        const int out = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        _pid = ::fork();
        // dup2 clears close-on-exec on the copies, so the pipe and the log survive execv as
        // descriptors 0, 1 and 2, while the log's original descriptor closes. _exit is used
        // because exit would run the test process's own exit handlers in the child.
        if (_pid == 0) {
            ::dup2(input[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(out);
        // The port is known only from the server's own announcement, so the log is polled until
        // that line appears.
        krel_test::wait_until([&] { return output().find("ACCEPT 127.0.0.1:") != std::string::npos; },
                              std::chrono::seconds(10));
        const std::string text = output();
        const std::size_t at = text.find("ACCEPT 127.0.0.1:");
        if (at != std::string::npos)
            port = static_cast<std::uint16_t>(std::stoul(text.substr(at + 17)));
    }
    // The process is asked to end first and gets five seconds, then it is killed. Either way
    // waitpid collects it, so no zombie is left behind.
    ~Server() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            if (!krel_test::wait_until([&] { return ::waitpid(_pid, nullptr, WNOHANG) == _pid; },
                                       std::chrono::seconds(5))) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
            }
        }
        if (_input >= 0)
            ::close(_input);
    }
    // A copy would stop the same process and close the same descriptor a second time.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the whole log anew each time, since the server goes on writing to it; that is why it
    // can serve as a wait condition.
    std::string output() const { return readAll(_log); }
    std::uint16_t port = 0;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    // Also -1 when fork fails. The destructor's check for a positive value matters: kill with -1
    // would signal every process the user may signal.
    pid_t _pid = -1;
    int _input = -1;
    std::string _log;
};

// Reports no interfaces, no local address and no monitoring, so the communicator under test does
// not depend on the network setup of the machine.
class NoInterfaces final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(krel::network::interface_snapshot& out) override { out = {}; }
    krel::network::address get_local_address_for(const krel::network::address&) override { return {}; }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}
};

// The store is built from the test root alone. The intermediate is deliberately not in it, so a
// chain must bring its own.
krel::shared_ptr<pkc::guarded_certificate_store> trustingTheTestRoot() {
    const std::string root = readAll(Pki::shared() / "root.pem");
    return pkc::make_trusted_certificate_store(krel::string_ref(root.data(), static_cast<std::int32_t>(root.size())));
}

// The SDK's side: a data folder, the verifier service over the Linux factory (trusting the test root
// in place of the system bundle), and the communicator whose sockets it judges.
struct Client {
    // Members are built in the order they are declared: paths needs folder, and factory needs
    // paths and keys. Keep that order when adding one.
    krel::message_pump pump;
    storage_test::TempFolder folder;
    krel::shared_ptr<orm_test::FolderPathService> paths = krel::make_shared<orm_test::FolderPathService>(folder.text());
    krel::shared_ptr<cert_test::FixedKeys> keys = krel::make_shared<cert_test::FixedKeys>(cert_test::testKey);
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<Events::BusImpl> bus = krel::make_shared<Events::BusImpl>();
    // The factory gets weak pointers to paths and keys; the members above are what keep those two
    // alive.
    krel::shared_ptr<Rurezizer::Net::posix::CertificateVerifierFactoryServiceImpl_Posix> factory =
        krel::make_shared<Rurezizer::Net::posix::CertificateVerifierFactoryServiceImpl_Posix>(
            krel::weak_ptr<Rurezizer::Filesystem::PathService>(paths),
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keys), trustingTheTestRoot());
    // The trust settings hold this weakly, so a test can make the verifier disappear by resetting
    // this pointer.
    krel::shared_ptr<Rurezizer::Net::CertificateVerifierServiceImpl> service;
    std::unique_ptr<krel::network::communicator2> communicator;
    std::unique_ptr<Rurezizer::Net::TlsTrustSettings> trust;
    // One entry per reported failure, as host=fingerprint, in the order reported.
    std::vector<std::string> failures;
    krel::handle2 failureSubscription;

    // The communicator comes before start(), which passes its raw pointer to the trust settings.
    Client() {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<NoInterfaces>();
        communicator = std::make_unique<krel::network::communicator2>(std::move(env));
        start();
    }
    // The order matters: trust uses the communicator by raw pointer, so it goes first, and the
    // communicator goes before the service that judges its sockets. The last pump run lets work
    // already posted finish while the other members still exist.
    ~Client() {
        trust.reset();
        communicator.reset();
        failureSubscription = krel::handle2();
        service.reset();
        pump.run_for(10);
    }

    // (Re)starts the service, as a new run of the application does.
    void start() {
        // Accounts, factory, bus and data folder stay the same, so a restart loses just what the
        // old service kept in itself.
        failureSubscription = krel::handle2();
        service.reset();
        service = krel::make_shared<Rurezizer::Net::CertificateVerifierServiceImpl>(
            krel::weak_ptr<Rurezizer::Account::AccountService>(accounts),
            krel::weak_ptr<Rurezizer::Net::CertificateVerifierFactoryService>(factory), krel::weak_ptr<Events::SdkBus>(bus));
        // Called by hand, as no locator starts the service here.
        service->services_started();
        // The callback captures this Client, so the handle is dropped before the members it uses
        // go away.
        failureSubscription = service->subscribeToVerificationFailures(
            [this](krel::array_const_ref<char> host, krel::array_const_ref<char> fp) {
                failures.push_back(str(host) + "=" + str(fp));
            });
        trust = std::make_unique<Rurezizer::Net::TlsTrustSettings>(
            communicator.get(), krel::weak_ptr<Rurezizer::Net::CertificateVerifierService>(service));
        // By now the assignment has destroyed the previous settings object, so this call on the
        // new one comes last and leaves checking switched on, also after a restart.
        trust->verifyCertificates(true);
    }

    // Connects over TLS to the server as `host` (at 127.0.0.1; empty: by address) and sends a line
    // once the handshake is done; the state then.
    state dial(std::uint16_t port, const std::string& host = "server.test") {
        krel::network::stream_socket_options options;
        options.protocol = krel::network::stream_protocol::tls;
        const std::int32_t id = communicator->create_socket(options);
        EXPECT_GE(id, 0);
        krel::network::address remote;
        // The name is what the certificate is held to, while the number below says where to
        // connect, so names like server.test need no lookup.
        remote.host = kstring(host);
        remote.ipv4 = 0x7F000001;
        remote.port = port;
        int called = 0;
        EXPECT_TRUE(communicator->connect(id, remote, krel::callback<void(int)>([&](int) { ++called; })));
        // The callback's value is not looked at; the outcome is read from the socket's state. If
        // nothing calls back, the run ends at its limit and the state still tells.
        pump.run_until([&] { return called > 0; }, 10000);
        const unsigned char line[] = "ping\n";
        // A write that takes nothing is tried again on the next turn. A refused handshake takes
        // the socket out of the connected state, which ends the loop at once instead of at the
        // limit.
        pump.run_until(
            [&] {
                if (communicator->get_state(id) != state::connected)
                    return true;
                // Five bytes: "ping" and the newline, without the array's closing zero.
                return communicator->write(id, krel::array_const_ref<unsigned char>(line, 5)) > 0;
            },
            10000);
        // The state is read before the close, which would change it. The pump runs in between to
        // let the line go out, and again afterwards to work off what the close causes.
        const state s = communicator->get_state(id);
        pump.run_for(20);
        communicator->close(id);
        pump.run_for(10);
        return s;
    }
};

class CertificateTls : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a broken PKI shows the
    // script's output and not a row of failed handshakes.
    void SetUp() override { ASSERT_TRUE(Pki::shared().error.empty()) << Pki::shared().error; }
};

TEST_F(CertificateTls, OnlyAGoodChainForTheNameDialledIsAccepted) {
    // certificate is the stem of both files: "good" gives good.pem and good.key. The address rows
    // show that an IP literal, dialled as a number or given as text, has to match an IP entry; the
    // same digits in a DNS entry do not count.
    struct {
        const char* what;
        const char* certificate;
        const char* host; // empty: dialled by address
        bool connects;
    } cases[] = {
        {"good chain, its name", "good", "server.test", true},
        {"good chain, names ignoring case", "good", "SERVER.test", true},
        {"good chain, another name", "good", "wrong.test", false},
        {"an IP literal dialled, named as iPAddress", "good", "", true},
        {"an IP literal given as the name", "good", "127.0.0.1", true},
        {"an IP literal only as a DNS name", "ipasdns", "", false},
        {"an IP literal only as a DNS name, dialled as text", "ipasdns", "127.0.0.1", false},
        {"expired", "expired", "server.test", false},
        {"self-signed", "self", "server.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Client for each row starts with no exceptions and no failures, so the count below
        // belongs to this row alone.
        Client client;
        Server server(std::string(c.certificate) + ".pem", std::string(c.certificate) + ".key");
        ASSERT_NE(server.port, 0) << server.output();
        EXPECT_EQ(client.dial(server.port, c.host) == state::connected, c.connects) << server.output();
        // Work still queued runs first, so a failure report on its way is counted.
        client.pump.run_until_idle();
        // A refusal must be reported exactly once, and an accepted chain not at all.
        EXPECT_EQ(client.failures.size(), c.connects ? 0u : 1u);
        if (c.connects) {
            // The line in the server's log proves that data got through, beyond what the client's
            // state says. It is polled because another process writes it.
            EXPECT_TRUE(krel_test::wait_until([&] { return server.output().find("ping") != std::string::npos; },
                                              std::chrono::seconds(5)));
        }
    }
}

// The string holds binary DER, zeros included, so use its size and never treat it as C text.
std::string derOf(const std::string& name) {
    int status = -1;
    return storage_test::run("openssl x509 -in " + (Pki::shared() / name) + " -outform DER", status);
}

TEST_F(CertificateTls, AnEmptyHostIsRefusedWhateverTheChain) {
    Client client;
    // The leaf comes first, then its issuer, the order in which a TLS server sends them.
    const cert_test::Chain chain({derOf("good.pem"), derOf("inter.pem")});
    Security::Certificates::posix::Verifier_Posix verifier({}, {}, trustingTheTestRoot());
    // The same chain passes with a name, so the refusals below come from the empty host and
    // nothing else.
    EXPECT_TRUE(verifier.judge("server.test", chain.view()).trusted());
    EXPECT_FALSE(verifier.judge("", chain.view()).trusted());
    EXPECT_FALSE(verifier.verifyWithPlatform(krel::network::address(), "", chain.view(), ""));
    // Through the service: an address with neither name nor number has no host to hold the chain to.
    EXPECT_FALSE(client.service->verifyChain(krel::network::address(), chain.view()));
    // The counterpart through the service: once the address has a name, the chain is accepted.
    EXPECT_TRUE(client.service->verifyChain(cert_test::named("server.test"), chain.view()));
}

TEST_F(CertificateTls, ASelfSignedServerIsAcceptedOnceTheUserTrustsItAlsoAfterARestart) {
    Client client;
    Server server("self.pem", "self.key");
    ASSERT_NE(server.port, 0) << server.output();
    EXPECT_NE(client.dial(server.port), state::connected);
    client.pump.run_until_idle();
    ASSERT_EQ(client.failures.size(), 1u);
    // Undoes the host=fingerprint form of the failures list by cutting at the first '='; a host
    // name contains none.
    const std::string failure = client.failures[0];
    const std::string host = failure.substr(0, failure.find('='));
    const std::string fingerprint = failure.substr(failure.find('=') + 1);
    EXPECT_EQ(host, "server.test");
    EXPECT_EQ(fingerprint.size(), 40u);

    // The exception is made from exactly what the failure report gave, so the test also shows that
    // the report is enough to make one.
    client.service->addCertificateException(krel::string_ref(host.data(), static_cast<std::int32_t>(host.size())),
                                            krel::string_ref(fingerprint.data(), static_cast<std::int32_t>(fingerprint.size())));
    EXPECT_EQ(client.dial(server.port), state::connected);
    // The new service has never seen the exception being added, so the next dial succeeds only if
    // it was stored and read back.
    client.start();
    EXPECT_EQ(client.dial(server.port), state::connected);
    // Still the first failure alone: dials let through by the exception report nothing. This has
    // to be checked before the dial to other.test, which is refused.
    EXPECT_EQ(client.failures.size(), 1u);
    // Only for that host.
    EXPECT_NE(client.dial(server.port, "other.test"), state::connected);
}

TEST_F(CertificateTls, WithTheVerifierGoneEveryChainIsRefused) {
    Client client;
    // The communicator's own check would accept this chain; the gone verifier must not hand it there.
    client.trust->setTrustedRootCertificates(kstring(readAll(Pki::shared() / "root.pem")));
    Server server("good.pem", "good.key");
    ASSERT_NE(server.port, 0) << server.output();
    // Shows that the chain is good while the service exists, so the refusal below can come only
    // from its absence.
    EXPECT_EQ(client.dial(server.port), state::connected);
    client.failureSubscription = krel::handle2();
    // From here the weak pointer in the trust settings is expired, yet checking is still switched
    // on.
    client.service.reset();
    EXPECT_NE(client.dial(server.port), state::connected);
}

TEST_F(CertificateTls, VerificationSwitchedOffAcceptsEveryChainUntilSwitchedOnAgain) {
    Client client;
    Server server("self.pem", "self.key");
    ASSERT_NE(server.port, 0) << server.output();
    client.trust->verifyCertificates(false);
    EXPECT_FALSE(client.trust->verifying());
    // Neither the issuer nor the name would pass: the certificate is self-signed and made out to
    // server.test.
    EXPECT_EQ(client.dial(server.port, "anything.test"), state::connected);
    client.trust->verifyCertificates(true);
    // The same server is refused again, so the earlier acceptance left nothing behind.
    EXPECT_NE(client.dial(server.port), state::connected);
}

TEST_F(CertificateTls, AServerThatAsksGetsTheAccountsClientCertificate) {
    const Pki& pki = Pki::shared();
    Client client;
    // -Verify makes a client certificate mandatory, -CAfile names the root it must lead to, and
    // -verify_return_error ends the handshake if that check fails.
    Server server("good.pem", "good.key", {"-Verify", "2", "-CAfile", pki / "root.pem", "-verify_return_error"});
    ASSERT_NE(server.port, 0) << server.output();
    // No account offers one: the server refuses the handshake (after the client has finished its
    // part under TLS 1.3, so the server's log tells).
    client.dial(server.port);
    EXPECT_TRUE(krel_test::wait_until(
        [&] { return server.output().find("peer did not return a certificate") != std::string::npos; },
        std::chrono::seconds(5)))
        << server.output();

    FakeAccounts::Account account;
    account.id = "a1";
    // The pair is a host and one PEM text with the leaf, its intermediate and the private key. The
    // server knows just the root, so it needs the intermediate from the client. The host's
    // capitals check that it matches the dialled server.test regardless of case.
    account.certificates = std::vector<std::pair<std::string, std::string>>{
        {"SERVER.test", readAll(pki / "client.pem") + readAll(pki / "inter.pem") + readAll(pki / "client.key")}};
    // Added while the service is already running: the next dial must pick it up without a restart.
    client.accounts->accounts.push_back(account);
    EXPECT_EQ(client.dial(server.port), state::connected) << server.output();
    // The subject in the server's log shows that the account's certificate arrived, which the
    // connected state alone would not prove under TLS 1.3.
    EXPECT_TRUE(krel_test::wait_until([&] { return server.output().find("subject=CN = client\n") != std::string::npos; },
                                      std::chrono::seconds(5)))
        << server.output();
}

} // namespace
