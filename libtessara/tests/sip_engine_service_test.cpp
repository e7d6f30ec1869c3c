// The SIP engine service over scripted neighbours (network, network status, codecs, noise-suppressor
// factories), an in-memory shared key set and the real context callbacks service, in a locator of
// their own; and once inside a real SDK context.

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared_keys_test_support.h"

#include "Diriziv_Engine.h"
#include "Rtp_CodecInfo.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Net/NetworkService.h"
#include "shared/NetworkStatusService.h"
#include "shared/RTP/CodecService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SipEngine/Impl/SipEngineServiceImpl.h"
#include "shared/SoftphoneContext.h"
#include "shared/VQE/NoiseSuppressorFactoryService.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace {

using Rurezizer::SipEngine::SipEngineService;
using Rurezizer::SipEngine::SipEngineServiceImpl;

// Has no communicator to give. The engine is still built over it: what counts for the service is
// that the network service is there, not what it returns.
class FakeNetwork final : public Rurezizer::Net::NetworkService {
public:
    krel::network::communicator2* communicator() override { return nullptr; }
    void setCustomDnsServers(const krel::optional<krel::string>&) override {}
};

// Reports Wi-Fi throughout. Its belts come from producers nobody pushes to and its listeners are
// dropped, so no network change disturbs a test.
class FakeNetworkStatus final : public Rurezizer::NetworkStatusService {
public:
    void setInterfaceSnapshotFilter(SnapshotFilter) override {}
    SnapshotFilter getInterfaceSnapshotFilter() const override { return {}; }
    Rurezizer::Network::Type getNetworkType() const override { return Rurezizer::Network::Type::Wifi; }
    krel::belts::belt<Rurezizer::Network::Type> getNetworkTypeOnBelt() const override {
        return krel::belts::producer<Rurezizer::Network::Type>().as_belt();
    }
    krel::belts::belt<krel::network::interface_snapshot> getInterfaceSnapshotOnBelt() const override {
        return krel::belts::producer<krel::network::interface_snapshot>().as_belt();
    }
    krel::network::interface_snapshot getInterfaceSnapshot() const override { return {}; }
    krel::belts::belt<krel::array<krel::network::address>> getLocalIpAddressesOnBelt() const override {
        return krel::belts::producer<krel::array<krel::network::address>>().as_belt();
    }
    krel::optional<krel::string> getBSSID() override { return {}; }
    krel::handle2 addNetworkTypeListener(krel::callback<void(Rurezizer::Network::Type)>) override { return {}; }
    krel::handle2 addNetworkAvailableListener(krel::callback<void()>) override { return {}; }
    void dispatchNetworkParametersChanged() override {}
};

class FakeCodecs final : public Rurezizer::RTP::CodecService {
public:
    krel::optional<Rtp::AudioCodecList> createAudioCodecs() override {
        // The order matters: 8 comes before 0, so the engine's first codec has to be PCMA. That
        // tells this list from one in numeric order.
        static constexpr std::array<std::int32_t, 2> numbers{8, 0};
        return Rtp::Codec::createAudioCodecList(numbers);
    }
    ::Diriziv::VideoCodecList createVideoCodecs() override { return {}; }
};

// A suppressor that says which factory made it.
class NumberedSuppressor final : public Rtp::Bridge::INoiseSuppressor {
public:
    // Processing leaves the samples alone; the number is all the tests read.
    explicit NumberedSuppressor(int factory) : factory(factory) {}
    void noiseSuppressorProcess(std::span<std::int16_t>, std::int32_t) override {}
    int factory;
};

