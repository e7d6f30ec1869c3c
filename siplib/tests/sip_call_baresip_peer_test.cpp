// SIP calls between the account's user agent and baresip on 127.0.0.1, signalling only: baresip runs
// headless from a generated configuration (its ctrl_tcp module takes the commands and reports the call
// events, an audio file of silence stands in for the sound card), and calls are set up and torn down
// both ways, directly and through kamailio as registrar and proxy (record-routing, so that the
// in-dialog requests go through it too). The SDP baresip wrote (from its SIP trace) must read with our
// SDP reader and write back to the same model; with SIP_CALL_SDP_CAPTURE_DIR set, the texts are also
// stored there (the SDP corpus of krel_tests, krel/tests/sdp_test_corpus.h, holds what was captured).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Sip_Call.h"
#include "Sip_UserAgent.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_sdp_parser.h"
#include "krel_sdp_writer.h"
#include "sip_loopback_user_agent.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

const char* const ourOffer = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

krel::sdp::session_description sdp(const std::string& text) {
    krel::sdp::session_description d;
    EXPECT_TRUE(krel::sdp::parse(d, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))))
        << text;
    return d;
}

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

// baresip with one account, on a SIP port and a control port picked for it, in a folder of its own
// (configuration, accounts, 30 s of silence as its audio source; its SIP trace goes to a log there).
class baresip_process {
public:
    // `account` is the accounts line without the address of record's host part being fixed: it is
    // used as given.
    explicit baresip_process(const std::string& account)
        : _dir(std::filesystem::temp_directory_path() /
               ("sip_baresip_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        std::filesystem::create_directories(_dir);
        std::ofstream(_dir / "accounts") << account << "\n";
        write_silence(_dir / "silence.wav");
        for (int attempt = 0; attempt < 4; ++attempt) {
            _sipPort = free_udp_port();
            do
                _controlPort = free_udp_port();
            while (_controlPort == _sipPort);
            std::ofstream(_dir / "config")
                << "poll_method epoll\nsip_listen 127.0.0.1:" << _sipPort
                << "\nsip_trans_def udp\nnet_interface 127.0.0.1\ncall_local_timeout 30\n"
                   "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                   "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:"
                << _controlPort << "\naudio_source aufile," << (_dir / "silence.wav").string()
                << "\naudio_player aufile,/dev/null\naudio_alert aufile,/dev/null\n";
            // The SIP trace goes to standard output; the log keeps it with the rest.
            _process = std::make_unique<peer_process>(
                std::vector<std::string>{"sh", "-c", "exec baresip -f '" + _dir.string() + "' -s 1>&2"},
                (_dir / "baresip.log").string());
            const bool up = krel_test::wait_until([&] {
                return _process->exited() || (port_taken(SOCK_DGRAM, _sipPort) && port_taken(SOCK_STREAM, _controlPort));
            });
            if (up && !_process->exited()) {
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
    // The SDP bodies of the messages baresip sent, in order, from its SIP trace.
    std::vector<std::string> sentSdp() const {
        std::vector<std::string> out;
        const std::string text = log();
        const std::string from = "UDP 127.0.0.1:" + std::to_string(_sipPort) + " -> ";
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            const std::size_t end = text.find("\x1b[;m", at);
            const std::string message = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            const std::size_t body = message.find("\r\n\r\n");
            if (message.find("Content-Type: application/sdp") == std::string::npos || body == std::string::npos)
                continue;
            out.push_back(message.substr(body + 4));
        }
        return out;
    }

private:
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

// kamailio as registrar (alice and bob, password "secret") and record-routing proxy to the registered
// contacts; INVITEs are not challenged.
class kamailio_proxy {
public:
    kamailio_proxy() {
        for (int attempt = 0; attempt < 4 && !_listening; ++attempt) {
            _port = free_udp_port();
            _kamailio = std::make_unique<kamailio_process>("call_" + std::to_string(_port));
            _kamailio->start(
                "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\nlisten=udp:127.0.0.1:" +
                std::to_string(_port) + "\nalias=\"example.com\"\n"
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
                "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
                "    t_relay();\n}\n");
            _listening = _kamailio->wait_for({{SOCK_DGRAM, _port}});
        }
    }
    bool running() { return _listening && _kamailio->running(); }
    std::uint16_t port() const { return _port; }

private:
    std::uint16_t _port = 0;
    bool _listening = false;
    std::unique_ptr<kamailio_process> _kamailio;
};

class SipCallBaresipPeer : public ::testing::Test {
protected:
    SipCallBaresipPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~SipCallBaresipPeer() override {
        call.reset();
        incoming.clear();
        if (ua)
            pump->run_until([&] { return false; }, 100);
        ua.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Our user agent: its proxy is `port` (baresip itself, or kamailio), it listens on `localPort`.
    void make_user_agent(std::uint16_t port, std::uint16_t localPort) {
        Settings s = account_settings();
        s.Optional_.TransportLayer_.LocalAddress.port = localPort;
        ua = make_loopback_user_agent(global, port, "udp", std::move(s));
        take_incoming_calls();
    }
    void take_incoming_calls() {
        ua->setIncomingCallNotification(krel::make_message([this] {
            while (ua->queuedIncomingCallCount() > 0)
                incoming.push_back(ua->takeIncomingCall());
            take_incoming_calls();
        }));
    }
    bool run_until(const std::function<bool()>& done, int ms = 10000) { return pump->run_until(done, ms); }

    Call& call_to(const std::string& target) {
        auto p = krel::auto_ptr<Call::Parameters>(new Call::Parameters);
        EXPECT_TRUE(ua->parseDestination(p->target, krel::string(target)));
        p->offer = sdp(ourOffer);
        call = krel::auto_ptr<Call>(new Call(ua->engine(), std::move(p), "Test"));
        return *call;
    }

    // Our call to baresip, which answers; then one side hangs up.
    void we_call(baresip_process& b, const std::string& target, bool weHangUp) {
        b.control().forget();
        Call& c = call_to(target);
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_INCOMING"); })) << b.control().messages() << b.log();
        b.control().command("accept");
        ASSERT_TRUE(run_until([&] { return c.state() != Call::State::Trying && c.state() != Call::State::Ringing; }))
            << b.log();
        ASSERT_EQ(c.state(), Call::State::Established) << b.log();
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_ESTABLISHED"); })) << b.control().messages();
        ASSERT_NE(c.theirAnswer(), nullptr);
        if (weHangUp) {
            call.reset();
        } else {
            b.control().command("hangup");
            EXPECT_TRUE(run_until([&] { return c.state() == Call::State::Terminated; })) << b.log();
            call.reset();
        }
        EXPECT_TRUE(run_until([&] { return b.control().saw("CALL_CLOSED"); })) << b.control().messages();
    }

    // baresip calls us; we ring and accept with our answer; then one side hangs up.
    void they_call(baresip_process& b, const std::string& target, bool weHangUp) {
        b.control().forget();
        incoming.clear();
        b.control().command("dial", target);
        ASSERT_TRUE(run_until([&] { return !incoming.empty(); })) << b.log();
        IncomingCall& ic = *incoming.back();
        ASSERT_NE(ic.theirOffer(), nullptr);
        ic.sendRinging();
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_RINGING"); })) << b.control().messages();
        call = ic.accept(sdp(ourOffer), "Test");
        ASSERT_TRUE(call);
        ASSERT_TRUE(run_until([&] { return b.control().saw("CALL_ESTABLISHED"); })) << b.control().messages() << b.log();
        ASSERT_TRUE(run_until([&] { return call->state() == Call::State::Established; }));
        if (weHangUp) {
            call.reset();
        } else {
            b.control().command("hangup");
            EXPECT_TRUE(run_until([&] { return call->state() == Call::State::Terminated; })) << b.log();
            call.reset();
        }
        EXPECT_TRUE(run_until([&] { return b.control().saw("CALL_CLOSED"); })) << b.control().messages();
    }

    // Every SDP text baresip sent reads and writes back to the same model; stored when asked.
    static void check_sdp(const baresip_process& b, const std::string& tag) {
        const std::vector<std::string> texts = b.sentSdp();
        EXPECT_FALSE(texts.empty());
        const char* capture = std::getenv("SIP_CALL_SDP_CAPTURE_DIR");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(texts[i]);
            const krel::sdp::session_description d = sdp(texts[i]);
            const krel::string written = krel::sdp::to_string(d);
            krel::sdp::session_description again;
            ASSERT_TRUE(krel::sdp::parse(again, written.view()));
            EXPECT_EQ(str(krel::sdp::to_string(again).view()), str(written.view()));
            if (capture)
                std::ofstream(std::filesystem::path(capture) / ("baresip_" + tag + "_" + std::to_string(i) + ".sdp"),
                              std::ios::binary)
                    << texts[i];
        }
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<UserAgent> ua;
    krel::auto_ptr<Call> call;
    std::vector<krel::auto_ptr<IncomingCall>> incoming;
};

TEST_F(SipCallBaresipPeer, direct_calls_both_ways_are_set_up_and_torn_down) {
    baresip_process b("<sip:bob@127.0.0.1>;regint=0");
    ASSERT_TRUE(b.running()) << b.log();
    const std::uint16_t ours = free_udp_port();
    make_user_agent(b.sipPort(), ours);
    const std::string bob = "sip:bob@127.0.0.1:" + std::to_string(b.sipPort());
    const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(ours);
    for (const bool weHangUp : {true, false}) {
        SCOPED_TRACE(weHangUp ? "we hang up" : "baresip hangs up");
        {
            SCOPED_TRACE("we call");
            we_call(b, bob, weHangUp);
        }
        {
            SCOPED_TRACE("baresip calls");
            they_call(b, alice, weHangUp);
        }
    }
    check_sdp(b, "direct");
}

TEST_F(SipCallBaresipPeer, calls_through_kamailio_both_ways_are_set_up_and_torn_down) {
    kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());
    const std::string outbound = "sip:127.0.0.1:" + std::to_string(proxy.port());
    baresip_process b("<sip:bob@example.com>;auth_pass=secret;outbound=\"" + outbound + "\";regint=600");
    ASSERT_TRUE(b.running()) << b.log();
    make_user_agent(proxy.port(), free_udp_port());
    ua->registration().registerWithServer();
    ASSERT_TRUE(run_until([&] { return ua->registration().realState() == IRegistration::State::Registered; }))
        << static_cast<int>(ua->registration().realState()) << " "
        << str(ua->registration().lastResponseCodeAndPhrase());
    ASSERT_TRUE(run_until([&] { return b.registered(); })) << b.log();
    for (const bool weHangUp : {true, false}) {
        SCOPED_TRACE(weHangUp ? "we hang up" : "baresip hangs up");
        {
            SCOPED_TRACE("we call");
            we_call(b, "sip:bob@example.com", weHangUp);
        }
        {
            SCOPED_TRACE("baresip calls");
            they_call(b, "sip:alice@example.com", weHangUp);
        }
    }
    check_sdp(b, "proxied");
}

} // namespace
} // namespace Sip
