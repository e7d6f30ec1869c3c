// The DTLS-SRTP key exchange against OpenSSL's programs on 127.0.0.1 UDP: openssl s_server (we are the
// client) and openssl s_client (we are the server), both with use_srtp SRTP_AES128_CM_SHA1_80 and
// their -keymatexport output of EXTRACTOR-dtls_srtp, which must equal the keys we install byte for
// byte. Every certificate is made with the core library. The exchange's datagrams are bridged to a
// real loopback UDP socket by the test, as the network path will do with the media socket.

#include "Rtp_NetworkDtls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krel_message_pump.h"
#include "rtp_network_dtls_test_support.h"

namespace {

using namespace Rtp::test;
using State = NetworkDtls::State;
using Mode = NetworkDtls::Mode;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder of its own for the peer's files, removed afterwards.
struct TempFolder {
    TempFolder() {
        char pattern[] = "/tmp/rtp_dtls_peer_XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    std::string path;
};

// openssl with its output in a file and its input on a pipe we hold open (s_server and s_client end
// their session at the end of their input). Killed by its PID when the test ends.
class OpensslProcess {
public:
    OpensslProcess(const std::vector<std::string>& args, const std::string& outputFile) : _output(outputFile) {
        int in[2];
        if (::pipe(in) != 0)
            return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Made here, so that a watch on the output can be set before the child first writes.
        const int made = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (made >= 0)
            ::close(made);
        _pid = ::fork();
        if (_pid == 0) {
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(in[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        _input = in[1];
    }
    ~OpensslProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_input >= 0)
            ::close(_input);
    }
    bool started() const { return _pid > 0; }
    std::string output() const { return readFile(_output); }
    const std::string& outputPath() const { return _output; }

private:
    pid_t _pid = -1;
    int _input = -1;
    std::string _output;
};

// The 60 bytes of "Keying material: <hex>" in a report, or empty.
std::string keyingMaterial(const std::string& report) {
    const std::string marker = "Keying material: ";
    const std::size_t at = report.find(marker);
    if (at == std::string::npos)
        return {};
    const std::size_t end = report.find('\n', at);
    if (end == std::string::npos)
        return {};
    std::string hex = report.substr(at + marker.size(), end - at - marker.size());
    while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' '))
        hex.pop_back();
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// A UDP socket on 127.0.0.1 standing in for the RTP socket: what the exchange sends goes to `peer`,
// what arrives is handed to the exchange's receiver with its sender's address.
struct LoopbackBridge : RecordingNetwork {
    LoopbackBridge() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~LoopbackBridge() { ::close(fd); }

    void dtlsSend(NetworkDtls::Channel channel, krel::array_const_ref<unsigned char> datagram) override {
        RecordingNetwork::dtlsSend(channel, datagram);
        if (peerPort == 0)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(peerPort);
        ::sendto(fd, datagram.data(), static_cast<std::size_t>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }

    // Hands every waiting datagram to the exchange; learns the peer's port from the first one.
    bool receive(NetworkDtls& dtls, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        bool any = false;
        for (;;) {
            unsigned char buffer[2048];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 0)
                return any;
            if (peerPort == 0)
                peerPort = ntohs(from.sin_port);
            const krel::network::address sender = loopback(ntohs(from.sin_port));
            EXPECT_TRUE(dtls.incomingRtp(krel::array_const_ref<unsigned char>(buffer, static_cast<std::int32_t>(got)), &sender));
            any = true;
        }
    }

    int fd = -1;
    std::uint16_t port = 0;
    std::uint16_t peerPort = 0;
};

// The port s_server took (it was asked for port 0), once it says so; 0 after 10 s without. Each
// look at the output waits for s_server's next write to it, not for a time.
std::uint16_t acceptingPort(const OpensslProcess& server) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, server.outputPath().c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        if (watch >= 0)
            ::close(watch);
        return 0;
    }
    std::uint16_t port = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        const std::string text = server.output();
        const std::size_t at = text.find("ACCEPT 127.0.0.1:");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + at + 17, nullptr, 10));
            break;
        }
        pollfd p{watch, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (::poll(&p, 1, static_cast<int>(left) + 1) > 0) {
            char events[4096];
            (void)!::read(watch, events, sizeof events);
        }
    }
    ::close(watch);
    return port;
}

