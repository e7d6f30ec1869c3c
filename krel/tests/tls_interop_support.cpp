/*
 * Runs the openssl command-line tool as the other end of TLS and DTLS tests, and supplies the
 * certificates, sockets and payloads such tests need. A temporary folder of keys and certificates
 * comes first; the server and client starters then turn options into an argument list and hand it
 * to a child process. A reader thread gathers the child's output under a mutex, and waiting calls
 * search it for the listening port and the handshake report, which holds the exported keying
 * material. Separately, a parser fed with the server's bytes picks suite, group and retry facts
 * out of the unencrypted handshake messages.
 */
#include "tls_interop_support.h"

#include "command_test_support.h"
#include "wait_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace krel_test::interop {

namespace {

// An absolute path, because execv does not search PATH.
constexpr const char* openssl_program = "/usr/bin/openssl";

// Writing to the standard input of a program that has already exited must fail, not end the tests.
void ignore_sigpipe() {
    // The static initialiser runs once even when several threads start programs. The setting is
    // process-wide, and an ignored signal stays ignored across exec, so started programs inherit
    // it.
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

} // namespace

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

// Closes the descriptor held so far before taking over the new one, so the argument must not be
// the number already held. A negative value stands for "none" and is not closed.
void unique_fd::reset(int fd) noexcept {
    if (_fd >= 0)
        ::close(_fd);
    _fd = fd;
}

// ---------------------------------------------------------------------------------------------
// child_process

child_process::~child_process() {
    _input.reset();
    kill();
    // The killed program's end of the pipe is closed now, so the reader sees the end of its output.
    if (_reader.joinable())
        _reader.join();
}

// Waits for the killed program as well, so no zombie is left. Clearing _pid makes a second call do
// nothing, and keeps a later signal from reaching an unrelated process that was given the same
// number.
void child_process::kill() {
    if (_pid <= 0)
        return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
}

// Returns true once the fork has succeeded. A failing exec is not reported here: the child exits
// with 127, which shows up as the end of its output and as its exit status.
bool child_process::start(const std::vector<std::string>& argv) {
    if (_pid > 0 || argv.empty())
        return false;
    ignore_sigpipe();
    int input[2];
    int output[2];
    // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of a write
    // end would hold back the end of file its reader waits for. dup2 clears the flag on
    // descriptors 0, 1 and 2, so the child keeps those.
    if (::pipe2(input, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return false;
    }
    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed, since other threads of the test may hold locks.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer. The other pointers refer into
    // argv, which outlives the call.
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    // The child leaves only through execv or _exit; a plain exit would run this process's static
    // destructors, among them the one that deletes the shared certificate folder. On Linux the
    // parent-death signal follows the thread that forked, so that thread has to live as long as
    // the program is needed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test process that dies (crash, time-out kill) must not leave servers behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come any more. The child
        // then has another parent, which this comparison detects.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (pid < 0) {
        ::close(input[1]);
        ::close(output[0]);
        return false;
    }
    _pid = pid;
    _input.reset(input[1]);
    _output.reset(output[0]);
    // The thread uses this object until the output ends, so the object must stay at its address;
    // the destructor joins the thread before the members go away.
    _reader = std::thread([this] { read_output(); });
    return true;
}

// Runs on the reader thread. It drains the pipe without pause, so a talkative program does not
// block on a full pipe while the test is busy elsewhere.
void child_process::read_output() {
    char buffer[16384];
    for (;;) {
        // The read happens without the lock, since it may block for long and the waiting calls
        // need the mutex to look at what has already arrived.
        const ssize_t n = ::read(_output.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard lock(_mutex);
        // End of file and a read error are treated alike: no more output will come, and waiting
        // calls must wake up rather than sit out their time-out.
        if (n <= 0) {
            _output_ended = true;
            _changed.notify_all();
            return;
        }
        _collected.append(buffer, static_cast<std::size_t>(n));
        _changed.notify_all();
    }
}

std::string child_process::output() const {
    std::lock_guard lock(_mutex);
    return _collected;
}

std::optional<std::size_t> child_process::wait_for_output(std::string_view text,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t from) const {
    std::unique_lock lock(_mutex);
    std::optional<std::size_t> found;
    _changed.wait_for(lock, timeout, [&] {
        if (from <= _collected.size()) {
            const std::size_t at = std::string_view(_collected).find(text, from);
            if (at != std::string_view::npos) {
                found = at + text.size();
                return true;
            }
        }
        // Ends the wait early when the program has closed its output; found is still empty then,
        // so the caller gets the same answer as after a time-out.
        return _output_ended;
    });
    return found;
}

bool child_process::wait_for_output_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _output_ended; });
}

