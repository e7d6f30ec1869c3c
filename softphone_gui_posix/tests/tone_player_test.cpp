// The tone player on a private sound server with the null sinks "spk" (the default) and "ring"
// (loaded by the test): which sink hears which tone, by the level and the pitch that parec reads
// from the sinks' monitors. The built-in files are pure tones: the ringtone 880 Hz, the text tone
// 1320 Hz, the message pop 660 Hz, the do-not-disturb notification 440 Hz.
#include "Services/Tone/Impl/TonePlayerImpl.h"

#include "sdk_test_support.h"
#include "tone_test_support.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAudioDevice>
#include <QMediaDevices>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using Rurezizer::Tone::TonePlayerImpl;
using Rurezizer::Tone::ToneType;
using tone_test::MonitorRecorder;

// What the program would read from the SDK: the calls and the sound settings, set by the test.
struct World {
    bool incoming = false;
    bool established = false;
    std::map<ToneType, QString> preferred;
    int volume = 100;
    TonePlayerImpl::SettingsChanges changes;

    TonePlayerImpl::Environment environment() {
        TonePlayerImpl::Environment e;
        e.hasIncomingCall = [this] { return incoming; };
        e.hasEstablishedCall = [this] { return established; };
        e.preferredDeviceId = [this](ToneType type) {
            const auto found = preferred.find(type == ToneType::Ringtone ? ToneType::Ringtone : ToneType::TextTone);
            return found == preferred.end() ? QString() : found->second;
        };
        e.ringtoneVolume = [this] { return volume; };
        e.ringtoneFile = [] { return QString::fromLatin1(TonePlayerImpl::defaultRingtoneFile); };
        e.textToneFile = [] { return QString::fromLatin1(TonePlayerImpl::defaultTextToneFile); };
        e.settingsChanges = [this] { return changes; };
        return e;
    }
};

bool listed(const char* id) {
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        if (device.id() == QByteArray(id))
            return true;
    return false;
}

template <class Done> bool pumpUntil(Done&& done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return krel_test::wait_until(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return done();
        },
        deadline);
}

// Listens on a sink while the Qt loop runs, for `ms` of recorded audio after the first samples.
tone_test::Heard hear(const pulse_test::PrivatePulse& pulse, const std::string& sink, int ms) {
    MonitorRecorder recorder(pulse, sink);
    const std::size_t wanted = static_cast<std::size_t>(tone_test::monitorRate * ms / 1000);
    // An idle sink's monitor may give nothing at all: then the deadline ends the wait.
    pumpUntil([&] { return recorder.count() >= wanted; }, std::chrono::milliseconds(ms * 2 + 1000));
    recorder.stop();
    return tone_test::judge(recorder.samples());
}

class Sinks {
public:
    explicit Sinks(pulse_test::PrivatePulse& pulse) : _pulse(pulse) {}
    ~Sinks() {
        if (!_ring.empty())
            _pulse.pactl("unload-module " + _ring);
    }
    void loadRing() {
        _ring = _pulse.pactl("load-module module-null-sink sink_name=ring format=s16le rate=48000 channels=2");
        while (!_ring.empty() && (_ring.back() == '\n' || _ring.back() == ' '))
            _ring.pop_back();
        _pulse.waitSettled();
    }
    void unloadRing() {
        _pulse.pactl("unload-module " + _ring);
        _ring.clear();
    }

private:
    pulse_test::PrivatePulse& _pulse;
    std::string _ring;
};

constexpr double ringtonePitch = 880;
constexpr double heardLevel = 0.05;
constexpr double silence = 0.005;

