// The noise-suppressor factory service among its neighbours (the context's callbacks and an
// in-memory shared key set): levels read directly and followed after the keys are ready, clamping,
// which processor each received rate gets, the warnings for what cannot be made, and callbacks that
// outlive the service.

#include "shared/VQE/Impl/NoiseSuppressorFactoryServiceImpl.h"
#include "shared/VQE/WebRtcNoiseSuppressors.h"

#include "log_test_support.h"
#include "preference_keys_test_support.h"
#include "shared_keys_test_support.h"

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::VQE::NoiseSuppressorFactoryService;
using Rurezizer::VQE::NoiseSuppressorFactoryServiceImpl;
using Rurezizer::VQE::WebRtcIncomingNoiseSuppressor;
using Rurezizer::VQE::WebRtcResamplingIncomingNoiseSuppressor;
using Rurezizer::VQE::WebRtcStreamingNoiseSuppressor;
using Entries = prefs_test::KeptEntries;

constexpr const char* unavailable = "WebRTC noise suppressor unavailable; passing audio through";

template <class Impl, class Interface>
void registerShared(krel::service_collection& bundle, const krel::shared_ptr<Impl>& service) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [service] { return krel::shared_ptr<krel::service_base>(service); }));
}

class NoiseSuppressorFactoryTest : public ::testing::Test {
protected:
    NoiseSuppressorFactoryTest() { krel::message_loop::acquire(); }
    ~NoiseSuppressorFactoryTest() override {
        service = {};
        locator = {};
        pump.run_until_idle();
        krel::message_loop::release();
    }

    void start(bool withKeys = true) {
        // The stored defaults, as the settings file holds them.
        store("bnsOutgoingLevel", "1");
        store("bnsIncomingLevel", "1");
        callbacks->setResolverSource(Rurezizer::ContextCallbacksServiceImpl::ResolverSource(
            []() -> const krel::service_resolver* { return nullptr; }));
        krel::service_collection bundle;
        NoiseSuppressorFactoryServiceImpl::registerService(bundle);
        registerShared<Rurezizer::ContextCallbacksServiceImpl, Rurezizer::ContextCallbacksService>(bundle, callbacks);
        if (withKeys)
            registerShared<shared_keys_test::MemoryKeySetService,
                           Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(
                bundle, keys);
        locator = krel::service_locator::create(std::move(bundle), krel::shared_ptr<krel::service_locator>());
        locator->acquire_dependencies();
        service = locator->resolve<NoiseSuppressorFactoryService>().lock();
        ASSERT_TRUE(service != nullptr);
    }
    NoiseSuppressorFactoryServiceImpl& impl() { return static_cast<NoiseSuppressorFactoryServiceImpl&>(*service); }
    // Stored text, as a provisioned or hand-edited file may hold it, past the key's own checks.
    void store(const char* key, const char* text) { keys->ring.stored[key] = text; }

    krel::message_pump pump;
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> callbacks =
        krel::make_shared<Rurezizer::ContextCallbacksServiceImpl>();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<NoiseSuppressorFactoryService> service;
};

} // namespace

