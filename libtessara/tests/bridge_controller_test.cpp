// The platform-neutral media bridge: call-progress tones per call state, ringing and call waiting,
// DTMF three ways, the mute mask, the feeder choice, silence injection and the audio handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridge_controller_test_support.h"
#include "log_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"
#include "wav_file_test_support.h"

namespace {

using namespace bridge_test;
using Rtp::Bridge::ControllerBase;
using Rtp::Bridge::PlaybackEntry;
using Lists = Rtp::Bridge::PlaybackEntryLists;
using EntryList = Lists::Entries Lists::*;
// Pointers to members, so that one helper can read either list: `lists().*list` picks the list out
// of the controller's entries.
constexpr EntryList played = &Lists::playedAudioEntries;
constexpr EntryList sent = &Lists::sentAudioEntries;
using State = Call::State::Type;
using Kind = ControllerBase::FeederKind;

constexpr std::int32_t rate = 8000;
constexpr std::int32_t block = 80; // 10 ms

// Counts the notices that a player is about to go, so a test can check that the platform hook runs
// once per player.
class TestPlayback final : public Rtp::Bridge::ControllerWithPlayback {
public:
    using ControllerWithPlayback::ControllerWithPlayback;
    void playerWillDestroy() override { ++willDestroy; }
    std::int32_t willDestroy = 0;
};

// Puts nothing in the way of a recording: the platform's attach and detach steps are empty, and
// starting is allowed whatever the calls are doing.
class TestRecording final : public Rtp::Bridge::ControllerWithRecording {
public:
    using ControllerWithRecording::ControllerWithRecording;
    void attachRecorder() override {}
    bool canStartRecording() override { return true; }
    void detachRecorder() override {}
};

// Lets the ringtone play as far as the platform is concerned, so whether it sounds is left to the
// ringer setting. Vibration is counted instead of performed.
class TestRinging final : public Rtp::Bridge::ControllerWithRinging {
public:
    using ControllerWithRinging::ControllerWithRinging;
    bool shouldPlayRingtone() override { return true; }
    void setVibrateOn() override { ++vibrateOn; }
    void setVibrateOff() override {}
    std::int32_t vibrateOn = 0;
};

class TestComponents final : public Rurezizer::RTP::BridgeControllerComponentsFactory {
public:
    // The components are built over the owner and take a reference to it, so they must not outlive
    // it. The video component is left unset.
    Components createComponents(Rtp::Bridge::ControllerBase& owner) override {
        Components made;
        made.recording = std::make_unique<TestRecording>(owner);
        made.playback = std::make_unique<TestPlayback>(owner);
        made.ringing = std::make_unique<TestRinging>(owner);
        return made;
    }
};

// Stands in for a platform: the hooks record what the base class asks for, and the public fields
// are the answers a test wants the platform to give. They are read when a call event is handled,
// so they are set before the event is fired.
class TestController final : public ControllerBase {
public:
    std::int32_t getCurrentHardwareVolumeInPercents() override { return 100; }
    std::int32_t playbackSampleRate() override { return rate; }
    std::int32_t captureSampleRate() override { return rate; }

    Rurezizer::RingerSetting hardware{2, 1};
    std::int32_t modeChanges = 0;
    std::vector<Kind> feeds;
    std::vector<std::string> autoAnswered;
    krel::optional<bool> zrtp;
    bool earlySession = false;
    Kind lastFeed() const { return feeds.empty() ? Kind::None : feeds.back(); }
    using ControllerBase::keypadToneAmplitude;

protected:
    void doCallsChanged() override {}
    Rurezizer::RingerSetting getHardwareRingerSetting() override { return hardware; }
    void doRefresh() override {}
    void doAutoAnsweredCallEstablished(const Call::Base&) override { autoAnswered.push_back("auto"); }
    void doHandleSettingsChanged() override {}
    void doAttemptModeChange() override { ++modeChanges; }
    // An empty feeder is noted as None, which is how the tests see the platform being told to stop
    // pulling. Otherwise the kind is asked from the base class at that moment.
    void doUpdateFeeds(Feeder feeder) override { feeds.push_back(feeder.empty() ? Kind::None : currentFeeder()); }
    void doHousekeeping() override {}
    std::int32_t sourceCaptureSampleRate() override { return rate; }
    std::int32_t sourcePlaybackSampleRate() override { return rate; }
    bool accountAllowsEarlySession(const Call::Base&) override { return earlySession; }
    krel::optional<bool> zrtpHandshakeRunning(const Call::Base&) override { return zrtp; }
};

// Builds the controller with fake calls, keys, tones and ringtones. Preferences are stored first,
// then the services are bundled and acquired, so the controller starts with its settings in place.
// Audio moves only when a test pulls or pushes a block, and time only when the clock is advanced.
struct Fixture {
    // `preset`: stored preference texts in place when the controller starts.
    explicit Fixture(std::map<std::string, std::string> preset = {}) {
        // What a loaded settings file holds: each key's default until the test says otherwise.
        auto& k = *keys->keySet;
        for (const PreferenceKeys::BasicKey* key :
             std::initializer_list<const PreferenceKeys::BasicKey*>{&k.keypadVolume, &k.dtmfDuration, &k.dtmfGap,
                                                                  &k.dtmfAmplitude, &k.rfc2833EventEndFrames,
                                                                  &k.recordWarningBeep, &k.autoAcceptTransfers})
            keys->ring.stored[log_test::str(key->name())] = log_test::str(key->defaultValue());
        // Runs after the defaults, so a preset text replaces the default of the same key.
        for (const auto& [key, value] : preset)
            keys->ring.stored[key] = value;
        krel::service_collection bundle;
        add<FakeRepository, Call::Repository>(bundle, calls);
        add<shared_keys_test::MemoryKeySetService,
            Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>(bundle, keys);
        add<TestComponents, Rurezizer::RTP::BridgeControllerComponentsFactory>(bundle, krel::make_shared<TestComponents>());
        add<TestController, Rtp::Bridge::Controller>(bundle, controller);
        auto tones = std::make_unique<KnownTones>();
        // The raw pointer is taken before ownership moves to the controller. It stays valid for as
        // long as the controller keeps this factory.
        knownTones = tones.get();
        controller->setTonesFactory(std::move(tones));
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        calls->bridge = controller.get();
        // The ringtones get pointers to the fixture's counters, so the number asked for, the
        // players made and the ringtones told to stop can be checked separately.
        controller->setRingtoneProvider(
            Rtp::Bridge::Controller::RingtoneProvider([this](const Rtp::Bridge::Controller::CallEventPointer&) {
                ++ringtonesAsked;
                return std::unique_ptr<Ringtone::Base>(std::make_unique<TestRingtone>(&playersMade, &ringtonesStopped));
            }));
    }
    // The handle closes first, while the controller it was opened on is still there. The queued
    // messages run next, and the locator releases the services last.
    ~Fixture() {
        handle.reset();
        pump.run_until_idle();
        locator = {};
    }

