#pragma once

// baresip and kamailio as peers of the call tests: baresip runs headless from a generated
// configuration (its ctrl_tcp module takes the commands and reports the call events, audio files
// stand in for the sound card); kamailio is registrar and record-routing proxy.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer_audio_test_support.h"
#include "sip_peer_support.h"

namespace Sip::test {

// baresip's ctrl_tcp connection: commands and answers are netstrings of JSON ("len:{...},"); events
// come on the same connection. Read without blocking from the test's pump loop.
class baresip_control {
public:
    explicit baresip_control(std::uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~baresip_control() {
        if (_fd >= 0)
            ::close(_fd);
    }
    baresip_control(const baresip_control&) = delete;
    baresip_control& operator=(const baresip_control&) = delete;

    bool connected() const { return _fd >= 0; }
    void command(const std::string& name, const std::string& params = "") {
        const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
        const std::string frame = std::to_string(json.size()) + ":" + json + ",";
        ASSERT_EQ(::send(_fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // Reads what arrived; true once an event of that type ("CALL_INCOMING", "CALL_ESTABLISHED", ...) came.
    bool saw(const std::string& type) {
        poll();
        const std::string key = "\"type\":\"" + type + "\"";
        for (const std::string& m : _messages)
            if (m.find(key) != std::string::npos)
                return true;
        return false;
    }
    // Forgets what came so far: `saw` looks only at what comes next.
    void forget() {
        poll();
        _messages.clear();
    }
    std::string messages() const {
        std::string all;
        for (const std::string& m : _messages)
            all += m + "\n";
        return all;
    }

private:
    void poll() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(_fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                break;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
        for (;;) {
            const std::size_t colon = _buffer.find(':');
            if (colon == std::string::npos)
                return;
            const std::size_t length = std::strtoul(_buffer.c_str(), nullptr, 10);
            if (_buffer.size() < colon + 1 + length + 1)
                return;
            _messages.push_back(_buffer.substr(colon + 1, length));
            _buffer.erase(0, colon + 1 + length + 1);
        }
    }

    int _fd = -1;
    std::string _buffer;
    std::vector<std::string> _messages;
};

// What a baresip peer loads and plays: the accounts line, the modules loaded before the audio file
// module and the applications (codecs, media security, ...), configuration lines added at the end, the
// audio source file (30 s of silence when empty) and the player ("aufile,<path>").
struct baresip_options {
    std::string account;
    std::vector<std::string> modules = {"g711.so"};
    std::string extraConfig;
    std::string audioSource;
    std::string audioPlayer = "aufile,/dev/null";
    // When set, the source is a 30 s sine of this frequency (Hz) at `toneAmplitude` of full scale, made
    // with sox in baresip's folder at `deviceRate` (8000 when that is not set), one channel;
    // `audioSource` is then not read.
    double toneFrequency = 0;
    double toneAmplitude = 0.25;
    // When set, the source and the player run at this rate with one channel, and baresip resamples to
    // and from each codec's rate: one 8 kHz file then serves every codec.
    std::uint32_t deviceRate = 0;
    // When set, baresip's sndfile filter writes what each call decodes ("dec") and encodes ("enc") to
    // wav files in its folder (see baresip_process::recordings).
    bool recordCalls = false;
};

// baresip with one account, on a SIP port and a control port picked for it, in a folder of its own
// (configuration, accounts, its audio source; its SIP trace goes to a log there).
class baresip_process {
public:
    // `account` is the accounts line, used as given; silence is its source, nothing is played.
    explicit baresip_process(const std::string& account) : baresip_process(options_for(account)) {}
    explicit baresip_process(const baresip_options& options)
        : _dir(std::filesystem::temp_directory_path() /
               ("sip_baresip_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        std::filesystem::create_directories(_dir);
        std::ofstream(_dir / "accounts") << options.account << "\n";
        write_silence(_dir / "silence.wav");
        std::string source = options.audioSource.empty() ? (_dir / "silence.wav").string() : options.audioSource;
        std::uint32_t deviceRate = options.deviceRate;
        if (options.toneFrequency > 0) {
            if (deviceRate == 0)
                deviceRate = 8000;
            source = (_dir / "tone.wav").string();
            if (!sox_tone(source, options.toneFrequency, options.toneAmplitude, 30, deviceRate))
                return;
        }
        for (int attempt = 0; attempt < 4; ++attempt) {
            _sipPort = free_udp_port();
            do
                _controlPort = free_udp_port();
            while (_controlPort == _sipPort);
            std::ofstream config(_dir / "config");
            config << "poll_method epoll\nsip_listen 127.0.0.1:" << _sipPort
                   << "\nsip_trans_def udp\nnet_interface 127.0.0.1\ncall_local_timeout 30\n"
                      "module_path /usr/lib/baresip/modules\n";
            for (const std::string& module : options.modules)
                config << "module " << module << "\n";
            config << "module aufile.so\n";
            if (options.recordCalls)
                config << "module sndfile.so\nsnd_path " << _dir.string() << "\n";
            if (deviceRate != 0)
                config << "ausrc_srate " << deviceRate << "\nausrc_channels 1\nauplay_srate " << deviceRate
                       << "\nauplay_channels 1\n";
            config << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                      "ctrl_tcp_listen 127.0.0.1:"
                   << _controlPort << "\naudio_source aufile," << source << "\naudio_player " << options.audioPlayer
                   << "\naudio_alert aufile,/dev/null\n"
                   << options.extraConfig;
            config.close();
            // The SIP trace goes to standard output; the log keeps it with the rest.
            _process = std::make_unique<peer_process>(
                std::vector<std::string>{"sh", "-c", "exec baresip -f '" + _dir.string() + "' -s 1>&2"},
                (_dir / "baresip.log").string());
            // Another test's peer may have taken one of the two ports between the choice and
            // baresip's bind: the ports are then held, but not by this baresip, which says so while
            // loading its modules, before it is ready.
            const bool up = krel_test::wait_until([&] {
                return _process->exited() || (port_taken(SOCK_DGRAM, _sipPort) && port_taken(SOCK_STREAM, _controlPort) &&
                                              log().find("baresip is ready.") != std::string::npos);
            });
            if (up && !_process->exited() && log().find("Address already in use") == std::string::npos) {
                _control = std::make_unique<baresip_control>(_controlPort);
                if (_control->connected())
                    return;
            }
            _control.reset();
            _process->terminate();
            _process.reset();
        }
    }
    ~baresip_process() {
        _control.reset();
        if (_process)
            _process->terminate();
        _process.reset();
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }

    bool running() { return _process && !_process->exited() && _control; }
    const std::filesystem::path& dir() const { return _dir; }
    std::uint16_t sipPort() const { return _sipPort; }
    baresip_control& control() { return *_control; }
    std::string log() const {
        std::ifstream in(_dir / "baresip.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Whether a 2xx to baresip's REGISTER arrived (its trace; the registration may end before the
    // control connection is there to hear of it).
    bool registered() const {
        const std::string text = log();
        const std::string to = "-> 127.0.0.1:" + std::to_string(_sipPort) + "\nSIP/2.0 200 ";
        for (std::size_t at = text.find(to); at != std::string::npos; at = text.find(to, at + 1)) {
            const std::size_t end = text.find("\x1b[;m", at);
            if (text.substr(at, end == std::string::npos ? std::string::npos : end - at).find(" REGISTER\r\n") !=
                std::string::npos)
                return true;
        }
        return false;
    }
    // The files the sndfile filter wrote of `kind` ("dec": what baresip heard; "enc": what it sent), one
    // per call, oldest first (with recordCalls).
    std::vector<std::filesystem::path> recordings(const std::string& kind = "dec") const {
        std::vector<std::filesystem::path> out;
        const std::string suffix = "-" + kind + ".wav";
        for (const auto& entry : std::filesystem::directory_iterator(_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("dump-") && name.ends_with(suffix))
                out.push_back(entry.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Removes the recordings so far: the filter names its files by the second a call began, so a later
    // call in the same second would write into the same names.
    void clearRecordings() const {
        for (const std::string kind : {"dec", "enc"})
            for (const std::filesystem::path& p : recordings(kind))
                std::filesystem::remove(p);
    }
    // The SDP bodies of the messages baresip sent, in order, from its SIP trace.
    std::vector<std::string> sentSdp() const {
        return sdp_bodies("UDP 127.0.0.1:" + std::to_string(_sipPort) + " -> ");
    }
    // The SDP bodies of the messages baresip received, in order, from its SIP trace.
    std::vector<std::string> receivedSdp() const {
        return sdp_bodies("-> 127.0.0.1:" + std::to_string(_sipPort) + "\n");
    }

private:
    // The SDP bodies of the traced messages whose heading line holds `marker`.
    std::vector<std::string> sdp_bodies(const std::string& marker) const {
        std::vector<std::string> out;
        const std::string text = log();
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            const std::size_t end = text.find("\x1b[;m", at);
            const std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            const std::size_t body = message.find("\r\n\r\n");
            if (message.find("Content-Type: application/sdp") == std::string::npos || body == std::string::npos)
                continue;
            out.push_back(message.substr(body + 4));
        }
        return out;
    }
    static baresip_options options_for(const std::string& account) {
        baresip_options options;
        options.account = account;
        return options;
    }
    static void write_silence(const std::filesystem::path& path) {
        const std::uint32_t rate = 8000, samples = rate * 30, bytes = samples * 2;
        std::ofstream out(path, std::ios::binary);
        const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        u32(36 + bytes);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        out.write("data", 4);
        u32(bytes);
        const std::vector<char> zeros(bytes, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }

    std::filesystem::path _dir;
    std::uint16_t _sipPort = 0;
    std::uint16_t _controlPort = 0;
    std::unique_ptr<peer_process> _process;
    std::unique_ptr<baresip_control> _control;
};

// The keys of the peer's DTMF start events, in the order they came.
inline std::string dtmf_keys_heard(baresip_process& peer) {
    (void)peer.control().saw("CALL_DTMF_START");
    std::string keys;
    const std::string messages = peer.control().messages();
    const std::string type = "\"type\":\"CALL_DTMF_START\"";
    for (std::size_t at = messages.find(type); at != std::string::npos; at = messages.find(type, at + 1)) {
        const std::size_t line = messages.rfind('\n', at);
        const std::size_t begin = line == std::string::npos ? 0 : line + 1;
        const std::string message = messages.substr(begin, messages.find('\n', at) - begin);
        const std::string param = "\"param\":\"";
        const std::size_t p = message.find(param);
        if (p != std::string::npos && p + param.size() < message.size())
            keys.push_back(message[p + param.size()]);
    }
    return keys;
}

// kamailio as registrar (alice, bob and carol, password "secret") and record-routing proxy to the
// registered contacts; INVITEs are not challenged. `checks` is route code run on every request but
// REGISTER before it is relayed (a challenge of some method, say). With `tlsIdentity` (the path of a
// certificate and its key without the ".pem" and ".key") it also listens for TLS on a port of its own;
// a user agent there has no listener of its own, so its binding and its Contacts name the connection
// it came on (nathelper's received address and Contact alias), and requests to it take that
// connection back.
class kamailio_proxy {
public:
    explicit kamailio_proxy(const std::string& checks = "", const std::string& tlsIdentity = "") {
        const bool tls = !tlsIdentity.empty();
        for (int attempt = 0; attempt < 4 && !_listening; ++attempt) {
            _port = free_udp_port();
            do
                _tlsPort = tls ? free_udp_port() : 0;
            while (tls && _tlsPort == _port);
            const std::string tlsListen =
                tls ? "enable_tls=yes\ntcp_children=1\nlisten=tls:127.0.0.1:" + std::to_string(_tlsPort) + "\n" : "";
            const std::string tlsModules =
                tls ? "loadmodule \"tls.so\"\nloadmodule \"nathelper.so\"\n"
                      "modparam(\"tls\", \"certificate\", \"" + tlsIdentity + ".pem\")\n"
                      "modparam(\"tls\", \"private_key\", \"" + tlsIdentity + ".key\")\n"
                      "modparam(\"tls\", \"tls_method\", \"TLSv1.2+\")\n"
                      "modparam(\"tls\", \"verify_certificate\", 0)\nmodparam(\"tls\", \"require_certificate\", 0)\n"
                      "modparam(\"nathelper\", \"received_avp\", \"$avp(RECEIVED)\")\n"
                      "modparam(\"registrar\", \"received_avp\", \"$avp(RECEIVED)\")\n"
                    : "";
            const std::string viaConnection = tls ? "        if ($pr == \"tls\") { fix_nated_register(); }\n" : "";
            const std::string aliasRequest = tls ? "    if ($pr == \"tls\") { add_contact_alias(); }\n" : "";
            const std::string aliasTarget = tls ? "handle_ruri_alias(); " : "";
            const std::string aliasReplies = tls ? "    t_on_reply(\"contact_alias\");\n" : "";
            const std::string replyRoute =
                tls ? "onreply_route[contact_alias] {\n    if ($pr == \"tls\") { add_contact_alias(); }\n}\n" : "";
            _kamailio = std::make_unique<kamailio_process>("call_" + std::to_string(_port));
            _kamailio->start(
                "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\nlisten=udp:127.0.0.1:" +
                std::to_string(_port) + "\n" + tlsListen + "alias=\"example.com\"\n"
                "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"textops.so\"\n"
                "loadmodule \"siputils.so\"\nloadmodule \"pv.so\"\nloadmodule \"htable.so\"\nloadmodule \"maxfwd.so\"\n"
                "loadmodule \"auth.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n" + tlsModules +
                "modparam(\"htable\", \"htable\", \"users=>size=4;\")\n"
                "event_route[htable:mod-init] {\n    $sht(users=>alice) = \"secret\";\n    $sht(users=>bob) = \"secret\";\n"
                "    $sht(users=>carol) = \"secret\";\n}\n"
                "request_route {\n"
                "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
                "    if (is_method(\"REGISTER\")) {\n"
                "        if (!pv_www_authenticate(\"$td\", \"$sht(users=>$au)\", \"0\")) {\n"
                "            www_challenge(\"$td\", \"1\");\n            exit;\n        }\n" +
                viaConnection +
                "        if (!save(\"location\")) { sl_reply_error(); }\n        exit;\n    }\n" +
                checks +
                "    if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
                "    if (has_totag()) {\n"
                "        if (loose_route()) { " + aliasTarget + "t_relay(); exit; }\n"
                "        if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
                "        sl_send_reply(\"404\", \"Not Here\");\n        exit;\n    }\n"
                "    t_check_trans();\n"
                "    if (is_method(\"INVITE\")) { record_route(); }\n" + aliasRequest +
                "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n" + aliasReplies +
                "    t_relay();\n}\n" + replyRoute);
            _listening = tls ? _kamailio->wait_for({{SOCK_DGRAM, _port}, {SOCK_STREAM, _tlsPort}})
                             : _kamailio->wait_for({{SOCK_DGRAM, _port}});
        }
    }
    bool running() { return _listening && _kamailio->running(); }
    // SIGSTOP freezes the proxy (it answers nothing), SIGCONT lets it go on.
    void signal_group(int number) { _kamailio->signal_group(number); }
    std::uint16_t port() const { return _port; }
    // The TLS port, with a TLS identity.
    std::uint16_t tlsPort() const { return _tlsPort; }

private:
    std::uint16_t _port = 0;
    std::uint16_t _tlsPort = 0;
    bool _listening = false;
    std::unique_ptr<kamailio_process> _kamailio;
};

} // namespace Sip::test