// The n-th factory it hands out makes suppressors numbered n.
class FakeSuppressors final : public Rurezizer::VQE::NoiseSuppressorFactoryService {
public:
    // Counts factories, not suppressors: calling one factory twice gives two suppressors with the
    // same number.
    int made = 0;
    std::vector<std::int32_t> kinds;
    Rtp::Bridge::NoiseSuppressorFactory createNoiseSuppressorFactory(std::int32_t kind) override {
        kinds.push_back(kind);
        // Copied into the closure, so a factory keeps its number when made grows later. Reading
        // the member instead would make every factory report the latest one.
        const int number = ++made;
        return Rtp::Bridge::NoiseSuppressorFactory(
            [number]() -> std::unique_ptr<Rtp::Bridge::INoiseSuppressor> { return std::make_unique<NumberedSuppressor>(number); });
    }
};

// The number of the factory installed in the engine; 0 for none.
int installedFactory(const ::Diriziv::Engine& engine) {
    if (!engine.noiseSuppressorFactory())
        return 0;
    // The first call gets the factory, the second runs it. The suppressor is made for this reading
    // and thrown away.
    const auto suppressor = engine.noiseSuppressorFactory()();
    // The cast holds as long as FakeSuppressors is the source of the factory. It must not be used
    // on the engine of a real context.
    return static_cast<const NumberedSuppressor&>(*suppressor).factory;
}

// Registers an object the test already holds instead of letting the locator make one. The closure
// keeps a reference and hands out the same instance, so a test can turn a key or read a counter
// behind the service's back.
template <class Impl, class Interface>
void registerShared(krel::service_collection& bundle, const krel::shared_ptr<Impl>& service) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [service] { return krel::shared_ptr<krel::service_base>(service); }));
}

// Which neighbours the locator holds.
struct Neighbours {
    // The order of these fields is relied on: the table of missing sources below fills them by
    // position.
    bool network = true;
    bool keys = true;
    bool codecs = true;
    bool suppressors = true;
};

class SipEngineServiceTest : public ::testing::Test {
protected:
    SipEngineServiceTest() { krel::message_loop::acquire(); }
    ~SipEngineServiceTest() override {
        // The service and locator go first, then the pump runs whatever their end has posted, and
        // only then is the message loop released. The keys, suppressors and callbacks are members,
        // so they are still there during all of this.
        service = {};
        locator = {};
        pump.run_until_idle();
        krel::message_loop::release();
    }

    krel::message_pump pump;
    // This and the next two are shared with the locator but owned by the fixture too. They outlive
    // a service, which lets a test write a key or send a notice after the service has gone.
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    krel::shared_ptr<FakeSuppressors> suppressors = krel::make_shared<FakeSuppressors>();
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> callbacks =
        krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<SipEngineService> service;

    // Can be called again once service and locator are empty: each call builds a new locator
    // around the same keys, suppressors and callbacks. The status and callbacks services are
    // registered every time; the other four depend on the argument.
    void start(Neighbours with = {}) {
        callbacks->setResolverSource(Rurezizer::ContextCallbacksServiceImpl::ResolverSource(
            []() -> const krel::service_resolver* { return nullptr; }));
        krel::service_collection bundle;
        SipEngineServiceImpl::registerService(bundle);
        registerShared<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle, callbacks);
        registerShared<FakeNetworkStatus, Rurezizer::NetworkStatusService>(bundle, krel::make_shared<FakeNetworkStatus>());
        if (with.network)
            registerShared<FakeNetwork, Rurezizer::Net::NetworkService>(bundle, krel::make_shared<FakeNetwork>());
        if (with.keys)
            registerShared<shared_keys_test::MemoryKeySetService,
                           Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(
                bundle, keys);
        if (with.codecs)
            registerShared<FakeCodecs, Rurezizer::RTP::CodecService>(bundle, krel::make_shared<FakeCodecs>());
        if (with.suppressors)
            registerShared<FakeSuppressors, Rurezizer::VQE::NoiseSuppressorFactoryService>(bundle, suppressors);
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        // The dependencies are connected before the service is resolved, so the service can use
        // its neighbours from the start.
        locator->acquire_dependencies();
        service = locator->resolve<SipEngineService>().lock();
        ASSERT_TRUE(service != nullptr);
    }
};

