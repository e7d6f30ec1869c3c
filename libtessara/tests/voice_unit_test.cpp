// The desktop voice unit without a platform: the mode table and its resets on a fake clock, the
// silence-running audio threads with their feeds, start and stop races, io's silence and counting,
// configure's echo canceller and converters, the device choice, settings, and the base chain's
// feeds, monitors and gain.

#include "Desktop/VU/VoiceUnit_Desktop.h"

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "log_test_support.h"
#include "preference_keys_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using log_test::str;
using Rurezizer::VU::AudioMode;
using Rurezizer::VU::SystemConfig;
using Rurezizer::VU::VoiceUnit_Desktop;
using Rurezizer::VU::VoiceUnitMonitor;
using Direction = VoiceUnit_Desktop::Direction;
using Samples = std::vector<std::int16_t>;

class FakeDesktopKeys final : public Rurezizer::PreferenceKeys::PreferenceKeysService<
                                  Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop> {
public:
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop& keys() override { return _keys; }
    bool isLoaded() const override { return true; }
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* keysPointer() const override {
        return const_cast<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop*>(&_keys);
    }
    prefs_test::MemoryContainer ring;

private:
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop _keys{ring};
};

class FakeCalls final : public Rurezizer::VU::VoiceUnitCalls {
public:
    std::vector<Call::State::Type> states;
    std::int32_t countCallsInStates(std::initializer_list<Call::State::Type> wanted) const override {
        std::int32_t n = 0;
        for (const auto s : states)
            for (const auto w : wanted)
                n += s == w ? 1 : 0;
        return n;
    }
};

// What a platform's reset does, over the base's helper; counts its resets.
class TestUnit : public VoiceUnit_Desktop {
public:
    explicit TestUnit(Services services = {})
        : VoiceUnit_Desktop(std::move(services), std::make_unique<DeviceConfig>(),
                            std::make_unique<DeviceConfig>()) {}
    ~TestUnit() override {
        stopCapture();
        stopRender();
    }
    bool reset() override {
        ++resets;
        return restartForPendingMode();
    }
    std::atomic<int> resets{0};
};

// Each test changes the process-wide record; it gets it back as it was.
class VoiceUnitTest : public ::testing::Test {
protected:
    void TearDown() override { SystemConfig::instance() = saved; }
    SystemConfig saved = SystemConfig::instance();
};

// Waits (real time, bounded) until the condition holds: for the silence loop, which runs freely.
template <class F> bool eventually(F done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

bool running(const VoiceUnit_Desktop& vu, Direction d) {
    return vu.deviceConfig(d).IsRunning.load() && vu.deviceConfig(d).isThreadActive();
}

TEST_F(VoiceUnitTest, ModeTableNamesAndDirections) {
    const struct {
        AudioMode mode;
        const char* name;
        std::vector<Direction> directions;
    } rows[] = {
        {AudioMode::Idle, "Idle", {}},
        {AudioMode::Playback, "Playback", {VoiceUnit_Desktop::Render}},
        {AudioMode::Ringtone, "Ringtone", {VoiceUnit_Desktop::Render}},
        {AudioMode::Dtmf, "Dtmf", {VoiceUnit_Desktop::Render}},
        {AudioMode::Record, "Record", {VoiceUnit_Desktop::Capture}},
        {AudioMode::Call, "Call", {VoiceUnit_Desktop::Capture, VoiceUnit_Desktop::Render}},
        {static_cast<AudioMode>(9), "!!!", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(str(Rurezizer::VU::audioModeName(r.mode)), r.name);
        EXPECT_EQ(VoiceUnit_Desktop::directionsOf(r.mode), r.directions);
    }
    EXPECT_EQ(str(VoiceUnit_Desktop::directionName(VoiceUnit_Desktop::CaptureAndRender)), "Capture&Render");
    EXPECT_EQ(str(VoiceUnit_Desktop::directionName(static_cast<Direction>(5))), "!!!");
}

// Mode changes become resets: prompt ones at once (past the back-off), collapsed when they come
// faster, and the end of key tones a second later, so that a run of digits keeps its device.
TEST_F(VoiceUnitTest, ModeChangesReopenTheDirectionsOfTheModeThroughRateLimitedResets) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    TestUnit vu;
    EXPECT_EQ(vu.mode(), AudioMode::Idle);
    EXPECT_TRUE(vu.modeApplied());

    vu.changeMode(AudioMode::Record); // the first reset runs inside the request
    EXPECT_EQ(vu.resets, 1);
    EXPECT_EQ(vu.mode(), AudioMode::Record);
    EXPECT_TRUE(vu.modeApplied());
    EXPECT_TRUE(running(vu, VoiceUnit_Desktop::Capture));
    EXPECT_FALSE(running(vu, VoiceUnit_Desktop::Render));

    // Within the back-off: two changes, one reset, the last mode.
    vu.changeMode(AudioMode::Playback);
    vu.changeMode(AudioMode::Call);
    EXPECT_EQ(vu.resets, 1);
    EXPECT_EQ(vu.mode(), AudioMode::Record);
    EXPECT_EQ(vu.pendingMode(), AudioMode::Call);
    EXPECT_FALSE(vu.modeApplied());
    clock.advance_ms(250);
    pump.run_until_idle();
    EXPECT_EQ(vu.resets, 2);
    EXPECT_EQ(vu.mode(), AudioMode::Call);
    EXPECT_TRUE(running(vu, VoiceUnit_Desktop::Capture));
    EXPECT_TRUE(running(vu, VoiceUnit_Desktop::Render));

    clock.advance_ms(2000);
    vu.changeMode(AudioMode::Dtmf);
    EXPECT_EQ(vu.resets, 3);
    EXPECT_FALSE(running(vu, VoiceUnit_Desktop::Capture));
    EXPECT_TRUE(running(vu, VoiceUnit_Desktop::Render));

    clock.advance_ms(2000);
    vu.changeMode(AudioMode::Idle);
    clock.advance_ms(999);
    pump.run_until_idle();
    EXPECT_EQ(vu.mode(), AudioMode::Dtmf) << "the key tone's device stays a second";
    EXPECT_EQ(vu.resets, 3);
    clock.advance_ms(1);
    pump.run_until_idle();
    EXPECT_EQ(vu.resets, 4);
    EXPECT_EQ(vu.mode(), AudioMode::Idle);
    EXPECT_FALSE(running(vu, VoiceUnit_Desktop::Render));
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Render).ThreadCounter.load(), 0);
}

