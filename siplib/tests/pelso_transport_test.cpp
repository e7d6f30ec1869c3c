// The relay tunnel transport: its frame reader as a table, and the transport against a small relay
// written in Python on 127.0.0.1 that speaks the tunnel framing, checks the digest answers to its
// challenge itself, and reports every frame it receives. Timers run on a fake clock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelsoClientTransport.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "pelso_frame_cases.h"
#include "sip_test_support.h"

namespace {

using krel::network::address;
using State = PelsoClientTransport::State;
using Sip::test::bytes_of;
using Sip::test::str;

// ---- the frame reader

std::string describe(const PelsoClientTransport::Message& m) {
    std::string out = str(m.firstLine.view()) + "|";
    bool first = true;
    for (const auto& [name, value] : m.headers) {
        if (!first)
            out += ',';
        out += str(name.view());
        out += '=';
        out += str(value.view());
        first = false;
    }
    return out + "|" + str(m.body.view());
}

const char* endName(PelsoClientTransport::FrameReader::Result r) {
    using R = PelsoClientTransport::FrameReader::Result;
    switch (r) {
    case R::IncompleteHeader:
        return "header";
    case R::IncompleteBody:
        return "body";
    case R::InvalidHeader:
        return "invalid-header";
    case R::InvalidContentLength:
        return "invalid-length";
    case R::Complete:
        return "complete";
    }
    return "?";
}

TEST(PelsoFrameReader, CutsTheStreamIntoMessagesAndRefusesBrokenHeaders) {
    for (const Sip::pelso_cases::frame_case& c : Sip::pelso_cases::frames) {
        SCOPED_TRACE(c.name);
        PelsoClientTransport::FrameReader reader;
        std::vector<std::string> got;
        PelsoClientTransport::FrameReader::Result last =
            PelsoClientTransport::FrameReader::Result::IncompleteHeader;
        for (const std::string& read : c.reads) {
            reader.append(bytes_of(read));
            PelsoClientTransport::Message m;
            while ((last = reader.next(m)) == PelsoClientTransport::FrameReader::Result::Complete)
                got.push_back(describe(m));
            if (last == PelsoClientTransport::FrameReader::Result::InvalidHeader ||
                last == PelsoClientTransport::FrameReader::Result::InvalidContentLength)
                break;
        }
        EXPECT_EQ(got, c.messages);
        EXPECT_STREQ(endName(last), c.end);
    }
}

TEST(PelsoFrameReader, WrittenMessagesReadBackWithSortedHeadersAndTheirLength) {
    PelsoClientTransport::Message m;
    m.firstLine = krel::string("WANT-INCOMING-CALL");
    m.setHeader("Version", "2.0");
    m.setHeader("Selector", "s-1");
    m.setHeader("RequestId", "7");
    m.setHeader("Authorization", "Digest username=\"a\"");
    m.body = krel::string("x\r\n\r\ny");
    krel::string wire;
    PelsoClientTransport::writeMessage(wire, m);
    EXPECT_EQ(str(wire.view()),
              "WANT-INCOMING-CALL\r\nAuthorization: Digest username=\"a\"\r\nRequestId: 7\r\n"
              "Selector: s-1\r\nVersion: 2.0\r\nContent-Length: 6\r\n\r\nx\r\n\r\ny");
    PelsoClientTransport::FrameReader reader;
    // Byte by byte: no read may look past what it was given.
    PelsoClientTransport::Message back;
    std::int32_t complete = 0;
    for (std::int32_t i = 0; i < wire.size(); ++i) {
        reader.append(wire.view().sub(i, 1));
        if (reader.next(back) == PelsoClientTransport::FrameReader::Result::Complete)
            ++complete;
    }
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(describe(back),
              "WANT-INCOMING-CALL|Authorization=Digest username=\"a\",Content-Length=6,RequestId=7,"
              "Selector=s-1,Version=2.0|x\r\n\r\ny");
    EXPECT_EQ(reader.buffered(), 0);
}

TEST(PelsoClientTransportTexts, StatesAndSharedTexts) {
    const std::pair<std::int32_t, const char*> states[] = {{0, "Initializing"},
                                                           {1, "Initialized"},
                                                           {2, "WantIncomingCall"},
                                                           {3, "Ready"},
                                                           {4, "NoIncomingCall"},
                                                           {5, "TunnelLost"},
                                                           {6, "Error"},
                                                           {7, "!!!"},
                                                           {-1, "!!!"}};
    for (const auto& [value, name] : states)
        EXPECT_STREQ(PelsoClientTransport::stateName(static_cast<State>(value)), name);
}

// ---- the relay peer

// Commands: "send <hex>", "drop" (closes the connection), "hold" and "release" (stop and resume
// reading). Events, one a line, fields separated by tabs: "port N", "accept", "closed", "sent",
// "dropped", "held", "tls", "tls-failed",
// "frame <first line> <header names in wire order> <name=hex value;...> <body hex> <digest verdict>".
constexpr const char* relayScript = R"PY(
import hashlib, socket, sys, threading
user, password = sys.argv[1], sys.argv[2]
tls = None
if len(sys.argv) > 4:
    import ssl
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])
lock = threading.Lock()
def emit(*fields):
    with lock:
        sys.stdout.write("\t".join(fields) + "\n")
        sys.stdout.flush()
