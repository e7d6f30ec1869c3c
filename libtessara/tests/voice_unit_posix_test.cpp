// The voice unit on a private PulseAudio: our rendered tone heard on the sink's monitor, a tone
// played into the capture device reaching the capture feed, device changes mid-call (a new default,
// an unloaded sink) reopening the streams with the audio back, the device list and its null devices,
// stream volume, mute-others with a paplay client (nesting, leaving Call, and a SIGTERM of ours), and
// the device-format conversions. Each test that makes a voice unit makes it in a child of its own:
// libpulse refuses every use in a process forked from one that used it, and later tests of this
// process start the SDK, and its voice unit, in forked children.

#include "Posix/VU/OtherStreamsMute_Posix.h"
#include "Posix/VU/VoiceUnit_Posix.h"

#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "pulse_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace {

using Rurezizer::VU::AudioMode;
using Rurezizer::VU::SystemConfig;
using Rurezizer::VU::VoiceUnit_Desktop;
using Rurezizer::VU::VoiceUnit_Posix;
using Rurezizer::VU::uidOf;
using pulse_test::PrivatePulse;

// Unset keys read as their defaults, as the settings file gives them.
class DefaultingContainer final : public prefs_test::MemoryContainer {
public:
    krel::string readValue(krel::string_ref name, const PreferenceKeys::BasicKey& key) override {
        // Presence alone decides here. A key the test stored goes to the base class even when its
        // value is an empty string, and only a key missing from the map gives its default. A test
        // therefore writes just the keys it cares about.
        if (stored.find(std::string(std::string_view(name))) == stored.end())
            return key.defaultValue();
        return MemoryContainer::readValue(name, key);
    }
};

// A settings service that is loaded from the start. Tests write raw text into ring.stored, and the
// voice unit reads it back, typed, through the keys object built on that ring.
class FakeDesktopKeys final : public Rurezizer::PreferenceKeys::PreferenceKeysService<
                                  Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop> {
public:
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop& keys() override { return _keys; }
    bool isLoaded() const override { return true; }
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop* keysPointer() const override {
        // The interface asks for a mutable pointer from a const method, hence the cast. It hands
        // out the same object as keys(), so a value set through either is seen by both.
        return const_cast<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop*>(&_keys);
    }
    // Must stay declared before _keys: members are constructed in declaration order, and _keys is
    // built from this container.
    DefaultingContainer ring;

private:
    Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop _keys{ring};
};

class FakePosixKeys final : public Rurezizer::PreferenceKeys::PreferenceKeysService<
                                Rurezizer::PreferenceKeys::LibtessaraKeys_Posix> {
public:
    Rurezizer::PreferenceKeys::LibtessaraKeys_Posix& keys() override { return _keys; }
    bool isLoaded() const override { return true; }
    Rurezizer::PreferenceKeys::LibtessaraKeys_Posix* keysPointer() const override {
        return const_cast<Rurezizer::PreferenceKeys::LibtessaraKeys_Posix*>(&_keys);
    }
    DefaultingContainer ring;

private:
    Rurezizer::PreferenceKeys::LibtessaraKeys_Posix _keys{ring};
};

class FakeSharedKeys final : public Rurezizer::PreferenceKeys::PreferenceKeysService<
                                 Rurezizer::PreferenceKeys::LibtessaraSharedKeys> {
public:
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() override { return _keys; }
    bool isLoaded() const override { return true; }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keysPointer() const override {
        return const_cast<Rurezizer::PreferenceKeys::LibtessaraSharedKeys*>(&_keys);
    }
    DefaultingContainer ring;

private:
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys _keys{ring, {}};
};

// Halves every sample it is given, so that its output is told from its input; hands each block back
// at once, with the input it matches.
class HalvingSuppressor final : public Rurezizer::VQE::IStreamingNoiseSuppressor {
public:
    // Returns the halved samples first and the untouched copy second. Both spans point into the
    // member vectors, so they hold only until the next process() call or the end of this object.
    // Halving is integer division, which rounds toward zero: 100 gives 50 and -7 gives -3.
    Rurezizer::VQE::StreamingNoiseSuppressorOutput process(std::span<const std::int16_t> input) override {
        in.assign(input.begin(), input.end());
        out.clear();
        for (const std::int16_t v : input)
            out.push_back(static_cast<std::int16_t>(v / 2));
        return {std::span<const std::int16_t>(out), std::span<const std::int16_t>(in)};
    }
    void setDiagnosticSink(Rurezizer::VQE::NoiseSuppressorDiagnosticSink*) override {}
    void reset() override {}

private:
    std::vector<std::int16_t> in;
    std::vector<std::int16_t> out;
};

// Hands out halving suppressors and notes the sample rate of each request, so a test can tell how
// many were made and at which rate.
class FakeSuppressorFactory final : public Rurezizer::VQE::NoiseSuppressorFactoryService {
public:
    Rtp::Bridge::NoiseSuppressorFactory createNoiseSuppressorFactory(std::int32_t) override { return {}; }
    std::unique_ptr<Rurezizer::VQE::IStreamingNoiseSuppressor>
    outgoingNoiseSuppressor(std::uint32_t sampleRate, Rurezizer::VQE::NoiseSuppressorDiagnosticSink*) override {
        rates.push_back(sampleRate);
        return std::make_unique<HalvingSuppressor>();
    }
    std::vector<std::uint32_t> rates;
};

