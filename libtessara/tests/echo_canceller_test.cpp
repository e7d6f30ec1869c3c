// The echo-canceller wrappers and their manager: 10 ms framing and queue bounds through a recording
// canceller, the library-backed cancellers' failures (which must never stop the capture path), their
// log lines, and the echo each canceller takes out of real speech heard back through a speaker.

#include "Desktop/VU/AECManager.h"
#include "shared/WebRTC/AEC.h"
#include "shared/WebRTC/AEC3.h"
#include "shared/WebRTC/AECM.h"
#include "shared/WebRTC/BlockQueue.h"
#include "shared/WebRTC/LibraryException.h"

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "log_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace {

using log_test::str;
using Samples = std::vector<std::int16_t>;

// Samples first, first + 1, ... (wrapping in 16 bits), so every block's origin shows in its content.
Samples ramp(int count, int first = 0) {
    Samples s(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(first + i);
    return s;
}

std::string exceptionText(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return str(text);
}

// Every entry logged while it lives, as level, message and fields.
class LogRecorder final : public krel::incident::consumer {
public:
    struct Line {
        int level;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string field(const std::string& key) const {
            for (const auto& f : fields)
                if (f.first == key)
                    return f.second;
            return "<none>";
        }
    };
    // The filter delivers every entry whatever its level, so tests can also check that something
    // was not logged.
    LogRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    // Copies the texts out, so a recorded line does not depend on the entry staying alive.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        Line line{e->level, str(e->message.view()), {}};
        for (const auto& kv : e->data)
            line.fields.emplace_back(str(kv->key.view()), str(kv->value.view()));
        lines.push_back(std::move(line));
    }
    // The lines whose message starts with `prefix`.
    std::vector<Line> starting(const std::string& prefix) {
        // Lets entries still queued on the pump reach the list before it is searched. Lines are
        // never cleared, so the result covers everything since the recorder was made, and a check
        // that nothing was logged must come before the step that logs it.
        pump.run_until_idle();
        std::vector<Line> out;
        for (const Line& l : lines)
            if (l.message.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    krel::message_pump pump;
    std::vector<Line> lines;
};

// A canceller that records what the base hands it and writes noisy + 1000 (or clean + 2000), so the
// tests see which block went where; it can be told to fail.
class RecordingAec final : public WebRTC::AEC {
public:
    // At the default 16000 Hz a 10 ms block is 160 samples, the size most tests here feed.
    explicit RecordingAec(int rate = 16000, bool ns = false) : AEC(rate, ns) {}
    // "S<first sample>" for a speaker block, "M<first noisy>/<first clean or ->" for a microphone one.
    std::vector<std::string> calls;
    // With either flag set the block is still recorded before the exception is raised, so calls
    // shows what was attempted.
    bool failSpeaker = false;
    bool failMike = false;

private:
    void bufferSpeakerData(const Block& block) override {
        calls.push_back("S" + std::to_string(block[0]));
        if (failSpeaker)
            krel::raise(WebRTC::LibraryException("Failed to buffer speaker data", 12000), KREL_LOCATION);
    }
    void processMikeData(const Block& noisy, const Block* clean, int, std::int16_t* out) override {
        calls.push_back("M" + std::to_string(noisy[0]) + "/" + (clean ? std::to_string((*clean)[0]) : "-"));
        if (failMike) {
            out[0] = 12345; // a half-written block must not leave
            krel::raise(WebRTC::LibraryException("Failed to process microphone data", 12002), KREL_LOCATION);
        }
        // When a clean block is given it alone shapes the output; the noisy one shows only in
        // calls. A clean block starting at 3000 comes out starting at 5000.
        for (int i = 0; i < blockSize(); ++i)
            out[i] = static_cast<std::int16_t>(clean ? (*clean)[static_cast<std::size_t>(i)] + 2000
                                                     : noisy[static_cast<std::size_t>(i)] + 1000);
    }
};

// What a diagnostic sink saw: "<kind><first sample>" per call, and the idle pattern's first samples.
class RecordingSink final : public WebRTC::DiagnosticSink {
public:
    std::vector<std::string> calls;
    // Kept whole, because the idle pattern starts with 0 and its first sample alone would not
    // identify it.
    Samples lastClean;
    void onSpeakerData(const std::int16_t* s, std::int32_t) override {
        calls.push_back("spk" + std::to_string(s[0]));
    }
    void onNoisyMikeData(const std::int16_t* s, std::int32_t) override {
        calls.push_back("noisy" + std::to_string(s[0]));
    }
    void onCleanMikeData(const std::int16_t* s, std::int32_t n) override {
        calls.push_back("clean" + std::to_string(s[0]));
        lastClean.assign(s, s + n);
    }
    void onProcessedMikeData(const std::int16_t* s, std::int32_t) override {
        calls.push_back("out" + std::to_string(s[0]));
    }
};

TEST(EchoBlockQueue, CutsChunksIntoBlocksAndLosesTheNewestWhenFull) {
    WebRTC::BlockQueue q(160);
    const Samples in = ramp(160 * 70 + 50);
    // Odd chunk sizes cross block borders in every way.
    std::size_t at = 0;
    // The sizes add up to 808 samples, five blocks of 160 and 8 over. The 1 and 159 meet exactly
    // at a border, and 161 runs one sample past the next.
    for (int chunk : {1, 159, 161, 7, 480}) {
        q.pushSamples(in.data() + at, chunk);
        at += static_cast<std::size_t>(chunk);
    }
    EXPECT_EQ(q.count(), 5);
    EXPECT_EQ(q.fillPosition(), 808 - 5 * 160);
    // Brings the total to 11250 samples. Blocks that find the queue full are dropped whole while
    // filling goes on, so the last 50 samples still end up in the partial block.
    q.pushSamples(in.data() + at, static_cast<int>(in.size() - at));
    EXPECT_EQ(q.count(), 64) << "70 whole blocks, 64 kept";
    EXPECT_EQ(q.fillPosition(), 50);
    // The 64 oldest stay in order; blocks 64..69 were the ones lost.
    for (int b = 0; b < 64; ++b) {
        std::optional<WebRTC::BlockQueue::Block> block = q.takeOldest();
        ASSERT_TRUE(block);
        ASSERT_EQ((*block)[0], static_cast<std::int16_t>(b * 160)) << "block " << b;
        ASSERT_EQ((*block)[159], static_cast<std::int16_t>(b * 160 + 159));
        // Hands the block's storage back to the queue once its content has been checked.
        q.recycle(std::move(*block));
    }
    // Only whole blocks can be taken; the 50 samples still waiting do not count as one.
    EXPECT_FALSE(q.takeOldest());
    // The 50 waiting samples complete a block with the next 110.
    const Samples more = ramp(110, 7000);
    q.pushSamples(more.data(), 110);
    std::optional<WebRTC::BlockQueue::Block> joined = q.takeOldest();
    ASSERT_TRUE(joined);
    // The block begins with sample 11200, the first after the 70 whole blocks, so the overflow did
    // not disturb the partial block.
    EXPECT_EQ((*joined)[0], in[160 * 70]);
    EXPECT_EQ((*joined)[50], 7000);

    // 200 samples make one whole block and 40 over, so the reset has both kinds of content to
    // drop.
    q.pushSamples(in.data(), 200);
    q.reset();
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.fillPosition(), 0) << "the partial block is dropped";
}

// Each call returns the number of samples written, always whole blocks. 100 samples give nothing;
// with 300 more, 400 wait, 320 leave and 80 stay; 79 more make 159, one short; the last sample
// completes the block.
TEST(EchoWrapper, ReturnsWholeBlocksAndKeepsTheRestWaiting) {
    RecordingAec aec;
    WebRTC::SampleBuffer out;
    const Samples mic = ramp(480);
    EXPECT_EQ(aec.process(mic.data(), 100, nullptr, 0, out, 0, nullptr), 0);
    EXPECT_EQ(out.capacity, 0) << "nothing written";
    EXPECT_EQ(aec.process(mic.data() + 100, 300, nullptr, 0, out, 0, nullptr), 320);
    ASSERT_GE(out.capacity, 320);
    EXPECT_EQ(out.samples[0], 1000);
    EXPECT_EQ(out.samples[319], 1319);
    EXPECT_EQ(aec.process(mic.data() + 400, 79, nullptr, 0, out, 0, nullptr), 0) << "80 + 79 samples wait";
    EXPECT_EQ(aec.process(mic.data() + 479, 1, nullptr, 0, out, 0, nullptr), 160);
    // The buffer is written from its start on each call, so the third block, whose input starts at
    // 320, lands at index 0.
    EXPECT_EQ(out.samples[0], 1320);
    // Calls that returned nothing are counted too.
    EXPECT_EQ(aec.processCount(), 4);
}

TEST(EchoWrapper, FeedsOnlyTheNewestSpeakerBlocksOldestFirstBeforeTheMicrophone) {
    RecordingAec aec;
    WebRTC::SampleBuffer out;
    // Twenty speaker blocks between two process calls: the canceller sees the newest 15.
    for (int b = 0; b < 20; ++b) {
        // Block b starts at 100 * b, so the five dropped blocks are those starting at 0 to 400 and
        // the first one fed starts at 500.
        const Samples spk = ramp(160, 100 * b);
        aec.bufferSpeaker(spk.data(), 160);
    }
    // The speaker side gives up its oldest blocks when full, whereas the microphone queues keep
    // theirs and lose the newest.
    EXPECT_EQ(aec.speakerBlocks(), 15);
    const Samples mic = ramp(160, -5);
    ASSERT_EQ(aec.process(mic.data(), 160, nullptr, 0, out, 0, nullptr), 160);
    std::vector<std::string> expected;
    for (int b = 5; b < 20; ++b)
        expected.push_back("S" + std::to_string(100 * b));
    expected.push_back("M-5/-");
    EXPECT_EQ(aec.calls, expected);

    // A call that completes no microphone block still drains the speaker queue.
    aec.calls.clear();
    const Samples spk = ramp(320, 9000);
    aec.bufferSpeaker(spk.data(), 320);
    // Ten samples complete no block and 0 comes back, yet both waiting speaker blocks are fed.
    // Otherwise they would pile up while the microphone delivers small chunks.
    EXPECT_EQ(aec.process(mic.data(), 10, nullptr, 0, out, 0, nullptr), 0);
    EXPECT_EQ(aec.calls, (std::vector<std::string>{"S9000", "S9160"}));
    EXPECT_EQ(aec.speakerBlocks(), 0);
}

TEST(EchoWrapper, PairsNoisyAndCleanBlocksOnlyWhileNoiseSuppressionIsOn) {
    WebRTC::SampleBuffer out;
    {
        // On, and no clean samples come: nothing leaves, and the noisy queue stops at 64 blocks with
        // the oldest kept.
        RecordingAec aec(16000, true);
        for (int b = 0; b < 70; ++b) {
            const Samples mic = ramp(160, b);
            EXPECT_EQ(aec.process(mic.data(), 160, nullptr, 0, out, 0, nullptr), 0);
        }
        EXPECT_EQ(aec.noisyMikeBlocks(), 64);
        // Only switches the mode. The waiting noisy blocks leave with the next process call, as
        // they no longer need a clean partner.
        aec.useNoiseSuppression(false);
        const Samples mic = ramp(160, 500);
        // The new block arrives before any is processed and finds the queue full, so it is lost as
        // well. 64 blocks come out, 10240 samples, and the last one is number 63.
        EXPECT_EQ(aec.process(mic.data(), 160, nullptr, 0, out, 0, nullptr), 64 * 160);
        EXPECT_EQ(aec.calls.front(), "M0/-");
        EXPECT_EQ(aec.calls.back(), "M63/-") << "the 65th and later noisy blocks were lost";
    }
    {
        // Off while clean samples come: they wait (up to 64) and pair with later noisy blocks once on.
        RecordingAec aec(16000, false);
        for (int b = 0; b < 66; ++b) {
            const Samples mic = ramp(160, b);
            const Samples clean = ramp(160, 3000 + b);
            // With suppression off each noisy block is processed alone and at once, while the
            // clean ones pile up. Those starting at 3000 to 3063 are kept and the last two are
            // lost.
            EXPECT_EQ(aec.process(mic.data(), 160, clean.data(), 160, out, 0, nullptr), 160);
        }
        EXPECT_EQ(aec.cleanMikeBlocks(), 64);
        EXPECT_EQ(aec.calls.back(), "M65/-");
        aec.useNoiseSuppression(true);
        const Samples mic = ramp(160, 800);
        const Samples clean = ramp(160, 4000);
        EXPECT_EQ(aec.process(mic.data(), 160, clean.data(), 160, out, 0, nullptr), 160);
        EXPECT_EQ(aec.calls.back(), "M800/3000") << "the oldest waiting clean block pairs first";
        EXPECT_EQ(out.samples[0], 5000) << "the canceller works on the clean block";
    }
}

TEST(EchoWrapper, ShowsEveryBlockToTheSinkWithTheIdlePatternForAMissingCleanBlock) {
    RecordingAec aec;
    RecordingSink sink;
    WebRTC::SampleBuffer out;
    const Samples spk = ramp(160, 70);
    aec.bufferSpeaker(spk.data(), 160);
    const Samples mic = ramp(320, 10);
    ASSERT_EQ(aec.process(mic.data(), 320, nullptr, 0, out, 0, &sink), 320);
    // The speaker block comes first, then for each microphone block the noisy input, the output
    // and the clean input, in that order. "clean0" is the idle pattern, shown because no clean
    // block was given.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"spk70", "noisy10", "out1010", "clean0", "noisy170",
                                                    "out1170", "clean0"}));
    ASSERT_EQ(sink.lastClean.size(), 160u);
    const Samples pattern = {0, 1, 2, 1, 0, -1, -2, -1, 0, 1, 2};
    EXPECT_EQ(Samples(sink.lastClean.begin(), sink.lastClean.begin() + 11), pattern);
    // The pattern repeats every 8 samples (0, 1, 2, 1, 0, -1, -2, -1). Index 159 is 7 modulo 8,
    // which gives -1.
    EXPECT_EQ(sink.lastClean[159], -1);

    aec.useNoiseSuppression(true);
    sink.calls.clear();
    const Samples clean = ramp(160, 44);
    ASSERT_EQ(aec.process(mic.data(), 160, clean.data(), 160, out, 0, &sink), 160);
    // No speaker data was buffered since the last call, so no "spk" entry appears. The output
    // starts at 44 + 2000, as the canceller now works on the clean block.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"noisy10", "out2044", "clean44"}));
}