def md5(t):
    return hashlib.md5(t.encode()).hexdigest()
def verdict(h):
    a = h.get("Authorization")
    if a is None:
        return "none"
    scheme, _, rest = a.partition(" ")
    p = {}
    for item in rest.split(","):
        k, _, v = item.strip().partition("=")
        p[k] = v.strip('"')
    ha1 = md5(user + ":" + p.get("realm", "") + ":" + password)
    ha2 = md5("WANT-INCOMING-CALL:" + p.get("uri", ""))
    if "qop" in p:
        want = md5(":".join([ha1, p["nonce"], p["nc"], p["cnonce"], p["qop"], ha2]))
    else:
        want = md5(":".join([ha1, p["nonce"], ha2]))
    return ("ok" if scheme == "Digest" and want == p.get("response") else "bad") + ":" + p.get("uri", "")
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(4)
conn = [None]
reading = threading.Event()
reading.set()
def reader(c):
    if tls:
        try:
            c = tls.wrap_socket(c, server_side=True)
        except (OSError, ValueError):
            emit("tls-failed")
            return
        emit("tls")
    buf = b""
    while True:
        reading.wait()
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        if not data:
            break
        buf += data
        while True:
            i = buf.find(b"\r\n\r\n")
            if i < 0:
                break
            head = buf[:i].decode("latin-1").split("\r\n")
            h, order = {}, []
            for line in head[1:]:
                k, _, v = line.partition(":")
                h[k.strip()] = v.strip()
                order.append(k.strip())
            n = int(h.get("Content-Length", "0"))
            if len(buf) < i + 4 + n:
                break
            body, buf = buf[i + 4:i + 4 + n], buf[i + 4 + n:]
            emit("frame", head[0], ",".join(order), ";".join(k + "=" + v.encode().hex() for k, v in h.items()),
                 body.hex(), verdict(h))
    emit("closed")
def acceptor():
    while True:
        c, _ = srv.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn[0] = c
        emit("accept")
        threading.Thread(target=reader, args=(c,), daemon=True).start()
threading.Thread(target=acceptor, daemon=True).start()
emit("port", str(srv.getsockname()[1]))
for line in sys.stdin:
    cmd, _, arg = line.strip().partition(" ")
    if cmd == "send":
        try:
            conn[0].sendall(bytes.fromhex(arg))
        except OSError:
            pass
        emit("sent")
    elif cmd == "hold":
        reading.clear()
        emit("held")
    elif cmd == "release":
        reading.set()
    elif cmd == "drop":
        conn[0].shutdown(socket.SHUT_RDWR)
        conn[0].close()
        emit("dropped")
    else:
        break
)PY";

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, by))
        out.push_back(item);
    if (!s.empty() && s.back() == by)
        out.emplace_back();
    return out;
}

struct Frame {
    std::string first;
    std::string order;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string verdict;

    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name)
                return v;
        return "(absent)";
    }
};