// Counts the alerts shown and withdrawn (a handle's release withdraws its alert).
class FakeAlerts final : public Rurezizer::AppInterfaces::AppInterfaceService {
public:
    // Stands for one alert on screen. Its destructor counts the withdrawal through a pointer into
    // the FakeAlerts, so every handle has to be released while that object is still alive. Copying
    // is deleted because a copy's destruction would count the same alert twice.
    struct Token {
        explicit Token(int* counter) : withdrawn(counter) {}
        Token(const Token&) = delete;
        ~Token() { ++*withdrawn; }
        int* withdrawn;
    };
    void bringToFront() override {}
    krel::handle2 showAlert(krel::optional<krel::string> title, krel::optional<krel::string>,
                            krel::optional<AlertOption>, krel::optional<AlertOption>,
                            krel::optional<AlertOption>) override {
        // One entry goes in per call, with an empty string where the alert has no title, so the
        // length of titles is the number of alerts shown.
        titles.push_back(title ? std::string(std::string_view(title->view())) : "");
        return krel::handle2(krel::make_shared<Token>(&withdrawn));
    }
    krel::handle2 showSelectDialog(krel::string_ref, const krel::array<krel::string>&,
                                   krel::callback<void(std::int32_t)>) override {
        return {};
    }
    krel::handle2 showProgress(krel::string_ref) override { return {}; }
    void showNotification(krel::string_ref, krel::string_ref) override {}
    bool canOpenUrlScheme(krel::string_ref) override { return false; }
    void openUrlInBrowser(const UrlRequest&) override {}
    void openFolder(krel::string_ref) override {}
    std::vector<std::string> titles;
    int withdrawn = 0;
};

// A sine of `frequency` Hz at the device rate into the render feed, and whatever the capture feed
// hands out, kept.
struct Feeds {
    // Guards captured alone, which the capture feed fills while the test thread takes from it. The
    // phase and rate are touched in the render feed without the lock, so nothing else should write
    // them while the unit renders.
    std::mutex lock;
    std::vector<std::int16_t> captured;
    // Carried over from one render block to the next. Starting each block at zero would break the
    // sine at the block edges and spoil the frequency measured on the monitor.
    double phase = 0;
    double frequency = 1000;
    std::uint32_t rate = 48000;

    // Both feeds keep a pointer to this object, and the render feed a reference to the unit as
    // well, so this object has to outlive the unit's use of the feeds. The fixture sees to that by
    // resetting the unit in TearDown and by declaring feeds before it.
    void install(VoiceUnit_Posix& unit) {
        unit.setFeed(VoiceUnit_Desktop::RenderSource,
                     VoiceUnit_Desktop::Feed([this, &unit](std::int16_t* samples, std::int32_t count, std::int32_t) {
                         // The device's rate is known once its stream is open, before the thread runs.
                         rate = unit.deviceConfig(VoiceUnit_Desktop::Render).DeviceSampleRate;
                         for (std::int32_t i = 0; i < count; ++i) {
                             // A peak of 16000 is about 0.49 of full scale, which for a sine is an
                             // RMS of about 0.35. The tests ask for more than 0.2, leaving room
                             // for a partly silent recording.
                             samples[i] = static_cast<std::int16_t>(16000 * std::sin(phase));
                             // At 1000 Hz and 48000 samples a second one cycle takes 48 samples.
                             // The rate is read again in each call, so the tone keeps its pitch
                             // when the stream reopens on a device with another rate, such as
                             // 44100.
                             phase += 2 * std::numbers::pi * frequency / rate;
                         }
                         // Wrapping at a full turn leaves the sine unchanged and keeps the phase
                         // small, so it loses no precision however long the call runs.
                         phase = std::fmod(phase, 2 * std::numbers::pi);
                         return count;
                     }));
        unit.setFeed(VoiceUnit_Desktop::CaptureOutput,
                     VoiceUnit_Desktop::Feed([this](std::int16_t* samples, std::int32_t count, std::int32_t) {
                         std::lock_guard<std::mutex> guard(lock);
                         captured.insert(captured.end(), samples, samples + count);
                         return count;
                     }));
    }
    std::vector<std::int16_t> takeCaptured() {
        std::lock_guard<std::mutex> guard(lock);
        // Takes the samples and leaves an empty vector in one step under the lock, so a block
        // arriving meanwhile lands in the next take and none is lost or seen twice.
        return std::exchange(captured, {});
    }
};

// The tone's frequency and the RMS of 16-bit samples at `rate`.
std::pair<double, double> analyse(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    double energy = 0;
    for (const std::int16_t sample : samples)
        energy += static_cast<double>(sample) * sample;
    // No samples gives 0 instead of a division by zero. Dividing by 32768 puts the result on a
    // scale where full-scale is 1, so a sine with a peak of 16384 comes out near 0.354.
    const double rms = samples.empty() ? 0 : std::sqrt(energy / static_cast<double>(samples.size())) / 32768.0;
    return {pulse_test::toneFrequency(samples, rate), rms};
}

class VoiceUnitPosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp and the test body is not run, but TearDown still is. It then
        // finds unit and pulse empty, and resetting them does nothing.
        if (!pulse_test::havePulse())
            GTEST_SKIP() << "pulseaudio, pulseaudio-utils and sox are needed";
        pulse.emplace();
        ASSERT_TRUE(pulse->ready()) << "the private PulseAudio did not answer";
    }
    void TearDown() override {
        // The order matters: the unit goes first, while the server it is connected to is still up
        // and before the process-wide SystemConfig is put back. The server goes last.
        unit.reset();
        SystemConfig::instance() = saved;
        pulse.reset();
    }

    // Builds the unit from the fakes and returns once its device list is known. Tests store the
    // preferences they want for the start before calling this. An ASSERT in here returns from this
    // helper only, and the calling test goes on.
    void make() {
        VoiceUnit_Posix::PosixServices posix;
        posix.posixKeys = posixKeys;
        posix.noiseSuppressorFactory = suppressors;
        posix.appInterfaces = alerts;
        VoiceUnit_Desktop::Services services;
        services.desktopKeys = desktopKeys;
        services.sharedKeys = sharedKeys;
        // Fills in the value only where the test has not stored one, so a test can still choose
        // its own thread priority before make().
        if (!posixKeys->ring.stored.count("audioThreadPriority"))
            posixKeys->ring.stored["audioThreadPriority"] = "0";
        unit = std::make_unique<VoiceUnit_Posix>(posix, services, "voice-unit-test");
        feeds.install(*unit);
        // The device list arrives through the message loop, so it has to be pumped here. Without
        // the wait a test could look at the list before the server has answered.
        ASSERT_TRUE(pump.run_until([this] { return unit->devicesKnown(); }, 5000));
    }

    // Waits (pumping the main loop for the refreshes and resets) until both directions run on the
    // named devices.
    bool runningOn(const std::string& capture, const std::string& render, int ms = 5000) {
        // All the conditions have to hold in the same poll. During a reset one direction may
        // already run on its new device while the other is stopped or still on the old one, and
        // checking them one after the other could pass on such a mixture.
        const bool ok = pump.run_until(
            [&] {
                auto& c = unit->getPosixDevConfig(VoiceUnit_Desktop::Capture);
                auto& r = unit->getPosixDevConfig(VoiceUnit_Desktop::Render);
                return unit->modeApplied() && c.IsRunning.load() && r.IsRunning.load() &&
                       uidOf(c.Device) == capture && uidOf(r.Device) == render;
            },
            ms);
        // The caller's ASSERT would only say that the result was false, so the state of both
        // directions is reported here, where it is still at hand.
        if (!ok) {
            auto& c = unit->getPosixDevConfig(VoiceUnit_Desktop::Capture);
            auto& r = unit->getPosixDevConfig(VoiceUnit_Desktop::Render);
            ADD_FAILURE() << "mode " << static_cast<int>(unit->mode()) << " applied " << unit->modeApplied()
                          << " capture " << uidOf(c.Device) << (c.IsRunning.load() ? " running" : " stopped")
                          << " render " << uidOf(r.Device) << (r.IsRunning.load() ? " running" : " stopped");
        }
        return ok;
    }

    // Copied when the fixture is constructed, before any unit exists, and written back in
    // TearDown. SystemConfig is shared by the whole process, so settings applied by one test would
    // otherwise reach the next.
    SystemConfig saved = SystemConfig::instance();
    krel::message_pump pump;
    std::optional<PrivatePulse> pulse;
    krel::shared_ptr<FakeDesktopKeys> desktopKeys = krel::make_shared<FakeDesktopKeys>();
    krel::shared_ptr<FakePosixKeys> posixKeys = krel::make_shared<FakePosixKeys>();
    krel::shared_ptr<FakeSharedKeys> sharedKeys = krel::make_shared<FakeSharedKeys>();
    krel::shared_ptr<FakeSuppressorFactory> suppressors = krel::make_shared<FakeSuppressorFactory>();
    krel::shared_ptr<FakeAlerts> alerts = krel::make_shared<FakeAlerts>();
    Feeds feeds;
    std::unique_ptr<VoiceUnit_Posix> unit;
};

TEST_F(VoiceUnitPosixTest, DeviceListHasSinksTheDefaultMonitorAndTheServerDefaults) {
    sdk_test::inFreshProcess([&] {
        make();
        const auto& snapshot = unit->devices();
        std::vector<std::string> uids;
        for (const auto& d : snapshot.devices)
            uids.push_back(std::string(uidOf(d)));
        // Sorted by Uid; spk.monitor is no microphone and stays out, mic.monitor is the default source.
        EXPECT_EQ(uids, (std::vector<std::string>{"mic", "mic.monitor", "spk"}));
        // These two stop the test on a negative index, which would turn into a huge position when
        // cast to size_t below.
        ASSERT_GE(snapshot.defaultInputIndex, 0);
        ASSERT_GE(snapshot.defaultOutputIndex, 0);
        EXPECT_EQ(uidOf(snapshot.devices[static_cast<std::size_t>(snapshot.defaultInputIndex)]), "mic.monitor");
        EXPECT_EQ(uidOf(snapshot.devices[static_cast<std::size_t>(snapshot.defaultOutputIndex)]), "spk");
        // The positions follow from the sorted list checked above: 0 is mic, 1 is mic.monitor and
        // 2 is spk.
        EXPECT_EQ(snapshot.devices[2].Capability, Rurezizer::AudioDevice::canPlay);
        EXPECT_EQ(snapshot.devices[1].Capability, Rurezizer::AudioDevice::canRecord);
        EXPECT_EQ(snapshot.devices[2].NominalSampleRate, 48000);

        // The null input opens nothing and runs no thread; a sink offered for capture is refused.
        Rurezizer::AudioDevice null;
        null.Uid = krel::string(krel::string_ref("NullInput"));
        null.Capability = Rurezizer::AudioDevice::canRecord;
        // Choosing the null device and starting it both report success although no client or
        // thread results, so callers need no special case for it.
        EXPECT_TRUE(unit->setAudioDevice(VoiceUnit_Desktop::Capture, null));
        EXPECT_FALSE(unit->getPosixDevConfig(VoiceUnit_Desktop::Capture).Client);
        EXPECT_TRUE(unit->start(VoiceUnit_Desktop::Capture, false));
        EXPECT_FALSE(unit->getPosixDevConfig(VoiceUnit_Desktop::Capture).isThreadActive());
        // A refused device leaves the earlier choice in place, which is why the next line still
        // finds the null input.
        EXPECT_FALSE(unit->setAudioDevice(VoiceUnit_Desktop::Capture, snapshot.devices[2]));
        EXPECT_EQ(uidOf(unit->getPosixDevConfig(VoiceUnit_Desktop::Capture).Device), "NullInput");
    });
}