// Without a platform both threads run on silence: the 100-frame blocks (down-mixed from the two
// device channels) reach the capture output feed as 10 ms mono frames, the render source is pulled,
// and stopping leaves the counters consistent.
TEST_F(VoiceUnitTest, SilenceLoopFeedsBothDirectionsUntilStopped) {
    TestUnit vu;
    std::atomic<int> captured{0}, pulled{0};
    std::atomic<bool> nonSilent{false}, wrongSize{false};
    vu.setFeed(VoiceUnit_Desktop::CaptureOutput, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        wrongSize = wrongSize || n != 160;
        for (std::int32_t i = 0; i < n; ++i)
            nonSilent = nonSilent || s[i] != 0;
        ++captured;
        return n;
    });
    vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        ++pulled;
        std::fill(s, s + n, std::int16_t{7});
        return n;
    });
    ASSERT_TRUE(vu.start(VoiceUnit_Desktop::CaptureAndRender, false));
    EXPECT_TRUE(eventually([&] { return captured > 50 && pulled > 50; }));
    ASSERT_TRUE(vu.stop(VoiceUnit_Desktop::CaptureAndRender));
    EXPECT_FALSE(nonSilent);
    EXPECT_FALSE(wrongSize);
    for (const Direction d : {VoiceUnit_Desktop::Capture, VoiceUnit_Desktop::Render}) {
        SCOPED_TRACE(str(VoiceUnit_Desktop::directionName(d)));
        const auto& config = vu.deviceConfig(d);
        EXPECT_FALSE(config.IsRunning.load());
        EXPECT_EQ(config.ThreadCounter.load(), 0);
        EXPECT_EQ(config.IoFrameSize, 160);
        EXPECT_GT(config.stats.IoCount, 50);
        EXPECT_EQ(config.stats.Size, static_cast<std::int64_t>(config.stats.IoCount) * 100);
        EXPECT_EQ(config.stats.MinSampleSize, 100);
        EXPECT_EQ(config.stats.MaxSampleSize, 100);
    }
    // Every whole frame of what came in went out; the rest waits in the chain.
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).stats.Size / 160, captured.load());
}

