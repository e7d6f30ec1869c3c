// The test PKI of the TLS certificate tests (a root, an intermediate, server leaves good, expired,
// self-signed and naming addresses in different ways, and a client certificate, all made by openssl
// once per process) and `openssl s_server` on 127.0.0.1, started and stopped by PID.
#pragma once

#include "Posix/Security/Certificates/Verifier_Posix.h"

#include "command_test_support.h"
#include "wait_test_support.h"

#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_pem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace certificate_tls_test {

using Security::Certificates::Verifier_Posix;

// The result only points into s, so s has to outlive it. A temporary passed inside a call
// expression lives just until that full expression ends.
inline krel::array_const_ref<char> ref(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// The test PKI, made once per process in a folder of its own.
class TestPki {
public:
    // The static is built on the first call, which is when openssl runs. A failed run does not
    // throw, so callers have to look at error().
    static const TestPki& shared() {
        static TestPki pki;
        return pki;
    }

    std::string path(const std::string& name) const { return _folder.path(name); }
    std::string read(const std::string& name) const { return krel_test::read_file(path(name)); }
    // Empty when the script reached its end, otherwise the text of openssl's log.
    const std::string& error() const { return _error; }

    // The DER certificates of PEM files, in order.
    std::vector<std::string> der(const std::vector<std::string>& names) const {
        // One file may hold several blocks: der({"chain.pem"}) gives two entries, the leaf and
        // then the intermediate. Each entry is copied by pointer and length, because DER holds
        // zero bytes and the decoded blocks die with each pass of the loop.
        std::vector<std::string> out;
        for (const std::string& n : names) {
            krel::public_key_cryptography::pem::binary_data blocks;
            const std::string pem = read(n);
            krel::public_key_cryptography::pem::decode(blocks, ref(pem));
            for (const auto& b : blocks.entries)
                out.emplace_back(b.data.data(), static_cast<std::size_t>(b.data.size()));
        }
        return out;
    }

private:
    TestPki() {
        const std::string d = krel_test::shell_quote(_folder.path(""));
        // The extension files have to exist before the script runs, as openssl reads them by name.
        // Without CA:TRUE here the intermediate could not vouch for the leaves in a checked chain.
        krel_test::write_file(path("int.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        krel_test::write_file(path("leaf.ext"), "subjectAltName=DNS:server.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        // Here the address is written as a DNS name, while leaf.ext has it as an IP entry. That is
        // the one difference between dnsip.crt and leaf.crt that a name check can see.
        krel_test::write_file(path("dnsip.ext"), "subjectAltName=DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                                 "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        krel_test::write_file(path("client.ext"), "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                                  "extendedKeyUsage=clientAuth\n");
        // The relative names in this configuration work because the script changes into the folder
        // first.
        krel_test::write_file(path("ca.cnf"), "[ca]\ndefault_ca=test_ca\n[test_ca]\ndatabase=index.txt\nnew_certs_dir=.\n"
                                              "serial=serial.txt\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
                                              "[any]\ncommonName=supplied\n");
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // openssl's messages are appended to the log, which leaves standard output to the final
        // "made".
        const std::string q = " 2>>log.txt";
        // The steps are joined by &&, so the first failure stops the rest and "made" is not
        // printed. Root signs the intermediate, which signs the leaves. leaf.crt, dnsip.crt and
        // expired.crt all come from leaf.csr, so leaf.key serves all three. The expired one goes
        // through `openssl ca` to set both dates itself: it was valid only during January 2020.
        // The client certificate has a CA of its own and does not chain to root.crt.
        const std::string script =
            "cd " + d + " && touch index.txt && echo 01 > serial.txt" +
            " && openssl req -x509 " + ec + "-keyout root.key -out root.crt -days 30 -subj '/CN=Verifier Test Root'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + q +
            " && openssl req " + ec + "-keyout int.key -out int.csr -subj '/CN=Verifier Test Intermediate'" + q +
            " && openssl x509 -req -in int.csr -CA root.crt -CAkey root.key -CAcreateserial -out int.crt -days 30"
            " -extfile int.ext" + q +
            " && openssl req " + ec + "-keyout leaf.key -out leaf.csr -subj /CN=server.test" + q +
            " && openssl x509 -req -in leaf.csr -CA int.crt -CAkey int.key -CAcreateserial -out leaf.crt -days 30"
            " -extfile leaf.ext" + q +
            " && openssl x509 -req -in leaf.csr -CA int.crt -CAkey int.key -CAcreateserial -out dnsip.crt -days 30"
            " -extfile dnsip.ext" + q +
            " && openssl ca -batch -config ca.cnf -cert int.crt -keyfile int.key -in leaf.csr -out expired.crt -notext"
            " -startdate 20200101000000Z -enddate 20200201000000Z -extfile leaf.ext" + q +
            " && openssl req -x509 " + ec + "-keyout self.key -out self.crt -days 30 -subj /CN=server.test"
            " -addext subjectAltName=DNS:server.test -addext extendedKeyUsage=serverAuth" + q +
            " && openssl req -x509 " + ec + "-keyout clientca.key -out clientca.crt -days 30 -subj '/CN=Client CA'" + q +
            " && openssl req " + ec + "-keyout client.key -out client.csr -subj /CN=user.test" + q +
            " && openssl x509 -req -in client.csr -CA clientca.crt -CAkey clientca.key -CAcreateserial -out client.crt"
            " -days 30 -extfile client.ext" + q +
            " && cat leaf.crt int.crt > chain.pem && cat leaf.crt int.crt root.crt > chain3.pem && echo made";
        const krel_test::command_result r = krel_test::run_command(script);
        if (r.output != "made\n")
            _error = "openssl failed: " + krel_test::read_file(path("log.txt"));
    }

    krel_test::temp_folder _folder;
    std::string _error;
};

// Only the root is an anchor, so a server has to send the intermediate as well: chain.pem leads to
// the root, leaf.crt alone does not.
inline krel::shared_ptr<const Verifier_Posix::Anchors> rootAnchors() {
    const std::string root = TestPki::shared().read("root.crt");
    return Verifier_Posix::anchorsFromPem(ref(root));
}

// openssl s_server on a port of its own, its output in a file; stopped by PID.
class SServer {
public:
    // Port 0 lets the system pick a free port, which is then read from the server's own output.
    // With -rev the server sends each line back reversed, which talk() relies on.
    explicit SServer(std::vector<std::string> args) {
        _log = TestPki::shared().path("s_server_" + std::to_string(++_count) + ".log");
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-rev"};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into argv's strings, so they are taken only once argv is complete.
        // execv needs the closing null.
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        _pid = ::fork();
        // The child replaces its standard streams and becomes openssl. If execv fails, _exit ends
        // it without running the test process's destructors or exit handlers a second time.
        if (_pid == 0) {
            const int out = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        krel_test::wait_until([&] {
            const std::string log = krel_test::read_file(_log);
            const auto at = log.find("ACCEPT 127.0.0.1:");
            if (at == std::string::npos || log.find('\n', at) == std::string::npos)
                return false;
            _port = static_cast<std::uint16_t>(std::stoul(log.substr(at + 17)));
            return true;
        });
    }
    ~SServer() {
        // After a failed fork the PID is -1, and kill(-1) would signal every process the user may
        // signal. waitpid collects the child so that no zombie stays.
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    std::uint16_t port() const { return _port; }
    std::string output() const { return krel_test::read_file(_log); }

private:
    // Numbers the log files, so that servers running side by side do not write into one file.
    static inline int _count = 0;
    std::string _log;
    pid_t _pid = -1;
    std::uint16_t _port = 0;
};

// A TLS connection to the server as `host` at 127.0.0.1: true when a line went there and came back
// (reversed) over it.
inline bool talk(krel::message_pump& pump, krel::network::communicator2& network, std::uint16_t port,
                 const char* host) {
    krel::network::stream_socket_options options;
    options.protocol = krel::network::stream_protocol::tls;
    const std::int32_t id = network.create_socket(options);
    krel::network::address remote;
    remote.host = krel::string(host);
    remote.ipv4 = 0x7F000001;
    remote.port = port;
    bool connected = false;
    using state = krel::network::socket::state;
    if (!network.connect(id, remote, krel::callback<void(int)>([&](int) { connected = true; })))
        return false;
    // The callback's argument is ignored: this waits for any outcome, and the state check below
    // tells success from failure.
    pump.run_until([&] { return connected; }, 10000);
    const unsigned char line[] = "ping\n";
    bool sent = false;
    std::string got;
    pump.run_until(
        [&] {
            // A lost or refused connection ends the wait at once. What was read by then is too
            // short, so the result is false.
            if (network.get_state(id) != state::connected)
                return true;
            // Tried again on each turn until the socket takes the bytes, then not sent twice.
            if (!sent)
                sent = network.write(id, krel::array_const_ref<unsigned char>(line, 5)) > 0;
            unsigned char buffer[16];
            const std::int32_t n = network.read(id, krel::array_ref<unsigned char>(buffer, sizeof buffer));
            if (n > 0)
                got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
            return got.size() >= 5;
        },
        10000);
    // Pumping after the close lets queued work run while the locals captured by reference still
    // exist.
    network.close(id);
    pump.run_until_idle();
    return got == "gnip\n";
}

} // namespace certificate_tls_test