// What a device record takes from the server's properties: form factor, bus, vendor and product.
TEST_F(VoiceUnitPosixTest, DeviceRecordsComeFromTheServersProperties) {
    sdk_test::inFreshProcess([&] {
        // One row per sink, with the properties given to the server and the record expected back.
        // The vendor id is expected in upper case (0b0e becomes 0B0E) while the product id stays
        // as it was given. A vendor id that is no hexadecimal number, as zz, comes back empty. The
        // raw strings keep their backslashes, so the escaped quotes reach the pactl command text
        // as written.
        struct Case {
            const char* sink;
            const char* properties;
            std::int32_t formFactor;
            std::int32_t transport;
            Rurezizer::Media::AudioDeviceManufacturer maker;
            const char* vendorId;
            const char* productId;
        } cases[] = {
            {"jabra", R"(device.description=Speak device.form_factor=headset device.bus=usb device.vendor.id=0b0e )"
                      R"(device.product.id=245d)",
             3, 3, Rurezizer::Media::AudioDeviceManufacturer::Jabra, "0B0E", "245d"},
            // No vendor id: the display name tells (with the blank after "Poly").
            {"poly", R"(device.description=\"Poly USB Headset\" device.form_factor=headphone device.bus=bluetooth)", 1, 5,
             Rurezizer::Media::AudioDeviceManufacturer::Plantronics, "047F", ""},
            {"polyphonic", R"(device.description=\"Polyphonic Speaker\" device.form_factor=speaker)", 0, 0,
             Rurezizer::Media::AudioDeviceManufacturer::Unknown, "", ""},
            {"odd", R"(device.description=Odd device.form_factor=tv device.bus=pci device.vendor.id=zz)", 5, 1,
             Rurezizer::Media::AudioDeviceManufacturer::Unknown, "", ""},
        };
        // The sinks are loaded before make(), so they are already in the first device list and no
        // refresh has to be awaited.
        for (const Case& c : cases)
            pulse->pactl(std::string("load-module module-null-sink sink_name=") + c.sink + " \"sink_properties='" +
                         c.properties + "'\"");
        make();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sink);
            // Points into the unit's own device list. Nothing between the search and the checks
            // pumps the message loop, which is what would bring in a refreshed list.
            const Rurezizer::AudioDevice* found = nullptr;
            for (const auto& d : unit->devices().devices)
                if (uidOf(d) == c.sink)
                    found = &d;
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->Capability, Rurezizer::AudioDevice::canPlay);
            EXPECT_EQ(found->FormFactor, c.formFactor);
            EXPECT_EQ(found->Transport, c.transport);
            EXPECT_EQ(found->Manufacturer, c.maker);
            EXPECT_EQ(std::string(std::string_view(found->VendorId.view())), c.vendorId);
            EXPECT_EQ(std::string(std::string_view(found->ProductId.view())), c.productId);
        }
    });
}

// A source that sends nothing: the capture thread counts its time-outs and still stops at once.
TEST_F(VoiceUnitPosixTest, ASilentSourceCountsTimeoutsAndStillStops) {
    sdk_test::inFreshProcess([&] {
        // With time-outs of 20 ms, ten of them take about 200 ms, far inside the five seconds
        // allowed below.
        posixKeys->ring.stored["inputAudioBufferTimeout"] = "20";
        make();
        unit->changeMode(AudioMode::Call);
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        // Suspending the sink keeps mic.monitor in existence but without data. The stream stays
        // open and the thread just waits, unlike when the device is unloaded.
        pulse->pactl("suspend-sink mic 1");
        auto& capture = unit->getPosixDevConfig(VoiceUnit_Desktop::Capture);
        ASSERT_TRUE(pump.run_until([&] { return capture.TimeoutCounter >= 10; }, 5000)) << "20 ms time-outs counted";
        EXPECT_TRUE(capture.IsRunning.load()) << "time-outs alone never end the loop";
        // The limit of 500 ms leaves room for a slow machine, yet fails if stopping the thread
        // hangs on a source that delivers nothing.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(unit->stop(VoiceUnit_Desktop::Capture));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
        EXPECT_FALSE(capture.isThreadActive());
        EXPECT_EQ(capture.TimeoutCounter, 0) << "the loop's counters start over at its end";
        pulse->pactl("suspend-sink mic 0");
    });
}

TEST_F(VoiceUnitPosixTest, BurstOfServerChangesGivesOneRefresh) {
    sdk_test::inFreshProcess([&] {
        make();
        // Only the difference counts, as make() may already have caused refreshes of its own.
        const std::int32_t before = unit->refreshCount();
        // The loop sets mic, spk, mic. The default is spk at the start, so each of the three is a
        // real change; setting the same sink again might give no event at all.
        for (int i = 0; i < 3; ++i)
            pulse->pactl("set-default-sink " + std::string(i % 2 ? "spk" : "mic"));
        pump.run_for(600);
        // The three changes land within a few milliseconds; the refresh they schedule runs 100 ms after
        // the first, and the one change that arrives during it may schedule one more.
        EXPECT_GE(unit->refreshCount() - before, 1);
        EXPECT_LE(unit->refreshCount() - before, 2);
    });
}

