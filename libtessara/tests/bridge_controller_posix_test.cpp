// The Linux bridge controller over the voice unit running on silence: the audio mode it asks for,
// the screen's DTMF request, device queries and observers, and its components. The voice unit asks
// libpulse for a sound server, and libpulse refuses every use in a process forked from one that used
// it: each test that makes a voice unit makes it in a child of its own, so that the sound-server
// tests' children of this process still reach their server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Posix/RTP/BridgeControllerComponents_Posix.h"
#include "Posix/RTP/ControllerImpl_Posix.h"
#include "bridge_controller_test_support.h"
#include "log_test_support.h"
#include "sdk_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "wait_test_support.h"

namespace {

using namespace bridge_test;
using Rtp::Bridge::ControllerImpl_Posix;
using Mode = Rurezizer::VU::AudioMode;
using State = Call::State::Type;

// The fake calls answer for themselves whether their INVITE has left (the flag a test sets) and
// keep the notice of its leaving for the test to post.
class TestController final : public ControllerImpl_Posix {
protected:
    // The cast is unchecked, so the calls that reach this controller must be FakeCall objects.
    // That holds because they come from the fixture's FakeRepository.
    bool awaitsFirstRequest(const Call::Base& call) const override {
        return static_cast<const FakeCall&>(call).mAwaitsRequest;
    }
    // Ownership of the message comes in with `sent`. While the INVITE is still waiting it moves
    // into the fake call, which accepts it through a const reference, and true tells the
    // controller that a notice will follow. Otherwise false is returned and the message is
    // destroyed unposted with the parameter.
    bool notifyFirstRequestSent(const Call::Base& call, krel::auto_ptr<krel::message> sent) const override {
        const auto& fake = static_cast<const FakeCall&>(call);
        if (!fake.mAwaitsRequest)
            return false;
        fake.mRequestSent = std::move(sent);
        return true;
    }
};

// Wires a real Posix controller and its component factory to a fake repository, fake keys and a
// fake clock. Members are destroyed in reverse order, so the loop, clock and pump, declared first,
// outlive the controller and the services that post to them.
struct Fixture {
    Fixture() {
        krel::service_collection bundle;
        add<FakeRepository, Call::Repository>(bundle, calls);
        add<shared_keys_test::MemoryKeySetService,
            Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(bundle, keys);
        Rurezizer::RTP::BridgeControllerComponentsFactoryImpl_Posix::registerService(bundle);
        add<ControllerImpl_Posix, Rtp::Bridge::Controller_Posix>(bundle, controller);
        // The tones factory goes in before the locator acquires the dependencies, so the
        // controller already has its known tones when it is brought up.
        controller->setTonesFactory(std::make_unique<KnownTones>());
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        // This is a plain pointer with no share in the controller. A test that destroys the
        // controller early has to clear it first.
        calls->bridge = controller.get();
    }
    // Messages still queued run while the services exist, and then the locator lets go of them.
    // The other order would leave those messages to be handled after the services had been
    // released.
    ~Fixture() {
        pump.run_until_idle();
        locator = {};
    }
    // Lets the voice unit's reset run (the reset manager posts it to the loop).
    Mode settle() {
        // At most 20 rounds of 300 ms, or 6 s of fake time, and the loop stops as soon as the unit
        // reports its mode applied. If the rounds run out the current mode is returned anyway, so
        // the caller's comparison is what fails.
        for (int i = 0; i < 20 && !controller->voiceUnit()->modeApplied(); ++i) {
            pump.run_until_idle();
            clock.advance_ms(300);
        }
        // Delivers what the last clock step made due. It is also the one run of the loop when the
        // mode was already applied on entry.
        pump.run_until_idle();
        return controller->voiceUnit()->mode();
    }