// A stop right after a start must end the thread it started (the loop must not raise its running
// flag after the stop cleared it), and a second start must not make a second thread.
TEST_F(VoiceUnitTest, StartAndStopInQuickSuccessionNeverLeaveALoopRunning) {
    TestUnit vu;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(vu.startCapture(false));
        ASSERT_TRUE(vu.startCapture(true)) << "running already: no second thread";
        ASSERT_TRUE(vu.stopCapture());
        ASSERT_FALSE(vu.deviceConfig(VoiceUnit_Desktop::Capture).IsRunning.load());
        ASSERT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).ThreadCounter.load(), 0);
    }
    EXPECT_TRUE(vu.stopRender()) << "nothing to stop is a success";
    EXPECT_TRUE(vu.startCapture(true));
    EXPECT_TRUE(
        eventually([&] { return vu.deviceConfig(VoiceUnit_Desktop::Capture).ThreadCounter.load() == 1; }));
    EXPECT_TRUE(vu.deviceConfig(VoiceUnit_Desktop::Capture).IsIoShallow.load());
}

// io: frames 0 only counts; absent samples become silence of frames x channels, handed on in
// stack-sized pieces when the turn asks for many frames.
TEST_F(VoiceUnitTest, IoCountsEmptyCallsAndHandsOnSilenceInBoundedPieces) {
    struct Recorder final : TestUnit {
        std::vector<std::int32_t> frames;
        bool allZero = true;
        void ioCapture(DeviceConfig& config, std::int16_t* s, std::int32_t n) override {
            frames.push_back(n);
            for (std::int32_t i = 0; i < n * config.ChannelCount; ++i)
                allZero = allZero && s[i] == 0;
        }
    } vu;
    vu.io(VoiceUnit_Desktop::Capture, nullptr, 0);
    Samples block(10, 5);
    vu.io(VoiceUnit_Desktop::Capture, block.data(), 0);
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).stats.FakeNews, 2);
    EXPECT_TRUE(vu.frames.empty());

    vu.io(VoiceUnit_Desktop::Capture, nullptr, 100);
    vu.io(VoiceUnit_Desktop::Capture, nullptr, 5000); // two channels: 2048 frames fill the stack block
    EXPECT_EQ(vu.frames, (std::vector<std::int32_t>{100, 2048, 2048, 904}));
    EXPECT_TRUE(vu.allZero);
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).stats.MaxSampleSize, 2048);
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).stats.MinSampleSize, 100);
}