TEST(EchoWrapper, LogsEveryHundredthCallAndTheNoiseSuppressionChange) {
    LogRecorder log;
    RecordingAec aec;
    WebRTC::SampleBuffer out;
    const Samples s = ramp(160);
    for (int i = 0; i < 201; ++i) {
        aec.bufferSpeaker(s.data(), 160);
        aec.process(s.data(), 160, nullptr, 0, out, 0, nullptr);
    }
    const auto speaker = log.starting("WebRTC::AEC::bufferSpeaker");
    ASSERT_EQ(speaker.size(), 3u) << "calls 1, 101 and 201";
    // The counter is logged before it is raised, so the 101st call reports 100.
    EXPECT_EQ(speaker[1].field("Buffer Speaker Count"), "100");
    const auto process = log.starting("WebRTC::AEC::process");
    ASSERT_EQ(process.size(), 3u);
    const std::vector<std::string> keys = {
        "Sampling Rate",     "Block Size",           "Speaker Blocks", "Noisy Mike Blocks",
        "Clean Mike Blocks", "Buffer Speaker Count", "Process Count",  "Use Noise Suppression"};
    std::vector<std::string> seen;
    for (const auto& f : process[2].fields)
        seen.push_back(f.first);
    // Fixes the order of the fields as well as their names.
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(process[2].field("Process Count"), "200");
    EXPECT_EQ(process[2].field("Speaker Blocks"), "1") << "counted before the speaker queue is drained";
    EXPECT_EQ(process[2].field("Block Size"), "160");

    aec.useNoiseSuppression(true);
    const auto change = log.starting("WebRTC::AEC::useNoiseSuppression");
    ASSERT_EQ(change.size(), 1u);
    // The entry carries the old value beside the new one; the canceller was made with suppression
    // off.
    EXPECT_EQ(change[0].field("Use Noise Suppression"), "No");
    EXPECT_EQ(change[0].field("New Use Noise Suppression"), "Yes");
}

