// The UDP client link and its request processors over a scripted socket table on the fake clock: the
// retransmission schedule, the wait for the link, reconnection back-off, hostile datagrams, and owners
// that destroy the processor or the whole link from inside a completion.
#include "shared/UdpClient/UdpClientLink.h"
#include "shared/UdpClient/UdpRequestProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "log_test_support.h"
#include "scripted_datagram_sockets_test_support.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

namespace {

using Rurezizer::Network::Type;
using Rurezizer::UdpClient::AbstractPacket;
using Rurezizer::UdpClient::Link;
using Rurezizer::UdpClient::LinkBase;
using Rurezizer::UdpClient::RequestProcessor;
using State = LinkBase::State;

std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// "<id>\n<body>"; the id is what the link pairs by.
class TestPacket final : public AbstractPacket {
public:
    TestPacket(std::string id, std::string body) : _id(krel::string_ref(id)), _body(std::move(body)) {}
    const krel::string& requestId() const override { return _id; }
    krel::string serialize() const override {
        krel::string out(_id.view());
        out.push_back('\n');
        out.append(krel::string_ref(_body));
        return out;
    }
    const std::string& body() const { return _body; }

private:
    krel::string _id;
    std::string _body;
};

krel::auto_ptr<AbstractPacket> packet(const std::string& id, const std::string& body = "ping") {
    return krel::auto_ptr<AbstractPacket>(new TestPacket(id, body));
}

// Datagrams starting with "!" are not messages.
struct TestParser {
    static inline int parses = 0;
    static krel::auto_ptr<TestPacket> parse(krel::string_ref bytes) {
        ++parses;
        const std::string text = str(bytes);
        if (text.empty() || text[0] == '!')
            return {};
        const std::size_t newline = text.find('\n');
        return krel::auto_ptr<TestPacket>(new TestPacket(text.substr(0, newline),
                                                         newline == std::string::npos ? "" : text.substr(newline + 1)));
    }
};
using TestLink = Link<TestParser>;

using udp_test::Script;
using udp_test::ScriptedSockets;

struct Outcome {
    int calls = 0;
    std::string requestId;
    std::optional<std::string> responseBody; // empty: failed
};

class UdpClientLinkTest : public ::testing::Test {
protected:
    void SetUp() override { TestParser::parses = 0; }

    krel::shared_ptr<TestLink> makeLink(Type type = Type::Wifi) {
        krel::network::address server;
        server.ipv4 = 0x7F000001;
        server.port = 4999;
        return krel::make_shared<TestLink>(std::make_unique<ScriptedSockets>(script), type, server);
    }

    std::unique_ptr<RequestProcessor> start(const krel::shared_ptr<LinkBase>& link, const std::string& id,
                                            Outcome& outcome, const std::string& body = "ping") {
        auto p = std::make_unique<RequestProcessor>(link, packet(id, body));
        p->setCompletion([&outcome](krel::array<char> requestId, const AbstractPacket* response) {
            ++outcome.calls;
            outcome.requestId = str(requestId.view());
            if (response != nullptr)
                outcome.responseBody = static_cast<const TestPacket*>(response)->body();
        });
        p->sendAttempt();
        return p;
    }

