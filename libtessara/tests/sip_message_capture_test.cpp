// The live SIP traffic log: a REGISTER that siplib's transport really sends to a UDP socket of the
// test, and the answer it receives, arrive as records with their direction, addresses, time and
// masked text; a disabled capture sees nothing; other log entries never become records.

#include "shared/Context/SipMessageCapture.h"

#include "fuzz_seed_support.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "krel_time.h"
#include "sip/sip_parser.h"
#include "sip/sip_transaction.h"
#include "sip/sip_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::SipMessage;
using Rurezizer::SipMessageCapture;
using Direction = SipMessage::Direction;
using krel::network::address;

std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

krel::string_ref ref(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

address ipv4(std::uint32_t v, std::uint16_t port) {
    address a;
    a.ipv4 = v;
    a.port = port;
    return a;
}

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A UDP socket of the test's own on 127.0.0.1, playing the registrar.
class Registrar {
public:
    Registrar() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in here{};
        here.sin_family = AF_INET;
        here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here);
        socklen_t length = sizeof here;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &length);
        port = ntohs(here.sin_port);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Registrar() { ::close(fd); }

    // One datagram, when one waits; `from` gets its sender.
    bool receive(std::string& text, sockaddr_in& from) {
        char buffer[65536];
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0)
            return false;
        text.assign(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void send(const std::string& text, const sockaddr_in& to) {
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int fd = -1;
    std::uint16_t port = 0;
};

constexpr char digest[] = "0123456789abcdef0123456789abcdef";

krel::auto_ptr<Sip::tree> registerRequest(std::uint16_t port, const char* transport = "udp") {
    const std::string text = std::string("REGISTER sip:example.com SIP/2.0\r\n"
                                         "Via: SIP/2.0/UDP placeholder;branch=z9hG4bKcapture\r\n"
                                         "To: <sip:alice@example.com>\r\nFrom: <sip:alice@example.com>;tag=c1\r\n"
                                         "Call-ID: capture-register\r\nCSeq: 1 REGISTER\r\n"
                                         "Contact: <sip:alice@127.0.0.1>\r\nExpires: 600\r\n"
                                         "Authorization: Digest username=\"alice\", realm=\"example.com\", "
                                         "nonce=\"n\", uri=\"sip:example.com\", response=\"") +
                             digest + "\"\r\nContent-Length: 0\r\n\r\n";
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue queue;
    EXPECT_TRUE(p.consume(queue, ref(text)));
    krel::auto_ptr<Sip::tree> out = std::move(queue.pop().message);
    Sip::tree& via = Sip::child_add(Sip::child_add(Sip::child_add(*out, "Headers"), "Via-List"), "Via");
    via.attributes.remove(krel::string_ref("host"));
    via.attributes.remove(krel::string_ref("port"));
    const std::string portText = std::to_string(port);
    Sip::set_attribute(*out, "host", krel::string_ref("127.0.0.1"));
    Sip::set_attribute(*out, "port", ref(portText));
    Sip::set_attribute(*out, "transport", krel::string_ref(transport));
    return out;
}

// siplib's transport and transaction layer on the default loop, as the user agent wires them.
class CaptureFixture : public ::testing::Test {
protected:
    CaptureFixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
        network.sockets = krel::network::low_latency::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        settings.local_address = ipv4(0x7F000001, 0);
        settings.user_agent = "capture-test";
        transport = krel::make_shared<Sip::transport2>(network, global, settings);
        layer = std::make_unique<Sip::transaction>(transport);
        layer->message_authenticate = [](Sip::tree&) {};
        layer->response_handler = [this](Sip::transaction::id_type, krel::auto_ptr<Sip::tree> m) {
            responses.push_back(str(Sip::attribute(*m, "code")));
        };
        layer->response_error = [this](Sip::transaction::id_type, krel::shared_ptr<const krel::error_stack>) {
            responses.push_back("error");
        };
        layer->request_handler = [](Sip::transaction::id_type, krel::auto_ptr<Sip::tree>) {};
        layer->request_error = [](Sip::transaction::id_type, krel::shared_ptr<const krel::error_stack>) {};
    }
    ~CaptureFixture() override {
        layer.reset();
        transport.reset();
        network = {};
        capture.reset();
        pump.reset();
        krel::message_loop::release();
    }

    // Delivers what the log holds so far to the capture.
    void flush() {
        bool flushed = false;
        capture->flush(krel::make_message([&] { flushed = true; }));
        ASSERT_TRUE(pump->run_until([&] { return flushed; }, 5000));
    }

    // Sends the REGISTER, answers it with 200 from the registrar and waits for the layer to take it.
    void registerOnce() {
        try {
            layer->start_client_transaction(registerRequest(registrar.port));
        } catch (const krel::exception& e) {
            FAIL() << str(e.to_string().view());
        }
        std::string wire;
        ASSERT_TRUE(pump->run_until([&] { return registrar.receive(wire, client); }, 5000));
        const std::size_t via = wire.find("Via: ");
        const std::string viaLine = wire.substr(via, wire.find("\r\n", via) - via);
        registrar.send("SIP/2.0 200 OK\r\n" + viaLine +
                           "\r\nTo: <sip:alice@example.com>;tag=r1\r\nFrom: <sip:alice@example.com>;tag=c1\r\n"
                           "Call-ID: capture-register\r\nCSeq: 1 REGISTER\r\n"
                           "Contact: <sip:alice@127.0.0.1>;expires=600\r\nContent-Length: 0\r\n\r\n",
                       client);
        ASSERT_TRUE(pump->run_until([&] { return !responses.empty(); }, 5000));
        ASSERT_EQ(responses.back(), "200");
    }

    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<SipMessageCapture> capture = std::make_unique<SipMessageCapture>();
    Sip::transport_network network;
    Sip::global_info global;
    Sip::transport_settings settings;
    krel::shared_ptr<Sip::transport2> transport;
    std::unique_ptr<Sip::transaction> layer;
    std::vector<std::string> responses;
    Registrar registrar;
    sockaddr_in client{};
    std::vector<SipMessage> records;
};

