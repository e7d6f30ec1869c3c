// The relay's link over real UDP sockets against a python3 fake relay on 127.0.0.1 (started and stopped
// by the test): requests as the relay receives them, answers with call reports, retransmission until
// an answer, hostile datagrams in front of the answer, and the unanswered schedule on the fake clock.
#include "shared/Pelso/PelsoPacket.h"
#include "shared/UdpClient/UdpRequestProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_time.h"
#include "no_interfaces_test_support.h"
#include "pelso_fake_relay_test_support.h"
#include "python_test_support.h"
#include "wait_test_support.h"

namespace {

using Rurezizer::Pelso::Packet;
using Rurezizer::Pelso::RelayLink;
using Rurezizer::UdpClient::AbstractPacket;
using Rurezizer::UdpClient::LinkBase;
using Rurezizer::UdpClient::RequestProcessor;

// Runs a relay link against a scripted UDP peer and checks what crosses the socket in both
// directions. Each test creates the message pump, builds a request whose selector chooses the
// script's behaviour, and hands it to start, which brings the link up and sends it. The completion
// callback fills the shared outcome, which the tests poll by running the pump. The relay's own
// record of received datagrams gives the other half of the evidence. Where the retry schedule is
// measured, a fake clock must be in place before the pump.
std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Answers by the request's "Selector": "silent" never, "third" the third copy of a request id,
// "hostile" after a burst of broken datagrams (once), "empty" after a datagram of no bytes and a
// datagram "go" from anyone, anything else at once. Every datagram received
// is logged in hexadecimal, one per line.
const char* const relayScript = R"PY(
copies = {}
hostile_sent = False
body = ('<Response><IncomingCalls>'
        '<Call Serial="7" Timestamp="1700000007" UserName="alice" Domain="example.org" DomainPort="5061" '
        'MissedReason="AnsweredElsewhere" CallId="c7" Media="audio"/>'
        '<Call Serial="3" Timestamp="1700000003" UserName="bob" UserDisplayName="Bob &amp; Co"/>'
        '</IncomingCalls><PendingCalls><Call Timestamp="1700000009" CallId="p1" MissedReason="RejectedByDnd"/>'
        '</PendingCalls><PendingTextMessages Count="2"/></Response>')
while True:
    peer, name, headers = receive()
    rid = headers.get("RequestId", "")
    selector = headers.get("Selector", "")
    copies[rid] = copies.get(rid, 0) + 1
    send = lambda b: s.sendto(b, peer)
    if selector == "silent" or (selector == "third" and copies[rid] < 3):
        continue
    if selector == "hostile" and not hostile_sent:
        hostile_sent = True
        head = (name + "-OK\r\nRequestId: " + rid + "\r\nTruncated: yes\r\n\r\n").encode()
        send(head + b"x" * (2048 - len(head)))
        send(name.encode())
        send(b"R\r\n:x\r\nRequestId: " + rid.encode() + b"\r\n\r\n")
        send(b"R\0\r\nRequestId: \0" + rid.encode() + b"\r\n\r\n\0\0")
        send((name + "-OK\r\nRequestId: other\r\n\r\n<r><PendingTextMessages Count=\"12x\"/>"
              "<IncomingCalls><Call Serial=\"99999999999999999999\"/></IncomingCalls></r>").encode())
        send(("R\r\nRequestId: nobody\r\n\r\n" + "<a>" * 600).encode())
        send(b"")
    if selector == "empty" and copies[rid] == 1:
        send(b"")
        # The answer waits for the test's word that the link read the empty datagram on its own.
        while receive()[1] != "go":
            pass
    send((name + "-OK\r\nRequestId: " + rid + "\r\nTimestamp: 1700000100\r\nFinal: yes\r\n\r\n" + body).encode())
)PY";

using pelso_test::FakeRelay;

// Counts the link's warnings about dropped datagrams.
class DropRecorder final : public krel::incident::consumer {
public:
    // The filter accepts each entry whatever its level or source, so the selection happens in
    // consume by message text alone.
    DropRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    // The substrings must match the link's log wording: if a message is reworded there, its
    // counter stays 0 and the hostile test fails although the link behaves the same.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        const std::string m = str(e->message.view());
        if (m.find("dropped oversized datagram") != std::string::npos)
            ++oversized;
        if (m.find("received corrupt packet") != std::string::npos)
            ++corrupt;
        if (m.find("readable socket yielded no datagram") != std::string::npos)
            ++emptyReads;
    }
    int oversized = 0;
    int corrupt = 0;
    int emptyReads = 0;
};

// calls counts completions rather than flagging one, so a request that completes twice shows up as
// 2. response stays null when the completion brought no packet, which is how a timeout looks.
struct Outcome {
    int calls = 0;
    std::unique_ptr<Packet> response;
};

class PelsoRelayFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves the pointers below null; TearDown still runs and only resets them, which
        // null pointers allow.
        if (!krel::test::have_python3())
            GTEST_SKIP() << "python3 is not installed";
        ASSERT_TRUE(folder.valid());
        relay = std::make_unique<FakeRelay>(folder, relayScript);
        server.ipv4 = 0x7F000001;
        server.port = relay->port();
        ASSERT_NE(server.port, 0);
    }
    // Users go before what they use: the processor was given the link, and the link was built on a
    // reference to the communicator. The pump and the clock outlast all of them, since they go
    // only with the fixture's members.
    void TearDown() override {
        processor.reset();
        link = {};
        communicator.reset();
        relay.reset();
    }

    krel::auto_ptr<Packet> request(const char* selector) {
        Rurezizer::Pelso::RequestContext c;
        c.selector = selector;
        c.checksum = "0123456789ABCDEF0123456789ABCDEF01234567";
        c.platform = "Linux";
        c.credentials.deviceTokens[0] = "device-token";
        c.credentials.appIds[0] = "app";
        c.credentials.deviceTokens[1] = "device-token";
        c.credentials.appIds[1] = "app";
        return Rurezizer::Pelso::aboutToRegisterRequest(c, 60, "tunnel");
    }

    // After the pump (and the fake clock) exist.
    void start(krel::auto_ptr<Packet> packet) {
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        communicator = std::make_unique<krel::network::communicator2>(std::move(env));
        link = krel::make_shared<RelayLink>(*communicator, Rurezizer::Network::Type::Wifi, server);
        ASSERT_TRUE(pump->run_until([&] { return link->state() == LinkBase::State::Up; }, 10000));
        send(std::move(packet));
    }

    // A new request on the link, in place of the one before.
    void send(krel::auto_ptr<Packet> packet) {
        // Resetting first makes calls start at 0 for the new request. Without it, a second send in
        // the same test would find calls already at 1 and its wait would end at once.
        outcome = Outcome{};
        processor = std::make_unique<RequestProcessor>(link, krel::auto_ptr<AbstractPacket>(std::move(packet)));
        // The callback gets only a pointer to the response, so the packet is copied for checks
        // made after it returns. The cast relies on the link producing Pelso packets.
        processor->setCompletion([this](krel::array<char>, const AbstractPacket* response) {
            ++outcome.calls;
            if (response != nullptr)
                outcome.response = std::make_unique<Packet>(*static_cast<const Packet*>(response));
        });
        processor->sendAttempt();
    }

    std::string header(const char* name) const {
        const Rurezizer::Pelso::Header* h = outcome.response ? outcome.response->findHeader(name) : nullptr;
        return h != nullptr ? str(h->value.view()) : "<none>";
    }

    krel_test::temp_folder folder;
    std::unique_ptr<FakeRelay> relay;
    krel::network::address server;
    // Members are destroyed in reverse order, so declaring the clock above the pump also keeps it
    // alive until the pump is gone.
    std::optional<krel::time::fake_clock> clock; // before the pump when a test uses it
    std::unique_ptr<krel::message_pump> pump;
    std::unique_ptr<krel::network::communicator2> communicator;
    krel::shared_ptr<RelayLink> link;
    std::unique_ptr<RequestProcessor> processor;
    Outcome outcome;
};

TEST_F(PelsoRelayFakeTest, RelaySeesTheRequestAsWrittenAndItsAnswerCarriesTheCalls) {
    pump = std::make_unique<krel::message_pump>();
    krel::auto_ptr<Packet> r = request("answer");
    // Serialized before start takes the packet away, to compare with the bytes the relay received.
    const std::string wire = str(r->serialize().view());
    start(std::move(r));
    ASSERT_TRUE(pump->run_until([&] { return outcome.calls > 0; }, 10000));
    ASSERT_TRUE(outcome.response);
    const Packet& p = *outcome.response;
    EXPECT_EQ(str(p.name.view()), "ABOUT-TO-REGISTER-OK");
    EXPECT_EQ(header("Final"), "yes");
    EXPECT_EQ(header("Timestamp"), "1700000100");
    ASSERT_EQ(p.incomingCalls.size(), 2);
    // The script lists serial 7 before serial 3, so finding 3 first shows that the parsed calls
    // are not left in wire order.
    EXPECT_EQ(str(p.incomingCalls[0].serial.view()), "3");
    EXPECT_EQ(str(p.incomingCalls[0].userDisplayName.view()), "Bob & Co");
    // Domain "example.org" and DomainPort "5061" arrive as separate attributes and are joined with
    // a colon.
    EXPECT_EQ(str(p.incomingCalls[1].domain.view()), "example.org:5061");
    EXPECT_EQ(p.incomingCalls[1].kind, Rurezizer::Pelso::CallInfo::AnsweredElsewhere);
    ASSERT_EQ(p.pendingCalls.size(), 1);
    // The call's MissedReason is "RejectedByDnd", yet its place in PendingCalls decides the kind.
    EXPECT_EQ(p.pendingCalls[0].kind, Rurezizer::Pelso::CallInfo::Pending);
    EXPECT_EQ(p.pendingTextMessages, 2);

    const std::vector<std::string> seen = relay->datagrams();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], wire);
}