TEST_F(VoiceUnitPosixTest, CallRendersOurToneAndCapturesTheirs) {
    sdk_test::inFreshProcess([&] {
        // Without the outbound suppressor the captured feed keeps the device's rate (48 kHz); with it the
        // chain works, and hands audio on, at its processing rate.
        sharedKeys->ring.stored["bnsOutgoing"] = "0";
        make();
        // A 440 Hz tone into "mic", whose monitor we capture.
        const std::string tone = pulse->dir() + "/tone.raw";
        // The tone lasts 30 seconds so that it outlives the checks. Half of full scale is an RMS
        // of about 0.35, above the 0.2 asked for. At 440 Hz it cannot be taken for the 1000 Hz
        // tone we render, so hearing it proves the audio came from mic. The file is raw and has no
        // header, so the pacat options have to repeat this format exactly.
        pulse_test::run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + tone + " synth 30 sine 440 vol 0.5");
        pulse_test::Child player({"sh", "-c", pulse->tool("pacat --latency-msec=20 --raw --format=s16le --rate=48000 --channels=2 -d mic " + tone)});
        unit->changeMode(AudioMode::Call);
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        auto& render = unit->getPosixDevConfig(VoiceUnit_Desktop::Render);
        EXPECT_EQ(render.BitsPerSample, 32u);
        EXPECT_EQ(render.ChannelCount, 2);
        EXPECT_EQ(render.DeviceSampleRate, 48000u);
        EXPECT_EQ(unit->getPosixDevConfig(VoiceUnit_Desktop::Capture).BitsPerSample, 16u);
        // Configured for the streams as they opened: the device's rate, converters to and from 16 kHz.
        const auto& capture = unit->deviceConfig(VoiceUnit_Desktop::Capture);
        EXPECT_EQ(capture.SampleRate, 48000u);
        ASSERT_NE(capture.mResamplerTo16k, nullptr);
        EXPECT_EQ(capture.mResamplerTo16k->get_ratio(), krel::dsp::make_resampling_ratio(16000, 48000));

        const auto heard = pulse->listen("spk", 1.0);
        EXPECT_GT(heard.rms, 0.2) << "our tone on spk's monitor";
        EXPECT_NEAR(heard.frequency, 1000, 50);

        // Throws away what has been captured so far, which can include silence from before the
        // player's tone reached the device and would lower the measured level.
        feeds.takeCaptured();
        // Half a second of capture, however long a loaded machine takes to deliver it.
        std::vector<std::int16_t> captured;
        pump.run_until(
            [&] {
                const auto more = feeds.takeCaptured();
                captured.insert(captured.end(), more.begin(), more.end());
                // 48000 / 2 is 24000 samples. Each poll empties the feed and appends to the local
                // vector, so the blocks stay in order and the count only grows.
                return captured.size() >= 48000u / 2;
            },
            5000);
        ASSERT_GE(captured.size(), 48000u / 2);
        const auto [frequency, rms] = analyse(captured, 48000);
        EXPECT_NEAR(frequency, 440, 25);
        EXPECT_GT(rms, 0.2);
    });
}

TEST_F(VoiceUnitPosixTest, StreamsFollowANewDefaultAndReopenWhenTheirSinkGoes) {
    sdk_test::inFreshProcess([&] {
        make();
        unit->changeMode(AudioMode::Call);
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));

        // The new sink differs from spk in sample format, rate and channel count, so the 16 bits
        // and 44100 Hz checked below can only come from a stream that was opened anew. The command
        // prints the module's index followed by a newline, which is cut off before the index is
        // used to unload it.
        const std::string module = pulse->pactl("load-module module-null-sink sink_name=spk2 format=s16le rate=44100 channels=1");
        pulse->pactl("set-default-sink spk2");
        ASSERT_TRUE(runningOn("mic.monitor", "spk2")) << "following the default";
        EXPECT_GT(pulse->listen("spk2", 0.8).rms, 0.2);
        EXPECT_EQ(unit->getPosixDevConfig(VoiceUnit_Desktop::Render).BitsPerSample, 16u);
        EXPECT_EQ(unit->getPosixDevConfig(VoiceUnit_Desktop::Render).DeviceSampleRate, 44100u);

        // Unloading the sink in use ends our stream there; the refresh reopens on the new default.
        pulse->pactl("unload-module " + module.substr(0, module.find('\n')));
        ASSERT_TRUE(runningOn("mic.monitor", "spk")) << "back on spk after spk2 went";
        const auto heard = pulse->listen("spk", 0.8);
        EXPECT_GT(heard.rms, 0.2);
        EXPECT_NEAR(heard.frequency, 1000, 50);
    });
}

TEST_F(VoiceUnitPosixTest, PreferredDeviceWinsOverTheDefaultAndComesBack) {
    sdk_test::inFreshProcess([&] {
        // Stored before make() and before the sink exists, so the unit starts with a wish it
        // cannot meet yet.
        desktopKeys->ring.stored["preferredOutputDeviceUid"] = "spk3";
        make();
        unit->changeMode(AudioMode::Call);
        // Missing: the default stands in, and the wish is kept.
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        EXPECT_EQ(unit->getPosixDevConfig(VoiceUnit_Desktop::Render).DesiredDeviceId, "spk3");
        // No default is set here, so the move to spk3 comes from the kept wish and not from
        // following the server's default.
        pulse->pactl("load-module module-null-sink sink_name=spk3");
        ASSERT_TRUE(runningOn("mic.monitor", "spk3")) << "the wanted device came back";
    });
}

TEST_F(VoiceUnitPosixTest, StreamVolumeIsAPercentOfTheServersNormal) {
    sdk_test::inFreshProcess([&] {
        make();
        unit->changeMode(AudioMode::Call);
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        // The values must come back exactly. 37 is the telling one: on PulseAudio's scale, where
        // normal is 65536, it is 24248.32. Stored as 24248 it reads back as 36.9995, which cutting
        // off the fraction would turn into 36. Playback at 0 comes last because the check after
        // the loop looks for it in the server's list.
        struct Case {
            VoiceUnit_Desktop::Direction direction;
            std::int32_t percent;
        } cases[] = {{VoiceUnit_Desktop::Render, 50}, {VoiceUnit_Desktop::Render, 100}, {VoiceUnit_Desktop::Capture, 37},
                     {VoiceUnit_Desktop::Render, 0}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.percent);
            EXPECT_EQ(unit->setVolume(c.direction, c.percent), c.percent);
            EXPECT_EQ(unit->volume(c.direction), c.percent);
        }
        // The server's own view of our playback stream.
        EXPECT_NE(pulse->pactl("list sink-inputs").find(" 0%"), std::string::npos);
    });
}