class RelayPeer {
public:
    // With a certificate and its key the relay speaks TLS (and only reads).
    explicit RelayPeer(const std::string& certificate = {}, const std::string& key = {}) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (certificate.empty())
                ::execl("/usr/bin/python3", "python3", "-u", "-c", relayScript, "alice", "secret", nullptr);
            else
                ::execl("/usr/bin/python3", "python3", "-u", "-c", relayScript, "alice", "secret",
                        certificate.c_str(), key.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        _to = in[1];
        _from = out[0];
        ::fcntl(_from, F_SETFL, O_NONBLOCK);
    }
    ~RelayPeer() {
        ::close(_to);
        ::close(_from);
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    // The next event of that kind, pumping the loop while waiting; earlier events of other kinds stay.
    bool next(krel::message_pump& pump, const std::string& kind, std::vector<std::string>& fields,
              int ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (auto it = _events.begin(); it != _events.end(); ++it)
                if ((*it)[0] == kind) {
                    fields = *it;
                    _events.erase(it);
                    return true;
                }
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pump.run_once(2);
            char buffer[65536];
            const ssize_t n = ::read(_from, buffer, sizeof buffer);
            if (n > 0)
                _pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = _pending.find('\n')) != std::string::npos) {
                _events.push_back(split(_pending.substr(0, nl), '\t'));
                _pending.erase(0, nl + 1);
            }
        }
    }
    bool frame(krel::message_pump& pump, Frame& f, int ms = 5000) {
        std::vector<std::string> e;
        if (!next(pump, "frame", e, ms) || e.size() < 6)
            return false;
        f.first = e[1];
        f.order = e[2];
        f.headers.clear();
        for (const std::string& item : split(e[3], ';')) {
            const std::size_t eq = item.find('=');
            if (eq != std::string::npos)
                f.headers.emplace_back(item.substr(0, eq), unhex(item.substr(eq + 1)));
        }
        f.body = unhex(e[4]);
        f.verdict = e[5];
        return true;
    }
    bool expect(krel::message_pump& pump, const std::string& kind, int ms = 5000) {
        std::vector<std::string> e;
        return next(pump, kind, e, ms);
    }
    // No event of that kind is waiting now (after pumping a little).
    bool none(krel::message_pump& pump, const std::string& kind) {
        std::vector<std::string> e;
        if (!next(pump, kind, e, 100))
            return true;
        _events.insert(_events.begin(), e);
        return false;
    }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(_to, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    bool send(krel::message_pump& pump, const std::string& bytes) {
        command("send " + hex(bytes));
        return expect(pump, "sent");
    }
    std::uint16_t port(krel::message_pump& pump) {
        std::vector<std::string> e;
        return next(pump, "port", e, 10000) && e.size() > 1 ? static_cast<std::uint16_t>(std::stoi(e[1])) : 0;
    }

private:
    pid_t _pid = -1;
    int _to = -1;
    int _from = -1;
    std::string _pending;
    std::vector<std::vector<std::string>> _events;
};

std::string tunnel(const std::string& first, const std::vector<std::string>& headers,
                   const std::string& body) {
    std::string out = first + "\r\n";
    for (const std::string& h : headers)
        out += h + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string sipMessage(const std::string& xml) {
    return tunnel("SIP-MESSAGE", {"Selector: sel-1"}, xml);
}

const std::string optionsXml =
    "<Request method=\"OPTIONS\" uri=\"sip:alice@relay.test\" version=\"SIP/2.0\"><Headers>"
    "<Call-ID>c1</Call-ID><CSeq method=\"OPTIONS\">1</CSeq></Headers></Request>";
const std::string okXml =
    "<Response code=\"200\" phrase=\"OK\"><Headers><Call-ID>c2</Call-ID></Headers></Response>";

class PelsoTransport : public ::testing::Test {
protected:
    PelsoTransport() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        sockets = std::make_unique<krel::network::communicator2>();
        relayPort = peer.port(*pump);
    }
    ~PelsoTransport() override {
        transport.reset();
        pump->run_for(20);
        sockets.reset();
        pump->run_for(10);
        pump.reset();
        krel::message_loop::release();
    }

    void start(bool dialogId = false) {
        address relay;
        relay.ipv4 = 0x7F000001;
        relay.port = relayPort;
        transport =
            std::make_unique<PelsoClientTransport>(*sockets, krel::network::stream_protocol::tcp, relay,
                                                   "sel-1", "alice", "secret", "Test", dialogId);
        transport->on_request = [this](krel::auto_ptr<Sip::tree> m) { requests.push_back(std::move(m)); };
        transport->on_response = [this](krel::auto_ptr<Sip::tree> m) { responses.push_back(std::move(m)); };
        transport->on_channel_addresses = [this](krel::auto_ptr<Sip::transport_channel_addresses_info> info) {
            reported.push_back(*info);
        };
        arm();
    }
    // The owner's one-shot notice: each delivery records the state and arms the next.
    void arm() {
        transport->setStateChangeMessage(krel::make_message([this] {
            notices.push_back(transport->state());
            arm();
        }));
    }
    bool reach(State s, int ms = 5000) {
        return pump->run_until([&] { return transport->state() == s; }, ms);
    }
    // Connected and asked for the calls; the WANT-INCOMING-CALL frame is returned in `f`.
    void wantCalls(Frame& f) {
        ASSERT_TRUE(reach(State::Initialized));
        ASSERT_TRUE(peer.expect(*pump, "accept"));
        transport->wantIncomingCall();
        EXPECT_EQ(transport->state(), State::WantIncomingCall);
        ASSERT_TRUE(peer.frame(*pump, f));
        EXPECT_EQ(f.first, "WANT-INCOMING-CALL");
    }
    void ready() {
        Frame f;
        wantCalls(f);
        ASSERT_TRUE(peer.send(*pump, sipMessage(okXml)));
        ASSERT_TRUE(reach(State::Ready));
        ASSERT_TRUE(pump->run_until([&] { return responses.size() == 1; }, 5000));
    }
    void advance(std::int32_t ms) {
        clock.advance_ms(ms);
        pump->run_until_idle();
    }

    krel::time::fake_clock clock;
    std::unique_ptr<krel::message_pump> pump;
    RelayPeer peer;
    std::unique_ptr<krel::network::communicator2> sockets;
    std::uint16_t relayPort = 0;
    std::unique_ptr<PelsoClientTransport> transport;
    std::vector<krel::auto_ptr<Sip::tree>> requests;
    std::vector<krel::auto_ptr<Sip::tree>> responses;
    std::vector<Sip::transport_channel_addresses_info> reported;
    std::vector<State> notices;
};

