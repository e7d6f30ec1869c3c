// Telephone events and stray payload types mixed into an audio stream change nothing the hub plays:
// a session fed the whole stream and a twin fed only its audio packets produce the same samples and
// name the same incoming codec, read after read (the scripts are also the fuzz target's seeds).

#include "audio_incoming_cases.h"

#include <gtest/gtest.h>

namespace Rtp {
namespace {

TEST(AudioHubIncomingEventsTest, EventAndStrayPacketsLeaveThePlayoutAsItIs) {
    const auto scripts = test::incomingScripts();
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(test::runIncomingScript(scripts[i].data(), scripts[i].size()), "");
    }
}

// The cross-check has teeth: a twin that misses one audio packet the other got plays differently. The
// packet missed is one the play-out reaches (in the last script, one after its codec switch: the switch
// itself drops what the old decoder still held).
TEST(AudioHubIncomingEventsTest, AMissingAudioPacketIsSeen) {
    const auto scripts = test::incomingScripts();
    ASSERT_EQ(scripts.size(), 4u);
    const int missed[] = {7, 7, 7, 16};
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(test::runIncomingScript(scripts[i].data(), scripts[i].size(), missed[i]), "");
    }
}

} // namespace
} // namespace Rtp