// Loops because a pipe may accept only part of the bytes. With the input closed, the result is
// true only if there was nothing to write.
bool child_process::write_input(std::string_view bytes) {
    while (!bytes.empty() && _input.valid()) {
        const ssize_t n = ::write(_input.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
}

// True means the program has taken the bytes out of the pipe, not that it has acted on them. A
// closed input or a failing ioctl ends the wait at once with false.
bool child_process::wait_for_input_read(std::chrono::milliseconds timeout) const {
    bool broken = false;
    const bool read = krel_test::wait_until(
        [&] {
            int unread = 0;
            // FIONREAD on either end of a pipe counts the bytes nobody has read yet.
            broken = !_input.valid() || ::ioctl(_input.get(), FIONREAD, &unread) != 0;
            return broken || unread == 0;
        },
        timeout);
    return read && !broken;
}

void child_process::close_input() {
    _input.reset();
}

// Gives the exit code only for a normal exit. A time-out and death by a signal both give nullopt,
// but after a time-out _pid is kept, so a later kill() still works.
std::optional<int> child_process::wait_for_exit(std::chrono::milliseconds timeout) {
    if (_pid <= 0)
        return std::nullopt;
    int status = 0;
    if (!krel_test::wait_until([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, timeout))
        return std::nullopt;
    // The process has been reaped, so its number may be reused and must not be signalled again.
    _pid = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// test_pki

namespace {

// One row for each certificate signed by the test CA. The name is the stem of its files: "client"
// leads to client.ext, client.key, client.csr and client.pem.
struct leaf {
    const char* name;
    // Goes into the shell command unquoted because it holds several arguments, so it must stay
    // free of shell special characters.
    const char* key_algorithm; // genpkey options
    const char* extensions;
    const char* subject;
    int serial;
};

// keyEncipherment is what permits cipher suites with RSA key exchange; the EC certificate only
// signs and goes without it.
constexpr const char* server_rsa_extensions = "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                              "basicConstraints=critical,CA:FALSE\n"
                                              "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                              "extendedKeyUsage=serverAuth\n";
constexpr const char* server_ec_extensions = "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                             "basicConstraints=critical,CA:FALSE\n"
                                             "keyUsage=critical,digitalSignature\n"
                                             "extendedKeyUsage=serverAuth\n";
constexpr const char* client_extensions = "subjectAltName=DNS:interop-client.localhost\n"
                                          "basicConstraints=critical,CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature\n"
                                          "extendedKeyUsage=clientAuth\n";

// The serial numbers differ because one CA issues all three certificates, and issuer plus serial
// has to identify a certificate.
constexpr leaf leaves[] = {
    {"server_rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", server_rsa_extensions, "/CN=localhost", 2},
    {"server_ecdsa", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", server_ec_extensions, "/CN=localhost",
     3},
    {"client", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", client_extensions, "/CN=interop-client", 4},
};

} // namespace

// Generated on first use and kept until the process ends, so the slow key generation happens once
// per test process.
const test_pki& test_pki::shared() {
    static const test_pki pki;
    return pki;
}

// Does not throw on a failed command: the failure is kept in _error, which the peers' start
// functions report when valid() is false.
test_pki::test_pki() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/krel_interop_XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        _error = "no temporary folder";
        return;
    }
    _folder = name;
    const std::string openssl = openssl_program;
    // Does nothing once an error is set. The steps below can therefore be listed without checks,
    // and _error keeps the first failure instead of the errors that follow from it.
    auto run = [&](const std::string& command) {
        if (!_error.empty())
            return;
        const command_result r = run_command("cd " + shell_quote(_folder) + " && " + command + " 2>&1");
        if (r.status != 0)
            _error = command + ": " + r.output;
    };
    // Must run before the loop, which signs each leaf with ca.key and ca.pem.
    run(openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
                  " -days 2 -subj '/CN=Interop Test CA' -addext basicConstraints=critical,CA:TRUE"
                  " -addext keyUsage=critical,keyCertSign,cRLSign");
    for (const leaf& l : leaves) {
        const std::string n = l.name;
        if (_error.empty() && !write_file(_folder + "/" + n + ".ext", l.extensions))
            _error = "cannot write " + n + ".ext";
        run(openssl + " genpkey " + l.key_algorithm + " -out " + n + ".key");
        run(openssl + " req -new -key " + n + ".key -subj " + shell_quote(l.subject) + " -out " + n + ".csr");
        run(openssl + " x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
            std::to_string(l.serial) + " -days 2 -extfile " + n + ".ext -out " + n + ".pem");
    }
    run(openssl + " x509 -in ca.pem -outform DER -out ca.der");
    if (_error.empty())
        _ca_der = read_file(_folder + "/ca.der");
}

test_pki::~test_pki() {
    if (!_folder.empty()) {
        // The error_code overload keeps a failed clean-up from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }
}

std::string test_pki::server_certificate_file(key_type type) const {
    return _folder + (type == key_type::rsa_2048 ? "/server_rsa.pem" : "/server_ecdsa.pem");
}

std::string test_pki::server_key_file(key_type type) const {
    return _folder + (type == key_type::rsa_2048 ? "/server_rsa.key" : "/server_ecdsa.key");
}

// ---------------------------------------------------------------------------------------------
// openssl peers

namespace {

// Null options are left out, so openssl's own defaults apply to them.
void add_common_options(std::vector<std::string>& argv, const peer_options& options) {
    argv.push_back(options.version_flag);
    if (options.groups)
        argv.insert(argv.end(), {"-groups", options.groups});
    if (options.ciphersuites)
        argv.insert(argv.end(), {"-ciphersuites", options.ciphersuites});
    if (options.cipher)
        argv.insert(argv.end(), {"-cipher", options.cipher});
    if (options.no_encrypt_then_mac)
        argv.push_back("-no_etm");
    // The profile is fixed, so a test using this option has to offer the same one.
    if (options.srtp)
        argv.insert(argv.end(), {"-use_srtp", "SRTP_AES128_CM_SHA1_80"});
    // Makes the peer print the "Keying material" line that wait_for_keying_material looks for.
    if (options.export_label)
        argv.insert(argv.end(), {"-keymatexport", options.export_label, "-keymatexportlen",
                                 std::to_string(exported_key_bytes)});
}

// The report an openssl peer prints once its handshake is done ends with the keying material line.
std::optional<std::string> wait_for_keying_material(const child_process& process,
                                                    std::chrono::milliseconds timeout) {
    // The second wait starts after the label and makes sure the whole line has arrived before the
    // output is copied. Each wait has the full time-out, so the call may take up to twice as long.
    const auto at = process.wait_for_output("Keying material: ", timeout);
    if (!at || !process.wait_for_output("\n", timeout, *at))
        return std::nullopt;
    return process.output();
}

} // namespace

// Returns once the server is listening and its port is known, so a client may connect straight
// away.
bool openssl_server::start(const test_pki& pki, const peer_options& options) {
    if (!pki.valid()) {
        _error = "no test PKI: " + pki.error();
        return false;
    }
    // Port 0 lets the kernel pick a free port, which keeps parallel tests apart. With -naccept 1
    // the server ends after one connection, so each connection needs a newly started server.
    std::vector<std::string> argv = {openssl_program, "s_server",
                                     "-accept",       "127.0.0.1:0",
                                     "-naccept",      "1",
                                     "-cert",         pki.server_certificate_file(options.certificate),
                                     "-key",          pki.server_key_file(options.certificate)};
    add_common_options(argv, options);
    // Upper-case -Verify demands a client certificate, whereas the lower-case option would accept
    // a client without one.
    if (options.client_certificate)
        argv.insert(argv.end(),
                    {"-Verify", "1", "-CAfile", pki.ca_certificate_file(), "-verify_return_error"});
    if (options.reverse_echo)
        argv.push_back("-rev");
    if (options.dtls_cookie)
        argv.push_back("-listen");
    if (!_process.start(argv)) {
        _error = "cannot start openssl s_server";
        return false;
    }
    const std::string prefix = "ACCEPT 127.0.0.1:";
    const auto at = _process.wait_for_output(prefix, 10s);
    // Waits for the line end too: output may arrive in pieces, and "4356" of "43567" would
    // otherwise be taken for the port.
    const auto end = at ? _process.wait_for_output("\n", 10s, *at) : std::nullopt;
    if (!end) {
        _error = "openssl s_server did not start listening: " + _process.output();
        return false;
    }
    const std::string text = _process.output();
    _port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + *at, nullptr, 10));
    if (_port == 0) {
        _error = "no port in: " + text;
        return false;
    }
    return true;
}

std::optional<std::string> openssl_server::wait_for_handshake(std::chrono::milliseconds timeout) const {
    return wait_for_keying_material(_process, timeout);
}

// Returns without waiting for the connection. A refused connection or a failed handshake shows
// only later, when wait_for_handshake gives nullopt.
bool openssl_client::start(const test_pki& pki, const peer_options& options, std::uint16_t port) {
    if (!pki.valid()) {
        _error = "no test PKI: " + pki.error();
        return false;
    }
    // The connection goes to the numeric address, while the name sent and checked is "localhost",
    // which the server certificates carry as a DNS name. With -verify_return_error a failed check
    // ends the handshake instead of being merely printed.
    std::vector<std::string> argv = {openssl_program,
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-servername",
                                     "localhost",
                                     "-verify_hostname",
                                     "localhost",
                                     "-CAfile",
                                     pki.ca_certificate_file(),
                                     "-verify_return_error"};
    add_common_options(argv, options);
    if (options.client_certificate)
        argv.insert(argv.end(), {"-cert", pki.client_certificate_file(), "-key", pki.client_key_file()});
    if (!_process.start(argv)) {
        _error = "cannot start openssl s_client";
        return false;
    }
    return true;
}

std::optional<std::string> openssl_client::wait_for_handshake(std::chrono::milliseconds timeout) const {
    return wait_for_keying_material(_process, timeout);
}

// Takes the rest of the line after the first occurrence of name, without the separators in front
// or the blanks and carriage return behind. The name may be given with or without its colon:
// "Cipher" and "Cipher:" both turn "Cipher : X" into "X".
std::optional<std::string> report_value(std::string_view report, std::string_view name) {
    const std::size_t at = report.find(name);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t begin = at + name.size();
    while (begin < report.size() && (report[begin] == ' ' || report[begin] == ':'))
        ++begin;
    std::size_t end = report.find('\n', begin);
    if (end == std::string_view::npos)
        end = report.size();
    while (end > begin && (report[end - 1] == '\r' || report[end - 1] == ' '))
        --end;
    return std::string(report.substr(begin, end - begin));
}

// Turns the printed hex digits into raw bytes, so "0AFF" becomes the two bytes 0x0A and 0xFF. An
// odd number of digits gives nullopt; an empty value gives an empty string.
std::optional<std::string> printed_keying_material(std::string_view report) {
    const auto hex = report_value(report, "Keying material:");
    if (!hex || hex->size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex->size(); i += 2) {
        char pair[3] = {(*hex)[i], (*hex)[i + 1], 0};
        char* end = nullptr;
        const unsigned long v = std::strtoul(pair, &end, 16);
        // strtoul stops at the first character that is no hex digit, so a pair such as "1G" ends
        // early and is refused.
        if (end != pair + 2)
            return std::nullopt;
        bytes.push_back(static_cast<char>(v));
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// server_flight_peek

namespace {

// Reads past the end give 0, which lets the parsers below look at short messages without a check
// at each field. The cast matters where char is signed: 0xCF would otherwise become a negative
// number.
unsigned byte_at(std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
}

unsigned u16_at(std::string_view s, std::size_t i) {
    return (byte_at(s, i) << 8) | byte_at(s, i + 1);
}

} // namespace

// For TLS the bytes may be cut anywhere, as they are buffered until a record is whole. For DTLS
// each call must pass one complete datagram, since nothing is carried over between calls except
// message fragments.
void server_flight_peek::received_records(std::string_view bytes) {
    if (_done)
        return;
    if (_dtls) {
        received_datagram(bytes);
        return;
    }
    _records.append(bytes);
    // A record header is 5 bytes with the length in the last two. For 16 03 03 00 7A the length is
    // 122, so parsing waits until 127 bytes are there.
    while (_records.size() >= 5) {
        const std::size_t length = u16_at(_records, 3);
        if (_records.size() < 5 + length)
            return;
        if (byte_at(_records, 0) != 22) {
            // ChangeCipherSpec or a protected record: nothing further is in the clear.
            _done = true;
            return;
        }
        _messages.append(_records, 5, length);
        _records.erase(0, 5 + length);
        // Records may split or join messages.
        while (_messages.size() >= 4) {
            // The message header is one type byte and a 24-bit length. An unfinished message stays
            // in _messages until the next record brings the rest.
            const std::size_t size = (byte_at(_messages, 1) << 16) | u16_at(_messages, 2);
            if (_messages.size() < 4 + size)
                break;
            received_message(std::string_view(_messages).substr(0, 4 + size));
            _messages.erase(0, 4 + size);
        }
    }
}

void server_flight_peek::received_datagram(std::string_view datagram) {
    // Records of 13-byte headers (RFC 6347 section 4.1); a handshake record holds one or more message
    // fragments, each with its own 12-byte header, and a long message (the certificate chain) comes
    // in several fragments, maybe in several datagrams. A resent flight repeats messages already seen.
    while (!_done && datagram.size() >= 13) {
        const std::size_t length = u16_at(datagram, 11);
        if (datagram.size() < 13 + length)
            return;
        if (byte_at(datagram, 0) != 22) {
            _done = true;
            return;
        }
        std::string_view fragments = datagram.substr(13, length);
        datagram.remove_prefix(13 + length);
        while (fragments.size() >= 12) {
            const std::size_t total = (byte_at(fragments, 1) << 16) | u16_at(fragments, 2);
            const unsigned sequence = u16_at(fragments, 4);
            const std::size_t offset = (byte_at(fragments, 6) << 16) | u16_at(fragments, 7);
            const std::size_t size = (byte_at(fragments, 9) << 16) | u16_at(fragments, 10);
            // A fragment that overruns its record or its message is dropped with the rest of the
            // datagram; past this check, the indexing below stays within bounds.
            if (fragments.size() < 12 + size || offset + size > total)
                return;
            // Messages before _next_sequence have already been delivered, so their resent copies
            // are skipped.
            if (sequence >= _next_sequence) {
                partial_message& m = _partial[sequence];
                // Set up by whichever fragment arrives first. A message with an empty body, such
                // as ServerHelloDone, has nothing missing and is complete at once.
                if (m.have.empty()) {
                    m.header.assign(fragments.substr(0, 12));
                    m.body.assign(total, '\0');
                    m.have.assign(total, false);
                    m.missing = total;
                }
                // Ignores a fragment that claims another total length than the first one did, as
                // its offsets could lie outside the buffers.
                if (m.body.size() == total) {
                    for (std::size_t i = 0; i < size; ++i) {
                        // Counts each byte once, so overlaps and repeats do no harm. With a total
                        // of 100, bytes 0 to 59 leave 40 missing; a fragment of bytes 40 to 99
                        // then lowers that by 40, not 60.
                        if (!m.have[offset + i]) {
                            m.have[offset + i] = true;
                            --m.missing;
                        }
                        m.body[offset + i] = fragments[12 + i];
                    }
                }
            }
            fragments.remove_prefix(12 + size);
        }
        // Whole messages in sequence order, each once.
        for (auto it = _partial.find(_next_sequence); it != _partial.end() && it->second.missing == 0;
             it = _partial.find(_next_sequence)) {
            // The stored header belongs to the first fragment to arrive, which may have come from
            // the middle of the message, so its offset and length are rewritten. For a body of
            // 1500 bytes, bytes 6 to 11 become 00 00 00 00 05 DC.
            std::string message = it->second.header;
            // As one whole fragment: offset 0, fragment length = length.
            message.replace(6, 6, std::string{0, 0, 0, message[1], message[2], message[3]});
            message += it->second.body;
            _partial.erase(it);
            // Advancing may uncover a later message that was completed out of order; the loop then
            // delivers that one too.
            ++_next_sequence;
            received_message(message);
        }
    }
}

void server_flight_peek::received_message(std::string_view message) {
    // Both callers pass one whole message with its header: 12 bytes in DTLS, 4 in TLS.
    const std::size_t header = _dtls ? 12 : 4;
    if (message.size() < header)
        return;
    const std::string_view body = message.substr(header);
    switch (byte_at(message, 0)) {
    case 2:
        server_hello(body);
        break;
    case 3: // HelloVerifyRequest (RFC 6347 section 4.2.1)
        _hello_retry = true;
        break;
    case 12: // ServerKeyExchange, ECDHE: curve_type named_curve (3), then the curve (RFC 8422 section 5.4)
        if (byte_at(body, 0) == 3)
            _group = static_cast<std::uint16_t>(u16_at(body, 1));
        break;
    default:
        break;
    }
}

void server_flight_peek::server_hello(std::string_view m) {
    // RFC 8446 section 4.1.3: a HelloRetryRequest is a ServerHello with this random.
    static const unsigned char retry_random[32] = {
        0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
        0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    // The least possible size: version 2, random 32, session id length 1, suite 2 and compression
    // 1.
    if (m.size() < 38)
        return;
    if (std::memcmp(m.data() + 2, retry_random, 32) == 0)
        _hello_retry = true;
    // The session id length sits after version and random. With a 32-byte id the suite is at 67
    // and the extensions' length at 70; with an empty id they are at 35 and 38.
    std::size_t at = 34;
    at += 1 + byte_at(m, at); // session id
    _suite = static_cast<std::uint16_t>(u16_at(m, at));
    at += 3; // suite, compression method
    // Limits the walk to the bytes present. Without extensions the length reads as 0 and the loop
    // does not run.
    const std::size_t end = std::min(m.size(), at + 2 + u16_at(m, at));
    // Reset for each ServerHello, so the answer after a retry comes from the latest one seen.
    _encrypt_then_mac = false;
    for (at += 2; at + 4 <= end;) {
        const unsigned type = u16_at(m, at);
        const std::size_t size = u16_at(m, at + 2);
        // In a HelloRetryRequest this extension is just the 2-byte group, while a ServerHello adds
        // the key after it; reading the first two bytes fits both.
        if (type == 0x0033 && size >= 2) // key_share: the group comes first
            _group = static_cast<std::uint16_t>(u16_at(m, at + 4));
        if (type == 0x0016) // encrypt_then_mac (RFC 7366)
            _encrypt_then_mac = true;
        at += 4 + size;
    }
}

// ---------------------------------------------------------------------------------------------
// sockets

namespace {

// For a datagram socket, connect sends nothing: it fixes the peer address, so plain send and recv
// work as they do for TCP.
unique_fd connect_loopback(int type, std::uint16_t port) {
    unique_fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return unique_fd();
    return fd;
}

} // namespace

unique_fd tcp_connect(std::uint16_t port) {
    unique_fd fd = connect_loopback(SOCK_STREAM, port);
    if (fd.valid()) {
        // Echoed lines go back and forth in small records; Nagle's delay would only slow them.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

unique_fd udp_connect(std::uint16_t port) {
    return connect_loopback(SOCK_DGRAM, port);
}

// MSG_NOSIGNAL turns a write to a closed connection into an ordinary error. On a datagram socket
// each call should carry one datagram's content.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends the result of a single recv, so on a UDP socket one call yields one datagram. False
// covers time-out, error and end of stream; only the last sets *ended. An interrupted poll starts
// again with the full time-out.
bool receive_some(int fd, std::string& into, std::chrono::milliseconds timeout, bool* ended) {
    if (ended)
        *ended = false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    // Large enough for any UDP datagram; recv would throw away the part that did not fit.
    char buffer[65536];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n == 0 && ended)
            *ended = true;
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// ---------------------------------------------------------------------------------------------
// payloads

std::string data_payload(std::size_t size, std::uint32_t seed) {
    // No upper-case letters (s_server -rev closes on "CLOSE"), none of the lower-case command letters.
    static const char alphabet[] = "abdefghijlmnopstuvwxyz0123456789";
    // The same size and seed give the same payload on every run, so a failure can be repeated.
    // Unsigned overflow wraps and is part of the generator.
    std::uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after very few steps, so they are dropped.
        return state >> 8;
    };
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        // Lines have 16 to 999 characters before the newline. If fewer than 17 bytes would remain
        // after this line, it takes them in as well, so a short stub is not left over. For size 1
        // the line is empty and the payload is a single newline.
        std::size_t line = 16 + next() % 984;
        if (size - out.size() < line + 1 + 17)
            line = size - out.size() - 1; // the last line takes the rest
        for (std::size_t i = 0; i < line; ++i)
            out.push_back(alphabet[next() % (sizeof alphabet - 1)]);
        out.push_back('\n');
    }
    return out;
}

// Builds the reply expected from a server started with -rev: "ab\ncd\n" becomes "ba\ndc\n". A last
// line without a newline gets one, so the result may be one byte longer than the payload.
std::string reversed_lines(std::string_view payload) {
    std::string out;
    out.reserve(payload.size());
    while (!payload.empty()) {
        std::size_t end = payload.find('\n');
        if (end == std::string_view::npos)
            end = payload.size();
        const std::string_view line = payload.substr(0, end);
        out.append(line.rbegin(), line.rend());
        out.push_back('\n');
        // Removes the line and its newline; the minimum covers a last line that has none, where
        // end + 1 would go past the end.
        payload.remove_prefix(std::min(payload.size(), end + 1));
    }
    return out;
}

} // namespace krel_test::interop