// Until the exchange is Finished or Error and the peer has printed its keying material.
bool drive(krel::message_pump& pump, LoopbackBridge& bridge, NetworkDtls& dtls, const OpensslProcess& peer) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        bridge.receive(dtls, 2);
        pump.run_until_idle();
        const State s = dtls.state();
        if ((s == State::Finished && !keyingMaterial(peer.output()).empty()) || s == State::Error)
            return true;
    }
    return false;
}

// openssl's 60 bytes are client key, server key, client salt, server salt (16, 16, 14, 14).
void expectKeysEqual(const InstalledKeys& k, const std::string& exported, bool weAreClient) {
    ASSERT_EQ(exported.size(), 60u);
    const std::string clientKey = exported.substr(0, 16), serverKey = exported.substr(16, 16);
    const std::string clientSalt = exported.substr(32, 14), serverSalt = exported.substr(46, 14);
    EXPECT_EQ(k.profile, 1);
    EXPECT_EQ(k.localKey, weAreClient ? clientKey : serverKey);
    EXPECT_EQ(k.remoteKey, weAreClient ? serverKey : clientKey);
    EXPECT_EQ(k.localSalt, weAreClient ? clientSalt : serverSalt);
    EXPECT_EQ(k.remoteSalt, weAreClient ? serverSalt : clientSalt);
}

std::vector<std::string> commonArguments(const std::string& certificate, const std::string& key) {
    return {"-dtls1_2",        "-use_srtp",   "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp",
            "-keymatexportlen", "60",         "-cert",                  certificate,     "-certform",
            "DER",             "-key",        key,                      "-keyform",      "DER"};
}

// s_server on a port of its choosing for one connection, with the certificate and key files given.
std::vector<std::string> sServerArguments(const std::string& certificate, const std::string& key) {
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
    for (const std::string& a : commonArguments(certificate, key))
        args.push_back(a);
    return args;
}

// We are the DTLS client (SDP active) against openssl s_server; then, with a wrong fingerprint for
// the server, no keys.
TEST(NetworkDtlsOpenssl, OurClientAgainstSServer) {
    for (const bool rightFingerprint : {true, false}) {
        SCOPED_TRACE(rightFingerprint ? "fingerprint of the server's certificate" : "another fingerprint");
        const DtlsIdentity& ours = sharedIdentity(0);
        const DtlsIdentity& theirs = sharedIdentity(1);
        ASSERT_TRUE(ours.ok && theirs.ok);
        TempFolder folder;
        ASSERT_FALSE(folder.path.empty());
        OpensslProcess server(sServerArguments(folder.write("cert.der", theirs.certificateDer),
                                               folder.write("key.der", theirs.keyDer)),
                              folder.path + "/out.txt");
        ASSERT_TRUE(server.started());
        const std::uint16_t port = acceptingPort(server);
        ASSERT_NE(port, 0) << server.output();

        krel::message_pump pump;
        LoopbackBridge bridge;
        bridge.peerPort = port;
        NetworkDtls dtls(bridge, settingsWith(ours), "Ours");
        dtls.start(Mode::Active, rightFingerprint ? theirs.fingerprint : ours.fingerprint);
        ASSERT_TRUE(drive(pump, bridge, dtls, server)) << server.output() << errorsOf(dtls);
        if (!rightFingerprint) {
            EXPECT_EQ(dtls.state(), State::Error);
            EXPECT_TRUE(hasError(dtls, Rtp::Dtls::Error::certificateFingerprintMismatch)) << errorsOf(dtls);
            EXPECT_FALSE(bridge.srtp);
            continue;
        }
        ASSERT_EQ(dtls.state(), State::Finished) << errorsOf(dtls) << server.output();
        ASSERT_TRUE(bridge.srtp);
        EXPECT_NE(server.output().find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos);
        expectKeysEqual(installedKeys(*bridge.srtp), keyingMaterial(server.output()), true);
    }
}