    // Moves the fake clock to `ms` after the test's start, a millisecond at a time so that timers armed
    // on the way (they count from when they are armed) fire when they are due, and runs what became due.
    void at(std::int64_t ms) {
        ASSERT_GE(ms, now);
        pump.run_until_idle();
        while (now < ms) {
            clock.advance_ms(1);
            ++now;
            pump.run_until_idle();
        }
    }

    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    Script script;
    std::int64_t now = 0;
};

TEST_F(UdpClientLinkTest, UnansweredRequestIsSentOnScheduleAndFailsAfterTheLastWait) {
    auto link = makeLink();
    EXPECT_EQ(link->state(), State::Connecting) << "the constructor starts connecting";
    pump.run_until_idle();
    ASSERT_EQ(link->state(), State::Up);

    Outcome outcome;
    auto p = start(link, "r1", outcome);
    const struct {
        std::int64_t at;
        std::size_t writes;
        int completions;
    } steps[] = {{0, 1, 0},    {499, 1, 0},  {500, 2, 0},  {1499, 2, 0},   {1500, 3, 0},    {2999, 3, 0},
                 {3000, 4, 0}, {5000, 5, 0}, {7500, 6, 0}, {10499, 6, 0}, {10500, 6, 1}, {30000, 6, 1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        at(step.at);
        EXPECT_EQ(script.written.size(), step.writes);
        EXPECT_EQ(outcome.calls, step.completions);
    }
    EXPECT_EQ(outcome.requestId, "r1");
    EXPECT_FALSE(outcome.responseBody.has_value());
    EXPECT_EQ(p->attempts(), RequestProcessor::maxAttempts);
}

TEST_F(UdpClientLinkTest, MatchingResponseCompletesOnceAndLateCopiesFindNoRequest) {
    auto link = makeLink();
    pump.run_until_idle();
    Outcome outcome;
    auto p = start(link, "r1", outcome);
    at(500);
    script.deliver("other\nfor someone else");
    script.deliver("r1\nanswer");
    script.deliver("r1\nduplicate");
    pump.run_until_idle();
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.responseBody.has_value());
    EXPECT_EQ(*outcome.responseBody, "answer");
    EXPECT_EQ(TestParser::parses, 3);

    // No more sends and no second completion once answered.
    at(20000);
    EXPECT_EQ(script.written.size(), 2u);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(link->state(), State::Up);
}

TEST_F(UdpClientLinkTest, RequestWaitsForTheLinkAndFailsWhenItNeverComesUp) {
    // Comes up late: the first datagram goes out when the link is Up, and that attempt counts.
    {
        auto link = makeLink(Type::None);
        EXPECT_EQ(link->state(), State::Down);
        EXPECT_EQ(script.created, 0) << "no network: no socket";
        Outcome outcome;
        auto p = start(link, "late", outcome);
        at(3000);
        EXPECT_TRUE(script.written.empty());
        link->setNetworkType(Type::Cellular);
        EXPECT_EQ(link->state(), State::Connecting);
        pump.run_until_idle();
        ASSERT_EQ(script.written.size(), 1u);
        EXPECT_EQ(p->attempts(), 1);
        // The wait armed at the first refusal would have failed the request at 10500 ms.
        at(10501);
        EXPECT_EQ(script.written.size(), 6u);
        EXPECT_EQ(outcome.calls, 0) << "the successful write disarmed the wait";
        at(3000 + 10500);
        EXPECT_EQ(outcome.calls, 1);
    }
    // Never comes up: failed 10500 ms after the first refused write.
    script.written.clear();
    script.connectFails = true;
    auto link = makeLink();
    pump.run_until_idle();
    EXPECT_EQ(link->state(), State::Connecting) << "a failed connect keeps the link connecting";
    const std::int64_t begin = now;
    Outcome outcome;
    auto p = start(link, "never", outcome);
    at(begin + 10499);
    EXPECT_EQ(outcome.calls, 0);
    at(begin + 10500);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.responseBody.has_value());
    EXPECT_TRUE(script.written.empty());
    EXPECT_GE(script.created, 5) << "connects are retried every 2000 ms meanwhile";
}

TEST_F(UdpClientLinkTest, LinkUpAfterTheLastAttemptFailsAtOnceWithoutASeventhWrite) {
    auto link = makeLink();
    pump.run_until_idle();
    Outcome outcome;
    auto p = start(link, "r1", outcome);
    at(7500);
    ASSERT_EQ(script.written.size(), 6u);
    link->setNetworkType(Type::Wifi); // reconnects: Connecting, then Up again
    pump.run_until_idle();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(script.written.size(), 6u);
}

TEST_F(UdpClientLinkTest, TransportErrorsBackOffAndAReceivedDatagramResetsTheDelay) {
    auto link = makeLink();
    pump.run_until_idle();
    ASSERT_EQ(link->state(), State::Up);
    // Each round: a failed socket takes the link Down; the reconnect is due after the delay shown.
    for (const std::int64_t delay : {250, 500, 1000, 1000}) {
        SCOPED_TRACE(delay);
        const int socketsBefore = script.created;
        script.fail();
        pump.run_until_idle();
        ASSERT_EQ(link->state(), State::Down);
        EXPECT_TRUE(link->reconnectPending());
        at(now + delay - 1);
        EXPECT_EQ(script.created, socketsBefore);
        at(now + 1);
        EXPECT_EQ(script.created, socketsBefore + 1);
        EXPECT_EQ(link->state(), State::Up);
    }
    script.deliver("x\nnobody asked");
    pump.run_until_idle();
    EXPECT_EQ(link->reconnectDelayMs(), LinkBase::initialReconnectDelayMs);

    // A short write is a transport error too; the request waits for the link and goes out again
    // once it is back.
    Outcome outcome;
    script.shortWrites = 1;
    auto p = start(link, "r1", outcome);
    EXPECT_EQ(link->state(), State::Down);
    EXPECT_EQ(p->attempts(), 0);
    at(now + 250);
    EXPECT_EQ(p->attempts(), 1);
    EXPECT_EQ(script.written.size(), 2u);
}

