// The facade's DNS, do-not-disturb, network and push areas: SRV look-ups answered by a test-started
// dnsmasq (sorted, duplicates dropped, a cancelled one never answering), and every operation of these
// areas answering the neutral value without a context and after the context stopped.

#include "sdk_observer_test_support.h"
#include "shared/Interface/Implementation/DNS.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "../../siplib/tests/sip_peer_support.h"
#include "child_process_test_support.h"
#include "context_start_test_support.h"
#include "storage_test_support.h"

#include "shared/Interface/DND.h"
#include "shared/Interface/Network.h"
#include "shared/Interface/Notifications.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Preferences.h"
#include "shared/Net/NetworkService.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::Implementation;
using Rurezizer::Preferences;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

struct Answer {
    std::uint32_t id;
    std::vector<std::string> records; // "priority weight target port"
};

class DnsObserver final : public sdk_test::QuietObserver {
public:
    explicit DnsObserver(std::vector<Answer>& answers) : _answers(answers) {}
    void onDnsSrvQueryDone(std::uint32_t id, const krel::array<Rurezizer::SrvRecord>& records) override {
        Answer a{id, {}};
        for (const auto& r : records)
            a.records.push_back(std::to_string(r.priority) + " " + std::to_string(r.weight) + " " +
                                sdk_test::text(r.target.view()) + " " + std::to_string(r.port));
        _answers.push_back(a);
    }

private:
    std::vector<Answer>& _answers;
};

// dnsmasq on 127.0.0.1, authoritative for "test" and its SRV records.
std::unique_ptr<krel_test::child_process> startDnsmasq(std::uint16_t& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = Sip::test::free_udp_port();
        krel_test::child_options options;
        options.search_path = true;
        auto dnsmasq = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{
                "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll", "--conf-file=/dev/null",
                "--user=root", "--group=root", "--pid-file", "--listen-address=127.0.0.1", "--bind-interfaces",
                "--port=" + std::to_string(port), "--local=/test/",
                // Listed out of order, one twice: the facade hands them over sorted, once each.
                "--srv-host=_sip._udp.pbx.test,zeta.pbx.test,5060,10,5",
                "--srv-host=_sip._udp.pbx.test,alpha.pbx.test,5060,10,5",
                "--srv-host=_sip._udp.pbx.test,backup.pbx.test,5062,20,0",
                "--srv-host=_sip._udp.pbx.test,heavy.pbx.test,5061,10,90",
                "--srv-host=_sip._udp.pbx.test,alpha.pbx.test,5060,10,5"},
            options);
        if (krel_test::wait_until([&] { return dnsmasq->exited() || Sip::test::port_taken(SOCK_DGRAM, port); }) &&
            !dnsmasq->exited())
            return dnsmasq;
    }
    return nullptr;
}

TEST(SdkDnsInterface, LookUpsAreAnsweredSortedAndACancelledOneNever) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        std::uint16_t port = 0;
        const auto dnsmasq = startDnsmasq(port);
        ASSERT_TRUE(dnsmasq) << "dnsmasq did not start";
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        const auto network = Rurezizer::SdkServiceHolder::get<Rurezizer::Net::NetworkService>().lock();
        ASSERT_TRUE(network && network->communicator());
        network->setCustomDnsServers(krel::optional<krel::string>(krel::string("127.0.0.1:" + std::to_string(port))));
        sdk.pump.run_until_idle();

        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);
        std::vector<Answer> answers;
        facade.setObserver(new DnsObserver(answers));
        auto& dns = static_cast<Implementation::DNS&>(*facade.dns);

        const std::uint32_t cancelled = dns.resolveSrv("_sip._udp.pbx.test");
        const std::uint32_t found = dns.resolveSrv("_sip._udp.pbx.test");
        const std::uint32_t missing = dns.resolveSrv("_sip._udp.nobody.test");
        EXPECT_EQ(cancelled, 1u) << "the first id of a facade";
        EXPECT_EQ(found, 2u);
        EXPECT_EQ(missing, 3u);
        EXPECT_TRUE(dns.cancel(static_cast<std::int32_t>(cancelled)));
        EXPECT_FALSE(dns.cancel(static_cast<std::int32_t>(cancelled))) << "no longer pending";

        // The DNS client sends from the loop's ticker, which runs on the test's clock: it moves in
        // steps far below the client's time-outs while dnsmasq answers in real time.
        const auto ticking = [&](auto done) {
            return [&sdk, done] {
                sdk.clock.advance_ms(10);
                return done();
            };
        };
        ASSERT_TRUE(sdk.pump.run_until(ticking([&] { return answers.size() >= 2; }), 30000));
        // A late answer for the cancelled look-up would come in the same batches; let them run.
        sdk.pump.run_until_idle();
        ASSERT_EQ(answers.size(), 2u) << "the cancelled look-up never answers";
        for (const Answer& a : answers) {
            if (a.id == found) {
                EXPECT_EQ(a.records, (std::vector<std::string>{"10 5 alpha.pbx.test 5060", "10 5 zeta.pbx.test 5060",
                                                               "10 90 heavy.pbx.test 5061",
                                                               "20 0 backup.pbx.test 5062"}));
            } else {
                EXPECT_EQ(a.id, missing);
                EXPECT_TRUE(a.records.empty()) << "nothing found: an empty answer";
            }
        }
        EXPECT_EQ(dns.pendingCount(), 0u);
        EXPECT_FALSE(dns.cancel(static_cast<std::int32_t>(found))) << "already answered";

        // Without an observer the answer is dropped, and the look-up still leaves the list.
        facade.setObserver(nullptr);
        EXPECT_EQ(dns.resolveSrv("_sip._udp.pbx.test"), 4u);
        ASSERT_TRUE(sdk.pump.run_until(ticking([&] { return dns.pendingCount() == 0; }), 30000));

        // A facade that goes with a look-up pending cancels it: nothing reaches the pump afterwards.
        std::vector<Answer> late;
        {
            Implementation second(&preferences);
            second.setObserver(new DnsObserver(late));
            EXPECT_EQ(second.dns->resolveSrv("_sip._udp.pbx.test"), 1u);
        }
        sdk.pump.run_until_idle();
        EXPECT_TRUE(late.empty());
    });
}

