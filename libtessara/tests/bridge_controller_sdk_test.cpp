// The media bridge as the SDK module wires it: one controller answering for its three interfaces,
// its components and voice unit, the call repository's change notice, and the media engine's sound
// device. Each case runs in a fresh process (the module registry and the service holder are
// process-wide) over a private home.
#include "call_repository_test_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include "Diriziv_Engine.h"
#include "Posix/RTP/ControllerImpl_Posix.h"
#include "Rtp_SessionShared.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SipEngine/SipEngineService.h"
#include "shared/SoftphoneContext.h"

namespace {

using namespace call_repository_test;
using Rurezizer::SdkServiceHolder;

// Kept at file scope because the service is registered with a reference to these bytes, so they
// have to stay valid for as long as it may read them.
const unsigned char masterSecret[] = "the media bridge's secret";

// The order is fixed: the SDK module is registered, then the scripted module over it, then the
// initial context is announced, and last the context is created from an empty configuration.
// `contextBound` lets a test add services of its own. A failed ASSERT in here returns from this
// helper only, not from the test that called it.
void startSdk(sdk_test::ScriptedSlots::Slot contextBound) {
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    // The slots are static to the module type, so they are filled before the module is registered
    // and can be called on.
    sdk_test::ScriptedModule<91>::slots = sdk_test::ScriptedSlots{
        .contextBound = std::move(contextBound),
        .platformContextFree =
            [](krel::service_collection& b) {
                // The length leaves out the literal's closing zero byte, which is no part of the
                // secret.
                Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                    b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
            },
    };
    registry.registerModule<sdk_test::ScriptedModule<91>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
    SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onInitialContextCreated();
    krel::xml::tree configuration;
    ASSERT_TRUE(configuration.parse(krel::string_ref("<config/>")));
    Rurezizer::Context::create<Rurezizer::Context>(configuration);
}

TEST(BridgeControllerInTheSdk, OneControllerAnswersForItsInterfacesWithItsComponentsAndVoiceUnit) {
    sdk_test::inFreshProcess([] {
        sdk_test::PrivateHome home;
        // The pump is made before the SDK starts, so what the modules post during start-up has a
        // loop to run on. It outlives the context, which is destroyed on the last line.
        krel::message_pump pump;
        startSdk({});
        pump.run_until_idle();
        const auto controller = SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
        ASSERT_TRUE(controller);
        auto* posix = dynamic_cast<Rtp::Bridge::ControllerImpl_Posix*>(controller.get());
        ASSERT_TRUE(posix);
        // The interfaces are separate bases and may sit at different addresses within the object.
        // The concrete pointer is therefore converted to the interface before comparing, and
        // equality then proves that there is one object behind them.
        EXPECT_EQ(SdkServiceHolder::get<Rtp::Bridge::Controller_Posix>().lock().get(),
                  static_cast<Rtp::Bridge::Controller_Posix*>(posix));
        EXPECT_EQ(SdkServiceHolder::get<Rtp::Bridge::Controller_Desktop>().lock().get(),
                  static_cast<Rtp::Bridge::Controller_Desktop*>(posix));
        ASSERT_TRUE(posix->voiceUnit());
        EXPECT_EQ(posix->voiceUnit()->mode(), Rurezizer::VU::AudioMode::Idle);
        EXPECT_TRUE(controller->recordingComponent());
        EXPECT_TRUE(controller->playbackComponent());
        EXPECT_TRUE(controller->ringingComponent());
        EXPECT_FALSE(controller->videoComponent());
        // The media engine's audio runs through the bridge.
        const auto engines = SdkServiceHolder::get<Rurezizer::SipEngine::SipEngineService>().lock();
        ASSERT_TRUE(engines && engines->engine());
        EXPECT_TRUE(engines->engine()->shared()->media()->audioIo());
        // The keys reported ready again build a new engine; it gets the bridge too.
        SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onSoftphonePrefKeysReady();
        // The new engine is built through the loop, so the loop is drained first. The engine is
        // then fetched from the service again, because a pointer kept from before could belong to
        // the replaced one.
        pump.run_until_idle();
        ASSERT_TRUE(engines->engine());
        EXPECT_TRUE(engines->engine()->shared()->media()->audioIo());
        Rurezizer::Context::destroyCurrent();
    });
}

// Two tones are queued, one tied to call `a` and one to no call. After `a` ends, a change in the
// list of calls must remove the first and leave the second.
TEST(BridgeControllerInTheSdk, TheRepositorysChangeNoticePurgesTheTonesOfEndedCalls) {
    sdk_test::inFreshProcess([] {
        sdk_test::PrivateHome home;
        krel::message_pump pump;
        // Static so that the service factory below, a lambda without captures, can reach it.
        static Trace trace;
        startSdk([](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<Repo, Call::Repository>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Repo>(trace)); }));
        });
        pump.run_until_idle();
        // The cast gives null if the SDK's own repository is in place, so the ASSERT also shows
        // that the scripted one was used.
        auto* repo = dynamic_cast<Repo*>(SdkServiceHolder::get<Call::Repository>().lock().get());
        ASSERT_TRUE(repo);
        const auto controller = SdkServiceHolder::get<Rtp::Bridge::Controller>().lock();
        auto* base = dynamic_cast<Rtp::Bridge::ControllerBase*>(controller.get());
        ASSERT_TRUE(base);
        repo->add("a", "g1@s1");
        pump.run_until_idle();
        const auto entry = [](std::int32_t tag, const Rtp::Bridge::Controller::CallEventPointer& call) {
            auto made = krel::make_auto<Rtp::Bridge::PlaybackEntry>(std::make_unique<ToneGenerator::Silence>(), call,
                                                                    krel::string());
            made->tag = tag;
            // Without a fade-out a stop ends the entry at once, so the tick that stops it drops it.
            made->fadeOutMs = 0;
            return made;
        };
        controller->playTone(entry(Rtp::Bridge::PlaybackTag::Ringback, repo->id("a")));
        controller->playTone(entry(Rtp::Bridge::PlaybackTag::Dtmf, {}));
        // The state is changed behind the controller's back, with no notice. Adding call `b` is
        // what makes the repository report a change, and that report leads to the purge.
        repo->calls.at("a")->mState = Call::State::Terminated;
        repo->add("b", "g2@s1");
        pump.run_until_idle();
        auto& lists = *base->playbackEntries();
        const auto left = lists.entries(lists.playedAudioEntries);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].tag, Rtp::Bridge::PlaybackTag::Dtmf);
        // No audio has been pulled, so the surviving entry is still in its first state, which
        // shows that the purge did not ask it to stop.
        EXPECT_EQ(left[0].state, Rtp::Bridge::PlaybackEntry::FadingIn);
        Rurezizer::Context::destroyCurrent();
    });
}

} // namespace