TEST_F(UdpClientLinkTest, NetworkChangesReopenOrStayDown) {
    auto link = makeLink();
    pump.run_until_idle();
    const int first = link->socketId();
    // An unchanged type still reopens, and resets the back-off.
    script.fail();
    pump.run_until_idle();
    at(now + 250);
    EXPECT_EQ(link->reconnectDelayMs(), 500);
    link->setNetworkType(Type::Wifi);
    EXPECT_EQ(link->reconnectDelayMs(), LinkBase::initialReconnectDelayMs);
    pump.run_until_idle();
    EXPECT_NE(link->socketId(), first);
    EXPECT_EQ(link->state(), State::Up);

    // None while a reconnect is pending: the reconnect stays and, when it fires, stays down.
    script.fail();
    pump.run_until_idle();
    ASSERT_TRUE(link->reconnectPending());
    link->setNetworkType(Type::None);
    EXPECT_EQ(link->state(), State::Down);
    EXPECT_EQ(link->socketId(), -1);
    EXPECT_TRUE(link->reconnectPending());
    const int created = script.created;
    at(now + 1000);
    EXPECT_FALSE(link->reconnectPending());
    EXPECT_EQ(link->state(), State::Down);
    EXPECT_EQ(script.created, created);

    // A socket that cannot be made keeps the link Connecting and tries again every 2000 ms.
    script.createFails = true;
    link->setNetworkType(Type::Wifi);
    EXPECT_EQ(link->state(), State::Connecting);
    script.createFails = false;
    at(now + 1999);
    EXPECT_EQ(link->state(), State::Connecting);
    at(now + 1);
    EXPECT_EQ(link->state(), State::Up);
}

TEST_F(UdpClientLinkTest, StateObserversMayReopenOrDestroyTheLinkWhileItReports) {
    // An observer that reopens on Down supersedes the reconnect the transport error would schedule.
    {
        auto link = makeLink();
        pump.run_until_idle();
        std::vector<State::Type> seen;
        int owner = 0;
        link->addStateObserver(&owner, [&](State::Type state) {
            seen.push_back(state);
            if (state == State::Down)
                link->setNetworkType(Type::Cellular);
        });
        int later = 0;
        std::vector<State::Type> seenLater;
        link->addStateObserver(&later, [&](State::Type state) { seenLater.push_back(state); });
        script.fail();
        pump.run_until_idle();
        EXPECT_FALSE(link->reconnectPending());
        EXPECT_EQ(link->state(), State::Up);
        EXPECT_EQ(seen, (std::vector<State::Type>{State::Down, State::Connecting, State::Up}));
        // The later observer saw the newer state when its turn came for the Down report.
        EXPECT_EQ(seenLater, (std::vector<State::Type>{State::Connecting, State::Connecting, State::Up}));
        link->removeStateObserver(&owner);
        link->removeStateObserver(&later);
    }
    // An observer that drops the last reference destroys the link inside its own report.
    {
        krel::shared_ptr<LinkBase> link = makeLink();
        pump.run_until_idle();
        int owner = 0;
        int calls = 0;
        link->addStateObserver(&owner, [&](State::Type state) {
            ++calls;
            if (state == State::Down)
                link = {};
        });
        int second = 0;
        link->addStateObserver(&second, [&](State::Type) { ADD_FAILURE() << "called after the link was gone"; });
        const int created = script.created;
        script.fail();
        pump.run_until_idle();
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(link);
        at(now + 5000);
        EXPECT_EQ(script.created, created) << "a destroyed link schedules no reconnect";
    }
}