TEST_F(PelsoTransport, AsksForTheCallsThenCarriesSipBothWays) {
    start();
    EXPECT_EQ(transport->state(), State::Initializing);
    Frame f;
    wantCalls(f);
    EXPECT_EQ(f.order, "RequestId,Selector,Version,Content-Length");
    EXPECT_EQ(f.header("RequestId"), "1");
    EXPECT_EQ(f.header("Selector"), "sel-1");
    EXPECT_EQ(f.header("Version"), "2.0");
    EXPECT_EQ(f.body, "");
    EXPECT_EQ(f.verdict, "none");

    // Outside "Ready" messages are dropped.
    Sip::tree early;
    ASSERT_TRUE(early.parse(bytes_of(optionsXml)));
    transport->do_send(krel::auto_ptr<Sip::tree>(new Sip::tree(early)));

    ASSERT_TRUE(peer.send(*pump, sipMessage(optionsXml)));
    ASSERT_TRUE(reach(State::Ready));
    ASSERT_TRUE(pump->run_until([&] { return requests.size() == 1; }, 5000));
    const Sip::tree& in = *requests[0];
    EXPECT_EQ(str(Sip::attribute(in, "method")), "OPTIONS");
    EXPECT_EQ(str(Sip::attribute(in, "host")), "127.0.0.1");
    EXPECT_EQ(str(Sip::attribute(in, "port")), std::to_string(relayPort));
    EXPECT_EQ(str(Sip::attribute(in, "transport")), "udp");
    EXPECT_EQ(str(Sip::attribute(in, "localhost")), "127.0.0.1");
    const std::string localPort = str(Sip::attribute(in, "localport"));
    EXPECT_NE(localPort, "");
    EXPECT_NE(localPort, "0");

    // Two messages in one segment, then one split over three segments: each is delivered whole.
    ASSERT_TRUE(peer.send(*pump, sipMessage(okXml) + sipMessage(optionsXml)));
    ASSERT_TRUE(pump->run_until([&] { return requests.size() == 2 && responses.size() == 1; }, 5000));
    const std::string split = sipMessage(optionsXml);
    ASSERT_TRUE(peer.send(*pump, split.substr(0, 10)));
    ASSERT_TRUE(peer.send(*pump, split.substr(10, 40)));
    pump->run_for(50);
    EXPECT_EQ(requests.size(), 2u);
    ASSERT_TRUE(peer.send(*pump, split.substr(50)));
    ASSERT_TRUE(pump->run_until([&] { return requests.size() == 3; }, 5000));

    // A request leaves as a UDP path from the TCP socket's own address.
    const std::string invite =
        "INVITE sip:bob@example.test SIP/2.0\r\nVia: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
        "Max-Forwards: 10\r\nFrom: <sip:alice@example.test>;tag=1\r\nTo: <sip:bob@example.test>\r\n"
        "Call-ID: c9\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@h.example;ob>\r\n"
        "Authorization: Digest username=\"alice\", response=\"0123456789abcdef\"\r\n"
        "Content-Length: 0\r\n\r\n";
    std::vector<Sip::parsed_message> parsed = Sip::test::parse_datagram(invite);
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_TRUE(parsed[0].message);
    Sip::set_attribute(*parsed[0].message, "host", "192.0.2.7");
    Sip::set_attribute(*parsed[0].message, "port", "5060");
    Sip::set_attribute(*parsed[0].message, "transport", "udp");
    // A warning the engine made: the agent's host is the transport's to fill.
    Sip::set_attribute(
        Sip::child_add(Sip::child_add(Sip::child_add(*parsed[0].message, "Headers"), "Warning-List"),
                       "Warning"),
        "code", "399");
    transport->do_send(std::move(parsed[0].message));
    ASSERT_TRUE(peer.frame(*pump, f));
    EXPECT_EQ(f.first, "SIP-MESSAGE");
    EXPECT_EQ(f.order, "Selector,Supported,Version,Content-Length");
    EXPECT_EQ(f.header("Supported"), "noDialogId");
    EXPECT_EQ(f.header("Version"), "2.0");
    Sip::tree out;
    ASSERT_TRUE(out.parse(bytes_of(f.body)));
    EXPECT_EQ(str(Sip::attribute(out, "method")), "INVITE");
    const Sip::tree& headers = Sip::child(out, "Headers");
    const Sip::tree& via = Sip::child(Sip::child(headers, "Via-List"), "Via");
    EXPECT_EQ(str(Sip::attribute(via, "transport")), "UDP");
    EXPECT_EQ(str(Sip::attribute(via, "host")), "127.0.0.1");
    EXPECT_EQ(str(Sip::attribute(via, "port")), localPort);
    EXPECT_TRUE(Sip::has_attribute(Sip::child(via, "Params"), "rport"));
    EXPECT_EQ(str(Sip::child(headers, "Max-Forwards").data.view()), "70");
    const Sip::tree& contactUri =
        Sip::child(Sip::child(Sip::child(headers, "Contact-List"), "Contact"), "Uri");
    EXPECT_EQ(str(Sip::attribute(contactUri, "host")), "h.example");
    EXPECT_EQ(str(Sip::attribute(contactUri, "port")), localPort);
    EXPECT_EQ(str(Sip::attribute(Sip::child(contactUri, "Params"), "transport")), "udp");
    EXPECT_EQ(str(Sip::attribute(Sip::child(Sip::child(headers, "Warning-List"), "Warning"), "host")),
              "127.0.0.1");
    // The early message never reached the relay: the one frame seen since is this one.
    EXPECT_TRUE(peer.none(*pump, "frame"));

    // The destination was reported with the socket's own addresses.
    ASSERT_TRUE(
        pump->run_until([&] { return !reported.empty() && !reported.back().destinations.empty(); }, 5000));
    EXPECT_EQ(str(reported.back().destinations[0].host.view()), "192.0.2.7");
    EXPECT_EQ(reported.back().addresses.local.ipv4, 0x7F000001u);
    EXPECT_EQ(str(reported.back().transport.view()), "udp");

    // The first notice was armed after construction, which had entered "Initializing" already.
    EXPECT_EQ(notices, (std::vector<State>{State::Initialized, State::WantIncomingCall, State::Ready}));
}

