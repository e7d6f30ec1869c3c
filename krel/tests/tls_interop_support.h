#pragma once

// The peers of the TLS interoperability tests: a throw-away PKI made with the openssl command, the
// openssl s_server and s_client programs run as child processes on 127.0.0.1, and blocking socket
// helpers for the client side. Everything here is torn down by its destructor: folders are removed
// and child processes are killed (and, should the test process die first, killed by the kernel).
//
// The helpers are used from one thread each; a child process's output is collected by a reader
// thread of its own and may be waited on from the thread that owns the process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace krel_test::interop {

using namespace std::chrono_literals;

// A file descriptor closed by the destructor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : _fd(fd) {}
    unique_fd(unique_fd&& other) noexcept : _fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }
    int release() noexcept {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int _fd = -1;
};

// A program run with its standard input on a pipe of ours and its standard output and error merged
// into one pipe that a reader thread collects. The destructor kills the program with SIGKILL and
// reaps it.
class child_process {
public:
    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    // Starts argv[0] (a full path) with the given arguments; false when the program could not be
    // started. May be called once.
    bool start(const std::vector<std::string>& argv);
    bool running() const noexcept { return _pid > 0; }

    // Everything the program has printed so far.
    std::string output() const;
    // Waits until the output holds text at or after offset `from`; gives the offset just past it, or
    // empty when the time ran out or the program closed its output first.
    std::optional<std::size_t> wait_for_output(std::string_view text, std::chrono::milliseconds timeout,
                                               std::size_t from = 0) const;
    // Waits until the program has closed its output (normally: exited).
    bool wait_for_output_end(std::chrono::milliseconds timeout) const;

    bool write_input(std::string_view bytes);
    // Waits until the program has read everything written to its input so far. openssl's s_server and
    // s_client take a command letter only when one read of their input returns it alone, so what
    // follows a command must not be written before the command was read.
    bool wait_for_input_read(std::chrono::milliseconds timeout) const;
    void close_input();
    // Waits for the program to exit; its exit status, or empty on time-out or death by a signal.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // Kills the program by its PID with SIGKILL and reaps it: the kernel closes its sockets, so a TLS
    // peer's connection ends with a plain FIN and no close_notify.
    void kill();

private:
    void read_output();

    int _pid = -1;
    unique_fd _input;
    unique_fd _output;
    std::thread _reader;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::string _collected;     // guarded by _mutex
    bool _output_ended = false; // guarded by _mutex
};

enum class key_type {
    rsa_2048,
    ecdsa_p256,
};

// A CA and leaf certificates for "localhost" and 127.0.0.1 (subject alternative names), made once
// per process with the openssl command in a temporary folder. The CA is an ECDSA P-256 CA; the
// server has an RSA-2048 and an ECDSA P-256 leaf; the client leaf is ECDSA P-256.
class test_pki {
public:
    // The process's PKI, made at first use; check valid() (and error()) before use.
    static const test_pki& shared();

    bool valid() const noexcept { return _error.empty(); }
    const std::string& error() const noexcept { return _error; }

    std::string ca_certificate_file() const { return _folder + "/ca.pem"; }
    std::string server_certificate_file(key_type type) const;
    std::string server_key_file(key_type type) const;
    std::string client_certificate_file() const { return _folder + "/client.pem"; }
    std::string client_key_file() const { return _folder + "/client.key"; }

    // The DER bytes of the CA certificate, for trust stores that take them directly.
    const std::string& ca_certificate_der() const noexcept { return _ca_der; }

    test_pki(const test_pki&) = delete;
    test_pki& operator=(const test_pki&) = delete;
    ~test_pki();

private:
    test_pki();
    std::string _folder;
    std::string _error;
    std::string _ca_der;
};

enum class transport_kind {
    tls,
    dtls,
};

// How an openssl s_server (or s_client) is set up for one test. Null texts leave the program's
// default.
struct peer_options {
    transport_kind transport = transport_kind::tls;
    // "-tls1_2", "-tls1_3" or "-dtls1_2".
    const char* version_flag = "-tls1_3";
    const char* groups = nullptr;       // -groups, colon-separated OpenSSL names
    const char* ciphersuites = nullptr; // -ciphersuites (TLS 1.3)
    const char* cipher = nullptr;       // -cipher (TLS 1.2 and DTLS 1.2)
    bool no_encrypt_then_mac = false;   // -no_etm
    key_type certificate = key_type::ecdsa_p256;
    // Server: demand a client certificate signed by the test CA (-Verify). Client: present the
    // test client certificate.
    bool client_certificate = false;
    // Server: send back every received line reversed (-rev, TLS only, no keying material report);
    // otherwise received data is printed and standard input is sent, and single-letter lines are
    // commands, such as "k" and "K" for a TLS 1.3 key update.
    bool reverse_echo = false;
    // DTLS-SRTP: offer SRTP_AES128_CM_SHA1_80.
    bool srtp = false;
    // DTLS server: answer the first ClientHello with a HelloVerifyRequest carrying a cookie (-listen).
    bool dtls_cookie = false;
    // Label of the keying material the peer prints after the handshake (60 bytes).
    const char* export_label = "EXPORTER-interop-test";
};

