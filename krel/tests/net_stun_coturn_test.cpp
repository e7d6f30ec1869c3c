// STUN messages against a live peer: coturn's turnserver, started by the test on 127.0.0.1 with free
// ports and stopped afterwards. A Binding request learns our mapped address; an Allocate request goes
// through the long-term credential challenge (401 with REALM and NONCE, then the signed request) and
// the server's signed answer checks with the long-term key.
#include "krel_net_stun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process_test_support.h"
#include "command_test_support.h"

namespace stun = krel::network::stun;

namespace {

constexpr char turnserver_path[] = "/usr/bin/turnserver";
// The realm, user and password go into turnserver's command line and into the client's key, so one
// constant serves both sides; a difference between them would end in 401 even for the right
// password.
constexpr char realm[] = "krel.test";
constexpr char user[] = "alice";
constexpr char password[] = "s3cret-word";

// A UDP socket on loopback whose port the kernel picks. It owns its descriptor and closes it in
// the destructor, which is why copying is deleted: a copy would close the same descriptor twice.
class udp_socket {
public:
    udp_socket() {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Value initialisation leaves sin_port at 0, which asks the kernel for a free port; port()
        // reads the choice back.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd >= 0)
            ::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    ~udp_socket() {
        if (_fd >= 0)
            ::close(_fd);
    }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    std::uint16_t port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }
    // The result of sendto is not looked at: a datagram that never arrives shows up as a missing
    // answer, and exchange() sends the request again.
    void send_to(std::uint16_t port, const krel::array<char>& bytes) const {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(port);
        ::sendto(_fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&peer),
                 sizeof peer);
    }
    // One datagram, or empty after the time-out.
    std::string receive(int timeout_ms) const {
        pollfd p{_fd, POLLIN, 0};
        // poll gives 1 when the descriptor has an event, 0 after the time-out and -1 on failure;
        // the last two both come back as an empty string.
        if (::poll(&p, 1, timeout_ms) != 1)
            return {};
        char buffer[2048];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int _fd = -1;
};

// The temporary socket lives until the end of the return statement, so the port number is read
// first and the port is free again for turnserver to bind.
std::uint16_t free_udp_port() { return udp_socket().port(); }

// The server process: started with everything it writes in a private folder, always stopped.
class turn_server {
public:
    explicit turn_server(const krel_test::temp_folder& folder) : _port(free_udp_port()) {
        // The first port has been released by now, so the kernel may hand it out again; the loop
        // repeats until the two listening ports differ.
        std::uint16_t alt = free_udp_port();
        while (alt == _port)
            alt = free_udp_port();
        // TCP, TLS, DTLS and the command interface are switched off, which leaves plain UDP.
        // --lt-cred-mech brings the 401 challenge and --fingerprint the attribute that
        // fingerprint_matches() needs. Database, log and pid file go to the folder, so the folder
        // has to outlive the process.
        const std::vector<std::string> args = {
            turnserver_path, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            "--listening-port=" + std::to_string(_port), "--alt-listening-port=" + std::to_string(alt),
            "--no-tcp", "--no-tls", "--no-dtls", "--no-tcp-relay", "--no-cli", "--fingerprint", "--lt-cred-mech",
            std::string("--user=") + user + ":" + password, std::string("--realm=") + realm,
            "--userdb=" + folder.path("turndb"), "--log-file=" + folder.path("turn.log"),
            "--pidfile=" + folder.path("turn.pid"), "--no-stdout-log", "--simple-log"};
        _process = std::make_unique<krel_test::child_process>(args);
    }

    turn_server(const turn_server&) = delete;
    turn_server& operator=(const turn_server&) = delete;