TEST_F(CaptureFixture, ARegisterAndItsAnswerArriveWithDirectionAddressesTimeAndMaskedText) {
    capture->messageCallback = [this](SipMessage& m) { records.push_back(std::move(m)); };
    capture->setCaptureEnabled(true);
    const std::int64_t before = nowMicros();
    registerOnce();
    flush();
    const std::int64_t after = nowMicros();

    ASSERT_EQ(records.size(), 2u);
    const SipMessage& sent = records[0];
    const SipMessage& received = records[1];
    EXPECT_EQ(sent.direction, Direction::Outgoing);
    EXPECT_EQ(received.direction, Direction::Incoming);
    EXPECT_EQ(str(sent.text.view()).rfind("REGISTER sip:example.com SIP/2.0\r\n", 0), 0u) << str(sent.text.view());
    EXPECT_EQ(str(received.text.view()).rfind("SIP/2.0 200 OK\r\n", 0), 0u) << str(received.text.view());
    // The registrar got the credentials; the log never does.
    EXPECT_EQ(str(sent.text.view()).find(digest), std::string::npos) << str(sent.text.view());
    EXPECT_NE(str(sent.text.view()).find("Authorization: Digest"), std::string::npos);

    const address registrarAddress = ipv4(0x7F000001, registrar.port);
    const address clientAddress = ipv4(0x7F000001, ntohs(client.sin_port));
    for (const SipMessage* m : {&sent, &received}) {
        EXPECT_EQ(m->remoteAddress, registrarAddress) << str(krel::string::format("%{}", m->remoteAddress).view());
        EXPECT_EQ(m->localAddress, clientAddress) << str(krel::string::format("%{}", m->localAddress).view());
        EXPECT_GE(m->time, before);
        EXPECT_LE(m->time, after);
    }
    EXPECT_LE(sent.time, received.time);
}