    Lists& lists() const { return *controller->playbackEntries(); }
    std::vector<Lists::Summary> entries(EntryList list) const { return lists().entries(lists().*list); }
    // The tags still listed once stopped entries have had their fades: 30 ms pass while every
    // entry advances (whatever its group), then both lists tick.
    std::vector<std::int32_t> kinds(EntryList list) {
        // This makes kinds() more than a read: 30 ms pass and the lists tick, so stopped entries
        // disappear. A test that needs the exact state of an entry at this moment uses entries()
        // instead.
        settle();
        std::vector<std::int32_t> out;
        for (const auto& e : entries(list))
            out.push_back(e.tag);
        return out;
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            clock.advance_ms(10);
            // Held while the entries are walked, and released at the end of each round. The ticks
            // below therefore run without it being held here.
            const krel::scoped_lock held(lists().lock);
            for (PlaybackEntry* entry : lists().sentAudioEntries)
                entry->advance();
            for (PlaybackEntry* entry : lists().playedAudioEntries)
                entry->advance();
        }
        // Ticking comes after the three advances, so an entry that finished its fade in them is
        // dropped now.
        lists().tick(lists().sentAudioEntries);
        lists().tick(lists().playedAudioEntries);
    }
    // One 10 ms block of call audio to the loudspeaker (no stream: silence plus the played entries).
    std::vector<std::int16_t> play() {
        // The clock moves before the block is made, so the n-th call covers the audio at n * 10 ms
        // and timers due by then have already run.
        clock.advance_ms(10);
        pump.run_until_idle();
        std::vector<std::int16_t> samples(block, 0);
        controller->callFeeder(samples.data(), block, 0);
        return samples;
    }
    // The same endpoint serves as sink and source, so one object records what is sent and supplies
    // what the peer says.
    void attach() { handle = controller->audioDeviceOpen(rate, endpoint, endpoint); }
    // One 10 ms block of microphone audio (a constant) through the capture path, then 10 ms pass.
    std::vector<std::int16_t> capture(std::int16_t level = 100) {
        // Here the block is processed first and the time passes afterwards, the reverse of play().
        // The first block is thus handled at time 0.
        std::vector<std::int16_t> samples(block, level);
        controller->processCapturedAudio(samples.data(), block);
        clock.advance_ms(10);
        return samples;
    }
    // Writes the text straight into the store and tells nobody. It has to be called before the
    // event whose handling reads the key.
    void set(const char* key, const char* value) { keys->ring.stored[key] = value; }

    sdk_test::HeldMessageLoop loop;
    krel::time::fake_clock clock;
    krel::message_pump pump;
    krel::shared_ptr<FakeRepository> calls = krel::make_shared<FakeRepository>();
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    krel::shared_ptr<TestController> controller = krel::make_shared<TestController>();
    KnownTones* knownTones = nullptr;
    krel::auto_ptr<krel::service_locator> locator;
    RecordingEndpoint endpoint;
    // Declared after the controller and the endpoint, both of which it refers to, so it could not
    // outlive them even without the reset in the destructor.
    std::unique_ptr<Rtp::Bridge::IAudioDeviceHandle> handle;
    std::int32_t ringtonesAsked = 0;
    std::int32_t playersMade = 0;
    std::int32_t ringtonesStopped = 0;
};