inline constexpr std::size_t exported_key_bytes = 60;

// openssl s_server on 127.0.0.1 with a port the system picked, serving one connection.
class openssl_server {
public:
    // Starts the server and waits until it listens; false (with why in error()) otherwise.
    bool start(const test_pki& pki, const peer_options& options);
    std::uint16_t port() const noexcept { return _port; }
    const std::string& error() const noexcept { return _error; }
    child_process& process() noexcept { return _process; }

    // Waits for the end of the server's handshake report; the report's text from the handshake on.
    std::optional<std::string> wait_for_handshake(std::chrono::milliseconds timeout = 10s) const;
    // A line on the server's standard input: a command letter or data for the client.
    bool send_line(std::string_view line) { return _process.write_input(std::string(line) + "\n"); }

private:
    child_process _process;
    std::uint16_t _port = 0;
    std::string _error;
};

// openssl s_client connecting to a server of ours on 127.0.0.1, checking its certificate against the
// test CA and the name "localhost". Lines written to it are sent; what it receives is in its output.
class openssl_client {
public:
    bool start(const test_pki& pki, const peer_options& options, std::uint16_t port);
    const std::string& error() const noexcept { return _error; }
    child_process& process() noexcept { return _process; }
    std::optional<std::string> wait_for_handshake(std::chrono::milliseconds timeout = 10s) const;

private:
    child_process _process;
    std::string _error;
};

// Follows the server's handshake messages that travel in the clear: the ServerHello's suite, its
// encrypt_then_mac extension and TLS 1.3 key_share group, a HelloRetryRequest or HelloVerifyRequest,
// and the ServerKeyExchange's curve (TLS 1.2). It reads what the wire says the handshake settled on,
// whichever client took part.
class server_flight_peek {
public:
    explicit server_flight_peek(transport_kind transport) : _dtls(transport == transport_kind::dtls) {}

    // Bytes (TLS) or one datagram (DTLS) from the server; reading stops at the first record that is not
    // a clear-text handshake record.
    void received_records(std::string_view bytes);
    // One whole handshake message with its header.
    void received_message(std::string_view message);

    std::uint16_t suite() const noexcept { return _suite; }
    std::uint16_t group() const noexcept { return _group; }
    bool hello_retry() const noexcept { return _hello_retry; }
    bool encrypt_then_mac() const noexcept { return _encrypt_then_mac; }

private:
    void received_datagram(std::string_view datagram);
    void server_hello(std::string_view body);

    // A DTLS handshake message while its fragments arrive.
    struct partial_message {
        std::string header;
        std::string body;
        std::vector<bool> have;
        std::size_t missing = 0;
    };

    bool _dtls;
    bool _done = false;
    std::string _records;
    std::string _messages;
    std::map<unsigned, partial_message> _partial;
    unsigned _next_sequence = 0;
    std::uint16_t _suite = 0;
    std::uint16_t _group = 0;
    bool _hello_retry = false;
    bool _encrypt_then_mac = false;
};

// The hex keying material that an openssl peer printed for its -keymatexport label, as bytes;
// empty when the report holds none.
std::optional<std::string> printed_keying_material(std::string_view report);
// The value of a "NAME is VALUE" or "NAME: VALUE" line of a report, e.g. "CIPHER is" for the suite.
std::optional<std::string> report_value(std::string_view report, std::string_view name);

// A blocking TCP connection to 127.0.0.1:port; invalid on failure.
unique_fd tcp_connect(std::uint16_t port);
// A UDP socket connected to 127.0.0.1:port; invalid on failure.
unique_fd udp_connect(std::uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Waits up to the time-out for data and appends what one read gives; false on time-out, error or the
// end of the stream (then `ended` is set).
bool receive_some(int fd, std::string& into, std::chrono::milliseconds timeout, bool* ended = nullptr);

// `size` bytes of printable lines of 17 to about 1000 bytes with their '\n', different per seed. No
// piece of it can be taken for an s_server command ("Q", "q", "P", "S", "k" and the like lead a
// read of its standard input), and s_server -rev answers each line reversed.
std::string data_payload(std::size_t size, std::uint32_t seed);
// What s_server -rev answers to the payload: every line reversed, its '\n' kept at the end.
std::string reversed_lines(std::string_view payload);

} // namespace krel_test::interop