TEST(EchoWrapper, AFailingCancellerPassesTheCaptureThroughAndLogsOnce) {
    LogRecorder log;
    // Suppression is on so that each noisy block has a clean partner, which shows which of the two
    // is passed through on failure.
    RecordingAec aec(16000, true);
    aec.failSpeaker = true;
    aec.failMike = true;
    WebRTC::SampleBuffer out;
    const Samples spk = ramp(160, 1);
    const Samples mic = ramp(320, 100);
    const Samples clean = ramp(320, 200);
    for (int turn = 0; turn < 3; ++turn) {
        aec.bufferSpeaker(spk.data(), 160);
        // Three turns make three speaker failures and six microphone failures. Each call still
        // returns the full 320 samples, so the capture never runs short.
        ASSERT_EQ(aec.process(mic.data(), 320, clean.data(), 320, out, 0, nullptr), 320);
        EXPECT_TRUE(std::equal(clean.begin(), clean.end(), out.samples.get()))
            << "the clean capture, never a half-written block";
    }
    // The speaker queue is drained even though feeding each block raised an exception.
    EXPECT_EQ(aec.speakerBlocks(), 0);
    // The trailing dash selects the failure lines; the periodic line of the same method starts
    // with the same name. The speaker error comes first because speaker blocks are fed before the
    // microphone ones.
    const auto errors = log.starting("WebRTC::AEC::process - ");
    ASSERT_EQ(errors.size(), 2u) << "one line per failing direction";
    EXPECT_NE(errors[0].message.find("WebRTC AEC: Failed to buffer speaker data: Unspecified error"),
              std::string::npos);
    EXPECT_NE(errors[1].message.find("WebRTC AEC: Failed to process microphone data: Uninitialized instance"),
              std::string::npos);
    EXPECT_EQ(errors[1].level, 4);
}