// What a key's text becomes as a policy level when a suppressor is made.
TEST_F(NoiseSuppressorFactoryTest, LevelsAreReadAtEachRequestAndClamped) {
    start();
    const struct {
        const char* text;
        std::int32_t stored, used;
    } cases[] = {{"2", 2, 2}, {"7", 7, 3}, {"-2", -2, 0}, {"abc", 0, 0}, {"1x", 0, 0}, {"", 0, 0}, {"3", 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        store("bnsOutgoingLevel", c.text);
        store("bnsIncomingLevel", c.text);
        EXPECT_TRUE(service->outgoingNoiseSuppressor(16000, nullptr) != nullptr);
        EXPECT_EQ(impl().config().outgoingLevel.load(), c.stored);
        EXPECT_EQ(NoiseSuppressorFactoryServiceImpl::clampLevel(c.stored), c.used);
        const auto factory = service->incomingRtpFactory(nullptr);
        EXPECT_EQ(impl().config().incomingLevel.load(), c.stored);
        EXPECT_TRUE(factory(16000) != nullptr);
    }
}

// Once the keys are ready the levels follow every change, and a callback made earlier builds its
// next processor at the new level; the service never holds the keys strongly.
TEST_F(NoiseSuppressorFactoryTest, LevelsFollowTheKeysOnceTheyAreReady) {
    start();
    keys->keys().bnsIncomingLevel.setStringValue("0");
    keys->keys().bnsOutgoingLevel.setStringValue("2");
    EXPECT_EQ(impl().config().incomingLevel.load(), 1) << "nothing followed before the keys are ready";
    callbacks->onSoftphonePrefKeysReady();
    EXPECT_EQ(impl().config().incomingLevel.load(), 0);
    EXPECT_EQ(impl().config().outgoingLevel.load(), 2);

    const auto factory = service->incomingRtpFactory(nullptr);
    keys->keys().bnsIncomingLevel.setStringValue("3");
    EXPECT_EQ(impl().config().incomingLevel.load(), 3);
    keys->keys().bnsOutgoingLevel.setStringValue("1");
    EXPECT_EQ(impl().config().outgoingLevel.load(), 1);
    EXPECT_TRUE(factory(8000) != nullptr);
}

// Which processor each received rate gets, and the one warning for a rate that has none.
TEST_F(NoiseSuppressorFactoryTest, EachReceivedRateGetsItsProcessorOrAWarning) {
    start();
    const auto factory = service->incomingRtpFactory(nullptr);
    const struct {
        std::int32_t rate;
        const char* kind; // null: none
        std::int32_t frame;
    } cases[] = {{8000, "direct", 80},      {16000, "direct", 160},    {32000, "resampled", 320},
                 {44100, "resampled", 441}, {48000, "resampled", 480}, {22050, nullptr, 0},
                 {0, nullptr, 0},           {-8000, nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        Entries log;
        const auto p = factory(c.rate);
        const auto lines = log.withMessage(unavailable);
        if (c.kind == nullptr) {
            EXPECT_TRUE(p == nullptr);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(Entries::field(*lines[0], "Path"), "Incoming unsupported rate");
            EXPECT_EQ(Entries::field(*lines[0], "Sample rate"), std::to_string(c.rate));
            EXPECT_EQ(Entries::field(*lines[0], "Policy"), "1");
            EXPECT_EQ(Entries::field(*lines[0], "Reason"), "<none>");
            continue;
        }
        ASSERT_TRUE(p != nullptr);
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(p->audioFrameProcessorFrameSize(), c.frame);
        const bool resampled = dynamic_cast<WebRtcResamplingIncomingNoiseSuppressor*>(p.get()) != nullptr;
        EXPECT_EQ(resampled, std::string(c.kind) == "resampled");
        EXPECT_EQ(dynamic_cast<WebRtcIncomingNoiseSuppressor*>(p.get()) != nullptr, !resampled);
    }
}

// The outgoing suppressor at converted and native rates; a rate it cannot run at is logged with its
// reason and gives none.
TEST_F(NoiseSuppressorFactoryTest, TheOutgoingSuppressorOrTheReasonThereIsNone) {
    start();
    for (const std::uint32_t rate : {16000u, 8000u, 48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const auto s = service->outgoingNoiseSuppressor(rate, nullptr);
        ASSERT_TRUE(s != nullptr);
        const auto& streaming = dynamic_cast<const WebRtcStreamingNoiseSuppressor&>(*s);
        EXPECT_EQ(streaming.resampling(), rate != 16000u && rate != 8000u);
    }
    for (const std::uint32_t rate : {0u, 0x80000000u, 11000u}) { // 11000 -> 16000 is 16/11: no converter
        SCOPED_TRACE(rate);
        Entries log;
        EXPECT_TRUE(service->outgoingNoiseSuppressor(rate, nullptr) == nullptr);
        const auto lines = log.withMessage(unavailable);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Entries::field(*lines[0], "Path"), "Outgoing");
        EXPECT_NE(Entries::field(*lines[0], "Reason"), "<none>");
    }
}

// Without the key set the levels stay at 1; a callback keeps working after the service is gone,
// with the levels it last had.
TEST_F(NoiseSuppressorFactoryTest, CallbacksOutliveTheServiceAndMissingKeysKeepTheStartLevels) {
    start(false);
    EXPECT_TRUE(service->outgoingNoiseSuppressor(16000, nullptr) != nullptr);
    EXPECT_EQ(impl().config().outgoingLevel.load(), 1);
    const auto factory = service->incomingRtpFactory(nullptr);
    EXPECT_EQ(impl().config().incomingLevel.load(), 1);
    service = {};
    locator = {};
    const auto p = factory(48000);
    ASSERT_TRUE(p != nullptr);
    std::vector<std::int16_t> frame(480, 100);
    p->audioFrameProcessorProcess(frame.data());
}

// The engine's older interface: kind 0 suppresses whole frames of a block in place and follows the
// block's rate; other kinds have no factory.
TEST_F(NoiseSuppressorFactoryTest, TheBlockSuppressorProcessesWholeFramesAndLeavesTheRest) {
    start();
    EXPECT_FALSE(static_cast<bool>(service->createNoiseSuppressorFactory(1)));
    const auto factory = service->createNoiseSuppressorFactory(0);
    ASSERT_TRUE(static_cast<bool>(factory));
    const auto suppressor = factory();
    ASSERT_TRUE(suppressor != nullptr);
    for (const std::int32_t rate : {16000, 48000, 22050}) {
        SCOPED_TRACE(rate);
        std::vector<std::int16_t> block(static_cast<std::size_t>(rate / 100 * 2 + 7));
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::int16_t>((i * 7919) % 4001 - 2000);
        const auto before = block;
        suppressor->noiseSuppressorProcess(block, rate);
        const std::size_t whole = static_cast<std::size_t>(rate / 100 * 2);
        EXPECT_TRUE(std::equal(block.begin() + static_cast<std::ptrdiff_t>(whole), block.end(),
                               before.begin() + static_cast<std::ptrdiff_t>(whole)))
            << "the remainder is left as it came";
        EXPECT_EQ(std::equal(block.begin(), block.end(), before.begin()), rate == 22050)
            << "whole frames are suppressed where a processor exists";
    }
}