    sdk_test::HeldMessageLoop loop;
    krel::time::fake_clock clock;
    krel::message_pump pump;
    krel::shared_ptr<FakeRepository> calls = krel::make_shared<FakeRepository>();
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    krel::shared_ptr<ControllerImpl_Posix> controller = krel::make_shared<TestController>();
    krel::auto_ptr<krel::service_locator> locator;
};

// Asks for the desired mode directly, without pumping the loop, so the rows check the decision
// alone and not the switch of the voice unit. Every row gets a fixture of its own, which keeps a
// key press or a request from leaking into the next.
TEST(BridgeControllerPosix, TheDesiredModeFollowsCallsThenTonesThenKeys) {
    sdk_test::inFreshProcess([] {
        struct Case {
            const char* name;
            std::vector<State> calls;
            bool keyDown;
            // A value of 0 or more implies a press first, since a release needs one. 300 means
            // that the key is pressed, released, and the clock then moved on by 300 ms.
            std::int32_t releasedMsAgo; // -1: no key released
            bool requested;
            Mode expected;
        } cases[] = {
            {"nothing", {}, false, -1, false, Mode::Idle},
            {"established", {State::Established}, false, -1, false, Mode::Call},
            {"outgoing ringing: the active check comes first", {State::Ringing}, false, -1, false, Mode::Call},
            {"incoming ringing alone, even with a key down", {State::IncomingRinging}, true, -1, false, Mode::Idle},
            {"an ended call counts for nothing", {State::Terminated}, false, -1, false, Mode::Idle},
            {"a key down", {}, true, -1, false, Mode::Dtmf},
            {"a key released 0.3 s ago", {}, false, 300, false, Mode::Dtmf},
            {"a key released 0.6 s ago", {}, false, 600, false, Mode::Idle},
            {"the screen's request", {}, false, 600, true, Mode::Dtmf},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Fixture f;
            // Adding a call puts it in the repository without firing a state notice. The
            // calculation therefore has to read the repository itself.
            for (const State s : c.calls)
                f.calls->add(s);
            if (c.requested)
                f.controller->setDtmfModeRequested(true);
            if (c.keyDown || c.releasedMsAgo >= 0)
                f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfLocalTone, '1', krel::string());
            // The last row also releases its key 600 ms ago. The row above it shows that such a
            // release alone gives Idle, so Dtmf there can come from nothing but the screen's
            // request.
            if (c.releasedMsAgo >= 0) {
                f.controller->stopDtmf();
                f.clock.advance_ms(c.releasedMsAgo);
            }
            EXPECT_EQ(f.controller->calculateDesiredMode(), c.expected);
        }
    });
}

// Takes one controller from Idle to Call, back to Idle and then to Dtmf. The order matters: a
// request made during the call is dropped, so the one that takes effect has to be made after the
// call has ended.
TEST(BridgeControllerPosix, ACallPutsTheVoiceUnitInCallModeAndTheScreensRequestWaitsForItsEnd) {
    sdk_test::inFreshProcess([] {
        Fixture f;
        EXPECT_EQ(f.controller->voiceUnit()->mode(), Mode::Idle);
        FakeCall& call = f.calls->add(State::Trying);
        f.calls->fireState(call, State::Trying);
        EXPECT_EQ(f.settle(), Mode::Call);
        // The reset's after-step hands the voice unit the call's feeder.
        EXPECT_EQ(f.controller->currentFeeder(), Rtp::Bridge::ControllerBase::FeederKind::Call);
        EXPECT_FALSE(f.controller->videoComponent()) << "this platform routes no video";

        f.controller->setDtmfModeRequested(true);
        EXPECT_FALSE(f.controller->dtmfModeRequested()) << "ignored during a call";
        f.controller->setDtmfModeRequested(false);
        // The call leaves the repository before the change notice is fired, because the controller
        // judges the mode by the calls it finds when the notice arrives.
        f.calls->remove(call);
        f.calls->fireChange();
        EXPECT_EQ(f.settle(), Mode::Idle);
        f.controller->setDtmfModeRequested(true);
        EXPECT_EQ(f.settle(), Mode::Dtmf);
    });
}