TEST(EchoLibraryException, TextsNameWhatFailedAndTheCode) {
    // Code 0 has a text of its own, while 12100 and -6 both read "Unknown error".
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "AEC3 error"},
                 {12000, "Unspecified error"},
                 {12001, "Unsupported function"},
                 {12002, "Uninitialized instance"},
                 {12003, "Unexpected null pointer"},
                 {12004, "Bad parameter"},
                 {12100, "Unknown error"},
                 {-6, "Unknown error"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const WebRTC::LibraryException e("Failed to set echo mode", c.code);
        // Thrown exceptions may be copied on their way to a handler, so both the text and the code
        // are read from a copy.
        const WebRTC::LibraryException copy(e);
        EXPECT_EQ(exceptionText(copy), std::string("WebRTC AEC: Failed to set echo mode: ") + c.text);
        EXPECT_EQ(copy.code(), c.code);
    }
}

TEST(EchoAecm, RefusesWhatTheMobileCancellerCannotDoWhereTheCallerCanHearIt) {
    try {
        // The constructor throws on a rate it cannot handle, so the caller learns of it at once.
        // AEC3 instead stays constructed without an instance and passes audio through.
        WebRTC::AECM aecm(44100, false);
        ADD_FAILURE() << "44100 Hz accepted";
    } catch (const WebRTC::LibraryException& e) {
        EXPECT_EQ(exceptionText(e), "WebRTC AEC: Failed to initialize WebRTC AECM instance: Bad parameter");
    }
    WebRTC::AECM aecm(16000, false);
    EXPECT_TRUE(aecm.hasInstance());
    // 0 to 4 is the whole accepted range; 5 and -1 below are the nearest values outside it.
    for (std::int16_t mode : {0, 1, 2, 3, 4})
        EXPECT_NO_THROW(aecm.configureEchoMode(mode)) << mode;
    for (std::int16_t mode : {5, -1}) {
        try {
            aecm.configureEchoMode(mode);
            ADD_FAILURE() << "echo mode " << mode << " accepted";
        } catch (const WebRTC::LibraryException& e) {
            EXPECT_EQ(exceptionText(e), "WebRTC AEC: Failed to set echo mode: Bad parameter");
            EXPECT_EQ(e.code(), 12004);
        }
    }
    EXPECT_NO_THROW(WebRTC::AECM(8000, true));
}