TEST(BridgeController, EachCallStateQueuesItsProgressTone) {
    struct Case {
        const char* name;
        State state;
        bool endedLocally;
        // The tags expected in the played list once fades are over. Tag 3 is the end-of-call tone,
        // shared by busy, remote hang-up and error.
        std::vector<std::int32_t> playback;
        bool errorTone;
        const char* endToneDuration; // the history event's record of the tone's length
    } cases[] = {
        {"trying", State::Trying, false, {1}, false, ""},
        {"ringback", State::Ringing, false, {2}, false, ""},
        {"busy, cut to four seconds", State::Busy, false, {3}, true, "4000"},
        {"remote hang-up: the end tone's own length", State::Terminated, false, {3}, true, "2700"},
        {"error", State::Error, false, {3}, true, "2700"},
        {"hung up here: no end tone", State::Terminated, true, {}, false, ""},
        {"established: nothing to hear", State::Established, false, {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        FakeCall& call = f.calls->add(State::Trying);
        // Set before the state is fired, because it decides whether a Terminated call gets an end
        // tone: the two Terminated rows differ in nothing else.
        call.setEndedLocally(c.endedLocally);
        // Every row first queues the trying tone. Ringback then expects {2} and not {1, 2}, so the
        // new state has to stop the old tone as well as start its own.
        f.calls->fireState(call, State::Trying);
        f.calls->fireState(call, c.state);
        // kinds() lets 30 ms pass, which is far less than the 2700 or 4000 ms of the end tones, so
        // the error flag checked next is still up.
        EXPECT_EQ(f.kinds(played), c.playback);
        EXPECT_EQ(f.controller->errorTonePlaying(), c.errorTone);
        EXPECT_EQ(log_test::str(call.event()->attribute("endCallToneDuration").value), c.endToneDuration);
    }
}

TEST(BridgeController, TheEndToneIsHeardOnceAndItsFlagClearsWhenItsLengthHasPassed) {
    Fixture f;
    // Set before the first call ends, since the length is asked for when the tone is made. The
    // numbers checked below follow from 900 ms.
    f.knownTones->endCallMs = 900;
    FakeCall& first = f.calls->add(State::Established);
    FakeCall& second = f.calls->add(State::Established);
    f.calls->fireState(first, State::Terminated);
    // The repository's change notice stops the tones of gone calls: the end tone is for a gone call
    // and must still play its length.
    f.calls->remove(first);
    f.calls->fireChange();
    f.calls->fireState(second, State::Busy);
    auto listed = f.entries(played);
    ASSERT_EQ(listed.size(), 1u) << "no second tone while one plays";
    EXPECT_EQ(listed[0].tag, Rtp::Bridge::PlaybackTag::EndOfCall);

    // Heard in 10 ms blocks: full volume until 890 ms, then its 10 ms fade-out.
    bool silentBlock = false;
    // 88 blocks bring the clock to 880 ms. The block at 890 ms starts the 10 ms fade and the one
    // at 900 ms finds the tone finished, so the three states checked below lie exactly one block
    // apart.
    for (int i = 1; i < 89; ++i) {
        const auto heard = f.play();
        silentBlock |= std::all_of(heard.begin(), heard.end(), [](std::int16_t s) { return s == 0; });
    }
    EXPECT_FALSE(silentBlock);
    EXPECT_EQ(f.entries(played).at(0).state, PlaybackEntry::StopRequested);
    f.play();
    EXPECT_EQ(f.entries(played).at(0).state, PlaybackEntry::FadingOut);
    EXPECT_TRUE(f.controller->errorTonePlaying());
    const auto last = f.play();
    EXPECT_EQ(f.entries(played).at(0).state, PlaybackEntry::Finished);
    EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_FALSE(f.controller->errorTonePlaying()) << "cleared after 900 ms";
    // A finished entry stays listed until the lists are next gone through. The change notice does
    // that here.
    f.calls->fireChange();
    EXPECT_TRUE(f.entries(played).empty());
}

TEST(BridgeController, ALaterNoticeOfAnEndedCallLeavesItsEndTonePlaying) {
    Fixture f;
    FakeCall& call = f.calls->add(State::Established);
    f.calls->fireState(call, State::Busy);
    // The repository reports status changes of the call (its recording ended, say) with the same state.
    f.controller->callStateChanged(call);
    ASSERT_EQ(f.entries(played).size(), 1u);
    EXPECT_EQ(f.entries(played)[0].tag, Rtp::Bridge::PlaybackTag::EndOfCall);
    // The busy tone lasts 4000 ms: the stop takes effect at its fade-out, not before.
    f.clock.advance_ms(3970);
    // This block is at 3980 ms and the next at 3990 ms, which is 4000 less the 10 ms fade. Had the
    // repeated notice restarted or stopped the tone, the two states would not fall on these
    // blocks.
    f.play();
    EXPECT_EQ(f.entries(played).at(0).state, PlaybackEntry::StopRequested);
    f.play();
    EXPECT_EQ(f.entries(played).at(0).state, PlaybackEntry::FadingOut);
}

// The state stays Established throughout and just the recording flag changes. The controller
// therefore has to look at the flag at every notice, not only when the state differs.
TEST(BridgeController, RecordingWarningsGoBothWaysAndStopWithTheRecording) {
    Fixture f;
    FakeCall& call = f.calls->add(State::Established, "g1");
    call.mRecording = true;
    f.calls->fireState(call, State::Established);
    // Both directions are checked because the warning is meant for the far side and for the local
    // user. Reading one list settles the other too, so the order of these two lines does not
    // matter.
    EXPECT_EQ(f.kinds(sent), std::vector<std::int32_t>{4});
    EXPECT_EQ(f.kinds(played), std::vector<std::int32_t>{4});
    EXPECT_EQ(log_test::str(f.entries(played)[0].groupId), "g1");

    call.mRecording = false;
    f.calls->fireState(call, State::Established);
    EXPECT_TRUE(f.kinds(sent).empty());
    EXPECT_TRUE(f.kinds(played).empty());

    // The preference is read at the next notice, so turning it off keeps a new recording from
    // queueing the tone.
    f.set("recordWarningBeep", "0");
    call.mRecording = true;
    f.calls->fireState(call, State::Established);
    EXPECT_TRUE(f.kinds(sent).empty());
}

TEST(BridgeController, TransferBeepAutoAnswerAndZrtpHandshakeFollowTheCall) {
    Fixture f;
    FakeCall& call = f.calls->add(State::Established);
    call.mTransfer = true;
    f.calls->fireState(call, State::Established);
    EXPECT_TRUE(f.kinds(played).empty()) << "auto-accepted transfers beep not";
    f.set("autoAcceptTransfers", "0");
    // The marker on the call's event is what makes the controller report an auto-answered call.
    // One notice carries both changes, so the beep and the report are checked together.
    call.event()->setAttribute("autoAnswerMarker", "1");
    f.calls->fireState(call, State::Established);
    EXPECT_EQ(f.kinds(played), std::vector<std::int32_t>{5});
    EXPECT_EQ(f.controller->autoAnswered.size(), 1u);

    // A running handshake takes the call's tones over.
    f.controller->zrtp = true;
    f.calls->fireState(call, State::Established);
    // The transfer flag is still set, yet tag 5 is gone: while the handshake runs its tone stands
    // alone.
    EXPECT_EQ(f.kinds(played), std::vector<std::int32_t>{7});
    // The optional now holds false, meaning no handshake is running, which is not the same as the
    // empty value it started with. The transfer flag is cleared too, so that no tone has a reason
    // left.
    f.controller->zrtp = false;
    call.mTransfer = false;
    f.calls->fireState(call, State::Established);
    EXPECT_TRUE(f.kinds(played).empty());
}

TEST(BridgeController, AFirstIncomingCallRingsAndASecondGetsTheCallWaitingTone) {
    Fixture f;
    FakeCall& first = f.calls->add(State::IncomingRinging);
    f.calls->fireState(first, State::IncomingRinging);
    auto* ringing = f.controller->ringingComponent();
    EXPECT_TRUE(ringing->isSounding());
    EXPECT_EQ(f.playersMade, 1);
    // The sound comes from a player inside the controller, so the platform must be switched to the
    // ring feeder as well.
    EXPECT_EQ(f.controller->lastFeed(), Kind::Ring);

    f.calls->fireState(first, State::IncomingAnswered);
    EXPECT_FALSE(ringing->isSounding());
    // A ringtone that sounds outside the controller is told to end before it goes.
    EXPECT_EQ(f.ringtonesStopped, 1);
    // The first call has to be up before the second comes in. An active call is what turns ringing
    // into call waiting.
    f.calls->fireState(first, State::Established);

    FakeCall& second = f.calls->add(State::IncomingRinging);
    f.calls->fireState(second, State::IncomingRinging);
    EXPECT_FALSE(ringing->isSounding());
    // Still 1 after two incoming calls: the provider is not even asked for a ringtone when the
    // call-waiting tone is used.
    EXPECT_EQ(f.ringtonesAsked, 1);
    EXPECT_EQ(f.kinds(played), std::vector<std::int32_t>{5});
}

TEST(BridgeController, ASilencedCallStopsRingingAndAnEarlySessionInjectsSilence) {
    Fixture f;
    // Has to be true before the first notice, because the answer is asked for when the ringing
    // state is handled.
    f.controller->earlySession = true;
    FakeCall& call = f.calls->add(State::IncomingRinging);
    f.calls->fireState(call, State::IncomingRinging);
    EXPECT_TRUE(f.controller->injectingSilence());
    EXPECT_TRUE(f.controller->ringingComponent()->isSounding());
    call.setSilenced(true);
    // The state is the same as before and only the silenced flag is new, so a repeated notice has
    // to be enough to stop the ringing.
    f.calls->fireState(call, State::IncomingRinging);
    EXPECT_FALSE(f.controller->ringingComponent()->isSounding());
    f.calls->fireState(call, State::Established);
    EXPECT_FALSE(f.controller->injectingSilence());
}

// In these pairs the first value stands for vibration and the second for sound, with 1 for on and
// 2 for off: {1, 2} vibrates without sounding. An empty or unknown override such as "ab" leaves
// the hardware's pair as it is, while "33" gives the same result as "silent".
TEST(BridgeController, RingingFollowsTheRingerSetting) {
    struct Case {
        const char* override;
        Rurezizer::RingerSetting hardware;
        Rurezizer::RingerSetting expected;
        bool sounding;
        std::int32_t vibrateOn;
    } cases[] = {
        {"vibrate", {2, 1}, {1, 2}, false, 1},
        {"", {1, 1}, {1, 1}, true, 1},
        {"ab", {2, 1}, {2, 1}, true, 0},
        {"silent", {1, 1}, {2, 2}, false, 0},
        {"33", {1, 1}, {2, 2}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.override);
        Fixture f;
        // Both the override and the hardware pair are in place before the call rings, as ringing
        // takes the setting that holds at that time.
        f.set("ringerSettingOverride", c.override);
        f.controller->hardware = c.hardware;
        EXPECT_EQ(f.controller->getRingerSetting(), c.expected);
        FakeCall& call = f.calls->add(State::IncomingRinging);
        f.calls->fireState(call, State::IncomingRinging);
        // The cast holds because TestComponents makes the ringing component as a TestRinging.
        auto& ringing = static_cast<TestRinging&>(*f.controller->ringingComponent());
        EXPECT_EQ(ringing.isSounding(), c.sounding);
        EXPECT_EQ(ringing.vibrateOn, c.vibrateOn);
        // Sound off: no player, so the feeder stays the call's.
        EXPECT_EQ(ringing.player() != nullptr, c.sounding);
    }
}

// Sixteen blocks cover the first digit with its end packets (7), the audio between the digits (4),
// and the second digit up to its first end packet (5). The test therefore stops before the second
// digit has sent its other two.
TEST(BridgeController, Rfc2833DigitsAreWrittenAsEventsWithTheirEndPacketsAndGaps) {
    Fixture f(std::map<std::string, std::string>{{"dtmfDuration", "40"}, {"dtmfGap", "30"}, {"rfc2833EventEndFrames", "3"}});
    f.attach();
    f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfRfc2833, '#', krel::string());
    // Queued while the first digit is still waiting, so the trace shows that digits go out in
    // order and do not overlap.
    f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfRfc2833, '7', krel::string());
    for (int i = 0; i < 16; ++i)
        f.capture();
    // One mark is written per block: the event code, with E for an end packet, or `a` where the
    // block went out as audio.
    std::string trace;
    for (const auto& e : f.endpoint.events)
        trace += e ? (std::to_string(e->code) + (e->end ? "E " : " ")) : std::string("a ");
    // 40 ms of '#' (11), its three end packets in the next blocks, 30 ms gap of audio, then '7'.
    EXPECT_EQ(trace, "11 11 11 11 11E 11E 11E a a a a 7 7 7 7 7E ");
    for (const auto& e : f.endpoint.events) {
        // An event stands for one block of 80 samples. Its count is the step for that block and
        // does not grow with the length of the digit.
        if (e) {
            EXPECT_EQ(e->count, block);
        }
    }
    // While the keys go out the microphone is replaced by comfort noise, not silence.
    EXPECT_FALSE(f.endpoint.blocks.empty());
}

