// A push-mode account of the headless SDK, from settings.sxml, between a python3 fake relay and
// kamailio (all started by the test on 127.0.0.1 and stopped by their PIDs): before it registers, the
// SDK asks the relay for the registration and waits until the relay lets go; once registered it
// reports the lease; then baresip's call through kamailio reaches the SDK directly, rings, is
// answered, hung up and buried.

#include "sdk_call_baresip_test_support.h"

#include "pelso_fake_relay_test_support.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace sdk_call_test;

// Lets the registration go at once and acknowledges every report.
const char* const relayScript = R"PY(
while True:
    peer, name, headers = receive()
    rid = headers.get("RequestId", "")
    answer = {"ABOUT-TO-REGISTER": "ABOUT-TO-REGISTER-OK", "REGISTERED": "REGISTERED-ACK"}.get(name, name + "-WHAT")
    s.sendto((answer + "\r\nRequestId: " + rid + "\r\n\r\n").encode(), peer)
)PY";

using pelso_test::firstLine;
const auto& header = pelso_test::headerOf;

// The relay's requests by name, one per request id (resends left out), in order.
std::vector<std::string> requestsHeard(const pelso_test::FakeRelay& relay) {
    std::vector<std::string> names, ids;
    for (const std::string& d : relay.datagrams()) {
        const std::string id = header(d, "RequestId");
        if (std::find(ids.begin(), ids.end(), id) != ids.end())
            continue;
        ids.push_back(id);
        names.push_back(firstLine(d));
    }
    return names;
}

const std::string* firstRequestNamed(const std::vector<std::string>& datagrams, const std::string& name) {
    for (const std::string& d : datagrams)
        if (firstLine(d) == name)
            return &d;
    return nullptr;
}

TEST(SdkCallRelay, APushAccountTakesItsRegistrationFromTheRelayAndThenTakesACall) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    if (!krel::test::have_python3())
        GTEST_SKIP() << "python3 is not installed";
    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    pelso_test::FakeRelay relay(folder, relayScript);
    ASSERT_NE(relay.port(), 0);

    PeersOptions peers;
    peers.incomingCallsMode = "push";
    peers.accountSettings = "<pelsoHost>127.0.0.1:" + std::to_string(relay.port()) +
                            "</pelsoHost><pelsoHostPrefixBitLength>0</pelsoHostPrefixBitLength>"
                            "<pelsoExpires>60</pelsoExpires>";
    withRegisteredPeers(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
            // The fixture saw the account Registered: the relay was asked first, and hears of the
            // registration with its lease.
            ASSERT_TRUE(runUntil(sdk, [&] {
                const std::vector<std::string> heard = requestsHeard(relay);
                return std::find(heard.begin(), heard.end(), "REGISTERED") != heard.end();
            })) << ::testing::PrintToString(requestsHeard(relay));
            const std::vector<std::string> heard = requestsHeard(relay);
            ASSERT_GE(heard.size(), 2u);
            EXPECT_EQ(heard[0], "ABOUT-TO-REGISTER") << ::testing::PrintToString(heard);
            const std::vector<std::string> datagrams = relay.datagrams();
            const std::string* ask = firstRequestNamed(datagrams, "ABOUT-TO-REGISTER");
            const std::string* report = firstRequestNamed(datagrams, "REGISTERED");
            ASSERT_TRUE(ask && report);
            // The account's selector, as the start completed the stored account.
            Registrator::Agent* agent = sipAgent();
            ASSERT_NE(agent, nullptr);
            const krel::xml::tree& account = agent->getAccount().document();
            const std::int32_t at = account.find_node_index(krel::string_ref("selector"));
            ASSERT_GE(at, 0);
            const std::string selector(account.nodes[at].data.view());
            EXPECT_FALSE(selector.empty());
            EXPECT_EQ(header(*ask, "Selector"), selector);
            EXPECT_EQ(header(*report, "Selector"), selector);
            EXPECT_EQ(header(*report, "Expires"), "60");

            // The call comes straight from kamailio to the registered account.
            const OnlyCall ringing = ringFromBob(sdk, bob);
            ASSERT_TRUE(ringing.event);
            EXPECT_EQ(ringing.event->accountId, krel::string_ref("acc1"));
            ASSERT_TRUE(answerFromSdk(sdk, bob, ringing.event));
            hangUpAndBury(sdk, bob, ringing.event);
        },
        peers);
}

} // namespace
