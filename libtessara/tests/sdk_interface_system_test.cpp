// The facade's log, system, state, permissions, playback and recording areas as the application
// reaches them: sinks added through the log area receive the SDK's entries and the collected log
// reads back and clears; the settings dump shows no secret of a stored account; and with no SDK
// services behind it every operation answers its neutral value.

#include "shared/Interface/Implementation/Implementation.h"

#include "context_start_test_support.h"
#include "sdk_start_test_support.h"
#include "storage_test_support.h"

#include "krel_message_pump.h"
#include "krel_serializer.h"
#include "shared/Interface/Log.h"
#include "shared/Interface/Playback.h"
#include "shared/Interface/Preferences.h"
#include "shared/Interface/Recording.h"
#include "shared/Interface/State.h"
#include "shared/Interface/System.h"
#include "shared/Logs/Sinks/krel_log_sinks.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/SingletonHolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Rurezizer::Implementation;
using Rurezizer::Instance;
using Rurezizer::Preferences;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

// Copies by explicit length, so the text remains valid after the krel string is gone.
std::string text(const krel::string& s) {
    return std::string(s.view().data(), static_cast<std::size_t>(s.size()));
}

// Keeps the messages of the entries it is given.
class CollectingSink final : public Rurezizer::Logs::LogSink {
public:
    // Copies the text out of the entry, so the sink does not have to keep the entry itself.
    void write(Rurezizer::Logs::entry_ptr e) override {
        messages.emplace_back(e->message.view().data(), static_cast<std::size_t>(e->message.size()));
    }
    // Compares whole messages, so text with an expanded placeholder or an added prefix does not
    // count as seen.
    bool saw(const std::string& message) const {
        for (const std::string& m : messages)
            if (m == message)
                return true;
        return false;
    }
    // In order of arrival, including whatever entries the SDK logs on its own, which is why saw()
    // searches them all.
    std::vector<std::string> messages;
};

// Delivers the entries logged so far to the logging manager's sinks.
void deliverLog(krel::message_pump& pump) {
    // Set by the message handed to flush(), which signals that the flush is through.
    bool done = false;
    Rurezizer::SingletonHolder::get().logManager().flush(krel::make_message([&] { done = true; }, KREL_LOCATION));
    // The bound turns a flush that never completes into a test failure instead of an endless loop.
    for (int i = 0; i < 1000 && !done; ++i)
        pump.run_until_idle();
    // A failure here leaves only this helper; the calling test records it and carries on.
    ASSERT_TRUE(done);
}

TEST(SdkInterfaceLog, AddedSinksReceiveEntriesAndTheCollectedLogReadsBackAndClears) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        // Has to come before the facade is used: without the module's services the log area would
        // drop the sinks and return empty text.
        sdk_test::startSdkModule();
        krel::message_pump pump;
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);

        // Two sinks, to show that adding the second does not replace the first.
        const auto first = krel::make_shared<CollectingSink>();
        const auto second = krel::make_shared<CollectingSink>();
        facade.log->addSink(first);
        facade.log->addSink(second);
        // Delivers pending entries before the clear. In the opposite order they could still reach
        // the collected log afterwards and mix with the lines checked below.
        deliverLog(pump);
        facade.log->clearCollectedLog(0, true);

        // The application's text is a value: its placeholder stays as written.
        facade.log->log("the application says %{} and 100%");
        deliverLog(pump);
        EXPECT_TRUE(first->saw("the application says %{} and 100%"));
        EXPECT_TRUE(second->saw("the application says %{} and 100%"));

        // The first argument is a count of entries: 0 is passed where the whole log is wanted, and
        // 1 below returns just the newest.
        const std::string collected = text(facade.log->collectedLog(0, true));
        EXPECT_NE(collected.find("the application says %{} and 100%"), std::string::npos) << collected;
        EXPECT_EQ(text(facade.log->collectedLog(0, true)), collected) << "reading does not clear";

        // Gives the log two known lines, so that a count of 1 has something to leave out.
        facade.log->log("a second line");
        deliverLog(pump);
        const std::string newest = text(facade.log->collectedLog(1, true));
        EXPECT_NE(newest.find("a second line"), std::string::npos);
        EXPECT_EQ(newest.find("the application says"), std::string::npos) << "only the newest entry";

        // Reads and clears in one call. The second take therefore returns empty text, and the
        // clear after it has nothing left to remove and returns 0.
        const std::string taken = text(facade.log->takeCollectedLog(0, true));
        EXPECT_NE(taken.find("a second line"), std::string::npos);
        EXPECT_EQ(text(facade.log->takeCollectedLog(0, true)), "") << "taken once, then cleared";
        EXPECT_EQ(facade.log->clearCollectedLog(0, true), 0);

        // The log was emptied just before, so these two lines of the summary do not come from
        // collected entries.
        const std::string summary = text(facade.log->logSummary(0, true));
        EXPECT_NE(summary.find("Application: "), std::string::npos) << summary;
        EXPECT_NE(summary.find("Platform: "), std::string::npos) << summary;
    });
}