TEST_F(VoiceUnitPosixTest, MuteOthersNestsLeavesTheUsersMutesAndEndsWithTheCall) {
    sdk_test::inFreshProcess([&] {
        const std::string tone = pulse->dir() + "/music.wav";
        pulse_test::run("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 60 sine 300 vol 0.3");
        pulse_test::Child music({"sh", "-c", pulse->tool("paplay --client-name=music -d spk " + tone)});
        pulse_test::Child quiet({"sh", "-c", pulse->tool("paplay --client-name=quiet -d spk " + tone)});
        // muted() gives an optional, so this tests that both streams are known to the server, not
        // that they are muted. Searching for a stream before it is listed would find nothing to
        // mute.
        ASSERT_TRUE(pump.run_until([&] { return pulse->muted("music") && pulse->muted("quiet"); }, 5000));
        // The user muted this one before the call: it stays muted after it.
        pulse_test::run(pulse->tool(
            "pactl set-sink-input-mute $(pactl list sink-inputs | grep -B30 'application.name = \"quiet\"' | grep 'Sink Input #' | "
            "tail -1 | tr -dc 0-9) 1"));
        // The comparison also fails when the stream is absent, since an empty optional is not
        // equal to true.
        ASSERT_EQ(pulse->muted("quiet"), true);
        posixKeys->ring.stored["muteEveryoneElse"] = "1";
        make();

        unit->changeMode(AudioMode::Call);
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        EXPECT_EQ(pulse->muted("music"), true);
        EXPECT_EQ(unit->muteNesting(), 1);
        // Nested: only the last unmute acts.
        unit->muteOtherSessions(true);
        // The call itself holds one level, so the count goes from 1 to 2 and back to 1 here. The
        // others may be heard again only when it reaches 0.
        unit->muteOtherSessions(false);
        EXPECT_EQ(pulse->muted("music"), true);
        EXPECT_EQ(pulse->muted("voice-unit-test"), false) << "our own stream is never muted";

        // Turning the preference off during the call must not leave the others muted after it.
        posixKeys->ring.stored["muteEveryoneElse"] = "0";
        unit->changeMode(AudioMode::Idle);
        // changeMode() only asks for the mode, and the work is done from the message loop. Reading
        // the mutes before modeApplied() could still find the state of the call.
        ASSERT_TRUE(pump.run_until([&] { return unit->modeApplied() && unit->mode() == AudioMode::Idle; }, 5000));
        EXPECT_EQ(pulse->muted("music"), false);
        EXPECT_EQ(pulse->muted("quiet"), true);
        EXPECT_EQ(unit->muteNesting(), 0);
        EXPECT_TRUE(Rurezizer::VU::posix::OtherStreamsMute::muted().empty());
    });
}