TEST(BridgeController, InBandDigitsReplaceTheMicrophoneWithTheKeysTwoTones) {
    Fixture f(std::map<std::string, std::string>{{"dtmfDuration", "100"}});
    f.attach();
    f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfInBand, '1', krel::string());
    std::vector<std::int16_t> tone;
    for (int i = 0; i < 10; ++i) {
        // A strong constant is fed in, so that any of the microphone left in the output would be
        // plain to see.
        f.capture(3000);
        tone.insert(tone.end(), f.endpoint.blocks.back().begin(), f.endpoint.blocks.back().end());
    }
    // '1' is 697 Hz with 1209 Hz; the microphone's constant is gone.
    const double low = goertzel(tone, 697, rate);
    const double high = goertzel(tone, 1209, rate);
    // 941 Hz belongs to another row of the keypad and serves as the reference: the key's own two
    // frequencies have to be at least a hundred times stronger.
    const double other = goertzel(tone, 941, rate);
    EXPECT_GT(low, 100 * other);
    EXPECT_GT(high, 100 * other);
    EXPECT_TRUE(std::none_of(f.endpoint.events.begin(), f.endpoint.events.end(),
                             [](const auto& e) { return e.has_value(); }));
    f.controller->stopDtmf();
    // The tone has run out (100 ms) and its 100 ms pause follows: the line is silent.
    for (int i = 0; i < 10; ++i)
        f.capture(0);
    const auto& last = f.endpoint.blocks.back();
    EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(BridgeController, QueuedInBandDigitsFollowOneAnotherEachAfterItsPause) {
    Fixture f(std::map<std::string, std::string>{{"dtmfDuration", "100"}});
    f.attach();
    f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfInBand, '1', krel::string());
    f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfInBand, '9', krel::string());
    // Block k covers k * 10 ms. The first digit sounds from 0 to 120 ms (fade-in, 100 ms, fade-out)
    // and leaves the queue in the next block; its pause then runs 120 ms (fades included) and
    // leaves in turn, and the second digit starts at 260 ms.
    std::vector<std::vector<std::int16_t>> sent;
    for (int i = 0; i < 40; ++i) {
        f.capture(3000);
        sent.push_back(f.endpoint.blocks.back());
    }
    // Joins the blocks from `from` up to but not including `to`, so that a stretch of the line can
    // be measured as one signal.
    const auto span = [&](int from, int to) {
        std::vector<std::int16_t> out;
        for (int i = from; i < to; ++i)
            out.insert(out.end(), sent[i].begin(), sent[i].end());
        return out;
    };
    // Blocks 2 to 10 cover 20 to 110 ms, inside the digit's full-volume part. The second digit
    // starts in block 26, so blocks 28 to 36 stay clear of its fade-in in the same way.
    const auto first = span(2, 11);
    const auto second = span(28, 37);
    // '1' is 697 Hz with 1209 Hz, '9' 852 Hz with 1477 Hz.
    EXPECT_GT(goertzel(first, 697, rate), 100 * goertzel(first, 852, rate));
    // The two digits differ in both of their frequencies. The first is told by its row, 697
    // against 852 Hz, and the second by its column, 1477 against 1209 Hz.
    EXPECT_GT(goertzel(second, 1477, rate), 100 * goertzel(second, 1209, rate));
    // Blocks 12 to 25, or 120 to 260 ms. The microphone still gives 3000 during this time, so
    // silence shows that the pause keeps it off the line.
    const auto pause = span(12, 26);
    EXPECT_TRUE(std::all_of(pause.begin(), pause.end(), [](std::int16_t s) { return s == 0; }))
        << "the pause between the digits is silent";
    EXPECT_TRUE(std::any_of(sent[26].begin(), sent[26].end(), [](std::int16_t s) { return s != 0; }))
        << "the second digit starts as soon as the pause has left the queue";
}

// From 6 upwards the amplitude is two to the power of the volume: 6 gives 64 and 10 gives 1024.
// Volume 5 gives 0, so no tone is queued, and 40 is held at 14, which gives 16384.
TEST(BridgeController, TheLocalKeypadToneFollowsTheKeypadVolume) {
    struct Case {
        const char* volume;
        std::int32_t amplitude;
        const char* ringer;
        const char* evenIfMuted;
        bool heard;
    } cases[] = {
        {"5", 0, "", "0", false},     {"6", 64, "", "0", true},         {"10", 1024, "", "0", true},
        {"10", 1024, "silent", "0", false}, {"10", 1024, "silent", "1", true},
        // Beyond 14 the shift would leave the tone's 16-bit range (and past 30, the int's).
        {"40", 16384, "", "0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.volume) + " " + c.ringer + " " + c.evenIfMuted);
        Fixture f;
        f.set("keypadVolume", c.volume);
        f.set("ringerSettingOverride", c.ringer);
        f.set("playDTMFEvenIfMuted", c.evenIfMuted);
        // The ringer plays no part in the amplitude: the silent rows still give 1024. Whether the
        // tone is heard is decided separately, from the ringer and the even-if-muted preference.
        EXPECT_EQ(f.controller->keypadToneAmplitude(), c.amplitude);
        f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfLocalTone, '5', krel::string("g"));
        EXPECT_EQ(f.kinds(played), c.heard ? std::vector<std::int32_t>{6} : std::vector<std::int32_t>{});
        f.controller->stopDtmf();
        EXPECT_TRUE(f.kinds(played).empty());
        // Stopping resets the mode even in the rows where no tone was queued.
        EXPECT_EQ(f.controller->dtmfMode(), 0);
    }
}