TEST(SdkInterfaceSystem, TheSettingsDumpOfAnAccountWithAPasswordAndATokenShowsNeither) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        // Creates the context directly instead of through sdk.start(), because saveAccount() below
        // needs a reference to it.
        Rurezizer::Context& context =
            Rurezizer::Context::create<context_test::NoAgentsContext>(context_test::xml("<config/>"));
        // Hides the secrets in two shapes: three as the text of an element, and the push token in
        // the value attribute of a prop whose name attribute tells what it is. The dump has to
        // mask both. The username and host are ordinary data that must stay readable.
        context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(
            "<account id=\"acc1\"><username>alice</username><password>pw-Xq81</password>"
            "<cloud_password>cloud-Zr22</cloud_password><authToken>tok-Lm55</authToken>"
            "<host>127.0.0.1:5060</host><prop name=\"pushToken\" value=\"tok-Pp77\"/></account>")));
        // Lets work queued by the save finish before the settings are dumped.
        sdk.pump.run_until_idle();
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);

        const std::string dump = text(facade.system->getSettingsDump());
        // The user name and host are checked first, because an empty dump would pass the search
        // for secrets without proving anything.
        EXPECT_NE(dump.find("alice"), std::string::npos) << dump;
        EXPECT_NE(dump.find("127.0.0.1:5060"), std::string::npos) << dump;
        for (const char* secret : {"pw-Xq81", "cloud-Zr22", "tok-Lm55", "tok-Pp77"})
            EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in\n" << dump;
        // Secrets are replaced by a mask rather than dropped, so a reader of the dump can still
        // tell that a value was set.
        EXPECT_NE(dump.find("*****"), std::string::npos) << dump;
        EXPECT_NE(dump.find("\n  <"), std::string::npos) << "indented by two";

        EXPECT_FALSE(facade.system->getUniqueId().empty());
        // The audio codecs, when an engine runs, name themselves as the account's codec orders do.
        for (const Registrator::CodecDescriptor& codec : facade.system->getAudioCodecs()) {
            // With no engine the list is empty and the loop checks nothing, so the test passes
            // either way.
            EXPECT_FALSE(codec.identifier.empty());
            EXPECT_TRUE(codec.codec);
        }
    });
}

TEST(SdkInterfaceState, TheTerminatedFlagHoldsUntilRespawnAndTheStateFollowsTheLifecycle) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);
        // Holds a strong reference for the rest of the test. The assertion that follows stops the
        // test before a null pointer could be used.
        const auto lifecycle = Rurezizer::SdkServiceHolder::get<Application::Lifecycle>().lock();
        ASSERT_TRUE(lifecycle);
        using L = Application::Lifecycle::State;
        // The expected answer is derived from the state the process really starts in, so the test
        // does not depend on which one that is. Background and Active map to their namesakes, and
        // whatever else there is counts as Inactive.
        const std::int32_t now = lifecycle->state().value();
        const auto expected = now == L::Background().value() ? Instance::State::ApplicationState::Background
                              : now == L::Active().value()   ? Instance::State::ApplicationState::Active
                                                             : Instance::State::ApplicationState::Inactive;
        EXPECT_EQ(facade.state->getApplicationState(), expected);
        EXPECT_FALSE(facade.state->isTerminating());
        EXPECT_FALSE(facade.state->isTerminated());
        // Sets the facade's own mark. isTerminated() was false just before, so the true answer
        // that follows can only come from this call.
        facade.state->markTerminated();
        EXPECT_TRUE(facade.state->isTerminated()) << "whatever the lifecycle says";
        // Takes the mark back, after which the answer is false as it was at the start.
        facade.state->respawn();
        EXPECT_FALSE(facade.state->isTerminated()) << "follows the lifecycle again";
    });
}