TEST(TonePlayer, TheRingtoneRingsOnThePreferredSinkFallsBackAndFollowsAnUnpluggedSink) {
    if (!pulse_test::havePulse())
        GTEST_SKIP() << "pulseaudio, pactl, parec or sox is missing";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    sdk_test::inFreshProcess([&] {
        Sinks sinks(pulse);
        sinks.loadRing();
        int argc = 1;
        char name[] = "tone_player_test";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        World world;
        world.preferred[ToneType::Ringtone] = QStringLiteral("ring");
        TonePlayerImpl player(world.environment());
        ASSERT_TRUE(pumpUntil([] { return listed("ring"); }));

        // Nothing is loaded before the preference keys are: nothing plays.
        world.incoming = true;
        player.play(ToneType::Ringtone);
        EXPECT_FALSE(player.isPlaying(ToneType::Ringtone));

        player.loadTones();
        player.play(ToneType::Ringtone);
        ASSERT_TRUE(pumpUntil([&] { return player.isPlaying(ToneType::Ringtone); }));
        EXPECT_EQ(player.proxy(ToneType::Ringtone)->outputDeviceId(), QByteArray("ring"));
        const tone_test::Heard onRing = hear(pulse, "ring", 1500);
        EXPECT_GT(onRing.rms, heardLevel);
        EXPECT_NEAR(onRing.frequency, ringtonePitch, 20);
        EXPECT_FALSE(hear(pulse, "spk", 600).rms >= silence) << "the default sink stays quiet";

        // Answered: the ringing stops, and the next one starts on a fresh player, built a moment
        // after the stop.
        player.stop(ToneType::Ringtone);
        EXPECT_FALSE(player.isPlaying(ToneType::Ringtone));
        EXPECT_TRUE(pumpUntil([&] { return player.proxy(ToneType::Ringtone) != nullptr; }));
        EXPECT_FALSE(hear(pulse, "ring", 600).rms >= silence) << "stopped means silent";

        // The preferred sink is gone: the next ringing uses the default one.
        sinks.unloadRing();
        ASSERT_TRUE(pumpUntil([] { return !listed("ring"); }));
        player.play(ToneType::Ringtone);
        ASSERT_TRUE(pumpUntil([&] { return player.isPlaying(ToneType::Ringtone); }));
        const tone_test::Heard fallback = hear(pulse, "spk", 1500);
        EXPECT_GT(fallback.rms, heardLevel);
        EXPECT_NEAR(fallback.frequency, ringtonePitch, 20);
        player.stop(ToneType::Ringtone);

        // Back again, and unplugged while it rings: the ringing goes on, on the default sink.
        sinks.loadRing();
        ASSERT_TRUE(pumpUntil([] { return listed("ring"); }));
        player.play(ToneType::Ringtone);
        ASSERT_TRUE(pumpUntil([&] { return player.isPlaying(ToneType::Ringtone); }));
        EXPECT_GT(hear(pulse, "ring", 1200).rms, heardLevel);
        sinks.unloadRing();
        ASSERT_TRUE(pumpUntil([] { return !listed("ring"); }));
        ASSERT_TRUE(pumpUntil([&] { return player.isPlaying(ToneType::Ringtone); }));
        const tone_test::Heard moved = hear(pulse, "spk", 1500);
        EXPECT_GT(moved.rms, heardLevel);
        EXPECT_NEAR(moved.frequency, ringtonePitch, 20);
        EXPECT_TRUE(player.isPlaying(ToneType::Ringtone));
        player.stop(ToneType::Ringtone);

        // Rung again at once, before the stopped ringtone's fresh player was due: the play builds it.
        player.play(ToneType::Ringtone);
        ASSERT_TRUE(pumpUntil([&] { return player.isPlaying(ToneType::Ringtone); }));
        EXPECT_GT(hear(pulse, "spk", 1200).rms, heardLevel);
        player.stop(ToneType::Ringtone);
        EXPECT_FALSE(hear(pulse, "spk", 600).rms >= silence) << "stopped means silent";
    });
}

TEST(TonePlayer, WhichToneSoundsWhenAndWhere) {
    if (!pulse_test::havePulse())
        GTEST_SKIP() << "pulseaudio, pactl, parec or sox is missing";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    sdk_test::inFreshProcess([&] {
        Sinks sinks(pulse);
        sinks.loadRing();
        int argc = 1;
        char name[] = "tone_player_test";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        World world;
        // The notification tones follow the output device, the ringtone its own.
        world.preferred[ToneType::TextTone] = QStringLiteral("ring");
        TonePlayerImpl player(world.environment());
        ASSERT_TRUE(pumpUntil([] { return listed("ring"); }));
        player.loadTones();

        const struct {
            const char* name;
            ToneType type;
            bool incoming;
            bool established;
            // Where it sounds (nothing when empty), at which pitch, and whether it goes on by itself.
            std::string sink;
            double pitch;
            bool loops;
        } cases[] = {
            {"ringtone without an incoming call", ToneType::Ringtone, false, false, "", 0, false},
            {"ringtone beside an established call", ToneType::Ringtone, true, true, "", 0, false},
            {"ringtone for an incoming call", ToneType::Ringtone, true, false, "spk", 880, true},
            {"text tone", ToneType::TextTone, false, false, "ring", 1320, false},
            {"text tone during a call", ToneType::TextTone, false, true, "ring", 1320, false},
            {"message pop", ToneType::MessagePop, true, false, "ring", 660, false},
            {"do-not-disturb notification", ToneType::DndNotification, false, false, "ring", 440, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            world.incoming = c.incoming;
            world.established = c.established;
            MonitorRecorder ring(pulse, "ring");
            MonitorRecorder spk(pulse, "spk");
            player.play(c.type);
            if (c.sink.empty()) {
                EXPECT_FALSE(player.isPlaying(c.type));
                continue;
            }
            ASSERT_TRUE(pumpUntil([&] { return player.isPlaying(c.type); }));
            MonitorRecorder& there = c.sink == "ring" ? ring : spk;
            MonitorRecorder& elsewhere = c.sink == "ring" ? spk : ring;
            if (c.loops) {
                // Still ringing after more than one round of its file.
                const std::size_t wanted = there.count() + std::size_t(tone_test::monitorRate * 1.6);
                pumpUntil([&] { return there.count() >= wanted; });
                EXPECT_TRUE(player.isPlaying(c.type));
                player.stop(c.type);
            } else {
                // Played once: it ends by itself.
                EXPECT_TRUE(pumpUntil([&] { return !player.isPlaying(c.type); }));
                const std::size_t wanted = there.count() + std::size_t(tone_test::monitorRate * 0.2);
                pumpUntil([&] { return there.count() >= wanted; }, std::chrono::seconds(2));
            }
            ring.stop();
            spk.stop();
            const tone_test::Heard heard = tone_test::judge(there.samples());
            EXPECT_GT(heard.rms, 0.02);
            EXPECT_NEAR(heard.frequency, c.pitch, c.pitch * 0.03);
            EXPECT_FALSE(tone_test::judge(elsewhere.samples()).rms >= silence) << "heard on the other sink";
        }
    });
}

} // namespace