TEST_F(SipEngineServiceTest, TheEngineComesWithTheKeysAndFollowsThreePreferences) {
    // Set before there is an engine, so the check below shows that the current value is read at
    // construction and not just later changes.
    keys->keys().useLegacyRtpUdpSocket.setStringValue("on");
    start();
    // Having all the neighbours is not enough: the engine waits for the notice that the keys are
    // ready.
    EXPECT_EQ(service->engine(), nullptr);
    callbacks->onSoftphonePrefKeysReady();
    ::Diriziv::Engine* engine = service->engine();
    ASSERT_NE(engine, nullptr);

    // Built from the codec service's lists, the value the switch had, and the first factory.
    ASSERT_EQ(engine->audioCodecs().size(), 2);
    // Payload number 8 is PCMA, the first entry of the fake's list.
    EXPECT_EQ(sdk_test::text(engine->audioCodecs()[0]->encodingName()), "PCMA/8000");
    EXPECT_TRUE(engine->videoCodecs().empty());
    EXPECT_TRUE(engine->shared() != nullptr);
    EXPECT_TRUE(engine->rtpSettings().UseLegacyUdpSocket);
    EXPECT_TRUE(static_cast<bool>(engine->interfaceFilter()));
    EXPECT_EQ(installedFactory(*engine), 1);

    keys->keys().useLegacyRtpUdpSocket.setStringValue("0");
    // Seen at once, without running the pump: a change of the key reaches the engine within the
    // setter. "On" below counts as well as "on", so case does not matter.
    EXPECT_FALSE(engine->rtpSettings().UseLegacyUdpSocket);
    keys->keys().useLegacyRtpUdpSocket.setStringValue("On");
    EXPECT_TRUE(engine->rtpSettings().UseLegacyUdpSocket);

    // Each new level asks for a new factory; the level itself is the factory service's business.
    keys->keys().bnsIncomingLevel.setStringValue("3");
    // The count in full: factory 1 came with the engine, level 3 brings the second and level 2 the
    // third.
    EXPECT_EQ(installedFactory(*engine), 2);
    keys->keys().bnsIncomingLevel.setStringValue("2");
    EXPECT_EQ(installedFactory(*engine), 3);
    // The kind asked for is 0 each time, although the level went to 3 and then 2.
    EXPECT_EQ(suppressors->kinds, (std::vector<std::int32_t>{0, 0, 0}));
}

TEST_F(SipEngineServiceTest, WithoutAnyOfItsFourSourcesThereIsNoEngine) {
    const struct {
        const char* missing;
        Neighbours with;
    } cases[] = {
        {"network", {false, true, true, true}},
        {"keys", {true, false, true, true}},
        {"codecs", {true, true, false, true}},
        {"suppressors", {true, true, true, false}},
    };
    // Keys, suppressors and callbacks carry over from case to case. So the counter is zeroed, and
    // the level is flipped between 3 and 2 so that each case really changes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        suppressors->made = 0;
        start(c.with);
        callbacks->onSoftphonePrefKeysReady();
        EXPECT_EQ(service->engine(), nullptr);
        // The level subscription exists without an engine and does nothing.
        keys->keys().bnsIncomingLevel.setStringValue(keys->keys().bnsIncomingLevel.getStringValue().view() == "3" ? "2" : "3");
        // The switch is written too, with no engine to receive it; the codecs case writes "0", the
        // others "1".
        keys->keys().useLegacyRtpUdpSocket.setStringValue(c.with.codecs ? "1" : "0");
        // Even in the cases that have the suppressor service, no factory is asked for when another
        // source is missing.
        EXPECT_EQ(suppressors->made, 0);
        // Releases this case's service before the next start, so that one notice does not reach
        // two services.
        service = {};
        locator = {};
    }
}