// A TCP registrar of the test's own on 127.0.0.1: it takes one connection and answers the REGISTER.
class StreamRegistrar {
public:
    StreamRegistrar() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in here{};
        here.sin_family = AF_INET;
        here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here);
        ::listen(listener, 1);
        socklen_t length = sizeof here;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&here), &length);
        port = ntohs(here.sin_port);
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
    }
    ~StreamRegistrar() {
        if (connection >= 0)
            ::close(connection);
        ::close(listener);
    }
    // Accepts and reads, without blocking, until a whole header block has arrived.
    bool poll() {
        if (connection < 0) {
            socklen_t length = sizeof client;
            connection = ::accept(listener, reinterpret_cast<sockaddr*>(&client), &length);
            if (connection >= 0)
                ::fcntl(connection, F_SETFL, O_NONBLOCK);
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        return got.find("\r\n\r\n") != std::string::npos;
    }

    int listener = -1;
    int connection = -1;
    sockaddr_in client{};
    std::uint16_t port = 0;
    std::string got;
};

// Over a stream the answer has no datagram of its own: its record carries the text rebuilt from what
// the channel framed, with the connection's addresses.
TEST_F(CaptureFixture, ARegisterOverTcpAndItsAnswerAreCapturedBothWays) {
    capture->messageCallback = [this](SipMessage& m) { records.push_back(std::move(m)); };
    capture->setCaptureEnabled(true);
    StreamRegistrar tcp;
    layer->start_client_transaction(registerRequest(tcp.port, "tcp"));
    ASSERT_TRUE(pump->run_until([&] { return tcp.poll(); }, 5000));
    const std::size_t via = tcp.got.find("Via: ");
    const std::string viaLine = tcp.got.substr(via, tcp.got.find("\r\n", via) - via);
    const std::string answer = "SIP/2.0 200 OK\r\n" + viaLine +
                               "\r\nTo: <sip:alice@example.com>;tag=r1\r\nFrom: <sip:alice@example.com>;tag=c1\r\n"
                               "Call-ID: capture-register\r\nCSeq: 1 REGISTER\r\n"
                               "Contact: <sip:alice@127.0.0.1>;expires=600\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(::write(tcp.connection, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ASSERT_TRUE(pump->run_until([&] { return !responses.empty(); }, 5000));
    EXPECT_EQ(responses.back(), "200");
    flush();

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].direction, Direction::Outgoing);
    EXPECT_EQ(str(records[0].text.view()).rfind("REGISTER sip:example.com SIP/2.0\r\n", 0), 0u);
    EXPECT_EQ(str(records[0].text.view()).find(digest), std::string::npos);
    EXPECT_EQ(records[1].direction, Direction::Incoming);
    EXPECT_EQ(str(records[1].text.view()), answer);
    const address registrarAddress = ipv4(0x7F000001, tcp.port);
    const address clientAddress = ipv4(0x7F000001, ntohs(tcp.client.sin_port));
    for (const SipMessage& m : records) {
        EXPECT_EQ(m.remoteAddress, registrarAddress) << str(krel::string::format("%{}", m.remoteAddress).view());
        EXPECT_EQ(m.localAddress, clientAddress) << str(krel::string::format("%{}", m.localAddress).view());
    }
}

// Off (the state a capture starts in, and the state it is switched back to) nothing reaches the
// callback; on without a callback the entries are taken and dropped, and a callback installed later
// sees only what is logged after it.
TEST_F(CaptureFixture, OffDeliversNothingAndOnWithoutCallbackDropsTheEntries) {
    int calls = 0;
    capture->messageCallback = [&](SipMessage&) { ++calls; };
    registerOnce();
    flush();
    EXPECT_EQ(calls, 0);

    capture->setCaptureEnabled(true);
    capture->setCaptureEnabled(false);
    responses.clear();
    registerOnce();
    flush();
    EXPECT_EQ(calls, 0);

    capture->messageCallback = nullptr;
    capture->setCaptureEnabled(true);
    responses.clear();
    registerOnce();
    flush();
    capture->messageCallback = [&](SipMessage&) { ++calls; };
    flush();
    EXPECT_EQ(calls, 0);
}