TEST_F(PelsoRelayFakeTest, UnansweredCopiesAreSentAgainUntilTheRelayAnswers) {
    pump = std::make_unique<krel::message_pump>();
    start(request("third"));
    ASSERT_TRUE(pump->run_until([&] { return outcome.calls > 0; }, 10000));
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(header("Final"), "yes");
    // The script counts copies per request id and ignores the first two, so the third is answered
    // only if retransmissions keep the id.
    EXPECT_EQ(processor->attempts(), 3);
    const std::vector<std::string> seen = relay->datagrams();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], seen[0]) << "a retransmission is the same datagram";
}

TEST_F(PelsoRelayFakeTest, HostileDatagramsBeforeTheAnswerAreDropped) {
    pump = std::make_unique<krel::message_pump>();
    DropRecorder drops;
    start(request("hostile"));
    const std::int32_t socket = link->socketId();
    ASSERT_TRUE(pump->run_until([&] { return outcome.calls > 0; }, 10000));
    EXPECT_EQ(link->socketId(), socket) << "no datagram, the empty one included, made the link reconnect";
    EXPECT_EQ(link->state(), LinkBase::State::Up);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(header("Final"), "yes");
    // That datagram carries the expected name and the real request id, so accepting it would have
    // completed the request with Truncated set to "yes".
    EXPECT_EQ(header("Truncated"), "<none>") << "the 2048-byte datagram was never parsed";

    // A datagram of no bytes alone in its wake-up: the relay answers only once the link has read it.
    send(request("empty"));
    ASSERT_TRUE(pump->run_until([&] { return drops.emptyReads > 0; }, 10000));
    // The script's loop discards whatever arrives before "go", repeated copies of the request
    // included. The answer still reaches the link, because the peer address was taken before the
    // loop.
    relay->sendTo("go\r\n\r\n");
    ASSERT_TRUE(pump->run_until([&] { return outcome.calls > 0; }, 10000));
    EXPECT_EQ(header("Final"), "yes");
    EXPECT_EQ(link->socketId(), socket);

    // Flushing and then idling the pump lets warnings still on their way reach consume before the
    // counters are read.
    drops.flush(krel::make_message([] {}));
    pump->run_until_idle();
    // Exactly one, because the script sends its burst once even if the request is repeated. The
    // corrupt count has only a lower bound, as several datagrams in the burst are malformed in
    // different ways.
    EXPECT_EQ(drops.oversized, 1);
    EXPECT_GE(drops.corrupt, 1);
}

TEST_F(PelsoRelayFakeTest, SilentRelayGetsSixCopiesAndTheRequestFailsAt10500Ms) {
    clock.emplace();
    pump = std::make_unique<krel::message_pump>();
    start(request("silent"));
    // Writes are synchronous, so the relay has each copy soon after its due time.
    const struct {
        // Due times add up from waits that grow by 500 ms: 500, 1000, 1500, 2000, 2500. The sixth
        // copy at 7500 is followed by a wait of 3000, which gives the failure at 10500.
        std::int64_t at;
        std::size_t copies;
    } due[] = {{0, 1}, {500, 2}, {1500, 3}, {3000, 4}, {5000, 5}, {7500, 6}};
    std::int64_t now = 0;
    for (const auto& d : due) {
        SCOPED_TRACE(d.at);
        while (now < d.at) {
            // Single-millisecond steps let each timer run at its own due time; one large jump
            // could run it late and shift the waits that follow.
            clock->advance_ms(1);
            ++now;
            pump->run_until_idle();
        }
        // The relay is a separate process that the fake clock does not drive, so its log has to be
        // awaited in real time.
        EXPECT_TRUE(krel_test::wait_until([&] { return relay->datagrams().size() == d.copies; }));
        EXPECT_EQ(outcome.calls, 0);
    }
    // Stops at the last millisecond at which the request must still be pending, so the single step
    // after it pins the failure to 10500 exactly.
    while (now < 10499) {
        clock->advance_ms(1);
        ++now;
        pump->run_until_idle();
    }
    EXPECT_EQ(outcome.calls, 0);
    clock->advance_ms(1);
    pump->run_until_idle();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.response);
    EXPECT_EQ(relay->datagrams().size(), 6u);
}

} // namespace