// A second notice builds a new engine: what fed the old one must not reach it once it is gone
// (the sanitizer sees a write to the freed engine otherwise), and the new level subscription does
// not double the installations.
TEST_F(SipEngineServiceTest, ARepeatedNoticeReplacesTheEngineAndWhatFeedsIt) {
    start();
    callbacks->onSoftphonePrefKeysReady();
    callbacks->onSoftphonePrefKeysReady();
    ::Diriziv::Engine* engine = service->engine();
    ASSERT_NE(engine, nullptr);
    // One factory for each engine built.
    EXPECT_EQ(suppressors->made, 2);
    keys->keys().useLegacyRtpUdpSocket.setStringValue("1");
    EXPECT_TRUE(engine->rtpSettings().UseLegacyUdpSocket);
    keys->keys().bnsIncomingLevel.setStringValue("3");
    // Three and not four: a level subscription left over from the first engine would have asked
    // for one more.
    EXPECT_EQ(suppressors->made, 3);
    EXPECT_EQ(installedFactory(*engine), 3);
}

TEST_F(SipEngineServiceTest, NothingReachesTheEngineOnceTheServiceIsGone) {
    start();
    callbacks->onSoftphonePrefKeysReady();
    ASSERT_NE(service->engine(), nullptr);
    // The locator holds the service as well, so both references have to go before it ends.
    service = {};
    locator = {};
    keys->keys().useLegacyRtpUdpSocket.setStringValue("1");
    keys->keys().bnsIncomingLevel.setStringValue("3");
    // The 1 is the factory made with the engine. The keys still live and accept the changes, but
    // the level subscription no longer answers.
    EXPECT_EQ(suppressors->made, 1);
    // The keys-ready registration went with the service.
    callbacks->onSoftphonePrefKeysReady();
    EXPECT_EQ(suppressors->made, 1);
}

// In a real context the engine is there once the context has started, over the network service's
// communicator and this build's codecs, and goes with the context.
TEST(SipEngineInContext, TheContextHasAnEngine) {
    // The module registry and the current context belong to the whole process, so this runs in one
    // of its own and leaves nothing behind for other tests.
    sdk_test::inFreshProcess([] {
        // The home, clock and pump are in place before the context is created and, as locals
        // declared first, are still there when it is destroyed.
        const sdk_test::PrivateHome home;
        krel::time::fake_clock clock;
        krel::message_pump pump;
        // The module has to be registered before the context is created, as the context takes its
        // services from the registered modules.
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        struct Plain final : Rurezizer::Context {};
        krel::xml::tree configuration;
        ASSERT_TRUE(configuration.parse(krel::string_ref("<config/>")));
        Rurezizer::Context::create<Plain>(configuration);
        {
            // Locking gives a reference that keeps the service alive. The inner block drops this
            // one and the network's before the context is destroyed.
            const auto engines = Rurezizer::SdkServiceHolder::get<SipEngineService>().lock();
            ASSERT_TRUE(engines);
            ::Diriziv::Engine* engine = engines->engine();
            ASSERT_NE(engine, nullptr);
            const auto network = Rurezizer::SdkServiceHolder::get<Rurezizer::Net::NetworkService>().lock();
            ASSERT_TRUE(network);
            // Compares pointers: the engine has to use the network service's own communicator, not
            // one of its own.
            EXPECT_EQ(engine->communicator(), network->communicator());
            // The desktop's codecs, in the order of the "allCodecs" default.
            std::string numbers;
            for (const auto& codec : engine->audioCodecs())
                numbers += sdk_test::text(codec->payloadNumber()) + " ";
            // Each number is followed by a space, so the expected text ends with one. Order counts
            // as much as content.
            EXPECT_EQ(numbers, "0 8 9 3 102 18 103 ");
            EXPECT_FALSE(engine->rtpSettings().UseLegacyUdpSocket);
        }
        Rurezizer::Context::destroyCurrent();
        // The lookup comes back empty instead of failing once the context is gone.
        EXPECT_FALSE(Rurezizer::SdkServiceHolder::get<SipEngineService>().lock());
        // Runs what the teardown posted while the pump still exists.
        pump.run_until_idle();
    });
}

} // namespace