// configure in every enhancement setting: the echo canceller exists only for AecMode >= 0 without
// bypass, and converters only without bypass; the capture rate follows.
TEST_F(VoiceUnitTest, ConfigureBuildsTheEchoCancellerAndConvertersTheSettingsAskFor) {
    const struct {
        const char* name;
        std::int32_t aecMode;
        bool bypass;
        bool systemRate;
        bool expectCanceller;
        bool expectConverters;
        std::uint32_t expectSampleRate;
        std::uint32_t expectCaptureRate;
    } rows[] = {
        {"defaults: no echo canceller", -1, false, true, false, true, 48000, 48000},
        {"AECM at mode 3", 3, false, true, true, true, 48000, 16000},
        {"bypass drops everything", 3, true, true, false, false, 48000, 48000},
        {"internal rate for processing", -1, false, false, false, true, 16000, 16000},
        {"an echo mode the canceller refuses: none, and configure goes on", 9, false, true, false, true,
         48000, 48000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        krel::time::fake_clock clock;
        krel::message_pump pump;
        TestUnit vu;
        vu.deviceConfig(VoiceUnit_Desktop::Capture).DeviceSampleRate = 48000;
        vu.deviceConfig(VoiceUnit_Desktop::Render).DeviceSampleRate = 48000;
        SystemConfig& system = SystemConfig::instance();
        system.aecType = WebRTC::AecType::AECM();
        system.aecMode = 0;
        system.bypassEnhancements = false;
        system.useSystemSampleRate = true;
        // A Call whose configuration leaves a canceller, so that each row shows what it drops.
        vu.changeMode(AudioMode::Call);
        vu.stop(VoiceUnit_Desktop::CaptureAndRender);
        ASSERT_NE(vu.echoCanceller(), nullptr);

        system.aecMode = r.aecMode;
        system.bypassEnhancements = r.bypass;
        system.useSystemSampleRate = r.systemRate;
        vu.deviceConfig(VoiceUnit_Desktop::Capture).mResamplerTo16k.reset();
        vu.deviceConfig(VoiceUnit_Desktop::Capture).mResamplerFrom16k.reset();
        EXPECT_NO_THROW(vu.configure());
        const auto& capture = vu.deviceConfig(VoiceUnit_Desktop::Capture);
        EXPECT_EQ(vu.echoCanceller() != nullptr, r.expectCanceller);
        EXPECT_EQ(vu.enhancementsActive(capture), r.expectCanceller);
        EXPECT_EQ(capture.mResamplerTo16k != nullptr && capture.mResamplerFrom16k != nullptr,
                  r.expectConverters);
        EXPECT_EQ(capture.SampleRate, r.expectSampleRate);
        EXPECT_EQ(vu.captureProcessingRate(), r.expectCaptureRate);
        if (r.expectConverters) {
            EXPECT_EQ(capture.mResamplerTo16k->get_ratio(), krel::dsp::make_resampling_ratio(16000, 48000));
        }
    }
}

// The device to open: the ringtone device rings only while no call is up; otherwise the output.
TEST_F(VoiceUnitTest, PreferredDeviceFollowsModeAndCalls) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    auto keys = krel::make_shared<FakeDesktopKeys>();
    keys->ring.stored["preferredInputDeviceUid"] = "mic";
    keys->ring.stored["preferredOutputDeviceUid"] = "spk";
    keys->ring.stored["preferredRingtoneDeviceUid"] = "bell";
    auto calls = krel::make_shared<FakeCalls>();
    VoiceUnit_Desktop::Services services;
    services.desktopKeys = keys;
    services.calls = calls;
    TestUnit vu(services);
    const struct {
        AudioMode mode;
        std::vector<Call::State::Type> calls;
        const char* render;
    } rows[] = {
        {AudioMode::Ringtone, {}, "bell"},
        {AudioMode::Ringtone, {Call::State::IncomingRinging, Call::State::Trying}, "bell"},
        {AudioMode::Ringtone, {Call::State::IncomingRinging, Call::State::Established}, "spk"},
        {AudioMode::Ringtone, {Call::State::IncomingAnswered}, "spk"},
        {AudioMode::Ringtone, {Call::State::IncomingTrying}, "spk"},
        {AudioMode::Call, {}, "spk"},
        {AudioMode::Playback, {}, "spk"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(str(Rurezizer::VU::audioModeName(r.mode)) + " with " + std::to_string(r.calls.size()));
        clock.advance_ms(5000); // past any back-off: the change applies at once
        vu.changeMode(r.mode);
        ASSERT_EQ(vu.mode(), r.mode);
        calls->states = r.calls;
        EXPECT_EQ(str(vu.preferredDeviceUid(true)), r.render);
        EXPECT_EQ(str(vu.preferredDeviceUid(false)), "mic");
    }
    TestUnit alone;
    EXPECT_EQ(str(alone.preferredDeviceUid(true)), "") << "no key set: nothing preferred";
}

TEST_F(VoiceUnitTest, ConstructionReadsTheDebugPreferences) {
    auto keys = krel::make_shared<FakeDesktopKeys>();
    keys->ring.stored["audioDebug"] = "on";
    keys->ring.stored["audioDebugLogging"] = "1";
    VoiceUnit_Desktop::Services services;
    services.desktopKeys = keys;
    TestUnit vu(services);
    EXPECT_TRUE(SystemConfig::instance().audioDebug.load());
    EXPECT_TRUE(SystemConfig::instance().audioDebugLogging.load());
}

// Which settings need the devices reopened, what applySystemConfig copies, and the gain.
TEST_F(VoiceUnitTest, SettingsThatNeedAResetAndWhatApplyingCopies) {
    TestUnit vu;
    using Settings = VoiceUnit_Desktop::Settings;
    const struct {
        const char* name;
        void (*change)(SystemConfig&);
        bool needsReset;
    } rows[] = {
        {"AudioDebug", [](SystemConfig& c) { c.audioDebug = !c.audioDebug; }, true},
        {"AudioClient2Features", [](SystemConfig& c) { c.audioClient2Features = !c.audioClient2Features; },
         true},
        {"useAudioCategories", [](SystemConfig& c) { c.useAudioCategories = !c.useAudioCategories; }, true},
        {"MsSoundCardI2OLatency", [](SystemConfig& c) { c.msSoundCardI2OLatency = 45; }, true},
        {"AecType", [](SystemConfig& c) { c.aecType = WebRTC::AecType::AEC3(); }, true},
        {"AecMode", [](SystemConfig& c) { c.aecMode = 2; }, true},
        {"UseSystemSampleRate", [](SystemConfig& c) { c.useSystemSampleRate = !c.useSystemSampleRate; },
         true},
        {"BypassEnhancements", [](SystemConfig& c) { c.bypassEnhancements = !c.bypassEnhancements; }, false},
        {"AudioDebugLogging", [](SystemConfig& c) { c.audioDebugLogging = !c.audioDebugLogging; }, false},
        {"AudioBufferTimeoutCapture", [](SystemConfig& c) { c.audioBufferTimeoutCapture = 200; }, false},
        {"InternalSampleRate is not a setting", [](SystemConfig& c) { c.internalSampleRate = 8000; }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Settings settings{SystemConfig::instance(), 1, 1};
        EXPECT_FALSE(vu.systemConfigRequiresReset(settings));
        r.change(settings.config);
        EXPECT_EQ(vu.systemConfigRequiresReset(settings), r.needsReset);
    }

    Settings settings{SystemConfig::instance(), 3, -2};
    settings.config.aecMode = 4;
    settings.config.realTiming = true;
    settings.config.internalSampleRate = 8000;
    vu.applySystemConfig(settings);
    EXPECT_EQ(SystemConfig::instance().aecMode.load(), 4);
    EXPECT_FALSE(SystemConfig::instance().realTiming.load()) << "RealTiming is not copied";
    EXPECT_EQ(SystemConfig::instance().internalSampleRate.load(), 16000);
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).Gain.load(), 3);
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Render).Gain.load(), -2);

    EXPECT_EQ(vu.setGain(VoiceUnit_Desktop::Capture, 2.7f), 2.0f);
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).Gain.load(), 2);
    EXPECT_EQ(vu.setGain(VoiceUnit_Desktop::Render, -1.5f), -1.0f);
}