    bool started() const { return _process->started(); }
    std::uint16_t port() const { return _port; }

private:
    std::uint16_t _port;
    // Sole owner of the child process. It is a pointer because the argument list is put together
    // in the constructor's body, after the members are initialised.
    std::unique_ptr<krel_test::child_process> _process;
};

// One decoded answer with what the later checks need: integrity_input is the byte string decode()
// prepares for the MAC check, and wire keeps the raw datagram for the CRC.
struct answer {
    stun::message message;
    krel::array<char> integrity_input;
    std::string wire;
};

// Sends the request until an answer with its transaction id arrives (the server may still be starting).
bool exchange(const udp_socket& socket, std::uint16_t port, const krel::array<char>& request, const stun::message& sent,
              answer& out, int attempts) {
    // Each attempt sends the same bytes and then listens for about 200 ms in slices of 50 ms, so
    // 25 attempts wait some 5 seconds and 5 attempts about one. On false, out may hold a leftover
    // of an unrelated datagram and must not be used.
    for (int i = 0; i < attempts; ++i) {
        socket.send_to(port, request);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) {
            out.wire = socket.receive(50);
            if (out.wire.empty())
                continue;
            // A request sent twice can be answered twice, and the second answer may be read by the
            // next exchange on the same socket. Comparing the 12 id bytes drops such late answers.
            if (stun::decode(out.message, out.integrity_input, out.wire.data(), out.wire.size()) &&
                std::memcmp(out.message.transaction_id, sent.transaction_id, 12) == 0)
                return true;
        }
    }
    return false;
}

// Writes one attribute: reserve it, note the block's size, let the writer fill in the value, then
// finish. The size has to be taken before the writer runs, because finish_attribute() works from
// it. ref keeps the length from before the write, so the fill passed on belongs to the old value.
template <class Writer> void put(krel::array<char>& block, std::uint16_t type, Writer writer) {
    const stun::attribute_ref ref = stun::add_attribute(block, type);
    const std::int32_t size_before = block.size();
    writer(ref);
    stun::finish_attribute(block, ref, size_before, stun::attribute_fill(ref.length));
}

// A missing attribute and an empty value both give an empty string, so a caller that needs the
// value has to test for empty, as the nonce check does.
std::string text_value(const stun::message& m, std::uint16_t type) {
    krel::string value;
    if (!stun::get_bytes(value, m.attributes, stun::find_attribute(m.attributes, type)))
        return {};
    return std::string(value.data(), static_cast<std::size_t>(value.size()));
}

// Joins the two parts STUN carries separately: class 4 and number 1 give 401. Without a readable
// attribute the result is 0, which is no STUN error code.
std::int32_t error_code(const stun::message& m) {
    std::int32_t error_class = 0, number = 0;
    krel::string reason;
    if (!stun::get_error_info(error_class, number, reason, m.attributes,
                              stun::find_attribute(m.attributes, stun::attribute::error_info)))
        return 0;
    return error_class * 100 + number;
}

// The peer's FINGERPRINT, recomputed here with zlib's CRC-32.
bool fingerprint_matches(const answer& a) {
    const stun::attribute_ref ref = stun::find_attribute(a.message.attributes, stun::attribute::fingerprint);
    std::uint32_t carried = 0;
    if (!stun::get_u32(carried, a.message.attributes, ref))
        return false;
    // The offset counts from the start of the attribute block, which follows the 20-byte header.
    // The CRC covers all bytes before FINGERPRINT: with the attribute at offset 12, that is 32
    // bytes. The length field is used as received, since it already counts the attribute.
    const std::size_t covered = 20 + static_cast<std::size_t>(ref.offset);
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(a.wire.data()), static_cast<uInt>(covered)));
    // STUN carries the CRC XORed with this constant, so the plain CRC would not compare equal.
    return (crc ^ 0x5354554Eu) == carried;
}

// Each call draws a new transaction id, which lets exchange() tell the answers to successive
// requests apart. The requested transport 17 is the IP protocol number of UDP.
stun::message allocate_request() {
    stun::message m;
    m.method = stun::method::allocate;
    stun::new_transaction_id(m);
    put(m.attributes, stun::attribute::requested_transport,
        [&](auto ref) { stun::set_requested_transport(m.attributes, ref, 17); });
    return m;
}

} // namespace