// Which changes reopen the devices and which apply at once.
TEST_F(VoiceUnitPosixTest, SettingsChangesApplyInPlaceOrAskForAReset) {
    sdk_test::inFreshProcess([&] {
        make();
        std::vector<std::pair<std::string, int>> current;
        unit->setCurrentDeviceCallback(krel::callback<void(const Rurezizer::AudioDevice&, Rurezizer::AudioDeviceType)>(
            [&](const Rurezizer::AudioDevice& d, Rurezizer::AudioDeviceType type) {
                current.emplace_back(std::string(uidOf(d)), static_cast<int>(type));
            }));
        unit->changeMode(AudioMode::Call);
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        // The rows run in order on one unit and their values stay stored, so a later row starts
        // from all the earlier changes. The output device comes last because it moves the render
        // stream away from spk, which the rows that apply in place still expect.
        struct Case {
            const char* name;
            prefs_test::MemoryContainer* ring;
            const char* key;
            const char* value;
            bool reset;
        } cases[] = {
            {"playback volume", &desktopKeys->ring, "volumePlayback", "40", false},
            {"microphone volume", &desktopKeys->ring, "volumeMicrophone", "60", false},
            {"mute everyone else", &posixKeys->ring, "muteEveryoneElse", "1", false},
            {"playback boost", &sharedKeys->ring, "volumeBoostPlayback", "2", false},
            {"buffer time-out", &posixKeys->ring, "outputAudioBufferTimeout", "500", false},
            {"thread priority", &posixKeys->ring, "audioThreadPriority", "1", true},
            {"outbound suppression (on by default)", &sharedKeys->ring, "bnsOutgoing", "0", true},
            {"echo canceller mode", &posixKeys->ring, "aecMode", "0", true},
            {"capture buffer duration", &desktopKeys->ring, "audioBufferDurationCapture", "50", true},
            {"output device", &desktopKeys->ring, "preferredOutputDeviceUid", "mic", true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A reset left over from the previous row would make pending() true whatever this row
            // does, so each row starts from a settled unit.
            ASSERT_TRUE(pump.run_until([&] { return !unit->resetManager().pending() && unit->modeApplied(); }, 5000));
            c.ring->stored[c.key] = c.value;
            unit->onSettingsChanged();
            // The message loop is not pumped between the change and this check, so a reset that
            // was asked for cannot have run and cleared the flag.
            EXPECT_EQ(unit->resetManager().pending(), c.reset);
            if (!c.reset) {
                ASSERT_TRUE(runningOn("mic.monitor", "spk"));
            }
        }
        // These settings were changed before the rows that reset the unit, so finding them here
        // also shows that they outlast the reopening of the streams.
        EXPECT_EQ(unit->volume(VoiceUnit_Desktop::Render), 40);
        EXPECT_EQ(unit->volume(VoiceUnit_Desktop::Capture), 60);
        EXPECT_EQ(unit->deviceConfig(VoiceUnit_Desktop::Render).Gain.load(), 2);
        EXPECT_EQ(SystemConfig::instance().audioBufferTimeoutRender.load(), 500);
        // The wanted output device opens at the reset it asked for.
        ASSERT_TRUE(runningOn("mic.monitor", "mic"));
        // The changed mark of the output device reports the new device to the screens at once.
        desktopKeys->keys().preferredOutputDeviceUid.setStringValue("spk");
        // Drops the reports collected from the earlier resets. As the loop is not pumped before
        // the comparison, only a report made inside onSettingsChanged() itself can satisfy it.
        current.clear();
        unit->onSettingsChanged();
        EXPECT_EQ(current, (std::vector<std::pair<std::string, int>>{{"spk", 1}}));
    });
}

TEST_F(VoiceUnitPosixTest, OutboundSuppressorRunsBeforeTheEchoCancellerWhenAsked) {
    sdk_test::inFreshProcess([&] {
        sharedKeys->ring.stored["bnsOutgoing"] = "1";
        make();
        unit->changeMode(AudioMode::Call);
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        // Exactly one suppressor for the start of the call: a second one would mean that the chain
        // was configured twice.
        ASSERT_EQ(suppressors->rates.size(), 1u);
        EXPECT_GT(suppressors->rates[0], 0u);
        EXPECT_TRUE(unit->aecNoiseSuppression());
        EXPECT_TRUE(unit->enhancementsActive(unit->deviceConfig(VoiceUnit_Desktop::Capture)));
        EXPECT_FALSE(unit->enhancementsActive(unit->deviceConfig(VoiceUnit_Desktop::Render)));
        // The odd negative value shows the rounding of the fake: -7 / 2 is -3. The clean samples
        // are the halved ones, and the noisy samples must equal this input.
        const std::int16_t in[4] = {100, -100, 8000, -7};
        const auto out = unit->noiseSuppress(unit->deviceConfig(VoiceUnit_Desktop::Capture), in, 4);
        ASSERT_EQ(out.count, 4);
        ASSERT_NE(out.noisy, nullptr);
        EXPECT_EQ(std::vector<std::int16_t>(out.noisy, out.noisy + 4), std::vector<std::int16_t>(in, in + 4));
        ASSERT_NE(out.clean, nullptr);
        EXPECT_EQ(std::vector<std::int16_t>(out.clean, out.clean + 4), (std::vector<std::int16_t>{50, -50, 4000, -3}));

        // Off again: the next reset drops it and audio passes as it is.
        sharedKeys->ring.stored["bnsOutgoing"] = "0";
        unit->onSettingsChanged();
        ASSERT_TRUE(pump.run_until([&] { return !unit->aecNoiseSuppression(); }, 5000));
        EXPECT_EQ(unit->noiseSuppress(unit->deviceConfig(VoiceUnit_Desktop::Capture), in, 4).clean, nullptr);
    });
}

// A reset whose settings cannot be read fails, and the retry after the preference is mended
// configures the unit at the opened rates as any other reset does.
TEST_F(VoiceUnitPosixTest, AResetThatThrowsIsRetriedAndStillConfigures) {
    sdk_test::inFreshProcess([&] {
        posixKeys->ring.stored["aecType"] = "no such canceller";
        make();
        unit->changeMode(AudioMode::Call);
        pump.run_for(200);
        EXPECT_FALSE(unit->getPosixDevConfig(VoiceUnit_Desktop::Capture).IsRunning.load());
        EXPECT_GE(unit->resetManager().attempts(), 1);
        // Only the stored text changes and onSettingsChanged() is not called, so it takes the
        // unit's own retry to read the new value and get the streams running.
        posixKeys->ring.stored["aecType"] = "AEC3";
        ASSERT_TRUE(runningOn("mic.monitor", "spk"));
        EXPECT_EQ(unit->deviceConfig(VoiceUnit_Desktop::Capture).SampleRate, 48000u);
        EXPECT_NE(unit->deviceConfig(VoiceUnit_Desktop::Capture).mResamplerTo16k, nullptr);
    });
}

TEST_F(VoiceUnitPosixTest, ResetGiveUpShowsAnAlertThatTheNextResetWithdraws) {
    sdk_test::inFreshProcess([&] {
        make();
        // Called directly, to reach the state after giving up without waiting for the retries to
        // run out.
        unit->onResetFailed();
        EXPECT_EQ(alerts->titles, std::vector<std::string>{"error_audio_device_title"});
        EXPECT_EQ(alerts->withdrawn, 0);
        unit->onResetFailed();
        EXPECT_EQ(alerts->withdrawn, 1) << "a second give-up replaces the first alert";
        // The first alert was released when the second took its place, and this reset releases the
        // second, which makes two withdrawals for two alerts shown.
        unit->reset();
        EXPECT_EQ(alerts->withdrawn, 2);
    });
}

// Run by the next test in a process of its own: mutes the others, says so, and once the file named
// by VOICE_UNIT_MUTE_CHILD_GO appears ends as VOICE_UNIT_MUTE_CHILD says ("wait": never, the parent
// signals; "exit": exit(3) with the unit still alive; "abort": abort()).
TEST(VoiceUnitPosixChild, MutesAndWaits) {
    // The variable is set only by the parent test. In an ordinary run of the whole binary it is
    // missing, and without the skip the loop below would never end.
    const char* how = std::getenv("VOICE_UNIT_MUTE_CHILD");
    if (!how)
        GTEST_SKIP() << "only as the child of MuteOthersIsRestoredHoweverWeEnd";
    krel::message_pump pump;
    // Held by a plain pointer and not deleted, so no destructor can undo the mute. What the parent
    // then sees restored has to come from the handling of the process's end.
    auto* unit = new VoiceUnit_Posix({}, {}, "mute-child");
    unit->muteOtherSessions(true);
    std::printf("MUTED\n");
    // Standard output is buffered in blocks when it goes to a pipe, so without the flush the line
    // could stay in this process while the parent waits for it.
    std::fflush(stdout);
    const char* go = std::getenv("VOICE_UNIT_MUTE_CHILD_GO");
    for (;;) {
        // Each turn pumps the loop for up to 20 ms and then looks for the file, so the child
        // notices it soon without spinning.
        pump.run_once(20);
        if (go && std::filesystem::exists(go)) {
            // The word wait matches neither branch, so that child keeps looping even after the
            // file appears, until the parent's signal ends it.
            if (std::string(how) == "exit")
                std::exit(3);
            if (std::string(how) == "abort")
                std::abort();
        }
    }
}

// The voice units live only in the child processes, so this body runs directly in the test process
// without being wrapped in one of its own.
TEST_F(VoiceUnitPosixTest, MuteOthersIsRestoredHoweverWeEnd) {
    const std::string tone = pulse->dir() + "/music.wav";
    pulse_test::run("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 60 sine 300 vol 0.3");
    pulse_test::Child music({"sh", "-c", pulse->tool("paplay --client-name=music -d spk " + tone)});
    ASSERT_TRUE(pump.run_until([&] { return pulse->muted("music").has_value(); }, 5000));
    // The child is this same test binary, started again with a filter that picks the one test
    // written for it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    struct Case {
        const char* how;
        int signal;     // sent by us; 0: none
        bool signalled; // the child ends by a signal (else by exit status 3)
        int endSignal;
    } cases[] = {
        {"wait", SIGTERM, true, SIGTERM},
        {"wait", SIGINT, true, SIGINT},
        {"exit", 0, false, 0},
        {"abort", 0, true, SIGABRT},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.signal));
        // A new name for each case: a file left from the case before would let the next child end
        // as soon as it had printed its line, perhaps before the parent had seen the mute.
        const std::string go = pulse->dir() + "/go" + std::to_string(n++);
        pulse_test::Child child({self, "--gtest_filter=VoiceUnitPosixChild.MutesAndWaits"},
                                pulse->dir() + "/child.log", true,
                                {std::string("VOICE_UNIT_MUTE_CHILD=") + c.how, "VOICE_UNIT_MUTE_CHILD_GO=" + go,
                                 "PULSE_SERVER=" + pulse->server()});
        std::optional<std::string> line;
        // Skips the test framework's own output. The loop also stops when readLine() gives nothing
        // within its limit, and the ASSERT after it tells the two endings apart.
        while ((line = child.readLine(10000)) && *line != "MUTED") {
        }
        ASSERT_EQ(line, std::optional<std::string>("MUTED"));
        EXPECT_EQ(pulse->muted("music"), true);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the child is signalled or waited for.
        std::ofstream(go) << "go";
        const int status = child.signalAndWait(c.signal);
        if (c.signalled)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endSignal) << "the process still ends as it would";
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
        // The player was started once, with 60 seconds of sound, and serves all the cases. Each
        // case has to leave it unmuted, or the next could not show that its own child did the
        // muting.
        EXPECT_EQ(pulse->muted("music"), false) << "the others play again after our end";
    }
}