class RecordingMonitor final : public VoiceUnitMonitor {
public:
    std::int32_t verdict = 0;
    std::vector<std::string> seen;
    std::int32_t onCapture(std::uint32_t rate, const std::int16_t* s, std::int32_t n) override {
        seen.push_back("C" + std::to_string(rate) + ":" + std::to_string(s[0]) + "x" + std::to_string(n));
        return verdict;
    }
    std::int32_t onRender(std::uint32_t rate, const std::int16_t* s, std::int32_t n) override {
        seen.push_back("R" + std::to_string(rate) + ":" + std::to_string(s[0]) + "x" + std::to_string(n));
        return verdict;
    }
};

// The capture chain without a loop (each block is one frame): down-mix (rounded, halves away from zero), the input feed sees the mono
// block, a monitor's mute zeroes it before the gain, and the output feed gets the result.
TEST_F(VoiceUnitTest, CaptureDownMixesShowsMonitorsAppliesGainAndFeedsOut) {
    TestUnit vu;
    auto& config = vu.deviceConfig(VoiceUnit_Desktop::Capture);
    RecordingMonitor monitor;
    vu.addMonitor(&monitor);
    vu.addMonitor(&monitor); // once only
    Samples in, out;
    vu.setFeed(VoiceUnit_Desktop::CaptureInput, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        in.assign(s, s + n);
        return n;
    });
    vu.setFeed(VoiceUnit_Desktop::CaptureOutput, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        out.assign(s, s + n);
        return n;
    });
    Samples stereo{3, -4, 3, 4, -3, -4, 100, 200};
    vu.setGain(VoiceUnit_Desktop::Capture, 2);
    vu.io(VoiceUnit_Desktop::Capture, stereo.data(), 4);
    EXPECT_EQ(in, (Samples{-1, 4, -4, 150}));
    EXPECT_EQ(out, (Samples{-2, 8, -8, 300}));
    EXPECT_EQ(monitor.seen, (std::vector<std::string>{"C16000:-1x4"}));

    monitor.verdict = VoiceUnitMonitor::mute;
    vu.io(VoiceUnit_Desktop::Capture, stereo.data(), 4);
    EXPECT_EQ(out, (Samples{0, 0, 0, 0}));
    EXPECT_EQ(config.stats.Size, 8);
    vu.removeMonitor(&monitor);
    vu.io(VoiceUnit_Desktop::Capture, stereo.data(), 4);
    EXPECT_EQ(monitor.seen.size(), 2u);
}

