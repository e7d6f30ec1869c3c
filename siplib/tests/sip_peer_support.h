#pragma once

// Peer programs of the SIP tests (sipp, kamailio, dnsmasq): free loopback ports, waiting until a
// program holds its port, the program's process with its exit status, sipp started on a port of its
// own, and sipp scenario files.

#include "../../krel/tests/wait_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Sip::test {

// Whether some program holds the port on `host` (a UDP socket, or a TCP listener): binding it ourselves
// then fails. Probing by binding leaves a one-shot server's single accept alone.
inline bool port_taken(int type, std::uint16_t port, in_addr_t host = htonl(INADDR_LOOPBACK)) {
    const int fd = ::socket(AF_INET, type, 0);
    // Connections of an earlier server left in TIME_WAIT must not count; only a listener does.
    const int one = 1;
    if (type == SOCK_STREAM)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = host;
    a.sin_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

// A port of the loopback address `host` that neither a UDP socket nor a TCP listener holds now, for a
// peer program to bind. It is chosen below the kernel's ephemeral range: a port from that range (what
// binding port 0 gives) can be handed to any other test's socket between this choice and the peer's
// bind, while a port below it is only ever taken by a program that asks for it by number. Another
// test's peer may still pick the same one meanwhile: sipp_process starts again on a new port then.
inline std::uint16_t free_udp_port(in_addr_t host = htonl(INADDR_LOOPBACK)) {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> low;
    if (low > 11000) {
        thread_local std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> below(10000, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(below(pick));
            if (!port_taken(SOCK_DGRAM, port, host) && !port_taken(SOCK_STREAM, port, host))
                return port;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = host;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether `program` is found on PATH: a test of a peer that is not installed is skipped.
inline bool have_program(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Peer programs start in the background; a request sent before one holds its port is refused, and the
// retry comes only after a time-out that a loaded machine stretches past a test's wait.
inline void wait_for_port(int type, std::uint16_t port) {
    krel_test::wait_until([&] { return port_taken(type, port); });
}

// A peer program for one test; its exit status tells whether its scenario ran to the end.
class peer_process {
public:
    // The program's standard error goes to `log` (nothing is kept by default).
    explicit peer_process(const std::vector<std::string>& args, const std::string& log = "/dev/null") {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            // A group of its own, so that a kill takes the children a server forked too.
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err >= 0 ? err : null, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~peer_process() {
        if (_pid > 0 && !_exited) {
            kill_group();
            ::waitpid(_pid, nullptr, 0);
        }
    }
    // True once the program has ended; `status` is then its exit code.
    // Sends the signal to the process and the group it leads (the children a server forked).
    void signal_group(int number) {
        if (_pid > 0 && !_exited)
            ::kill(-_pid, number);
    }
    bool exited() {
        if (!_exited && ::waitpid(_pid, &_status, WNOHANG) == _pid)
            _exited = true;
        return _exited;
    }
    int status() const { return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1; }
    // Asks the program to end (SIGTERM, so that a server can stop its own children) and waits up to
    // `ms` for it; SIGKILL then.
    void terminate(int ms = 5000) {
        if (_pid <= 0 || exited())
            return;
        ::kill(_pid, SIGTERM);
        if (!krel_test::wait_until([this] { return exited(); }, std::chrono::milliseconds(ms))) {
            kill_group();
            ::waitpid(_pid, &_status, 0);
            _exited = true;
        }
    }

private:
    // The program and whatever it forked (its group; the leader is not reaped yet, so its id is still
    // the group's).
    void kill_group() {
        ::kill(-_pid, SIGKILL);
        ::kill(_pid, SIGKILL);
    }

    pid_t _pid = -1;
    bool _exited = false;
    int _status = 0;
};

// sipp on a port picked for it, held until the object goes. `args` are sipp's arguments without the
// program name and the local port ("-p"); the port is bound on the "-i" address (127.0.0.1 by
// default), over TCP when "-t" names a stream transport ("t1", "tn", "l1", ...), over UDP otherwise.
// A picked port is free only when asked: another test's peer may bind it before sipp does, and sipp
// then exits at once (status 254). The constructor returns once sipp holds its port, starting it again
// on a new port a few times; it throws with sipp's own output when none of the tries holds one.
class sipp_process {
public:
    explicit sipp_process(const std::vector<std::string>& args) {
        std::string ip = "127.0.0.1";
        int type = SOCK_DGRAM;
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-i")
                ip = args[i + 1];
            if (args[i] == "-t" && (args[i + 1][0] == 't' || args[i + 1][0] == 'l'))
                type = SOCK_STREAM;
        }
        in_addr host{};
        ::inet_pton(AF_INET, ip.c_str(), &host);
        const auto tag = std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
        _log = (std::filesystem::temp_directory_path() / ("sip_sipp_" + tag + ".err")).string();
        std::string tries;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            _port = free_udp_port(host.s_addr);
            std::vector<std::string> argv{"sipp"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.insert(argv.end(), {"-p", std::to_string(_port)});
            _process = std::make_unique<peer_process>(argv, _log);
            const bool settled =
                krel_test::wait_until([&] { return _process->exited() || port_taken(type, _port, host.s_addr); });
            // A peer that has done its work and ended is fine too; the test judges its status.
            if (_process->exited() ? _process->status() == 0 : settled)
                return;
            if (!_process->exited()) {
                tries += "\nport " + std::to_string(_port) + ": not held within the wait\n" + output();
                _process.reset();
                continue;
            }
            const int status = _process->status();
            tries += "\nport " + std::to_string(_port) + ": exit status " + std::to_string(status) + "\n" + output();
            if (status != bind_failure)
                break;
        }
        _process.reset();
        std::error_code ec;
        std::filesystem::remove(_log, ec);
        throw std::runtime_error("sipp did not hold a port on " + ip + ":" + tries);
    }
    ~sipp_process() {
        _process.reset();
        std::error_code ec;
        std::filesystem::remove(_log, ec);
    }
    sipp_process(const sipp_process&) = delete;
    sipp_process& operator=(const sipp_process&) = delete;

    // The port sipp holds, for the test to dial.
    std::uint16_t port() const { return _port; }
    bool exited() { return _process->exited(); }
    int status() const { return _process->status(); }
    void terminate(int ms = 5000) { _process->terminate(ms); }
    // What sipp wrote to its standard error so far.
    std::string output() const {
        std::ifstream in(_log);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // sipp's exit status when it cannot bind a socket.
    static constexpr int bind_failure = 254;
    static constexpr int attempts = 5;

    std::string _log;
    std::uint16_t _port = 0;
    std::unique_ptr<peer_process> _process;
};

// kamailio run from a configuration text in a folder of its own (removed afterwards), held until the
// object goes; `config` may name files of that folder through `folder()`.
class kamailio_process {
public:
    explicit kamailio_process(const std::string& tag)
        : _dir(std::filesystem::temp_directory_path() / ("sip_kamailio_" + std::to_string(::getpid()) + "_" + tag)) {
        std::filesystem::create_directories(_dir);
    }
    ~kamailio_process() {
        // Asked to end, kamailio stops its children itself; killed, it would leave them holding the port.
        if (_process)
            _process->terminate();
        _process.reset();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    const std::filesystem::path& folder() const { return _dir; }
    // Writes the configuration and starts kamailio on it with `shared_mb` of shared memory.
    void start(const std::string& config, int shared_mb = 32) {
        std::ofstream(_dir / "kamailio.cfg") << config;
        _process = std::make_unique<peer_process>(std::vector<std::string>{
            "kamailio", "-f", (_dir / "kamailio.cfg").string(), "-DD", "-E", "-m", std::to_string(shared_mb), "-M",
            "8", "-Y", _dir.string(), "-w", _dir.string(), "-P", (_dir / "kamailio.pid").string()});
    }
    bool running() { return _process && !_process->exited(); }
    // SIGSTOP freezes the server with its children, SIGCONT lets it go on.
    void signal_group(int number) {
        if (_process)
            _process->signal_group(number);
    }
    // Waits until kamailio holds every (socket type, port), or has ended (one of them was taken by
    // another program meanwhile, say); true when it holds them.
    bool wait_for(std::initializer_list<std::pair<int, std::uint16_t>> ports) {
        bool all = false;
        krel_test::wait_until([&] {
            all = true;
            for (const auto& [type, port] : ports)
                all = all && port_taken(type, port);
            return all || !running();
        });
        return all;
    }

private:
    std::filesystem::path _dir;
    std::unique_ptr<peer_process> _process;
};

// A kamailio registrar configuration: digest authentication of alice (password "secret", held in
// htable), bindings in memory, no database. `head` holds the listen lines and any core settings,
// `modules` extra modules loaded first (with their modparam lines), `params` modparam lines of the
// standard modules.
inline std::string kamailio_registrar_config(const std::string& head, const std::string& modules = "",
                                             const std::string& params = "") {
    return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n" + head +
           "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n" + modules +
           "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"textops.so\"\n"
           "loadmodule \"siputils.so\"\nloadmodule \"pv.so\"\nloadmodule \"htable.so\"\n"
           "loadmodule \"auth.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
           "modparam(\"htable\", \"htable\", \"users=>size=4;\")\n" + params +
           "event_route[htable:mod-init] {\n    $sht(users=>alice) = \"secret\";\n}\n"
           "request_route {\n"
           "    if (is_method(\"REGISTER\")) {\n"
           "        if (!pv_www_authenticate(\"$td\", \"$sht(users=>$au)\", \"0\")) {\n"
           "            www_challenge(\"$td\", \"1\");\n            exit;\n        }\n"
           "        if (!save(\"location\")) { sl_reply_error(); }\n        exit;\n    }\n"
           "    sl_send_reply(\"404\", \"Not Here\");\n}\n";
}

// What kamcmd prints, its errors included, for `command` sent to the control socket `control`
// ("unix:PATH" of a configuration that loads ctl.so with that binrpc address).
inline std::string kamcmd(const std::string& control, const std::string& command) {
    const std::string line = "kamcmd -s " + control + " " + command + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// kamailio as the registrar of `kamailio_registrar_config` on a UDP port of its own (a few ports are
// tried); it answers every other request with 404. `name` labels its folder.
class kamailio_registrar {
public:
    explicit kamailio_registrar(const std::string& name) {
        for (int attempt = 0; attempt < 3 && !_listening; ++attempt) {
            port = free_udp_port();
            _process = std::make_unique<kamailio_process>(name + std::to_string(port));
            _process->start(kamailio_registrar_config("listen=udp:127.0.0.1:" + std::to_string(port) + "\n"));
            _listening = _process->wait_for({{SOCK_DGRAM, port}});
        }
    }
    bool running() { return _listening && _process && _process->running(); }
    std::uint16_t port = 0;

private:
    std::unique_ptr<kamailio_process> _process;
    bool _listening = false;
};

inline std::string write_scenario(const std::string& name, const std::string& xml) {
    const auto path =
        std::filesystem::temp_directory_path() / ("sip_peer_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(path) << xml;
    return path.string();
}

// A UAS that answers the first request of `method` with `code`, and for an INVITE waits for the ACK.
inline std::string uas_scenario(const std::string& method, const std::string& code) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uas\">\n"
        "<recv request=\"" +
        method + "\" />\n<send><![CDATA[\n\nSIP/2.0 " + code +
        " Answer\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas[call_number]\n[last_Call-ID:]\n"
        "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
    if (method == "INVITE")
        xml += "<recv request=\"ACK\" />\n";
    return xml + "</scenario>\n";
}

} // namespace Sip::test