TEST_F(UdpClientLinkTest, HostileDatagramsAreDroppedAndReadingGoesOn) {
    auto link = makeLink();
    pump.run_until_idle();
    Outcome outcome;
    auto p = start(link, "r1", outcome);
    const std::string oversized = "r1\n" + std::string(LinkBase::maxDatagramBytes + 1 - 3, 'x');
    ASSERT_EQ(oversized.size(), 2048u);
    const std::string largest = "zz\n" + std::string(LinkBase::maxDatagramBytes - 3, 'y');
    script.deliver(oversized);
    script.deliver("!corrupt");
    script.deliver(largest);
    script.deliver(std::string("r1\nwith\0nul", 11));
    pump.run_until_idle();
    // A datagram of no bytes, or a readable notice with nothing to read, on a socket that is still
    // connected: no transport error, so a peer cannot force reconnects.
    script.deliver("");
    pump.run_until_idle();
    script.wake();
    pump.run_until_idle();
    EXPECT_EQ(TestParser::parses, 3) << "the oversized datagram is never parsed";
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(*outcome.responseBody, std::string("with\0nul", 8));
    EXPECT_EQ(link->state(), State::Up) << "dropped datagrams are no transport error";
    EXPECT_EQ(script.created, 1);

    // A flood is read in bounded turns; every datagram is still read, none is lost.
    for (int i = 0; i < 3 * LinkBase::maxReadsPerWakeUp; ++i)
        script.deliver("n\nflood");
    pump.run_until_idle();
    EXPECT_TRUE(script.inbox.empty());
    EXPECT_EQ(TestParser::parses, 3 + 3 * LinkBase::maxReadsPerWakeUp);
    EXPECT_EQ(link->state(), State::Up);
}

TEST_F(UdpClientLinkTest, FirstHandlerForAnIdWins) {
    auto link = makeLink();
    pump.run_until_idle();
    Outcome first;
    Outcome second;
    auto a = start(link, "same", first, "a");
    auto b = start(link, "same", second, "b");
    script.deliver("same\nanswer");
    pump.run_until_idle();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    // The first completed and removed its handler; the second registers again on its next attempt.
    at(500);
    script.deliver("same\nagain");
    pump.run_until_idle();
    EXPECT_EQ(second.calls, 1);
}

TEST_F(UdpClientLinkTest, OwnerMayDestroyProcessorAndLinkFromInsideTheCompletion) {
    // The owner holds the only link reference besides the processors: dropping both inside the
    // completion destroys the link while its read loop runs.
    krel::shared_ptr<LinkBase> link = makeLink();
    pump.run_until_idle();
    std::unique_ptr<RequestProcessor> p(new RequestProcessor(link, packet("r1")));
    int calls = 0;
    p->setCompletion([&](krel::array<char>, const AbstractPacket* response) {
        ++calls;
        EXPECT_NE(response, nullptr);
        p.reset();
        link = {};
    });
    p->sendAttempt();
    script.deliver("r1\nanswer");
    script.deliver("r1\nafter the link is gone");
    pump.run_until_idle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(p);
    EXPECT_EQ(script.closed.size(), 1u) << "the destroyed link closed its socket";
    EXPECT_EQ(script.inbox.size(), 1u) << "nothing was read after the link was gone";

    // A processor destroyed before its completion never calls it; its timers are gone.
    auto again = makeLink();
    pump.run_until_idle();
    Outcome outcome;
    auto q = start(again, "r2", outcome);
    q.reset();
    at(now + 20000);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(script.written.size(), 2u);
}

// Collects the "Payload" fields of the link's datagram log entries.
class PayloadRecorder final : public krel::incident::consumer {
public:
    PayloadRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (const krel::stable_array<char>* payload = e->find("Payload"))
            payloads.push_back(str(payload->view()));
    }
    std::vector<std::string> payloads;
};

TEST_F(UdpClientLinkTest, LoggedPayloadsHideCredentialsAndTokens) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"REGISTERED\r\nAuthorization: Digest username=\"u\", response=\"abc\"\r\n\r\n",
         "REGISTERED\r\nAuthorization: Digest *****\r\n\r\n"},
        {"X\r\nDevice-Token-Other: 0123abcd\r\nsignature: c2ln\r\nApp-Id: app\r\n",
         "X\r\nDevice-Token-Other: *****\r\nsignature: *****\r\nApp-Id: app\r\n"},
        {"X\nDevice-Token:tok", "X\nDevice-Token: *****"},
        {"no headers at all", "no headers at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(str(Rurezizer::UdpClient::maskedPayloadText(krel::string_ref(c.in)).view()), c.out);
    }

    // What the link itself logs, both ways.
    PayloadRecorder log;
    auto link = makeLink();
    pump.run_until_idle();
    Outcome outcome;
    auto p = start(link, "r1", outcome, "Device-Token: secret-token\nAuthorization: Digest response=\"zz\"");
    script.deliver("r1\nDevice-Token: secret-token");
    pump.run_until_idle();
    log.flush(krel::make_message([] {}));
    pump.run_until_idle();
    ASSERT_GE(log.payloads.size(), 2u);
    for (const std::string& payload : log.payloads) {
        EXPECT_EQ(payload.find("secret-token"), std::string::npos) << payload;
        EXPECT_EQ(payload.find("zz"), std::string::npos) << payload;
    }
}

} // namespace