// With no SDK service behind the facade (none registered, or all gone), nothing faults: each operation
// answers false, empty, zero or does nothing, and a sink handed to the log area is not kept.
TEST(SdkInterfaceSystem, EveryOperationAnswersTheNeutralValueWithoutServices) {
    // Unlike the tests above, this one never starts the SDK module, and the fresh process keeps
    // out services that an earlier test registered.
    sdk_test::inFreshProcess([] {
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);

        auto sink = krel::make_shared<CollectingSink>();
        // Observes the sink without keeping it alive.
        const krel::weak_ptr<CollectingSink> watched = sink;
        // Moving gives up the test's own reference, so the weak pointer can expire only if the log
        // area lets go of the sink as well.
        facade.log->addSink(std::move(sink));
        EXPECT_TRUE(watched.expired()) << "the sink is destroyed, not leaked";
        EXPECT_EQ(text(facade.log->collectedLog(0, true)), "");
        EXPECT_EQ(facade.log->clearCollectedLog(0, true), 0);
        EXPECT_EQ(text(facade.log->takeCollectedLog(0, true)), "");
        EXPECT_EQ(text(facade.log->logSummary(0, true)), "");
        // Returns nothing to check; the call only has to come back without a fault.
        facade.log->log("nobody listens");

        EXPECT_EQ(text(facade.system->getUniqueId()), "");
        EXPECT_TRUE(facade.system->getAudioCodecs().empty());
        EXPECT_TRUE(facade.system->getVideoCodecs().empty());
        EXPECT_EQ(text(facade.system->getSettingsDump()), "");

        EXPECT_EQ(facade.state->getApplicationState(), Instance::State::ApplicationState::Inactive);
        EXPECT_FALSE(facade.state->isTerminating());
        EXPECT_FALSE(facade.state->isTerminated());
        bool died = false;
        // Even with a delay of 0 the callback must not run: the returned handle is empty and died
        // stays false.
        krel::handle2 loop = facade.state->startDeathLoop(0, krel::one_shot_callback<void()>([&] { died = true; }));
        EXPECT_FALSE(loop);
        EXPECT_FALSE(died);
        // Nothing was marked as terminated here, so this covers a respawn with nothing to undo.
        facade.state->respawn();

        // Passes a null source, which must be refused with false and not be read.
        EXPECT_FALSE(facade.playback->play(krel::shared_ptr<krel::deserializer>(), false));
        facade.playback->pause();
        facade.playback->resume();
        // A negative speed and, next, a seek with nothing loaded: both must be ignored, and the
        // position below stays 0.
        facade.playback->setSpeed(-40);
        facade.playback->seek(1500);
        EXPECT_FALSE(facade.playback->stop());
        EXPECT_EQ(facade.playback->position(), 0);
        EXPECT_EQ(facade.playback->duration(), 0);
        EXPECT_EQ(facade.playback->length(), 0);
        EXPECT_FALSE(facade.playback->isPlaying());
        EXPECT_FALSE(facade.playback->isPaused());

        // One call has an empty path and the other a format number of 99 with a usable path; each
        // gets the plain answer false.
        EXPECT_FALSE(facade.recording->startRecording(Instance::Recording::FormatOpus, ""));
        EXPECT_FALSE(facade.recording->startRecording(99, "/tmp/never.ogg"));
        facade.recording->stopRecording();
        EXPECT_EQ(facade.recording->recordedDuration(), 0);
        EXPECT_FALSE(facade.recording->isRecording());
    });
}

} // namespace

namespace {

// The media bridge belongs to the context: once the context stopped, playback and recording find no
// controller and answer their neutral values, also for a file that would play.
TEST(SdkInterfaceSystem, PlaybackAndRecordingAnswerTheNeutralValueOnceTheContextStopped) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        // Built while the context is alive, so the neutral answers below result from the stop and
        // not from a facade that never had a context.
        Implementation facade(&preferences);
        Rurezizer::Context::destroyCurrent();
        // Works off the messages left by the teardown before the areas are asked anything.
        sdk.pump.run_until_idle();

        // The opening bytes of a WAV file. The size field, 0x24 followed by three zero bytes, is
        // little-endian and means 36.
        const char riff[] = "RIFF\x24\0\0\0WAVEfmt ";
        krel::array<unsigned char> bytes;
        // Uses sizeof because the text contains zero bytes: strlen would stop after five
        // characters, while sizeof gives 17, counting the terminator.
        bytes.resize(sizeof riff);
        std::memcpy(bytes.data(), riff, sizeof riff);
        // The bytes move into the deserializer, which then owns them, and the pointer is converted
        // to the base type that play() takes.
        EXPECT_FALSE(facade.playback->play(
            krel::shared_ptr<krel::deserializer>(
                krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes))),
            true));
        facade.playback->pause();
        facade.playback->resume();
        facade.playback->setSpeed(100);
        // The largest 32-bit position, far beyond any of this data, must be ignored just like an
        // ordinary one.
        facade.playback->seek(0xFFFFFFFFu);
        EXPECT_FALSE(facade.playback->stop());
        EXPECT_EQ(facade.playback->position(), 0);
        EXPECT_EQ(facade.playback->duration(), 0);
        EXPECT_EQ(facade.playback->length(), 0);
        EXPECT_FALSE(facade.playback->isPlaying());
        EXPECT_FALSE(facade.playback->isPaused());

        // Lies in the test's own temporary folder, so a file found there at the end could only
        // come from this test.
        const std::string target = home.text() + "/after-stop.ogg";
        EXPECT_FALSE(facade.recording->startRecording(Instance::Recording::FormatOpus, target.c_str()));
        // Tries the other format, this time with an empty path, after the refusal of a valid one.
        EXPECT_FALSE(facade.recording->startRecording(Instance::Recording::FormatPcm16, ""));
        facade.recording->stopRecording();
        EXPECT_EQ(facade.recording->recordedDuration(), 0);
        EXPECT_FALSE(facade.recording->isRecording());
        // A refused start must not leave even an empty file behind. The check comes last, so it
        // covers stopRecording() too.
        EXPECT_FALSE(std::filesystem::exists(target));
    });
}

} // namespace