TEST(EchoAecm, AClampedDelayIsAWarningNotAFailure) {
    LogRecorder log;
    WebRTC::AECM aecm(16000, false);
    WebRTC::SampleBuffer out;
    // A 440 Hz sine of 1600 samples, exactly ten blocks of 160 at 16000 Hz.
    const Samples tone = [] {
        Samples s(1600);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * double(i) / 16000));
        return s;
    }();
    for (int b = 0; b < 10; ++b) {
        // Every one of the ten calls passes the delay of 600, yet each still returns its block and
        // a single warning is logged.
        aecm.bufferSpeaker(tone.data() + b * 160, 160);
        ASSERT_EQ(aecm.process(tone.data() + b * 160, 160, nullptr, 0, out, 600, nullptr), 160);
    }
    const auto warnings = log.starting("WebRTC::AECM::processMikeData - delay");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 3);
    EXPECT_EQ(warnings[0].field("Delay"), "600");
    // A failure would be logged by the base class under this prefix, at level 4. The warning comes
    // from AECM itself, at level 3.
    EXPECT_TRUE(log.starting("WebRTC::AEC::process - ").empty()) << "no failure, no pass-through";
}

TEST(EchoAec3, WithoutAnInstanceTheMicrophonePassesThrough) {
    LogRecorder log;
    // The library's full canceller takes no 44100 Hz frames: the wrapper runs without an instance.
    WebRTC::AEC3 aec3(44100, 1, false);
    EXPECT_FALSE(aec3.hasInstance());
    WebRTC::SampleBuffer out;
    // At 44100 Hz a 10 ms block is 441 samples, so this is two microphone blocks.
    const Samples mic = ramp(441 * 2, 300);
    aec3.bufferSpeaker(mic.data(), 441);
    ASSERT_EQ(aec3.process(mic.data(), 441 * 2, nullptr, 0, out, 40, nullptr), 882);
    EXPECT_TRUE(std::equal(mic.begin(), mic.end(), out.samples.get()));
    EXPECT_EQ(log.starting("WebRTC::AEC3::reset - Failed to create WebRTC AEC3 instance").size(), 1u);
    EXPECT_EQ(log.starting("WebRTC::AEC3::bufferSpeakerData - AEC3 instance is null").size(), 1u);
    // Logged for each block, two here, unlike the canceller failures that the base class logs once
    // per direction.
    EXPECT_EQ(log.starting("WebRTC::AEC3::processMikeData - AEC3 instance is null").size(), 2u);

    WebRTC::AEC3 working(16000, 1, false);
    EXPECT_TRUE(working.hasInstance());
    const auto info = log.starting("WebRTC::AEC3::reset - AEC3 runs as");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, 2);
    // A reset keeps the counters and flag and makes a fresh instance.
    working.bufferSpeaker(mic.data(), 160);
    working.reset();
    EXPECT_EQ(working.speakerBlocks(), 0);
    // The block buffered before the reset is gone from the queue but still counted.
    EXPECT_EQ(working.bufferSpeakerCount(), 1);
    EXPECT_TRUE(working.hasInstance());
}