// The render chain without a loop (each request is one frame): an empty source finishes the block
// with silence after a few pulls; short pulls gather into a whole frame, which reaches every channel
// with the gain (none in Ringtone); the override replaces everything; with no feed the buffer stays
// as it was.
TEST_F(VoiceUnitTest, RenderPullsBoundedFillsChannelsAndHonoursOverrideAndMute) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    TestUnit vu;
    auto& config = vu.deviceConfig(VoiceUnit_Desktop::Render);
    Samples device(8, 99);
    vu.ioRender(config, device.data(), 4);
    EXPECT_EQ(device, Samples(8, 99)) << "no feed: untouched";

    // Each pull gives the next count of samples from a running sequence 10, 11, ...
    int pulls = 0;
    std::vector<std::int32_t> give;
    std::int16_t next = 10;
    vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        const std::int32_t claim = pulls < static_cast<int>(give.size()) ? give[static_cast<std::size_t>(pulls)] : 0;
        ++pulls;
        const std::int32_t k = std::min(claim, n);
        for (std::int32_t i = 0; i < k; ++i)
            s[i] = next++;
        return claim; // may claim more than it was given room for
    });
    vu.ioRender(config, device.data(), 4);
    EXPECT_EQ(pulls, VoiceUnit_Desktop::maxEmptyRenderPulls);
    EXPECT_EQ(device, Samples(8, 0));

    // Three samples and then one make the whole frame; the gain applies.
    pulls = 0;
    give = {3, 1};
    vu.setGain(VoiceUnit_Desktop::Render, 2);
    vu.ioRender(config, device.data(), 4);
    EXPECT_EQ(pulls, 2);
    EXPECT_EQ(device, (Samples{20, 20, 22, 22, 24, 24, 26, 26}));

    EXPECT_EQ(config.stats.Size, 3 * 4);

    vu.changeMode(AudioMode::Ringtone);
    vu.stop(VoiceUnit_Desktop::Render); // the ring's thread: the test drives the chain itself
    config.IoFrameSize = 0;              // with the request as the frame, as before the loop ran
    pulls = 0;
    give = {100};
    vu.ioRender(config, device.data(), 4);
    EXPECT_EQ(device, (Samples{14, 14, 15, 15, 16, 16, 17, 17})) << "no gain on the ring";

    RecordingMonitor monitor;
    monitor.verdict = VoiceUnitMonitor::mute;
    vu.addMonitor(&monitor);
    pulls = 0;
    give = {4};
    vu.ioRender(config, device.data(), 4);
    EXPECT_EQ(device, Samples(8, 0));
    EXPECT_EQ(monitor.seen, (std::vector<std::string>{"R16000:18x4"}));

    vu.setFeed(VoiceUnit_Desktop::RenderOverride, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        std::fill(s, s + 2 * n, std::int16_t{-5});
        return n;
    });
    pulls = 0;
    vu.ioRender(config, device.data(), 4);
    EXPECT_EQ(device, Samples(8, -5));
    EXPECT_EQ(pulls, 0);
    EXPECT_THROW(vu.setFeed(4, {}), krel::general_exception);
}

// A feed that throws on the audio thread costs that turn's block and one error line; the loop goes
// on and stops normally.
TEST_F(VoiceUnitTest, AThrowingFeedNeverEndsTheAudioThread) {
    struct Errors final : krel::incident::consumer {
        Errors()
            : consumer(
                  krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input&) {
                      return krel::incident::filter_result::deliver;
                  })) {}
        void consume(krel::shared_ptr<const krel::incident::entry> e) override {
            std::lock_guard<std::mutex> g(lock);
            if (e->level >= 4)
                lines.push_back(str(e->message.view()));
        }
        std::mutex lock;
        std::vector<std::string> lines;
    } errors;
    krel::message_pump pump;
    TestUnit vu;
    std::atomic<int> calls{0};
    vu.setFeed(VoiceUnit_Desktop::CaptureOutput,
               [&](std::int16_t*, std::int32_t n, std::int32_t) -> std::int32_t {
                   if (++calls % 2)
                       krel::raise(krel::general_exception("sink gone"), KREL_LOCATION);
                   return n;
               });
    ASSERT_TRUE(vu.startCapture(false));
    EXPECT_TRUE(eventually([&] { return calls > 20; }));
    EXPECT_TRUE(vu.deviceConfig(VoiceUnit_Desktop::Capture).IsRunning.load());
    ASSERT_TRUE(vu.stopCapture());
    const auto& stats = vu.deviceConfig(VoiceUnit_Desktop::Capture).stats;
    EXPECT_GE(stats.TurnFailures, 10);
    EXPECT_EQ(vu.deviceConfig(VoiceUnit_Desktop::Capture).ThreadCounter.load(), 0);
    pump.run_until_idle();
    std::lock_guard<std::mutex> g(errors.lock);
    EXPECT_EQ(errors.lines, (std::vector<std::string>{"VoiceUnit_Desktop::ioLoop - a turn failed"}));
}

} // namespace