// Every operation of these areas, with the outcome a caller must be able to rely on when there is
// nothing to forward to.
void expectNeutral(Implementation& facade) {
    EXPECT_EQ(facade.dns->resolveSrv("_sip._udp.pbx.test"), 0u) << "no communicator";
    EXPECT_FALSE(facade.dns->cancel(1)) << "a look-up that did not start is not pending";
    EXPECT_FALSE(facade.dns->cancel(-1));
    EXPECT_FALSE(facade.dns->cancel(987654));
    EXPECT_EQ(facade.dnd->checkIncomingCall(0.0, {}), 0u) << "no call event";
    EXPECT_EQ(facade.network->networkType(), Rurezizer::Network::Type::None);
    EXPECT_FALSE(facade.network->networkConditions());
    facade.network->networkParametersChanged();
    auto& certificates = *facade.network->certificates;
    const std::uint8_t der[] = {0x30, 0x00};
    const krel::array_const_ref<std::uint8_t> one(der, 2);
    const Rurezizer::Instance::Network::Certificates::Chain chain(&one, 1);
    krel::string host("pbx.test");
    certificates.addException(host, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_TRUE(host.empty()) << "the host is taken over";
    host = krel::string("pbx.test");
    EXPECT_FALSE(certificates.hasException(host, "0123456789abcdef0123456789abcdef01234567"));
    host = krel::string("pbx.test");
    EXPECT_FALSE(certificates.hasExceptionForChain(host, chain));
    host = krel::string("pbx.test");
    certificates.removeAllExceptions(host);
    EXPECT_EQ(certificates.exceptions().size(), 0);
    EXPECT_FALSE(certificates.isTrusted("pbx.test", chain)) << "nothing trusted without the network service";
    auto& push = *facade.notifications->push;
    krel::xml::tree payload;
    payload.name = krel::stable_array<char>(krel::string_ref("push"));
    int completions = 0;
    const auto handle = push.handle(payload, Rurezizer::PushToken::IncomingCall,
                                    Rurezizer::Instance::Notifications::Push::Completion(
                                        [&](const Rurezizer::Instance::Notifications::Push::CompletionInfo&) {
                                            ++completions;
                                        }));
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->empty());
    EXPECT_FALSE(push.handleUnattended(payload));
    EXPECT_FALSE(push.schedulePushTest("nobody", 60));
    EXPECT_EQ(facade.notifications->incomingCallFromPush("a", "b", "c", 0.0, "d"), nullptr);
    EXPECT_EQ(completions, 0);
}

TEST(SdkDnsInterface, NeutralValuesWithoutAContextAndAfterItStopped) {
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        std::unique_ptr<Implementation> facade;
        {
            context_test::Sdk sdk(home.text());
            sdk.start(context_test::xml("<config/>"));
            facade = std::make_unique<Implementation>(&preferences);
            Rurezizer::Context::destroyCurrent();
            sdk.pump.run_until_idle();
        }
        // The context-bound services are gone; the context-free ones may still answer, so only what
        // must hold either way is checked here.
        EXPECT_FALSE(facade->dns->cancel(-1));
        EXPECT_EQ(facade->dnd->checkIncomingCall(0.0, {}), 0u);
        EXPECT_FALSE(facade->notifications->push->handleUnattended(krel::xml::tree()));
        facade.reset();
    });
    // After the child, with nothing started in this process.
    Implementation facade(&preferences);
    expectNeutral(facade);
}

TEST(SdkDndInterface, TimesOutsideTheFileTimeRangeOverflow) {
    Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
    Implementation facade(&preferences);
    const struct {
        const char* name;
        double time;
        bool overflows;
    } cases[] = {
        {"the epoch of 2001", 0.0, false},
        {"1601-01-01 itself", -12622780800.0, false},
        {"a second before 1601", -12622780801.0, true},
        {"the year 3000", 31556908800.0, false},
        {"beyond it", 1844674407371.0 - 12622780800.0, true},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raised = sdk_test::raised([&] { facade.dnd->checkIncomingCall(c.time, {}); });
        EXPECT_EQ(raised, c.overflows ? "Timestamp overflow" : "");
    }
}

} // namespace
