// The account's user agent on its own UDP transport asks sipp on 127.0.0.1 (standing where the
// account's proxy stands) for the capabilities of three addresses: sipp holds each answer a while, so
// the OPTIONS would overlap as far as they are let; no more than two are ever outstanding, the third
// leaves once one is answered, and every address ends Available with sipp's Contact parameters.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sip_UserAgent.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "sip_loopback_user_agent.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

class SipPeerCapabilitiesPeer : public ::testing::Test {
protected:
    SipPeerCapabilitiesPeer() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~SipPeerCapabilitiesPeer() override {
        ua.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::unique_ptr<UserAgent> ua;
};

TEST_F(SipPeerCapabilitiesPeer, three_queries_keep_at_most_two_options_outstanding_and_all_end_available) {
    const std::string scenario = std::string(SIPLIB_TEST_DATA_DIR) + "/sipp/options_capabilities_uas.xml";
    sipp_process sipp({"-sf", scenario, "-i", "127.0.0.1", "-m", "3", "-t", "u1", "-nostdin", "-timeout", "20s",
                       "-timeout_error"});

    Settings s = account_settings();
    ua = make_loopback_user_agent(global, sipp.port(), "udp", std::move(s));
    PeerCapabilities& peers = ua->peerCapabilities();
    std::vector<std::string> changed;
    int notices = 0;
    std::function<void()> arm = [&] {
        peers.notifyChanged(krel::make_message([&] {
            ++notices;
            krel::array<krel::string> taken;
            peers.takeChangedAddresses(taken);
            for (const krel::string& t : taken)
                changed.push_back(str(t.view()));
            arm();
        }));
    };
    arm();

    const std::vector<std::string> addresses{"sip:carol@example.com", "sip:dave@example.com",
                                             "sip:erin@example.com"};
    for (const std::string& a : addresses)
        peers.query(bytes_of(a));
    EXPECT_EQ(peers.runningCount(), 2);
    EXPECT_EQ(peers.queuedCount(), 1);

    // Watched on every turn of the loop: the engine's client requests are the OPTIONS in flight.
    int most = 0;
    bool overlapped = false;
    const bool done = pump->run_until(
        [&] {
            const int now = ua->engine().clientRequestCount();
            most = std::max(most, now);
            overlapped = overlapped || (now == 2 && peers.queuedCount() == 1);
            return changed.size() == addresses.size();
        },
        20000);
    ASSERT_TRUE(done) << sipp.output();
    EXPECT_LE(most, 2);
    EXPECT_TRUE(overlapped) << "the first two were outstanding together while the third waited";
    EXPECT_EQ(changed.size(), addresses.size());
    for (const std::string& a : addresses) {
        SCOPED_TRACE(a);
        EXPECT_EQ(std::count(changed.begin(), changed.end(), a), 1);
        EXPECT_EQ(peers.status(bytes_of(a)), PeerCapabilities::Status::Available);
        const PeerCapabilities::Capabilities& got = peers.capabilities(bytes_of(a));
        EXPECT_NE(got.find("video"), nullptr);
        EXPECT_NE(got.find("audio"), nullptr);
        EXPECT_NE(got.find("+sip.instance"), nullptr);
    }
    EXPECT_EQ(changed.back(), addresses[2]) << "the queued one is answered last";
    EXPECT_GE(notices, 1);
    // The message refers to this body's locals.
    peers.cancelChanged();

    EXPECT_TRUE(pump->run_until([&] { return sipp.exited(); }, 20000));
    EXPECT_EQ(sipp.status(), 0) << sipp.output();
}

} // namespace
} // namespace Sip
