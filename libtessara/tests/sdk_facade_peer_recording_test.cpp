// A call recorded as an application records it, through the facade's call area alone: the call's
// group records while asked to and pauses when told, the status following, and once the call is
// over the recording is one Ogg Opus file under the SDK's folders that opusinfo passes and whose
// content opusdec gives back as bob's tone. The SDK runs on a private PulseAudio; kamailio (users in
// db_text), baresip and PulseAudio are started by the test and stopped by their PIDs.

#include "pulse_test_support.h"
#include "sdk_facade_peer_test_support.h"

#include "../../siplib/tests/peer_audio_test_support.h"

#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <gtest/gtest.h>

namespace {

using namespace facade_peer;
using Status = Call::RecordingStatus;

constexpr double bobsTone = 440;

bool toolsInstalled() {
    return baresipInstalled() && pulse_test::havePulse() && std::filesystem::exists("/usr/bin/opusinfo") &&
           std::filesystem::exists("/usr/bin/opusdec");
}

std::vector<std::filesystem::path> oggFilesUnder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_regular_file() && it->path().extension() == ".ogg")
            found.push_back(it->path());
    return found;
}

TEST(SdkFacadePeerRecording, ACallRecordedThroughTheFacadeIsAnOggOpusFileOfWhatWasSaid) {
    if (!toolsInstalled())
        GTEST_SKIP() << "baresip, PulseAudio, sox or the Opus tools are missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto prefs = Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PreferenceKeysService<
            Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>().lock();
        ASSERT_TRUE(prefs);
        prefs->keys().recordingFormat.setStringValue(krel::string_ref("opus"));

        const auto bob = registeredPhone(app, proxy.port(), "bob", [](Sip::test::baresip_options& options) {
            options.toneFrequency = bobsTone;
        });
        ASSERT_TRUE(bob);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        Rurezizer::Instance::Calls& calls = *facade().calls;
        EXPECT_EQ(calls.getRecordingStatus(call).state, Status::notRecording);

        ASSERT_TRUE(calls.setGroupRecording(call, true));
        EXPECT_TRUE(runUntil(app.sdk, [&] {
            const Status status = calls.getRecordingStatus(call);
            return status.state == Status::recording && status.seconds >= 2.5;
        })) << calls.getRecordingStatus(call).state << " " << calls.getRecordingStatus(call).seconds;
        ASSERT_TRUE(calls.setGroupRecording(call, false));
        EXPECT_EQ(calls.getRecordingStatus(call).state, Status::paused);
        EXPECT_GE(calls.getRecordingStatus(call).seconds, 2.5) << "a pause keeps what was recorded";

        closeAll(app, {call});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); }));
    });

    const std::vector<std::filesystem::path> recorded = oggFilesUnder(home.text());
    ASSERT_EQ(recorded.size(), 1u);
    const std::filesystem::path& file = recorded.front();
    const std::optional<std::string> info =
        Sip::test::run_tool({"sh", "-c", "opusinfo '" + file.string() + "' 1>&2"}, file.string() + ".info");
    ASSERT_TRUE(info) << "opusinfo refused " << file;
    EXPECT_EQ(info->find("WARNING"), std::string::npos) << *info;
    const std::filesystem::path decoded = file.string() + ".wav";
    ASSERT_TRUE(Sip::test::run_tool({"opusdec", file.string(), decoded.string()}, file.string() + ".dec"))
        << "opusdec refused " << file;
    // Bob's tone in what was recorded, away from the first moments the media took to start.
    const auto stat = Sip::test::sox_stat(decoded, {-1.5, 1.0});
    ASSERT_TRUE(stat) << decoded;
    EXPECT_GT(stat->seconds, 0.9) << stat->text;
    EXPECT_GT(stat->rms, 0.02) << stat->text;
    EXPECT_NEAR(stat->frequency, bobsTone, 30) << stat->text;
}

} // namespace
