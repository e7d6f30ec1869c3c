// A network change in the middle of a call of the glue layer, in a network namespace of the test's
// own: two accounts call each other over SIP on 127.0.0.1, their media on addresses of a veth link
// (each account's sessions read the platform's interface detector, and a rating function keeps the
// account's own subnet). Then the address A's media uses goes away and another comes: A's user agent
// hears the detector's change (watchNetworkChanges), its call makes a new offer (a re-INVITE naming the
// new address), and the tones flow both ways again.
//
// The body runs in a child process (a death-test child re-executing this binary) that unshares its
// network namespace first, so that no thread or socket of the other tests ever lives in the test's
// namespace. Where namespaces or veth links cannot be made, the test is skipped with the reason.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "../../krel/tests/network_namespace_test_support.h"
#include "diriziv_call_media_test_support.h"
#include "krel_net_interface.h"
#include "krel_sdp_writer.h"

namespace {

using namespace Diriziv::test;
namespace kn = krel::network;

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A's media: 10.77.0.0/24 first, then 10.79.0.0/24 (a subnet of its own: removing the first address
// of a subnet takes its secondary addresses with it). B's media: 10.88.0.0/24 throughout.
constexpr std::uint32_t subnetsA[] = {0x0A4D0000, 0x0A4F0000};
constexpr std::uint32_t subnetsB[] = {0x0A580000};

// An account's media network: its sessions list the detector's interfaces, narrowed to `subnets`.
AccountOptions mediaOn(kn::interface_detector_base& detector, std::span<const std::uint32_t> subnets) {
    AccountOptions options;
    options.mediaNetwork.Environment.Interfaces.Source = &detector;
    options.mediaNetwork.Environment.Interfaces.RatingFunction = Rtp::InterfaceRatingFunction(
        [subnets](kn::interface_snapshot& interfaces, krel::string_ref, const Rtp::HintAddresses&) {
            kn::interface_snapshot kept;
            for (const kn::network_interface& record : interfaces)
                for (const std::uint32_t subnet : subnets)
                    if ((record.address.ipv4 & 0xFFFFFF00u) == subnet)
                        kept.push_back(record);
            interfaces = std::move(kept);
        });
    return options;
}

std::string ourOfferText(const SipCall& call) {
    if (!call.ourOffer())
        return {};
    const krel::string text = krel::sdp::to_string(*call.ourOffer());
    return std::string(text.view().data(), static_cast<std::size_t>(text.view().size()));
}

class DirizivNetworkChange : public TwoAccountsTest {
protected:
    void body();
};

void DirizivNetworkChange::body() {
    krel_test::private_network_namespace ns("link add nd0 type veth peer name nd1",
                                            "veth links cannot be made");
    ASSERT_TRUE(ns.ready()) << ns.reason();
    // No IPv6 link-local address: its duplicate check would end in a late change of its own.
    ASSERT_TRUE(
        shell("ip link set lo up && ip link set nd0 addrgenmode none && ip link set nd1 addrgenmode none && "
              "ip link set nd1 up && ip link set nd0 up"));
    ASSERT_TRUE(shell("ip addr add 10.77.0.1/24 dev nd0 && ip addr add 10.88.0.1/24 dev nd0"));

    const auto detectorA = kn::make_platform_interface_detector();
    const auto detectorB = kn::make_platform_interface_detector();
    makeAccounts(mediaOn(*detectorA, subnetsA), mediaOn(*detectorB, subnetsB));
    a->agent->watchNetworkChanges(detectorA);
    runFor(300);

    // B's OPTIONS to A puts B's listening port up before A's INVITE comes.
    openBobsPort();
    // The body's failures go to an intercepting reporter, which ASSERT_NO_FATAL_FAILURE does not see:
    // each step's outcome is checked here.
    aCallsB();
    ASSERT_NE(b->call(), nullptr);
    SipCall& outgoing = *a->call();
    b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    bothEstablished();
    ASSERT_TRUE(a->state() == State::Established && b->state() == State::Established);
    EXPECT_NE(ourOfferText(outgoing).find("c=IN IP4 10.77.0.1"), std::string::npos) << ourOfferText(outgoing);
    runFor(1000);
    ASSERT_GT(a->device.heard(b->device.frequency(), 400), b->device.level() * 0.5);
    ASSERT_GT(b->device.heard(a->device.frequency(), 400), a->device.level() * 0.5);

    // A's address goes and another comes: a new offer names it, and the media follows.
    ASSERT_TRUE(shell("ip addr add 10.79.0.1/24 dev nd0 && ip addr del 10.77.0.1/24 dev nd0"));
    ASSERT_TRUE(runUntil(
        [&] {
            return ourOfferText(outgoing).find("c=IN IP4 10.79.0.1") != std::string::npos &&
                   a->session()->state() == Rtp::Session::State::NotInTransaction;
        },
        8000))
        << ourOfferText(outgoing) << " " << Rtp::Session::stateName(a->session()->state());
    EXPECT_EQ(a->state(), State::Established);
    EXPECT_EQ(b->state(), State::Established);
    // The previous tone must not count: only what came after the change.
    runFor(1200);
    EXPECT_GT(a->device.heard(b->device.frequency(), 400), b->device.level() * 0.5)
        << "B's tone did not come back";
    EXPECT_GT(b->device.heard(a->device.frequency(), 400), a->device.level() * 0.5)
        << "A's tone did not come back";

    dropAccounts();
}

TEST_F(DirizivNetworkChange, MediaFollowsAnAddressChangeMidCall) {
    // Whether this machine lets a thread have a namespace of its own with a veth link (the probing
    // thread's namespace goes with it).
    std::string reason;
    std::thread([&] {
        krel_test::private_network_namespace probe("link add nd0 type veth peer name nd1",
                                                   "veth links cannot be made");
        reason = probe.reason();
    }).join();
    if (!reason.empty())
        GTEST_SKIP() << reason;

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's failures are collected and written to its standard error, where the parent shows them.
    EXPECT_EXIT(
        {
            testing::TestPartResultArray results;
            {
                testing::ScopedFakeTestPartResultReporter reporter(
                    testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i) {
                const testing::TestPartResult& r = results.GetTestPartResult(i);
                failed = failed || r.failed();
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                             r.message());
            }
            std::fflush(stderr);
            std::_Exit(failed ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