// A placed call whose INVITE has not left opens no devices: the switch (sound-server round trips)
// would hold the INVITE back. The unit keeps the mode it had until the call's notice says the
// INVITE is out, the wait runs out, or another call needs the devices. Nothing looks in between:
// the clock stands still unless the wait is to run out.
TEST(BridgeControllerPosix, APlacedCallOpensTheDevicesOnceItsInviteHasLeft) {
    sdk_test::inFreshProcess([] {
        // The three events that can end the wait. Every row shares the same waiting phase and
        // differs in which of these happens afterwards.
        enum class Then { InviteLeaves, WaitRunsOut, AnotherCallIsUp };
        const struct Case {
            const char* name;
            bool keyTones; // the keypad's tones were playing
            Then then;
        } cases[] = {
            {"from idle, the INVITE leaves", false, Then::InviteLeaves},
            {"from the key tones, the INVITE leaves", true, Then::InviteLeaves},
            {"the INVITE never leaves", false, Then::WaitRunsOut},
            {"an established call needs the devices anyway", false, Then::AnotherCallIsUp},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Fixture f;
            if (c.keyTones) {
                f.controller->setDtmfModeRequested(true);
                ASSERT_EQ(f.settle(), Mode::Dtmf);
            }
            // Idle or Dtmf, depending on the row. It is taken before the call exists, so the later
            // checks compare with what the unit was really doing.
            const Mode before = f.controller->voiceUnit()->mode();
            FakeCall& call = f.calls->add(State::Trying);
            // Has to be set before the state is fired: the controller asks for this flag while it
            // handles the notice, and with false it would go to the call mode at once.
            call.mAwaitsRequest = true;
            f.calls->fireState(call, State::Trying);
            f.pump.run_until_idle();
            // The call is already in the repository, yet the desired mode still equals the old
            // one. The wait is thus part of the calculation itself and not just a delay before the
            // reset.
            EXPECT_EQ(f.controller->calculateDesiredMode(), before);
            EXPECT_EQ(f.controller->voiceUnit()->mode(), before);
            EXPECT_TRUE(f.controller->voiceUnit()->modeApplied()) << "no reset asked for while the INVITE waits";
            ASSERT_TRUE(call.mRequestSent.holds()) << "the call was asked to tell when its INVITE has left";
            switch (c.then) {
            case Then::InviteLeaves:
                // The flag is cleared before the notice is posted. The notice makes the controller
                // work the mode out again, and it would find the INVITE still waiting if the order
                // were reversed.
                call.mAwaitsRequest = false;
                call.mRequestSent.post();
                f.pump.run_until_idle();
                break;
            case Then::WaitRunsOut:
                // Stops one millisecond short of the limit to show that the wait still holds, and
                // the single millisecond added below then reaches the limit exactly.
                f.clock.advance_ms(ControllerImpl_Posix::requestWaitLimitMs - 1);
                f.pump.run_until_idle();
                EXPECT_TRUE(f.controller->voiceUnit()->modeApplied() &&
                            f.controller->voiceUnit()->mode() == before)
                    << "still waiting just before the limit";
                f.clock.advance_ms(1);
                f.pump.run_until_idle();
                break;
            case Then::AnotherCallIsUp: {
                // The first call keeps its waiting flag, so only the established second call can
                // bring on the call mode here.
                FakeCall& other = f.calls->add(State::Established);
                f.calls->fireState(other, State::Established);
                f.pump.run_until_idle();
                break;
            }
            }
            // Passes when a reset is under way or when the mode has already changed. It has to
            // come before settle(), which moves the clock on and might let the wait run out by
            // itself, hiding a notice that did nothing.
            EXPECT_FALSE(f.controller->voiceUnit()->modeApplied() && f.controller->voiceUnit()->mode() == before)
                << "the call mode was asked for";
            EXPECT_EQ(f.settle(), Mode::Call);
        }
    });
}

// The call holds the notice and may outlast the controller: a notice that comes after the
// controller has gone reaches nothing.
TEST(BridgeControllerPosix, AnInvitesNoticeAfterTheControllerHasGoneReachesNothing) {
    // The repository is held by the fixture's own pointer, so the call and the notice inside it
    // stay alive after the locator and the controller have been released.
    sdk_test::inFreshProcess([] {
        Fixture f;
        FakeCall& call = f.calls->add(State::Trying);
        call.mAwaitsRequest = true;
        f.calls->fireState(call, State::Trying);
        f.pump.run_until_idle();
        ASSERT_TRUE(call.mRequestSent.holds());
        // The fake repository would otherwise be left with a pointer to a destroyed controller.
        f.calls->bridge = nullptr;
        // The locator and the fixture both hold the controller, so both have to let go before it
        // is destroyed.
        f.locator = {};
        f.controller = {};
        call.mAwaitsRequest = false;
        call.mRequestSent.post();
        f.pump.run_until_idle();
        // Posting empties the holder, which shows that the message really was sent on its way and
        // not just kept.
        EXPECT_FALSE(call.mRequestSent.holds());
    });
}

TEST(BridgeControllerPosix, AskingForTheCurrentModeLeavesTheVoiceUnitAlone) {
    sdk_test::inFreshProcess([] {
        Fixture f;
        // Start-up may already have made attempts, so the count is compared with its value before
        // the request instead of with zero.
        const auto resets = f.controller->voiceUnit()->resetManager().attempts();
        f.controller->attemptModeChange();
        // A reset is posted to the loop, so the loop is drained before the count is read. Without
        // this a wrongly requested reset could still be waiting unseen.
        f.pump.run_until_idle();
        EXPECT_TRUE(f.controller->voiceUnit()->modeApplied());
        EXPECT_EQ(f.controller->voiceUnit()->resetManager().attempts(), resets);
    });
}