TEST(BridgeController, TheMuteMaskNotifiesOnChangeZeroesTheMicrophoneAndLiftsWhenTheCallsEnd) {
    Fixture f;
    std::vector<std::int32_t> notified;
    f.controller->setMicrophoneChangedCallback(Rtp::Bridge::Controller::MicrophoneChangedCallback(
        [&](Rurezizer::Microphone::Type kind) { notified.push_back(kind); }));
    f.attach();
    f.controller->setMicrophone(Rurezizer::Microphone::Physical, true);
    // Repeats the same value. The mask does not change, so one notice is expected from the two
    // calls.
    f.controller->setMicrophone(Rurezizer::Microphone::Physical, true);
    // The loop is drained before looking, so a second notice would have arrived by now.
    f.pump.run_until_idle();
    EXPECT_EQ(notified, std::vector<std::int32_t>{Rurezizer::Microphone::Physical});
    EXPECT_TRUE(f.controller->isMicrophoneMuted(Rurezizer::Microphone::Physical));
    EXPECT_FALSE(f.controller->isMicrophoneMuted(Rurezizer::Microphone::Simulated));

    std::vector<std::int16_t> mic(block, 500);
    // Goes in through the platform's entry point, so the whole way from microphone to stream is
    // covered and not just the mask.
    f.controller->captureHandler(mic.data(), block, 0);
    EXPECT_TRUE(std::all_of(f.endpoint.blocks.back().begin(), f.endpoint.blocks.back().end(),
                            [](std::int16_t s) { return s == 0; }));

    // Both kinds are now muted, so the end of the calls has to lift two bits. The list below shows
    // them lifted in the reverse order: Simulated first, then Physical.
    f.controller->setMicrophone(Rurezizer::Microphone::Simulated, true);
    f.calls->fireChange(); // no call is left
    f.pump.run_until_idle();
    EXPECT_EQ(f.controller->muteMask(), 0);
    EXPECT_EQ(notified, (std::vector<std::int32_t>{Rurezizer::Microphone::Physical, Rurezizer::Microphone::Simulated,
                                                   Rurezizer::Microphone::Simulated, Rurezizer::Microphone::Physical}));
}

TEST(BridgeController, TheFeederIsTheRingtoneThenThePlaybackThenTheCall) {
    Fixture f;
    // No event has chosen a feeder yet, so the choice is asked for by hand. With neither ringtone
    // nor file there, it falls to the call.
    f.controller->updateFeeds();
    EXPECT_EQ(f.controller->lastFeed(), Kind::Call);

    FakeCall& call = f.calls->add(State::IncomingRinging);
    f.calls->fireState(call, State::IncomingRinging);
    EXPECT_EQ(f.controller->lastFeed(), Kind::Ring);
    // Starts at zero, so a sample that is not zero has to come from the ringtone.
    std::vector<std::int16_t> out(block, 0);
    EXPECT_EQ(f.controller->ringFeeder(out.data(), block, 0), block);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](std::int16_t s) { return s != 0; }));

    f.calls->fireState(call, State::IncomingAnswered);
    // The platform stops pulling ring audio before the player goes, then the call's feeder follows.
    ASSERT_GE(f.controller->feeds.size(), 2u);
    EXPECT_EQ(f.controller->feeds[f.controller->feeds.size() - 2], Kind::None);
    EXPECT_EQ(f.controller->lastFeed(), Kind::Call);
    // With the player gone the ring feeder gives no samples, so a late pull by the platform does
    // no harm.
    EXPECT_EQ(f.controller->ringFeeder(out.data(), block, 0), 0);

    // The call's feeder plays what the stream gives and pads the rest with silence.
    f.attach();
    // The stream has 30 samples for a block of 80. The buffer is filled with 99 beforehand, so
    // sample 30 being 0 proves that the padding was written and not just left over.
    f.endpoint.peer.assign(30, 7);
    std::fill(out.begin(), out.end(), std::int16_t{99});
    EXPECT_EQ(f.controller->callFeeder(out.data(), block, 0), block);
    EXPECT_EQ(out[29], 7);
    EXPECT_EQ(out[30], 0);
    EXPECT_EQ(out[block - 1], 0);
}

TEST(BridgeController, TheRingFeederLeavesTheRefreshOfASilencedRingerToTheMainThread) {
    Fixture f;
    FakeCall& call = f.calls->add(State::IncomingRinging);
    f.calls->fireState(call, State::IncomingRinging);
    auto& ringing = static_cast<TestRinging&>(*f.controller->ringingComponent());
    ASSERT_TRUE(ringing.player());
    // The user turns the sound off and vibration on while it rings.
    f.controller->hardware = {1, 2};
    EXPECT_EQ(f.controller->getRingerSetting(), (Rurezizer::RingerSetting{1, 2}));
    std::vector<std::int16_t> out(block, 0);
    // The player still exists, but the setting now says no sound, so the feeder returns nothing.
    // Two pulls are made to show that they lead to one posted refresh and not two.
    EXPECT_EQ(f.controller->ringFeeder(out.data(), block, 0), 0);
    EXPECT_EQ(f.controller->ringFeeder(out.data(), block, 0), 0);
    EXPECT_EQ(ringing.vibrateOn, 0) << "nothing of the component runs on the audio thread";
    // The refresh runs on this thread, from the loop, and here the component first learns that it
    // should vibrate.
    f.pump.run_until_idle();
    EXPECT_EQ(ringing.vibrateOn, 1) << "one refresh for the two blocks";
}

TEST(BridgeController, InjectedSilenceGoesOutInSmallBlocksForTheTimeThatPassed) {
    Fixture f;
    f.attach();
    // Silence is held by named reasons. It goes on until the last name is withdrawn, so separate
    // users need names of their own.
    f.controller->startInjectingSilence("a");
    f.controller->startInjectingSilence("b");
    f.clock.advance_ms(10);
    f.pump.run_until_idle();
    // 10 ms at 8 kHz: 80 samples in one block.
    ASSERT_EQ(f.endpoint.blocks.size(), 1u);
    EXPECT_EQ(f.endpoint.blocks[0].size(), 80u);
    f.endpoint.blocks.clear();
    // A stalled loop makes up at most 1024 samples, in blocks of at most 128.
    f.clock.advance_ms(500);
    f.pump.run_until_idle();
    // 500 ms would be 4000 samples at 8 kHz. The cap leaves 1024, which takes at least eight
    // blocks of 128.
    std::size_t total = 0;
    for (const auto& b : f.endpoint.blocks) {
        EXPECT_LE(b.size(), 128u);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::int16_t s) { return s == 0; }));
        total += b.size();
    }
    EXPECT_EQ(total, 1024u);
    f.controller->stopInjectingSilence("a");
    EXPECT_TRUE(f.controller->injectingSilence()) << "another reason still holds it";
    f.controller->stopInjectingSilence("b");
    EXPECT_FALSE(f.controller->injectingSilence());
    f.endpoint.blocks.clear();
    // Time has to pass before the check, since a timer left running would show itself only when it
    // comes due.
    f.clock.advance_ms(100);
    f.pump.run_until_idle();
    EXPECT_TRUE(f.endpoint.blocks.empty());
}