TEST(EchoManager, ForwardsToTheCancellerOfItsTypeAndLogsWhatAnUndefinedOneCannotDo) {
    LogRecorder log;
    using Rurezizer::VU::AECManager;
    WebRTC::SampleBuffer out;
    const Samples s = ramp(160);
    {
        // Echo mode 7 lies outside AECM's range of 0 to 4. It is accepted because an AEC3 manager
        // never passes it on.
        AECManager aec3({WebRTC::AecType::AEC3(), 16000, 1, false}, 7, true);
        ASSERT_NE(dynamic_cast<WebRTC::AEC3*>(aec3.canceller()), nullptr);
        EXPECT_TRUE(aec3.canceller()->noiseSuppression()) << "the flag given to the manager wins";
        // The caller holds the manager's lock around bufferSpeaker and process. These methods must
        // not take it themselves, since a std::mutex locked twice by one thread does not work. The
        // guard is declared after the manager, so it unlocks before the manager is destroyed.
        std::lock_guard<std::mutex> guard(aec3.lock());
        aec3.bufferSpeaker(s.data(), 160);
        EXPECT_EQ(aec3.process(s.data(), 160, s.data(), 160, out, 40, nullptr), 160);
    }
    EXPECT_TRUE(log.starting("WebRTC::AECM::configureEchoMode").empty()) << "any echo mode is fine for AEC3";
    // Has to be checked before the undefined manager below is made, because the recorder keeps
    // every line.
    EXPECT_TRUE(log.starting("AECManager").empty());
    {
        AECManager aecm({WebRTC::AecType::AECM(), 16000, 1, false}, 2, false);
        ASSERT_NE(dynamic_cast<WebRTC::AECM*>(aecm.canceller()), nullptr);
        const auto mode = log.starting("WebRTC::AECM::configureEchoMode");
        ASSERT_EQ(mode.size(), 1u);
        EXPECT_EQ(mode[0].field("Echo Mode"), "2");
        std::lock_guard<std::mutex> guard(aecm.lock());
        EXPECT_EQ(aecm.process(s.data(), 160, nullptr, 0, out, 40, nullptr), 160);
    }
    // The mode is applied while the manager is being constructed, so a bad one throws from the
    // constructor and no manager comes into being.
    EXPECT_THROW(AECManager({WebRTC::AecType::AECM(), 16000, 1, false}, 9, false), WebRTC::LibraryException);

    AECManager undefined({WebRTC::AecType::Undefined(), 16000, 1, false}, 3, false);
    EXPECT_EQ(undefined.canceller(), nullptr);
    {
        std::lock_guard<std::mutex> guard(undefined.lock());
        undefined.bufferSpeaker(s.data(), 160);
        // Without a canceller the call returns 0 samples; the microphone is not passed through as
        // it is for an AEC3 without an instance.
        EXPECT_EQ(undefined.process(s.data(), 160, nullptr, 0, out, 40, nullptr), 0);
    }
    std::vector<std::string> operations;
    for (const auto& l : log.starting("AECManager unsupported operation")) {
        EXPECT_EQ(l.field("AEC type"), "Undefined");
        EXPECT_EQ(l.level, 3);
        operations.push_back(l.field("Operation"));
    }
    // The first three entries come from the constructor, which applies the echo mode and the
    // suppression flag; the other two come from the calls above.
    EXPECT_EQ(operations, (std::vector<std::string>{"c'tor()", "configureEchoMode()", "useNoiseSuppression()",
                                                    "bufferSpeaker()", "process()"}));
}