TEST(BridgeControllerPosix, ObserversAreKeptOnePerOwnerAndDevicesComeFromTheVoiceUnit) {
    sdk_test::inFreshProcess([] {
        Fixture f;
        int a = 0, b = 0;
        // Observers are kept by owner address, for which `&a` and `&b` serve. The second
        // registration under `&a` replaces the first, hence a count of 1 after two additions.
        f.controller->addAudioDevicesObserver(&a, Rtp::Bridge::Controller_Desktop::DevicesObserver(
                                                      [&](const Rurezizer::AudioDeviceSnapshot&) { a += 1; }));
        f.controller->addAudioDevicesObserver(&a, Rtp::Bridge::Controller_Desktop::DevicesObserver(
                                                      [&](const Rurezizer::AudioDeviceSnapshot&) { a += 10; }));
        EXPECT_EQ(f.controller->devicesObserverCount(), 1);
        // `&b` was not registered, so removing it has to do nothing and leave the count at 0.
        f.controller->removeCurrentAudioDeviceObserver(&b);
        EXPECT_EQ(f.controller->currentDeviceObserverCount(), 0);

        // The device settings are written straight into the voice unit. The controller's answers
        // must then be read from there: Render answers for the output device and Capture for the
        // input.
        auto& unit = *f.controller->voiceUnit();
        unit.deviceConfig(Rurezizer::VU::VoiceUnit_Desktop::Render).Device.Uid = krel::string("spk");
        unit.deviceConfig(Rurezizer::VU::VoiceUnit_Desktop::Capture).Device.Uid = krel::string("mic");
        unit.deviceConfig(Rurezizer::VU::VoiceUnit_Desktop::Capture).Device.Capability = Rurezizer::AudioDevice::canPlay;
        EXPECT_EQ(log_test::str(f.controller->getCurrentAudioDevice(Rurezizer::AudioDeviceOutput).Uid), "spk");
        EXPECT_EQ(log_test::str(f.controller->getCurrentAudioDevice(Rurezizer::AudioDeviceInput).Uid), "mic");
        EXPECT_FALSE(f.controller->currentInputCanRecord()) << "a playback-only input";
        // The device stays the same and just its capability changes, so the answer has to be
        // worked out at the time of asking.
        unit.deviceConfig(Rurezizer::VU::VoiceUnit_Desktop::Capture).Device.Capability = 3;
        EXPECT_TRUE(f.controller->currentInputCanRecord());
        EXPECT_EQ(f.controller->getCurrentHardwareVolumeInPercents(), 100);
        EXPECT_EQ(f.controller->getRingerSetting(), (Rurezizer::RingerSetting{2, 1}));
    });
}

// Two separate conditions hold a recording back: a live call in the repository, and a voice unit
// still in Call mode. The test meets them one after the other before a recording may start.
TEST(BridgeControllerPosix, RecordingWaitsForTheCallsToEndAndJoinsTheVoiceUnit) {
    sdk_test::inFreshProcess([] {
        Fixture f;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/bridge_recording_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        // The folder `sub` does not exist yet, so starting the recording has to cope with a
        // missing parent folder.
        const krel::filesystem2::path file(krel::string(std::string(folder) + "/sub/out.wav"));
        auto* recording = f.controller->recordingComponent();

        FakeCall& call = f.calls->add(State::Established);
        // The voice unit is still idle at this point, as no notice has been fired. The refusal
        // therefore comes from the call in the repository.
        EXPECT_FALSE(recording->startRecording(file, "pcm16")) << "a live call";
        // Adding the call fired no notice, so the mode change is asked for by hand.
        f.controller->attemptModeChange();
        EXPECT_EQ(f.settle(), Mode::Call);
        EXPECT_FALSE(recording->canStartRecording()) << "the voice unit runs the call";
        f.calls->remove(call);
        f.calls->fireChange();
        EXPECT_EQ(f.settle(), Mode::Idle);
        EXPECT_TRUE(recording->canStartRecording());
        ASSERT_TRUE(recording->startRecording(file, "pcm16"));
        EXPECT_FALSE(recording->startRecording(file, "pcm16")) << "one recording at a time";
        // A recording holds the audio path in Call mode (the microphone is open).
        EXPECT_EQ(f.settle(), Mode::Call);
        EXPECT_EQ(f.controller->calculateDesiredMode(), Mode::Call);
        recording->stopRecording();
        EXPECT_EQ(recording->recorder(), nullptr);
        EXPECT_EQ(recording->recordingDuration(), 0);
        EXPECT_EQ(f.settle(), Mode::Idle);
        std::system((std::string("rm -rf ") + folder).c_str());
    });
}