TEST_F(PelsoTransport, AMessageLargerThanTheSocketTakesAtOnceLeavesWhole) {
    start();
    ready();
    // More than the socket takes while the relay does not read: a cut frame would put the relay
    // out of step.
    peer.command("hold");
    ASSERT_TRUE(peer.expect(*pump, "held"));
    pump->run_for(20);
    const std::string body(8 * 1024 * 1024, 'b');
    krel::auto_ptr<Sip::tree> message(new Sip::tree(krel::stable_array<char>("Request")));
    Sip::set_attribute(*message, "method", "MESSAGE");
    Sip::child_add(*message, "Body").data = krel::stable_array<char>(bytes_of(body));
    transport->do_send(std::move(message));
    peer.command("release");
    Frame f;
    ASSERT_TRUE(peer.frame(*pump, f, 20000));
    Sip::tree out;
    ASSERT_TRUE(out.parse(bytes_of(f.body)));
    EXPECT_EQ(Sip::child(out, "Body").data.size(), static_cast<std::int32_t>(body.size()));
    // The stream is still in step: the relay's next message arrives as usual.
    ASSERT_TRUE(peer.send(*pump, sipMessage(optionsXml)));
    ASSERT_TRUE(pump->run_until([&] { return requests.size() == 1; }, 5000));
}