// Our client holds a P-256 key; a server signing with RSA (as many endpoints do) must still find a
// suite of ours to take, since a suite names the server's certificate, not the client's.
TEST(NetworkDtlsOpenssl, OurEcClientAgainstAnRsaSignedSServer) {
    const DtlsIdentity& ours = sharedIdentity(0);
    ASSERT_TRUE(ours.ok);
    TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string key = folder.path + "/rsa.der", certificate = folder.path + "/cert.der";
    ASSERT_EQ(std::system(("/usr/bin/openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out " +
                           key + " 2>/dev/null && /usr/bin/openssl req -new -x509 -key " + key +
                           " -keyform DER -subj /CN=rsa -days 2 -outform DER -out " + certificate + " 2>/dev/null")
                              .c_str()),
              0);
    const std::string der = readFile(certificate);
    krel::hash::computer sha256(krel::hash::algorithm::sha256);
    sha256.update(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(der.data()),
                                                       static_cast<std::int32_t>(der.size())));
    const krel::sdp::fingerprint theirs = krel::sdp::make_fingerprint(krel::sdp::hash_function::sha_256, sha256.finish());

    OpensslProcess server(sServerArguments(certificate, key), folder.path + "/out.txt");
    ASSERT_TRUE(server.started());
    const std::uint16_t port = acceptingPort(server);
    ASSERT_NE(port, 0) << server.output();

    krel::message_pump pump;
    LoopbackBridge bridge;
    bridge.peerPort = port;
    NetworkDtls dtls(bridge, settingsWith(ours), "Ours");
    dtls.start(Mode::Active, theirs);
    ASSERT_TRUE(drive(pump, bridge, dtls, server)) << server.output() << errorsOf(dtls);
    ASSERT_EQ(dtls.state(), State::Finished) << errorsOf(dtls) << server.output();
    ASSERT_TRUE(bridge.srtp);
    expectKeysEqual(installedKeys(*bridge.srtp), keyingMaterial(server.output()), true);
}

// We are the DTLS server (SDP passive) against openssl s_client, which must present its certificate;
// then, with a wrong fingerprint for the client, no keys.
TEST(NetworkDtlsOpenssl, OurServerAgainstSClient) {
    for (const bool rightFingerprint : {true, false}) {
        SCOPED_TRACE(rightFingerprint ? "fingerprint of the client's certificate" : "another fingerprint");
        const DtlsIdentity& ours = sharedIdentity(0);
        const DtlsIdentity& theirs = sharedIdentity(1);
        ASSERT_TRUE(ours.ok && theirs.ok);
        TempFolder folder;
        ASSERT_FALSE(folder.path.empty());

        krel::message_pump pump;
        LoopbackBridge bridge;
        NetworkDtls dtls(bridge, settingsWith(ours), "Ours");
        krel::sdp::fingerprint wrong = theirs.fingerprint;
        wrong.digest[0] = wrong.digest[0] == 'A' ? 'B' : 'A';
        dtls.start(Mode::Passive, rightFingerprint ? theirs.fingerprint : wrong);

        std::vector<std::string> args = {"/usr/bin/openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(bridge.port)};
        for (const std::string& a : commonArguments(folder.write("cert.der", theirs.certificateDer),
                                                    folder.write("key.der", theirs.keyDer)))
            args.push_back(a);
        OpensslProcess client(args, folder.path + "/out.txt");
        ASSERT_TRUE(client.started());
        ASSERT_TRUE(drive(pump, bridge, dtls, client)) << client.output() << errorsOf(dtls);
        if (!rightFingerprint) {
            EXPECT_EQ(dtls.state(), State::Error);
            EXPECT_TRUE(hasError(dtls, Rtp::Dtls::Error::certificateFingerprintMismatch)) << errorsOf(dtls);
            EXPECT_FALSE(bridge.srtp);
            continue;
        }
        ASSERT_EQ(dtls.state(), State::Finished) << errorsOf(dtls) << client.output();
        ASSERT_TRUE(bridge.srtp);
        expectKeysEqual(installedKeys(*bridge.srtp), keyingMaterial(client.output()), false);
    }
}

} // namespace
