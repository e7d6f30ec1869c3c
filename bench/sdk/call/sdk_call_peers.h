// What the SDK call benchmarks share: kamailio as the registrar and proxy of both sides, our SDK in a
// child process beside baresip, both registered there, and the run's folders.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "baresip_peer_support.h"
#include "sdk_call_child.h"
#include "sip_peer_support.h"

namespace sdk_call_bench {

using Sip::test::free_udp_port;

inline std::filesystem::path tempDir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("sdk_call_bench_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(dir);
    return dir;
}

// kamailio as registrar of alice and bob (password "secret") and record-routing proxy, which hands an
// INVITE for "uas" to the sipp of the calling side: alice's to `oursUas`, anyone else's to `peerUas`.
class Proxy {
public:
    Proxy(std::uint16_t oursUas, std::uint16_t peerUas) {
        for (int attempt = 0; attempt < 4 && !_listening; ++attempt) {
            port = free_udp_port();
            _kamailio = std::make_unique<Sip::test::kamailio_process>("bench_" + std::to_string(port));
            _kamailio->start(
                "#!KAMAILIO\ndebug=1\nlog_stderror=yes\nchildren=2\nauto_aliases=no\nlisten=udp:127.0.0.1:" +
                std::to_string(port) + "\nalias=\"example.com\"\n"
                "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"textops.so\"\n"
                "loadmodule \"siputils.so\"\nloadmodule \"pv.so\"\nloadmodule \"htable.so\"\nloadmodule \"maxfwd.so\"\n"
                "loadmodule \"auth.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                "modparam(\"htable\", \"htable\", \"users=>size=4;\")\n"
                "event_route[htable:mod-init] {\n    $sht(users=>alice) = \"secret\";\n    $sht(users=>bob) = \"secret\";\n}\n"
                "request_route {\n"
                "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
                "    if (is_method(\"REGISTER\")) {\n"
                "        if (!pv_www_authenticate(\"$td\", \"$sht(users=>$au)\", \"0\")) {\n"
                "            www_challenge(\"$td\", \"1\");\n            exit;\n        }\n"
                "        if (!save(\"location\")) { sl_reply_error(); }\n        exit;\n    }\n"
                "    if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
                "    if (has_totag()) {\n"
                "        if (loose_route()) { t_relay(); exit; }\n"
                "        if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
                "        sl_send_reply(\"404\", \"Not Here\");\n        exit;\n    }\n"
                "    t_check_trans();\n"
                "    if (is_method(\"INVITE\")) { record_route(); }\n"
                "    if ($rU == \"uas\") {\n"
                "        if ($fU == \"alice\") { $du = \"sip:127.0.0.1:" + std::to_string(oursUas) + "\"; }\n"
                "        else { $du = \"sip:127.0.0.1:" + std::to_string(peerUas) + "\"; }\n"
                "        t_relay();\n        exit;\n    }\n"
                "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
                "    t_relay();\n}\n");
            _listening = _kamailio->wait_for({{SOCK_DGRAM, port}});
        }
    }
    bool running() { return _listening && _kamailio->running(); }
    std::uint16_t port = 0;

private:
    bool _listening = false;
    std::unique_ptr<Sip::test::kamailio_process> _kamailio;
};

// Keeps the files of a run for a look when CALL_BENCH_KEEP_FILES is set, else removes them.
inline void dropFiles(const std::filesystem::path& dir) {
    if (std::getenv("CALL_BENCH_KEEP_FILES")) {
        std::fprintf(stderr, "files of the run: %s\n", dir.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Our SDK and baresip, each registered at the proxy.
struct Peers {
    // `facade`: our side also makes the SDK's public facade (sdk_call_child.h).
    explicit Peers(std::uint16_t oursUas = 0, std::uint16_t peerUas = 0, bool facade = false)
        : home(tempDir("home_" + std::to_string(oursUas))), proxy(oursUas, peerUas), oursPort(free_udp_port()) {
        if (!proxy.running()) {
            failure = "kamailio did not start";
            return;
        }
        ours = std::make_unique<SdkChild>(home.string(), proxy.port, oursPort, facade);
        if (!ours->ready()) {
            failure = "our SDK: " + ours->failure();
            return;
        }
        Sip::test::baresip_options options;
        options.account = "<sip:bob@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
                          std::to_string(proxy.port) + "\";regint=600;audio_codecs=PCMU";
        options.extraConfig = "call_max_calls 64\n";
        peer = std::make_unique<Sip::test::baresip_process>(options);
        if (!peer->running()) {
            failure = "baresip did not start";
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!peer->registered() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!peer->registered())
            failure = "baresip did not register";
    }
    ~Peers() {
        ours.reset();
        peer.reset();
        dropFiles(home);
    }

    std::filesystem::path home;
    Proxy proxy;
    // Our SIP port, where the capture sees our side's messages.
    std::uint16_t oursPort;
    std::unique_ptr<SdkChild> ours;
    std::unique_ptr<Sip::test::baresip_process> peer;
    std::string failure;
};

} // namespace sdk_call_bench