TEST(StunCoturn, BindingAndLongTermAllocate) {
    if (::access(turnserver_path, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    // Declared before the server so that it is destroyed after it: turnserver writes its log and
    // database here until it is stopped.
    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    turn_server server(folder);
    ASSERT_TRUE(server.started());
    udp_socket socket;

    // Binding: the server reports the address it saw us at.
    stun::message binding;
    stun::new_transaction_id(binding);
    krel::array<char> request;
    stun::encode(binding, request, true);
    answer reply;
    // This first exchange doubles as the wait for the server to come up, hence 25 attempts; the
    // later ones get by with 5. On failure the server's log is printed.
    ASSERT_TRUE(exchange(socket, server.port(), request, binding, reply, 25))
        << krel_test::read_file(folder.path("turn.log"));
    EXPECT_EQ(reply.message.message_class, stun::message_class::success_response);
    EXPECT_EQ(reply.message.method, stun::method::binding);
    krel::network::address mapped;
    ASSERT_TRUE(stun::get_address(mapped, reply.message.attributes,
                                  stun::find_attribute(reply.message.attributes, stun::attribute::xor_mapped_address)));
    // The attribute holds the address in XORed form; this call decodes it in place, with the
    // message supplying the mask. Before it, neither comparison below could hold.
    stun::xor_address(mapped, reply.message);
    EXPECT_EQ(mapped.ipv4, 0x7F000001u);
    EXPECT_EQ(mapped.port, socket.port());
    EXPECT_TRUE(fingerprint_matches(reply));
    krel::string text;
    EXPECT_NE(std::string(stun::to_string(reply.message, text).data()).find("=xor(127.0.0.1:"), std::string::npos);

    // Allocate without credentials: the challenge.
    const stun::message first = allocate_request();
    // encode() appends to its output, so without this the Binding request would stay in front of
    // the new one.
    request.clear();
    stun::encode(first, request, true);
    ASSERT_TRUE(exchange(socket, server.port(), request, first, reply, 5));
    ASSERT_EQ(reply.message.message_class, stun::message_class::error_response);
    EXPECT_EQ(error_code(reply.message), 401);
    EXPECT_EQ(text_value(reply.message, stun::attribute::realm), realm);
    const std::string nonce = text_value(reply.message, stun::attribute::nonce);
    ASSERT_FALSE(nonce.empty());

    // Builds a fresh Allocate request that repeats the server's realm and nonce, signs it and
    // waits for the answer. The password is never sent; it enters only the key of the MAC, so a
    // wrong one is noticed when the server checks the signature. Both calls use the nonce of the
    // one challenge.
    const auto signed_allocate = [&](const char* with_password, answer& out) {
        stun::message m = allocate_request();
        put(m.attributes, stun::attribute::username, [&](auto ref) { stun::set_bytes(m.attributes, ref, user); });
        put(m.attributes, stun::attribute::realm, [&](auto ref) { stun::set_bytes(m.attributes, ref, realm); });
        put(m.attributes, stun::attribute::nonce,
            [&](auto ref) { stun::set_bytes(m.attributes, ref, krel::array_const_ref<char>(nonce)); });
        krel::array<char> wire;
        stun::encode_with_credentials(m, wire, realm, user, with_password, true);
        return exchange(socket, server.port(), wire, m, out, 5);
    };

    // A wrong password is refused.
    ASSERT_TRUE(signed_allocate("wrong", reply));
    EXPECT_EQ(reply.message.message_class, stun::message_class::error_response);
    EXPECT_EQ(error_code(reply.message), 401);

    // The right one gets a relayed address, and the answer is signed with the same long-term key.
    ASSERT_TRUE(signed_allocate(password, reply)) << krel_test::read_file(folder.path("turn.log"));
    ASSERT_EQ(reply.message.message_class, stun::message_class::success_response)
        << error_code(reply.message) << " " << krel_test::read_file(folder.path("turn.log"));
    // The result tells which key fitted: 1 means the long-term key made from realm, user and
    // password, 3 means that a MAC is there but does not match. The second call proves that the
    // first does not pass for just any password.
    EXPECT_EQ(stun::check_integrity_with_credentials(reply.message, reply.integrity_input, realm, user, password), 1);
    EXPECT_EQ(stun::check_integrity_with_credentials(reply.message, reply.integrity_input, realm, user, "wrong"), 3);
    EXPECT_TRUE(fingerprint_matches(reply));
    krel::network::address relayed;
    ASSERT_TRUE(stun::get_address(relayed, reply.message.attributes,
                                  stun::find_attribute(reply.message.attributes, stun::attribute::xor_relayed_address)));
    stun::xor_address(relayed, reply.message);
    EXPECT_EQ(relayed.ipv4, 0x7F000001u);
    EXPECT_NE(relayed.port, 0);
    std::uint32_t lifetime = 0;
    EXPECT_TRUE(stun::get_u32(lifetime, reply.message.attributes,
                              stun::find_attribute(reply.message.attributes, stun::attribute::lifetime)));
    EXPECT_GT(lifetime, 0u);
}