// The transport's other entries (its trace lines share its scope and level) and every other scope
// never become records: only the message scope is taken, at any level.
TEST_F(CaptureFixture, OnlyTheTransportsMessageScopeIsTaken) {
    capture->messageCallback = [this](SipMessage& m) { records.push_back(std::move(m)); };
    capture->setCaptureEnabled(true);
    static constexpr krel::incident::scope elsewhere{"Elsewhere"};
    for (const krel::incident::scope* s : {&Sip::transport_scope, &elsewhere, &krel::incident::general_message}) {
        if (auto log = krel::incident::log_request_only(KREL_LOCATION, {}, *s)) {
            log.add_field("Direction", krel::string_ref("Outgoing"));
            log.details("OPTIONS sip:x SIP/2.0\r\n\r\n");
        }
        if (auto log = krel::incident::log_error(KREL_LOCATION, {}, *s))
            log.details("OPTIONS sip:x SIP/2.0\r\n\r\n");
    }
    if (auto log = krel::incident::log_warning(KREL_LOCATION, {}, Sip::transport_message_scope)) {
        log.add_field("Direction", krel::string_ref("incoming"));
        log.details("OPTIONS sip:y SIP/2.0\r\n\r\n");
    }
    flush();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(str(records[0].text.view()), "OPTIONS sip:y SIP/2.0\r\n\r\n");
    EXPECT_EQ(records[0].direction, Direction::Incoming);

    const auto on = SipMessageCapture::makeFilter(true);
    const auto off = SipMessageCapture::makeFilter(false);
    krel::incident::filter_input in;
    in.scope = &Sip::transport_message_scope;
    EXPECT_EQ((*on)(in), krel::incident::filter_result::deliver);
    EXPECT_EQ((*off)(in), krel::incident::filter_result::none);
    in.scope = &Sip::transport_scope;
    EXPECT_EQ((*on)(in), krel::incident::filter_result::none);
}

TEST(SipMessageCaptureRecord, DirectionWords) {
    const struct {
        const char* text; // null: no field
        Direction expected;
    } cases[] = {{"Outgoing", Direction::Outgoing}, {"OUTGOING", Direction::Outgoing}, {"incoming", Direction::Incoming},
                 {"Unspecified", Direction::Unspecified}, {"Sideways", Direction::Unspecified},
                 {"Outgoing ", Direction::Unspecified}, {"", Direction::Unspecified}, {nullptr, Direction::Unspecified}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        krel::incident::entry e;
        if (c.text)
            e.data.set("Direction", c.text);
        EXPECT_EQ(SipMessageCapture::recordOf(e).direction, c.expected);
    }
}

// The address fields as the transport writes them (the diagnostic form of an address) and as a
// person would.
TEST(SipMessageCaptureRecord, AddressFields) {
    address v6 = ipv4(0, 5061);
    ASSERT_TRUE(address::parse_ipv6(v6.ipv6, krel::string_ref("2001:db8::1")));
    address named = ipv4(0xC0000201, 5060);
    named.host = "sip.example.com";
    named.ipv6 = v6.ipv6;
    address bare;
    bare.host = "registrar.example.com";
    const struct {
        const char* text;
        address expected;
    } cases[] = {
        {"[2001:db8::1]:5061", v6},
        {"2001:DB8:0:0:0:0:0:1", [&] { address a = v6; a.port = 0; return a; }()},
        {"127.0.0.1:5060", ipv4(0x7F000001, 5060)},
        {"127.0.0.1", ipv4(0x7F000001, 0)},
        {"registrar.example.com", bare},
        {"sip.example.com/192.0.2.1/[2001:db8::1]:5060", named},
        {"(unspecified):5060", ipv4(0, 5060)},
        {"(unspecified)", address()},
        {"", address()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        record_fuzz_seed("sip_capture_address_fuzz", c.text);
        EXPECT_EQ(SipMessageCapture::parseAddress(krel::string_ref(c.text)), c.expected);
        // What the transport writes reads back as the address it wrote.
        const krel::string written = krel::string::format("%{}", c.expected);
        EXPECT_EQ(SipMessageCapture::parseAddress(written.view()), c.expected) << str(written.view());
    }
}

} // namespace
