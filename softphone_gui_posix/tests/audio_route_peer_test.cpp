// The audio route menu over the real SDK on a private PulseAudio: a second null sink announced as a
// headset beside the default one; the menu lists both sides; in a call with bob (baresip via
// kamailio) picking the headset in the menu moves bob's tone to its monitor and off the old sink;
// the values remembered for the headset come back when it is unloaded and loaded again. kamailio,
// baresip and PulseAudio are started by the test and stopped by their PIDs.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"

#include "Utils/AudioDeviceUtils.h"
#include "shared/Interface/Audio.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QVariantMap>

#include <cmath>
#include <future>

namespace {

using namespace facade_peer;
using Rurezizer::AudioDevice;
using Rurezizer::AudioDeviceSnapshot;

// Frequency in hertz that bob's baresip plays. listen() accepts a reading less than 30 away, so
// 450 counts as his tone and 470 does not.
constexpr double bobsTone = 440;

// The result points into the snapshot's device list, so it must not be kept longer than the
// snapshot. Callers that pass a temporary use the pointer within the same full expression. Null
// means that no device has this uid.
const AudioDevice* deviceNamed(const AudioDeviceSnapshot& snapshot, const std::string& uid) {
    for (const AudioDevice& device : snapshot.devices)
        if (str(device.Uid.view()) == uid)
            return &device;
    return nullptr;
}

std::string currentOutput() {
    return str(facade().audio->getCurrentAudioDevice(Rurezizer::AudioDeviceOutput).Uid.view());
}

// Records on a worker thread while this thread keeps the SDK running, so the call goes on during
// the recording. With untilTone it tries up to four times and stops at the first recording that
// has bob's tone; otherwise it records once. The last recording is returned with or without the
// tone, so callers check it themselves.
pulse_test::PrivatePulse::Heard listen(App& app, const pulse_test::PrivatePulse& pulse, const std::string& sink,
                                       double seconds, bool untilTone) {
    pulse_test::PrivatePulse::Heard heard;
    for (int attempt = 0; attempt < (untilTone ? 4 : 1); ++attempt) {
        std::future<pulse_test::PrivatePulse::Heard> taken =
            std::async(std::launch::async, [&] { return pulse.listen(sink, seconds); });
        // The limit is in milliseconds: 1.5 seconds of sound allow 1500 + 10000 = 11500. When it
        // runs out, get() below still blocks until the recording ends.
        runUntil(app.sdk, [&] { return taken.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                 static_cast<int>(seconds * 1000) + 10000);
        heard = taken.get();
        // Level and frequency must both fit: a loud sound at another pitch, or the right pitch
        // almost at silence, leads to another attempt.
        if (heard.rms > 0.02 && std::abs(heard.frequency - bobsTone) < 30)
            break;
    }
    return heard;
}

::PreferenceKeys::BasicKey& key(const char* name) {
    const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
    ::PreferenceKeys::BasicKey* found = service ? service->settings()->findKey(krel::string_ref(name)) : nullptr;
    // A missing service and an unknown key end in the same exception, so a misspelt name stops the
    // test instead of dereferencing null.
    if (found == nullptr)
        throw std::runtime_error(std::string("no key ") + name);
    return *found;
}

std::string valueOf(const char* name) {
    return str(key(name).getStringValue().view());
}

// Type and uid must both match. An action without a data map yields empty strings and is passed
// over. Use the result only while the menu lives.
QAction* entryFor(QMenu& menu, const char* type, const std::string& uid) {
    for (QAction* action : menu.actions()) {
        const QVariantMap data = action->data().toMap();
        if (data.value("MENU_ACTION_TYPE").toString() == QLatin1String(type) &&
            data.value("DEVICE_UID").toString().toStdString() == uid)
            return action;
    }
    return nullptr;
}

TEST(AudioRoutePeer, ThePickedSinkPlaysTheCallAndItsValuesComeBack) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio") || !pulse_test::havePulse())
        GTEST_SKIP() << "baresip, kamailio, PulseAudio or sox is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const std::string loadHeadset =
        "load-module module-null-sink sink_name=hs rate=48000 channels=2 sink_properties=device.form_factor=headset";
    std::string headsetModule = pulse.pactl(loadHeadset);
    // pactl prints the index of the loaded module; text that does not start with a number becomes
    // 0 and fails here.
    ASSERT_GT(std::atoi(headsetModule.c_str()), 0) << headsetModule;
    pulse.waitSettled();
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    // The Qt application and the SDK are created inside this lambda. A failing ASSERT in it
    // returns from the lambda only, not from the test body.
    sdk_test::inFreshProcess([&] {
        // QApplication keeps references to argc and argv, so they are declared before it and
        // outlive it.
        int argc = 1;
        char name[] = "route";
        char* argv[] = {name};
        QApplication application(argc, argv);
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        Rurezizer::Instance::Audio& audio = *facade().audio;
        // The device list is filled while the SDK runs, so each poll takes a new snapshot. The
        // dereference below relies on this wait having succeeded.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return deviceNamed(audio.getAvailableAudioDevices(), "hs") != nullptr; }));
        EXPECT_EQ(deviceNamed(audio.getAvailableAudioDevices(), "hs")->FormFactor, 3) << "a headset by its form factor";

        QWidget anchor;
        std::unique_ptr<QMenu> menu(AudioDeviceUtils::showAudioRoutePickerMenu(&anchor, nullptr, nullptr));
        ASSERT_TRUE(menu);
        for (const char* sink : {"spk", "hs", "mic"})
            EXPECT_NE(entryFor(*menu, "AUDIO_OUTPUT", sink), nullptr) << sink;
        // This input is itself named as a monitor, so the suffix alone cannot be what keeps
        // hs.monitor out of the list.
        EXPECT_NE(entryFor(*menu, "AUDIO_INPUT", "mic.monitor"), nullptr);
        EXPECT_EQ(entryFor(*menu, "AUDIO_INPUT", "hs.monitor"), nullptr) << "a sink's monitor is no microphone";

        const auto bob = registeredPhone(app, proxy.port(), "bob", [](Sip::test::baresip_options& options) {
            options.toneFrequency = bobsTone;
        });
        ASSERT_TRUE(bob);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        EXPECT_TRUE(runUntil(app.sdk, [&] { return currentOutput() == "spk"; })) << currentOutput();
        // The tone has to be heard on spk before the switch; otherwise the later silence there
        // would prove nothing.
        const auto first = listen(app, pulse, "spk", 1.5, true);
        EXPECT_GT(first.rms, 0.02) << "bob's tone on spk";

        // The menu is built again during the call, so the entry and its check mark are read from
        // the present state and not from the first menu.
        menu.reset(AudioDeviceUtils::showAudioRoutePickerMenu(&anchor, nullptr, nullptr));
        QAction* headset = entryFor(*menu, "AUDIO_OUTPUT", "hs");
        ASSERT_NE(headset, nullptr);
        EXPECT_FALSE(headset->isChecked());
        AudioDeviceUtils::handleAudioRoutePickerMenuItem(headset);
        EXPECT_EQ(valueOf("preferredOutputDeviceUid"), "hs");
        // The preference is expected as soon as the handler returns, but the current device may
        // change later, while the SDK runs, hence the wait.
        EXPECT_TRUE(runUntil(app.sdk, [&] { return currentOutput() == "hs"; })) << currentOutput();
        const auto moved = listen(app, pulse, "hs", 1.5, true);
        EXPECT_GT(moved.rms, 0.02) << "bob's tone on the picked headset";
        EXPECT_NEAR(moved.frequency, bobsTone, 30);
        // Silence is expected here, so one recording is enough and there is no tone to retry for.
        const double left = listen(app, pulse, "spk", 1.0, false).rms;
        // Written as a negated comparison so that a NaN level passes too: NaN >= 0.005 is false,
        // while a plain "less than" check would fail on it.
        EXPECT_FALSE(left >= 0.005) << "nothing left on the old sink: " << left;
        closeAll(app, {call});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); }));

        // The headset's playback values are remembered; the speakers get theirs; the headset's come
        // back when it returns.
        key("saveSoundPreferences").setStringValue(krel::string_ref("1"));
        // The same input goes into each restoreDeviceSettings call below, so only the output side
        // changes between them.
        const AudioDevice input = audio.getCurrentAudioDevice(Rurezizer::AudioDeviceInput);
        ASSERT_FALSE(input.Uid.empty());
        // The key holds 40 when hs is passed and 90 when spk is passed. Passing hs again at the
        // end has to bring back 40, although the key last read 90.
        key("volumePlayback").setStringValue(krel::string_ref("40"));
        AudioDeviceUtils::restoreDeviceSettings(input, *deviceNamed(audio.getAvailableAudioDevices(), "hs"));
        key("volumePlayback").setStringValue(krel::string_ref("90"));
        AudioDeviceUtils::restoreDeviceSettings(input, *deviceNamed(audio.getAvailableAudioDevices(), "spk"));
        EXPECT_EQ(valueOf("volumePlayback"), "90");
        EXPECT_EQ(valueOf("aecMode"), "4") << "first-seen speakers";

        pulse.pactl("unload-module " + std::to_string(std::atoi(headsetModule.c_str())));
        // Without waiting for hs to disappear, the next wait could be met at once by the old
        // entry, before the reloaded sink is seen.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return deviceNamed(audio.getAvailableAudioDevices(), "hs") == nullptr; }));
        headsetModule = pulse.pactl(loadHeadset);
        ASSERT_GT(std::atoi(headsetModule.c_str()), 0) << headsetModule;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return deviceNamed(audio.getAvailableAudioDevices(), "hs") != nullptr; }));
        // Nothing in the test has written volumePlayback since the 90, so a 40 now can only come
        // from what was remembered for hs.
        AudioDeviceUtils::restoreDeviceSettings(input, *deviceNamed(audio.getAvailableAudioDevices(), "hs"));
        EXPECT_EQ(valueOf("volumePlayback"), "40") << "the headset's own value";
    });
}

} // namespace