// Speech as 16-bit samples at 16 kHz from espeak-ng through sox with the given extra effects; empty
// when either tool is missing.
Samples renderSpeech(const std::string& effects) {
    // The effects go after the output file, where sox expects them. Its -R makes runs repeatable,
    // so two renderings of the text differ only by their effects. Error output is discarded, so a
    // missing tool shows only as an empty result.
    const std::string command =
        "espeak-ng -v en-us -s 150 --stdout \"The quick brown fox jumps over the lazy dog. She sells sea "
        "shells by the sea shore, and the shells she sells are surely sea shells. Please call me back at "
        "nine.\" 2>/dev/null | sox -R -q -t wav - -t raw -e signed-integer -b 16 -c 1 -L -r 16000 - " +
        effects + " 2>/dev/null";
    Samples samples;
    // popen starts a shell, which succeeds even when the tools are absent; the read loop then
    // simply finds no data.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return samples;
    unsigned char pair[2];
    // Joins the low byte and the high byte in the order sox was told to write them, whatever the
    // host's byte order: 0x34, 0x12 gives 4660. An odd last byte is dropped.
    while (std::fread(pair, 1, 2, pipe) == 2)
        samples.push_back(static_cast<std::int16_t>(pair[0] | (pair[1] << 8)));
    ::pclose(pipe);
    return samples;
}