TEST_F(PelsoTransport, OverLoopbackTheRelaysAddressesAreReportedUntilAMessageComesWithoutThem) {
    start();
    Frame f;
    wantCalls(f);
    const std::string real =
        "<Request method=\"OPTIONS\" uri=\"sip:a@b\" version=\"SIP/2.0\"><RealChannelAddresses>"
        "<Local Name=\"\" Ip=\"192.0.2.10\" Port=\"4000\"/><Mapped Ip=\"[2001:db8::5]\" Port=\"4001\"/>"
        "<Remote Name=\"relay.test\" Ip=\"198.51.100.1\" Port=\"5060\"/></RealChannelAddresses>"
        "<Headers/></Request>";
    ASSERT_TRUE(peer.send(*pump, sipMessage(real)));
    ASSERT_TRUE(pump->run_until([&] { return requests.size() == 1; }, 5000));
    ASSERT_FALSE(reported.empty());
    const Sip::transport_channel_addresses& a = reported.back().addresses;
    EXPECT_EQ(a.local.ipv4, 0xC000020Au);
    EXPECT_EQ(a.local.port, 4000);
    EXPECT_EQ(a.mapped.ipv6, (krel::network::ipv6_address{0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(str(a.remote.host.view()), "relay.test");
    EXPECT_EQ(a.remote.ipv4, 0xC6336401u);
    // The same triple again reports nothing new.
    const std::size_t count = reported.size();
    ASSERT_TRUE(peer.send(*pump, sipMessage(real)));
    ASSERT_TRUE(pump->run_until([&] { return requests.size() == 2; }, 5000));
    EXPECT_EQ(reported.size(), count);
    ASSERT_TRUE(peer.send(*pump, sipMessage(optionsXml)));
    ASSERT_TRUE(pump->run_until([&] { return requests.size() == 3; }, 5000));
    ASSERT_EQ(reported.size(), count + 1);
    EXPECT_EQ(reported.back().addresses.local.ipv4, 0x7F000001u);
}

TEST_F(PelsoTransport, AnswersTheRelaysChallengeWithDigestCredentials) {
    start();
    Frame f;
    wantCalls(f);
    // An answer to an earlier request is ignored; the one for the current request is answered.
    ASSERT_TRUE(peer.send(
        *pump, tunnel("WANT-INCOMING-CALL-UNAUTHORIZED",
                      {"Authenticate: Digest realm=\"relay.test\", nonce=\"old\"", "RequestId: 9"}, "")));
    ASSERT_TRUE(peer.send(
        *pump,
        tunnel("WANT-INCOMING-CALL-UNAUTHORIZED",
               {"Authenticate: Digest realm=\"relay.test\", nonce=\"n1\", qop=\"auth\"", "RequestId: 1"},
               "")));
    ASSERT_TRUE(peer.frame(*pump, f));
    EXPECT_EQ(f.first, "WANT-INCOMING-CALL");
    EXPECT_EQ(f.order, "Authorization,RequestId,Selector,Version,Content-Length");
    EXPECT_EQ(f.header("RequestId"), "2");
    EXPECT_EQ(f.verdict, "ok:sel-1");
    EXPECT_EQ(transport->requestId(), 2u);
    // The retransmission interval started again: the next copy comes 320 ms later.
    advance(319);
    EXPECT_TRUE(peer.none(*pump, "frame"));
    advance(1);
    ASSERT_TRUE(peer.frame(*pump, f));
    EXPECT_EQ(f.header("RequestId"), "2");
    EXPECT_EQ(f.verdict, "ok:sel-1");
    ASSERT_TRUE(peer.send(*pump, sipMessage(okXml)));
    ASSERT_TRUE(reach(State::Ready));

    // Collecting again forgets the credentials: the relay must challenge anew.
    transport->restartIncomingCollection();
    ASSERT_TRUE(peer.expect(*pump, "closed"));
    wantCalls(f);
    EXPECT_EQ(f.verdict, "none");
    EXPECT_EQ(f.order, "RequestId,Selector,Version,Content-Length");
}

TEST_F(PelsoTransport, ChallengesThatCannotBeAnsweredEndInError) {
    const std::vector<std::string> cases = {
        tunnel("WANT-INCOMING-CALL-UNAUTHORIZED", {"RequestId: 1"}, ""),
        tunnel("WANT-INCOMING-CALL-UNAUTHORIZED", {"Authenticate: Digest realm=\"r\", nonce=\"n\""}, ""),
        tunnel("WANT-INCOMING-CALL-UNAUTHORIZED",
               {"Authenticate: Digest realm=\"r\", nonce=\"n\"", "RequestId: 0"}, ""),
        tunnel("WANT-INCOMING-CALL-UNAUTHORIZED",
               {"Authenticate: Digest realm=\"r\", nonce=\"n\"", "RequestId: x1"}, ""),
        tunnel("WANT-INCOMING-CALL-UNAUTHORIZED",
               {"Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-1", "RequestId: 1"}, ""),
        tunnel("WANT-INCOMING-CALL-UNAUTHORIZED", {"Authenticate: Basic realm=\"r\"", "RequestId: 1"}, ""),
    };
    start();
    Frame f;
    wantCalls(f);
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        ASSERT_TRUE(peer.send(*pump, c));
        ASSERT_TRUE(reach(State::Error));
        ASSERT_TRUE(peer.expect(*pump, "closed"));
        // A network change starts again in the state before the error, which asks again.
        transport->do_network_parameters_changed();
        ASSERT_TRUE(peer.expect(*pump, "accept"));
        ASSERT_TRUE(peer.frame(*pump, f));
        EXPECT_EQ(f.first, "WANT-INCOMING-CALL");
        EXPECT_EQ(transport->state(), State::WantIncomingCall);
    }
}

TEST_F(PelsoTransport, MalformedOrOversizedInputEndsInErrorAndClosesTheConnection) {
    struct row {
        std::string bytes;
        // The state a network change returns to: the one before the error.
        State after;
    };
    const row rows[] = {
        {"SIP-MESSAGE\r\nSelector\r\n\r\n", State::WantIncomingCall},
        {"SIP-MESSAGE\r\nContent-Length: -1\r\n\r\n", State::WantIncomingCall},
        {"SIP-MESSAGE\r\nContent-Length: 12abc\r\n\r\n", State::WantIncomingCall},
        {tunnel("HELLO", {}, ""), State::WantIncomingCall},
        // More than 1 MiB without the end of a header.
        {std::string(PelsoClientTransport::maxBuffered + 10, 'a'), State::WantIncomingCall},
        // A length the relay never fills: the buffer limit still holds.
        {"SIP-MESSAGE\r\nContent-Length: 2000000\r\n\r\n" +
             std::string(PelsoClientTransport::maxBuffered + 10, '<'),
         State::WantIncomingCall},
        // The message made the transport "Ready" before its body was read.
        {sipMessage("not xml <"), State::Ready},
    };
    start();
    Frame f;
    wantCalls(f);
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes.substr(0, 60));
        peer.command("send " + hex(r.bytes));
        ASSERT_TRUE(reach(State::Error, 10000));
        ASSERT_TRUE(peer.expect(*pump, "closed", 10000));
        ASSERT_TRUE(peer.expect(*pump, "sent", 10000));
        transport->do_network_parameters_changed();
        ASSERT_TRUE(peer.expect(*pump, "accept"));
        ASSERT_TRUE(peer.frame(*pump, f));
        EXPECT_EQ(f.first, r.after == State::Ready ? "SIP-MESSAGE" : "WANT-INCOMING-CALL");
        EXPECT_EQ(transport->state(), r.after);
    }
    EXPECT_TRUE(requests.empty());
}