// No voice unit is made here, so this test can run in the parent process. The factory has to find
// out the owner's real type and throw for one that is a ControllerBase but not the Posix
// controller.
TEST(BridgeControllerPosix, TheFactoryServesOnlyThePosixController) {
    struct Other final : Rtp::Bridge::ControllerBase {
        std::int32_t getCurrentHardwareVolumeInPercents() override { return 0; }
        std::int32_t playbackSampleRate() override { return 8000; }
        std::int32_t captureSampleRate() override { return 8000; }
        void doCallsChanged() override {}
        Rurezizer::RingerSetting getHardwareRingerSetting() override { return {}; }
        void doRefresh() override {}
        void doAutoAnsweredCallEstablished(const Call::Base&) override {}
        void doHandleSettingsChanged() override {}
        void doAttemptModeChange() override {}
        void doUpdateFeeds(Feeder) override {}
        void doHousekeeping() override {}
        std::int32_t sourceCaptureSampleRate() override { return 8000; }
        std::int32_t sourcePlaybackSampleRate() override { return 8000; }
    };
    Other other;
    Rurezizer::RTP::BridgeControllerComponentsFactoryImpl_Posix factory;
    EXPECT_THROW(factory.createComponents(other), krel::general_exception);
}

} // namespace

namespace {

// Written by the voice unit's audio threads while the test reads it.
class CountingEndpoint final : public Rtp::Bridge::IAudioDataSink, public Rtp::Bridge::IAudioDataSource {
public:
    // The count and the rate change under one lock, so a reader that holds it sees the rate that
    // belongs to the latest block counted.
    void audioDataSinkWrite(std::int32_t rate, std::span<const std::int16_t> samples) override {
        const std::lock_guard<std::mutex> held(lock);
        written += static_cast<std::int64_t>(samples.size());
        lastRate = rate;
    }
    void audioDataSinkWriteDTMF(std::int32_t, std::int8_t, bool, std::int32_t) override {}
    // Fills the whole buffer and returns its capacity, so the playing side does not run short. The
    // atomic counter needs no lock, as nothing else has to agree with it.
    std::int32_t audioDataSourceRead(std::int32_t, std::int16_t* buffer, std::int32_t capacity, std::int32_t,
                                     krel::time::ntp_timestamp) override {
        std::fill(buffer, buffer + capacity, std::int16_t{77});
        reads.fetch_add(1);
        return capacity;
    }
    void audioDataSourceReset() override {}

    // Takes the lock itself. Calling it while already holding `lock` would block for good, because
    // std::mutex is not recursive.
    std::int64_t samplesWritten() {
        const std::lock_guard<std::mutex> held(lock);
        return written;
    }

    std::mutex lock;
    std::int64_t written = 0;
    std::int32_t lastRate = 0;
    std::atomic<std::int32_t> reads{0};
};

TEST(BridgeControllerPosix, InCallModeTheVoiceUnitsThreadsCarryTheCallsAudioBothWays) {
    sdk_test::inFreshProcess([] {
        Fixture f;
        // Declared before the handle, so the handle is destroyed first even when a failed ASSERT
        // leaves the test early. The audio threads thus lose their way to the endpoint before it
        // goes.
        CountingEndpoint endpoint;
        auto handle = f.controller->audioDeviceOpen(16000, endpoint, endpoint);
        FakeCall& call = f.calls->add(State::Established);
        f.calls->fireState(call, State::Established);
        ASSERT_EQ(f.settle(), Mode::Call);
        // The audio threads work on their own, so the test waits for both directions instead of
        // pumping the loop. At 16 kHz, 1600 samples would be 100 ms of audio.
        EXPECT_TRUE(krel_test::wait_until([&] { return endpoint.samplesWritten() >= 1600 && endpoint.reads.load() >= 5; }));
        {
            const std::lock_guard<std::mutex> held(endpoint.lock);
            // The sink is told the rate at which the controller captures, which need not be the
            // 16000 given when the device was opened.
            EXPECT_EQ(endpoint.lastRate, f.controller->captureSampleRate());
        }
        // The endpoint goes while the threads run; the call ends and the threads stop.
        handle.reset();
        f.calls->remove(call);
        f.calls->fireChange();
        EXPECT_EQ(f.settle(), Mode::Idle);
    });
}

} // namespace