// Sum of squares over [from, to). It is kept in double because a few loud samples would already
// overflow 32 bits: 32767 squared is about half of that range.
double energy(const std::int16_t* s, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i)
        e += double(s[i]) * s[i];
    return e;
}

TEST(EchoCancellation, TakesTheEchoOfRenderedSpeechOutOfTheMicrophone) {
    // The microphone hears the far end's speech back from the speaker 40 ms late at -6 dB, and nothing
    // else; what the canceller lets through is the echo it missed.
    const Samples speaker = renderSpeech("");
    const Samples mic = renderSpeech("gain -6 pad 0.040");
    // An empty rendering fails here with a hint about the tools. More than four seconds also leave
    // at least about two to measure after the two given to convergence.
    ASSERT_GT(speaker.size(), 16000u * 4) << "espeak-ng and sox are needed (scripts/install-deps.sh)";
    // Rounded down to whole blocks so that every sample fed comes out again; a remainder would
    // stay waiting and break the size check below.
    const std::size_t n = std::min(speaker.size(), mic.size()) / 160 * 160;

    const struct {
        WebRTC::AecType type;
        // 30 dB means a thousandth of the echo's energy is left. The floor sits 8 to 9 dB below
        // the measured figures.
        double minimumDb; // measured at the first pass: AECM 39.2 dB, AEC3 38.4 dB
    } cases[] = {{WebRTC::AecType::AECM(), 30.0}, {WebRTC::AecType::AEC3(), 30.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.type.to_string()));
        Rurezizer::VU::AECManager manager({c.type, 16000, 1, false}, 3, false);
        WebRTC::SampleBuffer out;
        Samples cleaned;
        cleaned.reserve(n);
        // 20 ms device chunks on each side, the render side first, as the audio threads run.
        for (std::size_t at = 0; at < n; at += 320) {
            // n is a multiple of 160 but perhaps not of 320, so the last chunk may be a single
            // block.
            const int chunk = static_cast<int>(std::min<std::size_t>(320, n - at));
            std::lock_guard<std::mutex> guard(manager.lock());
            manager.bufferSpeaker(speaker.data() + at, chunk);
            // The delay of 40 matches the 0.040 s of silence put in front of the microphone's
            // speech.
            const int got = manager.process(mic.data() + at, chunk, nullptr, 0, out, 40, nullptr);
            cleaned.insert(cleaned.end(), out.samples.get(), out.samples.get() + got);
        }
        ASSERT_EQ(cleaned.size(), n);
        // After two seconds to converge.
        const double in = energy(mic.data(), 32000, n);
        const double left = energy(cleaned.data(), 32000, n);
        // The lower bound of 1 keeps a completely silent output from dividing by zero.
        const double attenuationDb = 10 * std::log10(in / std::max(left, 1.0));
        std::printf("%s: echo attenuated by %.1f dB\n", str(c.type.to_string()).c_str(), attenuationDb);
        EXPECT_GT(attenuationDb, c.minimumDb);

        // The same speech said at the near end while the far end is silent is not echo: it must
        // reach the far end, or the figure above would only show a muted microphone.
        Rurezizer::VU::AECManager fresh({c.type, 16000, 1, false}, 3, false);
        const Samples silence(320, 0);
        double nearIn = 0, nearOut = 0;
        // Takes full chunks only; a last half chunk is left out, which does not matter for an
        // energy ratio.
        for (std::size_t at = 0; at + 320 <= n; at += 320) {
            std::lock_guard<std::mutex> guard(fresh.lock());
            fresh.bufferSpeaker(silence.data(), 320);
            const int got = fresh.process(mic.data() + at, 320, nullptr, 0, out, 40, nullptr);
            // Input and output are summed over the same chunks, past the first two seconds, so the
            // ratio compares like with like.
            if (at >= 32000 && got == 320) {
                nearIn += energy(mic.data(), at, at + 320);
                nearOut += energy(out.samples.get(), 0, 320);
            }
        }
        // A loss below 3 dB means that at least about half of the speech energy came through. A
        // muted output would give a huge figure and fail.
        EXPECT_LT(10 * std::log10(nearIn / std::max(nearOut, 1.0)), 3.0) << "near-end speech kept";
    }
}

} // namespace