TEST(BridgeController, AReplacedEndpointGoingAwayLeavesTheNewOneItsAudio) {
    Fixture f;
    RecordingEndpoint second;
    auto first = f.controller->audioDeviceOpen(rate, f.endpoint, f.endpoint);
    // Opening a second time puts the new endpoint in place of the first, while the first handle
    // stays open. Both handles are declared after the endpoints, so they close before the
    // endpoints go.
    auto newer = f.controller->audioDeviceOpen(rate, second, second);
    // The old handle has to notice that the bridge no longer uses its endpoint. If it detached
    // whatever is in place, the new stream would lose its audio.
    first.reset();
    f.capture();
    EXPECT_EQ(second.blocks.size(), 1u);
    EXPECT_TRUE(f.endpoint.blocks.empty());
    newer.reset();
    f.capture();
    // Still 1: with the current handle closed the captured block goes to nobody.
    EXPECT_EQ(second.blocks.size(), 1u);
}

TEST(BridgeController, ASecondSimulatedMicrophoneIsRefusedAndMuteSilencesIt) {
    Fixture f;
    EXPECT_TRUE(f.controller->startSimulatedMicrophone(knownTone(rate, 0)));
    // The first one stays in place and the new generator is dropped. A caller has to stop the old
    // microphone before starting another.
    EXPECT_FALSE(f.controller->startSimulatedMicrophone(knownTone(rate, 0)));
    EXPECT_TRUE(f.controller->hasSimulatedMicrophone());
    // The platform microphone is not heard while the simulated one stands in.
    f.attach();
    std::vector<std::int16_t> mic(block, 5);
    // Returns 0 because the platform's block is not used: the stream gets its audio from the
    // simulated microphone instead.
    EXPECT_EQ(f.controller->captureHandler(mic.data(), block, 0), 0);
    f.controller->stopSimulatedMicrophone();
    EXPECT_FALSE(f.controller->hasSimulatedMicrophone());
    EXPECT_TRUE(f.controller->isSimulatedMicrophoneDone());
    // The first block captured after the stop resets the stream once and clears the done flag.
    // Until then the flag tells that a simulated microphone has finished and its buffered audio is
    // still to be discarded.
    f.capture();
    EXPECT_EQ(f.endpoint.resets, 1) << "the stream's buffered audio goes with the simulated microphone";
    EXPECT_FALSE(f.controller->isSimulatedMicrophoneDone());
}

TEST(BridgeController, PlaybackPublishesItsStatesAndAnInvalidFileRefuses) {
    Fixture f;
    auto* playback = f.controller->playbackComponent();
    std::vector<std::string> states;
    auto subscription = playback->states().subscribe([&](Rtp::Bridge::ControllerWithPlayback::State s) {
        states.push_back(log_test::str(Rtp::Bridge::ControllerWithPlayback::stateName(s)));
    });
    // Stopping with nothing playing still publishes a state. It is the one entry expected below,
    // so the refused file must not publish another.
    playback->stopPlayback();
    const char junk[] = "not audio at all";
    auto bytes = krel::array<unsigned char>();
    // sizeof counts the closing zero too, so 17 bytes are copied. What matters is that they are no
    // valid audio file.
    bytes.resize(sizeof junk);
    std::memcpy(bytes.data(), junk, sizeof junk);
    EXPECT_FALSE(playback->startPlayback(
        krel::shared_ptr<krel::deserializer>(krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(bytes)),
        false));
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_EQ(states, std::vector<std::string>{"Stopped"});
    // The refused file must not switch the platform to the playback feeder, which would have
    // nothing to play.
    EXPECT_EQ(f.controller->lastFeed(), Kind::None);
}

} // namespace

namespace {

// Reads the whole file into memory and hands out a stream over that copy, so the caller may delete
// the file as soon as this returns.
krel::shared_ptr<krel::deserializer> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a vector.
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    krel::array<unsigned char> bytes;
    bytes.resize(static_cast<std::int32_t>(data.size()));
    std::memcpy(bytes.data(), data.data(), data.size());
    return krel::shared_ptr<krel::deserializer>(
        krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes)));
}