TEST_F(PelsoTransport, WantIncomingCallIsRepeatedWithDoublingIntervalsThenGivesUp) {
    start();
    Frame f;
    wantCalls(f);
    // Sent at 0, 0.32, 0.96, 2.24, 4.80 and 9.92 s; the error follows at 20.16 s.
    for (const std::int32_t gap : {320, 640, 1280, 2560, 5120}) {
        advance(gap - 1);
        EXPECT_TRUE(peer.none(*pump, "frame"));
        advance(1);
        ASSERT_TRUE(peer.frame(*pump, f)) << gap;
        EXPECT_EQ(f.header("RequestId"), "1");
    }
    advance(10239);
    EXPECT_EQ(transport->state(), State::WantIncomingCall);
    advance(1);
    EXPECT_EQ(transport->state(), State::Error);
    EXPECT_TRUE(peer.expect(*pump, "closed"));
    EXPECT_TRUE(peer.none(*pump, "frame"));
}

TEST_F(PelsoTransport, NoIncomingCallIsFinalOnlyWhileAsking) {
    start();
    ready();
    ASSERT_TRUE(peer.send(*pump, tunnel("NO-INCOMING-CALL", {}, "<Body>early</Body>")));
    pump->run_for(50);
    EXPECT_EQ(transport->state(), State::Ready);
    EXPECT_EQ(str(transport->noIncomingCallBody().view()), "") << "an answer out of turn is not kept";

    transport->restartIncomingCollection();
    ASSERT_TRUE(peer.expect(*pump, "closed"));
    Frame f;
    wantCalls(f);
    const std::string body = "<Body><IncomingCalls><Call><CallId>c1</CallId></Call></IncomingCalls></Body>";
    ASSERT_TRUE(peer.send(*pump, tunnel("NO-INCOMING-CALL", {}, body)));
    ASSERT_TRUE(reach(State::NoIncomingCall));
    EXPECT_EQ(str(transport->noIncomingCallBody().view()), body) << "kept for the owner to cancel its calls";
    ASSERT_TRUE(peer.expect(*pump, "closed"));
    // The final state: no reconnection, not even after a network change.
    transport->do_network_parameters_changed();
    EXPECT_TRUE(peer.none(*pump, "accept"));
    EXPECT_EQ(transport->state(), State::NoIncomingCall);
}

TEST_F(PelsoTransport, TunnelLostClosesTheConnection) {
    start();
    ready();
    ASSERT_TRUE(peer.send(*pump, tunnel("TUNNEL-LOST", {}, "") + sipMessage(optionsXml)));
    ASSERT_TRUE(reach(State::TunnelLost));
    ASSERT_TRUE(peer.expect(*pump, "closed"));
    pump->run_for(50);
    // Nothing after the tunnel's end is read.
    EXPECT_TRUE(requests.empty());
}

TEST_F(PelsoTransport, ReconnectsWhenTheRelayDropsTheConnectionAndPingsAgainWhenReady) {
    start();
    ready();
    peer.command("drop");
    ASSERT_TRUE(peer.expect(*pump, "dropped"));
    ASSERT_TRUE(peer.expect(*pump, "accept"));
    ASSERT_TRUE(reach(State::Ready));
    Frame f;
    ASSERT_TRUE(peer.frame(*pump, f));
    EXPECT_EQ(f.first, "SIP-MESSAGE");
    EXPECT_EQ(f.order, "Selector,Version,Content-Length");
    EXPECT_EQ(f.body, "\r\n");
    EXPECT_EQ(notices.back(), State::Ready);
    EXPECT_EQ(notices[notices.size() - 2], State::Initializing);
    // The pings double their interval too.
    advance(320);
    ASSERT_TRUE(peer.frame(*pump, f));
    EXPECT_EQ(f.body, "\r\n");
}

