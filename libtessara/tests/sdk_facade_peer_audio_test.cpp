// The audio devices as an application sees them through the facade, on a private PulseAudio with
// null sinks: the audio interface lists the sound server's sinks and sources with their defaults,
// a sink that appears reaches the observer in a new list, and choosing another output moves a call's
// audio there (bob's tone is heard on the chosen sink's monitor, no longer on the old one). kamailio
// (users in db_text), baresip and PulseAudio are started by the test and stopped by their PIDs.

#include "pulse_test_support.h"
#include "sdk_facade_peer_test_support.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "shared/Events/GenericBus.h"
#include "shared/Interface/Audio.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

namespace {

using namespace facade_peer;
using Rurezizer::AudioDevice;
using Rurezizer::AudioDeviceSnapshot;

constexpr double bobsTone = 440;

bool toolsInstalled() { return baresipInstalled() && pulse_test::havePulse(); }

const AudioDevice* deviceNamed(const AudioDeviceSnapshot& snapshot, const std::string& uid) {
    for (const AudioDevice& device : snapshot.devices)
        if (str(device.Uid.view()) == uid)
            return &device;
    return nullptr;
}

std::string uidAt(const AudioDeviceSnapshot& snapshot, std::int32_t index) {
    return index >= 0 && index < snapshot.devices.size() ? str(snapshot.devices[index].Uid.view()) : "(none)";
}

// What the sink plays for `seconds`, heard while the SDK's loop runs on (the call's media comes in
// on it); listened again a few times until bob's tone is there, when `untilTone`, since a stream
// that has just opened or moved starts when a loaded machine lets it.
pulse_test::PrivatePulse::Heard listen(App& app, const pulse_test::PrivatePulse& pulse, const std::string& sink,
                                       double seconds, bool untilTone) {
    pulse_test::PrivatePulse::Heard heard;
    for (int attempt = 0; attempt < (untilTone ? 4 : 1); ++attempt) {
        std::future<pulse_test::PrivatePulse::Heard> taken =
            std::async(std::launch::async, [&] { return pulse.listen(sink, seconds); });
        runUntil(app.sdk, [&] { return taken.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                 static_cast<int>(seconds * 1000) + 10000);
        heard = taken.get();
        if (heard.rms > 0.02 && std::abs(heard.frequency - bobsTone) < 30)
            break;
    }
    return heard;
}

TEST(SdkFacadePeerAudio, TheFacadeListsTheDevicesAndTheCallsAudioFollowsTheChosenOutput) {
    if (!toolsInstalled())
        GTEST_SKIP() << "baresip, PulseAudio or sox is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    // A second speaker beside the default one.
    ASSERT_GT(std::atoi(pulse.pactl("load-module module-null-sink sink_name=spk2 rate=48000 channels=2").c_str()), 0);
    pulse.waitSettled();
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        Rurezizer::Instance::Audio& audio = *facade().audio;

        // The sound server's sinks play, its sources (the sinks' monitors) record; the defaults are
        // the server's.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return deviceNamed(audio.getAvailableAudioDevices(), "spk2") != nullptr; }));
        const AudioDeviceSnapshot listed = audio.getAvailableAudioDevices();
        for (const char* sink : {"spk", "spk2", "mic"}) {
            const AudioDevice* device = deviceNamed(listed, sink);
            ASSERT_NE(device, nullptr) << sink;
            EXPECT_EQ(device->Capability, AudioDevice::canPlay) << sink;
        }
        ASSERT_NE(deviceNamed(listed, "mic.monitor"), nullptr);
        EXPECT_EQ(deviceNamed(listed, "mic.monitor")->Capability, AudioDevice::canRecord);
        EXPECT_EQ(uidAt(listed, listed.defaultOutputIndex), "spk");
        EXPECT_EQ(uidAt(listed, listed.defaultInputIndex), "mic.monitor");

        // A sink that appears, and goes again, comes to the observer in a new list each time.
        const std::string spk3 = pulse.pactl("load-module module-null-sink sink_name=spk3 rate=48000 channels=2");
        ASSERT_GT(std::atoi(spk3.c_str()), 0) << spk3;
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return !app.heard.deviceLists.empty() && deviceNamed(app.heard.deviceLists.back(), "spk3") != nullptr;
        }));
        EXPECT_NE(deviceNamed(audio.getAvailableAudioDevices(), "spk3"), nullptr);
        pulse.pactl("unload-module " + std::to_string(std::atoi(spk3.c_str())));
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            return !app.heard.deviceLists.empty() && deviceNamed(app.heard.deviceLists.back(), "spk3") == nullptr &&
                   deviceNamed(app.heard.deviceLists.back(), "spk2") != nullptr;
        }));
        EXPECT_EQ(deviceNamed(audio.getAvailableAudioDevices(), "spk3"), nullptr);

        const auto bob = registeredPhone(app, proxy.port(), "bob", [](Sip::test::baresip_options& options) {
            options.toneFrequency = bobsTone;
        });
        ASSERT_TRUE(bob);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        EXPECT_TRUE(runUntil(app.sdk, [&] { return str(audio.getCurrentAudioDevice(Rurezizer::AudioDeviceOutput).Uid.view()) == "spk"; }))
            << str(audio.getCurrentAudioDevice(Rurezizer::AudioDeviceOutput).Uid.view());
        const auto first = listen(app, pulse, "spk", 1.5, true);
        EXPECT_GT(first.rms, 0.02) << "bob's tone on spk";
        EXPECT_NEAR(first.frequency, bobsTone, 30);

        // The facade has no device choice of its own: the application stores the chosen output's
        // Uid in the sound settings' key, as its settings screens do, and announces the change.
        const auto desktopKeys = Rurezizer::SdkServiceHolder::get<
            Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>>().lock();
        ASSERT_TRUE(desktopKeys);
        app.heard.currentDevices.clear();
        desktopKeys->keys().preferredOutputDeviceUid.setStringValue(krel::string_ref("spk2"));
        Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock()->post(Events::SdkEvent(Events::Event::SettingsChanged{}));

        EXPECT_TRUE(runUntil(app.sdk, [&] {
            for (const auto& [uid, side] : app.heard.currentDevices)
                if (uid == "spk2" && side == Rurezizer::AudioDeviceOutput)
                    return true;
            return false;
        })) << app.heard.currentDevices.size();
        EXPECT_TRUE(runUntil(app.sdk, [&] { return str(audio.getCurrentAudioDevice(Rurezizer::AudioDeviceOutput).Uid.view()) == "spk2"; }))
            << str(audio.getCurrentAudioDevice(Rurezizer::AudioDeviceOutput).Uid.view());
        const auto moved = listen(app, pulse, "spk2", 1.5, true);
        EXPECT_GT(moved.rms, 0.02) << "bob's tone on the chosen sink";
        EXPECT_NEAR(moved.frequency, bobsTone, 30);
        // An idle sink's monitor may give no samples at all (no level then).
        const double left = listen(app, pulse, "spk", 1.0, false).rms;
        EXPECT_FALSE(left >= 0.005) << "nothing left on the old sink: " << left;
        EXPECT_EQ(facade().calls->getState(call), Call::State::Established);

        closeAll(app, {call});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); }));
    });
}

} // namespace