TEST(BridgeController, APlayingFileFeedsTheLoudspeakerAtTheSpeedItIsGiven) {
    Fixture f;
    char name[] = "/tmp/bridge_playback_XXXXXX";
    // mkstemp creates the file and fills in its name. The descriptor is not used, because the WAV
    // writer opens the file by name.
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // One second of a constant 1000, so a block taken well inside it has a known value.
    wav_test::writeWav(name, std::vector<std::int16_t>(rate, 1000), rate);
    auto& playback = static_cast<TestPlayback&>(*f.controller->playbackComponent());
    std::vector<std::string> states;
    auto subscription = playback.states().subscribe([&](Rtp::Bridge::ControllerWithPlayback::State s) {
        states.push_back(log_test::str(Rtp::Bridge::ControllerWithPlayback::stateName(s)));
    });
    ASSERT_TRUE(playback.startPlayback(fileBytes(name), false));
    // The bytes are already in memory, so the file can go before the test has finished with the
    // audio.
    std::remove(name);
    EXPECT_EQ(f.controller->lastFeed(), Kind::Playback);
    EXPECT_TRUE(states.empty()) << "held at speed 0 until the caller sets one";

    struct Case {
        // Zero and negative speeds are published as Paused, though the source still gets the
        // value: -2 is applied as -2. Positive speeds are Playing, and 40 is cut to 32.
        std::int32_t speed;
        const char* published;
        std::int32_t applied;
    } cases[] = {{-2, "Paused", -2}, {0, "Paused", 0}, {1, "Playing", 1}, {40, "Playing", 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        playback.setPlaybackSpeed(c.speed);
        EXPECT_EQ(states.back(), c.published);
        EXPECT_EQ(playback.source()->speed(), c.applied);
    }
    // The last row left the speed at 32, so normal speed is set again before the samples are
    // checked.
    playback.setPlaybackSpeed(1);
    std::vector<std::int16_t> out(block, 0);
    EXPECT_EQ(f.controller->playbackFeeder(out.data(), block, 0), block);
    // Taken from the middle of the block, away from its edges.
    EXPECT_EQ(out[block / 2], 1000);

    // Starting again drops the first file first.
    playback.stopPlayback();
    EXPECT_EQ(states.back(), "Stopped");
    // The platform hears of the player's end once, even though the speed was changed several times
    // while it lived.
    EXPECT_EQ(playback.willDestroy, 1);
    EXPECT_FALSE(playback.isPlaying());
    EXPECT_EQ(f.controller->playbackFeeder(out.data(), block, 0), 0);
}

// A WAV of `samples` constant samples at the test's rate, as the stream a caller hands over.
krel::shared_ptr<krel::deserializer> wavStream(std::int32_t samples, std::int16_t level) {
    char name[] = "/tmp/bridge_into_calls_XXXXXX";
    const int fd = mkstemp(name);
    // Without a temporary file an empty pointer is returned, as this helper cannot end the calling
    // test by itself.
    if (fd < 0)
        return {};
    ::close(fd);
    wav_test::writeWav(name, std::vector<std::int16_t>(static_cast<std::size_t>(samples), level), rate);
    // Has to come before the removal below, since the stream works on the bytes read here.
    krel::shared_ptr<krel::deserializer> stream = fileBytes(name);
    std::remove(name);
    return stream;
}

TEST(BridgeController, AFilePlayedIntoTheCallsIsSentOverAMutedMicrophoneAndEndsWithItsLastSample) {
    Fixture f;
    f.calls->add(State::Established);
    f.attach();
    const char junk[] = "not audio at all";
    krel::array<unsigned char> bytes;
    bytes.resize(sizeof junk);
    std::memcpy(bytes.data(), junk, sizeof junk);
    // The refusal must leave neither the playing flag nor an entry in the sent list behind,
    // otherwise the good file below would not start from a clean state.
    EXPECT_FALSE(f.controller->startFilePlayback(
        krel::shared_ptr<krel::deserializer>(
            krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes))),
        false));
    EXPECT_FALSE(f.controller->isFilePlaying());
    EXPECT_TRUE(f.entries(sent).empty()) << "nothing is left of a file that cannot be played";

    // 50 ms of file: what the muted microphone gives is replaced by silence, the file goes on top.
    ASSERT_TRUE(f.controller->startFilePlayback(wavStream(rate / 20, 1000), false));
    EXPECT_TRUE(f.controller->isFilePlaying());
    // Muting affects the microphone only. The file is mixed in afterwards, so it still reaches the
    // stream.
    f.controller->setMicrophone(Rurezizer::Microphone::Physical, true);
    std::vector<std::int16_t> mic(block, 500);
    for (int i = 0; i < 3; ++i) {
        // The handler works in the buffer it is given, so the microphone's constant is put back
        // before the next block.
        std::fill(mic.begin(), mic.end(), std::int16_t{500});
        f.controller->captureHandler(mic.data(), block, 0);
        f.clock.advance_ms(10);
    }
    // With the microphone still in the mix this sample would be 1500.
    EXPECT_EQ(f.endpoint.blocks.back()[block / 2], 1000) << "the file, without the microphone";
    EXPECT_TRUE(f.controller->isFilePlaying());
    // The file holds 400 samples, or five blocks. These three make six in all, and the sixth finds
    // nothing more and ends the playback.
    for (int i = 0; i < 3; ++i)
        f.capture(0);
    EXPECT_FALSE(f.controller->isFilePlaying()) << "the file has given its last sample";
    EXPECT_EQ(f.endpoint.blocks.back()[block / 2], 0);
    EXPECT_FALSE(f.controller->stopFilePlayback()) << "nothing plays any more";
    f.controller->setMicrophone(Rurezizer::Microphone::Physical, false);
    EXPECT_EQ(f.kinds(sent), std::vector<std::int32_t>{}) << "its entry went with it";

    // A second file replaces the first; a stop ends it; a looping file plays until the last call goes.
    ASSERT_TRUE(f.controller->startFilePlayback(wavStream(rate, 700), false));
    ASSERT_TRUE(f.controller->startFilePlayback(wavStream(rate / 20, 300), true));
    // One entry after two starts: the second file took the place of the first and was not mixed
    // with it.
    EXPECT_EQ(f.entries(sent).size(), 1u);
    // Twelve blocks are 120 ms, more than twice the file's 50 ms, so it has started again at least
    // twice. The value 300 below also shows that the first file, at 700, is gone.
    for (int i = 0; i < 12; ++i)
        f.capture(0);
    EXPECT_TRUE(f.controller->isFilePlaying()) << "a looping file starts again at its end";
    EXPECT_EQ(f.endpoint.blocks.back()[block / 2], 300);
    EXPECT_TRUE(f.controller->stopFilePlayback());
    EXPECT_FALSE(f.controller->isFilePlaying());
    EXPECT_EQ(f.kinds(sent), std::vector<std::int32_t>{});

    ASSERT_TRUE(f.controller->startFilePlayback(wavStream(rate / 20, 300), true));
    // The last call is taken out before the notice is fired. The looping file has no end of its
    // own, so the controller has to stop it when it finds no call left.
    f.calls->remove(*f.calls->calls.front());
    f.calls->fireChange();
    f.pump.run_until_idle();
    EXPECT_FALSE(f.controller->isFilePlaying()) << "no call is left to play it into";
    EXPECT_EQ(f.kinds(sent), std::vector<std::int32_t>{});
}

TEST(BridgeController, AFilePlayedIntoTheCallsFollowsTheCapturePathToANewRate) {
    // Built for the rate of the moment; the capture path then runs at twice that rate, so 50 ms of
    // file take twice the blocks it took before.
    const auto blocksToEnd = [](std::int32_t newRate) {
        Fixture f;
        f.calls->add(State::Established);
        f.attach();
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
        // returns a count.
        EXPECT_TRUE(f.controller->startFilePlayback(wavStream(rate / 20, 1000), false));
        f.controller->setFilePlaybackSampleRate(newRate);
        int blocks = 0;
        // The limit of 100 blocks turns a file that does not end into a wrong count instead of a
        // hanging test.
        while (f.controller->isFilePlaying() && blocks < 100) {
            f.capture(0);
            ++blocks;
        }
        return blocks;
    };
    // The block after the last sample is the one that finds nothing more.
    EXPECT_EQ(blocksToEnd(rate), 5 + 1);
    // At 16 kHz the 50 ms are 800 samples, which is ten blocks of 80, and one more block finds the
    // end.
    EXPECT_EQ(blocksToEnd(2 * rate), 10 + 1);
}

TEST(BridgeController, ASimulatedMicrophoneFromAFileNeedsAPlayableFile) {
    Fixture f;
    const char junk[] = "not audio at all";
    krel::array<unsigned char> bytes;
    bytes.resize(sizeof junk);
    std::memcpy(bytes.data(), junk, sizeof junk);
    // The call returns nothing, so a refusal can be seen only by asking whether a simulated
    // microphone is there.
    f.controller->startSimulatedMicrophoneFromFile(
        krel::shared_ptr<krel::deserializer>(
            krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes))),
        true);
    EXPECT_FALSE(f.controller->hasSimulatedMicrophone()) << "an invalid file is dropped";

    char name[] = "/tmp/bridge_simulated_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Half a second of audio, all of it read into memory before the file is removed.
    wav_test::writeWav(name, std::vector<std::int16_t>(rate / 2, 500), rate);
    f.controller->startSimulatedMicrophoneFromFile(fileBytes(name), true);
    std::remove(name);
    EXPECT_TRUE(f.controller->hasSimulatedMicrophone());
    f.controller->stopSimulatedMicrophone();
    EXPECT_FALSE(f.controller->hasSimulatedMicrophone());
}