TEST_F(PelsoTransport, ARefusedConnectionIsRetriedEvery1500Milliseconds) {
    // A port nobody listens on: the peer's listener moves to another one only after the first tries.
    std::uint16_t closed;
    {
        RelayPeer other;
        closed = other.port(*pump);
    }
    address relay;
    relay.ipv4 = 0x7F000001;
    relay.port = closed;
    transport = std::make_unique<PelsoClientTransport>(*sockets, krel::network::stream_protocol::tcp, relay,
                                                       "sel-1", "alice", "secret", "Test", true);
    arm();
    EXPECT_EQ(transport->state(), State::Initializing);
    // Each retry starts a new connection: Initialized (the saved state) and Initializing again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        pump->run_for(100);
        const std::size_t before = notices.size();
        advance(1499);
        pump->run_for(50);
        EXPECT_EQ(notices.size(), before);
        advance(1);
        ASSERT_TRUE(pump->run_until([&] { return notices.size() > before; }, 5000));
        EXPECT_EQ(transport->state(), State::Initializing);
    }
    transport->invalidate();
    EXPECT_EQ(transport->state(), State::Error);
    advance(3000);
    EXPECT_EQ(transport->state(), State::Error);
    EXPECT_EQ(str(transport->versionText()), "2.1");
    EXPECT_EQ(str(transport->supportedText()), "dialogId");
}

// A test CA and two server certificates made by OpenSSL: one for 127.0.0.1, one for another address.
struct RelayCertificates {
    std::string folder;
    bool ok = false;

    RelayCertificates() {
        folder =
            (std::filesystem::temp_directory_path() / ("pelso_pki_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder);
        std::string script = "cd " + folder +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                             " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Relay Test CA'"
                             " -addext basicConstraints=critical,CA:TRUE"
                             " -addext keyUsage=critical,keyCertSign,cRLSign"
                             " && openssl x509 -in ca.pem -outform der -out ca.der";
        for (const char* ip : {"127.0.0.1", "192.0.2.99"})
            script += std::string(" && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes") +
                      " -keyout " + ip + ".key -out " + ip + ".csr -subj /CN=relay" +
                      " && printf 'extendedKeyUsage=serverAuth\\nsubjectAltName=IP:" + ip + "\\n' > " + ip +
                      ".ext && openssl x509 -req -in " + ip + ".csr -CA ca.pem -CAkey ca.key" +
                      " -CAcreateserial -days 2 -out " + ip + ".pem -extfile " + ip + ".ext";
        ok = std::system(("(" + script + ") > /dev/null 2>&1").c_str()) == 0;
    }
    ~RelayCertificates() { std::filesystem::remove_all(folder); }
};

TEST_F(PelsoTransport, OverTlsTheRelaysCertificateMustNameTheAddressDialled) {
    const RelayCertificates pki;
    ASSERT_TRUE(pki.ok);
    // The fake clock started before the certificates were made: it would read a time before their
    // first second of validity.
    clock.advance_ms(2000);
    sockets->set_certificate_store(Sip::test::trusting(pki.folder + "/ca.der"));
    for (const bool matching : {true, false}) {
        SCOPED_TRACE(matching ? "matching" : "another address");
        const std::string name = pki.folder + (matching ? "/127.0.0.1" : "/192.0.2.99");
        RelayPeer relay(name + ".pem", name + ".key");
        address at;
        at.ipv4 = 0x7F000001;
        at.port = relay.port(*pump);
        ASSERT_NE(at.port, 0);
        transport = std::make_unique<PelsoClientTransport>(*sockets, krel::network::stream_protocol::tls, at,
                                                           "sel-1", "alice", "secret", "Test", false);
        if (matching) {
            ASSERT_TRUE(relay.expect(*pump, "tls"));
            ASSERT_TRUE(reach(State::Initialized));
            transport->wantIncomingCall();
            Frame f;
            ASSERT_TRUE(relay.frame(*pump, f));
            EXPECT_EQ(f.first, "WANT-INCOMING-CALL");
            EXPECT_EQ(f.header("Selector"), "sel-1");
        } else {
            ASSERT_TRUE(relay.expect(*pump, "tls-failed"));
            pump->run_for(100);
            EXPECT_EQ(transport->state(), State::Initializing);
        }
        transport.reset();
        pump->run_for(20);
    }
}

} // namespace