// Without a server: the device-format conversions and the device list's text.
TEST(VoiceUnitPosixFormats, FloatAndPcm16Conversions) {
    // The scale is 32768. 0.99999 gives 32767.67, which would round to 32768 and so has to be held
    // at 32767, as 1.0 is. 1.5 / 32768 becomes 2 and its negative -2, which shows rounding where
    // cutting off would give 1 and -1. NAN is expected as silence.
    struct Case {
        float in;
        std::int16_t out;
    } toPcm[] = {{1.0f, 32767}, {-1.0f, -32768}, {0.99999f, 32767}, {-0.000001f, 0}, {0.5f, 16384},
                 {2.0f, 32767}, {-2.0f, -32768}, {1.5f / 32768, 2},  {-1.5f / 32768, -2}, {NAN, 0}};
    for (const auto& c : toPcm) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(VoiceUnit_Posix::floatToPcm16(c.in), c.out);
    }
    // Dividing by 32768 reaches -1.0 exactly at the lowest sample, while the highest gives 32767 /
    // 32768 and stays just below 1.0.
    EXPECT_EQ(VoiceUnit_Posix::pcm16ToFloat(-32768), -1.0f);
    EXPECT_EQ(VoiceUnit_Posix::pcm16ToFloat(16384), 0.5f);
    EXPECT_LT(VoiceUnit_Posix::pcm16ToFloat(32767), 1.0f);
}

TEST(VoiceUnitPosixFormats, DeviceListText) {
    // Only the Uid, display name and capability are filled in, so the expected text also fixes how
    // unset fields print: an unknown maker, empty ids and a rate of 0.
    Rurezizer::AudioDeviceSnapshot snapshot;
    Rurezizer::AudioDevice speakers;
    speakers.Uid = krel::string(krel::string_ref("alsa_output.pci"));
    speakers.DisplayName = krel::string(krel::string_ref("Speakers"));
    speakers.Capability = 1;
    snapshot.devices.push_back(speakers);
    // There is one device, so index 1 lies past the end of the list. The expected text prints it
    // as it stands, which means the dump must not use the default indices to look a device up.
    snapshot.defaultInputIndex = 1;
    snapshot.defaultOutputIndex = 0;
    EXPECT_EQ(std::string(VoiceUnit_Posix::dumpDevices(snapshot).view()),
              "-------- audio devices --------\n"
              "[0] alsa_output.pci : Speakers (Unknown, , ), play, unknown, sr 0\n"
              "\n default input: 1\ndefault output: 0\n"
              "-------------------------------\n");
}

TEST(VoiceUnitPosixFormats, NoServerIsAnErrorAtConstruction) {
    // Run in a child because the attempt uses libpulse and because PULSE_SERVER is changed for the
    // whole process.
    sdk_test::inFreshProcess([] {
        ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
        EXPECT_ANY_THROW(VoiceUnit_Posix({}, {}, "nobody", 500));
        ::unsetenv("PULSE_SERVER");
    });
}

} // namespace