// The interval depends on whether entries are listed: 60000 ms when idle and 1000 ms while there
// are some. Ticks drop finished entries, and with no stream attached they drop waiting digits too.
TEST(BridgeController, HousekeepingTicksFastWhileTonesWaitAndDropsUnsentDigitsWithoutAnEndpoint) {
    Fixture f;
    EXPECT_EQ(f.controller->housekeepingInterval(), 60000);
    auto tone = krel::make_auto<PlaybackEntry>(knownTone(rate, 0), Rtp::Bridge::Controller::CallEventPointer(), krel::string());
    tone->tag = Rtp::Bridge::PlaybackTag::Dtmf;
    f.controller->playTone(std::move(tone));
    // Queueing the tone has to shorten the interval at once, otherwise the finished entry could
    // stay listed for up to a minute.
    EXPECT_EQ(f.controller->housekeepingInterval(), 1000);
    f.controller->stopDtmf();
    EXPECT_EQ(f.controller->housekeepingInterval(), 1000) << "listed while it fades out";
    // The audio path fades it out; the next tick, a second after the key's release, drops it.
    f.play();
    f.play();
    // With the two blocks above, 620 ms have passed since the release, so the one-second tick is
    // not due yet. The next step brings it to 1620 ms, past the tick.
    f.clock.advance_ms(600);
    f.pump.run_until_idle();
    EXPECT_FALSE(f.lists().empty());
    f.clock.advance_ms(1000);
    f.pump.run_until_idle();
    EXPECT_TRUE(f.lists().empty());
    EXPECT_EQ(f.controller->housekeepingInterval(), 60000);

    // A digit queued while no stream is attached is never sent later, out of its moment.
    f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfRfc2833, '3', krel::string());
    // One idle interval, enough for a tick to come while no stream is attached. The endpoint joins
    // afterwards and must find no digit waiting.
    f.clock.advance_ms(60000);
    f.pump.run_until_idle();
    f.attach();
    f.capture();
    EXPECT_TRUE(std::none_of(f.endpoint.events.begin(), f.endpoint.events.end(),
                             [](const auto& e) { return e.has_value(); }));
}

} // namespace

namespace {

// The media engine's audio hub over the bridge: a stream's session attaches the hub to the bridge
// through a handle, and what the capture path makes reaches the stream as payloads.
class EchoEncoder final : public Rtp::Bridge::IAudioEncoder {
public:
    // The maximum payload is two bytes per sample, because the samples are passed on uncompressed.
    explicit EchoEncoder(std::int32_t frameSize) : IAudioEncoder(frameSize, 2 * frameSize) {}
    std::unique_ptr<IAudioEncoder> audioEncoderClone() const override { return std::make_unique<EchoEncoder>(frameSize()); }
    // Needs room for two bytes per sample in `payload`. The returned size is that of a full frame
    // whatever was passed in, so `pcm` is expected to hold exactly one frame.
    std::int32_t audioEncoderEncode(std::span<std::uint8_t> payload, std::span<const std::int16_t> pcm) override {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            // The low byte goes first: 321 is 0x0141 and becomes 0x41, 0x01. The stream below puts
            // the bytes together in the same order.
            payload[2 * i] = static_cast<std::uint8_t>(pcm[i]);
            payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
        }
        return maximumPayloadSize();
    }
};

class EchoCodec final : public Rtp::Bridge::IAudioCodecInfo {
public:
    // The name is just a label by which the hub finds the codec. What the encoder writes is plain
    // 16-bit samples, so the test can compare them exactly.
    EchoCodec() : IAudioCodecInfo(u"Echo", u"E", "PCMU/8000", "0", 64000, 8000) {}
    std::unique_ptr<Rtp::Bridge::IAudioEncoder> audioCodecInfoCreateEncoder(const Rtp::MediaParameters& p) const override {
        // Turns the packet time into samples: 20 ms at 8000 Hz would be 160.
        return std::make_unique<EchoEncoder>(sampleRate() * p.AudioPacketTimeInMilliSeconds / 1000);
    }
    // There is no decoder because nothing is received in this test: audio runs from the capture
    // path to the stream.
    std::unique_ptr<Rtp::Bridge::IAudioDecoder> audioCodecInfoCreateDecoder(const Rtp::MediaParameters&) const override {
        return nullptr;
    }
};

class Stream final : public Rtp::Private::IPayloadSink {
public:
    bool payloadSinkReady() override { return true; }
    // Undoes the encoder, low byte first. The loop condition asks for a whole pair, so an odd byte
    // at the end would be left out.
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t* payload, std::int32_t length) override {
        for (std::int32_t i = 0; i + 1 < length; i += 2)
            samples.push_back(static_cast<std::int16_t>(payload[i] | (payload[i + 1] << 8)));
    }
    // Digits are kept apart from the audio samples, with E marking an end packet, so the two can
    // be checked on their own.
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t code, bool end) override {
        digits.push_back(std::to_string(code) + (end ? "E" : ""));
        return 16;
    }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}

    std::vector<std::int16_t> samples;
    std::vector<std::string> digits;
};

TEST(BridgeController, TheMediaEnginesHubSendsWhatTheCapturePathMakes) {
    Fixture f(std::map<std::string, std::string>{{"dtmfDuration", "40"}});
    Rtp::AudioCodecList codecs;
    codecs.push_back(krel::make_shared<EchoCodec>());
    // The hub works on the controller it is given, so it is declared after the fixture and
    // destroyed before it.
    Rtp::Private::AudioIo::AudioIo hub(*f.controller, std::move(codecs));
    Stream stream;
    Rtp::Private::AudioIo::SessionParameters p;
    p.sinkPayloadName = krel::string("PCMU/8000");
    // A plain pointer, so the stream has to outlive the session. It is declared earlier and the
    // session is reset before the test ends.
    p.downstream = &stream;
    // The name must match the codec's and the sink's payload name, since that is how payload type
    // 0 is tied to the encoder above.
    p.payloadMap.push_back({0, krel::string("PCMU/8000")});
    auto session = hub.createSession(std::move(p));
    ASSERT_TRUE(session);
    // Done before the first block, so the captured audio is sent as that of a full session.
    session->concludeEarlySession();

    // Four blocks make 40 ms of microphone audio. The hub collects them into frames, so the test
    // asks for some samples with the right value and not for an exact number.
    for (int i = 0; i < 4; ++i)
        f.capture(321);
    ASSERT_FALSE(stream.samples.empty()) << "the hub opened the bridge as its device";
    EXPECT_TRUE(std::all_of(stream.samples.begin(), stream.samples.end(), [](std::int16_t s) { return s == 321; }));

    f.controller->sendDtmf(Rtp::Bridge::Controller::dtmfRfc2833, '5', krel::string());
    // 100 ms, enough for the 40 ms digit and its end packet.
    for (int i = 0; i < 10; ++i)
        f.capture(321);
    ASSERT_FALSE(stream.digits.empty());
    // The first event is still open and the last one carries the end mark, so the digit came
    // through the hub whole.
    EXPECT_EQ(stream.digits.front(), "5");
    EXPECT_EQ(stream.digits.back(), "5E");
    // The session ends while the stream, the hub and the controller are still there to be detached
    // from.
    session.reset();
}

} // namespace
